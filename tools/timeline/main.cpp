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
// events, with filter.cpp and decode.cpp), events.cpp (the events and their words),
// preload.cpp (the library) and svg.cpp (the picture, drawn with draw.cpp).
#include "run.h"
#include "threads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

using namespace timeline;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: timeline [--threads] [--svg FILE] PROGRAM [ARGS...]\n");
    return 2;
}

// What a file that is not a regular one is, for a message.
const char* kind_of(mode_t mode)
{
    return S_ISDIR(mode)    ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "of an unknown kind";
}

bool same_file(const struct stat& a, const char* path)
{
    struct stat b;
    return stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a path names `file`, which does not exist yet, by another spelling ("./out",
// "dir/../out"): the program may well make it.
bool same_path(const char* file, const char* path)
{
    std::error_code e1, e2;
    const auto a = std::filesystem::weakly_canonical(std::filesystem::absolute(file, e1), e1);
    const auto b = std::filesystem::weakly_canonical(std::filesystem::absolute(path, e2), e2);
    return !e1 && !e2 && a == b;
}

// Whether the picture may replace `file` once the run has ended: not if it is the program
// itself or a file the program is given as an argument (a copier's source or its
// destination, say), which the picture would replace, nor if it is something other than a
// regular file. Says why not. (A symbolic link is followed for the checks; the picture then
// replaces the link, not what it points to.)
bool picture_may_replace(const char* file, char* argv[])
{
    const char* why = "; the picture would replace it";
    struct stat st;
    if (stat(file, &st) != 0) {  // nothing there yet, but the program may make it
        for (char** a = argv + 1; *a; ++a)
            if (same_path(file, *a)) {
                std::fprintf(stderr, "timeline: --svg %s: is the file of the argument %s%s\n", file, *a, why);
                return false;
            }
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "timeline: --svg %s: %s, not a regular file\n", file, kind_of(st.st_mode));
        return false;
    }
    const std::string program = program_file(argv[0]);
    if (!program.empty() && same_file(st, program.c_str())) {
        std::fprintf(stderr, "timeline: --svg %s: is the program %s%s\n", file, argv[0], why);
        return false;
    }
    for (char** a = argv + 1; *a; ++a)
        if (same_file(st, *a)) {
            std::fprintf(stderr, "timeline: --svg %s: is the file of the argument %s%s\n", file, *a, why);
            return false;
        }
    return true;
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
    if (svg && !picture_may_replace(svg, argv + i))
        return 125;
    fill_standard_descriptors();

    // A pseudo-terminal pair: what the program writes to the slave end is read here from
    // the master end.
    Terminal terminal;
    if (!open_terminal(terminal)) {
        std::fprintf(stderr, "timeline: openpty: %s\n", std::strerror(errno));
        return 125;
    }

    // The watched signals are blocked from now on, and come from a signalfd as events; the
    // program starts with the signal mask and the dispositions timeline was given.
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
