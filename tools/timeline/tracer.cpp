#include "tracer.h"

#include "clock.h"
#include "decode.h"
#include "filter.h"
#include "report.h"
#include "tasks.h"

#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace timeline {

namespace {

// Up to len bytes of another process's memory; the number of bytes read.
std::size_t read_memory(pid_t tid, std::uint64_t addr, void* buf, std::size_t len)
{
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

pid_t process_of(pid_t tid)
{
    std::ifstream f("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Tgid:", 0) == 0)
            return std::stoi(line.substr(5));
    return tid;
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
    explicit State(Sink sink) : events(std::move(sink)) {}

    double start = 0;
    HeldEvents events;
    TaskTable table;
    Lanes lanes;
    pid_t main_pid = 0;
    int main_status = 0;
    int children = 0;
    std::set<pid_t> early;             // new threads stopped before their maker's event
    std::vector<pid_t> ready;          // of those, the ones their maker's event has named
    std::set<pid_t> cancelled;         // threads that ended acting on a cancel

    void emit(Event e) { events.emit(std::move(e)); }

    // A thread or process born: a task, let go at once if its first stop came already.
    void add_task(pid_t tid, pid_t pid, std::size_t lane)
    {
        Task& task = table.add(tid, pid, lane);
        if (early.erase(tid)) {  // already waiting at its first stop
            task.life = Life::running;
            ready.push_back(tid);
        }
    }

    // The pthread_create of `task` returned `handle` (0: it failed): of the threads it made,
    // the one with that handle is the program's, any other the runtime's.
    void on_create_end(Task& task, std::uint64_t handle, bool detached)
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
        const auto child = static_cast<pid_t>(event_message(task.tid));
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
            c.handles = p.handles;  // the forking thread goes on in the child under its handle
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
        return {};
    }

    // A report of the preloaded library.
    void on_report(Task& task, const Call& call, double t)
    {
        const std::optional<ReportRecord> r = decode_report(call, memory_of(task.tid));
        if (!r)
            return;  // a write to descriptor -1 that is no report: it fails, nothing to show
        Process& p = table.process_of(task);
        p.library = true;
        p.handles[r->self] = task.tid;
        switch (static_cast<Report>(r->kind)) {
        case Report::create_begin:
            task.creating.emplace();
            return;
        case Report::create_end:
            on_create_end(task, r->error == 0 ? r->target : 0, (r->flags & flag_detached) != 0);
            return;
        case Report::exited:
            if (r->flags & flag_cancelled)
                cancelled.insert(task.tid);
            break;
        default:
            break;
        }
        const Threads threads{[&](std::uint64_t handle) { return TaskTable::id_of(p, handle); },
                              [&](pid_t tid) { return cancelled.count(tid) != 0; }};
        std::optional<Event> e = report_event(*r, t, task.tid, start, threads);
        if (e && p.started)
            emit(std::move(*e));
    }

    void on_write(Task& task, const Call& call, double t)
    {
        const Output o = call.nr == __NR_write ? decode_write(call, memory_of(task.tid))
                                               : decode_writev(call, memory_of(task.tid));
        Event e(Kind::write, t, task.tid);
        e.fd = o.fd;
        e.bytes = o.bytes;
        e.total = o.total;
        emit(std::move(e));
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
            p.exit_group_by = task.tid;
            // The threads of the process still running end with it: the first few named.
            for (const Task* other : table.others_in(task.pid, task.tid))
                if (other->life != Life::exiting && ++e.also_count <= 8)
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
        const Waited d = w.call.nr == __NR_wait4 ? decode_wait4(w.call, rval, failed, memory)
                                                 : decode_waitid(w.call, rval, failed, memory);
        Event e(Kind::wait, t, task.tid);
        e.began = w.began;
        e.value = d.asked;
        e.error = d.error;
        e.none = d.none;
        e.other = d.child;
        e.child = d.end;
        if (!d.status_known) {  // the status as the tracer saw the child end
            const Process* c = table.find_process(d.child);
            e.child.value = c ? c->end_status : -1;
        }
        emit(std::move(e));
    }

    Restart on_seccomp_stop(Task& task, double t)
    {
        const auto stop = static_cast<Stop>(event_message(task.tid));
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, task.tid, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_SECCOMP)
            return {};
        Call call;
        call.nr = static_cast<int>(info.seccomp.nr);
        std::copy(std::begin(info.seccomp.args), std::end(info.seccomp.args), call.args);
        const bool quiet = !table.process_of(task).started;  // before exec: timeline's own calls
        switch (stop) {
        case stop_write:
        case stop_writev:
            if (!quiet)
                on_write(task, call, t);
            break;
        case stop_report:
            on_report(task, call, t);
            break;
        case stop_clone:
            task.clone = decode_clone(call);
            break;
        case stop_clone3:
            task.clone = decode_clone3(call, memory_of(task.tid));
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
        return {};
    }

