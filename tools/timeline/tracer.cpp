#include "tracer.h"

#include "clock.h"
#include "decode.h"
#include "filter.h"
#include "output.h"
#include "report.h"
#include "sync.h"
#include "tasks.h"

#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace timeline {

namespace {

// How long a call that copies from another file (sendfile, splice, copy_file_range) waits for
// its bytes to come through the terminal, which is where its event takes its text from.
constexpr double copied_wait = 0.5;

// Up to len bytes of another process's memory; the number of bytes read (errno set when fewer).
std::size_t read_memory(pid_t tid, std::uint64_t addr, void* buf, std::size_t len)
{
    errno = 0;
    iovec local{buf, len};
    iovec remote{reinterpret_cast<void*>(addr), len};
    ssize_t got = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// The decoders' view of a thread's memory.
Memory memory_of(pid_t tid)
{
    return [tid](std::uint64_t addr, void* buf, std::size_t len) { return read_memory(tid, addr, buf, len); };
}

// The command line of a process: its first bytes, and its length in all.
std::string command_line(pid_t pid, std::uint64_t& total)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw(std::istreambuf_iterator<char>(f), {});
    if (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    for (char& c : raw)
        if (c == '\0')
            c = ' ';
    total = raw.size();
    if (total > shown_bytes)
        raw.resize(shown_bytes);
    return raw;
}

// A thread's process (Tgid) and its parent process (PPid), from /proc; itself and 0 if it is
// gone.
std::pair<pid_t, pid_t> ids_of(pid_t tid)
{
    std::ifstream f("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    pid_t tgid = tid, ppid = 0;
    while (std::getline(f, line))
        if (line.rfind("Tgid:", 0) == 0)
            tgid = std::stoi(line.substr(5));
        else if (line.rfind("PPid:", 0) == 0)
            ppid = std::stoi(line.substr(5));
    return {tgid, ppid};
}

pid_t process_of(pid_t tid)
{
    return ids_of(tid).first;
}

// Whether a thread still runs its code: not a zombie, nor gone.
bool alive(pid_t tid)
{
    std::ifstream f("/proc/" + std::to_string(tid) + "/stat");
    std::string stat(std::istreambuf_iterator<char>(f), {});
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// At a seccomp stop: the call is not made and fails with ENOSYS, as it does when a filter
// returns SECCOMP_RET_TRACE and no tracer is there (seccomp(2)). False where this system
// call convention is not known here: the call is then made.
bool fail_with_enosys(pid_t tid)
{
#if defined(__x86_64__)
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == -1)
        return false;
    regs.orig_rax = static_cast<unsigned long long>(-1);  // no call
    regs.rax = static_cast<unsigned long long>(-ENOSYS);  // what it returns
    return ptrace(PTRACE_SETREGS, tid, nullptr, &regs) == 0;
#else
    (void)tid;
    return false;
#endif
}

// What a handler wants done with the thread it was given: how it goes on, and with which
// signal. The loop restarts the thread with it, in one place (restart).
struct Restart {
    enum How {
        cont,     // on to its next stop
        syscall,  // on, and stop again when the call it is in returns
        listen,   // stays stopped for job control, until a SIGCONT reaches it
    } how = cont;
    int signal = 0;
};

void restart(pid_t tid, Restart r)
{
    switch (r.how) {
    case Restart::cont:
    case Restart::syscall: {
        const auto request = r.how == Restart::cont ? PTRACE_CONT : PTRACE_SYSCALL;
        ptrace(request, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(r.signal)));
        break;
    }
    case Restart::listen: ptrace(PTRACE_LISTEN, tid, nullptr, nullptr); break;
    }
}

// The kinds of stop waitpid reports of a traced thread, each with its handler.
enum class StopKind {
    seccomp,         // at a call the filter stops (PTRACE_EVENT_SECCOMP)
    syscall_return,  // a call followed with PTRACE_SYSCALL returned
    clone,           // clone, fork or vfork made a thread or process
    exec,            // an execve succeeded
    exit,            // the thread is about to end (PTRACE_EVENT_EXIT)
    signal,          // a signal on its way, a stop for job control, a first stop
};

StopKind classify(int status)
{
    if (WSTOPSIG(status) == (SIGTRAP | 0x80))
        return StopKind::syscall_return;
    switch (status >> 16) {
    case PTRACE_EVENT_SECCOMP: return StopKind::seccomp;
    case PTRACE_EVENT_CLONE:
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK: return StopKind::clone;
    case PTRACE_EVENT_EXEC: return StopKind::exec;
    case PTRACE_EVENT_EXIT: return StopKind::exit;
    default: return StopKind::signal;
    }
}

unsigned long event_message(pid_t tid)
{
    unsigned long msg = 0;
    ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &msg);
    return msg;
}

}  // namespace

