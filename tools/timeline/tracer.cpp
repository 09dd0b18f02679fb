#include "tracer.h"

#include "clock.h"
#include "decode.h"
#include "filter.h"
#include "report.h"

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
#include <deque>
#include <fstream>
#include <iterator>
#include <set>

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

void resume(pid_t tid, int sig = 0, int request = PTRACE_CONT)
{
    ptrace(static_cast<__ptrace_request>(request), tid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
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
    // A thread made during a pthread_create of the program: the program's own only if it is
    // the one pthread_create returned.
    struct Made {
        pid_t tid;
        std::uint64_t tls;   // clone3's tls: glibc's pthread_t of the new thread
        std::size_t event;   // its "thread" event, held back until this is known
        std::size_t lane;
    };

    struct Task {
        pid_t tid = 0;
        pid_t pid = 0;
        std::size_t lane = 0;
        bool running = false;          // past its first stop
        Clone clone;                   // clone or clone3 at the filter, its event to come
        bool creating = false;         // inside the program's pthread_create
        std::vector<Made> made;
        bool waiting = false;          // inside wait4 or waitid
        Call wait_call;
        double wait_began = 0;
        bool ended = false;            // its exit or exit_group was seen
    };

    struct Process {
        pid_t pid = 0;
        std::string name;              // "main" or "child N"
        int threads = 0;               // threads named so far
        bool started = false;          // running the program (before: timeline's own code)
        bool library = false;          // the preloaded library reports from it
        pid_t exit_group_by = 0;
        bool killed = false;
        int end_status = -1;           // as waitpid gives it, once known
        std::map<std::uint64_t, pid_t> handles;  // pthread_t -> thread id
    };

    double start;
    Sink sink;
    pid_t main_pid = 0;
    int main_status = 0;
    int children = 0;
    std::map<pid_t, Task> tasks;
    std::map<pid_t, Process> processes;
    std::set<pid_t> early;             // new threads stopped before their creator's event
    std::set<pid_t> cancelled;         // threads that ended acting on a cancel
    std::vector<Lane> lanes;
    std::set<std::size_t> hidden;      // lanes of threads born before the program started
    std::vector<Lane> shown;           // the others, for Tracer::lanes
    std::deque<Event> held;            // events after an unnamed thread's birth
    int unnamed = 0;

    void emit(Event e)
    {
        if (unnamed > 0)
            held.push_back(std::move(e));
        else
            sink(e);
    }

    void release()
    {
        if (unnamed > 0)
            return;
        while (!held.empty()) {
            sink(held.front());
            held.pop_front();
        }
    }

    std::size_t new_lane(pid_t tid, pid_t pid, std::string name, double t)
    {
        Lane l;
        l.tid = tid;
        l.pid = pid;
        l.name = std::move(name);
        l.born = t;
        lanes.push_back(std::move(l));
        return lanes.size() - 1;
    }

    std::string thread_name(Process& p)
    {
        std::string n = "thread " + std::to_string(++p.threads);
        return p.name == "main" ? n : p.name + " " + n;
    }

    std::string runtime_name(const Process& p) { return p.name == "main" ? "runtime" : p.name + " runtime"; }

    void end_lane(Task& task, double t, End how, int number = 0)
    {
        Lane& lane = lanes[task.lane];
        if (lane.ended < 0) {
            lane.ended = t;
            lane.end = how;
            lane.number = number;
        }
    }

    pid_t tid_of(const Process& p, std::uint64_t handle)
    {
        auto it = p.handles.find(handle);
        return it != p.handles.end() ? it->second : 0;
    }

    // The pthread_create of `task` returned `handle` (0: it failed): of the threads it made,
    // the one with that handle is the program's, any other the runtime's.
    void settle(Task& task, std::uint64_t handle, bool detached)
    {
        Process& p = processes[task.pid];
        task.creating = false;
        for (std::size_t i = 0; i < task.made.size(); ++i) {
            const Made& m = task.made[i];
            const bool own = handle ? m.tls == handle : i + 1 == task.made.size();
            Event& e = held[m.event];
            if (own) {
                lanes[m.lane].name = thread_name(p);
                if (detached)
                    e.origin = Origin::detached;
            } else {
                lanes[m.lane].name = runtime_name(p);
                lanes[m.lane].runtime = true;
                e.origin = Origin::runtime;
            }
            --unnamed;
        }
        task.made.clear();
        release();
    }

    Task& add_task(pid_t tid, pid_t pid, std::size_t lane)
    {
        Task& t = tasks[tid];
        t.tid = tid;
        t.pid = pid;
        t.lane = lane;
        if (early.erase(tid)) {  // already waiting at its first stop
            t.running = true;
            resume(tid);
        }
        return t;
    }

    // clone, fork or vfork made `child`.
    void born(Task& task, int event, double t)
    {
        unsigned long msg = 0;
        ptrace(PTRACE_GETEVENTMSG, task.tid, nullptr, &msg);
        const pid_t child = static_cast<pid_t>(msg);
        const bool thread = event == PTRACE_EVENT_CLONE &&
                            (task.clone.known ? (task.clone.flags & CLONE_THREAD) != 0 : process_of(child) == task.pid);
        const std::uint64_t tls = task.clone.known ? task.clone.tls : 0;
        task.clone = Clone{};
        Process& p = processes[task.pid];
        const bool quiet = !p.started;
        if (thread) {
            if (tls)
                p.handles[tls] = child;
            Event e(Kind::thread, t, task.tid);
            e.other = child;
            const std::size_t lane = new_lane(child, task.pid, "", t);
            if (quiet) {  // timeline's own code before exec (a sanitizer's thread): followed, not shown
                hidden.insert(lane);
            } else if (task.creating) {  // named once pthread_create has returned
                ++unnamed;
                held.push_back(e);
                task.made.push_back({child, tls, held.size() - 1, lane});
            } else {
                // Made outside the program's pthread_create: by the runtime, where the
                // library reports (otherwise there is no telling).
                if (p.library) {
                    lanes[lane].name = runtime_name(p);
                    lanes[lane].runtime = true;
                    e.origin = Origin::runtime;
                } else {
                    lanes[lane].name = thread_name(p);
                }
                emit(e);
            }
            add_task(child, task.pid, lane);
        } else {
            Process& c = processes[child];
            c.pid = child;
            c.name = "child " + std::to_string(++children);
            c.started = p.started;
            c.library = p.library;
            c.handles = p.handles;  // the forking thread goes on in the child under its handle
            const std::size_t lane = new_lane(child, child, c.name, t);
            if (quiet)
                hidden.insert(lane);
            else
                {
                Event e(Kind::process, t, task.tid);
                e.other = child;
                emit(std::move(e));
            }
            add_task(child, child, lane);
        }
    }

    void report(Task& task, const Call& call, double t)
    {
        const std::optional<ReportRecord> r = decode_report(call, memory_of(task.tid));
        if (!r)
            return;  // a write to descriptor -1 that is no report: it fails, nothing to show
        Process& p = processes[task.pid];
        p.library = true;
        p.handles[r->self] = task.tid;
        switch (static_cast<Report>(r->kind)) {
        case Report::create_begin:
            task.creating = true;
            task.made.clear();
            return;
        case Report::create_end:
            settle(task, r->error == 0 ? r->target : 0, (r->flags & flag_detached) != 0);
            return;
        case Report::exited:
            if (r->flags & flag_cancelled)
                cancelled.insert(task.tid);
            break;
        default:
            break;
        }
        const Threads threads{[&](std::uint64_t handle) { return tid_of(p, handle); },
                              [&](pid_t tid) { return cancelled.count(tid) != 0; }};
        std::optional<Event> e = report_event(*r, t, task.tid, start, threads);
        if (e && p.started)
            emit(std::move(*e));
    }

    void write_event(Task& task, const Call& call, double t)
    {
        const Output o = call.nr == __NR_write ? decode_write(call, memory_of(task.tid))
                                               : decode_writev(call, memory_of(task.tid));
        Event e(Kind::write, t, task.tid);
        e.fd = o.fd;
        e.bytes = o.bytes;
        e.total = o.total;
        emit(std::move(e));
    }

    // A wait4 or waitid returned rval.
    void wait_event(Task& task, std::int64_t rval, bool failed, double t)
    {
        const Memory memory = memory_of(task.tid);
        const Waited w = task.wait_call.nr == __NR_wait4 ? decode_wait4(task.wait_call, rval, failed, memory)
                                                         : decode_waitid(task.wait_call, rval, failed, memory);
        Event e(Kind::wait, t, task.tid);
        e.began = task.wait_began;
        e.value = w.asked;
        e.error = w.error;
        e.none = w.none;
        e.other = w.child;
        e.child = w.end;
        if (!w.status_known) {  // the status as the tracer saw the child end
            auto it = processes.find(w.child);
            e.child.value = it != processes.end() ? it->second.end_status : -1;
        }
        emit(std::move(e));
    }

    void seccomp_stop(Task& task, double t)
    {
        unsigned long kind = 0;
        ptrace(PTRACE_GETEVENTMSG, task.tid, nullptr, &kind);
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, task.tid, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
            resume(task.tid);
            return;
        }
        Call call;
        call.nr = static_cast<int>(info.seccomp.nr);
        std::copy(std::begin(info.seccomp.args), std::end(info.seccomp.args), call.args);
        Process& p = processes[task.pid];
        const bool quiet = !p.started;  // before exec: timeline's own calls
        switch (kind) {
        case stop_write:
        case stop_writev:
            if (!quiet)
                write_event(task, call, t);
            break;
        case stop_report:
            report(task, call, t);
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
            if (!task.waiting) {  // not the same call restarted after a signal
                task.waiting = true;
                task.wait_began = t;
            }
            task.wait_call = call;
            resume(task.tid, 0, PTRACE_SYSCALL);  // to see it return
            return;
        case stop_exit:
        case stop_exit_group: {
            const int status = decode_exit(call);
            task.ended = true;
            end_lane(task, t, kind == stop_exit ? End::exit : End::exit_group, status);
            Event e(kind == stop_exit ? Kind::exit : Kind::exit_group, t, task.tid);
            e.value = status;
            if (kind == stop_exit_group) {
                p.exit_group_by = task.tid;
                // The threads of the process still running end with it: the first few named.
                for (const auto& [tid, other] : tasks)
                    if (other.pid == task.pid && tid != task.tid && !other.ended && ++e.also_count <= 8)
                        e.also.push_back(tid);
            }
            if (!quiet)
                emit(std::move(e));
            break;
        }
        default:
            break;
        }
        resume(task.tid);
    }

    void syscall_stop(Task& task, double t)
    {
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, task.tid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_EXIT &&
            task.waiting) {
            const std::int64_t rval = info.exit.rval;
            // -ERESTARTSYS and its kin: a signal came, the call will be made again.
            const bool restart = info.exit.is_error && rval <= -512 && rval >= -516;
            if (!restart) {
                task.waiting = false;
                wait_event(task, rval, info.exit.is_error, t);
            }
        }
        resume(task.tid);
    }

    void exec(Task& task, double t)
    {
        unsigned long former = 0;
        ptrace(PTRACE_GETEVENTMSG, task.tid, nullptr, &former);
        // execve ends every other thread of the process; one that was not the leader goes
        // on under the leader's id, and its own id is heard of no more (ptrace(2)).
        if (static_cast<pid_t>(former) != task.tid) {
            auto it = tasks.find(static_cast<pid_t>(former));
            if (it != tasks.end()) {
                end_lane(it->second, t, End::execve);
                tasks.erase(it);
            }
        }
        for (auto& [tid, other] : tasks)
            if (other.pid == task.pid && tid != task.tid)
                end_lane(other, t, End::by_execve);
        Process& p = processes[task.pid];
        if (!p.started) {
            p.started = true;
            lanes[task.lane].born = t;
        }
        p.library = false;  // a new program: its own threads library, its own handles
        p.handles.clear();
        Event e(Kind::start, t, task.tid);
        e.bytes = command_line(task.tid, e.total);
        emit(std::move(e));
    }

    // PTRACE_EVENT_EXIT: the thread is about to end.
    void ending(Task& task, double t)
    {
        unsigned long msg = 0;
        ptrace(PTRACE_GETEVENTMSG, task.tid, nullptr, &msg);
        const int status = static_cast<int>(msg);
        Process& p = processes[task.pid];
        if (task.creating)
            settle(task, 0, false);
        if (!task.ended) {
            if (WIFSIGNALED(status)) {
                killed(p, WTERMSIG(status), t);
                end_lane(task, t, End::killed, WTERMSIG(status));
            } else if (p.exit_group_by) {
                end_lane(task, t, End::exit_group_of, p.exit_group_by);
            } else {
                end_lane(task, t, End::exit, WEXITSTATUS(status));
            }
        }
        if (task.tid == p.pid)
            p.end_status = status;
    }

    void killed(Process& p, int sig, double t)
    {
        if (p.killed || !p.started)
            return;
        p.killed = true;
        Event e(Kind::killed, t, p.pid);
        e.value = sig;
        emit(std::move(e));
    }

    // The thread is gone: waitpid reported its end.
    void gone(pid_t tid, int status, double t)
    {
        auto it = tasks.find(tid);
        if (it == tasks.end())
            return;
        Task& task = it->second;
        Process& p = processes[task.pid];
        if (task.creating)
            settle(task, 0, false);
        if (WIFSIGNALED(status)) {  // SIGKILL may end it without PTRACE_EVENT_EXIT
            killed(p, WTERMSIG(status), t);
            end_lane(task, t, End::killed, WTERMSIG(status));
        } else if (p.exit_group_by) {
            end_lane(task, t, End::exit_group_of, p.exit_group_by);
        } else {
            end_lane(task, t, End::exit, WEXITSTATUS(status));
        }
        if (tid == p.pid)
            p.end_status = status;
        if (tid == main_pid)
            main_status = status;
        tasks.erase(it);
    }

    // A stop that is no system call and no event of ours: a signal on its way, a stop for
    // job control, or a new thread's first stop.
    void other_stop(Task& task, int sig, int event)
    {
        if (event == PTRACE_EVENT_STOP) {
            if (!task.running) {
                task.running = true;
                resume(task.tid);
                return;
            }
            if (sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
                // Stopped for job control: it stays stopped, as it would without us, until
                // a SIGCONT reaches it (timeline, in the same job, stops and goes on with it).
                ptrace(PTRACE_LISTEN, task.tid, nullptr, nullptr);
                return;
            }
            resume(task.tid);  // SIGCONT ended the stop, or PTRACE_INTERRUPT
            return;
        }
        resume(task.tid, sig);  // a signal: delivered as it would be without us
    }
};

