#include "tracer.h"

#include "report.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>

// The system call convention the filter knows; elsewhere --threads refuses to start
// (become_tracee fails with ENOSYS) and plain timeline works as ever.
#if defined(__x86_64__)
#define TIMELINE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define TIMELINE_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

namespace timeline {

namespace {

// What the filter found, handed to the tracer as the seccomp return data with our_data in
// its high byte: a program may install a filter of its own that returns SECCOMP_RET_TRACE,
// and its data, not ours, comes with the stop then (the later filter's wins).
constexpr std::uint16_t our_data = 0x7400;
enum Kind : std::uint16_t { k_write = 1, k_report, k_clone, k_clone3, k_wait, k_exit, k_exit_group };

constexpr std::size_t shown_bytes = 200;  // of a write; the rest is counted

// Bytes from the terminal held while a write to it is under way (they may be its own), at most.
constexpr std::size_t held_output = 1 << 20;

// How long a call that copies from another file (sendfile, splice, copy_file_range) waits for
// its bytes to come through the terminal, which is where its event takes its text from.
constexpr double copied_wait = 0.5;

// The picture draws at most this many lanes, the first threads and processes born; those
// born later are followed all the same, and the picture says how many it left out.
constexpr std::size_t picture_lanes = 200;
constexpr std::size_t no_lane = SIZE_MAX;

// The filter: SECCOMP_RET_TRACE with the kind for the calls that make events, ALLOW for the
// rest. Every call that writes to a descriptor stops, whatever the descriptor: the filter
// cannot tell which ones lead to the terminal, the tracer looks (is_terminal). A foreign
// system call convention (32-bit or x32 calls on x86-64) has other numbers: allowed, unseen.
#ifdef TIMELINE_AUDIT_ARCH
std::vector<sock_filter> filter()
{
    constexpr std::uint32_t arg0_low = offsetof(seccomp_data, args);  // little-endian
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    auto trace = [](Kind k) { return sock_filter BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | our_data | k); };
    const sock_filter allow BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    std::vector<sock_filter> f = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIMELINE_AUDIT_ARCH, 1, 0),
        allow,
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),  // x32's bit
        allow,
        // write: to descriptor -1, the library's reports; to any other, output
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg0_low),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(report_fd), 1, 0),
        trace(k_write),
        trace(k_report),
    };
    const std::pair<int, Kind> calls[] = {
        {__NR_writev, k_write},   {__NR_pwrite64, k_write},        {__NR_pwritev, k_write},
        {__NR_pwritev2, k_write}, {__NR_sendfile, k_write},        {__NR_splice, k_write},
        {__NR_copy_file_range, k_write},
        {__NR_clone, k_clone},    {__NR_clone3, k_clone3},         {__NR_wait4, k_wait},
        {__NR_waitid, k_wait},    {__NR_exit, k_exit},             {__NR_exit_group, k_exit_group},
    };
    for (auto [nr, kind] : calls) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
        f.push_back(trace(kind));
    }
    f.push_back(allow);
    return f;
}
#endif

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string signal_name(int sig)
{
    if (const char* abbrev = sigabbrev_np(sig))
        return std::string("SIG") + abbrev;
    return "signal " + std::to_string(sig);
}

// A wait status as a word and a number: "exit 0", "killed SIGBUS", "stopped SIGTSTP".
std::string outcome(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed " + signal_name(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
    if (WIFSTOPPED(status))
        return "stopped " + signal_name(WSTOPSIG(status));
    if (WIFCONTINUED(status))
        return "continued";
    return "status " + std::to_string(status);
}

// A value a thread hands over (void *): a small number as the programs print it, an address
// in hexadecimal.
std::string value_text(std::int64_t v, bool cancelled)
{
    if (cancelled)
        return "PTHREAD_CANCELED";
    if (v > -65536 && v < 65536)
        return std::to_string(v);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(v));
    return hex;
}

std::string seconds_text(std::int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / 1e9);
    std::string s = text;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

