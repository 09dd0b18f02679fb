// The decoders of timeline --threads: one per system call the filter stops (filter.h) and one
// per report of the preloaded library (report.h). Each is a plain function of the call's
// arguments and a reader of the traced thread's memory, and returns what the call said, typed;
// the tracer decides what becomes of it. Nothing here traces: a table of arguments and a
// memory made up for the purpose is enough to try one.
#pragma once

#include "events.h"
#include "report.h"
#include "sync.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace timeline {

// A system call as the filter stopped it: its number and its six arguments.
struct Call {
    int nr = 0;
    std::uint64_t args[6] = {};
};

// Reads up to `len` bytes at `addr` of the traced thread's memory into `buf`; how many it read.
// A reader that reads less sets errno: EPERM says the memory may not be read at all (a
// process that is not dumpable), which the decoders tell apart from an address that is bad.
using Memory = std::function<std::size_t(std::uint64_t addr, void* buf, std::size_t len)>;

// Of a write, the bytes shown; the rest is counted.
constexpr std::size_t shown_bytes = 200;

// The argument positions, named: a decoder says args[arg::clone_tls], not args[4].
namespace arg {
// write(fd, buf, count), writev(fd, iov, iovcnt), pwrite64 and pwritev(v2) alike
constexpr int fd = 0, buf = 1, count = 2;
// sendfile(out_fd, in_fd, offset, count)
constexpr int sendfile_count = 3;
// splice and copy_file_range(fd_in, off_in, fd_out, off_out, len, flags)
constexpr int copy_fd_out = 2, copy_len = 4;
// clone: the order of its last arguments is the architecture's (clone(2))
constexpr int clone_flags = 0;
#if defined(__x86_64__)
constexpr int clone_tls = 4;  // clone(flags, stack, parent_tid, child_tid, tls)
#else
constexpr int clone_tls = 3;  // clone(flags, stack, parent_tid, tls, child_tid)
#endif
// clone3(args, size)
constexpr int clone3_args = 0, clone3_size = 1;
// wait4(pid, wstatus, options, rusage)
constexpr int wait4_pid = 0, wait4_status = 1;
// waitid(idtype, id, infop, options, rusage)
constexpr int waitid_type = 0, waitid_id = 1, waitid_info = 2;
// exit(status), exit_group(status)
constexpr int exit_status = 0;
}  // namespace arg

// An output call: which, where, its first bytes, and how many it was asked to write.
struct Output {
    OutputCall call = OutputCall::write;
    int fd = -1;
    std::string bytes;        // at most shown_bytes, as many as could be read
    std::uint64_t total = 0;  // 0 with counted false: not every piece's length could be read
    bool counted = true;
    bool copy = false;        // sendfile, splice, copy_file_range: the bytes come from a file,
                              // total is only a bound and the text is not in memory
    bool refused = false;     // the memory may not be read (EPERM): no text, no count of pieces
};
// Any output call the filter stops (write, writev, pwrite64, pwritev, pwritev2, sendfile,
// splice, copy_file_range); write and writev are the two the programs use most.
Output decode_output(const Call& c, const Memory& memory);
Output decode_write(const Call& c, const Memory& memory);
Output decode_writev(const Call& c, const Memory& memory);

// A clone or clone3 about to be made: its flags, and its tls, which for a thread made by
// glibc's pthread_create is the new thread's pthread_t. known: the arguments could be read.
struct Clone {
    bool known = false;
    std::uint64_t flags = 0;
    std::uint64_t tls = 0;  // 0 unless CLONE_SETTLS
};
Clone decode_clone(const Call& c);
Clone decode_clone3(const Call& c, const Memory& memory);

// A wait4 or waitid that returned `rval` (failed: -rval is the error number), as the "wait"
// event tells it: the process id asked for, and which child ended how. Where wait4 was given
// no status to fill in, or it cannot be read, status_known is false and child.value is for
// the tracer to fill in from what it saw of the child.
struct Waited {
    long asked = -1;
    int error = 0;
    bool none = false;        // WNOHANG, and nothing to report
    pid_t child = 0;
    ChildEnd end;
    bool status_known = true;
};
Waited decode_wait4(const Call& c, std::int64_t rval, bool failed, const Memory& memory);
Waited decode_waitid(const Call& c, std::int64_t rval, bool failed, const Memory& memory);

// exit or exit_group: the status the thread or process ends with.
int decode_exit(const Call& c);

// A write to descriptor -1: the library's report it carries, or none if it is no report (a
// write to -1 of the program's own, which fails and shows nothing).
// `refused`, if given: whether a record's bytes could not be read because the memory may not
// be read at all.
std::optional<ReportRecord> decode_report(const Call& c, const Memory& memory, bool* refused = nullptr);

// What the tracer knows of the process's threads, for the thread a report names: its id for a
// pthread_t (0: not known), and whether it ended acting on a cancel.
struct Threads {
    std::function<pid_t(std::uint64_t handle)> id_of;
    std::function<bool(pid_t tid)> cancelled;
};

// The event of a report that makes one, from thread `tid` at `t` (seconds since `start`, the
// moment on the clock of clock.h the run began); none for create_begin and create_end, which
// the tracer follows itself, for the records about synchronisation (sync_event makes theirs,
// from the fact sync::decode reads in them), and for a kind it does not know.
std::optional<Event> report_event(const ReportRecord& r, double t, pid_t tid, double start, const Threads& threads);

// The name of a program's object (names.h), and whether it is a global's.
struct ObjectName {
    std::string name;
    bool global = false;
};
using NameOf = std::function<ObjectName(Object kind, std::uint64_t address)>;

// The event of a fact about synchronisation, seen at `t`.
Event sync_event(const sync::Fact& f, double t, double start, const NameOf& name_of);

// The "deadlock" event of a cycle that closed at `t` with the wait of thread `tid`.
Event deadlock_event(const sync::Deadlock& d, double t, pid_t tid, const NameOf& name_of);

}  // namespace timeline
