// The tracer of timeline --threads: follows every thread and process of the program with
// ptrace(2) and turns the system calls that matter, and the reports of the preloaded library
// (report.h), into events (events.h).
//
// The program stops only at the calls that may make an event: a seccomp filter, installed by
// the program's own process just before it runs the program (become_tracee), returns
// SECCOMP_RET_TRACE for every call that writes to a descriptor (the tracer shows those to 1, 2
// and the terminal), the library's reports, clone and clone3, wait4 and waitid, exit and
// exit_group, and lets every other call, sleeps included, run at full speed. ptrace's options follow each new thread (PTRACE_O_TRACECLONE) and process
// (TRACEFORK, TRACEVFORK), report each execve (TRACEEXEC) and each end (TRACEEXIT), and kill
// the program should timeline die (EXITKILL). PTRACE_GET_SYSCALL_INFO gives a call's arguments,
// process_vm_readv the bytes they point to.
#pragma once

#include "events.h"

#include <sys/signalfd.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace timeline {

// In the program's process, after fork, just before exec: no new privileges (a set-user-ID
// program runs without them; seccomp demands it of an unprivileged process), wait until the
// tracer has attached (a byte or the end of file on ready_fd), then install the filter.
// False, with errno set, if that fails.
bool become_tracee(int ready_fd);

// The environment for the traced program: `env` with `library` added at the end of
// LD_PRELOAD (empty: none), and the options AddressSanitizer needs under a tracer.
std::vector<std::string> traced_environment(char** env, const std::string& library);

class Tracer {
public:
    using Sink = std::function<void(const Event&)>;

    // start: the moment (steady clock, seconds) the stamps count from; sink: gets each
    // event, in the order they happened.
    Tracer(double start, Sink sink);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    // The program's terminal, by its device number (st_rdev of its slave end): writes to any
    // descriptor that leads there are events, and bytes that come through it that no write
    // accounts for are "output" events.
    void watch_terminal(dev_t device);

    // Attaches to the program's process (its child, not yet running the program). False,
    // with errno set, if ptrace refuses.
    bool seize(pid_t pid);

    // Follows the program until its last thread has ended; the wait status of the process
    // seized, as waitpid(2) gives it. Each stop of a traced thread sends SIGCHLD, which must
    // be blocked and read from the signalfd `signals`, so that one poll waits for the next
    // stop, for another signal (handed to on_signal while the program's process lives) and
    // for output: whatever arrives on `drain` (the program's terminal) is read, so that the
    // program is never held up by a full terminal. Once the program's process has ended and
    // nothing holds the terminal any more, on_end gets its wait status, once; the tracing goes
    // on after it for whatever the program left running.
    int run(int signals, int drain, const std::function<void(const signalfd_siginfo&)>& on_signal,
            const std::function<void(int)>& on_end);

    // The threads of the run, in the order they were born: the first few hundred, for the
    // picture; lanes_left_out tells how many more there were.
    const std::vector<Lane>& lanes() const;
    std::size_t lanes_left_out() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace timeline