std::vector<std::string> traced_environment(char** env, const std::string& library)
{
    std::vector<std::string> out;
    bool preload = false, asan = false;
    // LeakSanitizer cannot run under a tracer, and AddressSanitizer insists on being loaded
    // first, which the preloaded library is: options given later override earlier ones.
    const std::string asan_options = "verify_asan_link_order=0:detect_leaks=0";
    for (char** e = env; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0 && !library.empty()) {
            preload = true;
            entry += (entry.size() > 11 ? ":" : "") + library;
        } else if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = true;
            entry += (entry.size() > 13 ? ":" : "") + asan_options;
        }
        out.push_back(entry);
    }
    if (!preload && !library.empty())
        out.push_back("LD_PRELOAD=" + library);
    if (!asan)
        out.push_back("ASAN_OPTIONS=" + asan_options);
    return out;
}

struct Tracer::State {
    State(double begin, Sink sink)
        : start(begin), events(std::move(sink)), terminal(begin, [this](Event e) { emit(std::move(e)); })
    {
    }

    double start = 0;
    HeldEvents events;
    TaskTable table;
    Lanes lanes;
    TerminalOutput terminal;
    pid_t main_pid = 0;
    int main_status = 0;
    bool main_reaped = false;          // main_status is known; main_pid may name another process by now
    int children = 0;
    std::set<pid_t> early;             // new threads stopped before their maker's event
    std::vector<pid_t> ready;          // of those, the ones taken in since: let go at their first stop
    std::set<pid_t> cancelled;         // threads that ended acting on a cancel
    std::vector<std::pair<pid_t, Restart>> held_for_exit;  // stopped until an exit_group goes on
    bool memory_said = false;          // that a process's memory cannot be read

    void emit(Event e) { events.emit(std::move(e)); }

    // A thread or process born: a task, let go at once if its first stop came already.
    void add_task(pid_t tid, pid_t pid, std::size_t lane)
    {
        Task& task = table.add(tid, pid, lane);
        cancelled.erase(tid);  // an id used before, by a thread that has ended
        if (early.erase(tid)) {  // already waiting at its first stop
            task.life = Life::running;
            ready.push_back(tid);
        }
    }

    // The pthread_create of `task` returned `handle` (0: it failed): of the threads it made,
    // the one with that handle is the program's, any other the runtime's. The program's runs
    // the start routine at `routine` (0: not known).
    void on_create_end(Task& task, std::uint64_t handle, bool detached, std::uint64_t routine = 0)
    {
        if (!task.creating)
            return;
        const std::vector<Made> made = std::move(*task.creating);
        task.creating.reset();
        Process& p = table.process_of(task);
        for (std::size_t i = 0; i < made.size(); ++i) {
            const Made& m = made[i];
            const bool own = handle ? m.tls == handle : i + 1 == made.size();
            if (own) {
                lanes[m.lane].name = Lanes::thread_name(p);
                if (routine)
                    lanes[m.lane].routine = p.names.function(routine);
                events.named(m.event, detached ? Origin::detached : Origin::program);
            } else {
                lanes[m.lane].name = Lanes::runtime_name(p);
                lanes[m.lane].runtime = true;
                events.named(m.event, Origin::runtime);
            }
        }
    }

    // clone, fork or vfork made a thread or process.
    Restart on_clone(Task& task, int event, double t)
    {
        born(task, static_cast<pid_t>(event_message(task.tid)), event, t);
        return {};
    }

