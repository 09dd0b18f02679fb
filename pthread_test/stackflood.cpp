// stackflood: detached threads, each on a 64 KiB stack block of its own from the heap.
//
// The program first says which detach state a fresh attribute object holds, then creates
// detached threads that only sleep, numbering each, until allocating a stack block or
// creating a thread fails; it reports the failure and exits with status 1.
//
// The blocks come from malloc, which is not how a stack should be made: they are not
// page-aligned (pthread_attr_setstack(3) asks for alignment on a page boundary for full
// portability), and they have no guard page, because a caller that supplies the stack
// also takes over its guarding: the guard size attribute is then ignored. A thread that
// overflows its 64 KiB block gets no SIGSEGV; it silently overwrites whatever lies below
// the block in the heap, typically the top of another thread's block. The usual way to
// get small stacks is pthread_attr_setstacksize(3): the library then maps each stack
// itself, page-aligned and with a guard page below it.
//
// It takes every thread the machine allows, and the machine's pids with them: always run
// it under a bound, for instance an address-space limit in a subshell:
//
//   $ (ulimit -v 65536; ./stackflood)
//   thread join
//   1
//   2
//   ...
//   982
//   malloc: Cannot allocate memory
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// At exit: lines that never got out must not pass for success. A long run fills the
// buffer many times, so a write may have failed long before this last flush.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "stackflood: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "stackflood: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

void *th_fun(void *arg)
{
    (void)arg;
    for (;;)
        sleep(1);
}

int main()
{
    pthread_t tid;
    int err;
    int detachstate;
    int i = 1;
    pthread_attr_t attr;
    size_t stacksize;
    void *stackaddr;

    atexit(check_stdout);

    pthread_attr_init(&attr);
    pthread_attr_getdetachstate(&attr, &detachstate);
    if (detachstate == PTHREAD_CREATE_DETACHED)
        printf("thread detached\n");
    else if (detachstate == PTHREAD_CREATE_JOINABLE)
        printf("thread join\n");
    else
        printf("thread un known\n");
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    for (;;) {
        // Each block is the whole stack of one thread, for as long as the process lives:
        // no guard page, whatever the attribute's guard size says.
        stackaddr = malloc(65536);
        if (stackaddr == nullptr) {
            perror("malloc");
            exit(1);
        }
        stacksize = 65536;
        // A refused block leaves attr naming the previous one, on which a thread runs
        // already: a second thread on it would overwrite the first one's stack. Stop here.
        err = pthread_attr_setstack(&attr, stackaddr, stacksize);
        if (err != 0) {
            printf("%s\n", strerror(err));
            exit(1);
        }
        err = pthread_create(&tid, &attr, th_fun, nullptr);
        if (err != 0) {
            printf("%s\n", strerror(err));
            exit(1);
        }
        printf("%d\n", i);
        i++;
    }
}
