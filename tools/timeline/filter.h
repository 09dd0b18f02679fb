// The seccomp filter of timeline --threads: which system calls stop the traced program, and
// what the tracer is told at each stop (Stop, the filter's return data). The program stops
// only at the calls that may make an event; every other call, sleeps included, runs at full
// speed. Every call that writes to a descriptor stops, whatever the descriptor: the filter
// cannot tell which ones lead to the terminal, the tracer looks (output.h).
#pragma once

#include <cstdint>

namespace timeline {

// What the filter found, handed to the tracer as the seccomp return data with our_data in
// its high byte: a program may install a filter of its own that returns SECCOMP_RET_TRACE,
// and its data, not ours, comes with the stop then (the later filter's wins).
constexpr std::uint16_t our_data = 0x7400;
enum Stop : std::uint16_t {
    stop_write = 1,   // an output call (write, writev, pwrite64, ..., sendfile) to any descriptor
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
