// sharedcell: a global variable is one variable for every thread of the process.
//
// main prints var, starts a thread that stores 200 into it, waits one second and
// prints var again: it now holds the value the thread stored.
//
//   $ ./sharedcell
//   At first var = 100
//   thread
//   after pthread_create, var = 200
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

// main may read var while the thread writes it: an atomic, no lock; relaxed is enough,
// since the one-second wait, not the memory order, puts the store before main's read.
std::atomic<int> var{100};

void *tfn([[maybe_unused]] void *arg)
{
    var.store(200, std::memory_order_relaxed);
    puts("thread");
    return nullptr;
}

int main()
{
    pthread_t tid;

    printf("At first var = %d\n", var.load(std::memory_order_relaxed));

    // Unchecked: without the thread, "thread" is missing and var stays 100.
    pthread_create(&tid, nullptr, tfn, nullptr);

    sleep(1);  // by now the thread has long stored 200 and printed
    printf("after pthread_create, var = %d\n", var.load(std::memory_order_relaxed));
    return 0;  // ends the process; the thread is never joined
}