    Restart on_syscall_return(Task& task, double t)
    {
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, task.tid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_EXIT &&
            task.waiting) {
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
        // execve ends every other thread of the process; one that was not the leader goes
        // on under the leader's id, and its own id is heard of no more (ptrace(2)).
        if (former != task.tid) {
            if (const Task* gone = table.find(former)) {
                lanes.end(gone->lane, t, End::execve);
                table.remove(former);
            }
        }
        for (const Task* other : table.others_in(task.pid, task.tid))
            lanes.end(other->lane, t, End::by_execve);
        Process& p = table.process_of(task);
        if (!p.started) {
            p.started = true;
            lanes[task.lane].born = t;
        }
        p.library = false;  // a new program: its own threads library, its own handles
        p.handles.clear();
        Event e(Kind::start, t, task.tid);
        e.bytes = command_line(task.tid, e.total);
        emit(std::move(e));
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

    // How a thread that did not call exit or exit_group itself ended, for its lane.
    void end_without_exit(Task& task, Process& p, int status, double t)
    {
        if (WIFSIGNALED(status)) {
            on_killed(p, WTERMSIG(status), t);
            lanes.end(task.lane, t, End::killed, WTERMSIG(status));
        } else if (p.exit_group_by) {
            lanes.end(task.lane, t, End::exit_group_of, p.exit_group_by);
        } else {
            lanes.end(task.lane, t, End::exit, WEXITSTATUS(status));
        }
    }

    // PTRACE_EVENT_EXIT: the thread is about to end.
    Restart on_exit(Task& task, double t)
    {
        const auto status = static_cast<int>(event_message(task.tid));
        Process& p = table.process_of(task);
        on_create_end(task, 0, false);
        if (task.life != Life::exiting)
            end_without_exit(task, p, status, t);
        if (task.tid == p.pid)
            p.end_status = status;
        return {};
    }

    // waitpid reported the thread's end: it is gone, nothing to restart.
    void on_reaped(pid_t tid, int status, double t)
    {
        Task* task = table.find(tid);
        if (!task)
            return;
        Process& p = table.process_of(*task);
        on_create_end(*task, 0, false);
        // SIGKILL may end it without PTRACE_EVENT_EXIT
        end_without_exit(*task, p, status, t);
        if (tid == p.pid)
            p.end_status = status;
        if (tid == main_pid)
            main_status = status;
        table.remove(tid);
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
};

Tracer::Tracer(double start, Sink sink) : state_(std::make_unique<State>(std::move(sink)))
{
    state_->start = start;
}

Tracer::~Tracer() = default;

bool Tracer::seize(pid_t pid)
{
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(options)) == -1)
        return false;
    State& s = *state_;
    s.main_pid = pid;
    s.table.add_process(pid, "main");
    Task& task = s.table.add(pid, pid, s.lanes.add(pid, pid, "main", now() - s.start));
    task.life = Life::running;
    return true;
}

int Tracer::run(int signals, int drain, const std::function<void(const signalfd_siginfo&)>& on_signal)
{
    State& s = *state_;
    bool main_gone = false;
    for (;;) {
        int status;
        const pid_t tid = waitpid(-1, &status, __WALL | WNOHANG);
        if (tid == -1 && errno == EINTR)
            continue;
        if (tid == -1)
            break;  // ECHILD: nothing left to follow
        if (tid == 0) {  // every stop so far is handled: wait for the next, a signal or output
            pollfd fds[2] = {{signals, POLLIN, 0}, {drain, POLLIN, 0}};
            if (poll(fds, 2, -1) == -1)
                continue;  // EINTR: a stop and a continue
            if (fds[1].revents) {
                static char buf[65536];
                if (read(drain, buf, sizeof buf) <= 0 && errno != EINTR && errno != EAGAIN)
                    drain = -1;  // EIO: nobody holds the slave end any more
            }
            signalfd_siginfo info;
            // SIGCHLD only says that a traced thread stopped or ended: waitpid tells which.
            if ((fds[0].revents & POLLIN) && read(signals, &info, sizeof info) == sizeof info &&
                info.ssi_signo != SIGCHLD && !main_gone && on_signal)
                on_signal(info);
            continue;
        }
        if (tid == s.main_pid && (WIFEXITED(status) || WIFSIGNALED(status)))
            main_gone = true;  // its process id may name another process by now
        const double t = now() - s.start;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            s.on_reaped(tid, status, t);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        Task* task = s.table.find(tid);
        if (!task) {  // a new thread ahead of its maker's clone event: let go once named
            s.early.insert(tid);
            continue;
        }
        restart(tid, s.dispatch(*task, status, t));
        for (pid_t named : s.ready)  // new threads the stop named, waiting at their first stop
            restart(named, {});
        s.ready.clear();
    }
    s.events.flush();
    return s.main_status;
}

const std::vector<Lane>& Tracer::lanes() const
{
    return state_->lanes.shown();
}

}  // namespace timeline
