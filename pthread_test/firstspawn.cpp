// firstspawn: start one thread and let it print its own identifier.
//
// A thread runs on its own as soon as pthread_create has made it, while main goes on.
// Nothing here waits for the thread: main only sleeps one second, which in practice gives
// the thread time to print, then prints the process id and returns, ending the process.
// A sleep is no guarantee: on a loaded machine the thread could still be waiting for a
// processor after the second. Only a pthread_join waits for the thread for certain.
//
// Thread_ID is the pthread_t that pthread_self returns: an opaque handle, meaningful only
// to the threads library of this process (glibc uses the address of the thread's
// descriptor, hence the large number). It is not the kernel's thread id, the one gettid(2)
// returns and that ps -L, top -H and /proc/PID/task show.
//
//   $ ./firstspawn
//   I'm thread, Thread_ID = 140685698643648
//   I am main, my pid = 19642                       (1 s later)
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Run at exit, however the process ends: lines that never got out must not pass for
// success. stdout on a file or a pipe is written out only now, by this flush.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "firstspawn: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "firstspawn: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

void *tfn([[maybe_unused]] void *arg)
{
    printf("I'm thread, Thread_ID = %lu\n", static_cast<unsigned long>(pthread_self()));
    return nullptr;
}

int main()
{
    pthread_t tid;

    atexit(check_stdout);

    // Unchecked: if no thread is made, only main's line comes out.
    pthread_create(&tid, nullptr, tfn, nullptr);

    // The only thing that keeps the process alive until the thread has printed; it makes
    // that likely, not certain (a pthread_join would make it certain).
    sleep(1);
    printf("I am main, my pid = %d\n", getpid());
    return 0;  // ends the process; the thread is never joined
}
