// The record by which the preloaded library (preload.cpp, preload_sync.cpp) tells the tracer
// (tracer.cpp) about a call into the threads library that no system call shows: a thread's
// creation as the program asked for it, a join, a detach, a cancel, how a start routine
// ended, a sleep; and the calls on mutexes, read-write locks, condition variables, barriers,
// semaphores and once controls, with who held what (sync.h turns those into facts).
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
    create_end,        // pthread_create returned: target is the new pthread_t, or error;
                       //   value: the start routine's address
    join,              // pthread_join (or a try/timed join) returned: value, error, began_ns
    detach,            // pthread_detach(target) returned error
    cancel,            // pthread_cancel(target) is about to be called
    returned,          // the start routine returned value
    exited,            // pthread_exit(value), or a cancel acted on (flags & flag_cancelled)
    sleep,             // a sleep of value nanoseconds begins

    // Synchronisation. In each of these target is the object's address in the program and
    // the low byte of flags its Object kind. "Thread" values are pthread_t, 0 for unknown.
    // A call is "shown" when its record is sent; the library shows each object's first
    // shown_calls calls, and after them only waits of wait_worth_a_line or more (see
    // preload_sync.cpp). Times are CLOCK_MONOTONIC nanoseconds.
    lock_wait = 9,     // mutex or rwlock: a lock must wait. value: the writer/holder then;
                       //   began_ns: when the call began; count: readers inside (rwlock)
    locked,            // taken. began_ns: when a wait began, 0 taken at once; value: the
                       //   thread whose unlock came last before (the hand-over); count:
                       //   readers inside after it (read lock). A lock taken at once, unshown,
                       //   while another thread waited for it comes late, value 0: just
                       //   before the taker's own next lock_wait (preload_sync.cpp says why)
    lock_failed,       // not taken: error (EBUSY a try refused, ETIMEDOUT a timed lock gave
                       //   up, EDEADLK, ...); began_ns as for locked; value: holder then
    unlocked,          // unlock returned error; count: readers still inside (rwlock)
    cond_wait,         // a wait on the condition target begins and releases the mutex value;
                       //   began_ns: now; count: threads waiting on it, this one included;
                       //   flag_timed for a timed or clock wait
    cond_woken,        // the wait ended and the mutex value is held again: error 0 woken,
                       //   ETIMEDOUT timed out; began_ns: when it began
    cond_signal,       // signal (flag_broadcast: broadcast); value: threads waiting then
                       //   (0: nobody, the wake-up is lost)
    barrier_init,      // value: the count N
    barrier_arrive,    // value: N; count: this arrival's number k (1..N); began_ns: now
    barrier_leave,     // began_ns: the arrival; flag_serial: told PTHREAD_BARRIER_SERIAL_THREAD;
                       //   error: a failed wait
    sem_blocked,       // sem_wait or timedwait must block; began_ns: when the call began
    sem_done,          // the wait ended: error 0 taken, EAGAIN a trywait refused, ETIMEDOUT,
                       //   EINTR; began_ns: when a wait began, 0 taken at once
    sem_posted,        // value: the semaphore's value after the post; error
    once_ran,          // this thread runs the once routine, from now; began_ns: now
    once_waited,       // this thread waited while another ran it; began_ns: when it began
    once_done,         // the routine had run already: nothing to do
    sync_summary,      // at exit, one per object: value calls counted, began_ns calls not
                       //   shown (the field reused)
};

// What a synchronisation record's target is: the low byte of flags.
enum class Object : std::uint8_t { none = 0, mutex, rwlock, cond, barrier, sem, once };

constexpr std::uint32_t flag_read = 1u << 8;        // rwlock: a read lock (else a write lock)
constexpr std::uint32_t flag_try = 1u << 9;         // a try form: it never waits
constexpr std::uint32_t flag_timed = 1u << 10;      // a timed or clock form
constexpr std::uint32_t flag_broadcast = 1u << 11;  // cond_signal: a broadcast
constexpr std::uint32_t flag_serial = 1u << 12;     // barrier_leave: the serial thread
constexpr std::uint32_t flag_untracked = 1u << 13;  // the library's table was full: every
                                                    // call shown, holder and counts unknown
constexpr int count_shift = 16;                     // a small count in the top 16 bits

constexpr std::uint32_t sync_flags(Object o, std::uint32_t bits = 0, std::uint32_t count = 0)
{
    return static_cast<std::uint32_t>(o) | bits | (count > 0xffff ? 0xffffu : count) << count_shift;
}
constexpr Object object_of(std::uint32_t flags) { return static_cast<Object>(flags & 0xff); }
constexpr std::uint32_t count_of(std::uint32_t flags) { return flags >> count_shift; }

constexpr int shown_calls = 16;                        // of each object, all shown
constexpr std::int64_t wait_worth_a_line = 1'000'000;  // ns: a shorter wait later is counted

constexpr std::uint32_t flag_detached = 1;   // create_end: made detached by its attributes
constexpr std::uint32_t flag_cancelled = 2;  // exited: the thread acted on a cancel request

struct ReportRecord {
    std::uint32_t magic;
    std::uint32_t kind;      // a Report
    std::uint64_t self;      // pthread_self() of the reporting thread
    std::uint64_t target;    // the pthread_t the call names
    std::int64_t value;      // value handed over, nanoseconds of a sleep, a start routine
    std::int32_t error;      // error number the call returned, 0 for success
    std::uint32_t flags;     // flag_detached, flag_cancelled
    std::int64_t began_ns;   // join: CLOCK_MONOTONIC when the call began
};

}  // namespace timeline