    void born(Task& task, pid_t child, int event, double t)
    {
        if (table.find(child))
            return;  // taken in already (adopt), its maker's event late
        const Clone clone = task.clone.value_or(Clone{});
        task.clone.reset();
        const bool thread = event == PTRACE_EVENT_CLONE &&
                            (clone.known ? (clone.flags & CLONE_THREAD) != 0 : process_of(child) == task.pid);
        Process& p = table.process_of(task);
        const bool quiet = !p.started;
        if (thread) {
            if (clone.tls)
                p.handles[clone.tls] = child;
            Event e(Kind::thread, t, task.tid);
            e.other = child;
            const std::size_t lane = lanes.add(child, task.pid, "", t);
            if (quiet) {  // timeline's own code before exec (a sanitizer's thread): followed, not shown
                lanes.hide(lane);
            } else if (task.creating) {  // named once pthread_create has returned
                task.creating->push_back({child, clone.tls, events.hold_unnamed(e), lane});
            } else {
                // Made outside the program's pthread_create: by the runtime, where the
                // library reports (otherwise there is no telling).
                if (p.library) {
                    lanes[lane].name = Lanes::runtime_name(p);
                    lanes[lane].runtime = true;
                    e.origin = Origin::runtime;
                } else {
                    lanes[lane].name = Lanes::thread_name(p);
                }
                emit(e);
            }
            add_task(child, task.pid, lane);
        } else {
            Process& c = table.add_process(child, "child " + std::to_string(++children));
            c.started = p.started;
            c.library = p.library;
            for (const auto& [handle, tid] : p.handles)
                if (tid == task.tid)
                    c.handles[handle] = child;  // the forking thread goes on in the child under its handle
            c.graph = p.graph;  // the child's memory is a copy: its locks are held as they were
            c.names = p.names;
            const std::size_t lane = lanes.add(child, child, c.name, t);
            if (quiet) {
                lanes.hide(lane);
            } else {
                Event e(Kind::process, t, task.tid);
                e.other = child;
                emit(std::move(e));
            }
            add_task(child, child, lane);
        }
    }

    // Said once, on standard error: the tracer cannot read this process's memory, so writes
    // come without their text and the library's reports are lost; the text still comes
    // through the terminal.
    void memory_unreadable(const Task& task, bool at_start)
    {
        if (memory_said)
            return;
        memory_said = true;
        const char* why = at_start ? "its file cannot be read by this user, so the kernel made the process "
                                     "not dumpable"
                                   : "the process is not dumpable (PR_SET_DUMPABLE 0, see prctl(2))";
        std::fprintf(stderr,
                     "timeline: %d: the program's memory cannot be read: %s; its writes show no text, what it "
                     "writes to the terminal comes as output events, and the library's events are lost\n",
                     static_cast<int>(task.pid), why);
    }

