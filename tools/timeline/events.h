// What timeline --threads records of a run: events, one printed line each, and lanes, one per
// thread of the traced program, which the picture (svg.h) draws.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace timeline {

struct Event {
    double t = 0;         // seconds since the start
    pid_t tid = 0;        // the thread that made it (killed: the process)
    std::string word;     // start, thread, process, write, sleep, join, detach, return,
                          // pthread_exit, cancel, wait, exit, exit_group, killed
    std::string details;  // the rest of the line
    // For the picture:
    pid_t other = 0;      // thread, process: the new one; join, detach, cancel: the target;
                          // wait: the child that ended
    double began = -1;    // join, wait: when the waiting began
    double length = 0;    // sleep: seconds
    std::string text;     // write: the bytes, C-escaped, at most the first 200
};

// One event as its line: "+S.SSS TID EVENT [DETAILS]", without the line feed.
std::string format(const Event& e);

// Bytes as a C string literal's contents: \n, \t, \\, \" and \ooo for the other bytes that
// are not printable ASCII.
std::string c_escape(const std::string& bytes);

struct Lane {
    pid_t tid = 0;
    pid_t pid = 0;        // its process
    std::string name;     // main, thread 1, runtime, child 1, child 1 thread 1, ...
    double born = 0;
    double ended = -1;    // -1: alive when the trace ended
    std::string end;      // how: "exit 0", "exit_group 1", "exit_group of 1234", "killed SIGINT", ...
};

}  // namespace timeline
