// tally: run a command many times and count how each run came out.
//
// A race has no single result: run the same program a hundred times and it may print one
// thing in 88 runs and another in 12. tally runs COMMAND N times, one run after another,
// and prints each distinct outcome (what the run wrote to standard output, and its exit
// status or the signal that killed it) with how many runs gave it, most frequent first,
// ties in the order they first appeared:
//
//   $ tally -n 100 -d firstspawn
//   100 runs of firstspawn, 2 outcomes
//   counted: standard output (a pipe), each run of digits shown as #
//
//   88 runs (88%): exit 0
//     | I'm thread, Thread_ID = #
//     | I am main, my pid = #
//   ...
//
// Each run has standard input on /dev/null and a process group of its own, which is ended
// whole when the run ends, so that nothing one run leaves behind disturbs the next. With
// --pty its standard output and standard error are one pseudo-terminal, as on a terminal;
// otherwise standard output is a pipe and standard error is tally's own. On SIGINT, SIGTERM
// or SIGHUP the run under way is ended (its process group killed) and not counted, and what
// was counted so far is printed. tally ends with 0, 2 for a wrong command line, 127 if the
// command is not found, 126 if it cannot be run, 125 if tally fails or its output is lost,
// and 128 + the signal number when a signal stopped it.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <regex.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr long max_runs = 10000;
// What tally keeps of one run's output: the first bytes only, so that N runs of a program
// that prints without end use bounded memory. The rest is read and dropped, and the outcome
// says that it was cut.
constexpr std::size_t max_kept = 16384;

// The command line, as given.
long runs = 0;
bool use_pty = false;
bool mask_digits = false;
const char* pattern = nullptr;
regex_t matcher;

// How one run came out.
struct Outcome {
    std::string output;     // the lines counted, each ending in a line feed
    bool no_final_feed = false;  // the last line counted had none
    bool cut = false;       // the output was longer than max_kept
    int status = 0;         // the wait status
    long count = 0;         // runs that came out so
};

int usage()
{
    std::fprintf(stderr, "usage: tally -n N [--pty] [-m REGEX] [-d] COMMAND [ARGS...]\n");
    return 2;
}

// Stand-ins on /dev/null for closed standard descriptors, opened the other way round so that
// using one fails (EBADF) as on a closed one, and so that a pipe opened later cannot take
// descriptor 1 and carry tally's report into the run it reads.
void fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
}

// The command as a shell would take it back: words with anything but letters, digits and
// a few safe marks in single quotes.
std::string shown(char* argv[])
{
    std::string line;
    for (int i = 0; argv[i]; ++i) {
        std::string word = argv[i];
        bool plain = !word.empty();
        for (char c : word)
            if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("%+,-./:=@_", c))
                plain = false;
        if (i > 0)
            line += ' ';
        if (plain) {
            line += word;
            continue;
        }
        line += '\'';
        for (char c : word)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

// The signals that stop tally, and SIGCHLD, come from a signalfd. A signal that tally's
// parent left ignored stays ignored (and unblocked: a blocked signal is kept even when
// ignored, and would reach the signalfd).
int watch_signals(sigset_t& old_mask)
{
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa{};
        sigaction(sig, nullptr, &sa);
        if (sa.sa_handler != SIG_IGN)
            sigaddset(&watched, sig);
    }
    sigprocmask(SIG_BLOCK, &watched, &old_mask);
    return signalfd(-1, &watched, SFD_CLOEXEC);
}

// One run: started in a process group of its own, read to the end of its output, reaped.
struct Run {
    pid_t pid = -1;
    int output = -1;       // read end: the pipe or the pseudo-terminal's master
    int exec_error = -1;   // read end of a close-on-exec pipe that carries exec's errno
    std::string bytes;     // the first max_kept + 1 bytes of the output
    int status = 0;
    int stopped_by = 0;    // the signal that stopped tally during this run
};

// In the child: standard input from /dev/null, the output where the run's output goes, the
// signal mask tally was given; then the command, found through PATH as a shell finds it.
[[noreturn]] void exec_child(char* argv[], int out, int err_pipe, bool pty, const sigset_t& mask)
{
    if (pty) {
        setsid();                      // a session of its own, its leader
        ioctl(out, TIOCSCTTY, 0);      // with the pseudo-terminal as its terminal
    } else {
        setpgid(0, 0);
    }
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    if (pty)
        dup2(out, 2);
    if (null > 2)
        close(null);
    if (out > 2)
        close(out);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execvp(argv[0], argv);
    int err = errno;
    (void)!write(err_pipe, &err, sizeof err);
    _exit(127);
}

