// A fault-injection library for the tests, loaded into a program with LD_PRELOAD.
//
// Each variable names which calls fail, counting the program's own calls from 1:
// "N" fails the Nth call only, "N+" the Nth and every later one.
//
//   FAULT_PTHREAD_CREATE   pthread_create returns EAGAIN, no thread is made
//   FAULT_PTHREAD_SETSTACK pthread_attr_setstack returns EINVAL, the attribute is unchanged
//   FAULT_FORK             fork returns -1 with errno EAGAIN, no child is made
//   FAULT_CHILD_DIE        the child of the Nth successful fork kills itself with SIGKILL
//   FAULT_CHILD_SLEEP=MS   every child sleeps MS milliseconds before it goes on (not a failure:
//                          it shows whether the parent waits for its children)
//   FAULT_CHILD_STAGGER=MS the Nth child sleeps N times MS milliseconds more, so that the
//                          children end one after another, the last one last
//   FAULT_FSTAT            fstat returns -1 with errno EIO
//   FAULT_FALLOCATE        posix_fallocate returns ENOSPC, as on a full disk
//   FAULT_IOCTL            ioctl returns -1 with errno ENOTTY, as for a request the file
//                          does not know
//
// FAULT_MALLOC_SIZE lives in a library of its own (faults_malloc.cpp), loaded only when
// a test asks for it, since replacing malloc does not mix with AddressSanitizer.
// Without its variable a call goes straight through to the C library.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>

namespace {

struct Rule {
    long first = 0;     // 0: the call is never failed
    bool onward = false;
};

Rule rule(const char* name)
{
    Rule r;
    const char* value = std::getenv(name);
    if (!value || !*value)
        return r;
    char* end;
    r.first = std::strtol(value, &end, 10);
    r.onward = *end == '+';
    return r;
}

bool hit(const Rule& r, long count)
{
    return r.first > 0 && (count == r.first || (r.onward && count > r.first));
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::atomic<long> creates{0}, setstacks{0}, forks{0}, children{0}, fstats{0}, fallocates{0}, ioctls{0};

}  // namespace

extern "C" {

int pthread_create(pthread_t* tid, const pthread_attr_t* attr, void* (*fn)(void*), void* arg)
{
    static const Rule r = rule("FAULT_PTHREAD_CREATE");
    static const auto real = next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    if (hit(r, ++creates))
        return EAGAIN;
    return real(tid, attr, fn, arg);
}

int pthread_attr_setstack(pthread_attr_t* attr, void* addr, size_t size)
{
    static const Rule r = rule("FAULT_PTHREAD_SETSTACK");
    static const auto real = next<int (*)(pthread_attr_t*, void*, size_t)>("pthread_attr_setstack");
    if (hit(r, ++setstacks))
        return EINVAL;
    return real(attr, addr, size);
}

pid_t fork()
{
    static const Rule fail = rule("FAULT_FORK");
    static const Rule die = rule("FAULT_CHILD_DIE");
    static const auto real = next<pid_t (*)()>("fork");
    if (hit(fail, ++forks)) {
        errno = EAGAIN;
        return -1;
    }
    pid_t pid = real();
    if (pid > 0)
        ++children;
    if (pid == 0 && hit(die, children + 1))
        raise(SIGKILL);
    if (pid == 0) {
        const char* pause = std::getenv("FAULT_CHILD_SLEEP");
        const char* stagger = std::getenv("FAULT_CHILD_STAGGER");
        long ms = pause && *pause ? std::strtol(pause, nullptr, 10) : 0;
        if (stagger && *stagger)
            ms += (children + 1) * std::strtol(stagger, nullptr, 10);
        if (ms > 0)
            usleep(static_cast<useconds_t>(ms) * 1000);
    }
    return pid;
}

int fstat(int fd, struct stat* buf)
{
    static const Rule r = rule("FAULT_FSTAT");
    static const auto real = next<int (*)(int, struct stat*)>("fstat");
    if (hit(r, ++fstats)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf);
}

int fstat64(int fd, struct stat64* buf)
{
    static const Rule r = rule("FAULT_FSTAT");
    static const auto real = next<int (*)(int, struct stat64*)>("fstat64");
    if (hit(r, ++fstats)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf);
}

int posix_fallocate(int fd, off_t offset, off_t len)
{
    static const Rule r = rule("FAULT_FALLOCATE");
    static const auto real = next<int (*)(int, off_t, off_t)>("posix_fallocate");
    if (hit(r, ++fallocates))
        return ENOSPC;
    return real(fd, offset, len);
}

int posix_fallocate64(int fd, off_t offset, off_t len)
{
    static const Rule r = rule("FAULT_FALLOCATE");
    static const auto real = next<int (*)(int, off_t, off_t)>("posix_fallocate64");
    if (hit(r, ++fallocates))
        return ENOSPC;
    return real(fd, offset, len);
}

// Declared here rather than through <sys/ioctl.h>, whose declaration carries the C
// library's exception specification. The optional third argument is passed on as one
// pointer-sized value, which covers the requests the programs make.
int ioctl(int fd, unsigned long request, ...)
{
    static const Rule r = rule("FAULT_IOCTL");
    static const auto real = next<int (*)(int, unsigned long, void*)>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (hit(r, ++ioctls)) {
        errno = ENOTTY;
        return -1;
    }
    return real(fd, request, arg);
}

}  // extern "C"
