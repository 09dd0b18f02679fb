// Runs a built program as a separate process, the way a user does, and records what it did.
//
// stdout and stderr are captured apart; stdout may be a pseudo-terminal instead of a pipe.
// Every chunk of stdout is timestamped as it arrives, so tests can check when lines appear.
// The program runs in a process group of its own, which is killed whole when the run ends,
// so no test leaves a process behind.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace harness {

struct Options {
    std::vector<std::string> args;               // arguments after the program name
    std::filesystem::path cwd;                   // working folder; empty: the test's own
    double timeout = 30;                         // seconds; then the group gets SIGKILL
    double stop_after = 0;                       // > 0: send stop_signal to the group then
    int stop_signal = SIGINT;                    //   (an expected end, not a timeout)
    std::optional<rlim_t> address_space;         // RLIMIT_AS in bytes
    std::optional<rlim_t> file_size;             // RLIMIT_FSIZE in bytes; SIGXFSZ is ignored
    bool sigxfsz_default = false;                //   unless this is set: then it keeps its default
    std::optional<mode_t> umask;                 // file-creation mask of the program
    bool pty = false;                            // stdout on a pseudo-terminal (raw, no \r)
    std::vector<std::string> env;                // "NAME=value" added to the environment
    std::vector<std::string> faults;             // "FAULT_...=value": loads the fault library
                                                 // (see faults.cpp and faults_malloc.cpp)
    std::vector<std::string> launcher;           // non-empty: started by launcher.cpp with these
                                                 // options (see launcher.cpp: "-c", "-x 1", "-p N", "-t", "-o FILE", ...)
};

struct Chunk {
    double t;          // seconds since the start of the run
    std::string data;  // bytes read from stdout at that moment
};

struct Line {
    double t;          // arrival of the line's last byte (its line feed)
    std::string text;  // the line without its line feed
};

struct Result {
    std::string out;            // all of stdout
    std::string err;            // all of stderr
    std::vector<Chunk> chunks;  // stdout as it arrived
    bool exited = false;        // ended by exit or return from main
    int status = -1;            // exit status if exited
    int signal = 0;             // terminating signal otherwise
    bool timed_out = false;     // killed after Options::timeout
    bool stopped = false;       // sent Options::stop_signal after Options::stop_after
    double elapsed = 0;         // seconds from start until the program ended

    // stdout split at line feeds, each line with the time its line feed arrived;
    // a last line without line feed is returned with the time of its last byte.
    std::vector<Line> lines() const;
    // The time at which byte `index` of stdout arrived.
    double time_of(std::size_t index) const;
};

Result run(const std::string& program, const Options& options = {});

// Options for a run of `args` in the folder `dir`.
Options in(const std::filesystem::path& dir, std::vector<std::string> args);

// Whether the fault library takes effect in a program: freespawn, with its only thread
// creation refused, must report it. A test whose bound rests on the library checks this
// first, so that it never runs a probe without a bound.
bool fault_library_loads();

// One row of a table of plain runs: on a terminal or a pipe, with arguments or without.
struct Run {
    const char* name;
    bool pty;
    std::vector<std::string> args;
    Options options() const;
};
void PrintTo(const Run& run, std::ostream* os);

// Names the rows of a parameterized test by their field `name`.
struct ByName {
    template <typename T>
    std::string operator()(const testing::TestParamInfo<T>& info) const
    {
        return info.param.name;
    }
};

// Standard output that loses every line written to it, for the demonstrations' check at
// exit: one line "PROGRAM: write error: TEXT" on stderr and status 1 when output was lost.
struct Lost {
    const char* name;
    std::vector<std::string> launcher;  // launcher options that set up stdout
    const char* text;                   // strerror of the failed write; null: unknown at exit
    // The demonstration's report of lost output.
    std::string report(const std::string& program) const;
};
void PrintTo(const Lost& lost, std::ostream* os);
// On /dev/full: every write fails with ENOSPC, as on a full disk (glibc buffers 4096 bytes).
inline const Lost lost_dev_full{"dev_full", {"-o", "/dev/full"}, "No space left on device"};
// Closed, as the shell's >&- leaves it: every write fails with EBADF (glibc buffers 8192
// bytes, BUFSIZ, as it cannot fstat the descriptor).
inline const Lost lost_closed{"closed", {"-x", "1"}, "Bad file descriptor"};
// A terminal that has hung up: each line is written, and fails (EIO), as it is printed, so
// no write is left for the check at exit and the error of the failed ones is gone by then.
inline const Lost lost_hung_up{"hung_up_terminal", {"-t"}, nullptr};

// Checks that a moment `t` (seconds since the start) is about `due`, with bounds loose
// enough for a noisy shared machine that still tell "at once" from a second's sleep.
void expect_at(double t, double due, const std::string& what);

