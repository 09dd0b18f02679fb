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

    // Synchronisation, from the library's records (report.h, sync.h). `object` names the
    // lock, condition variable, barrier, semaphore or once control.
    lock,          // a mutex or rwlock taken at once
    lock_wait,     // a lock must wait; other: its holder then (0: readers, or unknown)
    locked,        // taken after a wait from `began`; other: the last to unlock it (hand-over)
    lock_timeout,  // a timed lock gave up after a wait from `began`; other: the holder then
    trylock_busy,  // a try form found it held; other: the holder
    lock_error,    // a lock call failed otherwise (EDEADLK, EINVAL, EAGAIN, ...)
    unlock,        // an unlock (error: what it returned)
    cond_wait,     // a wait on a condition variable began and released `mutex`; count: waiting
    woken,         // the wait ended and `mutex` is held again (error: the wait failed)
    cond_timeout,  // a timed wait ran out after a wait from `began`, `mutex` held again
    signal,        // pthread_cond_signal; count: threads waiting then (0: the wake-up is lost)
    broadcast,     // pthread_cond_broadcast; count: as for signal
    barrier_init,  // parties: the count N
    barrier,       // arrived at a barrier: count k of parties N
    barrier_leave, // left a barrier it reached at `began`; serial: told it is the serial one
    sem_wait,      // a semaphore taken at once by a wait
    sem_blocked,   // a semaphore wait must block
    sem_taken,     // a blocked semaphore wait ended after a wait from `began`, the semaphore taken
    sem_busy,      // sem_trywait found the semaphore at 0
    sem_timeout,   // sem_timedwait ran out after a wait from `began`
    sem_error,     // a semaphore wait failed otherwise (error: EINTR, EINVAL)
    sem_post,      // count: the semaphore's value after the post (error: the post failed)
    once_run,      // this thread runs the once routine
    once_wait,     // waited from `began` while another (other) ran it
    once_done,     // the routine had run already
    calls,         // at exit, one per object: count calls counted, hidden of them not shown
    deadlock,      // a wait closed a cycle: cycle names each thread, what it holds and waits for
};

// A deadlock's cycle, one step per thread: what it holds, what it waits for (the next holds it).
struct CycleStep {
    pid_t thread = 0;
    std::string holds;
    std::string waits_for;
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

    // Synchronisation (began above: when a wait began).
    std::string object;          // the object's name ("a", "mutex 1")
    std::uint64_t address = 0;   // the object's address in the program
    bool global = false;         // the name is a global's (else the address says which)
    std::string mutex;           // cond_wait, woken, cond_timeout: the mutex released and retaken
    bool rwlock = false;         // lock ...: a read-write lock
    bool reading = false;        //   and a read lock
    std::int64_t count = 0;      // readers inside, threads waiting, k of a barrier, a semaphore's
                                 // value, calls counted (see Kind)
    std::int64_t parties = 0;    // barrier_init, barrier: the barrier's count N
    std::int64_t hidden = 0;     // calls: the calls counted and not shown
    bool serial = false;         // barrier_leave
    bool untracked = false;      // the library's table was full: no holder, no counts
    std::vector<CycleStep> cycle;  // deadlock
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
    std::string routine;     // the start routine the program made it with ("tfn"), where the
                             // executable's symbols name it
    double born = 0;
    double ended = -1;       // -1: alive when the trace ended
    End end = End::running;
    int number = 0;          // see End
};

// How a lane ended, in words: "exit 0", "exit_group of 1234", "killed SIGINT", "still running".
std::string end_text(const Lane& l);

}  // namespace timeline
