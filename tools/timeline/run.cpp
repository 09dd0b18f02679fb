#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace timeline {

namespace {

// A line is kept in memory up to this many bytes; a longer one is passed on in pieces of
// this size, each a stamped line of its own.
constexpr std::size_t max_piece = 65536;

// The folders of PATH, or execvp's own default when it is not set.
std::vector<std::string> search_path()
{
    std::string path;
    if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        path.resize(confstr(_CS_PATH, nullptr, 0));
        confstr(_CS_PATH, path.data(), path.size());
        path.resize(std::strlen(path.c_str()));
    }
    std::vector<std::string> folders;
    for (std::size_t from = 0; from <= path.size();) {
        std::size_t colon = std::min(path.find(':', from), path.size());
        std::string folder = path.substr(from, colon - from);
        folders.push_back(folder.empty() ? "." : folder);  // an empty entry: the current folder
        from = colon + 1;
    }
    return folders;
}

// Runs the program in this (child) process, found as a shell finds it; returns only if it
// cannot, with the errno to report.
int exec_program(char* argv[])
{
    const char* name = argv[0];
    if (*name == '\0')
        return ENOENT;  // no folder holds a file without a name
    if (std::strchr(name, '/')) {
        execvp(name, argv);  // used as it stands; a script without "#!" runs with /bin/sh
        return errno;
    }
    // Each folder of PATH in turn, as execvp(3) searches it, except that a folder that
    // cannot be searched is passed over, as bash does: what such a folder may hold cannot be
    // found, so it makes no "Permission denied". A file that is there but cannot be run
    // does (a missing execute bit, a folder): 126 if nothing later in PATH runs.
    bool denied = false;
    for (const std::string& folder : search_path()) {
        const std::string file = folder + "/" + name;
        execvp(file.c_str(), argv);  // holds a slash: no search of its own
        const int err = errno;
        struct stat st;
        if (err == EACCES && stat(file.c_str(), &st) == 0)
            denied = true;  // the file itself; a folder that cannot be searched fails stat
        else if (err != EACCES && err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV &&
                 err != ETIMEDOUT)
            return err;  // found, but failed for another reason: execvp stops there too
    }
    return denied ? EACCES : ENOENT;
}

// Whether timeline's output was lost: after the first write that fails, the message is
// printed once, the lines after it are dropped, and timeline ends with 125.
bool lost = false;

// Whether timeline was started with SIGCHLD ignored: the program gets it so again.
bool sigchld_ignored = false;

// One line (or piece of a line) as "+S.SS line".
void print_line(double at, const std::string& line)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "+%.2f ", at);
    print(stamp + line);
}

// The line being read, at most max_piece bytes of it, and when its last byte was read.
struct Line {
    std::string text;
    double at = 0;
};

// Takes the bytes [p, end) of output, read at `at`: prints each line that a line feed
// completes, stamped with the moment its line feed was read, and each full piece of a line
// longer than max_piece.
void take(Line& line, const char* p, const char* const end, double at)
{
    while (p < end) {
        const char* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* stop = feed ? feed : end;
        while (p < stop) {
            if (line.text.size() == max_piece) {  // a longer line: this piece goes now
                print_line(line.at, line.text);
                line.text.clear();
            }
            auto size = std::min(static_cast<std::size_t>(stop - p), max_piece - line.text.size());
            line.text.append(p, size);
            p += size;
            line.at = at;
        }
        if (feed) {
            print_line(at, line.text);
            line.text.clear();
            p = feed + 1;
        }
    }
}

}  // namespace

// Stand-ins on /dev/null, opened the other way round (for writing in place of standard
// input, for reading in place of the others), so that using one fails as on a closed
// descriptor (EBADF), and the pseudo-terminal, opened next, cannot take its number:
// timeline's lines would otherwise be written into the terminal it reads.
void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);  // takes the lowest number: fd
}

bool open_terminal(Terminal& t)
{
    if (openpty(&t.master, &t.slave, nullptr, nullptr, nullptr) == -1)
        return false;
    // Raw mode turns off the terminal's output processing, which would otherwise turn every
    // "\n" into "\r\n" (ONLCR).
    termios tio{};
    tcgetattr(t.slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(t.slave, TCSANOW, &tio);
    return true;
}

// A blocked signal is kept even when ignored, so an ignored one must stay unblocked.
bool watch_signals(Signals& s)
{
    // With SIGCHLD ignored the kernel would reap the program itself, and waitpid could not
    // tell how it ended: timeline takes back the default for itself. (Linux keeps an ignored
    // SIGCHLD across exec; POSIX leaves that open, so a parent's setting may well reach us.)
    sigchld_ignored = signal(SIGCHLD, SIG_DFL) == SIG_IGN;
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction sa{};
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler != SIG_IGN)
            sigaddset(&watched, sig);
    }
    sigprocmask(SIG_BLOCK, &watched, &s.mask);
    s.fd = signalfd(-1, &watched, SFD_CLOEXEC);
    return s.fd != -1;
}

