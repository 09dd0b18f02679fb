// ownbuffer: the text thread 1 kept from ctime is overwritten by thread 2's call, since both
// got the same buffer; ctime_r writes into each thread's own. errno and a thread_local
// variable live at a different address in each thread, a global at the same.
#include "harness.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string epoch = "Thu Jan  1 00:00:00 1970";   // ctime of 0 in UTC
const std::string billion = "Sun Sep  9 01:46:40 2001"; // ctime of 1000000000 in UTC

// What each thread printed.
struct Said {
    std::string errno_at, local_at, global_at;  // the addresses of its first line
    std::string formatted, text_at;             // the text right after the call, and where it is
    std::string asked, got;                     // the time it asked for, the text it printed later
};

struct Story {
    std::map<int, Said> thread;
    std::string verdict;
    int unknown = 0;
};

Story read_story(const std::string& out, const std::string& call)
{
    static const std::regex places(R"(thread (\d): errno at (0x[0-9a-f]+), thread_local at (0x[0-9a-f]+), global at (0x[0-9a-f]+))");
    const std::regex formats(R"(thread (\d): at \d+\.\d\d s )" + call + R"(\((\d+)\) = (.{24}), the text at (0x[0-9a-f]+))");
    static const std::regex prints(R"(thread (\d): at \d+\.\d\d s asked for (\d+) and got (.{24}))");
    Story s;
    std::vector<std::string> lines = harness::split_lines(out);
    if (!lines.empty()) {
        s.verdict = lines.back();
        lines.pop_back();
    }
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, places)) {
            Said& t = s.thread[std::stoi(m[1])];
            t.errno_at = m[2];
            t.local_at = m[3];
            t.global_at = m[4];
        } else if (std::regex_match(line, m, formats)) {
            Said& t = s.thread[std::stoi(m[1])];
            t.formatted = m[3];
            t.text_at = m[4];
        } else if (std::regex_match(line, m, prints)) {
            Said& t = s.thread[std::stoi(m[1])];
            t.asked = m[2];
            t.got = m[3];
        } else {
            s.unknown++;
        }
    }
    return s;
}

// What is per thread and what is not, the same in both modes.
void expect_places(const Story& s)
{
    const Said& a = s.thread.at(1);
    const Said& b = s.thread.at(2);
    EXPECT_NE(a.errno_at, b.errno_at);
    EXPECT_NE(a.local_at, b.local_at);
    EXPECT_EQ(a.global_at, b.global_at);
}

