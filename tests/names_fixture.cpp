// A program for the test of timeline's object names: globals of each kind, one in an
// anonymous namespace, an array, and one mutex on the heap. It prints each one's address,
// one "NAME ADDRESS" line each and "end 0", then waits until its standard input ends, so
// that the test can read its mappings while it runs.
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
}

int main()
{
    auto heap = std::make_unique<pthread_mutex_t>();
    pthread_mutex_init(heap.get(), nullptr);
    std::printf("ledger_lock %p\nshelf_locks[2] %p\nfree_slots %p\nready %p\nheap %p\nend 0\n",
                static_cast<void*>(&ledger_lock), static_cast<void*>(&shelf_locks[2]),
                static_cast<void*>(&free_slots), static_cast<void*>(&ready), static_cast<void*>(heap.get()));
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
}