    // At exec: whether the new program's memory can be read at all.
    void probe_memory(const Task& task)
    {
        __ptrace_syscall_info info{};
        char byte;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, task.tid, sizeof info, &info) > 0 &&
            read_memory(task.tid, info.stack_pointer, &byte, 1) == 0 && errno == EPERM)
            memory_unreadable(task, true);
    }

    // A report of the preloaded library.
    void on_report(Task& task, const Call& call, double t)
    {
        bool refused = false;
        const std::optional<ReportRecord> r = decode_report(call, memory_of(task.tid), &refused);
        if (!r) {
            if (refused)
                memory_unreadable(task, false);
            return;  // a write to descriptor -1 that is no report: it fails, nothing to show
        }
        Process& p = table.process_of(task);
        p.library = true;
        p.handles[r->self] = task.tid;
        switch (static_cast<Report>(r->kind)) {
        case Report::create_begin:
            task.creating.emplace();
            return;
        case Report::create_end:
            on_create_end(task, r->error == 0 ? r->target : 0, (r->flags & flag_detached) != 0,
                          r->error == 0 ? static_cast<std::uint64_t>(r->value) : 0);
            return;
        case Report::exited:
            if (r->flags & flag_cancelled)
                cancelled.insert(task.tid);
            break;
        default:
            break;
        }
        const auto id_of = [&](std::uint64_t handle) { return TaskTable::id_of(p, handle); };
        if (const std::optional<sync::Fact> f = sync::decode(*r, task.tid, id_of)) {
            if (p.started)
                on_sync(p, *f, t);
            return;
        }
        const Threads threads{id_of, [&](pid_t tid) { return cancelled.count(tid) != 0; }};
        std::optional<Event> e = report_event(*r, t, task.tid, start, threads);
        if (e && p.started)
            emit(std::move(*e));
    }

    // A fact about synchronisation: its event, and the deadlock's if its wait closed a cycle.
    // An object in a shared library's own data is the runtime's (libgcc's unwinder runs a
    // pthread_once of its own when a thread ends by pthread_exit): not shown, as glibc's
    // internal locks are not.
    void on_sync(Process& p, const sync::Fact& f, double t)
    {
        if (p.names.in_library(p.pid, f.address))
            return;
        const NameOf name_of = [&p](Object kind, std::uint64_t address) {
            return ObjectName{p.names.name(kind, address), p.names.is_global(address)};
        };
        emit(sync_event(f, t, start, name_of));
        if (const std::optional<sync::Deadlock> d = p.graph.observe(f))
            emit(deadlock_event(*d, t, f.tid, name_of));
    }

    // An output call stopped at the filter: one to descriptor 1 or 2, or to any that leads to
    // the terminal, becomes an event, at once for a write or writev to the terminal, else
    // when it returns, with its result (then it is followed to its return).
    Restart on_write(Task& task, const Call& call, double t)
    {
        const Output o = decode_output(call, memory_of(task.tid));
        const bool terminal_bound = terminal.leads_here(task.tid, o.fd);
        if (o.fd != 1 && o.fd != 2 && !terminal_bound)
            return {};
        const bool known = !o.copy && !o.refused;
        if (o.refused)
            memory_unreadable(task, false);
        if (terminal_bound && known && (o.call == OutputCall::write || o.call == OutputCall::writev)) {
            // The common case, a line to the terminal, costs one stop, not two: shown as it is
            // made, its bytes expected in full (a write to a terminal that timeline drains
            // fails or stops short only when a signal cuts it).
            Event e(Kind::write, t, task.tid);
            e.fd = o.fd;
            e.call = o.call;
            e.bytes = o.bytes;
            e.total = o.total;
            emit(std::move(e));
            terminal.expect(o.total);
            return {};
        }
        // A process that cannot be read cannot be looked into either: its writes to 1 and 2
        // may well be the terminal's, so their event comes before the output they make.
        const bool holds = terminal_bound || !known;
        task.writing = PendingWrite{o, t, terminal_bound, holds};
        if (holds)
            terminal.write_begins();
        return {Restart::syscall};  // to see it return
    }

    // The output call returned rval: its event, with its bytes, their count and its error.
    void on_write_return(Task& task, std::int64_t rval, bool failed, double t)
    {
        const PendingWrite w = std::move(*task.writing);
        task.writing.reset();
        // -ERESTARTSYS and its kin: a signal came; made again, the call stops again.
        if (failed && rval <= -512 && rval >= -516) {
            if (w.holds)
                terminal.write_ends();
            terminal.show_unexplained(t);
            return;
        }
        const Output& o = w.output;
        Event e(Kind::write, t, task.tid);
        e.fd = o.fd;
        e.call = o.call;
        e.bytes = o.bytes;
        e.total = o.total;
        if (!failed && (o.copy || e.total == 0))
            e.total = static_cast<std::uint64_t>(rval);  // a copy's length is only a bound
        e.text_known = !o.copy && !o.refused;
        if (!failed && rval > 0 && w.terminal) {
            // Its bytes came through the terminal: what it wrote there is accounted for, and
            // a call whose bytes could not be read takes its text from there.
            std::string text =
                terminal.returned(static_cast<std::uint64_t>(rval), !e.text_known, shown_bytes, copied_wait);
            if (!e.text_known) {
                e.bytes = std::move(text);
                e.text_known = true;
            }
        }
        // Only now: bytes read from the terminal while its own were awaited (above) are held,
        // not shown as output nobody wrote.
        if (w.holds)
            terminal.write_ends();
        if (o.copy && failed)
            e.length_known = false;  // nothing copied: no length to show
        if (failed)
            e.error = static_cast<int>(-rval);
        else if (static_cast<std::uint64_t>(rval) < e.total)
            e.written = rval;
        emit(std::move(e));
        terminal.show_unexplained(t);
    }

    // A thread ended inside an output call: what it wrote, if anything, shows as output.
    void abandon_write(Task& task, double t)
    {
        if (!task.writing)
            return;
        if (task.writing->holds)
            terminal.write_ends();
        task.writing.reset();
        terminal.show_unexplained(t);
    }

    // waitpid hands out the stops of different threads in no global order: when one thread
    // stops at its exit_group, another of its process may have stopped before it, at its own
    // exit or a report of pthread_exit, and still be waiting in waitpid's queue. Those stops
    // are taken first, so that their events come before the exit_group and it says "also
    // ends" only of threads still running. Each is handled but kept stopped (held_for_exit)
    // until the exit_group has been let go: then the kernel kills it before it makes another
    // call. A stop of the process's other threads that comes later is of a call never made
    // (on_seccomp_stop).
    void settle_before_exit_group(pid_t pid, pid_t by, double t)
    {
        std::vector<pid_t> others;
        for (const Task* other : table.others_in(pid, by))
            others.push_back(other->tid);
        for (pid_t tid : others) {
            int status;
            while (table.find(tid) && waitpid(tid, &status, __WALL | WNOHANG) == tid) {
                if (WIFEXITED(status) || WIFSIGNALED(status)) {
                    on_reaped(tid, status, t);
                    break;
                }
                if (!WIFSTOPPED(status))
                    break;
                held_for_exit.emplace_back(tid, dispatch(*table.find(tid), status, t));
                break;  // held stopped: it has no other stop to report
            }
        }
    }

    // exit or exit_group, about to be made.
    void on_exit_call(Task& task, Stop stop, const Call& call, double t)
    {
        Process& p = table.process_of(task);
        const int status = decode_exit(call);
        task.life = Life::exiting;
        lanes.end(task.lane, t, stop == stop_exit ? End::exit : End::exit_group, status);
        Event e(stop == stop_exit ? Kind::exit : Kind::exit_group, t, task.tid);
        e.value = status;
        if (stop == stop_exit_group) {
            settle_before_exit_group(task.pid, task.tid, t);
            p.exit_group_by = task.tid;
            // The threads of the process still running end with it: the first few named.
            for (const Task* other : table.others_in(task.pid, task.tid))
                if ((other->life == Life::running || other->life == Life::starting) && ++e.also_count <= 8)
                    e.also.push_back(other->tid);
        }
        if (p.started)
            emit(std::move(e));
    }

    // A wait4 or waitid returned rval.
    void on_wait_return(Task& task, std::int64_t rval, bool failed, double t)
    {
        const Waiting w = *task.waiting;
        task.waiting.reset();
        const Memory memory = memory_of(task.tid);
        const bool wait4 = w.call.nr == __NR_wait4;
        const Waited d = wait4 ? decode_wait4(w.call, rval, failed, memory) : decode_waitid(w.call, rval, failed, memory);
        Event e(Kind::wait, t, task.tid);
        e.began = w.began;
        e.value = d.asked;
        e.error = d.error;
        e.none = d.none;
        e.other = d.child;
        e.child = d.end;
        if (!d.status_known)  // the status as the tracer saw the child end
            e.child.value = table.end_status(d.child);
        // The parent has the status of an ended child now: an id used again is another's.
        if (d.child > 0 && (wait4 || d.end.code == CLD_EXITED || d.end.code == CLD_KILLED || d.end.code == CLD_DUMPED))
            table.waited_for(d.child);
        emit(std::move(e));
    }

    // A clone with CLONE_UNTRACED makes a thread or process the tracer is never told of,
    // which keeps the filter with nobody to serve it: the call is followed to its return,
    // to name the new one (on_syscall_return).
    void untraced_clone(Task& task, const Clone& clone)
    {
        if (clone.known && (clone.flags & CLONE_UNTRACED) && table.process_of(task).started)
            task.untraced = clone.flags;
    }

    Restart on_seccomp_stop(Task& task, double t)
    {
        const unsigned long data = event_message(task.tid);
        if ((data & 0xff00) != our_data) {
            // The program's own filter asked for a tracer it does not have: the call fails
            // as it would without timeline.
            fail_with_enosys(task.tid);
            return {};
        }
        const auto stop = static_cast<Stop>(data & 0xff);
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, task.tid, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_SECCOMP)
            return {};
        Call call;
        call.nr = static_cast<int>(info.seccomp.nr);
        std::copy(std::begin(info.seccomp.args), std::end(info.seccomp.args), call.args);
        const Process& process = table.process_of(task);
        // Another thread has made its exit_group: this call is never made, the kill that
        // ends the thread comes first (settle_before_exit_group).
        if (process.exit_group_by && process.exit_group_by != task.tid)
            return {};
        const bool quiet = !process.started;  // before exec: timeline's own calls
        switch (stop) {
        case stop_write:
            if (!quiet)
                return on_write(task, call, t);
            break;
        case stop_report:
            on_report(task, call, t);
            break;
        case stop_clone:
            task.clone = decode_clone(call);
            untraced_clone(task, *task.clone);
            break;
        case stop_clone3:
            task.clone = decode_clone3(call, memory_of(task.tid));
            untraced_clone(task, *task.clone);
            break;
        case stop_wait:
            if (quiet)
                break;
            if (!task.waiting)  // not the same call restarted after a signal
                task.waiting = Waiting{call, t};
            task.waiting->call = call;
            return {Restart::syscall};  // to see it return
        case stop_exit:
        case stop_exit_group:
            on_exit_call(task, stop, call, t);
            break;
        }
        return {task.untraced ? Restart::syscall : Restart::cont};
    }

    Restart on_syscall_return(Task& task, double t)
    {
        __ptrace_syscall_info info{};
        const bool returned =
            ptrace(PTRACE_GET_SYSCALL_INFO, task.tid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_EXIT;
        if (task.untraced) {
            if (!returned)
                return {};
            const std::uint64_t flags = *task.untraced;
            task.untraced.reset();
            if (!info.exit.is_error && info.exit.rval > 0) {
                Event e((flags & CLONE_THREAD) ? Kind::thread : Kind::process, t, task.tid);
                e.other = static_cast<pid_t>(info.exit.rval);
                e.untraced = true;
                emit(std::move(e));
            }
            return {};
        }
        if (returned && task.writing) {
            on_write_return(task, info.exit.rval, info.exit.is_error, t);
        } else if (returned && task.waiting) {
            const std::int64_t rval = info.exit.rval;
            // -ERESTARTSYS and its kin: a signal came, the call will be made again.
            const bool restart = info.exit.is_error && rval <= -512 && rval >= -516;
            if (!restart)
                on_wait_return(task, rval, info.exit.is_error, t);
        }
        return {};
    }

    Restart on_exec(Task& task, double t)
    {
        const auto former = static_cast<pid_t>(event_message(task.tid));
        Process& p = table.process_of(task);
        // execve ends every other thread of the process; one that was not the leader goes
        // on under the leader's id, and its own id is heard of no more (ptrace(2)). The
        // leader has ended by then (on_exit): `task` is the thread that ran execve, under
        // its new id, on a lane of its own from here.
        if (former != task.tid) {
            std::string name = "thread";
            if (const Task* gone = table.find(former)) {
                lanes.end(gone->lane, t, End::execve, task.tid);
                name = lanes[gone->lane].name;
                table.remove(former);
            }
            lanes.retell(task.lane, t, End::by_execve_of, former);
            const std::size_t lane = lanes.add(task.tid, task.pid, name + " after execve", t);
            if (!p.started)
                lanes.hide(lane);
            task = Task{};
            task.tid = task.pid = p.pid;
            task.lane = lane;
            task.life = Life::running;
        }
        for (const Task* other : table.others_in(task.pid, task.tid))
            lanes.end(other->lane, t, End::by_execve);
        if (!p.started) {
            p.started = true;
            lanes[task.lane].born = t;
        }
        p.library = false;  // a new program: its own threads library, its own handles, objects
        p.handles.clear();
        p.graph = {};
        p.names = {};
        p.names.load(task.pid);  // false: its objects are numbered, not named
        Event e(Kind::start, t, task.tid);
        e.bytes = command_line(task.tid, e.total);
        emit(std::move(e));
        probe_memory(task);
        return {};
    }

    void on_killed(Process& p, int sig, double t)
    {
        if (p.killed || !p.started)
            return;
        p.killed = true;
        Event e(Kind::killed, t, p.pid);
        e.value = sig;
        emit(std::move(e));
    }

    // PTRACE_EVENT_EXIT: the thread is about to end.
    Restart on_exit(Task& task, double t)
    {
        const auto status = static_cast<int>(event_message(task.tid));
        Process& p = table.process_of(task);
        on_create_end(task, 0, false);
        abandon_write(task, t);
        if (task.life != Life::exiting) {
            task.life = Life::dying;
            if (WIFSIGNALED(status)) {
                on_killed(p, WTERMSIG(status), t);
                lanes.end(task.lane, t, End::killed, WTERMSIG(status));
            } else if (p.exit_group_by) {
                lanes.end(task.lane, t, End::exit_group_of, p.exit_group_by);
            } else {
                // Neither its own exit nor an exit_group nor a signal: another thread's
                // execve ends it (its status is 0 then).
                lanes.end(task.lane, t, End::by_execve);
            }
        }
        return {};
    }

    // waitpid reported the thread's end: it is gone, nothing to restart.
    void on_reaped(pid_t tid, int status, double t)
    {
        early.erase(tid);  // killed while held
        Task* task = table.find(tid);
        if (!task)
            return;
        Process& p = table.process_of(*task);
        on_create_end(*task, 0, false);
        abandon_write(*task, t);
        if (WIFSIGNALED(status)) {  // SIGKILL may end it without PTRACE_EVENT_EXIT
            on_killed(p, WTERMSIG(status), t);
            lanes.end(task->lane, t, End::killed, WTERMSIG(status));
        } else if (p.exit_group_by) {
            lanes.end(task->lane, t, End::exit_group_of, p.exit_group_by);
        } else {
            lanes.end(task->lane, t, End::exit, WEXITSTATUS(status));
        }
        table.remove(tid);
        if (tid == p.pid)  // the process has ended: of it only its status is kept, for its parent's wait
            table.process_ended(tid, status);
        if (tid == main_pid && !main_reaped) {  // the program's status, whoever gets its id later
            main_status = status;
            main_reaped = true;
        }
    }

    // A new thread or process is held at its first stop until its maker's clone or fork
    // event names it (add_task). That event never comes when the maker is killed on its way
    // out of the call (by an exit_group, a signal, an execve of another thread): the kernel
    // does not stop a thread with a fatal signal pending. So each held one is taken in as it
    // is, and goes on, once no thread that could have made it may still report: none of its
    // process (a new thread) or of its parent (a new process) is alive and short of its end.
    void check_early(double t)
    {
        const std::vector<pid_t> held_back(early.begin(), early.end());
        for (pid_t tid : held_back) {
            const auto [tgid, ppid] = ids_of(tid);
            const bool thread = tgid != tid;
            const pid_t maker = thread ? tgid : ppid;
            bool may_report = false;
            for (const auto& [id, task] : table.tasks())
                if (task.pid == maker && (task.life == Life::starting || task.life == Life::running) && alive(id)) {
                    may_report = true;
                    break;
                }
            if (!may_report)
                adopt(tid, thread, maker, t);
        }
    }

    // A new thread or process whose maker's event will not come: born of a thread of the
    // process that made it, the first one found; a process whose parent has gone has a lane
    // of its own.
    void adopt(pid_t tid, bool thread, pid_t maker, double t)
    {
        Task* by = nullptr;
        for (auto& [id, task] : table.tasks())
            if (task.pid == maker && (!by || id == maker))
                by = &task;
        if (by) {
            // Neither its clone's arguments nor a pthread_create of its apply.
            auto clone = std::exchange(by->clone, std::nullopt);
            auto creating = std::exchange(by->creating, std::nullopt);
            born(*by, tid, thread ? PTRACE_EVENT_CLONE : PTRACE_EVENT_FORK, t);
            by->clone = std::move(clone);
            by->creating = std::move(creating);
            return;
        }
        Process& c = table.add_process(tid, "child " + std::to_string(++children));
        c.started = true;
        Event e(Kind::process, t, tid);
        e.other = tid;
        emit(std::move(e));
        add_task(tid, tid, lanes.add(tid, tid, c.name, t));
    }

    // A stop that is no system call and no event of ours: a signal on its way, a stop for
    // job control, or a new thread's first stop.
    Restart on_signal_stop(Task& task, int sig, int event)
    {
        if (event != PTRACE_EVENT_STOP)
            return {Restart::cont, sig};  // a signal: delivered as it would be without us
        if (task.life == Life::starting) {
            task.life = Life::running;
            return {};
        }
        if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
            // Stopped for job control: it stays stopped, as it would without us, until
            // a SIGCONT reaches it (timeline, in the same job, stops and goes on with it).
            return {Restart::listen};
        }
        return {};  // SIGCONT ended the stop, or PTRACE_INTERRUPT
    }

    // One stop of a known thread, handed to its handler.
    Restart dispatch(Task& task, int status, double t)
    {
        switch (classify(status)) {
        case StopKind::seccomp: return on_seccomp_stop(task, t);
        case StopKind::syscall_return: return on_syscall_return(task, t);
        case StopKind::clone: return on_clone(task, status >> 16, t);
        case StopKind::exec: return on_exec(task, t);
        case StopKind::exit: return on_exit(task, t);
        case StopKind::signal: return on_signal_stop(task, WSTOPSIG(status), status >> 16);
        }
        return {};
    }

    // New threads taken in since the last stop, waiting at their first: let go.
    void let_go_ready()
    {
        for (pid_t tid : ready)
            restart(tid, {});
        ready.clear();
    }
};

