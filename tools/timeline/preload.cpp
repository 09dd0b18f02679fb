// The library that timeline --threads preloads into the program it traces (LD_PRELOAD).
//
// Some events of a threaded program make no system call a tracer could see: a join of a
// thread that has already ended, a refused join, a detach, a deferred cancel, a start
// routine's return value, a sleep (left out of the tracer's filter so that short sleeps run
// at full speed). This library stands in front of the threads library's calls for them:
// each wrapper reports what it sees to the tracer (see report.h) and calls the real function,
// found with dlsym(RTLD_NEXT), so the program behaves as it does without it. Reports are
// one failing system call each; a program that is not traced loses nothing but that call.
//
// pthread_create wraps the start routine, so that the new thread reports how its routine
// ended: by returning, by pthread_exit (this library's pthread_exit reports first), or, when
// neither report came, by acting on a cancel: glibc unwinds the stack then, which runs the
// destructor of a guard the wrapper left on it. It brackets the real call between two reports,
// so that the tracer can tell the program's thread from one the runtime makes on the way (a
// sanitizer starts its own thread inside the first pthread_create).
//
// It cannot work where the dynamic linker does not run: a statically linked program; nor for
// calls the C library makes to itself, nor in programs started by one that clears LD_PRELOAD.
// (A set-user-ID program is no exception: under timeline's no_new_privs it runs without its
// privileges, as an ordinary program that honours LD_PRELOAD.)
#include "preload.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

using timeline::Report;
using timeline::ReportRecord;
using timeline::preload::report;

namespace timeline::preload {

std::int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void report(Report kind, std::uint64_t target, std::int64_t value, int error, std::uint32_t flags,
            std::int64_t began_ns)
{
    ReportRecord r{timeline::report_magic, static_cast<std::uint32_t>(kind), static_cast<std::uint64_t>(pthread_self()),
                   target, value, error, flags, began_ns};
    const int saved = errno;
    syscall(SYS_write, timeline::report_fd, &r, sizeof r);
    errno = saved;
}

}  // namespace timeline::preload

namespace {

// The real function behind one of ours: the next definition after this library.
template <typename F>
F next(F, const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::int64_t as_value(void* p)
{
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(p));
}

// Whether this thread's start routine has reported its end (return or pthread_exit).
thread_local bool end_reported = false;

// Left on the new thread's stack below its start routine: its destructor runs when the
// routine returns, and when glibc unwinds the stack for pthread_exit or for a cancel. Only
// the cancel comes here unreported.
struct EndGuard {
    EndGuard() = default;
    EndGuard(const EndGuard&) = delete;
    EndGuard& operator=(const EndGuard&) = delete;
    ~EndGuard()
    {
        if (!end_reported)
            report(Report::exited, 0, as_value(PTHREAD_CANCELED), 0, timeline::flag_cancelled);
    }
};

struct Start {
    void* (*routine)(void*);
    void* arg;
};

void* start_routine(void* p)
{
    Start start = *static_cast<Start*>(p);
    std::free(p);
    EndGuard guard;
    void* value = start.routine(start.arg);
    report(Report::returned, 0, as_value(value));
    end_reported = true;
    return value;
}

// Every join ends here: `real` is the real call, its other arguments bound.
template <typename Join>
int join(pthread_t thread, void** retval, Join real)
{
    const std::int64_t began = timeline::preload::monotonic_ns();
    void* value = nullptr;
    const int err = real(&value);
    if (err == 0 && retval)
        *retval = value;
    report(Report::join, static_cast<std::uint64_t>(thread), err == 0 ? as_value(value) : 0, err, 0, began);
    return err;
}

void report_sleep(std::int64_t ns)
{
    if (ns >= 1'000'000)  // a shorter pause is no sleep worth a line, and stays fast
        report(Report::sleep, 0, ns);
}

std::int64_t ns_of(const timespec* t)
{
    return t ? static_cast<std::int64_t>(t->tv_sec) * 1'000'000'000 + t->tv_nsec : 0;
}

}  // namespace

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    static auto real = next(&pthread_create, "pthread_create");
    auto* start = static_cast<Start*>(std::malloc(sizeof(Start)));
    if (!start)
        return EAGAIN;
    *start = {routine, arg};
    int state = PTHREAD_CREATE_JOINABLE;
    if (attr)
        pthread_attr_getdetachstate(attr, &state);

    report(Report::create_begin);
    const int err = real(thread, attr, start_routine, start);
    if (err != 0)
        std::free(start);
    // The start routine goes with it: the tracer names the thread's role by it.
    report(Report::create_end, err == 0 ? static_cast<std::uint64_t>(*thread) : 0,
           static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(routine)), err,
           state == PTHREAD_CREATE_DETACHED ? timeline::flag_detached : 0);
    return err;
}

int pthread_join(pthread_t thread, void** retval)
{
    static auto real = next(&pthread_join, "pthread_join");
    return join(thread, retval, [&](void** v) { return real(thread, v); });
}

int pthread_tryjoin_np(pthread_t thread, void** retval)
{
    static auto real = next(&pthread_tryjoin_np, "pthread_tryjoin_np");
    return join(thread, retval, [&](void** v) { return real(thread, v); });
}

int pthread_timedjoin_np(pthread_t thread, void** retval, const timespec* abstime)
{
    static auto real = next(&pthread_timedjoin_np, "pthread_timedjoin_np");
    return join(thread, retval, [&](void** v) { return real(thread, v, abstime); });
}

int pthread_clockjoin_np(pthread_t thread, void** retval, clockid_t clock, const timespec* abstime)
{
    static auto real = next(&pthread_clockjoin_np, "pthread_clockjoin_np");
    return join(thread, retval, [&](void** v) { return real(thread, v, clock, abstime); });
}

int pthread_detach(pthread_t thread)
{
    static auto real = next(&pthread_detach, "pthread_detach");
    const int err = real(thread);
    report(Report::detach, static_cast<std::uint64_t>(thread), 0, err);
    return err;
}

// Reported before the call: the target may act on it at once and end.
int pthread_cancel(pthread_t thread)
{
    static auto real = next(&pthread_cancel, "pthread_cancel");
    report(Report::cancel, static_cast<std::uint64_t>(thread));
    return real(thread);
}

void pthread_exit(void* value)
{
    static auto real = next(&pthread_exit, "pthread_exit");
    report(Report::exited, 0, as_value(value));
    end_reported = true;
    real(value);
    std::abort();  // the real one never returns
}

unsigned int sleep(unsigned int seconds)
{
    static auto real = next(&sleep, "sleep");
    report_sleep(static_cast<std::int64_t>(seconds) * 1'000'000'000);
    return real(seconds);
}

int usleep(useconds_t us)
{
    static auto real = next(&usleep, "usleep");
    report_sleep(static_cast<std::int64_t>(us) * 1000);
    return real(us);
}

int nanosleep(const timespec* request, timespec* remain)
{
    static auto real = next(&nanosleep, "nanosleep");
    report_sleep(ns_of(request));
    return real(request, remain);
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain)
{
    static auto real = next(&clock_nanosleep, "clock_nanosleep");
    std::int64_t ns = ns_of(request);
    if ((flags & TIMER_ABSTIME) && request) {  // until a moment of that clock: the time left
        timespec now{};
        ns = clock_gettime(clock, &now) == 0 ? ns - ns_of(&now) : 0;
    }
    report_sleep(ns);
    return real(clock, flags, request, remain);
}

}  // extern "C"
