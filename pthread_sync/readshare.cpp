// readshare: readers share a read-write lock, and a writer waits for them.
//
// Five readers take turns, as in a relay, holding the read lock for 0.35 s each: they ask
// at 0.00, 0.05, 0.25, 0.45 and 0.65 s, so that from 0 to about 1 s at least one of them is
// inside, often several at once. A writer asks for the write lock at 0.10 s, while two
// readers are inside. glibc's read-write lock prefers readers: every reader that comes
// gets in beside the others, and the writer gets in only when the relay ends, about 0.9 s
// after it asked.
//
//   --writer-first  the lock made with pthread_rwlockattr_setkind_np and
//                   PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP: readers that come after
//                   the writer asked wait, and the writer gets in as soon as the two
//                   readers already inside leave, at 0.40 s
//
//   $ ./readshare
//   thread 1 (reader): asked at 0.00 s, in at 0.00 s, 1 inside
//   thread 2 (reader): asked at 0.05 s, in at 0.05 s, 2 inside
//   thread 3 (writer): asks at 0.10 s, 2 readers inside
//   ...
//   thread 3 (writer): in at 1.00 s, after waiting 0.90 s
//   thread 3 (writer): out at 1.10 s
//   the writer asked at 0.10 s and got in at 1.00 s: it waited 0.90 s, while readers kept coming in
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Who asks when, in the order of the threads: thread 3 is the writer.
constexpr int nthreads = 6;
constexpr int writer = 3;
constexpr double asks_at[nthreads] = {0.00, 0.05, 0.10, 0.25, 0.45, 0.65};
constexpr double read_for = 0.35;   // a reader's stay inside
constexpr double write_for = 0.10;  // the writer's

pthread_rwlock_t lock;
// A thread changes or reads the count and prints its line holding stdout's lock
// (flockfile(3)), so that the lines give the counts in the order they changed: two readers
// leaving at once would otherwise count in one order and print in the other.
std::atomic<int> readers_inside = 0;
double writer_asked = 0;  // when the writer asked and got in; read by main after the joins
double writer_in = 0;
timespec start;

double seconds_since_start()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Sleeps until `t` seconds after the start: late threads do not push the schedule back.
void sleep_until(double t)
{
    timespec due = start;
    auto ns = static_cast<long>(t * 1e9);
    due.tv_sec += ns / 1'000'000'000;
    due.tv_nsec += ns % 1'000'000'000;
    if (due.tv_nsec >= 1'000'000'000) {
        due.tv_sec++;
        due.tv_nsec -= 1'000'000'000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

// A thread-library call returns its error number instead of setting errno.
[[noreturn]] void die(const char *call, int err)
{
    fprintf(stderr, "readshare: %s: %s\n", call, strerror(err));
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
        fprintf(stderr, "readshare: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "readshare: write error\n");
    _exit(2);  // not exit: calling it from an atexit handler is undefined
}

void *reader(void *arg)
{
    int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    sleep_until(asks_at[me - 1]);
    double asked = seconds_since_start();
    int err = pthread_rwlock_rdlock(&lock);
    if (err != 0)
        die("pthread_rwlock_rdlock", err);
    flockfile(stdout);
    int inside = readers_inside.fetch_add(1, std::memory_order_relaxed) + 1;
    double in = seconds_since_start();
    printf("thread %d (reader): asked at %.2f s, in at %.2f s, %d inside\n", me, asked, in, inside);
    funlockfile(stdout);

    sleep_until(in + read_for);
    flockfile(stdout);
    inside = readers_inside.fetch_sub(1, std::memory_order_relaxed) - 1;
    printf("thread %d (reader): out at %.2f s, %d inside\n", me, seconds_since_start(), inside);
    funlockfile(stdout);
    pthread_rwlock_unlock(&lock);
    return nullptr;
}

void *writer_thread(void *arg)
{
    int me = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    sleep_until(asks_at[me - 1]);
    writer_asked = seconds_since_start();
    flockfile(stdout);
    printf("thread %d (writer): asks at %.2f s, %d readers inside\n", me, writer_asked,
           readers_inside.load(std::memory_order_relaxed));
    funlockfile(stdout);
    int err = pthread_rwlock_wrlock(&lock);
    if (err != 0)
        die("pthread_rwlock_wrlock", err);
    writer_in = seconds_since_start();
    printf("thread %d (writer): in at %.2f s, after waiting %.2f s\n", me, writer_in, writer_in - writer_asked);
    sleep_until(writer_in + write_for);
    printf("thread %d (writer): out at %.2f s\n", me, seconds_since_start());
    pthread_rwlock_unlock(&lock);
    return nullptr;
}

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    atexit(check_stdout);

    bool writer_first = false;
    if (argc == 2 && strcmp(argv[1], "--writer-first") == 0) {
        writer_first = true;
    } else if (argc != 1) {
        fprintf(stderr, "usage: readshare [--writer-first]\n");
        exit(2);
    }

    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    if (writer_first) {
        // A GNU extension. Its plain PTHREAD_RWLOCK_PREFER_WRITER_NP acts like the default,
        // readers first; only the NONRECURSIVE kind keeps new readers out while a writer
        // waits (a thread that holds a read lock must then not ask for a second one).
        int err = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        if (err != 0)
            die("pthread_rwlockattr_setkind_np", err);
    }
    int err = pthread_rwlock_init(&lock, &attr);
    if (err != 0)
        die("pthread_rwlock_init", err);
    pthread_rwlockattr_destroy(&attr);

    pthread_t tid[nthreads];
    for (int i = 0; i < nthreads; i++) {
        err = pthread_create(&tid[i], nullptr, i + 1 == writer ? writer_thread : reader,
                             reinterpret_cast<void *>(static_cast<intptr_t>(i + 1)));
        if (err != 0)
            die("pthread_create", err);  // ends the threads already made too; none is joined
    }
    for (int i = 0; i < nthreads; i++)
        pthread_join(tid[i], nullptr);

    printf("the writer asked at %.2f s and got in at %.2f s: it waited %.2f s, %s\n", writer_asked, writer_in,
           writer_in - writer_asked,
           writer_first ? "for the readers already inside to leave" : "while readers kept coming in");
    return 0;
}
