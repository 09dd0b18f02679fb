// signalsink: which thread gets a signal sent to the process.
//
// kill(getpid(), SIGUSR1) sends the signal to the process, not to one of its threads: the
// kernel hands it to a thread that does not block it. main blocks SIGUSR1 before it creates
// any thread, so every thread inherits the block and none can be interrupted by it; one
// thread, the sink, takes it with sigwait, like a message, in its own time. Three workers
// only sleep. main sends SIGUSR1 three times, 0.1 s apart, and each time the sink takes it
// and prints its kernel thread id (gettid) and when.
//
// --handler: no sink; a handler for SIGUSR1, which is blocked in main only. The kernel
// first offers a process signal to the thread it names, main, whose pid kill was given;
// main blocks it, so the kernel must interrupt one of the workers and run the handler
// there. The handler notes the thread it ran in, with async-signal-safe calls only, and
// main prints the notes afterwards.
//
// main waits for each signal to be taken before it sends the next: two SIGUSR1 pending at
// once are one, as a signal is a flag, not a count. It waits 3 s at most; then it says
// what each thread was doing and ends with status 3.
//
//   $ ./signalsink
//   main: tid 4310, the process id; SIGUSR1 blocked
//   thread 1: tid 4311, the sink, takes SIGUSR1 with sigwait
//   thread 2: tid 4312, a worker, sleeps
//   thread 3: tid 4313, a worker, sleeps
//   thread 4: tid 4314, a worker, sleeps
//   main: kill(4310, SIGUSR1) at 0.10 s
//   thread 1: took SIGUSR1 at 0.10 s, in tid 4311
//   main: kill(4310, SIGUSR1) at 0.20 s
//   thread 1: took SIGUSR1 at 0.20 s, in tid 4311
//   main: kill(4310, SIGUSR1) at 0.30 s
//   thread 1: took SIGUSR1 at 0.30 s, in tid 4311
//   all 3 taken by the sink, thread 1 (tid 4311); none by main or a worker
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr int signals = 3;       // how many SIGUSR1 main sends, and the sink takes
constexpr int workers = 3;
constexpr double interval = 0.1;  // seconds between two sends
constexpr int patience = 3;       // seconds main waits for a signal to be taken

timespec start;  // CLOCK_MONOTONIC at the top of main
bool use_handler;
sigset_t usr1;  // just SIGUSR1

// Kernel thread ids: main's, and the threads' in the order they were created (thread 1 is
// index 0); each thread writes its own before main goes on.
pid_t main_tid;
pid_t thread_tid[workers + 1];
int thread_count;

// Each signal taken: the thread it went to and when, written by the sink or the handler.
// A handler may only use calls that are async-signal-safe: these atomics (lock-free),
// gettid, clock_gettime and sem_post are.
std::atomic<int> taken_count{0};
std::atomic<pid_t> taken_tid[signals];
std::atomic<long long> taken_ns[signals];  // CLOCK_MONOTONIC, nanoseconds
sem_t started, taken, finish;

long long monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Seconds since the start of the program of a moment in nanoseconds.
double since_start(long long ns)
{
    return static_cast<double>(ns - (static_cast<long long>(start.tv_sec) * 1000000000 + start.tv_nsec)) / 1e9;
}

double now() { return since_start(monotonic_ns()); }

// Sleeps until `seconds` after the start.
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
    fprintf(stderr, "signalsink: %s: %s\n", call, strerror(err));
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
        fprintf(stderr, "signalsink: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "signalsink: write error\n");
    _exit(2);  // not exit: calling it from an atexit handler is undefined
}

// Notes one signal taken, by the thread that calls it.
void note_taken()
{
    const int n = taken_count.load(std::memory_order_relaxed);
    if (n < signals) {
        taken_tid[n].store(gettid(), std::memory_order_relaxed);
        taken_ns[n].store(monotonic_ns(), std::memory_order_relaxed);
        taken_count.store(n + 1, std::memory_order_relaxed);
    }
    sem_post(&taken);  // main's wait ends
}

// Runs in whichever thread the kernel interrupted for the signal. No printf here: it takes
// the lock of stdout, which the interrupted thread may hold.
void on_usr1(int)
{
    const int saved = errno;  // the interrupted code may be about to read errno
    note_taken();
    errno = saved;
}

// Thread 1 in the default run: every thread blocks SIGUSR1, so the signals stay pending
// for the process until this thread takes them, one sigwait each.
void *sink(void *arg)
{
    const int k = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    thread_tid[k] = gettid();
    printf("thread %d: tid %d, the sink, takes SIGUSR1 with sigwait\n", k + 1, thread_tid[k]);
    sem_post(&started);
    for (int i = 0; i < signals; ++i) {
        int sig;
        const int err = sigwait(&usr1, &sig);
        if (err != 0)
            fail("sigwait", err);
        const pid_t self = gettid();
        printf("thread %d: took SIGUSR1 at %.2f s, in tid %d\n", k + 1, now(), self);
        note_taken();
    }
    return nullptr;
}

