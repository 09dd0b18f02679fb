// timeline: run a program and show when each line of its output appears.
//
// A program's standard output is line buffered on a terminal but fully buffered on a pipe
// or a file (setvbuf(3)), so "program | cat" shows everything at once when it ends. timeline
// gives the program a pseudo-terminal as its standard output, reads the lines from the
// other end as they come, and prints each one prefixed with the seconds since the start.
// Standard input and standard error are the program's own, left as they are, and the
// program stays in timeline's process group: to the shell's job control the two are one
// job. timeline ends with the program's exit status (128 + the signal number if a signal
// killed it), 127 if there is no such program, 126 if it cannot be run, 125 if timeline
// itself fails or its own output is lost.
//
//   $ ./timeline ./firstspawn
//   +0.00 I'm thread, Thread_ID = 140685698643648
//   +1.00 I am main, my pid = 19642
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

// A line is kept in memory up to this many bytes; a longer one is passed on in pieces of
// this size, each a stamped line of its own.
constexpr std::size_t max_piece = 65536;

// ---- Starting the program ------------------------------------------------------------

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
    std::string path;
    if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        path.resize(confstr(_CS_PATH, nullptr, 0));  // execvp's own default
        confstr(_CS_PATH, path.data(), path.size());
        path.resize(std::strlen(path.c_str()));
    }
    bool denied = false;
    for (std::size_t from = 0; from <= path.size();) {
        std::size_t colon = std::min(path.find(':', from), path.size());
        std::string folder = path.substr(from, colon - from);
        from = colon + 1;
        const std::string file = (folder.empty() ? "." : folder) + "/" + name;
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

// ---- The pseudo-terminal runner ----------------------------------------------------------

// Seconds on a clock that only goes forward, whatever happens to the time of day.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Descriptors 0, 1 and 2 left closed by the caller get a stand-in on /dev/null, opened the
// other way round (for writing in place of standard input, for reading in place of the
// others), so that using one fails as on a closed descriptor (EBADF), and the
// pseudo-terminal, opened next, cannot take its number: timeline's lines would otherwise be
// written into the terminal it reads.
void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);  // takes the lowest number: fd
}

// The signals that timeline takes as events, read from a signalfd(2) in the same poll(2)
// as the program's output, instead of having them acted upon: SIGCHLD for the program's
// end, SIGINT and SIGTERM to pass on, unless timeline was started with them ignored (a
// blocked signal is kept even when ignored, so an ignored one must stay unblocked).
sigset_t watched_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction sa{};
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler != SIG_IGN)
            sigaddset(&set, sig);
    }
    return set;
}

// SIGINT and SIGTERM are meant for the program. The keys of a terminal (Ctrl-C) send their
// signal to the whole foreground job, the program included, so timeline passes on only a
// signal that a process sent (SI_KERNEL marks the terminal's); then it sends SIGCONT, since
// a stopped program would keep the signal pending.
void pass_on(pid_t pid, const signalfd_siginfo& info)
{
    if (info.ssi_code != SI_KERNEL)
        kill(pid, static_cast<int>(info.ssi_signo));
    kill(pid, SIGCONT);
}

// Starts the program with the slave end of the pseudo-terminal as its standard output and
// `mask` as its signal mask; returns its process id, or -1 if there is no new process.
pid_t start(char* argv[], int master, int slave, const sigset_t& mask)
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
    dup2(slave, STDOUT_FILENO);
    close(slave);
    close(master);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // Signals keep the dispositions timeline was started with: a shell without job control
    // starts a background command with SIGINT and SIGQUIT ignored, and so they stay.
    int err = exec_program(argv);
    // Like a shell: 127 when there is no such program, 126 when it cannot be run.
    std::fprintf(stderr, "timeline: %s: %s\n", argv[0], std::strerror(err));
    _exit(err == ENOENT || err == ENOTDIR ? 127 : 126);
}

// Whether timeline's output was lost: after the first write that fails, the message is
// printed once, the lines after it are dropped, and timeline ends with 125.
bool output_lost = false;

// One line (or piece of a line) as "+S.SS line", written out at once: timeline's own
// standard output may well be a pipe, where it would otherwise wait in a buffer like the
// program's. A reader that has gone (a pipe to "head -1") ends timeline by SIGPIPE, as it
// ends any filter.
void print_line(double at, const std::string& line)
{
    if (output_lost)
        return;
    char stamp[32];
    int size = std::snprintf(stamp, sizeof stamp, "+%.2f ", at);
    std::string out(stamp, static_cast<std::size_t>(size));
    out += line;
    out += '\n';
    for (std::size_t done = 0; done < out.size();) {
        ssize_t put = write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (put == -1 && errno == EINTR)
            continue;
        if (put <= 0) {
            output_lost = true;
            std::fprintf(stderr, "timeline: write error: %s\n", std::strerror(errno));
            return;
        }
        done += static_cast<std::size_t>(put);
    }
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

// Follows the program until the end: prints its output as it arrives from the master end,
// until no process holds the slave end open any more (Linux then answers EIO, not end of
// file), and passes signals on, until the program has ended and been waited for. Returns
// its wait status, or nothing if waitpid failed.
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

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: timeline PROGRAM [ARGS...]\n");
        return 2;
    }
    fill_standard_descriptors();

    // A pseudo-terminal pair: what the program writes to the slave end is read here from
    // the master end. Raw mode turns off the terminal's output processing, which would
    // otherwise turn every "\n" into "\r\n" (ONLCR).
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1) {
        std::fprintf(stderr, "timeline: openpty: %s\n", std::strerror(errno));
        return 125;
    }
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);

    // With SIGCHLD ignored the kernel would reap the program itself, and waitpid could not
    // tell how it ended: take back the default. (Linux keeps an ignored SIGCHLD across exec;
    // POSIX leaves that open, so a parent's setting may well reach us.)
    signal(SIGCHLD, SIG_DFL);

    // The watched signals are blocked from now on, and come from `signals` as events; the
    // program starts with the signal mask timeline was given.
    const sigset_t watched = watched_signals();
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &watched, &mask);
    int signals = signalfd(-1, &watched, SFD_CLOEXEC);
    if (signals == -1) {
        std::fprintf(stderr, "timeline: signalfd: %s\n", std::strerror(errno));
        return 125;
    }

    const double start_time = now();
    pid_t pid = start(argv + 1, master, slave, mask);
    if (pid == -1) {
        std::fprintf(stderr, "timeline: fork: %s\n", std::strerror(errno));
        return 125;
    }
    // Only the program holds the slave end now, so reading the master ends when the
    // program (and whatever it left holding its standard output) has closed it.
    close(slave);

    std::optional<int> status = follow(pid, master, signals, start_time);
    if (!status || output_lost)
        return 125;
    if (WIFSIGNALED(*status))
        return 128 + WTERMSIG(*status);
    return WEXITSTATUS(*status);
}