// One row a mode: both threads' lines, the shared or separate buffer, the verdict.
struct Mode {
    const char* name;
    bool pty;
    std::vector<std::string> args;
    const char* call;       // the call each line names
    bool one_buffer;        // both texts at the same address
    std::string thread1;    // the text thread 1 printed after its pause
    int status;
    const char* verdict;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class OwnBuffer : public testing::TestWithParam<Mode> {};

TEST_P(OwnBuffer, TextsAndVerdict)
{
    const Mode& c = GetParam();
    if (c.status == 1 && harness::sanitizer() == "thread")
        GTEST_SKIP() << "the default races on purpose: ThreadSanitizer stops it at its first report "
                        "(see the ThreadSanitizer row)";
    harness::Options o;
    o.pty = c.pty;
    o.args = c.args;
    o.env = {"TZ=UTC"};
    auto r = harness::run("ownbuffer", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    Story s = read_story(r.out, c.call);
    EXPECT_EQ(s.unknown, 0) << r.out;
    ASSERT_EQ(s.thread.size(), 2u) << r.out;
    expect_places(s);
    const Said& a = s.thread.at(1);
    const Said& b = s.thread.at(2);
    EXPECT_EQ(a.text_at == b.text_at, c.one_buffer) << a.text_at << " " << b.text_at;
    EXPECT_EQ(a.asked, "0");
    EXPECT_EQ(b.asked, "1000000000");
    EXPECT_EQ(a.formatted, epoch);  // right just after the call...
    EXPECT_EQ(a.got, c.thread1);    // ...and after thread 2's call
    EXPECT_EQ(b.formatted, billion);
    EXPECT_EQ(b.got, billion);
    EXPECT_EQ(s.verdict, c.verdict);
}

const char* const overwritten = "thread 1 printed thread 2's time as its own: 1 of 2 texts overwritten";
const char* const none = "each thread printed the time it asked for: none of 2 texts overwritten";

INSTANTIATE_TEST_SUITE_P(
    Runs, OwnBuffer,
    testing::Values(Mode{"shared_terminal", true, {}, "ctime", true, billion, 1, overwritten},
                    Mode{"shared_pipe", false, {}, "ctime", true, billion, 1, overwritten},
                    Mode{"own_terminal", true, {"--r"}, "ctime_r", false, epoch, 0, none},
                    Mode{"own_pipe", false, {"--r"}, "ctime_r", false, epoch, 0, none}),
    harness::ByName());

// main's check compares with the time formatted again, not with fixed texts: in another
// time zone the texts change and the verdicts stay.
TEST(OwnBufferZone, VerdictsHoldNineHoursEast)
{
    if (harness::sanitizer() == "thread")
        GTEST_SKIP() << "the default races on purpose: ThreadSanitizer stops it at its first report";
    harness::Options o;
    o.env = {"TZ=UTC-9"};  // POSIX form: nine hours east of UTC
    auto shared = harness::run("ownbuffer", o);
    ASSERT_TRUE(shared.exited);
    EXPECT_EQ(shared.status, 1);
    EXPECT_NE(shared.out.find("asked for 0 and got Sun Sep  9 10:46:40 2001\n"), std::string::npos) << shared.out;

    o.args = {"--r"};
    auto own = harness::run("ownbuffer", o);
    ASSERT_TRUE(own.exited);
    EXPECT_EQ(own.status, 0);
    EXPECT_NE(own.out.find("asked for 0 and got Thu Jan  1 09:00:00 1970\n"), std::string::npos) << own.out;
}

// Standard output is line buffered: in a pipe too, each line leaves when it is printed. Run
// with --r, which races nowhere, so that the row holds in every build.
TEST(OwnBufferLines, LeaveAsPrintedIntoAPipe)
{
    harness::Options o;
    o.args = {"--r"};
    auto r = harness::run("ownbuffer", o);
    ASSERT_TRUE(r.exited);
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_LE(lines.front().t + 0.05, lines.back().t);
}

struct Usage {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const Usage& u, std::ostream* os) { *os << u.name; }

class OwnBufferUsage : public testing::TestWithParam<Usage> {};

TEST_P(OwnBufferUsage, OneLineAndStatusTwo)
{
    harness::Options o;
    o.args = GetParam().args;
    auto r = harness::run("ownbuffer", o);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: ownbuffer [--r]\n");
}

INSTANTIATE_TEST_SUITE_P(Args, OwnBufferUsage,
                         testing::Values(Usage{"unknown_option", {"--lock"}},
                                         Usage{"option_twice", {"--r", "--r"}},
                                         Usage{"operand", {"0"}},
                                         Usage{"single_dash", {"-r"}}),
                         harness::ByName());

class OwnBufferLost : public testing::TestWithParam<harness::Lost> {};

// Run with --r, which races nowhere, so that the rows hold in every build.
TEST_P(OwnBufferLost, ReportedWithStatusTwo)
{
    harness::Options o;
    o.args = {"--r"};
    o.launcher = GetParam().launcher;
    auto r = harness::run("ownbuffer", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ownbuffer: write error\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, OwnBufferLost,
                         testing::Values(harness::Lost{"dev_full", {"-o", "/dev/full"}, nullptr},
                                         harness::Lost{"closed", {"-x", "1"}, nullptr},
                                         harness::lost_hung_up),
                         harness::ByName());

class OwnBufferCreate : public testing::TestWithParam<const char*> {};

TEST_P(OwnBufferCreate, ReportedWithStatusTwo)
{
    harness::Options o;
    o.args = {"--r"};
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + GetParam()};
    auto r = harness::run("ownbuffer", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ownbuffer: pthread_create: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out.find("overwritten"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Threads, OwnBufferCreate, testing::Values("1", "2"));

// Under ThreadSanitizer: its interceptor of ctime records the call's write into the shared
// buffer as the calling thread's, so the two threads' calls are a data race it reports;
// ctime_r's buffers are the threads' own.
TEST(OwnBufferThreadSanitizer, DefaultReportedOwnBuffersClean)
{
    if (harness::sanitizer() != "thread")
        GTEST_SKIP() << "needs the ThreadSanitizer build";
    harness::Options o;
    auto racy = harness::run("ownbuffer", o);
    ASSERT_TRUE(racy.exited);
    EXPECT_NE(racy.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << racy.err;

    o.args = {"--r"};
    auto own = harness::run("ownbuffer", o);
    ASSERT_TRUE(own.exited);
    EXPECT_EQ(own.err.find("ThreadSanitizer"), std::string::npos) << own.err;
    EXPECT_EQ(own.status, 0);
}

}  // namespace