// Up to len bytes of another process's memory; the number of bytes read (errno set when 0).
std::size_t read_memory(pid_t tid, std::uint64_t addr, void* buf, std::size_t len)
{
    iovec local{buf, len};
    iovec remote{reinterpret_cast<void*>(addr), len};
    ssize_t got = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// The first bytes of a write and its full length in the event's details; without the bytes
// (they could not be read), the length alone.
void describe_write(Event& e, int fd, const std::string& bytes, std::uint64_t total, bool known = true)
{
    e.text = c_escape(bytes);
    e.details = std::to_string(fd);
    if (!known) {
        e.details += " (" + std::to_string(total) + " bytes)";
        return;
    }
    e.details += " \"" + e.text + "\"";
    if (total > bytes.size())
        e.details += " \u2026 (" + std::to_string(total) + " bytes)";
}

// The descriptor an output call writes to.
int output_fd(int nr, const std::uint64_t* args)
{
    if (nr == __NR_splice || nr == __NR_copy_file_range)
        return static_cast<int>(args[2]);  // (fd_in, off_in, fd_out, off_out, len, flags)
    return static_cast<int>(args[0]);
}

// Whether descriptor fd of thread tid is the terminal whose device number is `terminal`: the
// file /proc/TID/fd/FD leads to, whatever name or copy of the descriptor the program used (a
// dup of 1, /dev/stdout opened anew). False where it cannot be looked at (a
// process that is not dumpable) or is closed.
bool is_terminal(pid_t tid, int fd, dev_t terminal)
{
    if (fd < 0 || terminal == 0)
        return false;
    struct stat st;
    const std::string path = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == terminal;
}

std::string command_line(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string raw(std::istreambuf_iterator<char>(f), {});
    if (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    for (char& c : raw)
        if (c == '\0')
            c = ' ';
    const std::size_t total = raw.size();
    if (total > shown_bytes)
        raw.resize(shown_bytes);
    std::string text = c_escape(raw);
    if (total > shown_bytes)
        text += "\u2026";
    return text;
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

}  // namespace

bool become_tracee(int ready_fd)
{
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1)
        return false;
    char go;
    ssize_t got;
    while ((got = read(ready_fd, &go, 1)) == -1 && errno == EINTR) {
    }
    close(ready_fd);
    if (got != 1) {  // the tracer could not attach: without it every traced call would fail
        errno = EPERM;
        return false;
    }
#ifndef TIMELINE_AUDIT_ARCH
    errno = ENOSYS;
    return false;
#else
    std::vector<sock_filter> f = filter();
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    // SPEC_ALLOW: installing a filter must not switch on the kernel's mitigation of
    // speculative store bypass, which would slow the program down.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &prog) == 0)
        return true;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
#endif
}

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
        bool clone_known = false;      // clone or clone3 at the filter, its event to come
        std::uint64_t clone_flags = 0;
        std::uint64_t clone_tls = 0;
        bool creating = false;         // inside the program's pthread_create
        std::vector<Made> made;
        bool waiting = false;          // inside wait4 or waitid
        int wait_nr = 0;
        std::uint64_t wait_args[6] = {};
        double wait_began = 0;
        bool ended = false;            // its exit or exit_group was seen
        bool writing = false;          // inside an output call shown as an event
        Event write;                   // that event, completed when the call returns
        std::uint64_t write_total = 0; // bytes the call was asked to write
        bool write_known = false;      // its first bytes were read from its memory
        bool write_terminal = false;   // it writes to the program's terminal
        bool write_holds = false;      // it may: what comes through meanwhile waits for its event
        int write_nr = 0;
        int write_fd = 0;
        bool dying = false;            // at PTRACE_EVENT_EXIT, or past it
        bool untraced = false;         // in a clone with CLONE_UNTRACED, its return to come
        std::uint64_t untraced_flags = 0;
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
    bool main_reaped = false;          // main_status is known; main_pid may name another process by now
    int children = 0;
    std::map<pid_t, Task> tasks;
    std::map<pid_t, Process> processes;  // those that have not ended
    std::map<pid_t, int> end_statuses;   // of processes ended and not yet waited for by the program
    std::set<pid_t> early;             // new threads stopped before their creator's event
    std::set<pid_t> cancelled;         // threads that ended acting on a cancel
    std::vector<Lane> lanes;
    std::set<std::size_t> hidden;      // lanes of threads born before the program started
    std::vector<Lane> shown;           // the others, for Tracer::lanes
    Lane spare;                        // stands for the lane of a thread past picture_lanes
    std::size_t left_out = 0;          // threads and processes without a lane
    std::deque<Event> held;            // events after an unnamed thread's birth
    int unnamed = 0;

    // The program's terminal, and what came through it. Bytes of writes to it that have
    // returned are `expected` there; bytes beyond those are held while a write to it is
    // under way (they may be its own), and otherwise shown as output no call accounts for.
    dev_t terminal = 0;
    int terminal_fd = -1;              // its other end, read here
    std::uint64_t expected = 0;
    int writes_under_way = 0;
    std::string unexplained;
    bool memory_said = false;          // that a process's memory cannot be read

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
        if (lanes.size() - hidden.size() >= picture_lanes) {  // the lanes shown
            ++left_out;
            return no_lane;
        }
        lanes.push_back(Lane{tid, pid, std::move(name), t, -1, ""});
        return lanes.size() - 1;
    }

    Lane& lane(std::size_t i) { return i == no_lane ? spare : lanes[i]; }

    std::string thread_name(Process& p)
    {
        std::string n = "thread " + std::to_string(++p.threads);
        return p.name == "main" ? n : p.name + " " + n;
    }

    std::string runtime_name(const Process& p) { return p.name == "main" ? "runtime" : p.name + " runtime"; }

    void end_lane(Task& task, double t, const std::string& how)
    {
        Lane& l = lane(task.lane);
        if (l.ended < 0) {
            l.ended = t;
            l.end = how;
        }
    }

    std::string name_of(const Process& p, std::uint64_t handle)
    {
        auto it = p.handles.find(handle);
        if (it != p.handles.end())
            return std::to_string(it->second);
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(handle));
        return hex;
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
                lane(m.lane).name = thread_name(p);
                if (detached)
                    e.details += " detached";
            } else {
                lane(m.lane).name = runtime_name(p);
                e.details += " runtime";
            }
            --unnamed;
        }
        task.made.clear();
        release();
    }

    Task& add_task(pid_t tid, pid_t pid, std::size_t lane)
    {
        Task& t = tasks[tid] = Task{};
        cancelled.erase(tid);  // an id used before, by a thread that has ended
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
        born(task, static_cast<pid_t>(msg), event, t);
    }

    void born(Task& task, pid_t child, int event, double t)
    {
        if (tasks.count(child))
            return;  // taken in already (adopt), its maker's event late
        const bool thread = event == PTRACE_EVENT_CLONE &&
                            (task.clone_known ? (task.clone_flags & CLONE_THREAD) != 0 : process_of(child) == task.pid);
        const std::uint64_t tls = task.clone_known && (task.clone_flags & CLONE_SETTLS) ? task.clone_tls : 0;
        task.clone_known = false;
        Process& p = processes[task.pid];
        const bool quiet = !p.started;
        if (thread) {
            if (tls)
                p.handles[tls] = child;
            Event e{t, task.tid, "thread", std::to_string(child), child, -1, 0, ""};
            const std::size_t l = new_lane(child, task.pid, "", t);
            if (quiet) {  // timeline's own code before exec (a sanitizer's thread): followed, not shown
                if (l != no_lane)
                    hidden.insert(l);
            } else if (task.creating) {  // named once pthread_create has returned
                ++unnamed;
                held.push_back(e);
                task.made.push_back({child, tls, held.size() - 1, l});
            } else {
                // Made outside the program's pthread_create: by the runtime, where the
                // library reports (otherwise there is no telling).
                if (p.library) {
                    lane(l).name = runtime_name(p);
                    e.details += " runtime";
                } else {
                    lane(l).name = thread_name(p);
                }
                emit(e);
            }
            add_task(child, task.pid, l);
        } else {
            end_statuses.erase(child);
            Process& c = processes[child] = Process{};  // its id may have been another's
            c.pid = child;
            c.name = "child " + std::to_string(++children);
            c.started = p.started;
            c.library = p.library;
            for (const auto& [handle, tid] : p.handles)
                if (tid == task.tid)
                    c.handles[handle] = child;  // the forking thread goes on in the child under its handle
            const std::size_t l = new_lane(child, child, c.name, t);
            if (quiet && l != no_lane)
                hidden.insert(l);
            else if (!quiet)
                emit(Event{t, task.tid, "process", std::to_string(child), child, -1, 0, ""});
            add_task(child, child, l);
        }
    }

    void report(Task& task, std::uint64_t addr, std::uint64_t len, double t)
    {
        ReportRecord r{};
        if (len != sizeof r || read_memory(task.tid, addr, &r, sizeof r) != sizeof r || r.magic != report_magic) {
            if (len == sizeof r && errno == EPERM)
                memory_unreadable(task, false);
            return;  // a write to descriptor -1 that is no report: it fails, nothing to show
        }
        Process& p = processes[task.pid];
        p.library = true;
        p.handles[r.self] = task.tid;
        Event e{t, task.tid, "", "", 0, -1, 0, ""};
        const std::string error = r.error ? std::string(" error ") + std::strerror(r.error) : "";
        switch (static_cast<Report>(r.kind)) {
        case Report::create_begin:
            task.creating = true;
            task.made.clear();
            return;
        case Report::create_end:
            settle(task, r.error == 0 ? r.target : 0, (r.flags & flag_detached) != 0);
            return;
        case Report::join: {
            e.word = "join";
            e.other = tid_of(p, r.target);
            e.details = name_of(p, r.target);
            e.details += r.error ? error : " = " + value_text(r.value, e.other && cancelled.count(e.other));
            e.began = static_cast<double>(r.began_ns) / 1e9 - start;
            break;
        }
        case Report::detach:
            e.word = "detach";
            e.other = tid_of(p, r.target);
            e.details = name_of(p, r.target) + error;
            break;
        case Report::cancel:
            e.word = "cancel";
            e.other = tid_of(p, r.target);
            e.details = name_of(p, r.target);
            break;
        case Report::returned:
            e.word = "return";
            e.details = value_text(r.value, false);
            break;
        case Report::exited:
            e.word = "pthread_exit";
            if (r.flags & flag_cancelled) {
                cancelled.insert(task.tid);
                e.details = "PTHREAD_CANCELED (acting on a cancel)";
            } else {
                e.details = value_text(r.value, false);
            }
            break;
        case Report::sleep:
            e.word = "sleep";
            e.details = seconds_text(r.value);
            e.length = static_cast<double>(r.value) / 1e9;
            break;
        default:
            return;
        }
        if (p.started)
            emit(std::move(e));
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

    // An output call stopped at the filter: one to descriptor 1 or 2, or to any that leads to
    // the terminal, becomes an event, at once for a write or writev to the terminal, else
    // when it returns, with its result (true: follow it to its return).
    bool begin_write(Task& task, int nr, const std::uint64_t* args, double t)
    {
        const int fd = output_fd(nr, args);
        const bool terminal_bound = is_terminal(task.tid, fd, terminal);
        if (fd != 1 && fd != 2 && !terminal_bound)
            return false;
        Event e{t, task.tid, "write", "", 0, -1, 0, ""};
        std::string bytes;
        std::uint64_t total = 0;
        bool known = true;
        if (nr == __NR_write || nr == __NR_pwrite64) {
            total = args[2];
            bytes.resize(std::min<std::uint64_t>(total, shown_bytes));
            const std::size_t got = read_memory(task.tid, args[1], bytes.data(), bytes.size());
            known = got == bytes.size() || errno != EPERM;
            bytes.resize(got);
        } else if (nr == __NR_writev || nr == __NR_pwritev || nr == __NR_pwritev2) {
            // The pieces, 64 at a time: every length counts, the first 200 bytes are shown.
            iovec iov[64];
            for (std::uint64_t from = 0; from < args[2] && from < IOV_MAX; from += std::size(iov)) {
                const std::size_t count = std::min<std::uint64_t>(args[2] - from, std::size(iov));
                const std::size_t got =
                    read_memory(task.tid, args[1] + from * sizeof(iovec), iov, count * sizeof(iovec)) / sizeof(iovec);
                if (got < count) {
                    known = errno != EPERM;
                    total = 0;  // not every length could be read: the count comes when it returns
                    break;
                }
                for (std::size_t i = 0; i < got; ++i) {
                    total += iov[i].iov_len;
                    if (bytes.size() < shown_bytes) {
                        std::string part(std::min<std::size_t>(iov[i].iov_len, shown_bytes - bytes.size()), '\0');
                        part.resize(read_memory(task.tid, reinterpret_cast<std::uint64_t>(iov[i].iov_base),
                                                part.data(), part.size()));
                        bytes += part;
                    }
                }
            }
        } else {
            // sendfile(out, in, offset, count), splice(..., len, flags), copy_file_range(...,
            // len, flags): the bytes come from another file, their text from the terminal.
            total = nr == __NR_sendfile ? args[3] : args[4];
            known = false;
        }
        if (!known && nr != __NR_sendfile && nr != __NR_splice && nr != __NR_copy_file_range)
            memory_unreadable(task, false);
        if (terminal_bound && known && (nr == __NR_write || nr == __NR_writev)) {
            // The common case, a line to the terminal, costs one stop, not two: shown as it is
            // made, its bytes expected in full (a write to a terminal that timeline drains
            // fails or stops short only when a signal cuts it).
            describe_write(e, fd, bytes, total);
            emit(std::move(e));
            expected += total;
            return false;
        }
        task.writing = true;
        task.write = e;
        task.write.text = bytes;  // raw until the call returns
        task.write_total = total;
        task.write_known = known;
        task.write_terminal = terminal_bound;
        task.write_nr = nr;
        task.write_fd = fd;
        // A process that cannot be read cannot be looked into either: its writes to 1 and 2
        // may well be the terminal's, so their event comes before the output they make.
        task.write_holds = terminal_bound || !known;
        if (task.write_holds)
            ++writes_under_way;
        return true;
    }

    // Reads what the terminal holds now, waiting up to `wait` seconds for something.
    bool read_terminal(double wait)
    {
        if (terminal_fd < 0)
            return false;
        pollfd fd{terminal_fd, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(wait * 1000)) <= 0)
            return false;
        static char buf[65536];
        const ssize_t got = read(terminal_fd, buf, sizeof buf);
        if (got <= 0)
            return false;
        arrived(buf, static_cast<std::size_t>(got), now() - start);
        return true;
    }

    // The output call returned rval: its event, with its bytes, their count and its error.
    void finish_write(Task& task, std::int64_t rval, bool failed, double t)
    {
        task.writing = false;
        if (task.write_holds)
            --writes_under_way;
        // -ERESTARTSYS and its kin: a signal came; made again, the call stops again.
        if (failed && rval <= -512 && rval >= -516) {
            show_unexplained(t);
            return;
        }
        Event e = std::move(task.write);
        e.t = t;
        const int nr = task.write_nr;
        const bool copying = nr == __NR_sendfile || nr == __NR_splice || nr == __NR_copy_file_range;
        std::string bytes = e.text;
        std::uint64_t total = task.write_total;
        if (!failed && (copying || total == 0))
            total = static_cast<std::uint64_t>(rval);  // a copy's length is only a bound
        bool known = task.write_known;
        if (!failed && rval > 0 && task.write_terminal) {
            const auto wrote = static_cast<std::uint64_t>(rval);
            if (!known) {
                // Its bytes are on their way through the terminal, behind those already expected.
                const double until = now() + copied_wait;
                while (unexplained.size() < wrote && read_terminal(std::max(0.0, until - now()))) {
                }
                bytes = unexplained.substr(0, std::min<std::uint64_t>(wrote, shown_bytes));
                known = true;
            }
            // Bytes that came before its return are its own.
            const std::uint64_t own = std::min<std::uint64_t>(unexplained.size(), wrote);
            unexplained.erase(0, own);
            expected += wrote - own;
        }
        if (copying && failed)
            e.details = std::to_string(task.write_fd);  // nothing copied: no length to show
        else
            describe_write(e, task.write_fd, bytes, total, known);
        static const std::map<int, std::string> names = {{__NR_pwrite64, "pwrite64"}, {__NR_pwritev, "pwritev"},
                                                         {__NR_pwritev2, "pwritev2"}, {__NR_sendfile, "sendfile"},
                                                         {__NR_splice, "splice"},     {__NR_copy_file_range, "copy_file_range"}};
        if (auto it = names.find(nr); it != names.end())
            e.details += " by " + it->second;
        if (failed)
            e.details += " error " + std::string(std::strerror(static_cast<int>(-rval)));
        else if (static_cast<std::uint64_t>(rval) < total)
            e.details += " (" + std::to_string(rval) + " written)";
        emit(std::move(e));
        show_unexplained(t);
    }

    // A thread ended inside an output call: what it wrote, if anything, shows as output.
    void abandon_write(Task& task, double t)
    {
        if (!task.writing)
            return;
        task.writing = false;
        if (task.write_holds)
            --writes_under_way;
        show_unexplained(t);
    }

    // Bytes read from the terminal at t: those of returned writes are already shown.
    void arrived(const char* data, std::size_t size, double t)
    {
        const std::size_t known = static_cast<std::size_t>(std::min<std::uint64_t>(expected, size));
        expected -= known;
        unexplained.append(data + known, size - known);
        show_unexplained(t);
    }

    // Bytes beyond what the returned writes account for, while none is under way: output that
    // no traced call made (a process the tracer does not follow, a call it does not stop, a
    // write whose memory it could not read), one event a line, as the program's.
    void show_unexplained(double t)
    {
        if (unexplained.empty() || (writes_under_way > 0 && unexplained.size() < held_output))
            return;
        for (std::size_t from = 0; from < unexplained.size();) {
            std::size_t feed = unexplained.find('\n', from);
            const std::size_t to = feed == std::string::npos ? unexplained.size() : feed + 1;
            const std::string line = unexplained.substr(from, to - from);
            Event e{t, main_pid, "output", "", 0, -1, 0, ""};
            e.text = c_escape(line.substr(0, shown_bytes));
            e.details = "\"" + e.text + "\"";
            if (line.size() > shown_bytes)
                e.details += " \u2026 (" + std::to_string(line.size()) + " bytes)";
            emit(std::move(e));
            from = to;
        }
        unexplained.clear();
    }

    // A wait4 or waitid returned rval.
    void wait_event(Task& task, std::int64_t rval, bool failed, double t)
    {
        const std::uint64_t* a = task.wait_args;
        Event e{t, task.tid, "wait", "", 0, task.wait_began, 0, ""};
        long asked;
        if (task.wait_nr == __NR_wait4) {
            asked = static_cast<int>(a[0]);
        } else {
            const auto idtype = static_cast<idtype_t>(a[0]);
            asked = idtype == P_PID ? static_cast<long>(a[1]) : idtype == P_PGID ? -static_cast<long>(a[1]) : -1;
        }
        if (failed) {
            e.details = std::to_string(asked) + " error " + std::strerror(static_cast<int>(-rval));
        } else if (task.wait_nr == __NR_wait4) {
            if (rval == 0) {
                e.details = std::to_string(asked) + " = none";  // WNOHANG, and nothing to report
            } else {
                int status = 0;
                const auto child = static_cast<pid_t>(rval);
                if (!a[1] || read_memory(task.tid, a[1], &status, sizeof status) != sizeof status)
                    status = end_statuses.count(child) ? end_statuses[child] : -1;
                end_statuses.erase(child);
                e.other = child;
                e.details = std::to_string(child) + " = " + outcome(status);
            }
        } else {
            siginfo_t info{};
            if (!a[2] || read_memory(task.tid, a[2], &info, sizeof info) != sizeof info || info.si_pid == 0) {
                e.details = std::to_string(asked) + " = none";
            } else {
                e.other = info.si_pid;
                if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
                    end_statuses.erase(info.si_pid);
                std::string how;
                switch (info.si_code) {
                case CLD_EXITED: how = "exit " + std::to_string(info.si_status); break;
                case CLD_KILLED: how = "killed " + signal_name(info.si_status); break;
                case CLD_DUMPED: how = "killed " + signal_name(info.si_status) + " (core dumped)"; break;
                case CLD_STOPPED:
                case CLD_TRAPPED: how = "stopped " + signal_name(info.si_status); break;
                case CLD_CONTINUED: how = "continued"; break;
                default: how = "code " + std::to_string(info.si_code);
                }
                e.details = std::to_string(info.si_pid) + " = " + how;
            }
        }
        emit(std::move(e));
    }

    void seccomp_stop(Task& task, double t)
    {
        unsigned long kind = 0;
        ptrace(PTRACE_GETEVENTMSG, task.tid, nullptr, &kind);
        if ((kind & 0xff00) != our_data) {
            // The program's own filter asked for a tracer it does not have: the call fails
            // as it would without timeline.
            fail_with_enosys(task.tid);
            resume(task.tid);
            return;
        }
        kind &= 0xff;
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, task.tid, sizeof info, &info) <= 0 ||
            info.op != PTRACE_SYSCALL_INFO_SECCOMP) {
            resume(task.tid);
            return;
        }
        const auto nr = static_cast<int>(info.seccomp.nr);
        const std::uint64_t* args = info.seccomp.args;
        Process& p = processes[task.pid];
        const bool quiet = !p.started;  // before exec: timeline's own calls
        switch (kind) {
        case k_write:
            if (!quiet && begin_write(task, nr, args, t)) {
                resume(task.tid, 0, PTRACE_SYSCALL);  // to see it return
                return;
            }
            break;
        case k_report:
            report(task, args[1], args[2], t);
            break;
        case k_clone:
            untraced_clone(task, args[0]);
            task.clone_known = true;
            task.clone_flags = args[0];
#if defined(__x86_64__)
            task.clone_tls = args[4];  // clone(flags, stack, parent_tid, child_tid, tls)
#else
            task.clone_tls = args[3];  // clone(flags, stack, parent_tid, tls, child_tid)
#endif
            break;
        case k_clone3: {
            std::uint64_t ca[8] = {};  // struct clone_args, clone(2): flags ... tls at [7]
            const std::size_t size = std::min<std::uint64_t>(args[1], sizeof ca);
            task.clone_known = read_memory(task.tid, args[0], ca, size) == size && size >= sizeof ca;
            task.clone_flags = ca[0];
            task.clone_tls = ca[7];
            if (task.clone_known)
                untraced_clone(task, ca[0]);
            break;
        }
        case k_wait:
            if (quiet)
                break;
            if (!task.waiting) {  // not the same call restarted after a signal
                task.waiting = true;
                task.wait_began = t;
            }
            task.wait_nr = nr;
            std::copy(args, args + 6, task.wait_args);
            resume(task.tid, 0, PTRACE_SYSCALL);  // to see it return
            return;
        case k_exit:
        case k_exit_group: {
            const int status = static_cast<int>(args[0] & 0xff);
            const std::string word = kind == k_exit ? "exit" : "exit_group";
            task.ended = true;
            end_lane(task, t, word + " " + std::to_string(status));
            std::string details = std::to_string(status);
            if (kind == k_exit_group) {
                p.exit_group_by = task.tid;
                // The threads of the process still running end with it: the first few named.
                std::string others;
                int count = 0;
                for (const auto& [tid, other] : tasks)
                    if (other.pid == task.pid && tid != task.tid && !other.ended && ++count <= 8)
                        others += " " + std::to_string(tid);
                if (count > 8)
                    others += " and " + std::to_string(count - 8) + " more";
                if (count > 0)
                    details += " (also ends" + others + ")";
            }
            if (!quiet)
                emit(Event{t, task.tid, word, details, 0, -1, 0, ""});
            break;
        }
        default:
            break;
        }
        resume(task.tid, 0, task.untraced ? PTRACE_SYSCALL : PTRACE_CONT);
    }

    // A clone with CLONE_UNTRACED makes a thread or process the tracer is never told of,
    // which keeps the filter with nobody to serve it: the call is followed to its return,
    // to name the new one (syscall_stop).
    void untraced_clone(Task& task, std::uint64_t flags)
    {
        if (!(flags & CLONE_UNTRACED) || !processes[task.pid].started)
            return;
        task.untraced_flags = flags;
        task.untraced = true;
    }

    void syscall_stop(Task& task, double t)
    {
        __ptrace_syscall_info info{};
        if (task.untraced) {
            if (ptrace(PTRACE_GET_SYSCALL_INFO, task.tid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_EXIT) {
                task.untraced = false;
                if (!info.exit.is_error && info.exit.rval > 0) {
                    const auto child = static_cast<pid_t>(info.exit.rval);
                    const bool thread = (task.untraced_flags & CLONE_THREAD) != 0;
                    emit(Event{t, task.tid, thread ? "thread" : "process",
                               std::to_string(child) +
                                   " untraced (CLONE_UNTRACED): not followed; its calls that timeline stops fail "
                                   "with ENOSYS",
                               0, -1, 0, ""});
                }
            }
            resume(task.tid);
            return;
        }
        const bool returned =
            ptrace(PTRACE_GET_SYSCALL_INFO, task.tid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_EXIT;
        if (returned && task.writing) {
            finish_write(task, info.exit.rval, info.exit.is_error, t);
        } else if (returned && task.waiting) {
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
        // on under the leader's id, and its own id is heard of no more (ptrace(2)). The
        // leader has ended by then (ending): `task` is the thread that ran execve, under
        // its new id, on a lane of its own from here.
        Process& p = processes[task.pid];
        if (static_cast<pid_t>(former) != task.tid) {
            auto it = tasks.find(static_cast<pid_t>(former));
            std::string name = "thread";
            if (it != tasks.end()) {
                end_lane(it->second, t, "execve, goes on as " + std::to_string(task.tid));
                name = lane(it->second.lane).name;
                tasks.erase(it);
            }
            end_lane(task, t, "");
            lane(task.lane).end = "ended by execve of " + std::to_string(former);
            const std::size_t l = new_lane(task.tid, task.pid, name + " after execve", t);
            if (!p.started && l != no_lane)
                hidden.insert(l);
            task = Task{};
            task.tid = task.pid = p.pid;
            task.lane = l;
            task.running = true;
        }
        for (auto& [tid, other] : tasks)
            if (other.pid == task.pid && tid != task.tid)
                end_lane(other, t, "ended by execve");
        if (!p.started) {
            p.started = true;
            lane(task.lane).born = t;
        }
        p.library = false;  // a new program: its own threads library, its own handles
        p.handles.clear();
        emit(Event{t, task.tid, "start", command_line(task.tid), 0, -1, 0, ""});
        probe_memory(task);
    }

    // PTRACE_EVENT_EXIT: the thread is about to end.
    void ending(Task& task, double t)
    {
        unsigned long msg = 0;
        ptrace(PTRACE_GETEVENTMSG, task.tid, nullptr, &msg);
        const int status = static_cast<int>(msg);
        Process& p = processes[task.pid];
        task.dying = true;
        if (task.creating)
            settle(task, 0, false);
        abandon_write(task, t);
        if (!task.ended) {
            if (WIFSIGNALED(status)) {
                killed(p, WTERMSIG(status), t);
                end_lane(task, t, "killed " + signal_name(WTERMSIG(status)));
            } else if (p.exit_group_by) {
                end_lane(task, t, "exit_group of " + std::to_string(p.exit_group_by));
            } else if (WIFEXITED(status)) {
                // Neither its own exit nor an exit_group nor a signal: another thread's
                // execve ends it (its status is 0 then).
                end_lane(task, t, "ended by execve");
            } else {
                end_lane(task, t, outcome(status));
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
        emit(Event{t, p.pid, "killed", signal_name(sig), 0, -1, 0, ""});
    }

    // The thread is gone: waitpid reported its end.
    void gone(pid_t tid, int status, double t)
    {
        early.erase(tid);  // killed while held
        auto it = tasks.find(tid);
        if (it == tasks.end())
            return;
        Task& task = it->second;
        Process& p = processes[task.pid];
        if (task.creating)
            settle(task, 0, false);
        abandon_write(task, t);
        if (WIFSIGNALED(status)) {  // SIGKILL may end it without PTRACE_EVENT_EXIT
            killed(p, WTERMSIG(status), t);
            end_lane(task, t, "killed " + signal_name(WTERMSIG(status)));
        } else {
            end_lane(task, t, p.exit_group_by ? "exit_group of " + std::to_string(p.exit_group_by) : outcome(status));
        }
        if (tid == p.pid) {  // the process has ended: of it only its status is kept, for its parent's wait
            end_statuses[tid] = status;
            processes.erase(task.pid);
        }
        if (tid == main_pid && !main_reaped) {  // the program's status, whoever gets its id later
            main_status = status;
            main_reaped = true;
        }
        tasks.erase(it);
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
            for (const auto& [id, task] : tasks)
                if (task.pid == maker && !task.ended && !task.dying && alive(id)) {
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
        for (auto& [id, task] : tasks)
            if (task.pid == maker && (!by || id == maker))
                by = &task;
        if (by) {
            const bool known = by->clone_known, creating = by->creating;
            by->clone_known = false;
            by->creating = false;
            born(*by, tid, thread ? PTRACE_EVENT_CLONE : PTRACE_EVENT_FORK, t);
            by->clone_known = known;
            by->creating = creating;
            return;
        }
        end_statuses.erase(tid);
        Process& c = processes[tid] = Process{};
        c.pid = tid;
        c.name = "child " + std::to_string(++children);
        c.started = true;
        emit(Event{t, tid, "process", std::to_string(tid), tid, -1, 0, ""});
        add_task(tid, tid, new_lane(tid, tid, c.name, t));
    }

    // A thread's process (Tgid) and its parent process (PPid), from /proc; itself and 0 if
    // it is gone.
    static std::pair<pid_t, pid_t> ids_of(pid_t tid)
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

    // Whether a thread still runs its code: not a zombie, nor gone.
    static bool alive(pid_t tid)
    {
        std::ifstream f("/proc/" + std::to_string(tid) + "/stat");
        std::string stat(std::istreambuf_iterator<char>(f), {});
        const std::size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
               stat[paren + 2] != 'X';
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

void Tracer::watch_terminal(dev_t device)
{
    state_->terminal = device;
}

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

int Tracer::run(int signals, int drain, const std::function<void(const signalfd_siginfo&)>& on_signal,
                const std::function<void(int)>& on_end)
{
    State& s = *state_;
    s.terminal_fd = drain;
    bool ended = false;
    for (;;) {
        if (s.main_reaped && drain < 0 && !ended) {
            // The program has ended and its output with it: what it left running is still
            // traced (its filter needs the tracer), silently.
            ended = true;
            s.unnamed = 0;
            s.release();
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
                if (got > 0)
                    s.arrived(buf, static_cast<std::size_t>(got), now() - s.start);
                else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                    drain = s.terminal_fd = -1;  // EIO: nobody holds the slave end any more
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
            s.gone(tid, status, t);
            if (!s.early.empty())
                s.check_early(t);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        auto it = s.tasks.find(tid);
        if (it == s.tasks.end()) {  // a new thread ahead of its creator's clone event
            s.early.insert(tid);
            s.check_early(t);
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
            if (!s.early.empty())
                s.check_early(t);
            break;
        default:
            s.other_stop(task, sig, event);
        }
    }
    s.unnamed = 0;
    s.release();
    if (!ended && on_end)
        on_end(s.main_status);
    return s.main_status;
}

std::size_t Tracer::lanes_left_out() const
{
    return state_->left_out;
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
