// The decoders (decode.h): the arguments of each call the filter stops, and each report of
// the preloaded library, read into what the events need.
#include "decode.h"

#include "clock.h"

#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>

namespace timeline {

namespace {

// The first bytes at addr, at most `most` of `len`; `refused` set if the memory may not be read.
std::string first_bytes(const Memory& memory, std::uint64_t addr, std::uint64_t len, std::size_t most,
                        bool& refused)
{
    // The minimum is taken in 64 bits before the cast, so a count made up by the program cannot
    // size the buffer: with a `len` of 1000000 and a `most` of 80, 80 bytes are asked for.
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(len, most)), '\0');
    // A short read need not set errno, so an EPERM left by an earlier call would otherwise pass
    // for a refusal.
    errno = 0;
    const std::size_t got = memory(addr, bytes.data(), bytes.size());
    // The flag is set but not cleared here, so decode_writev can hand the same one over for piece
    // after piece and keep an earlier refusal.
    if (got < bytes.size() && errno == EPERM)
        refused = true;
    bytes.resize(got);
    return bytes;
}

// The events of the reports, one function each.

Event join_event(const ReportRecord& r, Event e, const Threads& threads)
{
    e.kind = Kind::join;
    e.handle = r.target;
    e.other = threads.id_of(r.target);
    e.error = r.error;
    e.value = r.value;
    // A handle without a known id is not looked up; `cancelled` is then false.
    e.cancelled = e.other && threads.cancelled(e.other);
    return e;
}

Event detach_event(const ReportRecord& r, Event e, const Threads& threads)
{
    e.kind = Kind::detach;
    e.handle = r.target;
    e.other = threads.id_of(r.target);
    e.error = r.error;
    return e;
}

Event cancel_event(const ReportRecord& r, Event e, const Threads& threads)
{
    e.kind = Kind::cancel;
    e.handle = r.target;
    e.other = threads.id_of(r.target);
    return e;
}

Event returned_event(const ReportRecord& r, Event e)
{
    e.kind = Kind::returned;
    e.value = r.value;
    return e;
}

Event exited_event(const ReportRecord& r, Event e)
{
    e.kind = Kind::pthread_exit;
    e.value = r.value;
    // A thread ended by cancellation and one that called pthread_exit share this kind; only the
    // flag tells them apart.
    e.cancelled = (r.flags & flag_cancelled) != 0;
    return e;
}

Event sleep_event(const ReportRecord& r, Event e)
{
    e.kind = Kind::sleep;
    // Here the report's value is a duration in nanoseconds, not a thread's result as in the join,
    // returned and exited reports.
    e.sleep_ns = r.value;
    return e;
}

}  // namespace

Output decode_write(const Call& c, const Memory& memory)
{
    Output o;
    // The cast keeps the low 32 bits, which is where an int argument lies: 0xffffffff becomes -1.
    o.fd = static_cast<int>(c.args[arg::fd]);
    // This is the count asked for, known before the call has run; `bytes` may hold far fewer.
    o.total = c.args[arg::count];
    o.bytes = first_bytes(memory, c.args[arg::buf], o.total, shown_bytes, o.refused);
    return o;
}