// Absolute path of a built program.
std::filesystem::path program(const std::string& name);

// Sanitizer the programs were built with: "" for none, else "address,undefined" or "thread".
std::string sanitizer();

// A fresh, empty working folder for one test, removed by its destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A tmpfs of `bytes` mounted on a fresh folder, a disk that fills up; unmounted by the
// destructor. mounted() is false where the test may not mount (not root, no privilege).
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
    bool mounted_ = false;
};

// A FIFO made at `path` and held open by a writer with `data` waiting in it, as a program
// meets one that another program writes to. The writer's end is closed by the destructor.
class FifoWriter {
public:
    FifoWriter(const std::filesystem::path& path, const std::string& data);
    ~FifoWriter();
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

private:
    int fd_ = -1;
};

// A loop device over an image file: a real block device. Detached by the destructor.
// attached() is false where the test may not set one up (not root, no loop devices).
class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& image);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool attached() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// An ext4 file system of `bytes` in an image file, loop-mounted on a fresh folder, for a
// disk that fills up the way a real one does. Unmounted by the destructor; mounted() is
// false where the test may not make or mount it.
class Ext4Disk {
public:
    explicit Ext4Disk(std::size_t bytes);
    ~Ext4Disk();
    Ext4Disk(const Ext4Disk&) = delete;
    Ext4Disk& operator=(const Ext4Disk&) = delete;
    bool mounted() const { return mounted_; }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / "mnt" / name; }
    // Bytes free on the file system now.
    std::uintmax_t free_bytes() const;

private:
    TempDir dir_;
    bool mounted_ = false;
};

// A second node for the block device `device`, made with mknod at `node`: the same device
// under another name. Returns "" once made and opened, else why it could not be (no
// privilege to make device nodes, a file system mounted nodev).
std::string device_alias(const std::string& device, const std::filesystem::path& node);

// What a folder holds: each regular file's bytes, each symbolic link's target, and the kind
// of every other entry. Two snapshots are equal when nothing in the folder has changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// The folder a copier meets in the tests of its callers' environments: src holding `source`,
// dst and out holding "keep me\n", sparse (64 MiB, one hole), a FIFO fifo, a symbolic link
// dangling that points nowhere, and image (4096 bytes) for a loop device.
void caller_folder(const std::filesystem::path& dir, const std::string& source);

// Replaces each "@loop" in `args` by a loop device over dir/image, set up in `loop`, and
// each "@alias" by a second node of that device. Returns "" when done, else why it cannot be
// (the test skips).
std::string attach_devices(const std::filesystem::path& dir, std::vector<std::string>& args,
                           std::optional<LoopDevice>& loop);

// Checks that a folder holds exactly what `before` recorded: nothing changed, nothing made.
void expect_unchanged(const std::filesystem::path& dir, const std::map<std::string, std::string>& before);

// Runs a command line with /bin/sh, as popen(3) does: its standard output, read to the end,
// and its wait status (-1 if it could not be started).
struct Command {
    std::string out;
    int status = -1;
};
Command command(const std::string& line);

// File helpers for fixtures.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// A file of `size` zero bytes that takes no room on disk: one hole.
void sparse_file(const std::filesystem::path& path, std::uintmax_t size);
// Bytes that differ at every position modulo a large prime, so a misplaced block shows.
std::string pattern(std::size_t size, unsigned seed = 1);

// A time as the programs print it, seconds with two decimals.
inline const std::string time_re = "[0-9]+\\.[0-9]{2}";
// A regex of `pattern` with each '@' standing for a printed time.
std::regex with_times(const std::string& pattern);
// The times printed on a line, each followed by " s", in order.
std::vector<double> times_in(const std::string& line);

// Lines of a text, split at line feeds (a last line without line feed included).
std::vector<std::string> split_lines(const std::string& text);

// One event line of timeline --threads: "+T TID WORD DETAILS".
struct Ev {
    double t;
    int tid;
    std::string word;
    std::string details;
};

// A run of timeline --threads, its events parsed.
struct Trace {
    Result r;
    std::vector<Ev> events;
    int pid = 0;  // the program's process, from its "start"

    std::vector<Ev> of(int tid) const;
    std::vector<Ev> named(const std::string& word) const;
    // The threads main made, in order, without the runtime's own.
    std::vector<int> threads() const;
    // Index of the first event of `tid` with `word` (and details starting with `prefix`).
    std::size_t find(int tid, const std::string& word, const std::string& prefix = "") const;
};

// timeline --threads ARGS... (a minute's patience unless `o` says otherwise); every line of
// its standard output must be an event line, in time order, the first the program's start.
Trace traced(const std::vector<std::string>& args, Options o = {});

}  // namespace harness
