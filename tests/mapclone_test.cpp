// mapclone as a user meets it: copies, the progress bar, argument and set-up failures, inputs
// of other kinds (FIFOs, /proc files, devices, standard output as the destination), and what
// its caller hands it (closed descriptors, limits, blocked signals, a reader that quits).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "harness.h"

using namespace harness;
namespace fs = std::filesystem;

namespace {

const std::string usage = "usage : cp src dst [thread_no]\n";

std::size_t count_of(const std::string& text, char c)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// ---------------------------------------------------------------- copies

struct Copy {
    std::size_t size;
    std::string count;     // "" for the default of 5
    std::size_t bar_min;   // "=" characters on the line
    std::size_t bar_max;
};

// Fewer than 49 bytes and exactly 49 bytes or 49 * 49 and more give exactly 50; between,
// the last poll may find the workers several units past the mark.
const Copy copies[] = {
    {100, "3", 50, 100 / 2 + 1},       // blocks 33, 33, 34
    {100, "", 50, 51},
    {12, "", 50, 50},                  // fewer bytes than one unit per "="
    {1, "1", 50, 50},
    {48, "5", 50, 50},
    {49, "5", 50, 50},
    {50, "5", 50, 51},
    {97, "2", 50, 98},
    {100, "200", 50, 51},              // more workers than bytes: the last holds them all
    {2401, "4", 50, 50},               // 49 * 49
    {30011, "7", 50, 50},
    {0, "", 50, 50},                   // an empty file is copied too
    {100, "4x", 50, 51},               // a count is read up to its first non-digit
};

void PrintTo(const Copy& c, std::ostream* os)
{
    *os << c.size << " bytes, count \"" << c.count << "\"";
}

class MapcloneCopies : public testing::TestWithParam<Copy> {};

TEST_P(MapcloneCopies, ByteForByteWithOneBar)
{
    const Copy& c = GetParam();
    TempDir dir;
    const std::string source = pattern(c.size);
    write_file(dir / "src", source);
    std::vector<std::string> args{"src", "dst"};
    if (!c.count.empty())
        args.push_back(c.count);

    Result r = run("mapclone", in(dir.path(), args));

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "dst"), source);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find_first_not_of('='), r.out.size() - 1) << "only \"=\" before the line feed";
    EXPECT_GE(count_of(r.out, '='), c.bar_min);
    EXPECT_LE(count_of(r.out, '='), c.bar_max);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MapcloneCopies, testing::ValuesIn(copies), [](const auto& info) {
    return "bytes" + std::to_string(info.param.size) + "_workers" +
           (info.param.count.empty() ? std::string("Default") : info.param.count);
});

TEST(Mapclone, LongerDestinationEndsAsLongAsTheSource)
{
    TempDir dir;
    write_file(dir / "src", pattern(1000, 3));
    write_file(dir / "dst", std::string(5000, 'x'));
    Result r = run("mapclone", in(dir.path(), {"src", "dst", "3"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "dst"), pattern(1000, 3));
}

TEST(Mapclone, NewDestinationHasMode0644)
{
    TempDir dir;
    write_file(dir / "src", pattern(300));
    Options o = in(dir.path(), {"src", "dst"});
    o.umask = 0;
    Result r = run("mapclone", o);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The bar is flushed one "=" at a time: through a pipe it arrives while the copy runs,
// not all at the end.
TEST(Mapclone, BarArrivesBitByBitThroughAPipe)
{
    TempDir dir;
    write_file(dir / "src", pattern(100000));
    Result r = run("mapclone", in(dir.path(), {"src", "dst"}));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, std::string(50, '=') + "\n");
    EXPECT_GE(r.chunks.size(), 10u) << "the bar came in few pieces";
    EXPECT_LT(r.time_of(0), r.elapsed / 2) << "the first \"=\" came late: first at " << r.time_of(0)
                                           << " s of " << r.elapsed << " s";
    EXPECT_GT(r.time_of(40), r.time_of(0)) << "the bar came at once";
}

// ---------------------------------------------------------------- refused command lines

struct BadLine {
    const char* name;
    std::vector<std::string> args;
};

const BadLine bad_lines[] = {
    {"NoArgument", {}},
    {"OneArgument", {"src"}},
    {"FourArguments", {"src", "dst", "3", "extra"}},
    {"ZeroWorkers", {"src", "dst", "0"}},
    {"NegativeWorkers", {"src", "dst", "-3"}},
    {"CountNotANumber", {"src", "dst", "abc"}},
    {"CountPastIntRange", {"src", "dst", "4294967297"}},   // would wrap around to 1
    {"CountFarPastRange", {"src", "dst", "99999999999"}},
};

void PrintTo(const BadLine& c, std::ostream* os)
{
    *os << c.name;
}

class MapcloneUsage : public testing::TestWithParam<BadLine> {};

TEST_P(MapcloneUsage, PrintsUsageAndTouchesNothing)
{
    TempDir dir;
    write_file(dir / "src", pattern(100));
    Result r = run("mapclone", in(dir.path(), GetParam().args));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "dst"));
    EXPECT_EQ(read_file(dir / "src"), pattern(100));
}

