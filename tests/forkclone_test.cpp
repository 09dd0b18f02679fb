// forkclone as a user meets it: copies, argument and set-up failures, children that fail,
// sources of other kinds (FIFOs, /proc files, devices), parents that are not plain shells and
// what they hand it (closed descriptors, limits, a blocked signal, odd destinations).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

const std::string usage = "Enter like this please: ./a.out file_src file_dst [process number]\n";

// ---------------------------------------------------------------- copies

struct Copy {
    std::size_t size;
    std::string count;  // "" for the default of 5
};

void PrintTo(const Copy& c, std::ostream* os)
{
    *os << c.size << " bytes, count \"" << c.count << "\"";
}

const Copy copies[] = {
    {12, ""},          // blocks 2, 2, 2, 2, 4
    {100, "3"},        // 33, 33, 34
    {10, "4"},         // 2, 2, 2, 4
    {3, "10"},         // lowered to 3 children of 1 byte
    {1, "1"},
    {7, "1"},          // one child copies it all
    {0, ""},           // an empty file is copied too
    {1 << 20, ""},
    {(3 << 20) + 7, "7"},
    {100, "3x"},       // a count is read up to its first non-digit
};

class ForkcloneCopies : public testing::TestWithParam<Copy> {};

TEST_P(ForkcloneCopies, ByteForByteSilently)
{
    const Copy& c = GetParam();
    TempDir dir;
    const std::string source = pattern(c.size, 5);
    write_file(dir / "src", source);
    std::vector<std::string> args{"src", "dst"};
    if (!c.count.empty())
        args.push_back(c.count);

    Result r = run("forkclone", in(dir.path(), args));

    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "dst"), source);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ForkcloneCopies, testing::ValuesIn(copies), [](const auto& info) {
    return "bytes" + std::to_string(info.param.size) + "_children" +
           (info.param.count.empty() ? std::string("Default") : info.param.count);
});