// The keys of a terminal (Ctrl-C) send their signal to the whole foreground job, the
// program included: SI_KERNEL marks those.
void pass_on(pid_t pid, const signalfd_siginfo& info)
{
    if (info.ssi_code != SI_KERNEL)
        kill(pid, static_cast<int>(info.ssi_signo));
    kill(pid, SIGCONT);
}

pid_t start(char* argv[], const Terminal& t, const sigset_t& mask, const std::function<void()>& before_exec,
            bool stderr_too)
{
    const pid_t timeline = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The program stays in timeline's session and process group, so that the shell's job
    // control reaches it: a read of the terminal in the background stops the job (SIGTTIN),
    // Ctrl-Z stops it, fg and bg continue it. The pseudo-terminal is not its controlling
    // terminal; it is a terminal all the same, so isatty(3) holds and the C library keeps
    // standard output line buffered. Should timeline die first, the program receives SIGHUP,
    // as from a terminal that hangs up; if timeline died before the request was made, the
    // program sends it to itself.
    prctl(PR_SET_PDEATHSIG, SIGHUP);
    if (getppid() != timeline)
        raise(SIGHUP);
    dup2(t.slave, STDOUT_FILENO);
    const int own_stderr = stderr_too ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
    if (stderr_too)
        dup2(t.slave, STDERR_FILENO);
    close(t.slave);
    close(t.master);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // Signals keep the dispositions timeline was started with: a shell without job control
    // starts a background command with SIGINT and SIGQUIT ignored, and so they stay. SIGCHLD
    // too, which timeline itself had to take back (watch_signals).
    if (sigchld_ignored)
        signal(SIGCHLD, SIG_IGN);
    if (before_exec)
        before_exec();
    int err = exec_program(argv);
    if (own_stderr != -1)
        dup2(own_stderr, STDERR_FILENO);
    // Like a shell: 127 when there is no such program, 126 when it cannot be run.
    std::fprintf(stderr, "timeline: %s: %s\n", argv[0], std::strerror(err));
    _exit(err == ENOENT || err == ENOTDIR ? 127 : 126);
}

// Written at once: timeline's own standard output may well be a pipe, where it would
// otherwise wait in a buffer like the program's. A reader that has gone (a pipe to
// "head -1") ends timeline by SIGPIPE, as it ends any filter.
void print(const std::string& line)
{
    if (lost)
        return;
    const std::string out = line + '\n';
    for (std::size_t done = 0; done < out.size();) {
        ssize_t put = write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (put == -1 && errno == EINTR)
            continue;
        if (put <= 0) {
            lost = true;
            std::fprintf(stderr, "timeline: write error: %s\n", std::strerror(errno));
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

bool output_lost()
{
    return lost;
}

std::string program_file(const char* name)
{
    if (*name == '\0' || std::strchr(name, '/'))
        return name;
    for (const std::string& folder : search_path()) {
        const std::string file = folder + "/" + name;
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
    }
    return "";
}

// Linux answers EIO, not end of file, once no process holds the slave end open.
std::optional<int> follow(pid_t pid, int master, int signals, double start)
{
    Line line;
    line.text.reserve(max_piece);
    static char buf[max_piece];
    bool reading = true, ended = false;
    int status = 0;
    while (reading || !ended) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {reading ? master : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) == -1)
            continue;  // EINTR: a stop and a continue
        if (fds[1].revents) {
            ssize_t got = read(master, buf, sizeof buf);
            if (got > 0) {
                take(line, buf, buf + got, now() - start);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                reading = false;
                if (!line.text.empty())
                    print_line(line.at, line.text);  // a last line without a line feed
            }
        }
        signalfd_siginfo info;
        if ((fds[0].revents & POLLIN) && read(signals, &info, sizeof info) == sizeof info) {
            if (ended)
                continue;  // its process id may name another process by now
            if (info.ssi_signo != SIGCHLD) {
                pass_on(pid, info);
            } else if (pid_t done = waitpid(pid, &status, WNOHANG); done == pid) {
                ended = true;
            } else if (done == -1) {
                std::fprintf(stderr, "timeline: waitpid: %s\n", std::strerror(errno));
                return std::nullopt;
            }
        }
    }
    return status;
}

int exit_status(std::optional<int> status)
{
    if (!status || lost)
        return 125;
    if (WIFSIGNALED(*status))
        return 128 + WTERMSIG(*status);
    return WEXITSTATUS(*status);
}

}  // namespace timeline
