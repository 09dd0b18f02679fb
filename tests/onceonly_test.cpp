// onceonly: a table built on first use is built by every thread that asks while the first
// build runs; pthread_once builds it once and makes the others wait for it.
#include "harness.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// What a run said, read from its lines.
struct Story {
    std::map<int, double> build_start, build_end;  // build number -> time printed
    std::map<int, double> asks, has;               // thread number -> time printed
    std::vector<long> table7;                      // table[7] as each thread saw it
    std::string verdict;                           // the last line
    int unknown = 0;                               // lines that match no form
};

Story read_story(const std::string& out)
{
    static const std::regex build(R"(build (\d) of the table (starts|ends) at (\d+\.\d\d) s)");
    static const std::regex asks(R"(thread (\d): asks for the table at (\d+\.\d\d) s)");
    static const std::regex has(R"(thread (\d): has the table at (\d+\.\d\d) s, table\[7\] = (\d+))");
    Story s;
    std::vector<std::string> lines = harness::split_lines(out);
    if (!lines.empty()) {
        s.verdict = lines.back();
        lines.pop_back();
    }
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, build))
            (m[2] == "starts" ? s.build_start : s.build_end)[std::stoi(m[1])] = std::stod(m[3]);
        else if (std::regex_match(line, m, asks))
            s.asks[std::stoi(m[1])] = std::stod(m[2]);
        else if (std::regex_match(line, m, has)) {
            s.has[std::stoi(m[1])] = std::stod(m[2]);
            s.table7.push_back(std::stol(m[3]));
        } else
            s.unknown++;
    }
    return s;
}

void expect_every_thread_has_the_table(const Story& s)
{
    EXPECT_EQ(s.unknown, 0);
    ASSERT_EQ(s.asks.size(), 3u);
    ASSERT_EQ(s.has.size(), 3u);
    for (long v : s.table7)
        EXPECT_EQ(v, 49);
}