Tracer::Tracer(double start, Sink sink) : state_(std::make_unique<State>(start, std::move(sink))) {}

Tracer::~Tracer() = default;

void Tracer::watch_terminal(dev_t device)
{
    state_->terminal.watch(device);
}

bool Tracer::seize(pid_t pid)
{
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(options)) == -1)
        return false;
    State& s = *state_;
    s.main_pid = pid;
    s.terminal.show_on(pid);
    s.table.add_process(pid, "main");
    Task& task = s.table.add(pid, pid, s.lanes.add(pid, pid, "main", now() - s.start));
    task.life = Life::running;
    return true;
}

int Tracer::run(int signals, int drain, const std::function<void(const signalfd_siginfo&)>& on_signal,
                const std::function<void(int)>& on_end)
{
    State& s = *state_;
    s.terminal.read_from(drain);
    bool ended = false;
    for (;;) {
        if (s.main_reaped && drain < 0 && !ended) {
            // The program has ended and its output with it: what it left running is still
            // traced (its filter needs the tracer), silently.
            ended = true;
            s.events.flush();
            if (on_end)
                on_end(s.main_status);
        }
        int status;
        pid_t tid = waitpid(-1, &status, __WALL | WNOHANG);
        if (tid == -1 && errno == EINTR)
            continue;
        if (tid == -1 && drain < 0)
            break;  // ECHILD: nothing left to follow
        if (tid == -1)
            tid = 0;  // nothing traced holds the terminal, something else still does
        if (tid == 0) {  // every stop so far is handled: wait for the next, a signal or output
            pollfd fds[2] = {{signals, POLLIN, 0}, {drain, POLLIN, 0}};
            if (poll(fds, 2, -1) == -1)
                continue;  // EINTR: a stop and a continue
            if (fds[1].revents) {
                static char buf[65536];
                const ssize_t got = read(drain, buf, sizeof buf);
                if (got > 0) {
                    s.terminal.arrived(buf, static_cast<std::size_t>(got), now() - s.start);
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    drain = -1;  // EIO: nobody holds the slave end any more
                    s.terminal.read_from(-1);
                }
            }
            signalfd_siginfo info;
            // SIGCHLD only says that a traced thread stopped or ended: waitpid tells which.
            if ((fds[0].revents & POLLIN) && read(signals, &info, sizeof info) == sizeof info &&
                info.ssi_signo != SIGCHLD) {
                // Once the program's process has been reaped its id may name another process,
                // and the program has its status: a SIGINT or SIGTERM then ends the wait for
                // what it left behind (which PTRACE_O_EXITKILL ends with timeline).
                if (s.main_reaped)
                    break;
                if (on_signal)
                    on_signal(info);
            }
            continue;
        }
        const double t = now() - s.start;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            s.on_reaped(tid, status, t);
            if (!s.early.empty())
                s.check_early(t);
            s.let_go_ready();
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        Task* task = s.table.find(tid);
        if (!task) {  // a new thread ahead of its maker's clone event: let go once named
            s.early.insert(tid);
            s.check_early(t);
            s.let_go_ready();
            continue;
        }
        const StopKind kind = classify(status);
        restart(tid, s.dispatch(*task, status, t));
        for (const auto& [held, how] : s.held_for_exit)
            restart(held, how);
        s.held_for_exit.clear();
        if (kind == StopKind::exit && !s.early.empty())  // its maker may be this one, now ending
            s.check_early(t);
        s.let_go_ready();
    }
    s.events.flush();
    if (!ended && on_end)
        on_end(s.main_status);
    return s.main_status;
}

const std::vector<Lane>& Tracer::lanes() const
{
    return state_->lanes.shown();
}

std::size_t Tracer::lanes_left_out() const
{
    return state_->lanes.left_out();
}

}  // namespace timeline