Tracer::Tracer(double start, Sink sink) : state_(std::make_unique<State>())
{
    state_->start = start;
    state_->sink = std::move(sink);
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
    State::Process& p = s.processes[pid];
    p.pid = pid;
    p.name = "main";
    State::Task& task = s.add_task(pid, pid, s.new_lane(pid, pid, "main", now() - s.start));
    task.running = true;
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
            s.gone(tid, status, t);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        auto it = s.tasks.find(tid);
        if (it == s.tasks.end()) {  // a new thread ahead of its creator's clone event
            s.early.insert(tid);
            continue;
        }
        State::Task& task = it->second;
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        if (sig == (SIGTRAP | 0x80)) {
            s.syscall_stop(task, t);
            continue;
        }
        switch (event) {
        case PTRACE_EVENT_SECCOMP:
            s.seccomp_stop(task, t);
            break;
        case PTRACE_EVENT_CLONE:
        case PTRACE_EVENT_FORK:
        case PTRACE_EVENT_VFORK:
            s.born(task, event, t);
            resume(tid);
            break;
        case PTRACE_EVENT_EXEC:
            s.exec(task, t);
            resume(tid);
            break;
        case PTRACE_EVENT_EXIT:
            s.ending(task, t);
            resume(tid);
            break;
        default:
            s.other_stop(task, sig, event);
        }
    }
    s.unnamed = 0;
    s.release();
    return s.main_status;
}

const std::vector<Lane>& Tracer::lanes() const
{
    State& s = *state_;
    s.shown.clear();
    for (std::size_t i = 0; i < s.lanes.size(); ++i)
        if (!s.hidden.count(i))
            s.shown.push_back(s.lanes[i]);
    return s.shown;
}

}  // namespace timeline