Output decode_writev(const Call& c, const Memory& memory)
{
    // The pieces, 64 at a time: every length counts, the first shown_bytes bytes are shown.
    Output o;
    o.call = OutputCall::writev;
    o.fd = static_cast<int>(c.args[arg::fd]);
    iovec iov[64];
    const std::uint64_t pieces = c.args[arg::count];
    // IOV_MAX bounds the loop because the kernel refuses a longer array, so a wild count costs a
    // few reads at most. 150 pieces are read as 64, 64 and 22.
    for (std::uint64_t from = 0; from < pieces && from < IOV_MAX; from += std::size(iov)) {
        const std::size_t count = std::min<std::uint64_t>(pieces - from, std::size(iov));
        errno = 0;
        // The division drops an entry that was read only in part: of 3 entries (48 bytes), a read
        // of 40 bytes gives 2, which counts as short.
        const std::size_t got = memory(c.args[arg::buf] + from * sizeof(iovec), iov, count * sizeof(iovec)) / sizeof(iovec);
        if (got < count) {
            o.refused = errno == EPERM;
            o.total = 0;  // not every length could be read: the count comes when it returns
            o.counted = false;
            return o;
        }
        for (std::size_t i = 0; i < got; ++i) {
            o.total += iov[i].iov_len;
            // Once enough bytes are held, the program's buffers are no longer read and only the
            // lengths add up. After a first piece that gave 5 bytes, the next may add at most
            // shown_bytes - 5.
            if (o.bytes.size() < shown_bytes)
                o.bytes += first_bytes(memory, reinterpret_cast<std::uint64_t>(iov[i].iov_base), iov[i].iov_len,
                                       shown_bytes - o.bytes.size(), o.refused);
        }
    }
    return o;
}

Output decode_output(const Call& c, const Memory& memory)
{
    Output o;
    switch (c.nr) {
    case __NR_write: return decode_write(c, memory);
    case __NR_pwrite64:
        o = decode_write(c, memory);
        // decode_write does not set the call, so its name is put in afterwards; descriptor, buffer
        // and count sit in the same places for both calls.
        o.call = OutputCall::pwrite64;
        return o;
    case __NR_writev: return decode_writev(c, memory);
    case __NR_pwritev:
    case __NR_pwritev2:
        o = decode_writev(c, memory);
        o.call = c.nr == __NR_pwritev ? OutputCall::pwritev : OutputCall::pwritev2;
        return o;
    case __NR_sendfile:
        o.call = OutputCall::sendfile;
        o.fd = static_cast<int>(c.args[arg::fd]);
        o.total = c.args[arg::sendfile_count];
        break;
    default:  // splice, copy_file_range
        o.call = c.nr == __NR_splice ? OutputCall::splice : OutputCall::copy_file_range;
        // These two take the input descriptor and its offset first, so the output descriptor is
        // not at arg::fd as it is for sendfile.
        o.fd = static_cast<int>(c.args[arg::copy_fd_out]);
        o.total = c.args[arg::copy_len];
        break;
    }
    // Only the calls that move data from one descriptor to another inside the kernel get here:
    // they have no buffer in the program's memory to show, just a length.
    o.copy = true;
    return o;
}

Clone decode_clone(const Call& c)
{
    Clone k;
    k.known = true;
    k.flags = c.args[arg::clone_flags];
    // Without CLONE_SETTLS the kernel ignores this argument, and the register may hold anything.
    k.tls = (k.flags & CLONE_SETTLS) ? c.args[arg::clone_tls] : 0;
    return k;
}

Clone decode_clone3(const Call& c, const Memory& memory)
{
    // The kernel takes any size from the first version's on (CLONE_ARGS_SIZE_VER0, which
    // holds flags ... tls); only those fields are read.
    clone_args ca{};
    const std::size_t wanted = CLONE_ARGS_SIZE_VER0;
    Clone k;
    // The size is checked first, since a smaller structure does not reach as far as `tls`. On
    // either failure `k` goes back as constructed, with `known` not set.
    if (c.args[arg::clone3_size] < wanted || memory(c.args[arg::clone3_args], &ca, wanted) != wanted)
        return k;
    k.known = true;
    k.flags = ca.flags;
    k.tls = (k.flags & CLONE_SETTLS) ? ca.tls : 0;
    return k;
}

