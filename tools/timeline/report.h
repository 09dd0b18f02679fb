// The record by which the preloaded library (preload.cpp) tells the tracer (tracer.cpp) about
// a call into the threads library that no system call shows: a thread's creation as the
// program asked for it, a join, a detach, a cancel, how a start routine ended, a sleep.
//
// Each record travels as one system call, write(-1, &record, sizeof record): descriptor -1
// is never open (the kernel reads it as 4294967295, above any descriptor it hands out), so the
// call does nothing but fail with EBADF, and the tracer's seccomp filter stops the thread at
// it. The record is thereby seen in order with the thread's system calls, and the tracer
// reads it from the thread's memory (process_vm_readv) while the thread waits.
#pragma once

#include <cstdint>

namespace timeline {

constexpr int report_fd = -1;
constexpr std::uint32_t report_magic = 0x7469'6d65;  // "time"

enum class Report : std::uint32_t {
    create_begin = 1,  // pthread_create called: the threads it makes until create_end
    create_end,        // pthread_create returned: target is the new pthread_t, or error
    join,              // pthread_join (or a try/timed join) returned: value, error, began_ns
    detach,            // pthread_detach(target) returned error
    cancel,            // pthread_cancel(target) is about to be called
    returned,          // the start routine returned value
    exited,            // pthread_exit(value), or a cancel acted on (flags & flag_cancelled)
    sleep,             // a sleep of value nanoseconds begins
};

constexpr std::uint32_t flag_detached = 1;   // create_end: made detached by its attributes
constexpr std::uint32_t flag_cancelled = 2;  // exited: the thread acted on a cancel request

struct ReportRecord {
    std::uint32_t magic;
    std::uint32_t kind;      // a Report
    std::uint64_t self;      // pthread_self() of the reporting thread
    std::uint64_t target;    // the pthread_t the call names
    std::int64_t value;      // value handed over, or nanoseconds of a sleep
    std::int32_t error;      // error number the call returned, 0 for success
    std::uint32_t flags;     // flag_detached, flag_cancelled
    std::int64_t began_ns;   // join: CLOCK_MONOTONIC when the call began
};

}  // namespace timeline
