// missedwake: a condition variable has no memory: a signal sent before anyone waits is lost.
//
// Thread 1 signals the condition variable at once; thread 2 starts waiting on it only at
// 0.5 s, with nothing else to go by, and a patience of 3 s. Nobody was waiting when the
// signal came, so nothing kept it: thread 2 waits in vain and gives up at 3.5 s (status 3).
//
// --flag: thread 1 also sets a flag, ready, under the mutex, and thread 2 checks the flag
// in a while loop before it waits. The flag remembers what the signal cannot: thread 2
// finds it set at 0.5 s and never waits (status 0).
//
// --poll: no condition variable at all. Thread 1 sets an atomic flag at 1 s, and thread 2,
// from 0.5 s, reads it again and again without sleeping: it cannot miss the flag, but it
// burns a processor for the whole wait, as the CPU time it used shows (status 0).
//
//   $ ./missedwake
//   thread 1: signal at 0.00 s
//   thread 2: wait from 0.50 s, patience 3 s
//   thread 2: gave up at 3.50 s, no signal came
//   thread 1 held nothing and had ended at 0.00 s; thread 2 held nothing and waited for a signal
//   signal sent at 0.00 s while nobody waited: lost; the waiter gave up after 3 s
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

enum class Mode { lost, flag, poll };

Mode mode = Mode::lost;
timespec start;  // CLOCK_MONOTONIC at the top of main

const double wait_from = 0.5;  // thread 2 begins to wait
const double poll_set = 1.0;   // with --poll, thread 1 sets the flag
const int patience = 3;        // seconds thread 2 waits for a signal

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake;       // set up in main to time its waits on CLOCK_MONOTONIC
bool ready = false;        // --flag: what happened, kept under lock
std::atomic<bool> flag{false};  // --poll: read while thread 1 writes it

// What the threads saw, read by main after the joins.
double signal_at = -1;   // when thread 1 signalled or set its flag
double woke_at = -1;     // when thread 2 went on
int waits = 0;           // how often thread 2 called pthread_cond_timedwait
bool saw_ready = false;  // --flag: whether thread 2 went on with ready true
double polled = 0;       // --poll: seconds thread 2 waited, and the CPU time it burned
double burned = 0;

[[noreturn]] void fail(const char *call, int err)
{
    fprintf(stderr, "missedwake: %s: %s\n", call, strerror(err));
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
        fprintf(stderr, "missedwake: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "missedwake: write error\n");
    _exit(2);  // not exit: calling it from an atexit handler is undefined
}

timespec after(double seconds)
{
    timespec t = start;
    auto ns = static_cast<int64_t>(seconds * 1e9);
    t.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1'000'000'000;
    }
    return t;
}

double seconds_between(const timespec &a, const timespec &b)
{
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

// Seconds since the program started.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return seconds_between(start, t);
}

