// The pseudo-terminal runner of timeline: starts the program with a pseudo-terminal as its
// standard output, passes signals on to it, prints timeline's own lines, and turns the
// program's end into timeline's exit status. Both modes use it: the plain one relays the
// program's lines (relay), --threads traces it instead (threads.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace timeline {

// Seconds on a clock that only goes forward, whatever happens to the time of day.
double now();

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

// Starts argv[0] as a shell finds it, with the terminal's slave end as its standard output,
// in timeline's process group; in the new process, `before_exec` runs just before the
// program does. Returns its process id, or -1 (errno set) if there is no new process.
pid_t start(char* argv[], const Terminal& t, const std::function<void()>& before_exec = {});

// From now on SIGINT and SIGTERM sent to timeline go to the program, then SIGCONT.
void pass_on_signals(pid_t pid);

// Prints one line of timeline's output, line feed added, at once. After the first write
// that fails: "timeline: write error: TEXT" on standard error, once, and nothing more.
void print(const std::string& line);
bool output_lost();

// Plain mode: reads the program's output from the master end until no process holds the
// slave end, and prints each line stamped with the seconds since `start`.
void relay(int master, double start);

// Waits for the program; timeline's exit status for its wait status (125 when the output
// was lost, 128 + N for a signal N).
int finish(pid_t pid);
int exit_status(int wait_status);

}  // namespace timeline
