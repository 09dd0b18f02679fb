/*
 * Starts a built program through fork and execve, polls its output streams until they close or its
 * process group is dead, and returns the outcome as a Result. Options shape the environment,
 * argument vector, limits and standard output before the exec; the parent then reaps the child,
 * sends the stop and timeout signals, and timestamps output in one loop. The fixture classes
 * acquire a folder, FIFO, mount or loop device in the constructor and release it in the
 * destructor. Several report missing privileges through a flag, so that a test can skip. The trace
 * functions run one program and turn its event lines into records that can be searched.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#ifndef PROGRAM_DIR
#error "PROGRAM_DIR must name the folder of the built programs"
#endif
#ifndef FAULT_LIBRARY
#error "FAULT_LIBRARY must name the fault-injection library"
#endif
#ifndef FAULT_MALLOC_LIBRARY
#error "FAULT_MALLOC_LIBRARY must name the allocation fault library"
#endif
#ifndef LAUNCHER
#error "LAUNCHER must name the test launcher"
#endif
#ifndef PROGRAM_SANITIZER
#define PROGRAM_SANITIZER ""
#endif

extern char** environ;

namespace harness {

namespace {

using clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a run shifts no timestamp.
double seconds_since(clock::time_point start)
{
    return std::chrono::duration<double>(clock::now() - start).count();
}

// Reads errno, so it must directly follow the call that failed. It serves the parent side; the
// forked child reports failure through _exit instead of throwing.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The environment of the child: ours, the sanitizer settings the runs need, then the extras.
std::vector<std::string> child_environment(const Options& options)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // Replaces the variable if it exists, else appends it, so a later call wins. The compared name
    // includes the '=': "A=1" replaces "A=0" but leaves "AB=0" alone. An entry therefore needs an
    // '='.
    auto set = [&env](const std::string& entry) {
        auto name = entry.substr(0, entry.find('=') + 1);
        for (auto& e : env)
            if (e.compare(0, name.size(), name) == 0) {
                e = entry;
                return;
            }
        env.push_back(entry);
    };
    // Threads left running on purpose are no leak; no 1 s pause at exit; a report fails the run.
    set("TSAN_OPTIONS=report_thread_leaks=0:atexit_sleep_ms=0:halt_on_error=1");
    // The fault library is loaded ahead of the sanitizer runtime on purpose.
    set("ASAN_OPTIONS=verify_asan_link_order=0:abort_on_error=0");
    set("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1");
    // An LD_PRELOAD inherited from the test's environment is replaced, not extended. The
    // allocation library joins the list, after a colon, when a FAULT_MALLOC_SIZE entry asks for
    // it.
    if (!options.faults.empty()) {
        std::string preload = std::string("LD_PRELOAD=") + FAULT_LIBRARY;
        for (const auto& f : options.faults)
            if (f.rfind("FAULT_MALLOC_SIZE=", 0) == 0)
                preload += std::string(":") + FAULT_MALLOC_LIBRARY;
        set(preload);
    }
    // Faults go in before the extras, so an entry of options.env can override a fault, the
    // sanitizer settings or the preload list.
    for (const auto& f : options.faults)
        set(f);
    for (const auto& e : options.env)
        set(e);
    return env;
}

// Runs in the child between fork and exec. Soft and hard limit are set alike, so an unprivileged
// program cannot raise its own. _exit skips the exit handlers and stdio buffers copied from the
// test process.
void set_limit(int resource, rlim_t value)
{
    rlimit limit{value, value};
    if (setrlimit(resource, &limit) != 0)
        _exit(126);
}

}  // namespace

std::filesystem::path program(const std::string& name)
{
    return std::filesystem::path(PROGRAM_DIR) / name;
}

std::string sanitizer()
{
    return PROGRAM_SANITIZER;
}

// Blocks until the program has ended. Throws if the pipes, the terminal, the fork or poll fail; a
// setup failure in the child shows up as exit status 126 or 127 instead.
Result run(const std::string& name, const Options& options)
{
    // argv and envp hold bare pointers into path, env and options, so these strings must stay
    // alive and unmodified until execve. The vectors are filled before the fork, which leaves the
    // child no allocation to do.
    std::string path = program(name).string();
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> argv;
    // With launcher {"-x", "1"} the command becomes LAUNCHER -x 1 PATH ARGS, and argv[0] is then
    // the launcher that execve starts.
    if (!options.launcher.empty()) {
        argv.push_back(const_cast<char*>(LAUNCHER));
        for (const auto& a : options.launcher)
            argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : options.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];  // out[0]: our end, out[1]: the program's stdout
    if (options.pty) {
        if (openpty(&out[0], &out[1], nullptr, nullptr, nullptr) != 0)
            fail("openpty");
        termios tio{};
        tcgetattr(out[1], &tio);
        cfmakeraw(&tio);  // no \n -> \r\n, no echo
        tcsetattr(out[1], TCSANOW, &tio);
        // openpty takes no close-on-exec flag, so our end is marked here; otherwise the program
        // would inherit it.
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    int err[2];
    // Close-on-exec covers the original descriptors only. The copies dup2 makes at 1 and 2 do not
    // carry the flag, so they are what the program keeps.
    if (pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");

    // Taken before the fork, so the recorded times include process creation and exec.
    const auto start = clock::now();
    pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        // Makes the child leader of a new group whose id is its pid; the parent's kill(-pid)
        // depends on that to reach its descendants too.
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        if (options.address_space)
            set_limit(RLIMIT_AS, *options.address_space);
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG; under the default action
        // the signal ends the program.
        if (options.file_size) {
            // An ignored signal stays ignored across exec.
            signal(SIGXFSZ, options.sigxfsz_default ? SIG_DFL : SIG_IGN);
            set_limit(RLIMIT_FSIZE, *options.file_size);
        }
        if (options.umask)
            ::umask(*options.umask);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails, since on success it does not return.
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so the group exists before we may signal it
    // The parent must give up its copies of the write ends, or it would itself keep the streams
    // open and never read end of file.
    close(out[1]);
    close(err[1]);

    Result r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    bool open_fd[2] = {true, true};
    bool reaped = false;
    // Does one read for stream i (0 is stdout, 1 is stderr). A chunk is therefore what one read
    // returned, at most 64 KiB, and need not match one write of the program.
    auto drain = [&](int i) {
        char buf[65536];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            if (i == 0) {
                r.out.append(buf, static_cast<std::size_t>(got));
                r.chunks.push_back({seconds_since(start), std::string(buf, static_cast<std::size_t>(got))});
            } else {
                r.err.append(buf, static_cast<std::size_t>(got));
            }
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            open_fd[i] = false;  // end of file, or EIO from a pty whose last writer has gone
            // poll skips negative descriptors and clears their revents. The real descriptor stays
            // in out or err, to be closed at the end.
            fds[i].fd = -1;
        }
    };

    // Exit and end of file are tracked apart, as either can come first: a program may close its
    // output early, and a descendant may hold it open after the program ended.
    while (!reaped || open_fd[0] || open_fd[1]) {
        if (!reaped) {
            int wstatus;
            pid_t done = waitpid(pid, &wstatus, WNOHANG);
            if (done == pid) {
                reaped = true;
                r.elapsed = seconds_since(start);
                r.exited = WIFEXITED(wstatus);
                // An exit with 3 gives exited true, status 3, signal 0; a death by SIGKILL gives
                // exited false, status -1, signal 9.
                r.status = r.exited ? WEXITSTATUS(wstatus) : -1;
                r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
                kill(-pid, SIGKILL);  // whatever the program left behind in its group
            } else {
                double now = seconds_since(start);
                // The stopped flag makes this a single signal. The timeout still applies: with
                // stop_after 2 and timeout 30, a program that ignores the signal gets it at 2 s
                // and SIGKILL at 30 s.
                if (options.stop_after > 0 && !r.stopped && now >= options.stop_after) {
                    r.stopped = true;
                    kill(-pid, options.stop_signal);
                }
                if (now >= options.timeout && !r.timed_out) {
                    // The loop goes on after the kill, so the child is still reaped and output
                    // already in the pipes is still collected.
                    r.timed_out = true;
                    kill(-pid, SIGKILL);
                }
            }
        }
        // Without this check the last pass would wait 200 ms in poll with no descriptor left to
        // watch.
        if (reaped && !open_fd[0] && !open_fd[1])
            break;
        // The 5 ms wait bounds how late an exit, stop or timeout is noticed while no output
        // arrives. After the exit, 200 ms is the quiet time allowed for leftover output.
        int ready = poll(fds, 2, reaped ? 200 : 5);
        if (ready < 0 && errno != EINTR)
            fail("poll");
        // A descendant that moved to another group survives the kill and may hold a pipe open;
        // leaving here keeps the run from waiting for it.
        if (ready == 0 && reaped)
            break;  // the group is dead; nothing more can come
        // POLLHUP counts too, because a pipe that is empty and has no writer may report it without
        // POLLIN; the read then returns 0 and closes the stream.
        for (int i = 0; i < 2; ++i)
            if (open_fd[i] && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                drain(i);
    }
    close(out[0]);
    close(err[0]);
    return r;
}

Options in(const std::filesystem::path& dir, std::vector<std::string> args)
{
    Options o;
    o.cwd = dir;
    o.args = std::move(args);
    return o;
}

Options Run::options() const
{
    Options o;
    o.pty = pty;
    o.args = args;
    return o;
}

void PrintTo(const Run& run, std::ostream* os)
{
    *os << run.name;
}

// With the text "No space left on device" and program p this gives "p: write error: No space left
// on device"; with a null text just "p: write error". Both end in a line feed.
std::string Lost::report(const std::string& program) const
{
    return program + ": write error" + (text ? std::string(": ") + text : "") + "\n";
}

void PrintTo(const Lost& lost, std::ostream* os)
{
    *os << lost.name;
}

// For due 1 the accepted range is 0.6 to 2.2. For due 0 the upper bound tightens to 0.8, below one
// second, so output delayed by a one-second sleep fails.
void expect_at(double t, double due, const std::string& what)
{
    EXPECT_GE(t, due - 0.4) << what;
    EXPECT_LE(t, due == 0 ? 0.8 : due + 1.2) << what;
}

// Status 1 alone would prove nothing, since freespawn also exits with 1 when its join fails; the
// exact message is what shows that the injected fault was hit.
bool fault_library_loads()
{
    Options o;
    o.faults = {"FAULT_PTHREAD_CREATE=1"};
    o.timeout = 20;
    Result r = run("freespawn", o);
    return r.exited && r.status == 1 && r.err == "pthread_create error:Resource temporarily unavailable\n";
}

// A line may span chunks and takes the time of the chunk with its line feed: "ab" at 0.1 and
// "c\nd" at 0.5 give "abc" at 0.5 and "d" at 0.5.
std::vector<Line> Result::lines() const
{
    std::vector<Line> result;
    std::string current;
    double last = 0;
    for (const auto& c : chunks)
        for (char ch : c.data) {
            last = c.t;
            if (ch == '\n') {
                result.push_back({c.t, current});
                current.clear();
            } else {
                current += ch;
            }
        }
    if (!current.empty())
        result.push_back({last, current});
    return result;
}

// Skips whole chunks, reducing the index by their sizes. With chunks of 3 and 4 bytes, index 5
// becomes 2 and falls in the second; index 7 is past the end and throws.
double Result::time_of(std::size_t index) const
{
    for (const auto& c : chunks) {
        if (index < c.data.size())
            return c.t;
        index -= c.data.size();
    }
    throw std::out_of_range("no such byte of stdout");
}

TempDir::TempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "pthread_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable, and path_ is taken from
    // it only afterwards.
    if (!mkdtemp(templ.data()))
        fail("mkdtemp");
    path_ = templ;
}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal through its argument; an exception leaving
    // a destructor would end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

SmallDisk::SmallDisk(std::size_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk()
{
    // Runs before dir_ is destroyed, so the folder is unmounted before TempDir removes it.
    // MNT_DETACH takes the mount out of the tree even while a file on it is still open.
    if (mounted_)
        umount2(dir_.path().c_str(), MNT_DETACH);
}

namespace {

// Runs a shell command line of the fixtures; its output, without the last line feed.
std::optional<std::string> shell(const std::string& line)
{
    Command c = command(line + " 2>/dev/null");
    // Any nonzero wait status counts as failure, including a command ended by a signal or a shell
    // that could not be started.
    if (c.status != 0)
        return std::nullopt;
    if (!c.out.empty() && c.out.back() == '\n')
        c.out.pop_back();
    return c.out;
}

}  // namespace

FifoWriter::FifoWriter(const std::filesystem::path& path, const std::string& data)
{
    if (mkfifo(path.c_str(), 0644) != 0)
        fail("mkfifo");
    // Opened for reading and writing, which never waits for the other end on Linux.
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ == -1)
        fail("open fifo");
    // The descriptor is non-blocking, so data larger than the FIFO can hold ends in a short or
    // refused write and throws instead of hanging. Keeping fd_ open preserves the waiting bytes,
    // and a reader meets no end of file before the destructor.
    if (write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        fail("write fifo");
}

FifoWriter::~FifoWriter()
{
    if (fd_ != -1)
        close(fd_);
}

LoopDevice::LoopDevice(const std::filesystem::path& image)
{
    // With --show, losetup prints the device it chose, which becomes path_. On failure path_ stays
    // empty, and that is what attached() tests. The image path goes into single quotes, so it must
    // not contain one.
    if (auto dev = shell("losetup --find --show '" + image.string() + "'"))
        path_ = *dev;
}

LoopDevice::~LoopDevice()
{
    if (attached())
        shell("losetup --detach '" + path_ + "'");
}

Ext4Disk::Ext4Disk(std::size_t bytes)
{
    const std::string image = (dir_.path() / "image").string();
    const std::string mnt = (dir_.path() / "mnt").string();
    std::filesystem::create_directory(mnt);
    // The steps are chained with && because each needs the one before; mounted_ is true only if
    // the final mount succeeds.
    mounted_ = shell("truncate -s " + std::to_string(bytes) + " '" + image + "' && mkfs.ext4 -q '" + image +
                     "' && mount -o loop '" + image + "' '" + mnt + "'")
                   .has_value();
}

Ext4Disk::~Ext4Disk()
{
    // As with SmallDisk, this comes before the destruction of dir_, which holds both the mount
    // point and the image behind it.
    if (mounted_)
        shell("umount '" + (dir_.path() / "mnt").string() + "'");
}

std::uintmax_t Ext4Disk::free_bytes() const
{
    // The free field also counts blocks reserved for privileged users, so it can exceed what an
    // ordinary program may still write.
    return std::filesystem::space(dir_.path() / "mnt").free;
}

std::string device_alias(const std::string& device, const std::filesystem::path& node)
{
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return device + " is not a block device";
    // st_rdev is the number of the device the node stands for; st_dev would name the file system
    // that holds the node.
    if (mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev) != 0)
        return std::string("mknod: ") + std::strerror(errno);
    // mknod can succeed where device nodes are not usable, as on a nodev mount, so only a
    // successful open settles it.
    int fd = open(node.c_str(), O_RDONLY);
    if (fd == -1)
        return std::string("a node made by mknod cannot be opened here: ") + std::strerror(errno);
    close(fd);
    return "";
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // symlink_status does not follow links, so a dangling one is recorded like any other. A
        // FIFO is noted by kind and never opened, as reading it could block. Subfolders are not
        // descended into.
        const auto kind = e.symlink_status().type();
        std::string& what = entries[e.path().filename().string()];
        if (kind == std::filesystem::file_type::regular)
            what = read_file(e.path());
        else if (kind == std::filesystem::file_type::symlink)
            what = "link to " + std::filesystem::read_symlink(e.path()).string();
        else
            what = "kind " + std::to_string(static_cast<int>(kind));
    }
    return entries;
}

void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
}

void sparse_file(const std::filesystem::path& path, std::uintmax_t size)
{
    write_file(path, "");
    std::filesystem::resize_file(path, size);
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path.string());
    // The size is taken once, before reading: a file that shrinks meanwhile throws as a short
    // read, and bytes appended later are not returned.
    std::string bytes(std::filesystem::file_size(path), '\0');
    f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (f.gcount() != static_cast<std::streamsize>(bytes.size()))
        throw std::runtime_error("short read of " + path.string());
    return bytes;
}

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // With seed 1, bytes 0, 1 and 2 are 17, 148 and 28. The i / 251 term shifts each further block
    // of 251 bytes by one, so byte 251 is 18, not 17. The sequence repeats after 251 * 251 = 63001
    // bytes.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251 + seed * 17) % 251);
    return bytes;
}

// Characters other than '@' pass through as regex syntax, so a caller must escape a literal dot or
// parenthesis.
std::regex with_times(const std::string& pattern)
{
    std::string re;
    for (char c : pattern)
        re += c == '@' ? time_re : std::string(1, c);
    return std::regex(re);
}

std::vector<double> times_in(const std::string& line)
{
    std::vector<double> times;
    const std::regex re("(" + time_re + ") s");
    // "a 1.25 s, b 0.50 s" gives 1.25 and 0.5; a number without two decimals and " s" after it is
    // passed over.
    for (auto it = std::sregex_iterator(line.begin(), line.end(), re); it != std::sregex_iterator(); ++it)
        times.push_back(std::stod((*it)[1]));
    return times;
}

// "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line, and an empty text gives no
// lines.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type from = 0;
    while (from < text.size()) {
        auto nl = text.find('\n', from);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

Command command(const std::string& line)
{
    Command c;
    FILE* p = popen(line.c_str(), "r");
    if (!p)
        return c;
    char buf[4096];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;)
        c.out.append(buf, got);
    // This is a wait status, not an exit code: an exit with 1 is stored as 256 on Linux. Compare
    // it with 0 or decode it with the wait macros.
    c.status = pclose(p);
    return c;
}

// Needs a folder without these names, because mkfifo and create_symlink fail on an existing entry.
void caller_folder(const std::filesystem::path& dir, const std::string& source)
{
    write_file(dir / "src", source);
    write_file(dir / "dst", "keep me\n");
    write_file(dir / "out", "keep me\n");
    sparse_file(dir / "sparse", 64u << 20);
    if (mkfifo((dir / "fifo").c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
    std::filesystem::create_symlink("target", dir / "dangling");
    write_file(dir / "image", pattern(4096, 8));
}

std::string attach_devices(const std::filesystem::path& dir, std::vector<std::string>& args,
                           std::optional<LoopDevice>& loop)
{
    for (auto& a : args) {
        if (a.empty() || a[0] != '@')
            continue;
        // The first '@' argument sets up the device and later ones share it. The caller owns loop
        // and must keep it until the program using the paths has ended.
        if (!loop) {
            loop.emplace(dir / "image");
            if (!loop->attached())
                return "no privilege to set up a loop device";
        }
        if (a == "@alias") {
            // mknod refuses an existing name, so a folder can serve one "@alias" only. On an early
            // return the arguments before this one are already replaced.
            if (std::string why = device_alias(loop->path(), dir / "alias"); !why.empty())
                return "no second node for " + loop->path() + ": " + why;
            a = (dir / "alias").string();
        } else {
            a = loop->path();
        }
    }
    return "";
}

void expect_unchanged(const std::filesystem::path& dir, const std::map<std::string, std::string>& before)
{
    const auto after = snapshot(dir);
    for (const auto& [name, what] : before)
        EXPECT_TRUE(after.count(name) && after.at(name) == what) << name << " was changed";
    // The loop finds entries that changed or vanished; with those all present, a differing count
    // can only mean a new name.
    EXPECT_EQ(after.size(), before.size()) << "a file was made";
}

std::vector<Ev> Trace::of(int tid) const
{
    std::vector<Ev> out;
    for (const auto& e : events)
        if (e.tid == tid)
            out.push_back(e);
    return out;
}

std::vector<Ev> Trace::named(const std::string& word) const
{
    std::vector<Ev> out;
    for (const auto& e : events)
        if (e.word == word)
            out.push_back(e);
    return out;
}

std::vector<int> Trace::threads() const
{
    std::vector<int> out;
    // The main thread's tid equals the pid, so this keeps the creations it reported itself. The
    // details must begin with the new thread's number, or stoi throws.
    for (const auto& e : events)
        if (e.word == "thread" && e.tid == pid && e.details.find("runtime") == std::string::npos)
            out.push_back(std::stoi(e.details));
    return out;
}

std::size_t Trace::find(int tid, const std::string& word, const std::string& prefix) const
{
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].tid == tid && events[i].word == word && events[i].details.rfind(prefix, 0) == 0)
            return i;
    return std::string::npos;
}

Trace traced(const std::vector<std::string>& args, Options o)
{
    // "+0.012 4321 start" parses as time 0.012, tid 4321, word "start" and empty details.
    static const std::regex event_line(R"(\+(\d+\.\d{3}) ([1-9]\d*) ([a-z_]+)(?: (.*))?)");
    // Arguments already in o are discarded; the program's arguments come from args alone.
    o.args = {"--threads"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // The default value stands for "not set", so a timeout of exactly 30 given on purpose also
    // becomes 60.
    if (o.timeout == Options{}.timeout)
        o.timeout = 60;
    Trace t{run("timeline", o), {}, 0};
    for (const auto& line : split_lines(t.r.out)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, event_line)) << "not an event line: \"" << line << "\"";
        // A failed match leaves m empty: the line is reported above and left out, and parsing goes
        // on with the next.
        if (!m.empty())
            t.events.push_back({std::stod(m[1]), std::stoi(m[2]), m[3], m[4]});
    }
    for (std::size_t i = 1; i < t.events.size(); ++i)
        EXPECT_GE(t.events[i].t, t.events[i - 1].t) << "events out of order at " << i;
    // pid stays 0 when the first parsed event is not "start"; threads() would then find nothing.
    if (!t.events.empty() && t.events[0].word == "start")
        t.pid = t.events[0].tid;
    if (!t.r.out.empty()) {
        EXPECT_NE(t.pid, 0) << "the first event is not the program's start:\n" << t.r.out;
    }
    return t;
}

}  // namespace harness
