// timeline: run a program and show when each line of its output appears, or, with
// --threads, which thread did what and when.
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
//
// With --threads the program runs the same way, traced, and timeline prints its events
// instead, each with the kernel thread id that made it; --svg FILE also draws them:
//
//   $ ./timeline --threads ./firstspawn
//   +0.001 19642 start ./firstspawn
//   +0.002 19642 thread 19644
//   +0.002 19644 write 1 "I'm thread, Thread_ID = 140685698643648\n"
//   ...
//
// The parts: run.cpp starts the program on the pseudo-terminal and ends like it; threads.cpp
// is the --threads mode, made of tracer.cpp (system calls and the library's reports to
// events), preload.cpp (the library) and svg.cpp (the picture).
#include "run.h"
#include "threads.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

using namespace timeline;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: timeline [--threads] [--svg FILE] PROGRAM [ARGS...]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    // Options come before the program; "--" ends them, for a program whose name begins so.
    bool threads = false;
    const char* svg = nullptr;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--threads") {
            threads = true;
        } else if (option == "--svg" && i + 1 < argc) {
            threads = true;  // a picture of the threads needs them traced
            svg = argv[++i];
        } else {
            std::fprintf(stderr, "timeline: %s: unknown option, or its argument is missing\n", argv[i]);
            return usage();
        }
    }
    if (i >= argc)
        return usage();
    fill_standard_descriptors();

    // A pseudo-terminal pair: what the program writes to the slave end is read here from
    // the master end.
    Terminal terminal;
    if (!open_terminal(terminal)) {
        std::fprintf(stderr, "timeline: openpty: %s\n", std::strerror(errno));
        return 125;
    }

    // With SIGCHLD ignored the kernel would reap the program itself, and waitpid could not
    // tell how it ended: take back the default. (Linux keeps an ignored SIGCHLD across exec;
    // POSIX leaves that open, so a parent's setting may well reach us.)
    signal(SIGCHLD, SIG_DFL);

    // The watched signals are blocked from now on, and come from a signalfd as events; the
    // program starts with the signal mask timeline was given.
    Signals signals;
    if (!watch_signals(signals)) {
        std::fprintf(stderr, "timeline: signalfd: %s\n", std::strerror(errno));
        return 125;
    }

    if (threads)
        return run_threads(argv + i, svg, terminal, signals);

    const double start_time = now();
    pid_t pid = start(argv + i, terminal, signals.mask);
    if (pid == -1) {
        std::fprintf(stderr, "timeline: fork: %s\n", std::strerror(errno));
        return 125;
    }
    // Only the program holds the slave end now, so reading the master ends when the
    // program (and whatever it left holding its standard output) has closed it.
    close(terminal.slave);
    return exit_status(follow(pid, terminal.master, signals.fd, start_time));
}
