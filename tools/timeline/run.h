// The pseudo-terminal runner of timeline: starts the program with a pseudo-terminal as its
// standard output, in timeline's process group, takes the signals timeline must act on as
// events, passes SIGINT and SIGTERM on to the program, prints timeline's own lines, and turns
// the program's end into timeline's exit status. Both modes use it: the plain one relays the
// program's lines (follow), --threads traces the program instead (threads.h).
#pragma once

#include "clock.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace timeline {

// Descriptors 0, 1 and 2 left closed by the caller get a stand-in, so that the
// pseudo-terminal cannot take one of their numbers.
void fill_standard_descriptors();

struct Terminal {
    int master = -1;  // timeline reads here
    int slave = -1;   // the program's standard output
};

// A pseudo-terminal pair in raw mode (a line feed stays a line feed). False, with errno set,
// if there is none.
bool open_terminal(Terminal& t);

// The signals timeline takes as events, read from a signalfd(2) in the same poll(2) as the
// program's output instead of having them acted upon: SIGCHLD, and SIGINT and SIGTERM
// unless timeline was started with them ignored.
struct Signals {
    int fd = -1;     // the signalfd
    sigset_t mask;   // the signal mask timeline was started with, the program's
};

// Blocks the watched signals and opens their signalfd. False, with errno set, on failure.
bool watch_signals(Signals& s);

// SIGINT or SIGTERM for the program: sent on unless the terminal sent it to the whole job
// (the program has it already), then SIGCONT, since a stopped program would keep it pending.
void pass_on(pid_t pid, const signalfd_siginfo& info);

// Starts argv[0] as a shell finds it, with the terminal's slave end as its standard output
// and `mask` as its signal mask, in timeline's process group; in the new process,
// `before_exec` runs just before the program does. `stderr_too`: its standard error too goes
// to the slave end (timeline's own message that it cannot be run still goes to timeline's).
// Returns its process id, or -1 (errno set) if there is no new process.
pid_t start(char* argv[], const Terminal& t, const sigset_t& mask, const std::function<void()>& before_exec = {},
            bool stderr_too = false);

// The file that start() runs for the name argv[0]: the name itself if it holds a slash,
// else the first file of that name in a folder of PATH that is a regular file the user may
// run; empty if there is none.
std::string program_file(const char* name);

// Prints one line of timeline's output, line feed added, at once. After the first write
// that fails: "timeline: write error: TEXT" on standard error, once, and nothing more.
void print(const std::string& line);
bool output_lost();

// Plain mode: prints the program's output, each line stamped with the seconds since
// `start`, until no process holds the slave end open, and passes signals on, until the
// program has ended and been waited for. Its wait status, or nothing if waitpid failed.
std::optional<int> follow(pid_t pid, int master, int signals, double start);

// timeline's exit status for the program's wait status: 125 when the output was lost or
// there is no status, 128 + N for a signal N.
int exit_status(std::optional<int> wait_status);

}  // namespace timeline
