// costcount: what each way of sharing a counter costs.
//
// Two threads each add 1 ten million times, in five ways, one after another; each way is
// timed from the moment the first thread starts counting until the last one is done. The
// threads run on a processor each and start together, so that they count at the same
// moment even on a busy machine:
//
//   plain     a load, then a store of the value plus one: two steps, and between them the
//             other thread's additions are lost. (A plain "total += 1" loop would not show
//             it: at -O2 the compiler turns the loop into one addition of ten million.)
//   mutex     pthread_mutex_lock and pthread_mutex_unlock around every addition
//   atomic    one atomic addition (fetch_add), a single indivisible step
//   local     each thread counts in a local variable and adds it to the total once
//   false sharing: each thread adds atomically to a counter of its own, and the total is
//             their sum; first with the two counters side by side in one cache line, then
//             64 bytes apart, each in a line of its own. Nothing is shared in the program,
//             yet the first costs more: the processors pass the line back and forth.
//
// One line for each: the total, whether it is right, the time and the time per addition.
// The times vary from run to run; only the totals decide the status: 0 when every way that
// should come out right did.
//
//   $ ./costcount
//   plain, load then store     total   10006448  wrong, 9993552 lost    0.027 s    1.4 ns an add
//   mutex around each add      total   20000000  right                  0.349 s   17.4 ns an add
//   ...
//   5 of 5 totals that should be right are right; the plain one lost 9993552 of 20000000
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

constexpr int nthreads = 2;
constexpr long adds = 10000000;  // by each thread

long total;                      // plain and mutex
pthread_mutex_t total_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<long> atomic_total;  // atomic and local

// Two counters in one 64-byte cache line, and two in lines of their own.
struct alignas(64) SameLine {
    std::atomic<long> count[nthreads];
};
struct alignas(64) OwnLine {
    std::atomic<long> count;
};
SameLine same_line;
OwnLine own_line[nthreads];

std::atomic<long> token;       // the start line: passed back and forth, for each way from 0
long passes = 1000;            // how often; once only where the threads share one processor
timespec began[nthreads], ended[nthreads];  // when each thread started and ended counting

void add_plain(int)
{
    // Relaxed atomic loads and stores: each one is a plain move, and the compiler may not
    // merge them across the loop as it would merge "total += 1".
    std::atomic_ref<long> t(total);
    for (long i = 0; i < adds; i++)
        t.store(t.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void add_mutex(int)
{
    for (long i = 0; i < adds; i++) {
        pthread_mutex_lock(&total_lock);
        total += 1;
        pthread_mutex_unlock(&total_lock);
    }
}

void add_atomic(int)
{
    for (long i = 0; i < adds; i++)
        atomic_total.fetch_add(1, std::memory_order_relaxed);
}

void add_local(int)
{
    long sum = 0;
    for (long i = 0; i < adds; i++)
        sum += 1;
    atomic_total.fetch_add(sum, std::memory_order_relaxed);
}

void add_same_line(int n)
{
    for (long i = 0; i < adds; i++)
        same_line.count[n].fetch_add(1, std::memory_order_relaxed);
}

void add_own_line(int n)
{
    for (long i = 0; i < adds; i++)
        own_line[n].count.fetch_add(1, std::memory_order_relaxed);
}

struct Way {
    const char *name;
    void (*add)(int);    // what each thread runs
    long (*result)();    // the total afterwards
    bool should_be_right;
};

long plain_total() { return total; }
long atomic_result() { return atomic_total.load(); }
long same_line_sum() { return same_line.count[0].load() + same_line.count[1].load(); }
long own_line_sum() { return own_line[0].count.load() + own_line[1].count.load(); }

const Way ways[] = {
    {"plain, load then store", add_plain, plain_total, false},
    {"mutex around each add", add_mutex, plain_total, true},
    {"atomic add", add_atomic, atomic_result, true},
    {"local sum, added once", add_local, atomic_result, true},
    {"own atomics, one line", add_same_line, same_line_sum, true},
    {"own atomics, 64 B apart", add_own_line, own_line_sum, true},
};
const Way *current;

void *counter(void *arg)
{
    int n = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // The start line. The two threads pass a token back and forth, which goes quickly only
    // while both run at the same moment (a spin never sleeps): once the last pass is done,
    // both are running, and they start counting together.
    for (long i = 0; i < passes; i++) {
        while (token.load() != 2 * i + n) {
        }
        token.store(2 * i + n + 1);
    }
    clock_gettime(CLOCK_MONOTONIC, &began[n]);
    current->add(n);
    clock_gettime(CLOCK_MONOTONIC, &ended[n]);
    return nullptr;
}

double seconds(const timespec &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// At exit: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "costcount: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "costcount: write error\n");
    _exit(2);  // not exit: calling it from an atexit handler is undefined
}

// Runs one way with two threads; returns its total.
long run(const Way &way, const pthread_attr_t *attr)
{
    pthread_t tid[nthreads];

    total = 0;
    atomic_total = 0;
    token = 0;
    current = &way;
    for (int i = 0; i < nthreads; i++) {
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(i));
        int err = pthread_create(&tid[i], &attr[i], counter, arg);
        if (err != 0) {
            // A thread already made spins at the start line for ever; it ends with the process.
            fprintf(stderr, "costcount: pthread_create: %s\n", strerror(err));
            exit(2);
        }
    }
    for (int i = 0; i < nthreads; i++)
        pthread_join(tid[i], nullptr);

    long expected = nthreads * adds;
    long got = way.result();
    // From the first thread's start to the last one's end.
    double took = std::max(seconds(ended[0]), seconds(ended[1])) -
                  std::min(seconds(began[0]), seconds(began[1]));
    char verdict[64];
    if (got == expected)
        snprintf(verdict, sizeof verdict, "right");
    else
        snprintf(verdict, sizeof verdict, "wrong, %ld lost", expected - got);
    printf("%-25s  total %10ld  %-20s  %6.3f s  %5.1f ns an add\n", way.name, got, verdict, took,
           took * 1e9 / static_cast<double>(expected));
    return got;
}

int main(int argc, char *[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    atexit(check_stdout);

    if (argc != 1) {
        fprintf(stderr, "usage: costcount\n");
        return 2;
    }

    // Each thread on a processor of its own, where the process may use two: on a busy
    // machine the scheduler could otherwise run both on one processor, one after the
    // other, and they would never touch the counter at the same time.
    pthread_attr_t attr[nthreads];
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = 0;
    for (int i = 0; i < nthreads; i++) {
        pthread_attr_init(&attr[i]);
        if (CPU_COUNT(&allowed) < nthreads) {
            passes = 1;
            continue;
        }
        while (!CPU_ISSET(cpu, &allowed))
            cpu++;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_attr_setaffinity_np(&attr[i], sizeof one, &one);
        cpu++;
    }

    long expected = nthreads * adds, plain_lost = 0;
    int should = 0, were = 0;
    for (const Way &way : ways) {
        long got = run(way, attr);
        if (way.should_be_right) {
            should++;
            were += got == expected;
        } else {
            plain_lost = expected - got;
        }
    }
    for (int i = 0; i < nthreads; i++)
        pthread_attr_destroy(&attr[i]);
    printf("%s%d of %d totals that should be right are right; the plain one lost %ld of %ld\n",
           were == should ? "" : "only ", were, should, plain_lost, expected);
    return were == should ? 0 : 1;
}