void *worker(void *arg)
{
    const int k = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    thread_tid[k] = gettid();
    printf("thread %d: tid %d, a worker, sleeps%s\n", k + 1, thread_tid[k],
           use_handler ? " with SIGUSR1 unblocked" : "");
    sem_post(&started);
    // Asleep until main lets it end. A handler run in this thread cuts the wait short
    // (EINTR, whatever SA_RESTART says); the loop goes back to sleep.
    while (sem_wait(&finish) != 0 && errno == EINTR) {
    }
    return nullptr;
}

// The thread number of a kernel thread id, or 0 for main.
int thread_number(pid_t tid)
{
    for (int k = 0; k < thread_count; ++k)
        if (thread_tid[k] == tid)
            return k + 1;
    return 0;
}

// No thread took signal `n` in time: what each thread held and waited for, and status 3.
[[noreturn]] void give_up(int n)
{
    printf("main: SIGUSR1 %d not taken within %d s; gives up\n", n, patience);
    printf("main: holds no lock, blocks SIGUSR1, waited for signal %d to be taken\n", n);
    for (int k = 0; k < thread_count; ++k) {
        if (!use_handler && k == 0)
            printf("thread %d: holds no lock, blocks SIGUSR1, waits in sigwait\n", k + 1);
        else if (use_handler)
            printf("thread %d: holds no lock, sleeps with SIGUSR1 unblocked\n", k + 1);
        else
            printf("thread %d: holds no lock, blocks SIGUSR1, sleeps\n", k + 1);
    }
    sigset_t pending;
    sigpending(&pending);
    printf("stuck: SIGUSR1 %d of %d never taken, %s\n", n, signals,
           sigismember(&pending, SIGUSR1) ? "still pending for the process" : "and none is pending: it was lost");
    flockfile(stdout);  // no line of another thread halfway out at exit, as in fail
    exit(3);
}

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    atexit(check_stdout);
    if (argc > 2 || (argc == 2 && strcmp(argv[1], "--handler") != 0)) {
        fprintf(stderr, "usage: signalsink [--handler]\n");
        return 2;
    }
    use_handler = argc == 2;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sem_init(&started, 0, 0);
    sem_init(&taken, 0, 0);
    sem_init(&finish, 0, 0);

    // A parent may have left SIGUSR1 ignored or blocked: both survive exec. Set both here.
    struct sigaction action {};
    action.sa_handler = use_handler ? on_usr1 : SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    int err;
    main_tid = gettid();
    if (!use_handler) {
        // Blocked before any thread exists: each new thread starts with its creator's mask.
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        printf("main: tid %d, the process id; SIGUSR1 blocked\n", main_tid);
    } else {
        // Unblocked for the workers to inherit, then blocked in main alone.
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        printf("main: tid %d, the process id; SIGUSR1 has a handler\n", main_tid);
    }

    pthread_t tid[workers + 1];
    thread_count = use_handler ? workers : workers + 1;
    for (int k = 0; k < thread_count; ++k) {
        void *(*routine)(void *) = !use_handler && k == 0 ? sink : worker;
        err = pthread_create(&tid[k], nullptr, routine, reinterpret_cast<void *>(static_cast<intptr_t>(k)));
        if (err != 0)
            fail("pthread_create", err);
        sem_wait(&started);  // one line each, in order
    }
    if (use_handler) {
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        printf("main: SIGUSR1 now blocked in main only\n");
    }

    const pid_t pid = getpid();
    for (int n = 1; n <= signals; ++n) {
        sleep_until(interval * n);
        printf("main: kill(%d, SIGUSR1) at %.2f s\n", pid, now());
        if (kill(pid, SIGUSR1) != 0)
            fail("kill", errno);
        // sem_timedwait's deadline is on the realtime clock.
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += patience;
        while ((err = sem_timedwait(&taken, &deadline)) != 0 && errno == EINTR) {
        }
        if (err != 0)
            give_up(n);
    }

    for (int k = 0; k < workers; ++k)
        sem_post(&finish);
    for (int k = 0; k < thread_count; ++k)
        pthread_join(tid[k], nullptr);

    // Who took each signal, and how often each thread did.
    int count[workers + 2] = {};  // by thread number; 0 is main
    for (int n = 0; n < signals; ++n) {
        const pid_t who = taken_tid[n].load(std::memory_order_relaxed);
        const int k = thread_number(who);
        ++count[k];
        const double at = since_start(taken_ns[n].load(std::memory_order_relaxed));
        if (use_handler && k == 0)
            printf("SIGUSR1 %d: handler ran at %.2f s in tid %d, main\n", n + 1, at, who);
        else if (use_handler)
            printf("SIGUSR1 %d: handler ran at %.2f s in tid %d, thread %d\n", n + 1, at, who, k);
    }
    if (!use_handler) {
        printf("%d of %d taken by the sink, thread 1 (tid %d); none by main or a worker\n", count[1], signals,
               thread_tid[0]);
        return 0;
    }
    if (count[0] == 0)
        printf("all %d handled in workers, never in main", signals);
    else
        printf("%d of %d handled in workers, %d in main", signals - count[0], signals, count[0]);
    const char *separator = ": ";
    for (int k = 1; k <= thread_count; ++k)
        if (count[k] > 0) {
            if (count[k] == 1)
                printf("%sthread %d once", separator, k);
            else
                printf("%sthread %d %d times", separator, k, count[k]);
            separator = ", ";
        }
    printf("\n");
    return 0;
}