TEST(Forkclone, LongerDestinationEndsAsLongAsTheSource)
{
    TempDir dir;
    write_file(dir / "src", pattern(1000, 3));
    write_file(dir / "dst", std::string(5000, 'x'));
    Result r = run("forkclone", in(dir.path(), {"src", "dst", "3"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "dst"), pattern(1000, 3));
}

TEST(Forkclone, NewDestinationHasMode0664)
{
    TempDir dir;
    write_file(dir / "src", pattern(300));
    Options o = in(dir.path(), {"src", "dst"});
    o.umask = 0;
    Result r = run("forkclone", o);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// A sparse source just over 2 GiB: sizes and offsets past 32 bits, checked at marker bytes.
TEST(ForkcloneLarge, SourceOverTwoGibibytes)
{
    if (sanitizer() == "thread")
        GTEST_SKIP() << "ThreadSanitizer shadows every byte a child copies: each child of this run "
                        "grew to over 3 GiB of memory and the kernel's OOM killer ended it";
    TempDir dir;
    const off_t size = (off_t{1} << 31) + 3 * 4096 + 123;
    const std::pair<off_t, char> markers[] = {
        {0, 'A'}, {(off_t{1} << 30) + 5, 'B'}, {(off_t{1} << 31) - 1, 'C'},
        {off_t{1} << 31, 'D'}, {size - 2, 'E'}, {size - 1, 'F'},
    };
    {
        int fd = open((dir / "src").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(ftruncate(fd, size), 0);
        for (auto [at, c] : markers)
            ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
        close(fd);
    }
    Options o = in(dir.path(), {"src", "dst"});
    o.timeout = 120;
    Result r = run("forkclone", o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::file_size(dir / "dst"), static_cast<std::uintmax_t>(size));
    int fd = open((dir / "dst").c_str(), O_RDONLY);
    ASSERT_NE(fd, -1);
    for (auto [at, c] : markers) {
        char got = 0;
        ASSERT_EQ(pread(fd, &got, 1, at), 1);
        EXPECT_EQ(got, c) << "at offset " << at;
    }
    char zero = 1;
    ASSERT_EQ(pread(fd, &zero, 1, (off_t{1} << 31) + 4096), 1);
    EXPECT_EQ(zero, 0);
    close(fd);
}

// ---------------------------------------------------------------- refused command lines

struct BadLine {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const BadLine& b, std::ostream* os)
{
    *os << b.name;
}

const BadLine bad_lines[] = {
    {"NoArgument", {}},
    {"OneArgument", {"src"}},
    {"FourArguments", {"src", "dst", "3", "extra"}},
    {"ZeroChildren", {"src", "dst", "0"}},
    {"NegativeChildren", {"src", "dst", "-2"}},
    {"CountNotANumber", {"src", "dst", "abc"}},
    {"CountPastIntRange", {"src", "dst", "4294967297"}},   // would wrap around to 1
    {"CountFarPastRange", {"src", "dst", "99999999999"}},
};

class ForkcloneUsage : public testing::TestWithParam<BadLine> {};

TEST_P(ForkcloneUsage, PrintsUsageAndTouchesNothing)
{
    TempDir dir;
    write_file(dir / "src", pattern(100));
    Result r = run("forkclone", in(dir.path(), GetParam().args));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir / "dst"));
    EXPECT_EQ(read_file(dir / "src"), pattern(100));
}

INSTANTIATE_TEST_SUITE_P(Lines, ForkcloneUsage, testing::ValuesIn(bad_lines),
                         ByName());

// ---------------------------------------------------------------- set-up failures

struct SetupFailure {
    const char* name;
    std::string src;
    std::string dst;
    std::vector<std::string> faults;
    std::optional<rlim_t> file_size;
    std::string err;     // the whole of stderr
    bool dst_created;
};

void PrintTo(const SetupFailure& f, std::ostream* os)
{
    *os << f.name;
}

const SetupFailure setup_failures[] = {
    {"MissingSource", "nosuch", "dst", {}, {}, "open dict.txt err: No such file or directory\n", false},
    {"DestinationInMissingFolder", "src", "nodir/dst", {}, {}, "open dict.cp err: No such file or directory\n", false},
    {"SourceStatFails", "src", "dst", {"FAULT_FSTAT=1"}, {}, "fstat err: Input/output error\n", false},
    {"DestinationStatFails", "src", "dst", {"FAULT_FSTAT=2"}, {}, "fstat err: Input/output error\n", true},
    {"DestinationOverFileSizeLimit", "src", "dst", {}, 1000, "truncate fd_dst err: File too large\n", false},
    {"SourceIsAFolder", "folder", "dst", {}, {}, "mmap src err: No such device\n", false},
    {"DiskFull", "src", "dst", {"FAULT_FALLOCATE=1"}, {}, "fallocate fd_dst err: No space left on device\n", true},
};

class ForkcloneSetup : public testing::TestWithParam<SetupFailure> {};

TEST_P(ForkcloneSetup, ReportsAndFails)
{
    const SetupFailure& f = GetParam();
    TempDir dir;
    write_file(dir / "src", pattern(5000));
    fs::create_directory(dir / "folder");
    Options o = in(dir.path(), {f.src, f.dst});
    o.faults = f.faults;
    o.file_size = f.file_size;

    Result r = run("forkclone", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(r.out, "");
    if (f.dst[0] != '/') {
        EXPECT_EQ(fs::exists(dir / f.dst), f.dst_created);
    }
    EXPECT_EQ(read_file(dir / "src"), pattern(5000));
}

INSTANTIATE_TEST_SUITE_P(Steps, ForkcloneSetup, testing::ValuesIn(setup_failures),
                         ByName());

// A real full disk: reported before any child runs, instead of a child killed by SIGBUS.
TEST(Forkclone, FullDiskIsReportedBeforeTheCopy)
{
    SmallDisk disk(1 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no privilege to mount a small tmpfs";
    TempDir dir;
    write_file(dir / "src", pattern(3 << 20));
    Options o = in(dir.path(), {"src", (disk / "dst").string()});
    o.faults = {"FAULT_CHILD_DIE=1+"};  // a child that ran would show as a "child err" line
    Result r = run("forkclone", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fallocate fd_dst err: No space left on device\n");
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------- children

// Each child dawdles before its memcpy: a parent that did not wait for the children it made
// would end first, and the harness would then kill them with their blocks uncopied.
TEST(Forkclone, FailedForkStillReapsTheChildrenMade)
{
    TempDir dir;
    const std::size_t size = 50000;
    const std::string source = pattern(size, 9);
    write_file(dir / "src", source);
    Options o = in(dir.path(), {"src", "dst", "5"});
    o.faults = {"FAULT_FORK=3", "FAULT_CHILD_SLEEP=300"};

    Result r = run("forkclone", o);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fork err: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out, "");
    EXPECT_GE(r.elapsed, 0.3) << "the parent did not wait";
    const std::string copy = read_file(dir / "dst");
    ASSERT_EQ(copy.size(), size);
    const std::size_t bs = size / 5;
    EXPECT_TRUE(copy.compare(0, 2 * bs, source, 0, 2 * bs) == 0) << "blocks 0 and 1 were made and copied";
    EXPECT_EQ(copy.find_first_not_of('\0', 2 * bs), std::string::npos) << "no child was made for blocks 2 to 4";
}

// A successful run, too, ends only after its slowest child.
TEST(Forkclone, ParentWaitsForEveryChild)
{
    TempDir dir;
    const std::string source = pattern(50000, 8);
    write_file(dir / "src", source);
    Options o = in(dir.path(), {"src", "dst"});
    o.faults = {"FAULT_CHILD_SLEEP=300"};
    Result r = run("forkclone", o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.elapsed, 0.3);
    EXPECT_EQ(read_file(dir / "dst"), source);
}

TEST(Forkclone, ChildKilledIsReportedAsAFailure)
{
    TempDir dir;
    const std::string source = pattern(50000, 4);
    write_file(dir / "src", source);
    Options o = in(dir.path(), {"src", "dst", "4"});
    o.faults = {"FAULT_CHILD_DIE=2"};

    Result r = run("forkclone", o);

    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex("child err: process [0-9]+ killed by signal 9 \\(Killed\\)\n")))
        << r.err;
    EXPECT_EQ(r.out, "");
    const std::string copy = read_file(dir / "dst");
    const std::size_t bs = 50000 / 4;
    EXPECT_TRUE(copy.compare(0, bs, source, 0, bs) == 0);
    EXPECT_EQ(copy.substr(bs, bs), std::string(bs, '\0')) << "the killed child's block stays empty";
    EXPECT_TRUE(copy.compare(2 * bs, 2 * bs, source, 2 * bs, 2 * bs) == 0);
}

// A count far beyond the process limit, under a real one: RLIMIT_NPROC, which counts every
// process (and thread) of a user, enforced for an ordinary user only, so the run drops to a
// user id of its own with setpriv(1). Children that have ended are reaped while the rest
// are forked, at most 64 left unreaped at once (65 processes with the parent): under a
// limit of 80 all 3000 children are made, one after another, and the copy is whole. Under
// a limit of 40, too low for the 64, a fork fails as it always did: the blocks of the
// children not made stay zero bytes.
struct ProcessLimit {
    const char* name;
    int nproc;
    int status;
    std::string err;
};

void PrintTo(const ProcessLimit& row, std::ostream* os)
{
    *os << row.name;
}

class ForkcloneProcessLimit : public testing::TestWithParam<ProcessLimit> {};

TEST_P(ForkcloneProcessLimit, CountBeyondTheLimit)
{
    const ProcessLimit& row = GetParam();
    if (geteuid() != 0 || harness::command("command -v setpriv && command -v prlimit").status != 0)
        GTEST_SKIP() << "needs root, setpriv(1) and prlimit(1) to run as a user of its own";
    // A user id of this test's own (no account has it), so that no other process counts
    // against its limit.
    uid_t uid = 61000 + static_cast<uid_t>(getpid() % 3000);
    while (getpwuid(uid))
        ++uid;
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    const std::size_t size = 300000;
    const std::string source = pattern(size, 11);
    write_file(dir / "src", source);
    const std::string id = std::to_string(uid);
    // Under ThreadSanitizer each child runs the sanitizer's background thread beside its own
    // (ls /proc/CHILD/task lists two), and threads count against RLIMIT_NPROC too: 64
    // children then hold up to 129 tasks, and a limit of 80 failed a fork in 1 run of 15.
    // The row that must succeed gets room for two tasks a child there.
    const int nproc = row.status == 0 && harness::sanitizer() == "thread" ? 2 * row.nproc : row.nproc;
    const std::string line = "cd '" + dir.path().string() + "' && TSAN_OPTIONS=atexit_sleep_ms=0 timeout 60 setpriv --reuid=" +
                             id + " --regid=" + id + " --clear-groups prlimit --nproc=" + std::to_string(nproc) +
                             " '" + program("forkclone").string() + "' src dst 3000 2>&1";
    const auto [out, status] = harness::command(line);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), row.status) << out;
    EXPECT_EQ(out, row.err);
    const std::string copy = read_file(dir / "dst");
    ASSERT_EQ(copy.size(), size);
    const std::size_t bs = size / 3000;
    EXPECT_EQ(copy.compare(0, bs, source, 0, bs), 0) << "the first child copied its block";
    if (row.status == 0)
        EXPECT_TRUE(copy == source) << "the copy differs";
    else
        EXPECT_EQ(copy.substr(size - bs), std::string(bs, '\0')) << "the last block had no child";
}