INSTANTIATE_TEST_SUITE_P(Lines, MapcloneUsage, testing::ValuesIn(bad_lines),
                         ByName());

// ---------------------------------------------------------------- set-up failures

struct SetupFailure {
    const char* name;
    std::string src;                     // source path in the working folder
    std::string dst;                     // destination path
    std::vector<std::string> faults;
    std::optional<rlim_t> file_size;
    std::string err;                     // the whole of stderr
    bool dst_created;                    // the destination exists afterwards
};

const SetupFailure setup_failures[] = {
    {"MissingSource", "nosuch", "dst", {}, {}, "fail to open: No such file or directory\n", false},
    {"DestinationInMissingFolder", "src", "nodir/dst", {}, {}, "fail to open: No such file or directory\n", false},
    {"SourceStatFails", "src", "dst", {"FAULT_FSTAT=1"}, {}, "fail to stat: Input/output error\n", false},
    {"StandardOutputStatFails", "src", "dst", {"FAULT_FSTAT=2"}, {}, "fail to stat: Input/output error\n", false},
    {"DestinationStatFails", "src", "dst", {"FAULT_FSTAT=3"}, {}, "fail to stat: Input/output error\n", true},
    {"SourceIsAFolder", "folder", "dst", {}, {}, "fail to mmap: No such device\n", false},
    {"DestinationOverFileSizeLimit", "src", "dst", {}, 1000, "fail to write: File too large\n", false},
    {"DiskFull", "src", "dst", {"FAULT_FALLOCATE=1"}, {}, "fail to write: No space left on device\n", true},
    {"FirstWorkerNotStarted", "src", "dst", {"FAULT_PTHREAD_CREATE=1"}, {},
     "fail to create thread: Resource temporarily unavailable\n", true},
    {"MiddleWorkerNotStarted", "src", "dst", {"FAULT_PTHREAD_CREATE=3"}, {},
     "fail to create thread: Resource temporarily unavailable\n", true},
    {"ProgressThreadNotStarted", "src", "dst", {"FAULT_PTHREAD_CREATE=6"}, {},
     "fail to create thread: Resource temporarily unavailable\n", true},
};

void PrintTo(const SetupFailure& c, std::ostream* os)
{
    *os << c.name;
}

class MapcloneSetup : public testing::TestWithParam<SetupFailure> {};

TEST_P(MapcloneSetup, ReportsAndFails)
{
    const SetupFailure& f = GetParam();
    TempDir dir;
    write_file(dir / "src", pattern(5000));
    fs::create_directory(dir / "folder");
    Options o = in(dir.path(), {f.src, f.dst});
    o.faults = f.faults;
    o.file_size = f.file_size;
    o.timeout = 20;

    Result r = run("mapclone", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (hung)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, f.err);
    EXPECT_EQ(r.out, "") << "no bar when the copy cannot run";
    if (f.dst[0] != '/') {
        EXPECT_EQ(fs::exists(dir / f.dst), f.dst_created);
    }
    EXPECT_EQ(read_file(dir / "src"), pattern(5000));
}