// Starts a run; returns false with errno set if it could not be started.
bool start(Run& run, char* argv[], const sigset_t& mask)
{
    int out[2];  // [0]: tally reads, [1]: the run writes
    if (use_pty) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        if (openpty(&out[0], &out[1], nullptr, nullptr, &size) == -1)
            return false;
        // Raw: the terminal passes the bytes on as written (no "\n" turned into "\r\n").
        termios tio{};
        tcgetattr(out[1], &tio);
        cfmakeraw(&tio);
        tcsetattr(out[1], TCSANOW, &tio);
    } else if (pipe(out) == -1) {
        return false;
    }
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) == -1) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    run.pid = fork();
    if (run.pid == 0)
        exec_child(argv, out[1], err_pipe[1], use_pty, mask);
    int saved = errno;
    close(out[1]);
    close(err_pipe[1]);
    if (run.pid == -1) {
        close(out[0]);
        close(err_pipe[0]);
        errno = saved;
        return false;
    }
    if (!use_pty)
        setpgid(run.pid, run.pid);  // also here, so that the group exists before any kill
    run.output = out[0];
    run.exec_error = err_pipe[0];
    return true;
}

// Reads the run's output until its end, keeping the first bytes, while watching for the
// run's end and for a signal to tally. When the run's main process has ended, whatever is
// left of its process group is killed before it is reaped (its pid still names the group
// then), so that a process left behind cannot hold the output open or disturb the next run.
void follow(Run& run, int signals)
{
    bool open = true, ended = false;
    while (open || !ended) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {run.output, POLLIN, 0}};
        if (poll(fds, open ? 2 : 1, -1) == -1) {
            if (errno == EINTR)
                continue;
            std::perror("tally: poll");
            std::exit(125);
        }
        if (open && fds[1].revents) {
            char buf[65536];
            ssize_t n = read(run.output, buf, sizeof buf);
            if (n > 0) {
                std::size_t room = max_kept + 1 - std::min(run.bytes.size(), max_kept + 1);
                run.bytes.append(buf, std::min(room, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                open = false;  // end of file; EIO from a terminal nobody holds any more
            }
        }
        if (fds[0].revents) {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD) {
                run.stopped_by = static_cast<int>(info.ssi_signo);
                kill(-run.pid, SIGKILL);
                open = false;
            }
        }
        if (!ended) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == run.pid) {
                kill(-run.pid, SIGKILL);  // what the run left behind in its group
                waitpid(run.pid, &run.status, 0);
                ended = true;
            }
        }
    }
    close(run.output);
}

// Whether exec failed in the child, and with which errno.
int exec_errno(Run& run)
{
    int err = 0;
    if (read(run.exec_error, &err, sizeof err) != sizeof err)
        err = 0;
    close(run.exec_error);
    return err;
}