const ProcessLimit process_limits[] = {
    {"ChildrenReapedAsTheyGo", 80, 0, ""},
    {"LimitBelowTheChildrenAtOnce", 40, 1, "fork err: Resource temporarily unavailable\n"},
};

INSTANTIATE_TEST_SUITE_P(, ForkcloneProcessLimit, testing::ValuesIn(process_limits), ByName());

// Too many children for a table of their process ids: refused before the destination is
// opened. The fault library refuses every fork as well, so that no run can fork without end.
TEST(Forkclone, ChildTableTooLargeForTheAddressSpace)
{
    if (!sanitizer().empty())
        GTEST_SKIP() << "an address-space limit leaves a sanitizer no room for its shadow memory";
    TempDir dir;
    sparse_file(dir / "src", 100000000);
    Options o = in(dir.path(), {"src", "dst", "100000000"});  // 400 MB of process ids
    o.address_space = 256u << 20;
    o.faults = {"FAULT_FORK=1+"};
    Result r = run("forkclone", o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "malloc err: Cannot allocate memory\n");
    EXPECT_FALSE(fs::exists(dir / "dst"));
}

// ---------------------------------------------------------------- sources of other kinds

// Inputs whose size says nothing of their content: each is refused before the destination
// is touched, which keeps what it held.
struct OddInput {
    const char* name;
    std::string src;
    std::string err;
};