INSTANTIATE_TEST_SUITE_P(Steps, MapcloneSetup, testing::ValuesIn(setup_failures),
                         ByName());

// A file that cannot grow must stop the run before any worker stores past its end.
TEST(Mapclone, DestinationThatCannotGrowIsNotWrittenPastItsLimit)
{
    TempDir dir;
    write_file(dir / "src", pattern(5000));
    Options o = in(dir.path(), {"src", "dst"});
    o.file_size = 1000;
    Result r = run("mapclone", o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0) << "no SIGBUS";
    EXPECT_FALSE(fs::exists(dir / "dst") && fs::file_size(dir / "dst") > 1000u);
}

// A real full disk: without its blocks allocated up front, a worker storing into a hole
// of the destination would be killed by SIGBUS.
TEST(Mapclone, FullDiskIsReportedBeforeTheCopy)
{
    SmallDisk disk(1 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no privilege to mount a small tmpfs";
    TempDir dir;
    write_file(dir / "src", pattern(3 << 20));
    Result r = run("mapclone", in(dir.path(), {"src", (disk / "dst").string()}));
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fail to write: No space left on device\n");
    EXPECT_EQ(r.out, "");
}

// Real limits, not injected: too little address space for the tables, or for the threads.
// The sanitizers need terabytes of address space for themselves, so these run only plain.
TEST(Mapclone, TablesTooLargeForTheAddressSpace)
{
    if (!sanitizer().empty())
        GTEST_SKIP() << "an address-space limit leaves a sanitizer no room for its shadow memory";
    TempDir dir;
    write_file(dir / "src", pattern(5000));
    Options o = in(dir.path(), {"src", "dst", "100000000"});  // 800 MB of thread identifiers alone
    o.address_space = 256u << 20;
    Result r = run("mapclone", o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fail to malloc: Cannot allocate memory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "dst")) << "refused before the destination was opened";
}

TEST(Mapclone, MoreWorkersThanTheAddressSpaceHoldsStacksFor)
{
    if (!sanitizer().empty())
        GTEST_SKIP() << "an address-space limit leaves a sanitizer no room for its shadow memory";
    TempDir dir;
    write_file(dir / "src", pattern(5000));
    Options o = in(dir.path(), {"src", "dst", "1000"});  // 1000 stacks of 8 MiB cannot fit in 512 MiB
    o.address_space = 512u << 20;
    o.timeout = 20;
    Result r = run("mapclone", o);
    ASSERT_TRUE(r.exited) << (r.timed_out ? "hung" : "killed");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fail to create thread: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------- sources and destinations of other kinds

// Inputs whose size says nothing of their content, and a destination that is the bar's own
// stream: each is refused before the destination is touched, which keeps what it held.
struct OddInput {
    const char* name;
    std::string src;
    std::string dst;
    std::vector<std::string> launcher;
    std::string err;
    std::string kept;  // the file that must still hold "keep me\n"
};

const OddInput odd_inputs[] = {
    {"FifoWithAWriter", "fifo", "dst", {}, "fail to open: src is not a regular file\n", "dst"},
    {"FifoWithoutAWriter", "lonely", "dst", {}, "fail to open: src is not a regular file\n", "dst"},
    {"ProcFileOfSizeZero", "/proc/version", "dst", {}, "fail to stat: src claims 0 bytes but has content\n", "dst"},
    {"ProcFileThatCannotBeRead", "/proc/self/mem", "dst", {}, "fail to read: Input/output error\n", "dst"},
    {"EndlessDevice", "/dev/zero", "dst", {}, "fail to open: src is not a regular file\n", "dst"},
    {"FolderWithExistingDestination", "folder", "dst", {}, "fail to mmap: No such device\n", "dst"},
    {"StandardOutputAsDestination", "src", "/dev/stdout", {"-o", "out"},
     "fail to open: dst is the standard output\n", "out"},
    {"StandardOutputByItsName", "src", "out", {"-o", "out"}, "fail to open: dst is the standard output\n", "out"},
};

void PrintTo(const OddInput& c, std::ostream* os)
{
    *os << c.name;
}

class MapcloneOddInput : public testing::TestWithParam<OddInput> {};

TEST_P(MapcloneOddInput, RefusedWithTheDestinationKept)
{
    const OddInput& c = GetParam();
    TempDir dir;
    write_file(dir / "src", pattern(5000));
    write_file(dir / "dst", "keep me\n");
    write_file(dir / "out", "keep me\n");
    fs::create_directory(dir / "folder");
    FifoWriter writer(dir / "fifo", "hello\n");
    ASSERT_EQ(mkfifo((dir / "lonely").c_str(), 0644), 0);  // opening it to read would wait
    Options o = in(dir.path(), {c.src, c.dst});
    o.launcher = c.launcher;
    o.timeout = 20;

    Result r = run("mapclone", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (hung)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / c.kept), "keep me\n");
}

