#include "threads.h"

#include "filter.h"
#include "picturefile.h"
#include "svg.h"
#include "tracer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef TIMELINE_LIBRARY
#error "TIMELINE_LIBRARY must name the preloaded library's path relative to timeline's folder"
#endif

extern char** environ;

namespace timeline {

namespace {

// The picture keeps at most this many events; a program that writes without end still
// gets all its event lines, and a picture of its beginning.
constexpr std::size_t picture_events = 20000;

// The library to preload: TIMELINE_LIBRARY from the folder timeline itself was run from,
// which holds in the build tree and in an install alike. Empty, after a warning, if it is
// not there or its path cannot be put in LD_PRELOAD, which separates paths by colons and
// blanks: the system calls' events still come, the library's do not.
std::string library()
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path;
    if (n > 0) {
        path.assign(self, static_cast<std::size_t>(n));
        path = path.substr(0, path.rfind('/') + 1) + TIMELINE_LIBRARY;
    }
    const char* why = nullptr;
    if (path.empty() || access(path.c_str(), R_OK) != 0)
        why = std::strerror(errno);
    else if (path.find_first_of(": \t\n") != std::string::npos)
        why = "a colon or a blank in its path";
    if (!why)
        return path;
    std::fprintf(stderr, "timeline: %s: %s: no sleep, join, detach, cancel, return or pthread_exit events\n",
                 path.c_str(), why);
    return "";
}

// The tracer that holds a process already, as "process PID (NAME)", or empty if none does:
// under strace -f, or under another timeline --threads, each new process is traced from its
// fork on, and a thread has one tracer at most (ptrace(2)).
std::string tracer_of(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0) {
            const std::string tracer = std::to_string(std::atoi(line.c_str() + 10));
            if (tracer == "0")
                return "";
            std::ifstream comm_file("/proc/" + tracer + "/comm");
            std::string comm;
            std::getline(comm_file, comm);
            return "process " + tracer + (comm.empty() ? "" : " (" + comm + ")");
        }
    return "";
}

// The tracing process, a child of timeline: starts the program as its own child, traces it,
// prints its events, and hands timeline its exit status through status_fd as soon as the
// program has ended and nothing holds its terminal. What the program left running keeps the
// filter, and every call the filter stops would fail without a tracer (ENOSYS; its _exit
// would end in SIGSEGV): so this process goes on tracing it, silently, out of timeline's job
// and session and holding none of its descriptors, until the last of it has ended. Returns the
// status still to be handed over if the program could not be started or traced, else -1.
int trace(char* argv[], const char* svg_path, PictureFile& svg, const Terminal& terminal, const Signals& signals,
          int status_fd)
{
    std::vector<std::string> env = traced_environment(environ, library());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The program waits on this pipe until the tracer has attached to it.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) == -1) {
        std::fprintf(stderr, "timeline: pipe: %s\n", std::strerror(errno));
        return 125;
    }
    // On a terminal, the program's standard error shows as its "write 2" events: when it is
    // the terminal the events go to, it goes where its standard output goes (the terminal
    // timeline reads), not straight to the screen beside them a second time.
    struct stat out{}, err{};
    const bool stderr_beside_events = isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) &&
                                      fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                                      out.st_rdev == err.st_rdev;
    const double start_time = now();
    const pid_t pid = start(argv, terminal, signals.mask, [&] {
        close(ready[1]);
        close(status_fd);
        environ = envp.data();
        if (!become_tracee(ready[0])) {
            std::fprintf(stderr, "timeline: cannot be traced: %s\n", std::strerror(errno));
            _exit(125);
        }
    }, stderr_beside_events);
    if (pid == -1) {
        std::fprintf(stderr, "timeline: fork: %s\n", std::strerror(errno));
        return 125;
    }
    struct stat slave{};
    fstat(terminal.slave, &slave);
    close(terminal.slave);
    close(ready[0]);

    std::vector<Event> events;
    bool silent = false;
    bool started = false;  // the program ran: there is a run to draw
    Tracer tracer(start_time, [&](const Event& e) {
        started = started || e.kind == Kind::start;
        if (silent)
            return;
        print(format(e));
        if (svg_path && events.size() < picture_events)
            events.push_back(e);
    });
    tracer.watch_terminal(slave.st_rdev);
    if (!tracer.seize(pid)) {
        const int err = errno;
        if (const std::string other = tracer_of(pid); err == EPERM && !other.empty())
            std::fprintf(stderr, "timeline: ptrace: another tracer holds the program: %s\n", other.c_str());
        else
            std::fprintf(stderr, "timeline: ptrace: %s\n", std::strerror(err));
        kill(pid, SIGKILL);  // before it runs anything, and before it says more
        waitpid(pid, nullptr, 0);
        return 125;
    }
    if (write(ready[1], "", 1) != 1) {
        std::fprintf(stderr, "timeline: pipe: %s\n", std::strerror(errno));
        return 125;
    }
    close(ready[1]);

    fcntl(terminal.master, F_SETFL, O_NONBLOCK);
    auto end = [&](int status) {
        int code = exit_status(status);
        // A program that could not be started (126, 127) or traced made no run to draw: FILE
        // stays as it was.
        if (svg_path && started) {
            // The program's name without its folder: the picture is about it, not where it lies.
            std::string title = "timeline --threads ";
            const char* slash = std::strrchr(argv[0], '/');
            title += slash ? slash + 1 : argv[0];
            for (char** a = argv + 1; *a; ++a)
                title += std::string(" ") + *a;
            std::ostringstream picture;
            write_svg(picture, title, tracer.lanes(), events, now() - start_time, tracer.lanes_left_out());
            if (!svg.replace(picture.str()))
                code = 125;
        }
        silent = true;
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null, fd);
        close(null);
        prctl(PR_SET_PDEATHSIG, 0);  // timeline ends now, and this process stays
        setsid();
        const auto byte = static_cast<unsigned char>(code);
        if (write(status_fd, &byte, 1) != 1) {
            // timeline is gone: nobody waits for the status
        }
        close(status_fd);
    };
    tracer.run(signals.fd, terminal.master, [pid](const signalfd_siginfo& info) { pass_on(pid, info); }, end);
    return -1;
}

