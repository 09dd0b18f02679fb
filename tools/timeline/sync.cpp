// Records to facts, and the wait-for graph (sync.h).
#include "sync.h"

#include <cerrno>
#include <set>

namespace timeline::sync {

// Translates the preloaded library's records into typed facts and follows those facts to find
// deadlocks. decode keeps no state: its result rests on the record, the thread id and the answers
// of thread_of. observe keeps two maps, lock to holder and thread to awaited lock, and when a lock
// wait begins it has cycle_from walk them, which changes neither. Facts must be fed in the order
// they happened, since each one overwrites or erases what earlier ones left.
std::optional<Fact> decode(const ReportRecord& r, pid_t tid, const ThreadOf& thread_of)
{
    Fact f;
    f.object = object_of(r.flags);
    f.address = r.target;
    f.tid = tid;
    f.began_ns = r.began_ns;
    f.error = r.error;
    f.reading = (r.flags & flag_read) != 0;
    f.timed = (r.flags & flag_timed) != 0;
    f.tried = (r.flags & flag_try) != 0;
    f.serial = (r.flags & flag_serial) != 0;
    f.untracked = (r.flags & flag_untracked) != 0;
    // A zero value never reaches thread_of; it gives 0, which the graph reads as no known holder.
    const auto thread = [&](std::int64_t value) { return value ? thread_of(static_cast<std::uint64_t>(value)) : 0; };
    const std::int64_t count = count_of(r.flags);
    switch (static_cast<Report>(r.kind)) {
    case Report::lock_wait:
        f.kind = FactKind::lock_wait;
        f.other = thread(r.value);
        f.count = count;
        break;
    case Report::locked:
        f.kind = FactKind::lock_taken;
        // With began_ns 0 the lock was taken at once, so nobody handed it over and the record's
        // value is ignored.
        f.other = r.began_ns ? thread(r.value) : 0;
        f.count = count;
        break;
    case Report::lock_failed:
        // EBUSY is a refusal only for a try form; without flag_try it falls through to
        // lock_failed.
        f.kind = r.error == ETIMEDOUT ? FactKind::lock_gave_up
                 : r.error == EBUSY && f.tried ? FactKind::try_refused
                                               : FactKind::lock_failed;
        f.other = thread(r.value);
        f.count = count;
        break;
    case Report::unlocked:
        f.kind = FactKind::unlocked;
        f.count = count;
        break;
    case Report::cond_wait:
        f.kind = FactKind::cond_wait;
        f.mutex = static_cast<std::uint64_t>(r.value);
        f.count = count;
        break;
    case Report::cond_woken:
        // An error other than ETIMEDOUT still gives cond_woken, so readers of the fact must look
        // at its error too.
        f.kind = r.error == ETIMEDOUT ? FactKind::cond_timed_out : FactKind::cond_woken;
        f.mutex = static_cast<std::uint64_t>(r.value);
        break;
    case Report::cond_signal:
        f.kind = r.flags & flag_broadcast ? FactKind::cond_broadcast : FactKind::cond_signal;
        f.count = r.value;
        break;
    case Report::barrier_init:
        f.kind = FactKind::barrier_init;
        f.total = r.value;
        break;
    case Report::barrier_arrive:
    case Report::barrier_leave:
        f.kind = static_cast<Report>(r.kind) == Report::barrier_arrive ? FactKind::barrier_arrive
                                                                        : FactKind::barrier_leave;
        f.count = count;
        f.total = r.value;
        break;
    case Report::sem_blocked:
        f.kind = FactKind::sem_blocked;
        break;
    case Report::sem_done:
        // The order matters little but the try flag does: EAGAIN without it, like EINTR, ends as
        // sem_failed.
        f.kind = r.error == 0                          ? FactKind::sem_taken
                 : r.error == EAGAIN && f.tried        ? FactKind::sem_refused
                 : r.error == ETIMEDOUT                ? FactKind::sem_timed_out
                                                       : FactKind::sem_failed;
        break;
    case Report::sem_posted:
        f.kind = FactKind::sem_posted;
        f.count = r.value;
        break;
    case Report::once_ran:
        f.kind = FactKind::once_ran;
        break;
    case Report::once_waited:
        f.kind = FactKind::once_waited;
        f.other = thread(r.value);
        break;
    case Report::once_done:
        f.kind = FactKind::once_done;
        break;
    case Report::sync_summary:
        f.kind = FactKind::summary;
        f.count = r.value;
        f.total = r.began_ns;  // the field reused: calls not shown
        // Cleared because the copy made above would pass a number of calls off as the start of a
        // wait.
        f.began_ns = 0;
        break;
    default:
        return std::nullopt;
    }
    return f;
}

std::optional<Deadlock> WaitGraph::observe(const Fact& f)
{
    if (f.object != Object::mutex && f.object != Object::rwlock) {
        if (f.kind == FactKind::cond_wait) {  // glibc released the mutex inside the wait
            auto it = locks_.find(f.mutex);
            // Only the caller's own hold is dropped; an entry naming another thread stays.
            if (it != locks_.end() && it->second.holder == f.tid)
                locks_.erase(it);
        } else if ((f.kind == FactKind::cond_woken && f.error == 0) || f.kind == FactKind::cond_timed_out) {
            locks_[f.mutex] = {f.tid, Object::mutex};  // and took it back before returning
        }
        return std::nullopt;
    }
    switch (f.kind) {
    case FactKind::lock_wait:
        // The walk below gets this wait as arguments; the entry is for later walks that begin at
        // another thread and pass through this one.
        waits_[f.tid] = f.address;
        // The holder reported with the wait replaces whatever the map had, which also mends an
        // entry gone stale.
        if (f.other)
            locks_[f.address] = {f.other, f.object};
        else if (!f.reading)  // held by readers, or by a thread unknown: no one to follow
            locks_.erase(f.address);
        return cycle_from(f.tid, f.address);
    case FactKind::lock_taken:
        waits_.erase(f.tid);
        // The map has room for one holder per lock, so read locks are not entered and waits on
        // readers are not followed.
        if (!f.reading)
            locks_[f.address] = {f.tid, f.object};
        break;
    case FactKind::lock_gave_up:
    case FactKind::try_refused:
    case FactKind::lock_failed:
        // A wait left here would let a later walk pass through a thread that has stopped waiting,
        // and name a false deadlock.
        waits_.erase(f.tid);
        break;
    case FactKind::unlocked: {
        auto it = locks_.find(f.address);
        // A failed unlock, or a reader's, which is not the recorded holder, leaves the entry
        // alone.
        if (f.error == 0 && it != locks_.end() && it->second.holder == f.tid)
            locks_.erase(it);
        break;
    }
    default:
        break;
    }
    return std::nullopt;
}

// Follows the waits from `tid`, which has just begun to wait for `object`: holder, what the
// holder waits for, its holder, ... A cycle back to `tid` is a deadlock. A cycle that does
// not pass through `tid` was named when it closed: the walk stops there.
std::optional<Deadlock> WaitGraph::cycle_from(pid_t tid, std::uint64_t object) const
{
    Deadlock d;
    std::set<pid_t> seen;
    std::uint64_t wanted = object;
    pid_t thread = tid;
    // Say thread 1 holds A and waits for B, and thread 2, holding B, now waits for A: the first
    // pass finds holder 1, the second finds holder 2, the start, and the cycle has two steps.
    for (;;) {
        auto lock = locks_.find(wanted);
        if (lock == locks_.end() || lock->second.holder == 0)
            return std::nullopt;
        d.cycle.push_back({thread, 0, Object::none, wanted, lock->second.kind});
        seen.insert(thread);
        const pid_t holder = lock->second.holder;
        // Tested before `seen`, which already contains `tid`: the other way round no cycle would
        // be reported. A thread waiting for a lock it holds itself stops here at once, with one
        // step.
        if (holder == tid)
            break;
        if (seen.count(holder))
            return std::nullopt;
        auto next = waits_.find(holder);
        if (next == waits_.end())
            return std::nullopt;
        thread = holder;
        wanted = next->second;
    }
    // Each holds what the one before it waits for; the first what the last waits for.
    for (std::size_t i = 0; i < d.cycle.size(); ++i) {
        // Adding the size first keeps the unsigned index from wrapping below zero: of two steps,
        // step 0 looks back to (0+2-1)%2 = 1. A single step looks back to itself.
        const CycleStep& before = d.cycle[(i + d.cycle.size() - 1) % d.cycle.size()];
        d.cycle[i].holds = before.waits_for;
        d.cycle[i].holds_kind = before.waits_kind;
    }
    return d;
}

}  // namespace timeline::sync