INSTANTIATE_TEST_SUITE_P(Inputs, MapcloneOddInput, testing::ValuesIn(odd_inputs), ByName());

// A block device has no st_size; its size comes from the device, and it is copied whole.
// If the device will not tell its size, nothing is copied and the destination is kept.
struct BlockDevice {
    const char* name;
    std::vector<std::string> faults;
    std::string err;  // "" for a copy
};

const BlockDevice block_devices[] = {
    {"CopiedWhole", {}, ""},
    {"SizeUnknown", {"FAULT_IOCTL=1"}, "fail to stat: Inappropriate ioctl for device\n"},
};

void PrintTo(const BlockDevice& c, std::ostream* os)
{
    *os << c.name;
}

class MapcloneBlockDevice : public testing::TestWithParam<BlockDevice> {};

TEST_P(MapcloneBlockDevice, CopiedOrRefused)
{
    const BlockDevice& c = GetParam();
    TempDir dir;
    const std::string image = pattern(512 * 129, 6);  // a device is a whole number of sectors
    write_file(dir / "image", image);
    write_file(dir / "dst", "keep me\n");
    LoopDevice dev(dir / "image");
    if (!dev.attached())
        GTEST_SKIP() << "no privilege to set up a loop device";
    Options o = in(dir.path(), {dev.path(), "dst", "7"});
    o.faults = c.faults;
    o.timeout = 60;
    Result r = run("mapclone", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, c.err.empty() ? std::string(50, '=') + "\n" : "");
    EXPECT_EQ(read_file(dir / "dst"), c.err.empty() ? image : "keep me\n");
}

INSTANTIATE_TEST_SUITE_P(Devices, MapcloneBlockDevice, testing::ValuesIn(block_devices), ByName());

// Another program cuts the source while the workers copy it: the next load from the lost
// pages raises SIGBUS, which ends the run with one line instead of a death by signal.
TEST(Mapclone, SourceCutDuringTheCopyIsReported)
{
    TempDir dir;
    write_file(dir / "src", pattern(200000));  // over 2 s for one worker
    Options o = in(dir.path(), {"src", "dst", "1"});
    o.timeout = 60;
    std::thread cutter([&dir] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fs::resize_file(dir / "src", 0);
    });
    Result r = run("mapclone", o);
    cutter.join();
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fail to copy: bus error (src or dst was cut short, or a disk failed); dst is incomplete\n");
    EXPECT_EQ(r.out.find('\n'), std::string::npos) << "the bar was never completed";
}

// A real ext4 that cannot hold the copy: the blocks allocated before the failure are given
// back, so the failed copy does not leave the disk full.
TEST(Mapclone, FullExt4GetsItsSpaceBack)
{
    Ext4Disk disk(64 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no privilege to make and loop-mount an ext4 image";
    TempDir dir;
    sparse_file(dir / "src", 1u << 30);  // 1 GiB that takes no room
    const std::uintmax_t before = disk.free_bytes();
    Result r = run("mapclone", in(dir.path(), {"src", (disk / "dst").string()}));
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fail to write: No space left on device\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fs::file_size(disk / "dst"), 0u);
    EXPECT_GE(disk.free_bytes() + (64 << 10), before) << "blocks kept by the failed allocation";
}