// timeline's side: waits for the program's exit status from the tracing process, and passes
// SIGINT and SIGTERM sent to timeline alone on to it (one from the terminal reached the whole
// job, the tracing process and the program included).
int await_status(pid_t tracer, int status_fd, int signals)
{
    for (;;) {
        pollfd fds[2] = {{status_fd, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(fds, 2, -1) == -1)
            continue;  // EINTR: a stop and a continue
        signalfd_siginfo info;
        if ((fds[1].revents & POLLIN) && read(signals, &info, sizeof info) == sizeof info &&
            info.ssi_signo != SIGCHLD && info.ssi_code != SI_KERNEL)
            kill(tracer, static_cast<int>(info.ssi_signo));
        if (fds[0].revents) {
            unsigned char code;
            const ssize_t got = read(status_fd, &code, 1);
            if (got == -1 && errno == EINTR)
                continue;
            if (got == 1)
                return code;
            std::fprintf(stderr, "timeline: the tracing process ended before the program\n");
            return 125;
        }
    }
}

}  // namespace

int run_threads(char* argv[], const char* svg_path, const Terminal& terminal, const Signals& signals)
{
    // The picture's new file is made first: a folder that cannot be written stops everything.
    // The tracing process renames it into place; should that process fail, timeline's copy
    // of the object removes it as it returns.
    PictureFile svg;
    if (svg_path && !svg.open(svg_path))
        return 125;
    int status[2];
    if (pipe2(status, O_CLOEXEC) == -1) {
        std::fprintf(stderr, "timeline: pipe: %s\n", std::strerror(errno));
        return 125;
    }
    const pid_t timeline = getpid();
    const pid_t tracer = fork();
    if (tracer == -1) {
        std::fprintf(stderr, "timeline: fork: %s\n", std::strerror(errno));
        return 125;
    }
    if (tracer == 0) {
        // Should timeline be killed before the program ends, this process goes with it, and
        // the program with it (PTRACE_O_EXITKILL).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != timeline)
            _exit(125);
        close(status[0]);
        const int code = trace(argv, svg_path, svg, terminal, signals, status[1]);
        const auto byte = static_cast<unsigned char>(code);
        if (code >= 0 && write(status[1], &byte, 1) != 1)
            _exit(125);
        _exit(0);
    }
    close(status[1]);
    close(terminal.master);
    close(terminal.slave);
    return await_status(tracer, status[0], signals.fd);
}

}  // namespace timeline