const OddInput odd_inputs[] = {
    {"FifoWithAWriter", "fifo", "open dict.txt err: source is not a regular file\n"},
    {"FifoWithoutAWriter", "lonely", "open dict.txt err: source is not a regular file\n"},
    {"ProcFileOfSizeZero", "/proc/version", "fstat err: source claims 0 bytes but has content\n"},
    {"ProcFileThatCannotBeRead", "/proc/self/mem", "read dict.txt err: Input/output error\n"},
    {"EndlessDevice", "/dev/zero", "open dict.txt err: source is not a regular file\n"},
    {"FolderWithExistingDestination", "folder", "mmap src err: No such device\n"},
};

void PrintTo(const OddInput& c, std::ostream* os)
{
    *os << c.name;
}

class ForkcloneOddInput : public testing::TestWithParam<OddInput> {};

TEST_P(ForkcloneOddInput, RefusedWithTheDestinationKept)
{
    const OddInput& c = GetParam();
    TempDir dir;
    write_file(dir / "dst", "keep me\n");
    fs::create_directory(dir / "folder");
    FifoWriter writer(dir / "fifo", "hello\n");
    ASSERT_EQ(mkfifo((dir / "lonely").c_str(), 0644), 0);  // opening it to read would wait
    Options o = in(dir.path(), {c.src, "dst"});
    o.timeout = 20;

    Result r = run("forkclone", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (hung)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "dst"), "keep me\n");
}

INSTANTIATE_TEST_SUITE_P(Inputs, ForkcloneOddInput, testing::ValuesIn(odd_inputs), ByName());

