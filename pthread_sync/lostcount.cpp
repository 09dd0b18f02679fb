// lostcount: updates lost when two threads read, pause and write back a shared counter.
//
// Two threads each add 1 to the global counter five times, each time in three steps: read
// the counter, pause 50 ms (standing for other work done between the read and the write),
// write back what was read plus one. The two threads pause side by side, so each reads the
// value the other has read too, and of two writes of the same value one is lost.
//
//   --lock    a mutex held from the read to the write: nothing is lost, but one thread
//             pauses while the other waits for the lock, and the run takes twice as long
//   --atomic  the pause first, then one atomic add, the read and the write made one step:
//             nothing is lost, and the run is as fast as the racy one
//
//   $ ./lostcount
//   thread 1: read 0, wrote 1 at 0.05 s
//   thread 2: read 0, wrote 1 at 0.05 s
//   ...
//   thread 2: read 4, wrote 5 at 0.25 s
//   time: 0.26 s, 1.0 times one thread's 5 pauses of 50 ms: the two threads paused side by side
//   counter = 5, expected 10: 5 updates lost           (status 1)
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

constexpr int nthreads = 2;
constexpr int rounds = 5;             // updates by each thread
constexpr long pause_ns = 50'000'000; // between a read and its write

enum class Mode { racy, lock, atomic };
Mode mode = Mode::racy;

long counter = 0;  // shared, and on purpose not atomic: the race is the lesson
pthread_mutex_t counter_lock = PTHREAD_MUTEX_INITIALIZER;
timespec start;

double seconds_since_start()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// A thread-library call returns its error number instead of setting errno.
[[noreturn]] void die(const char *call, int err)
{
    fprintf(stderr, "lostcount: %s: %s\n", call, strerror(err));
    // Other threads may be halfway through a line, and exit's last flush of stdout does not
    // wait for them: that line could come out twice. Holding stdout's lock (flockfile(3))
    // waits for it and keeps them out.
    flockfile(stdout);
    exit(2);
}

// At exit: lines that never got out must not pass for a run that came out right.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "lostcount: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "lostcount: write error\n");
    _exit(2);  // not exit: calling it from an atexit handler is undefined
}

// Threads pausing now, and whether both ever paused at once: only counted, for the time line.
std::atomic<int> pausing = 0;
std::atomic<bool> paused_together = false;

void pause_between()
{
    if (pausing.fetch_add(1, std::memory_order_relaxed) > 0)
        paused_together.store(true, std::memory_order_relaxed);
    timespec pause{0, pause_ns};
    nanosleep(&pause, nullptr);
    pausing.fetch_sub(1, std::memory_order_relaxed);
}

void *adder(void *arg)
{
    int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (int i = 0; i < rounds; i++) {
        long seen;
        if (mode == Mode::atomic) {
            // The other work first; then the read and the write in one indivisible step,
            // which no other thread's update can fall between.
            pause_between();
            seen = std::atomic_ref<long>(counter).fetch_add(1, std::memory_order_relaxed);
        } else {
            if (mode == Mode::lock)
                pthread_mutex_lock(&counter_lock);
            seen = counter;        // read
            pause_between();       // the other thread may read the same value meanwhile
            counter = seen + 1;    // write: whatever the other thread wrote is overwritten
            if (mode == Mode::lock)
                pthread_mutex_unlock(&counter_lock);
        }
        printf("thread %d: read %ld, wrote %ld at %.2f s\n", me, seen, seen + 1, seconds_since_start());
    }
    return nullptr;
}

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    atexit(check_stdout);

    if (argc == 2 && strcmp(argv[1], "--lock") == 0) {
        mode = Mode::lock;
    } else if (argc == 2 && strcmp(argv[1], "--atomic") == 0) {
        mode = Mode::atomic;
    } else if (argc != 1) {
        fprintf(stderr, "usage: lostcount [--lock | --atomic]\n");
        exit(2);
    }

    pthread_t tid[nthreads];
    for (int i = 0; i < nthreads; i++) {
        int err = pthread_create(&tid[i], nullptr, adder, reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
        if (err != 0)
            die("pthread_create", err);  // ends the thread already made too; none is joined
    }
    for (int i = 0; i < nthreads; i++)
        pthread_join(tid[i], nullptr);

    // Every update of the two threads came after their joins: main reads a settled counter.
    // How long the run took, against one thread's pauses: side by side they overlap, under
    // the lock they add up.
    double took = seconds_since_start();
    double one_thread = rounds * static_cast<double>(pause_ns) / 1e9;
    printf("time: %.2f s, %.1f times one thread's %d pauses of %ld ms: %s\n", took, took / one_thread, rounds,
           pause_ns / 1'000'000,
           paused_together.load(std::memory_order_relaxed) ? "the two threads paused side by side"
                                                           : "the threads paused one after the other");

    long expected = static_cast<long>(nthreads) * rounds;
    long lost = expected - counter;
    if (lost == 0) {
        printf("counter = %ld, expected %ld: none lost\n", counter, expected);
        return 0;
    }
    printf("counter = %ld, expected %ld: %ld update%s lost\n", counter, expected, lost, lost == 1 ? "" : "s");
    return 1;
}
