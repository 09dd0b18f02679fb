// A program for the test of timeline's object names: globals of each kind, one in an
// anonymous namespace, an array, and one mutex on the heap; and functions: two start
// routines (one in an anonymous namespace), one whose parameters hold parentheses, and one of
// the C library. It prints each one's address, one "NAME ADDRESS" line each and "end 0", then
// waits until its standard input ends, so that the test can read its mappings while it runs.
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

pthread_mutex_t ledger_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t shelf_locks[3] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
sem_t free_slots;

namespace {
pthread_cond_t ready = PTHREAD_COND_INITIALIZER;

void* count_shelves(void* arg)
{
    return arg;
}
}

void* restock(void* arg)
{
    return arg;
}

void* relay(void* (*next)(void*), void* arg)
{
    return next(arg);
}

int main()
{
    auto heap = std::make_unique<pthread_mutex_t>();
    pthread_mutex_init(heap.get(), nullptr);
    std::printf("ledger_lock %p\nshelf_locks[2] %p\nfree_slots %p\nready %p\nheap %p\n",
                static_cast<void*>(&ledger_lock), static_cast<void*>(&shelf_locks[2]),
                static_cast<void*>(&free_slots), static_cast<void*>(&ready), static_cast<void*>(heap.get()));
    std::printf("restock %p\ncount_shelves %p\nrelay %p\nputs %p\nend 0\n", reinterpret_cast<void*>(&restock),
                reinterpret_cast<void*>(&count_shelves), reinterpret_cast<void*>(&relay), dlsym(RTLD_DEFAULT, "puts"));
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
}