// A line for the report: a tab, a carriage return and a backslash as \t, \r and \\, any
// other byte that is not printable ASCII as \xNN, and with -d each run of digits as #.
std::string printable(const std::string& line)
{
    std::string text;
    bool in_digits = false;
    for (unsigned char c : line) {
        bool digit = c >= '0' && c <= '9';
        if (mask_digits && digit) {
            if (!in_digits)
                text += '#';
            in_digits = true;
            continue;
        }
        in_digits = false;
        if (c == '\t') {
            text += "\\t";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\\') {
            text += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

// The outcome of a finished run: its output split into lines, those that match the pattern
// kept (all, without -m), each made printable.
Outcome outcome_of(const Run& run)
{
    Outcome o;
    o.status = run.status;
    std::string bytes = run.bytes;
    if (bytes.size() > max_kept) {
        bytes.resize(max_kept);
        o.cut = true;
    }
    for (std::size_t from = 0; from < bytes.size();) {
        std::size_t feed = bytes.find('\n', from);
        bool last = feed == std::string::npos;
        std::string line = bytes.substr(from, last ? std::string::npos : feed - from);
        from = last ? bytes.size() : feed + 1;
        // A line may hold a zero byte, which regexec would take for its end: match the text
        // up to it, as a C string.
        if (pattern && regexec(&matcher, line.c_str(), 0, nullptr, 0) != 0)
            continue;
        o.output += printable(line) + "\n";
        o.no_final_feed = last && !o.cut;
    }
    return o;
}

std::string status_text(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string text = "killed by " + (abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig));
    text += std::string(" (") + strsignal(sig) + ")";
    if (WCOREDUMP(status))
        text += ", core dumped";
    return text;
}

std::string plural(long n, const char* word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The percentage with one decimal, without a trailing ".0".
std::string percent(long part, long whole)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    std::string s = text;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
        s.resize(s.size() - 2);
    return s + "%";
}

// The report: what was run and counted, then each outcome, most frequent first, ties in the
// order in which they first came.
void report(const std::string& command, long done, const std::vector<Outcome>& seen, int stopped_by)
{
    std::vector<Outcome> sorted = seen;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Outcome& a, const Outcome& b) { return a.count > b.count; });
    std::printf("%s of %s", plural(done, "run").c_str(), command.c_str());
    if (stopped_by)
        std::printf(" (stopped by SIG%s: %ld asked for)", sigabbrev_np(stopped_by), runs);
    std::printf(", %s\n", plural(static_cast<long>(seen.size()), "outcome").c_str());
    std::printf("counted: %s", use_pty ? "standard output and standard error (one pseudo-terminal)"
                                       : "standard output (a pipe)");
    if (pattern)
        std::printf(", only lines matching '%s'", pattern);
    if (mask_digits)
        std::printf(", each run of digits shown as #");
    std::printf("\n");
    for (const Outcome& o : sorted) {
        std::printf("\n%s (%s): %s\n", plural(o.count, "run").c_str(), percent(o.count, done).c_str(),
                    status_text(o.status).c_str());
        if (o.output.empty() && !o.cut)
            std::printf(pattern ? "  (no line matched)\n" : "  (no output)\n");
        for (std::size_t from = 0; from < o.output.size();) {
            std::size_t feed = o.output.find('\n', from);
            std::printf("  | %s\n", o.output.substr(from, feed - from).c_str());
            from = feed + 1;
        }
        if (o.no_final_feed)
            std::printf("  (no line feed at the end)\n");
        if (o.cut)
            std::printf("  (cut: only the first %zu bytes of output are kept)\n", max_kept);
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    static const option long_options[] = {
        {"pty", no_argument, nullptr, 'p'},
        {"match", required_argument, nullptr, 'm'},
        {"digits", no_argument, nullptr, 'd'},
        {nullptr, 0, nullptr, 0},
    };
    // "+": options end at the command's name, so that its own options stay its own.
    opterr = 0;  // the messages are tally's own, without the path it was started by
    for (int c; (c = getopt_long(argc, argv, "+n:m:d", long_options, nullptr)) != -1;) {
        if (c == 'n') {
            char* end;
            errno = 0;
            runs = std::strtol(optarg, &end, 10);
            if (*optarg == '\0' || *end != '\0' || errno != 0 || runs < 1 || runs > max_runs) {
                std::fprintf(stderr, "tally: -n %s: the number of runs must be 1 to %ld\n", optarg, max_runs);
                return usage();
            }
        } else if (c == 'p') {
            use_pty = true;
        } else if (c == 'm') {
            pattern = optarg;
        } else if (c == 'd') {
            mask_digits = true;
        } else {
            if (optopt)
                std::fprintf(stderr, "tally: -%c: unknown option, or its argument is missing\n", optopt);
            else
                std::fprintf(stderr, "tally: %s: unknown option, or its argument is missing\n", argv[optind - 1]);
            return usage();
        }
    }
    if (runs == 0) {
        if (optind < argc)
            std::fprintf(stderr, "tally: -n N is required\n");
        return usage();
    }
    if (optind >= argc)
        return usage();
    if (pattern) {
        // Extended regular expressions, as grep -E reads them.
        if (int err = regcomp(&matcher, pattern, REG_EXTENDED | REG_NOSUB)) {
            char text[256];
            regerror(err, &matcher, text, sizeof text);
            std::fprintf(stderr, "tally: -m '%s': %s\n", pattern, text);
            return 2;
        }
    }
    char** command = argv + optind;
    fill_standard_descriptors();

    // With SIGCHLD ignored the kernel would reap each run itself, and its status would be
    // lost: take back the default.
    signal(SIGCHLD, SIG_DFL);
    sigset_t old_mask;
    int signals = watch_signals(old_mask);
    if (signals == -1) {
        std::perror("tally: signalfd");
        return 125;
    }

    std::vector<Outcome> seen;          // in the order in which they first came
    std::map<std::string, std::size_t> index;  // an outcome's key to its place in seen
    long done = 0;
    int stopped_by = 0;
    while (done < runs && !stopped_by) {
        Run run;
        if (!start(run, command, old_mask)) {
            std::fprintf(stderr, "tally: cannot start a run: %s\n", std::strerror(errno));
            return 125;
        }
        follow(run, signals);
        if (int err = exec_errno(run)) {
            if (err == ENOENT && !std::strchr(command[0], '/'))  // not in any folder of PATH
                std::fprintf(stderr, "tally: %s: command not found\n", command[0]);
            else
                std::fprintf(stderr, "tally: %s: %s\n", command[0], std::strerror(err));
            return err == ENOENT ? 127 : 126;
        }
        if (run.stopped_by) {
            stopped_by = run.stopped_by;  // the run cut short is not counted
            break;
        }
        Outcome o = outcome_of(run);
        std::string key = std::to_string(o.status) + (o.cut ? "c" : "") + (o.no_final_feed ? "n" : "") + ":" + o.output;
        auto [place, fresh] = index.try_emplace(key, seen.size());
        if (fresh)
            seen.push_back(o);
        ++seen[place->second].count;
        ++done;
        // A signal that came between runs stops tally before the next one starts.
        pollfd fd{signals, POLLIN, 0};
        while (poll(&fd, 1, 0) == 1) {
            signalfd_siginfo info;
            if (read(signals, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD)
                stopped_by = static_cast<int>(info.ssi_signo);
        }
    }

    report(shown(command), done, seen, stopped_by);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "tally: write error: %s\n", std::strerror(errno));
        return 125;
    }
    return stopped_by ? 128 + stopped_by : 0;
}
