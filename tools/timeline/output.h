// What reaches the program's terminal under timeline --threads, accounted for. A write to a
// descriptor that leads to the terminal is an event of its own (the tracer shows it); the
// bytes it puts there come through the terminal's other end, which timeline reads. Bytes of
// writes that have returned are expected there and dropped; bytes beyond those are held while
// a write to the terminal is under way (they may be its own), and otherwise shown as "output"
// events: output that no traced call accounts for (a process the tracer does not follow, a
// call it does not stop, a write whose memory it could not read).
#pragma once

#include "events.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace timeline {

class TerminalOutput {
public:
    using Emit = std::function<void(Event)>;

    // start: the moment the stamps count from; emit: where "output" events go.
    TerminalOutput(double start, Emit emit) : start_(start), emit_(std::move(emit)) {}

    // The program's terminal, by its device number (st_rdev of its slave end).
    void watch(dev_t device) { device_ = device; }
    // The terminal's other end, read here; -1 once nobody holds the slave end.
    void read_from(int fd) { fd_ = fd; }
    // The thread that "output" events are put on (the program's main thread).
    void show_on(pid_t tid) { tid_ = tid; }

    // Whether descriptor fd of thread tid leads to the terminal: the file /proc/TID/fd/FD
    // leads to, whatever name or copy of the descriptor the program used (a dup of 1,
    // /dev/stdout opened anew). False where it cannot be looked at (a process that is not
    // dumpable) or is closed.
    bool leads_here(pid_t tid, int fd) const;

    // A write shown as it was made: its bytes will come through in full.
    void expect(std::uint64_t bytes) { expected_ += bytes; }
    // A write to the terminal (or one that may be) is under way, or has ended.
    void write_begins() { ++writes_under_way_; }
    void write_ends();

    // A write to the terminal returned `wrote` bytes: those that came through before its
    // return are its own, the rest are expected. With `want_text`, its text (at most `most`
    // bytes) is taken from the terminal, waiting up to `wait` seconds for it to come through
    // (the call copied from another file: its bytes were never in the program's memory).
    std::string returned(std::uint64_t wrote, bool want_text, std::size_t most, double wait);

    // Bytes read from the terminal at t.
    void arrived(const char* data, std::size_t size, double t);

    // Shows what no write accounts for, unless a write is under way (and not too much is held).
    void show_unexplained(double t);

private:
    // Reads what the terminal holds now, waiting up to `wait` seconds for something.
    bool read_more(double wait);

    double start_;
    Emit emit_;
    dev_t device_ = 0;
    int fd_ = -1;
    pid_t tid_ = 0;
    std::uint64_t expected_ = 0;
    int writes_under_way_ = 0;
    std::string unexplained_;
};

}  // namespace timeline
