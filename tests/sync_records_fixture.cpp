// A program for the test of the records timeline's preloaded library sends: it stands in
// front of the C library's syscall() (exported from this executable, so the preloaded
// library's own call of syscall comes here) and prints each record the library writes to
// descriptor -1, one line "record KIND SELF TARGET VALUE ERROR FLAGS BEGAN" (numbers in
// hexadecimal but ERROR), instead of making the call. It runs one scenario, named by its
// argument, and names its threads and objects in lines "thread NAME HANDLE" and
// "object NAME ADDRESS".
#include "report.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" long syscall(long nr, ...)
{
    va_list ap;
    va_start(ap, nr);
    long a[6];
    for (long& x : a)
        x = va_arg(ap, long);
    va_end(ap);
    if (nr == SYS_write && static_cast<int>(a[0]) == timeline::report_fd &&
        static_cast<std::size_t>(a[2]) == sizeof(timeline::ReportRecord)) {
        timeline::ReportRecord r;
        std::memcpy(&r, reinterpret_cast<const void*>(a[1]), sizeof r);
        char line[200];
        const int n = std::snprintf(line, sizeof line, "record %x %llx %llx %llx %d %x %llx\n", r.kind,
                                    static_cast<unsigned long long>(r.self), static_cast<unsigned long long>(r.target),
                                    static_cast<unsigned long long>(r.value), r.error, r.flags,
                                    static_cast<unsigned long long>(r.began_ns));
        write(1, line, static_cast<std::size_t>(n));
        return -1;
    }
    static auto real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    return real(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
pthread_barrier_t barrier;
sem_t sem;
pthread_once_t once = PTHREAD_ONCE_INIT;
int waiting = 0;  // under a
std::atomic<int> holding{0};  // threads of cross() that hold their first lock
int cross_threads = 2;        // how many must, before any asks for its second

void pause_ms(long ms)
{
    timespec t{0, ms * 1'000'000};
    nanosleep(&t, nullptr);
}

void name_object(const char* name, const void* p)
{
    std::printf("object %s %llx\n", name, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    std::fflush(stdout);
}

// Locks first, and once cross_threads hold theirs, waits at most 1 s for second. (The
// handshake is an atomic, not a call the library would report.)
void* cross(void* arg)
{
    auto** pair = static_cast<pthread_mutex_t**>(arg);
    pthread_mutex_lock(pair[0]);
    ++holding;
    while (holding < cross_threads)
        pause_ms(1);
    pause_ms(20);
    timespec limit{};
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 1;
    if (pthread_mutex_timedlock(pair[1], &limit) == 0)
        pthread_mutex_unlock(pair[1]);
    pthread_mutex_unlock(pair[0]);
    return nullptr;
}

void* consumer(void*)
{
    pthread_mutex_lock(&a);
    ++waiting;
    pthread_cond_wait(&cond, &a);
    pthread_mutex_unlock(&a);
    return nullptr;
}

void* arrive(void* arg)
{
    pause_ms(50 * reinterpret_cast<std::intptr_t>(arg));
    pthread_barrier_wait(&barrier);
    return nullptr;
}

void* take(void*)
{
    sem_wait(&sem);
    return nullptr;
}

void build()
{
    pause_ms(300);
}

void* first_use(void* arg)
{
    pause_ms(20 * reinterpret_cast<std::intptr_t>(arg));
    pthread_once(&once, build);
    return nullptr;
}

void start(pthread_t& t, const char* name, void* (*routine)(void*), void* arg)
{
    pthread_create(&t, nullptr, routine, arg);
    std::printf("thread %s %llx\n", name, static_cast<unsigned long long>(t));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string scenario = argc > 1 ? argv[1] : "";
    std::printf("thread main %llx\n", static_cast<unsigned long long>(pthread_self()));
    name_object("a", &a);
    name_object("b", &b);
    pthread_t t[3];
    if (scenario == "crosslock" || scenario == "ordered") {
        pthread_mutex_t* one[] = {&a, &b};
        pthread_mutex_t* two[] = {&b, &a};
        if (scenario == "ordered")
            cross_threads = 1;
        start(t[0], "t1", cross, one);
        while (scenario == "ordered" && holding < 1)  // t1 holds a: t2 waits for it
            pause_ms(1);
        start(t[1], "t2", cross, scenario == "ordered" ? one : two);
        pthread_join(t[0], nullptr);
        pthread_join(t[1], nullptr);
    } else if (scenario == "cond") {
        name_object("cond", &cond);
        pthread_cond_signal(&cond);  // nobody waits yet
        start(t[0], "t1", consumer, nullptr);
        start(t[1], "t2", consumer, nullptr);
        for (;;) {
            pthread_mutex_lock(&a);
            if (waiting == 2)
                break;
            pthread_mutex_unlock(&a);
            pause_ms(10);
        }
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&a);
        pthread_join(t[0], nullptr);
        pthread_join(t[1], nullptr);
    } else if (scenario == "barrier") {
        name_object("barrier", &barrier);
        pthread_barrier_init(&barrier, nullptr, 3);
        start(t[0], "t1", arrive, reinterpret_cast<void*>(0));
        start(t[1], "t2", arrive, reinterpret_cast<void*>(1));
        start(t[2], "t3", arrive, reinterpret_cast<void*>(2));
        for (pthread_t& x : t)
            pthread_join(x, nullptr);
    } else if (scenario == "sem") {
        name_object("sem", &sem);
        sem_init(&sem, 0, 0);
        start(t[0], "t1", take, nullptr);
        pause_ms(300);
        sem_post(&sem);
        pthread_join(t[0], nullptr);
    } else if (scenario == "once") {
        name_object("once", &once);
        start(t[0], "t1", first_use, reinterpret_cast<void*>(0));
        start(t[1], "t2", first_use, reinterpret_cast<void*>(1));
        start(t[2], "t3", first_use, reinterpret_cast<void*>(2));
        for (pthread_t& x : t)
            pthread_join(x, nullptr);
    } else if (scenario == "many") {
        for (int i = 0; i < 100000; ++i) {
            pthread_mutex_lock(&a);
            pthread_mutex_unlock(&a);
        }
    } else {
        std::fprintf(stderr, "usage: sync_records_fixture crosslock|ordered|cond|barrier|sem|once|many\n");
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
