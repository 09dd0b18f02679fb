// reapfive: five threads a second apart, each joined in turn, results 100 333 333 777 777,
// then 5 silent seconds before the process ends.
#include "harness.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

struct Expected {
    const char *pattern;  // the whole line
    double due;           // seconds after the start
};

// Thread k sleeps k seconds; main prints each result right after its join.
const std::vector<Expected> fifteen = {
    {R"(I'm 1th pthread, pthread_id = (\d+))", 0},
    {R"( var = 100)", 0},
    {R"(-------0 's ret = 100)", 0},
    {R"(var = 333)", 1},
    {R"(-------1 's ret = 333)", 1},
    {R"(I'm 3th pthread, pthread_id = (\d+))", 2},
    {R"( var = 333)", 2},
    {R"(-------2 's ret = 333)", 2},
    {R"(I'm 4th pthread, pthread_id = (\d+))", 3},
    {R"( var = 777)", 3},
    {R"(-------3 's ret = 777)", 3},
    {R"(I'm 5th pthread, pthread_id = (\d+))", 4},
    {R"( var = 777)", 4},
    {R"(-------4 's ret = 777)", 4},
    {"I'm main pthread tid = (\\d+)\t var = 777", 4},
};
const double end_at = 9;  // main sleeps 5 s after its last line

// Checks the fifteen lines and their order, and that the identifiers are distinct.
void expect_fifteen(const std::vector<harness::Line> &lines, const std::string &out)
{
    ASSERT_EQ(lines.size(), fifteen.size()) << out;
    std::set<std::string> ids;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k].text, m, std::regex(fifteen[k].pattern)))
            << "line " << k + 1 << ": " << lines[k].text;
        if (m.size() > 1)
            ids.insert(m[1]);
    }
    EXPECT_EQ(ids.size(), 5u) << "identifiers are not distinct:\n" << out;
}

TEST(ReapFive, OnATerminalOneSecondApartThenFiveSilentSeconds)
{
    harness::Options o;
    o.pty = true;
    auto r = harness::run("reapfive", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    expect_fifteen(lines, r.out);
    ASSERT_EQ(lines.size(), fifteen.size());

    for (std::size_t k = 0; k < lines.size(); ++k) {
        EXPECT_GE(lines[k].t, fifteen[k].due - 0.4) << lines[k].text;
        EXPECT_LE(lines[k].t, fifteen[k].due + 1.2) << lines[k].text;
        if (k > 0) {
            // A second between threads; a thread's lines and main's line for it together.
            double gap = lines[k].t - lines[k - 1].t, want = fifteen[k].due - fifteen[k - 1].due;
            EXPECT_GE(gap, want - 0.5) << lines[k].text;
            EXPECT_LE(gap, want + 1.0) << lines[k].text;
        }
    }
    double silence = r.elapsed - lines.back().t;
    EXPECT_GE(silence, 4.6);
    EXPECT_LE(silence, 6.5);
}

TEST(ReapFive, OnAPipeSameLinesAllAtTheEnd)
{
    harness::Options o;
    o.args = {"1", "2"};  // ignored
    auto r = harness::run("reapfive", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    expect_fifteen(lines, r.out);
    // Nothing is flushed early: every line leaves only as the process ends.
    for (const auto &l : lines)
        EXPECT_GE(l.t, end_at - 0.4) << l.text;
}

// A thread that cannot be made is reported at once: no join, no result line, no main line.
// Threads made before it may have printed; exit ends them.
TEST(ReapFiveFaults, FirstCreationFails)
{
    harness::Options o;
    o.faults = {"FAULT_PTHREAD_CREATE=1"};
    auto r = harness::run("reapfive", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pthread_create error:Resource temporarily unavailable\n");
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.elapsed, 1.5);
}

TEST(ReapFiveFaults, FourthCreationFails)
{
    harness::Options o;
    o.faults = {"FAULT_PTHREAD_CREATE=4"};
    auto r = harness::run("reapfive", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pthread_create error:Resource temporarily unavailable\n");
    // At most thread 0's two lines, which it prints at once.
    EXPECT_TRUE(r.out.empty() || std::regex_match(r.out, std::regex("I'm 1th pthread, pthread_id = \\d+\n var = 100\n")))
        << r.out;
    EXPECT_LT(r.elapsed, 1.5);
}

// Lines that cannot be written out are reported at exit with status 1, after the five
// joins and main's five silent seconds.
TEST(ReapFiveLost, OnDevFullReportedAtExitWithStatusOne)
{
    harness::Options o;
    o.launcher = harness::lost_dev_full.launcher;
    auto r = harness::run("reapfive", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, harness::lost_dev_full.report("reapfive"));
    harness::expect_at(r.elapsed, end_at, "end of the run");
}

}  // namespace
