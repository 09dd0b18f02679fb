// heapreply: a thread hands a whole record back to its joiner.
//
// The thread allocates an exit_t on the heap, fills it in and passes its address to
// pthread_exit; main receives the address through pthread_join and prints both fields.
// The record is still there after the thread has ended because it is on the heap, not
// on the ended thread's stack.
//
//   $ ./heapreply
//   a = 100, b = 300
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct exit_t {
    int a;
    int b;
};

[[noreturn]] void err_sys(const char *msg)
{
    perror(msg);
    exit(1);
}

// At exit: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "heapreply: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "heapreply: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

void *tfn([[maybe_unused]] void *arg)
{
    exit_t *ret = static_cast<exit_t *>(malloc(sizeof(exit_t)));
    if (ret == nullptr)
        err_sys("malloc");  // exit from this thread ends the process, main included

    ret->a = 100;
    ret->b = 300;
    pthread_exit(ret);
}

int main()
{
    pthread_t tid;
    void *tret;

    atexit(check_stdout);

    int err = pthread_create(&tid, nullptr, tfn, nullptr);
    if (err != 0) {
        // No thread was made, so there is nothing to join.
        fprintf(stderr, "pthread_create error:%s\n", strerror(err));
        exit(1);
    }

    // The join orders the thread's stores into the record before our reads.
    pthread_join(tid, &tret);
    exit_t *retval = static_cast<exit_t *>(tret);

    printf("a = %d, b = %d \n", retval->a, retval->b);
    return 0;  // the record is not freed: it lives until the process ends
}