Waited decode_wait4(const Call& c, std::int64_t rval, bool failed, const Memory& memory)
{
    Waited w;
    w.asked = static_cast<int>(c.args[arg::wait4_pid]);
    if (failed) {
        // A failed call returns the negated errno: -10 becomes 10, ECHILD.
        w.error = static_cast<int>(-rval);
    } else if (rval == 0) {
        // Zero is the answer under WNOHANG when children exist but none has changed state.
        w.none = true;
    } else {
        w.child = static_cast<pid_t>(rval);
        int status = 0;
        const std::uint64_t at = c.args[arg::wait4_status];
        // The program may pass a null status pointer; the child is then still reported, with -1 in
        // place of its status.
        w.status_known = at && memory(at, &status, sizeof status) == sizeof status;
        // The code 0 marks a packed wait status. decode_waitid stores si_code there instead, which
        // is not 0 for a child's change of state.
        w.end = {0, w.status_known ? status : -1};
    }
    return w;
}

Waited decode_waitid(const Call& c, std::int64_t rval, bool failed, const Memory& memory)
{
    Waited w;
    const auto idtype = static_cast<idtype_t>(c.args[arg::waitid_type]);
    const auto id = static_cast<long>(c.args[arg::waitid_id]);
    // Put into wait4's convention: P_PID 42 gives 42, P_PGID 42 gives -42, and every other type
    // gives -1.
    w.asked = idtype == P_PID ? id : idtype == P_PGID ? -id : -1;
    siginfo_t info{};
    const std::uint64_t at = c.args[arg::waitid_info];
    // waitid returns 0 on success whether or not it found a child, so the answer must come from
    // the siginfo, where si_pid stays 0 if there was none. A null or unreadable pointer counts as
    // none too.
    if (failed)
        w.error = static_cast<int>(-rval);
    else if (!at || memory(at, &info, sizeof info) != sizeof info || info.si_pid == 0)
        w.none = true;
    else {
        w.child = info.si_pid;
        w.end = {info.si_code, info.si_status};
    }
    return w;
}

int decode_exit(const Call& c)
{
    // Only the low 8 bits reach the parent: exit(256) is seen as 0, exit(-1) as 255.
    return static_cast<int>(c.args[arg::exit_status] & 0xff);
}

std::optional<ReportRecord> decode_report(const Call& c, const Memory& memory, bool* refused)
{
    ReportRecord r{};
    // The size is compared before any memory is read, which sorts out most other writes cheaply.
    // This return leaves `*refused` untouched, so the caller must give it a value beforehand.
    if (c.args[arg::count] != sizeof r)
        return std::nullopt;
    errno = 0;
    const std::size_t got = memory(c.args[arg::buf], &r, sizeof r);
    if (refused)
        *refused = got != sizeof r && errno == EPERM;
    // The size alone proves nothing, as the program may write as many bytes of its own; the magic
    // decides.
    if (got != sizeof r || r.magic != report_magic)
        return std::nullopt;
    return r;
}

std::optional<Event> report_event(const ReportRecord& r, double t, pid_t tid, double start, const Threads& threads)
{
    Event e(Kind::start, t, tid);  // the kind is the report's, below
    switch (static_cast<Report>(r.kind)) {
    case Report::create_begin:
    case Report::create_end: return std::nullopt;
    case Report::join: {
        Event j = join_event(r, e, threads);
        // The stamp is absolute and events count from `start`: 12500000000 ns with a start of 10.0
        // gives 2.5.
        j.began = seconds(r.began_ns) - start;
        return j;
    }
    case Report::detach: return detach_event(r, e, threads);
    case Report::cancel: return cancel_event(r, e, threads);
    case Report::returned: return returned_event(r, e);
    case Report::exited: return exited_event(r, e);
    case Report::sleep: return sleep_event(r, e);
    // The library's records of synchronisation: facts first (sync.h), events by sync_event.
    case Report::lock_wait:
    case Report::locked:
    case Report::lock_failed:
    case Report::unlocked:
    case Report::cond_wait:
    case Report::cond_woken:
    case Report::cond_signal:
    case Report::barrier_init:
    case Report::barrier_arrive:
    case Report::barrier_leave:
    case Report::sem_blocked:
    case Report::sem_done:
    case Report::sem_posted:
    case Report::once_ran:
    case Report::once_waited:
    case Report::once_done:
    case Report::sync_summary:
        return std::nullopt;
    }
    // Reached by a number that matches no enumerator, since `kind` is read from the program's
    // memory and cast unchecked.
    return std::nullopt;
}