// ---------------------------------------------------------------- the environment it is started in

// What the caller hands the program: closed descriptors, resource limits, a blocked signal,
// a bar that cannot be written, files that are not what their names say. The folder holds
// "src" (`size` bytes), "dst" and "out" holding "keep me\n", "sparse" (64 MiB, one hole), "fifo",
// "dangling" (a link to a missing "target") and "image" (4096 bytes); "@loop" stands for a
// loop device over "image" and "@alias" for a second node of that device.
// A copy must be exact; a refusal must leave every file of the folder as it was. With -z
// the launcher stops the program after 0.3 s, cuts "src" to 0 bytes and continues it:
// every worker meets the cut at once. (400000 bytes take 5 workers at least 0.8 s.)
struct Environment {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> launcher = {};
    int status;
    std::string err;                           // the whole of stderr
    std::optional<std::string> out = {};       // the whole of stdout, where it is known
    std::size_t size = 5000;                   // bytes of "src"
    std::optional<rlim_t> file_size = {};      // RLIMIT_FSIZE, with SIGXFSZ at its default
    bool sigxfsz_ignored = false;              //   or ignored
    std::optional<rlim_t> address_space = {};  // RLIMIT_AS
};

const std::string bus_error =
    "fail to copy: bus error (src or dst was cut short, or a disk failed); dst is incomplete\n";
const std::string not_a_file = "fail to open: dst is not a regular file or a block device\n";
const std::string same_file = "fail to open: src and dst are the same file\n";

const Environment environments[] = {
    // The file opened next would get descriptor 1 or 2, and the refusal be written into it.
    {.name = "OutputAndErrorClosedOnTheSameFile", .args = {"src", "src"}, .launcher = {"-x", "1", "-x", "2"},
     .status = 1, .err = "", .out = ""},
    {.name = "InputAndOutputClosed", .args = {"src", "dst"}, .launcher = {"-n"}, .status = 0, .err = "", .out = ""},
    {.name = "FileSizeLimit", .args = {"src", "dst"}, .status = 1, .err = "fail to write: File too large\n",
     .out = "", .file_size = 1000},
    {.name = "FileSizeLimitWithSigxfszIgnored", .args = {"src", "dst"}, .status = 1,
     .err = "fail to write: File too large\n", .out = "", .file_size = 1000, .sigxfsz_ignored = true},
    // The bar is decoration: one that cannot be written must not stop the copy, whether the
    // reader quits after 5 "=" or the file it goes to ("out", 8 bytes) is at the file-size limit.
    {.name = "BarIntoAFileAtTheSizeLimit", .args = {"src", "dst"}, .launcher = {"-o", "out"}, .status = 0,
     .err = "", .out = "", .size = 0, .file_size = 8},
    {.name = "ReaderThatQuits", .args = {"src", "dst"}, .launcher = {"-p", "5"}, .status = 0, .err = "",
     .out = "=====", .size = 200000},
    // The cut comes 1 s into a copy of about 4.5 s: late enough that a sanitizer's slow start
    // on a loaded machine has opened the source (at 0.3 s, one TSan run copied it already cut
    // to nothing), early enough that the copy is far from done.
    {.name = "SigbusBlocked", .args = {"src", "dst"}, .launcher = {"-b", "-z", "1.0", "src"}, .status = 1,
     .err = bus_error, .size = 400000},
    {.name = "FiveWorkersMeetACutSource", .args = {"src", "dst", "5"}, .launcher = {"-z", "1.0", "src"},
     .status = 1, .err = bus_error, .size = 400000},
    {.name = "StandardOutputOnTheSource", .args = {"src", "dst"}, .launcher = {"-o", "src"}, .status = 1,
     .err = "fail to open: src is the standard output\n", .out = ""},
    {.name = "DeviceByASecondNode", .args = {"@loop", "@alias"}, .status = 1, .err = same_file, .out = ""},
    {.name = "LoopDeviceOntoItsFile", .args = {"@loop", "image"}, .status = 1, .err = same_file, .out = ""},
    {.name = "FileOntoItsLoopDevice", .args = {"image", "@loop"}, .status = 1, .err = same_file, .out = ""},
    // Room for the source's mapping but not for the destination's as well.
    {.name = "AddressSpaceForOneMapping", .args = {"sparse", "dst"}, .status = 1,
     .err = "fail to mmap: Cannot allocate memory\n", .out = "", .address_space = 100000 * 1024},
    {.name = "DanglingSymlink", .args = {"src", "dangling"}, .status = 1,
     .err = "fail to open: not writing through dangling symlink\n", .out = ""},
    {.name = "FifoDestination", .args = {"src", "fifo"}, .status = 1, .err = not_a_file, .out = ""},
    {.name = "DevNullDestination", .args = {"src", "/dev/null"}, .status = 1, .err = not_a_file, .out = ""},
    {.name = "DeviceSmallerThanTheSource", .args = {"src", "@loop"}, .status = 1,
     .err = "fail to open: dst device is smaller than src\n", .out = ""},
};

