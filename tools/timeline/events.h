// What timeline --threads records of a run: events, one printed line each, and lanes, one per
// thread of the traced program, which the picture (svg.h) draws. An event is typed: its kind
// and the facts it carries; format() is the one place that puts them into words.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace timeline {

// One enumerator per event word. A switch over Kind lists every one (-Wswitch), so that a
// new kind a printer or the picture forgets does not build.
enum class Kind {
    start,         // a program starts in the process (its first, or after an execve)
    thread,        // a new thread
    process,       // a new process
    write,         // an output call to 1, 2 or the terminal, with its bytes
    output,        // bytes on the terminal that no traced call accounts for
    sleep,         // a sleep begins
    join,          // a pthread_join returned
    detach,        // a pthread_detach returned
    cancel,        // a pthread_cancel is about to be made
    returned,      // a start routine returned ("return")
    pthread_exit,  // pthread_exit, or a cancel acted on
    wait,          // a wait4 or waitid returned
    exit,          // a thread's exit
    exit_group,    // a process's exit_group
    killed,        // a signal killed the process
};

// Who a new thread is for.
enum class Origin {
    program,   // made by the program's own pthread_create, or where there is no telling
    detached,  // the program's, made detached by its attributes
    runtime,   // made by the runtime (a sanitizer, the C++ library), not by the program
};

// The output calls a "write" event may come from; those other than write and writev are named
// on its line ("by sendfile").
enum class OutputCall { write, writev, pwrite64, pwritev, pwritev2, sendfile, splice, copy_file_range };

// How a child ended, as waitid(2) tells it: code is CLD_EXITED, CLD_KILLED, ... with
// `value` the status or the signal; code 0: `value` is a wait status as wait4(2) gives it.
struct ChildEnd {
    int code = 0;
    int value = 0;
};

struct Event {
    Event(Kind k, double when, pid_t by) : kind(k), t(when), tid(by) {}

    Kind kind;
    double t;                    // seconds since the start
    pid_t tid;                   // the thread that made it (killed: the process)

    pid_t other = 0;             // thread, process: the new one; join, detach, cancel: the
                                 // target (0: not known); wait: the child that ended
    std::uint64_t handle = 0;    // join, detach, cancel: the pthread_t the call named
    Origin origin = Origin::program;  // thread
    bool untraced = false;       // thread, process: made with CLONE_UNTRACED, not followed

    int fd = -1;                 // write: the descriptor
    OutputCall call = OutputCall::write;  // write: which call
    std::string bytes;           // write, output: the first bytes written (start: of the command line)
    std::uint64_t total = 0;     // write, output, start: how many bytes there were in all
    bool text_known = true;      // write: the bytes could be read (else only their count is shown)
    bool length_known = true;    // write: false for a copy that failed (no count to show)
    std::int64_t written = -1;   // write: fewer bytes written than asked (-1: all, or it failed)

    std::int64_t value = 0;      // join, return, pthread_exit: the value handed over;
                                 // exit, exit_group: the status; killed: the signal;
                                 // wait: the process id asked for
    bool cancelled = false;      // join, pthread_exit: the value is PTHREAD_CANCELED
    int error = 0;               // join, detach, wait, write: the error number the call returned
    bool none = false;           // wait: returned with nothing to report (WNOHANG)
    ChildEnd child;              // wait: how the child ended

    double began = -1;           // join, wait: when the waiting began
    std::int64_t sleep_ns = 0;   // sleep: its length

    std::vector<pid_t> also;     // exit_group: the first few threads it ends besides this
    std::size_t also_count = 0;  //   one, and how many in all
};

// The event's word: "start", "thread", "return", ...
const char* word(Kind k);

// What follows the word on the event's line ("1 \"hello\\n\"", "16975 = 111"); may be empty.
std::string details(const Event& e);

// One event as its line: "+S.SSS TID EVENT [DETAILS]", without the line feed.
std::string format(const Event& e);

// Bytes as a C string literal's contents: \n, \t, \\, \" and \ooo for the other bytes that
// are not printable ASCII.
std::string c_escape(const std::string& bytes);

// "SIGINT", or "signal N" for a number without a name.
std::string signal_name(int sig);

// A wait status as a word and a number: "exit 0", "killed SIGBUS", "stopped SIGTSTP".
std::string outcome(int status);

// How a lane ended.
enum class End {
    running,        // alive when the trace ended
    exit,           // its own exit (number: the status)
    exit_group,     // its own exit_group (number: the status)
    exit_group_of,  // another thread's exit_group (number: that thread)
    killed,         // a signal (number: the signal)
    execve,         // it ran execve as a thread other than the leader (number: the id it goes on as)
    by_execve,      // another thread's execve ended it
    by_execve_of,   // the leader, ended by the execve of another thread (number: that thread)
};

struct Lane {
    pid_t tid = 0;
    pid_t pid = 0;           // its process
    std::string name;        // main, thread 1, runtime, child 1, child 1 thread 1, ...
    bool runtime = false;    // a thread of the runtime, not of the program
    double born = 0;
    double ended = -1;       // -1: alive when the trace ended
    End end = End::running;
    int number = 0;          // see End
};

// How a lane ended, in words: "exit 0", "exit_group of 1234", "killed SIGINT", "still running".
std::string end_text(const Lane& l);

}  // namespace timeline
