// timeline: run a program and show when each line of its output appears.
//
// A program's standard output is line buffered on a terminal but fully buffered on a pipe
// or a file (setvbuf(3)), so "program | cat" shows everything at once when it ends. timeline
// gives the program a pseudo-terminal as its standard output, reads the lines from the
// other end as they come, and prints each one prefixed with the seconds since the start.
// Standard input and standard error are the program's own, left as they are. timeline ends
// with the program's exit status (128 + the signal number if a signal killed it), 127 if
// there is no such program, 126 if it cannot be run, 125 if timeline itself fails.
//
//   $ ./timeline ./firstspawn
//   +0.00 I'm thread, Thread_ID = 140685698643648
//   +1.00 I am main, my pid = 19642
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The program's process id, for the signal handler; 0 until it exists.
volatile sig_atomic_t child = 0;

// SIGINT and SIGTERM are meant for the program: the program runs in a session of its own,
// so Ctrl-C on timeline's terminal reaches only timeline. Pass the signal on to the
// program's process group and go on reading whatever it still prints.
void forward(int sig)
{
    int saved = errno;
    pid_t pid = child;
    if (pid > 0 && kill(-pid, sig) == -1)
        kill(pid, sig);  // not yet a group of its own: it has not reached setsid
    errno = saved;
}

// Seconds on a clock that only goes forward, whatever happens to the time of day.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One line of output as "+S.SS line", written out at once: timeline's own standard output
// may well be a pipe, where it would otherwise wait in a buffer like the program's.
void print_line(double at, const std::string& line)
{
    std::printf("+%.2f ", at);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::putchar('\n');
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: timeline PROGRAM [ARGS...]\n");
        return 2;
    }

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

    const double start = now();
    pid_t pid = fork();
    if (pid == -1) {
        std::fprintf(stderr, "timeline: fork: %s\n", std::strerror(errno));
        return 125;
    }
    if (pid == 0) {
        // A new session with the pseudo-terminal as its controlling terminal: the program
        // leads its own process group, and should timeline die, the hangup of the
        // terminal sends it SIGHUP. Only standard output goes to the terminal.
        setsid();
        // SIGINT and SIGTERM are timeline's to pass on, so they must end the program: a
        // shell without job control (a script) starts a background command with SIGINT
        // ignored, and an ignored signal stays ignored across exec.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDOUT_FILENO);
        close(slave);
        close(master);
        execvp(argv[1], argv + 1);
        // Like a shell: 127 when there is no such program, 126 when it cannot be run.
        int err = errno;
        std::fprintf(stderr, "timeline: %s: %s\n", argv[1], std::strerror(err));
        _exit(err == ENOENT || err == ENOTDIR ? 127 : 126);
    }
    child = pid;
    // Only the program holds the slave end now, so reading the master ends when the
    // program (and whatever it left holding its standard output) has closed it.
    close(slave);

    struct sigaction sa{};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // Each line is stamped with the moment its last byte was read.
    std::string line;
    double last = 0;
    char buf[4096];
    for (;;) {
        ssize_t got = read(master, buf, sizeof buf);
        if (got == -1 && errno == EINTR)
            continue;
        // Linux answers EIO, not end of file, once every slave descriptor is closed.
        if (got <= 0)
            break;
        last = now() - start;
        for (ssize_t i = 0; i < got; ++i) {
            if (buf[i] == '\n') {
                print_line(last, line);
                line.clear();
            } else {
                line += buf[i];
            }
        }
    }
    if (!line.empty())
        print_line(last, line);  // a last line without a line feed

    // The master stays open until the program has ended: closing it hangs the terminal
    // up, which sends SIGHUP to the program, and a program that closes its standard
    // output just before it exits (as coreutils do) would be killed by it.
    int status;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR) {
            std::fprintf(stderr, "timeline: waitpid: %s\n", std::strerror(errno));
            return 125;
        }
    close(master);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
