// crosslock: two threads take two locks in opposite orders, and each waits for the other.
//
// Thread 1 locks a, pauses 100 ms, then asks for b; thread 2 locks b, pauses, then asks for
// a. By then each holds the lock the other asks for: neither can go on. Each waits for its
// second lock with a patience of 2 s (pthread_mutex_timedlock); when it runs out, the
// thread says what it holds, what it waited for and who holds that, and the program ends
// with status 3.
//
//   --ordered  both threads take a before b: the second waits for the first to finish
//   --forever  plain pthread_mutex_lock, with no patience: the deadlock lasts until the
//              process is ended from outside (Ctrl-C, which a third thread takes with
//              sigwait), time enough to watch it
//
//   $ ./crosslock
//   thread 1: locked a at 0.00 s
//   thread 2: locked b at 0.00 s
//   thread 1: waiting for b at 0.10 s
//   thread 2: waiting for a at 0.10 s
//   thread 1: gave up at 2.10 s: holds a, waited for b, held by thread 2
//   thread 2: gave up at 2.10 s: holds b, waited for a, held by thread 1
//   deadlock: thread 1 holds a and waits for b, thread 2 holds b and waits for a   (status 3)
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

constexpr long pause_ns = 100'000'000;  // between the first lock and the second
constexpr int patience_s = 2;           // for the second lock

enum class Mode { crossed, ordered, forever };
Mode mode = Mode::crossed;

struct Lock {
    const char *name;
    pthread_mutex_t mutex;
    std::atomic<int> holder;  // the thread that holds it, 0: none; only for the report
};
Lock a{"a", PTHREAD_MUTEX_INITIALIZER, 0};
Lock b{"b", PTHREAD_MUTEX_INITIALIZER, 0};

// What each thread held and waited for when it gave up, read by main after the joins.
struct Stuck {
    const char *holds = nullptr;  // null: the thread did not give up
    const char *waited_for = nullptr;
};
Stuck stuck[2];

timespec start;
sigset_t ways_out;  // SIGINT and SIGTERM, taken by way_out in --forever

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
    fprintf(stderr, "crosslock: %s: %s\n", call, strerror(err));
    // Other threads may be halfway through a line, and exit's last flush of stdout does not
    // wait for them: that line could come out twice. Holding stdout's lock (flockfile(3))
    // waits for it and keeps them out.
    flockfile(stdout);
    exit(2);
}

// Whether every line got out; if one did not, says so on standard error.
bool stdout_ok()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return true;
    if (err != 0)
        fprintf(stderr, "crosslock: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "crosslock: write error\n");
    return false;
}

// At exit: lines that never got out must not pass for a run that came out right.
void check_stdout()
{
    if (!stdout_ok())
        _exit(2);  // not exit: calling it from an atexit handler is undefined
}

void take(Lock &l, int me)
{
    int err = pthread_mutex_lock(&l.mutex);
    if (err != 0)
        die("pthread_mutex_lock", err);
    l.holder.store(me, std::memory_order_relaxed);
}

// The second lock: false when the patience ran out.
bool take_second(Lock &l, int me)
{
    if (mode == Mode::forever) {
        take(l, me);  // waits as long as it takes, for ever here
        return true;
    }
    // The deadline is a time of CLOCK_REALTIME, the clock pthread_mutex_timedlock reads.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += patience_s;
    int err = pthread_mutex_timedlock(&l.mutex, &deadline);
    if (err == ETIMEDOUT)
        return false;
    if (err != 0)
        die("pthread_mutex_timedlock", err);
    l.holder.store(me, std::memory_order_relaxed);
    return true;
}

void give_back(Lock &l)
{
    l.holder.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&l.mutex);
}

