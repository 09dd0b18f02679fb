// suddenstop: exit ends the whole process, whichever thread calls it.
//
// main starts n threads (5, or the one argument's count), prints its own identifier and
// ends only its own thread with pthread_exit: the process lives on in the others. Threads
// are counted from 1, as they print themselves: thread k is the k-th one created (index
// k - 1), sleeps k - 1 seconds and prints "I'm kth thread"; but thread 3, after its two
// seconds, calls func, whose exit(1) ends the process at once, threads 4 and 5 still
// asleep. With 2 threads or fewer nobody calls exit, and the process ends with status 0
// when its last thread ends.
//
// This is the fourth way a thread ends (see finishkinds for the other three): some thread
// of the process calls exit, or main returns, which calls exit. Every thread then ends,
// wherever it is (the atexit handlers and the flush of stdio run in the calling thread).
//
//   $ ./suddenstop; echo status $?
//   I'm 1th thread, Thread_ID = 140085822318272     (at once, before or after main's lines)
//   I am main, and I am not a process, I'm a thread!
//   main_thread_ID = 140085822322496
//   I'm 2th thread, Thread_ID = 140085813925568     (1 s)
//   status 1                                        (2 s)
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// At exit, whichever thread calls it: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "suddenstop: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "suddenstop: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

int func([[maybe_unused]] int a)
{
    exit(1);  // ends every thread of the process, not just the caller; never returns
}

void *tfn(void *arg)
{
    int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));

    sleep(i);
    if (i == 2)
        func(i);  // thread 3

    printf("I'm %dth thread, Thread_ID = %lu\n", i + 1, static_cast<unsigned long>(pthread_self()));
    pthread_exit(nullptr);
}

int main(int argc, char *argv[])
{
    int n = 5;
    pthread_t tid;

    atexit(check_stdout);  // runs in the thread that ends the process

    if (argc == 2)
        n = atoi(argv[1]);  // no validation: text that is not a number gives 0

    // Unchecked: a thread that cannot be made is just missing from the output.
    for (int i = 0; i < n; i++)
        pthread_create(&tid, nullptr, tfn, reinterpret_cast<void *>(static_cast<intptr_t>(i)));

    printf("I am main, and I am not a process, I'm a thread!\nmain_thread_ID = %lu\n",
           static_cast<unsigned long>(pthread_self()));

    // Returning from main would call exit; pthread_exit ends main's thread alone. The
    // process then ends when its last thread ends (status 0), or when a thread calls exit.
    pthread_exit(nullptr);
}