void sleep_until(double at)
{
    timespec t = after(at);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

void *signaller([[maybe_unused]] void *arg)
{
    if (mode == Mode::poll) {
        sleep_until(poll_set);
        signal_at = now();
        flag.store(true, std::memory_order_relaxed);
        printf("thread 1: flag set at %.2f s\n", signal_at);
        return nullptr;
    }
    pthread_mutex_lock(&lock);
    if (mode == Mode::flag)
        ready = true;
    // Nobody waits on wake yet: this wakes no one, and the condition variable keeps no trace.
    pthread_cond_signal(&wake);
    signal_at = now();
    if (mode == Mode::flag)
        printf("thread 1: ready = true, signal at %.2f s\n", signal_at);
    else
        printf("thread 1: signal at %.2f s\n", signal_at);
    pthread_mutex_unlock(&lock);
    return nullptr;
}

// Returns 0 when thread 2 went on, 3 when it gave up.
void *waiter([[maybe_unused]] void *arg)
{
    sleep_until(wait_from);

    if (mode == Mode::poll) {
        timespec cpu0, cpu1;
        double from = now();
        printf("thread 2: polling from %.2f s\n", from);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        // Each turn reads the flag again; nothing else happens until it is set.
        while (!flag.load(std::memory_order_relaxed)) {
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        woke_at = now();
        polled = woke_at - from;
        burned = seconds_between(cpu0, cpu1);
        printf("thread 2: saw the flag at %.2f s\n", woke_at);
        return nullptr;
    }

    timespec deadline = after(wait_from + patience);
    int err = 0;
    pthread_mutex_lock(&lock);
    if (mode == Mode::flag) {
        // The flag says whether the event already happened; the loop also waits again
        // after a wake-up that finds it still false.
        while (!ready && err != ETIMEDOUT) {
            printf("thread 2: ready is false at %.2f s, waiting, patience %d s\n", now(), patience);
            err = pthread_cond_timedwait(&wake, &lock, &deadline);
            waits += 1;
        }
    } else {
        // Nothing to check: the only news is the signal itself.
        printf("thread 2: wait from %.2f s, patience %d s\n", now(), patience);
        err = pthread_cond_timedwait(&wake, &lock, &deadline);
        waits = 1;
    }
    saw_ready = ready;
    pthread_mutex_unlock(&lock);

    if (err == ETIMEDOUT) {
        printf("thread 2: gave up at %.2f s, no signal came\n", now());
        return reinterpret_cast<void *>(static_cast<intptr_t>(3));
    }
    woke_at = now();
    if (waits == 0)
        printf("thread 2: ready is already true at %.2f s, no wait\n", woke_at);
    else if (mode == Mode::flag)
        printf("thread 2: woken at %.2f s after %d wait%s, ready is %s\n", woke_at, waits, waits == 1 ? "" : "s",
               saw_ready ? "true" : "false");
    else
        printf("thread 2: woken at %.2f s\n", woke_at);
    return nullptr;
}

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    atexit(check_stdout);

    if (argc == 2 && strcmp(argv[1], "--flag") == 0)
        mode = Mode::flag;
    else if (argc == 2 && strcmp(argv[1], "--poll") == 0)
        mode = Mode::poll;
    else if (argc != 1) {
        fprintf(stderr, "usage: missedwake [--flag | --poll]\n");
        return 2;
    }

    // Timed waits count against CLOCK_MONOTONIC, like every time printed here, not
    // against the wall clock (the default), which can be set back or forward.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attr);
    pthread_condattr_destroy(&attr);

    pthread_t t1, t2;
    int err = pthread_create(&t1, nullptr, signaller, nullptr);
    if (err != 0)
        fail("pthread_create", err);
    err = pthread_create(&t2, nullptr, waiter, nullptr);
    if (err != 0)
        fail("pthread_create", err);

    void *result;
    pthread_join(t1, nullptr);
    pthread_join(t2, &result);
    int status = static_cast<int>(reinterpret_cast<intptr_t>(result));

    if (status == 3) {
        printf("thread 1 held nothing and had ended at %.2f s; thread 2 held nothing and waited for a signal\n",
               signal_at);
        printf("signal sent at %.2f s while nobody waited: lost; the waiter gave up after %d s\n", signal_at,
               patience);
    } else if (mode == Mode::poll) {
        printf("flag set at %.2f s and seen at %.2f s: nothing missed, but %.2f s of waiting burned %.2f s of CPU\n",
               signal_at, woke_at, polled, burned);
    } else if (waits == 0) {
        printf("ready set at %.2f s and found set at %.2f s: nothing missed, no wait\n", signal_at, woke_at);
    } else if (mode == Mode::flag && !saw_ready) {
        printf("thread 2 went on at %.2f s with ready still false, before thread 1 set it at %.2f s\n", woke_at,
               signal_at);
        status = 1;
    } else {
        printf("signal sent at %.2f s and received at %.2f s: nothing missed\n", signal_at, woke_at);
    }
    return status;
}