// A block device has no st_size; its size comes from the device, and it is copied whole.
// If the device will not tell its size, nothing is copied and the destination is kept.
struct BlockDevice {
    const char* name;
    std::vector<std::string> faults;
    std::string err;  // "" for a copy
};

const BlockDevice block_devices[] = {
    {"CopiedWhole", {}, ""},
    {"SizeUnknown", {"FAULT_IOCTL=1"}, "fstat err: Inappropriate ioctl for device\n"},
};

void PrintTo(const BlockDevice& c, std::ostream* os)
{
    *os << c.name;
}

class ForkcloneBlockDevice : public testing::TestWithParam<BlockDevice> {};

TEST_P(ForkcloneBlockDevice, CopiedOrRefused)
{
    const BlockDevice& c = GetParam();
    TempDir dir;
    const std::string image = pattern(512 * 129, 6);  // a device is a whole number of sectors
    write_file(dir / "image", image);
    write_file(dir / "dst", "keep me\n");
    LoopDevice dev(dir / "image");
    if (!dev.attached())
        GTEST_SKIP() << "no privilege to set up a loop device";
    Options o = in(dir.path(), {dev.path(), "dst", "3"});
    o.faults = c.faults;
    Result r = run("forkclone", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(read_file(dir / "dst"), c.err.empty() ? image : "keep me\n");
}

INSTANTIATE_TEST_SUITE_P(Devices, ForkcloneBlockDevice, testing::ValuesIn(block_devices), ByName());

// Another program cuts the source while the children wait to copy it: each child's first
// load from the lost pages raises SIGBUS, and the parent reports every child so killed.
TEST(Forkclone, SourceCutDuringTheCopyIsReported)
{
    TempDir dir;
    write_file(dir / "src", pattern(1 << 20));
    Options o = in(dir.path(), {"src", "dst", "3"});
    o.faults = {"FAULT_CHILD_SLEEP=1500"};
    // A sanitizer would catch the signal and end the child with a report and a status.
    o.env = {"ASAN_OPTIONS=verify_asan_link_order=0:abort_on_error=0:handle_sigbus=0",
             "TSAN_OPTIONS=report_thread_leaks=0:atexit_sleep_ms=0:halt_on_error=1:handle_sigbus=0"};
    std::thread cutter([&dir] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fs::resize_file(dir / "src", 0);
    });
    Result r = run("forkclone", o);
    cutter.join();
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    const std::regex bus("child err: process [0-9]+ killed by signal 7 \\(Bus error\\)");
    const auto lines = split_lines(r.err);
    EXPECT_EQ(lines.size(), 3u) << r.err;
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, bus)) << line;
}

