// startline: everyone waits for the last at a barrier.
//
// A barrier of count 4 holds each thread that calls pthread_barrier_wait until the fourth
// call; then it lets all four go at once. Four threads arrive at it at 0, 0.3, 0.6 and
// 0.9 s: thread 1 waits 0.9 s, thread 4 not at all, and all four leave at about 0.9 s.
// Exactly one of them gets PTHREAD_BARRIER_SERIAL_THREAD back instead of 0, so that one
// thread can do alone what must happen once after the meeting; which one, POSIX leaves
// open. Each thread prints its arrival as it happens and, once let go, its arrival,
// departure and wait; main joins them and says when the barrier opened and who was told.
//
//   $ ./startline
//   thread 1: at the barrier at 0.00 s
//   thread 2: at the barrier at 0.30 s                           (0.3 s later)
//   thread 3: at the barrier at 0.60 s                           (0.3 s later)
//   thread 4: at the barrier at 0.90 s                           (0.3 s later)
//   thread 4: arrived at 0.90 s, left at 0.90 s, waited 0.00 s, the serial thread
//   thread 1: arrived at 0.00 s, left at 0.90 s, waited 0.90 s   (in any order)
//   thread 3: arrived at 0.60 s, left at 0.90 s, waited 0.30 s
//   thread 2: arrived at 0.30 s, left at 0.90 s, waited 0.60 s
//   barrier opened at 0.90 s, when thread 4 arrived last: all 4 left within 0.00 s; serial thread: thread 4
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr int threads = 4;
constexpr double spacing = 0.3;  // seconds between two arrivals

timespec start;  // CLOCK_MONOTONIC at the top of main
pthread_barrier_t startline;

// What each thread saw, read by main once it has joined them all.
double arrived[threads], left[threads];
bool serial[threads];

// Seconds since the start of the program.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec - start.tv_sec) + static_cast<double>(t.tv_nsec - start.tv_nsec) / 1e9;
}

// Sleeps until `seconds` after the start, so that a late start does not shift the arrivals.
void sleep_until(double seconds)
{
    timespec due = start;
    const auto ns = static_cast<long long>(seconds * 1e9) + due.tv_nsec;
    due.tv_sec += static_cast<time_t>(ns / 1000000000);
    due.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

// A call that failed: the call's name and why, status 2.
[[noreturn]] void fail(const char *call, int err)
{
    fprintf(stderr, "startline: %s: %s\n", call, strerror(err));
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
        fprintf(stderr, "startline: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "startline: write error\n");
    _exit(2);  // not exit: calling it from an atexit handler is undefined
}

void *runner(void *arg)
{
    const int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    sleep_until(spacing * i);
    arrived[i] = now();
    printf("thread %d: at the barrier at %.2f s\n", i + 1, arrived[i]);

    // Blocks until the fourth thread calls it too; then every caller returns, one of them
    // with PTHREAD_BARRIER_SERIAL_THREAD, the others with 0.
    const int err = pthread_barrier_wait(&startline);
    left[i] = now();
    if (err != 0 && err != PTHREAD_BARRIER_SERIAL_THREAD)
        fail("pthread_barrier_wait", err);
    serial[i] = err == PTHREAD_BARRIER_SERIAL_THREAD;
    printf("thread %d: arrived at %.2f s, left at %.2f s, waited %.2f s%s\n", i + 1, arrived[i], left[i],
           left[i] - arrived[i], serial[i] ? ", the serial thread" : "");
    return nullptr;
}

int main(int argc, char *[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    atexit(check_stdout);
    if (argc > 1) {
        fprintf(stderr, "usage: startline\n");
        return 2;
    }

    // The count is how many callers the barrier waits for: all four threads, not main.
    int err = pthread_barrier_init(&startline, nullptr, threads);
    if (err != 0)
        fail("pthread_barrier_init", err);
    pthread_t tid[threads];
    for (int i = 0; i < threads; ++i) {
        // A thread missing would leave the others at the barrier for good; exit ends them.
        err = pthread_create(&tid[i], nullptr, runner, reinterpret_cast<void *>(static_cast<intptr_t>(i)));
        if (err != 0)
            fail("pthread_create", err);
    }
    for (int i = 0; i < threads; ++i)
        pthread_join(tid[i], nullptr);
    pthread_barrier_destroy(&startline);

    // The barrier opened when the last arrived; how close together the four left after it.
    int last = 0, first_out = 0, last_out = 0, chosen = -1, told = 0;
    for (int i = 0; i < threads; ++i) {
        if (arrived[i] > arrived[last])
            last = i;
        if (left[i] < left[first_out])
            first_out = i;
        if (left[i] > left[last_out])
            last_out = i;
        if (serial[i]) {
            chosen = i;
            ++told;
        }
    }
    printf("barrier opened at %.2f s, when thread %d arrived last: all %d left within %.2f s; ", left[first_out],
           last + 1, threads, left[last_out] - left[first_out]);
    if (told == 1)
        printf("serial thread: thread %d\n", chosen + 1);
    else
        printf("%d threads were told they are the serial thread\n", told);
    return 0;
}