// Takes `first`, pauses, takes `second`.
void *locker(void *arg)
{
    int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    Lock &first = (me == 2 && mode != Mode::ordered) ? b : a;
    Lock &second = &first == &a ? b : a;

    take(first, me);
    printf("thread %d: locked %s at %.2f s\n", me, first.name, seconds_since_start());
    timespec pause{0, pause_ns};
    nanosleep(&pause, nullptr);

    printf("thread %d: waiting for %s at %.2f s\n", me, second.name, seconds_since_start());
    if (!take_second(second, me)) {
        // Still holding `first`: letting go now would let the other thread through and
        // hide the deadlock, so the lock stays held until the process ends.
        printf("thread %d: gave up at %.2f s: holds %s, waited for %s, held by thread %d\n", me,
               seconds_since_start(), first.name, second.name, second.holder.load(std::memory_order_relaxed));
        stuck[me - 1] = {first.name, second.name};
        return nullptr;
    }
    printf("thread %d: locked %s at %.2f s, holds both, done\n", me, second.name, seconds_since_start());
    give_back(second);
    give_back(first);
    return nullptr;
}

// --forever's third thread: it waits for the way out, Ctrl-C's SIGINT or SIGTERM, which every
// thread blocks so that only this sigwait takes it. It says whether the lines got out (the
// default action of a signal ends the process without running any atexit handler), then
// ends the process by that signal, as the shell expects of Ctrl-C.
void *way_out(void *)
{
    int sig;
    sigwait(&ways_out, &sig);
    stdout_ok();
    signal(sig, SIG_DFL);
    raise(sig);  // sent to this thread, pending while blocked, delivered once unblocked
    pthread_sigmask(SIG_UNBLOCK, &ways_out, nullptr);
    return nullptr;  // not reached
}

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    atexit(check_stdout);

    if (argc == 2 && strcmp(argv[1], "--ordered") == 0) {
        mode = Mode::ordered;
    } else if (argc == 2 && strcmp(argv[1], "--forever") == 0) {
        mode = Mode::forever;
    } else if (argc != 1) {
        fprintf(stderr, "usage: crosslock [--ordered | --forever]  (--forever never ends by itself: stop it with Ctrl-C)\n");
        exit(2);
    }
    if (mode == Mode::forever) {
        // The way out this run promises, Ctrl-C (or kill's SIGTERM), must work whatever the
        // caller left ignored: a shell's background job ignores SIGINT, an ignored
        // disposition survives exec (signal(7)), and a signal both blocked and ignored is
        // not even kept pending (sigpending(2)). Blocked here, it stays blocked in the
        // threads made below, which inherit main's mask, and waits for the sigwait of the
        // third thread, way_out.
        sigemptyset(&ways_out);
        sigaddset(&ways_out, SIGINT);
        sigaddset(&ways_out, SIGTERM);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        pthread_sigmask(SIG_BLOCK, &ways_out, nullptr);
        printf("pid %d: this run never ends by itself, stop it with Ctrl-C\n", static_cast<int>(getpid()));
    }

    pthread_t tid[2];
    for (int i = 0; i < 2; i++) {
        int err = pthread_create(&tid[i], nullptr, locker, reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
        if (err != 0)
            die("pthread_create", err);  // ends the thread already made too; none is joined
    }
    if (mode == Mode::forever) {
        pthread_t waiter;
        int err = pthread_create(&waiter, nullptr, way_out, nullptr);
        if (err != 0)
            die("pthread_create", err);
        pthread_detach(waiter);  // nobody joins it: it ends the process, or the process ends first
    }
    for (int i = 0; i < 2; i++)
        pthread_join(tid[i], nullptr);

    if (stuck[0].holds && stuck[1].holds) {
        printf("deadlock: thread 1 holds %s and waits for %s, thread 2 holds %s and waits for %s\n",
               stuck[0].holds, stuck[0].waited_for, stuck[1].holds, stuck[1].waited_for);
        return 3;
    }
    for (int i = 0; i < 2; i++) {
        if (stuck[i].holds) {
            printf("stuck: thread %d holds %s and waits for %s\n", i + 1, stuck[i].holds, stuck[i].waited_for);
            return 3;
        }
    }
    printf("no deadlock: both threads got both locks, done at %.2f s\n", seconds_since_start());
    return 0;
}
