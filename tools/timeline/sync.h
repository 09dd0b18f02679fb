// Synchronisation seen by timeline --threads: the preloaded library's records about locks,
// condition variables, barriers, semaphores and once controls (report.h), turned into
// typed facts; and the graph of who waits for whom, which names a deadlock when a wait
// closes a cycle.
//
// Plain functions and a plain class: they read nothing from the traced program, so a table
// of records can test them without tracing anything.
#pragma once

#include "report.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace timeline::sync {

enum class FactKind {
    lock_taken,      // a mutex or rwlock taken: at once (began_ns 0) or after a wait
    lock_wait,       // a lock must wait; other: the holder (writer) then, 0 unknown or readers
    lock_gave_up,    // a timed lock ran out of time (after a wait from began_ns)
    try_refused,     // a trylock found it held
    lock_failed,     // another error (EDEADLK, EINVAL, EAGAIN, ...)
    unlocked,        // error: 0, or what the unlock returned
    cond_wait,       // a wait began and released `mutex`; count: threads waiting on it
    cond_woken,      // woken (error 0) or failed (error), `mutex` held again
    cond_timed_out,  // a timed wait ran out, `mutex` held again
    cond_signal,     // count: threads waiting then (0: the wake-up is lost)
    cond_broadcast,  // count: as for cond_signal
    barrier_init,    // total: N
    barrier_arrive,  // count: k of total N
    barrier_leave,   // count: k of total N; serial: told it is the serial thread
    sem_blocked,     // a wait must block
    sem_taken,       // a wait ended with the semaphore taken: at once (began_ns 0) or not
    sem_refused,     // sem_trywait found it at 0
    sem_timed_out,   // sem_timedwait ran out of time
    sem_failed,      // another error: EINTR (a signal), EINVAL
    sem_posted,      // count: the value after the post
    once_ran,        // this thread ran the routine, from began_ns
    once_waited,     // waited from began_ns while another ran it; other: that thread
    once_done,       // had run already
    summary,         // at exit: count calls counted, total of them not shown
};

struct Fact {
    FactKind kind{};
    Object object = Object::none;
    std::uint64_t address = 0;  // of the object in the program
    pid_t tid = 0;              // the thread that made the call
    pid_t other = 0;            // lock_wait, lock_gave_up, try_refused: the holder;
                                // lock_taken after a wait: the last to unlock it before
                                // (the hand-over); once_waited: the thread running it
    std::uint64_t mutex = 0;    // cond_wait, cond_woken, cond_timed_out
    std::int64_t began_ns = 0;  // a wait: CLOCK_MONOTONIC when it began; 0 none
    std::int64_t count = 0;     // see FactKind
    std::int64_t total = 0;     // see FactKind
    int error = 0;
    bool reading = false;       // rwlock: a read lock
    bool timed = false;         // a timed or clock form
    bool tried = false;         // a try form
    bool serial = false;        // barrier_leave
    bool untracked = false;     // the library's table was full: no holder, no counts
};

// The thread id of a pthread_t the library reported, 0 if unknown.
using ThreadOf = std::function<pid_t(std::uint64_t)>;

// The fact a record of the library states, made by thread `tid`; none for a record that is
// not about synchronisation (a create, a join, a sleep ...) or of a kind unknown here.
std::optional<Fact> decode(const ReportRecord& r, pid_t tid, const ThreadOf& thread_of);

// One thread of a deadlock's cycle: what it holds that the one before it waits for, and
// what it waits for, which the next one holds.
struct CycleStep {
    pid_t thread = 0;
    std::uint64_t holds = 0;
    Object holds_kind = Object::none;
    std::uint64_t waits_for = 0;
    Object waits_kind = Object::none;
};

struct Deadlock {
    std::vector<CycleStep> cycle;  // from the thread whose wait closed it, along the waits
};

// Who holds which mutex or write lock and who waits for which, kept from the facts as they
// come. A wait that closes a cycle of threads, each waiting for a lock the next holds, is a
// deadlock: observe() returns it once, when the wait that closes it begins.
class WaitGraph {
public:
    std::optional<Deadlock> observe(const Fact& f);

private:
    struct Lock {
        pid_t holder = 0;
        Object kind = Object::none;
    };
    std::optional<Deadlock> cycle_from(pid_t tid, std::uint64_t object) const;

    std::map<std::uint64_t, Lock> locks_;    // held by one thread: a mutex, a write lock
    std::map<pid_t, std::uint64_t> waits_;   // thread -> the lock it waits for
};

}  // namespace timeline::sync
