// slotqueue: a bounded queue kept by two counting semaphores and a mutex.
//
// Thread 1, the producer, puts 6 items into a queue of 2 slots as fast as it can; thread
// 2, the consumer, takes one every 0.3 s. The semaphore slots counts the free slots
// (2 at first), items the full ones (0 at first): the producer waits on slots before it
// puts, the consumer on items before it takes, and each posts the other's semaphore after.
// A mutex guards the queue itself while an item goes in or out. A semaphore keeps count
// of its posts, so no post is lost, whoever comes first. Status 0.
//
// The first two items go in at once; from the third on the producer waits about 0.3 s
// for each slot, until the consumer has taken an item.
//
//   $ ./slotqueue
//   thread 1: put item 1 at 0.00 s, waited 0.00 s for a slot
//   thread 1: put item 2 at 0.00 s, waited 0.00 s for a slot
//   thread 2: took item 1 at 0.30 s
//   thread 1: put item 3 at 0.30 s, waited 0.30 s for a slot
//   ...
//   thread 2: took item 6 at 1.80 s
//   6 items through 2 slots in 1.80 s: the producer waited 1.20 s for slots, 0.30 s a time from item 3 on
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const int item_count = 6;
const int slot_count = 2;

timespec start;  // CLOCK_MONOTONIC at the top of main

sem_t slots;  // free slots: the producer waits on it, the consumer posts it
sem_t items;  // full slots: the consumer waits on it, the producer posts it
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards the queue below

int queue[slot_count];
int head = 0;  // next slot to take from
int tail = 0;  // next slot to put into

double waited_total = 0;  // the producer's waits for a slot, read by main after the join
double ended_at = 0;      // when the consumer took the last item

[[noreturn]] void fail(const char *call, int err)
{
    fprintf(stderr, "slotqueue: %s: %s\n", call, strerror(err));
    // Other threads may be halfway through a line, and exit's last flush of stdout does not
    // wait for them: that line could come out twice. Holding stdout's lock (flockfile(3))
    // waits for it and keeps them out.
    flockfile(stdout);
    exit(2);
}

// At exit: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "slotqueue: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "slotqueue: write error\n");
    _exit(2);  // not exit: calling it from an atexit handler is undefined
}

// Seconds since the program started.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec - start.tv_sec) + static_cast<double>(t.tv_nsec - start.tv_nsec) / 1e9;
}

// Each line is printed under the mutex, so the lines come in the order things happened.
void *producer([[maybe_unused]] void *arg)
{
    for (int item = 1; item <= item_count; item++) {
        double asked = now();
        while (sem_wait(&slots) != 0) {  // interrupted by a signal: wait again
        }
        double waited = now() - asked;
        waited_total += waited;

        pthread_mutex_lock(&lock);
        queue[tail] = item;
        tail = (tail + 1) % slot_count;
        printf("thread 1: put item %d at %.2f s, waited %.2f s for a slot\n", item, now(), waited);
        pthread_mutex_unlock(&lock);
        sem_post(&items);
    }
    return nullptr;
}

void *consumer([[maybe_unused]] void *arg)
{
    const timespec pause = {0, 300'000'000};
    for (int n = 1; n <= item_count; n++) {
        nanosleep(&pause, nullptr);
        while (sem_wait(&items) != 0) {
        }

        pthread_mutex_lock(&lock);
        int item = queue[head];
        head = (head + 1) % slot_count;
        ended_at = now();
        printf("thread 2: took item %d at %.2f s\n", item, ended_at);
        pthread_mutex_unlock(&lock);
        sem_post(&slots);
    }
    return nullptr;
}

int main(int argc, [[maybe_unused]] char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    atexit(check_stdout);

    if (argc != 1) {
        fprintf(stderr, "usage: slotqueue\n");
        return 2;
    }

    // 0: shared between the threads of this process only.
    sem_init(&slots, 0, slot_count);
    sem_init(&items, 0, 0);

    pthread_t t1, t2;
    int err = pthread_create(&t1, nullptr, producer, nullptr);
    if (err != 0)
        fail("pthread_create", err);
    err = pthread_create(&t2, nullptr, consumer, nullptr);
    if (err != 0)
        fail("pthread_create", err);
    pthread_join(t1, nullptr);
    pthread_join(t2, nullptr);

    printf("%d items through %d slot%s in %.2f s: the producer waited %.2f s for slots, %.2f s a time from item %d on\n",
           item_count, slot_count, slot_count == 1 ? "" : "s", ended_at, waited_total,
           waited_total / (item_count - slot_count), slot_count + 1);
    sem_destroy(&slots);
    sem_destroy(&items);
    return 0;
}