// A real ext4 that cannot hold the copy: the blocks allocated before the failure are given
// back, so the failed copy does not leave the disk full.
TEST(Forkclone, FullExt4GetsItsSpaceBack)
{
    Ext4Disk disk(64 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no privilege to make and loop-mount an ext4 image";
    TempDir dir;
    sparse_file(dir / "src", 1u << 30);  // 1 GiB that takes no room
    const std::uintmax_t before = disk.free_bytes();
    Options o = in(dir.path(), {"src", (disk / "dst").string()});
    o.faults = {"FAULT_CHILD_DIE=1+"};  // a child that ran would show as a "child err" line
    Result r = run("forkclone", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fallocate fd_dst err: No space left on device\n");
    EXPECT_EQ(fs::file_size(disk / "dst"), 0u);
    EXPECT_GE(disk.free_bytes() + (64 << 10), before) << "blocks kept by the failed allocation";
}

// ---------------------------------------------------------------- parents of other kinds

// The process forkclone runs in may have a child it did not make (a shell that forked, then
// exec'd it), or may have SIGCHLD ignored: the parent must still wait for exactly its own
// children, which end here one after another (the last after 0.9 s), and judge each by its
// own status. A parent that counted the stranger as one of its own would end before its
// last child.
struct Parent {
    const char* name;
    std::vector<std::string> launcher;
    std::vector<std::string> faults;
    int status;
    std::string err;  // a regular expression for the whole of stderr
};

const Parent parents[] = {
    {"LeftAChildBehind", {"-c"}, {"FAULT_CHILD_STAGGER=300"}, 0, ""},
    {"LeftAChildBehindAndOwnChildDies", {"-c"}, {"FAULT_CHILD_STAGGER=300", "FAULT_CHILD_DIE=3"}, 1,
     "child err: process [0-9]+ killed by signal 9 \\(Killed\\)\n"},
    {"IgnoresSigchld", {"-i"}, {"FAULT_CHILD_STAGGER=300"}, 0, ""},
};

void PrintTo(const Parent& c, std::ostream* os)
{
    *os << c.name;
}

class ForkcloneParent : public testing::TestWithParam<Parent> {};

TEST_P(ForkcloneParent, WaitsForItsOwnChildren)
{
    const Parent& c = GetParam();
    TempDir dir;
    const std::string source = pattern(60000, 2);
    write_file(dir / "src", source);
    Options o = in(dir.path(), {"src", "dst", "3"});
    o.launcher = c.launcher;
    o.faults = c.faults;

    Result r = run("forkclone", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    if (c.status == 0) {
        EXPECT_GE(r.elapsed, 0.9) << "ended before its last child";
    }
    const std::string copy = read_file(dir / "dst");
    ASSERT_EQ(copy.size(), source.size());
    const std::size_t bs = source.size() / 3;
    EXPECT_TRUE(copy.compare(0, 2 * bs, source, 0, 2 * bs) == 0) << "blocks of the first two children";
    if (c.status == 0) {
        EXPECT_EQ(copy, source);
    } else {
        EXPECT_EQ(copy.substr(2 * bs), std::string(source.size() - 2 * bs, '\0')) << "the killed child's block";
    }
}

INSTANTIATE_TEST_SUITE_P(Parents, ForkcloneParent, testing::ValuesIn(parents), ByName());

// ---------------------------------------------------------------- the environment it is started in

// What the caller hands the program: closed descriptors, resource limits, a blocked signal,
// files that are not what their names say. The folder holds "src" (60000 bytes), "dst"
// and "out" holding "keep me\n", "sparse" (64 MiB, one hole), "fifo", "dangling" (a link to a missing
// "target") and "image" (4096 bytes); "@loop" stands for a loop device over "image" and
// "@alias" for a second node of that device.
// A refusal must leave every file of the folder as it was. With -z the launcher stops the
// parent after 0.5 s, cuts "src" to 0 bytes and continues it; the children, made at once
// but held back 1.5 s by the fault library, then meet the cut.
struct Environment {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> launcher = {};
    std::vector<std::string> faults = {};
    std::string err;                           // a regular expression for the whole of stderr
    std::optional<rlim_t> file_size = {};      // RLIMIT_FSIZE, with SIGXFSZ at its default
    bool sigxfsz_ignored = false;              //   or ignored
    std::optional<rlim_t> address_space = {};  // RLIMIT_AS
};

const std::string not_a_file = "open dict\\.cp err: destination is not a regular file\n";
const std::string same_file = "open dict\\.cp err: source and destination are the same file\n";
const std::string killed_by_sigbus = "child err: process [0-9]+ killed by signal 7 \\(Bus error\\)\n";

const Environment environments[] = {
    // The file opened next would get descriptor 2, and the refusal be written into it.
    {.name = "OutputAndErrorClosedOnTheSameFile", .args = {"src", "src"}, .launcher = {"-x", "1", "-x", "2"},
     .err = ""},
    {.name = "FileSizeLimit", .args = {"src", "dst"}, .err = "truncate fd_dst err: File too large\n",
     .file_size = 1000},
    {.name = "FileSizeLimitWithSigxfszIgnored", .args = {"src", "dst"},
     .err = "truncate fd_dst err: File too large\n", .file_size = 1000, .sigxfsz_ignored = true},
    // A line that cannot be written is lost, but must not turn into a death by a signal: a
    // refusal into a file ("out", 8 bytes) at the file-size limit, the usage line into a
    // pipe whose reader has gone.
    {.name = "MessageIntoAFileAtTheSizeLimit", .args = {"src", "dangling"}, .launcher = {"-e", "out"},
     .err = "", .file_size = 8},
    {.name = "UsageIntoAReaderThatQuit", .args = {"src"}, .launcher = {"-p", "0"}, .err = ""},
    // A fault's SIGBUS is delivered through a blocked mask as its default action: each child
    // is killed by it, and reported.
    {.name = "SigbusBlocked", .args = {"src", "dst", "3"}, .launcher = {"-b", "-z", "0.5", "src"},
     .faults = {"FAULT_CHILD_SLEEP=1500"}, .err = "(" + killed_by_sigbus + "){3}"},
    {.name = "DeviceByASecondNode", .args = {"@loop", "@alias"}, .err = same_file},
    {.name = "LoopDeviceOntoItsFile", .args = {"@loop", "image"}, .err = same_file},
    // Room for the source's mapping but not for the destination's as well.
    {.name = "AddressSpaceForOneMapping", .args = {"sparse", "dst"}, .err = "mmap src err: Cannot allocate memory\n",
     .address_space = 100000 * 1024},
    {.name = "DanglingSymlink", .args = {"src", "dangling"},
     .err = "open dict\\.cp err: not writing through dangling symlink\n"},
    {.name = "FifoDestination", .args = {"src", "fifo"}, .err = not_a_file},
    {.name = "DevNullDestination", .args = {"src", "/dev/null"}, .err = not_a_file},
    {.name = "DeviceDestination", .args = {"src", "@loop"}, .err = not_a_file},
};

void PrintTo(const Environment& c, std::ostream* os)
{
    *os << c.name;
}

class ForkcloneEnvironment : public testing::TestWithParam<Environment> {};

TEST_P(ForkcloneEnvironment, RefusedWithEverythingKept)
{
    const Environment& c = GetParam();
    if (c.address_space && !sanitizer().empty())
        GTEST_SKIP() << "an address-space limit leaves a sanitizer no room for its shadow memory";
    TempDir dir;
    caller_folder(dir.path(), pattern(60000, 7));
    std::optional<LoopDevice> loop;
    std::vector<std::string> args = c.args;
    if (std::string why = attach_devices(dir.path(), args, loop); !why.empty())
        GTEST_SKIP() << why;
    const auto before = snapshot(dir.path());
    Options o = in(dir.path(), args);
    o.launcher = c.launcher;
    o.faults = c.faults;
    o.file_size = c.file_size;
    o.sigxfsz_default = !c.sigxfsz_ignored;
    o.address_space = c.address_space;
    // A sanitizer would catch a child's SIGBUS and end it with a report and a status.
    o.env = {"ASAN_OPTIONS=verify_asan_link_order=0:abort_on_error=0:handle_sigbus=0",
             "TSAN_OPTIONS=report_thread_leaks=0:atexit_sleep_ms=0:halt_on_error=1:handle_sigbus=0"};

    Result r = run("forkclone", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (hung)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.faults.empty()) {  // no child was made: nothing may have changed
        expect_unchanged(dir.path(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, ForkcloneEnvironment, testing::ValuesIn(environments), ByName());

// ---------------------------------------------------------------- one file, two names

struct SameFile {
    const char* name;
    std::string dst;
};

void PrintTo(const SameFile& s, std::ostream* os)
{
    *os << s.name;
}

const SameFile same_files[] = {
    {"SamePath", "src"},
    {"HardLink", "hard"},
    {"SymbolicLink", "soft"},
};

class ForkcloneSameFile : public testing::TestWithParam<SameFile> {};

TEST_P(ForkcloneSameFile, RefusedAndSourceKept)
{
    TempDir dir;
    write_file(dir / "src", pattern(3000));
    fs::create_hard_link(dir / "src", dir / "hard");
    fs::create_symlink("src", dir / "soft");
    Result r = run("forkclone", in(dir.path(), {"src", GetParam().dst}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "open dict.cp err: source and destination are the same file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "src"), pattern(3000));
}

INSTANTIATE_TEST_SUITE_P(Names, ForkcloneSameFile, testing::ValuesIn(same_files),
                         ByName());

}  // namespace