void PrintTo(const Environment& c, std::ostream* os)
{
    *os << c.name;
}

class MapcloneEnvironment : public testing::TestWithParam<Environment> {};

TEST_P(MapcloneEnvironment, CopiesOrRefusesWithEverythingKept)
{
    const Environment& c = GetParam();
    if (c.address_space && !sanitizer().empty())
        GTEST_SKIP() << "an address-space limit leaves a sanitizer no room for its shadow memory";
    TempDir dir;
    const std::string source = pattern(c.size, 7);
    caller_folder(dir.path(), source);
    std::optional<LoopDevice> loop;
    std::vector<std::string> args = c.args;
    if (std::string why = attach_devices(dir.path(), args, loop); !why.empty())
        GTEST_SKIP() << why;
    const auto before = snapshot(dir.path());
    Options o = in(dir.path(), args);
    o.launcher = c.launcher;
    o.file_size = c.file_size;
    o.sigxfsz_default = !c.sigxfsz_ignored;
    o.address_space = c.address_space;
    o.timeout = 60;

    Result r = run("mapclone", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (hung)" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.out) {
        EXPECT_EQ(r.out, *c.out);
    }
    if (c.status == 0) {
        EXPECT_EQ(read_file(dir / args[1]), source) << "not an exact copy";
    } else if (c.err == bus_error) {
        EXPECT_EQ(r.out.find('\n'), std::string::npos) << "the bar was never completed";
    } else {
        expect_unchanged(dir.path(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, MapcloneEnvironment, testing::ValuesIn(environments), ByName());

// ---------------------------------------------------------------- one file, two names

struct SameFile {
    const char* name;
    std::string dst;
};

const SameFile same_files[] = {
    {"SamePath", "src"},
    {"HardLink", "hard"},
    {"SymbolicLink", "soft"},
    {"OtherPathToIt", "./sub/../src"},
};

void PrintTo(const SameFile& c, std::ostream* os)
{
    *os << c.name;
}

class MapcloneSameFile : public testing::TestWithParam<SameFile> {};

TEST_P(MapcloneSameFile, RefusedAndSourceKept)
{
    TempDir dir;
    write_file(dir / "src", pattern(3000));
    fs::create_hard_link(dir / "src", dir / "hard");
    fs::create_symlink("src", dir / "soft");
    fs::create_directory(dir / "sub");
    Result r = run("mapclone", in(dir.path(), {"src", GetParam().dst}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fail to open: src and dst are the same file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "src"), pattern(3000));
}

INSTANTIATE_TEST_SUITE_P(Names, MapcloneSameFile, testing::ValuesIn(same_files),
                         ByName());

}  // namespace
