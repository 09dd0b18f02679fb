// wakeall: a woken thread must check again: another may have taken what it was woken for.
//
// Two consumers, thread 1 and thread 2, find the queue empty and wait for an item, each
// having checked with if. main, the producer, waits until both are waiting, puts one item
// and wakes them both with pthread_cond_broadcast. Both wake, one after the other, as each
// gets the mutex back: the first takes the item, the second goes on as if there were one
// and finds the queue empty (status 1). Which of the two wakes first is not fixed.
// main puts a second item 0.5 s later, when nobody is left to take it.
//
// --while: both check with while. The consumer that wakes second finds the queue empty,
// waits again, and takes the second item at 0.5 s: both are served (status 0).
//
//   $ ./wakeall
//   thread 1: queue empty at 0.00 s, waiting
//   thread 2: queue empty at 0.00 s, waiting
//   main: both consumers wait at 0.00 s
//   main: put item 1 and broadcast at 0.00 s
//   thread 1: woke first at 0.01 s, took item 1
//   thread 2: woke second at 0.01 s, found the queue empty
//   main: put item 2 and broadcast at 0.51 s
//   thread 2 woke second and found the queue empty: thread 1 took item 1, item 2 left over
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool use_while = false;
timespec start;  // CLOCK_MONOTONIC at the top of main

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t nonempty = PTHREAD_COND_INITIALIZER;  // consumers wait here for an item
pthread_cond_t counted = PTHREAD_COND_INITIALIZER;   // main waits here until both wait

// All under lock.
int items = 0;      // items in the queue
int next_item = 1;  // number of the next item main puts
int waiting = 0;    // consumers inside pthread_cond_wait
int woken = 0;      // consumers woken so far
int taker[3];       // which consumer took item 1 and item 2
int empty_handed = 0;  // the consumer that found the queue empty, 0 if none

[[noreturn]] void fail(const char *call, int err)
{
    fprintf(stderr, "wakeall: %s: %s\n", call, strerror(err));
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
        fprintf(stderr, "wakeall: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "wakeall: write error\n");
    _exit(2);  // not exit: calling it from an atexit handler is undefined
}

// Seconds since the program started.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec - start.tv_sec) + static_cast<double>(t.tv_nsec - start.tv_nsec) / 1e9;
}

// Waits on nonempty, and tells main when this consumer is inside the wait. Called with
// lock held, as pthread_cond_wait is. Returns how the wake-up ranks: "first", "second",
// or "again" for a consumer woken before.
const char *wait_for_item(bool &woken_before)
{
    waiting += 1;
    pthread_cond_signal(&counted);
    pthread_cond_wait(&nonempty, &lock);
    waiting -= 1;
    woken += 1;
    const char *rank = woken_before ? "again" : woken == 1 ? "first" : "second";
    woken_before = true;
    return rank;
}

void *consumer(void *arg)
{
    int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));

    bool woken_before = false;
    const char *rank = "";

    pthread_mutex_lock(&lock);
    if (items == 0)
        printf("thread %d: queue empty at %.2f s, waiting\n", me, now());
    if (use_while) {
        while (items == 0) {
            rank = wait_for_item(woken_before);
            if (items == 0)
                printf("thread %d: woke %s at %.2f s, queue empty, waiting again\n", me, rank, now());
        }
    } else {
        if (items == 0)
            rank = wait_for_item(woken_before);
        // From here on the code takes it that there is an item. Instead of taking one
        // that is not there, the program says so.
        if (items == 0) {
            printf("thread %d: woke %s at %.2f s, found the queue empty\n", me, rank, now());
            empty_handed = me;
            pthread_mutex_unlock(&lock);
            return nullptr;
        }
    }
    int item = next_item - items;  // the oldest item in the queue
    items -= 1;
    taker[item] = me;
    printf("thread %d: woke %s at %.2f s, took item %d\n", me, rank, now(), item);
    pthread_mutex_unlock(&lock);
    return nullptr;
}

// Puts one item into the queue and wakes every consumer waiting for one. Called with
// lock held.
void put_item()
{
    items += 1;
    printf("main: put item %d and broadcast at %.2f s\n", next_item, now());
    next_item += 1;
    pthread_cond_broadcast(&nonempty);
}

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    atexit(check_stdout);

    if (argc == 2 && strcmp(argv[1], "--while") == 0)
        use_while = true;
    else if (argc != 1) {
        fprintf(stderr, "usage: wakeall [--while]\n");
        return 2;
    }

    pthread_t tid[2];
    for (int i = 0; i < 2; i++) {
        int err = pthread_create(&tid[i], nullptr, consumer, reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
        if (err != 0)
            fail("pthread_create", err);
    }

    // Both consumers are inside pthread_cond_wait once both have counted themselves in:
    // each counts under the lock, which the wait lets go of only when it is waiting.
    pthread_mutex_lock(&lock);
    while (waiting < 2)
        pthread_cond_wait(&counted, &lock);
    printf("main: both consumers wait at %.2f s\n", now());
    put_item();
    pthread_mutex_unlock(&lock);

    // By 0.5 s both consumers have long woken and looked. (Waiting here for both to wake
    // would never end with pthread_cond_signal, which wakes only one: see the exercise.)
    timespec half = {0, 500'000'000};
    nanosleep(&half, nullptr);
    pthread_mutex_lock(&lock);
    put_item();
    pthread_mutex_unlock(&lock);

    for (pthread_t t : tid)
        pthread_join(t, nullptr);

    if (empty_handed != 0) {
        printf("thread %d woke second and found the queue empty: thread %d took item 1, item 2 left over\n",
               empty_handed, taker[1]);
        return 1;
    }
    printf("both consumers served: thread %d took item 1, thread %d item 2\n", taker[1], taker[2]);
    return 0;
}
