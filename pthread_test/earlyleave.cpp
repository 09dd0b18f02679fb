// earlyleave: pthread_exit ends the calling thread only.
//
// main starts n threads (5, or the one argument's count). Threads are counted from 1, as
// they print themselves: thread k is the k-th one created and gets index k - 1 as its
// argument. Thread k sleeps k - 1 seconds and prints "I'm kth thread", except thread 3,
// which ends itself at once with pthread_exit: the others go on, so the line for thread 3
// is simply missing. main joins nobody; it sleeps n seconds, which in practice is long
// enough for every thread (a sleep guarantees nothing, a join would), prints its own
// identifier and returns.
//
//   $ ./earlyleave
//   I'm 1th thread, Thread_ID = 140081079948992     (at once)
//   I'm 2th thread, Thread_ID = 140081071556288     (1 s)
//   I'm 4th thread, Thread_ID = 140081054639808     (3 s)
//   I'm 5th thread, Thread_ID = 140081046247104     (4 s)
//   I am main, I'm a thread!                        (5 s)
//   main_thread_ID = 140081079953216
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// At exit: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "earlyleave: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "earlyleave: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

void *tfn(void *arg)
{
    // The index travels in the pointer itself; nothing was allocated for it.
    int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));

    if (i == 2)
        pthread_exit(nullptr);  // thread 3 ends itself only, before any wait or line

    sleep(i);
    printf("I'm %dth thread, Thread_ID = %lu\n", i + 1, static_cast<unsigned long>(pthread_self()));
    return nullptr;
}

int main(int argc, char *argv[])
{
    int n = 5;
    pthread_t tid;

    atexit(check_stdout);

    if (argc == 2)
        n = atoi(argv[1]);  // no validation: text that is not a number gives 0

    // Unchecked: a thread that cannot be made is just missing from the output.
    for (int i = 0; i < n; i++)
        pthread_create(&tid, nullptr, tfn, reinterpret_cast<void *>(static_cast<intptr_t>(i)));

    // Nobody is joined: n seconds lets the last thread, which sleeps n - 1, print first
    // (very likely, not certain: only a join would wait for it for sure).
    // A negative count started no thread and waits for nothing.
    if (n > 0)
        sleep(static_cast<unsigned>(n));
    printf("I am main, I'm a thread!\nmain_thread_ID = %lu\n", static_cast<unsigned long>(pthread_self()));
    return 0;  // ends the process
}
