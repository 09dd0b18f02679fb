// sharedcell: a global variable is one variable for every thread of the process.
//
// main prints var, starts a thread that stores 200 into it, waits one second and
// prints var again: it shows the value the thread stored.
//
// The one-second sleep makes that all but certain, not certain: a sleep orders no memory.
// What orders memory between threads are the synchronising calls: pthread_create (what
// the creator wrote before it is visible to the new thread), pthread_join (what the thread
// wrote is visible to its joiner afterwards), locking and unlocking a mutex, sem_post and
// sem_wait (POSIX lists them under "Memory Synchronization"), or an atomic store with
// memory_order_release read by a load with memory_order_acquire. Were main to join the
// thread before its second read, 200 would be guaranteed.
//
//   $ ./sharedcell
//   At first var = 100
//   thread
//   after pthread_create, var = 200
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// main may read var while the thread writes it: an atomic, so that this is no data race
// (a plain int would be undefined behaviour). Relaxed makes no promise about when main sees
// the store; the one-second wait only makes it very likely that the store came first.
std::atomic<int> var{100};

// At exit: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "sharedcell: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "sharedcell: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

void *tfn([[maybe_unused]] void *arg)
{
    var.store(200, std::memory_order_relaxed);
    puts("thread");
    return nullptr;
}

int main()
{
    pthread_t tid;

    atexit(check_stdout);

    printf("At first var = %d\n", var.load(std::memory_order_relaxed));

    // Unchecked: without the thread, "thread" is missing and var stays 100.
    pthread_create(&tid, nullptr, tfn, nullptr);

    sleep(1);  // by now the thread has almost surely stored 200 and printed; nothing makes it sure
    printf("after pthread_create, var = %d\n", var.load(std::memory_order_relaxed));
    return 0;  // ends the process; the thread is never joined
}
