// onceonly: a table set up on first use, built once by every thread that comes too early.
//
// Three threads need the same table of squares, which is built the first time somebody
// asks for it: if (!ready) { build it; ready = true; }. Building takes 100 ms (a pause that
// stands for slow work, such as reading a file). The threads ask 10 ms apart, so threads 2
// and 3 ask while thread 1 is still building: ready is still false, and each of them builds
// the table again. The program counts the builds and ends with status 1 when there was
// more than one.
//
// With --once the table is built through pthread_once: exactly one caller runs the build,
// and a caller that comes while it runs waits inside pthread_once until the table is done.
//
//   $ ./onceonly
//   thread 1: asks for the table at 0.00 s
//   build 1 of the table starts at 0.00 s
//   thread 2: asks for the table at 0.01 s
//   build 2 of the table starts at 0.01 s
//   ...
//   table built 3 times, expected once
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

constexpr int nthreads = 3;
constexpr int table_size = 10;

long table[table_size];               // table[i] = i * i, once built
bool ready = false;                   // a plain flag: the race on it is the lesson
pthread_once_t table_once = PTHREAD_ONCE_INIT;
std::atomic<int> builds{0};           // how often build_table ran, counted exactly
bool use_once = false;                // --once
timespec started;

double since_start()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - started.tv_sec) +
           static_cast<double>(now.tv_nsec - started.tv_nsec) / 1e9;
}

void pause_ms(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// At exit: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "onceonly: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "onceonly: write error\n");
    _exit(2);  // not exit: calling it from an atexit handler is undefined
}

void build_table()
{
    int n = builds.fetch_add(1, std::memory_order_relaxed) + 1;
    printf("build %d of the table starts at %.2f s\n", n, since_start());
    pause_ms(100);  // the slow part
    for (int i = 0; i < table_size; i++)
        table[i] = static_cast<long>(i) * i;
    printf("build %d of the table ends at %.2f s\n", n, since_start());
}

// Returns the table, built on first use.
const long *get_table()
{
    if (use_once) {
        // The first caller runs build_table; every other caller, now or later, returns
        // only once it has finished.
        pthread_once(&table_once, build_table);
    } else if (!ready) {
        // Between this test and the assignment below lie 100 ms in which every other
        // caller finds ready still false, and builds the table too.
        build_table();
        ready = true;
    }
    return table;
}

void *ask(void *arg)
{
    int n = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    pause_ms(10L * (n - 1));  // the threads ask 10 ms apart
    printf("thread %d: asks for the table at %.2f s\n", n, since_start());
    const long *t = get_table();
    printf("thread %d: has the table at %.2f s, table[7] = %ld\n", n, since_start(), t[7]);
    return nullptr;
}

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &started);
    atexit(check_stdout);

    if (argc == 2 && strcmp(argv[1], "--once") == 0) {
        use_once = true;
    } else if (argc != 1) {
        fprintf(stderr, "usage: onceonly [--once]\n");
        return 2;
    }

    pthread_t tid[nthreads];
    for (int i = 0; i < nthreads; i++) {
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(i + 1));
        int err = pthread_create(&tid[i], nullptr, ask, arg);
        if (err != 0) {
            // The threads already made end with the process. One may be halfway through a
            // line, and exit's last flush of stdout does not wait for it: that line could come
            // out twice. Holding stdout's lock (flockfile(3)) waits for it and keeps them out.
            fprintf(stderr, "onceonly: pthread_create: %s\n", strerror(err));
            flockfile(stdout);
            exit(2);
        }
    }
    for (int i = 0; i < nthreads; i++)
        pthread_join(tid[i], nullptr);

    int n = builds.load(std::memory_order_relaxed);
    if (n == 1) {
        printf("table built once, expected once\n");
        return 0;
    }
    printf("table built %d times, expected once\n", n);
    return 1;
}