struct Mode {
    const char* name;
    bool pty;
    std::vector<std::string> args;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// The default run: the plain flag is still false while the first build takes its 100 ms,
// so the threads that ask meanwhile build the table again.
class OnceOnlyDefault : public testing::TestWithParam<Mode> {};

TEST_P(OnceOnlyDefault, BuiltByEveryEarlyCaller)
{
    if (harness::sanitizer() == "thread")
        GTEST_SKIP() << "the default races on purpose: ThreadSanitizer stops it at its first report "
                        "(see the ThreadSanitizer rows)";
    harness::Options o;
    o.pty = GetParam().pty;
    o.args = GetParam().args;
    auto r = harness::run("onceonly", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    Story s = read_story(r.out);
    expect_every_thread_has_the_table(s);
    // Every thread asked within the first build's 100 ms: three builds, each started
    // before the first one ended.
    EXPECT_EQ(s.verdict, "table built 3 times, expected once");
    ASSERT_EQ(s.build_start.size(), 3u);
    ASSERT_EQ(s.build_end.size(), 3u);
    for (const auto& [n, t] : s.build_start)
        EXPECT_LT(t, s.build_end.at(1)) << "build " << n;
    // Each build takes its 100 ms.
    for (const auto& [n, t] : s.build_end)
        EXPECT_GE(t - s.build_start.at(n), 0.09) << "build " << n;
}

// With --once: one build; the threads that ask while it runs wait in pthread_once until it
// has ended, and none of them returns before.
class OnceOnlyOnce : public testing::TestWithParam<Mode> {};

TEST_P(OnceOnlyOnce, BuiltOnceAndEveryCallerWaitsForIt)
{
    harness::Options o;
    o.pty = GetParam().pty;
    o.args = GetParam().args;
    auto r = harness::run("onceonly", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    Story s = read_story(r.out);
    expect_every_thread_has_the_table(s);
    EXPECT_EQ(s.verdict, "table built once, expected once");
    ASSERT_EQ(s.build_start.size(), 1u);
    ASSERT_EQ(s.build_end.size(), 1u);
    for (const auto& [n, t] : s.has)
        EXPECT_GE(t, s.build_end.at(1)) << "thread " << n;
    EXPECT_GE(s.build_end.at(1) - s.build_start.at(1), 0.09);

    // Standard output is line buffered: on a terminal and in a pipe alike, the first line
    // leaves long before the last.
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_LE(lines.front().t + 0.05, lines.back().t);
}

INSTANTIATE_TEST_SUITE_P(Runs, OnceOnlyDefault,
                         testing::Values(Mode{"terminal", true, {}}, Mode{"pipe", false, {}}),
                         harness::ByName());
INSTANTIATE_TEST_SUITE_P(Runs, OnceOnlyOnce,
                         testing::Values(Mode{"terminal", true, {"--once"}}, Mode{"pipe", false, {"--once"}}),
                         harness::ByName());

// Anything but no option or --once: one usage line, status 2, nothing run.
struct Usage {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const Usage& u, std::ostream* os) { *os << u.name; }

class OnceOnlyUsage : public testing::TestWithParam<Usage> {};

TEST_P(OnceOnlyUsage, OneLineAndStatusTwo)
{
    harness::Options o;
    o.args = GetParam().args;
    auto r = harness::run("onceonly", o);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: onceonly [--once]\n");
}

INSTANTIATE_TEST_SUITE_P(Args, OnceOnlyUsage,
                         testing::Values(Usage{"unknown_option", {"--lock"}},
                                         Usage{"option_twice", {"--once", "--once"}},
                                         Usage{"operand", {"3"}},
                                         Usage{"option_and_operand", {"--once", "3"}},
                                         Usage{"short_form", {"-o"}}),
                         harness::ByName());

// Lines that cannot be written out: status 2 and one line on stderr. Each line fails as it
// is printed, so at exit the error of the failed writes is gone. Run with --once, which
// races nowhere, so that the rows hold in every build.
class OnceOnlyLost : public testing::TestWithParam<harness::Lost> {};

TEST_P(OnceOnlyLost, ReportedWithStatusTwo)
{
    harness::Options o;
    o.args = {"--once"};
    o.launcher = GetParam().launcher;
    auto r = harness::run("onceonly", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "onceonly: write error\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, OnceOnlyLost,
                         testing::Values(harness::Lost{"dev_full", {"-o", "/dev/full"}, nullptr},
                                         harness::Lost{"closed", {"-x", "1"}, nullptr},
                                         harness::lost_hung_up),
                         harness::ByName());

// A thread that cannot be made: the call's name and error, status 2, no verdict.
class OnceOnlyCreate : public testing::TestWithParam<const char*> {};

TEST_P(OnceOnlyCreate, ReportedWithStatusTwo)
{
    harness::Options o;
    o.args = {"--once"};
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + GetParam()};
    auto r = harness::run("onceonly", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "onceonly: pthread_create: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out.find("table built"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Threads, OnceOnlyCreate, testing::Values("1", "2", "3"));

// Under ThreadSanitizer: the plain flag and the table are written and read by several
// threads with nothing ordering them, a data race it reports; pthread_once orders them.
TEST(OnceOnlyThreadSanitizer, DefaultReportedOnceClean)
{
    if (harness::sanitizer() != "thread")
        GTEST_SKIP() << "needs the ThreadSanitizer build";
    harness::Options o;
    auto racy = harness::run("onceonly", o);
    ASSERT_TRUE(racy.exited);
    EXPECT_NE(racy.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << racy.err;

    o.args = {"--once"};
    auto fixed = harness::run("onceonly", o);
    ASSERT_TRUE(fixed.exited);
    EXPECT_EQ(fixed.err.find("ThreadSanitizer"), std::string::npos) << fixed.err;
    EXPECT_EQ(fixed.status, 0);
}

}  // namespace