namespace {

// The kind of event a fact about synchronisation makes.
Kind sync_kind(const sync::Fact& f)
{
    using sync::FactKind;
    switch (f.kind) {
    // A began_ns other than zero means that the thread had to wait first, which makes a different
    // event from a lock taken at once; sem_taken below follows the same rule.
    case FactKind::lock_taken: return f.began_ns ? Kind::locked : Kind::lock;
    case FactKind::lock_wait: return Kind::lock_wait;
    case FactKind::lock_gave_up: return Kind::lock_timeout;
    case FactKind::try_refused: return Kind::trylock_busy;
    case FactKind::lock_failed: return Kind::lock_error;
    case FactKind::unlocked: return Kind::unlock;
    case FactKind::cond_wait: return Kind::cond_wait;
    case FactKind::cond_woken: return Kind::woken;
    case FactKind::cond_timed_out: return Kind::cond_timeout;
    case FactKind::cond_signal: return Kind::signal;
    case FactKind::cond_broadcast: return Kind::broadcast;
    case FactKind::barrier_init: return Kind::barrier_init;
    case FactKind::barrier_arrive: return Kind::barrier;
    case FactKind::barrier_leave: return Kind::barrier_leave;
    case FactKind::sem_blocked: return Kind::sem_blocked;
    case FactKind::sem_taken: return f.began_ns ? Kind::sem_taken : Kind::sem_wait;
    case FactKind::sem_refused: return Kind::sem_busy;
    case FactKind::sem_timed_out: return Kind::sem_timeout;
    case FactKind::sem_failed: return Kind::sem_error;
    case FactKind::sem_posted: return Kind::sem_post;
    case FactKind::once_ran: return Kind::once_run;
    case FactKind::once_waited: return Kind::once_wait;
    case FactKind::once_done: return Kind::once_done;
    case FactKind::summary: return Kind::calls;
    }
    return Kind::calls;
}

}  // namespace

Event sync_event(const sync::Fact& f, double t, double start, const NameOf& name_of)
{
    using sync::FactKind;
    Event e(sync_kind(f), t, f.tid);
    const ObjectName n = name_of(f.object, f.address);
    e.object = n.name;
    e.global = n.global;
    e.address = f.address;
    e.other = f.other;
    e.error = f.error;
    e.rwlock = f.object == Object::rwlock;
    e.reading = f.reading;
    e.count = f.count;
    // `total` has two meanings: for a summary it goes into `hidden`, for every other fact into
    // `parties`.
    if (f.kind == FactKind::summary)
        e.hidden = f.total;
    else
        e.parties = f.total;
    e.serial = f.serial;
    e.untracked = f.untracked;
    if (f.mutex)
        e.mutex = name_of(Object::mutex, f.mutex).name;
    // A recorded beginning wins. Failing that, the three kinds that open a wait or a run begin at
    // the event's own time, and other kinds keep the default.
    if (f.began_ns)
        e.began = seconds(f.began_ns) - start;
    else if (f.kind == FactKind::cond_wait || f.kind == FactKind::barrier_arrive || f.kind == FactKind::once_ran)
        e.began = t;
    return e;
}

Event deadlock_event(const sync::Deadlock& d, double t, pid_t tid, const NameOf& name_of)
{
    Event e(Kind::deadlock, t, tid);
    // The steps keep the order of `d.cycle`, each pairing what a thread holds with what it waits
    // for, both under the names that `name_of` gives.
    for (const sync::CycleStep& s : d.cycle)
        e.cycle.push_back({s.thread, name_of(s.holds_kind, s.holds).name, name_of(s.waits_kind, s.waits_for).name});
    return e;
}

}  // namespace timeline
