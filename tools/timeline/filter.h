// The seccomp filter of timeline --threads: which system calls stop the traced program, and
// what the tracer is told at each stop (Stop, the filter's return data). The program stops
// only at the calls that make an event; every other call, sleeps included, runs at full speed.
#pragma once

#include <cstdint>

namespace timeline {

// What the filter found, handed to the tracer as the seccomp return data.
enum Stop : std::uint16_t {
    stop_write = 1,   // write to descriptor 1 or 2
    stop_writev,      // writev to descriptor 1 or 2
    stop_report,      // write to descriptor -1: a report of the preloaded library (report.h)
    stop_clone,
    stop_clone3,
    stop_wait,        // wait4 or waitid
    stop_exit,
    stop_exit_group,
};

// In the program's process, after fork, just before exec: no new privileges (a set-user-ID
// program runs without them; seccomp demands it of an unprivileged process), wait until the
// tracer has attached (a byte or the end of file on ready_fd), then install the filter.
// False, with errno set, if that fails; ENOSYS where the system call convention is not one
// the filter knows (--threads then refuses to start, and plain timeline works as ever).
bool become_tracee(int ready_fd);

}  // namespace timeline
