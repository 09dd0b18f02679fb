// costcount: two threads add 1 ten million times each, in five ways; the totals are checked,
// the times are the machine's and only read (their form, never their size).
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> way_names = {
    "plain, load then store", "mutex around each add", "atomic add",
    "local sum, added once",  "own atomics, one line", "own atomics, 64 B apart",
};

struct WayLine {
    std::string name;
    long total = 0;
    std::string verdict;  // "right" or "wrong, N lost"
    double seconds = 0;
};

// A plain run, given longer than the harness's 30 s: the mutex way is slow under the sanitizers.
harness::Options patient(double seconds)
{
    harness::Options o;
    o.timeout = seconds;
    return o;
}

// A way's line: name, total, verdict, time and time per addition.
bool read_way(const std::string& line, WayLine& w)
{
    static const std::regex form(
        R"((.{25})  total +(\d+)  (right|wrong, \d+ lost) +(\d+\.\d{3}) s +\d+\.\d ns an add)");
    std::smatch m;
    if (!std::regex_match(line, m, form))
        return false;
    w.name = m[1];
    w.name.erase(w.name.find_last_not_of(' ') + 1);
    w.total = std::stol(m[2]);
    w.verdict = m[3];
    w.seconds = std::stod(m[4]);
    return true;
}

// A run takes about 35 s under ThreadSanitizer (twenty million mutex calls alone take 20 s
// there): rows that only check what the other builds check already skip it.
bool too_slow_here()
{
    return harness::sanitizer() == "thread";
}
const char* const too_slow = "a run takes about 35 s under ThreadSanitizer; the other builds check this";

// Every way in order; every total that should be right is 20000000; the plain one is what
// its line says it is, and the last line adds it up. In the ThreadSanitizer build the empty
// standard error says that no way races: the plain one's loads and stores are atomic, only
// not the two together.
TEST(CostCount, FiveWaysTotalsChecked)
{
    auto r = harness::run("costcount", patient(240));

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = harness::split_lines(r.out);
    ASSERT_EQ(lines.size(), way_names.size() + 1) << r.out;
    std::vector<WayLine> ways(way_names.size());
    for (size_t i = 0; i < way_names.size(); i++) {
        ASSERT_TRUE(read_way(lines[i], ways[i])) << lines[i];
        EXPECT_EQ(ways[i].name, way_names[i]);
    }
    for (size_t i = 1; i < ways.size(); i++) {
        EXPECT_EQ(ways[i].total, 20000000) << ways[i].name;
        EXPECT_EQ(ways[i].verdict, "right") << ways[i].name;
    }
    const WayLine& plain = ways[0];
    long lost = 20000000 - plain.total;
    EXPECT_GE(plain.total, 0);
    EXPECT_EQ(plain.verdict, lost == 0 ? "right" : "wrong, " + std::to_string(lost) + " lost");
    EXPECT_EQ(lines.back(), "5 of 5 totals that should be right are right; the plain one lost " +
                                std::to_string(lost) + " of 20000000");
    // The two threads start counting together, each on a processor of its own: the plain
    // counter loses updates on every run, under load too (20 of 20 measured). Under
    // ThreadSanitizer each access is a call into its runtime, and the count is not asserted.
    if (!too_slow_here()) {
        EXPECT_GT(lost, 0);
    }

    // Standard output is line buffered: each way's line leaves as soon as its way is done,
    // the first long before the last (the mutex way alone takes a tenth of a second or more).
    auto timed = r.lines();
    ASSERT_EQ(timed.size(), lines.size());
    EXPECT_LE(timed.front().t + 0.05, timed.back().t);
}

struct Usage {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const Usage& u, std::ostream* os) { *os << u.name; }

class CostCountUsage : public testing::TestWithParam<Usage> {};

// costcount takes no option at all.
TEST_P(CostCountUsage, OneLineAndStatusTwo)
{
    harness::Options o;
    o.args = GetParam().args;
    auto r = harness::run("costcount", o);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: costcount\n");
}

INSTANTIATE_TEST_SUITE_P(Args, CostCountUsage,
                         testing::Values(Usage{"option", {"--fix"}},
                                         Usage{"operand", {"10"}},
                                         Usage{"empty_argument", {""}}),
                         harness::ByName());

class CostCountLost : public testing::TestWithParam<harness::Lost> {};

TEST_P(CostCountLost, ReportedWithStatusTwo)
{
    if (too_slow_here())
        GTEST_SKIP() << too_slow;
    harness::Options o;
    o.launcher = GetParam().launcher;
    o.timeout = 120;
    auto r = harness::run("costcount", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "costcount: write error\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, CostCountLost,
                         testing::Values(harness::Lost{"dev_full", {"-o", "/dev/full"}, nullptr},
                                         harness::Lost{"closed", {"-x", "1"}, nullptr},
                                         harness::lost_hung_up),
                         harness::ByName());

// A thread that cannot be made: the call's name and error, status 2, at once, with the lines
// of the ways done before; a first thread already waiting at the start line does not hold
// the program up.
struct Create {
    const char* name;
    const char* fault;
    size_t lines_before;
};

void PrintTo(const Create& c, std::ostream* os) { *os << c.name; }

class CostCountCreate : public testing::TestWithParam<Create> {};

TEST_P(CostCountCreate, ReportedWithStatusTwo)
{
    if (too_slow_here() && GetParam().lines_before > 1)
        GTEST_SKIP() << too_slow;
    harness::Options o;
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + GetParam().fault};
    o.timeout = 120;
    auto r = harness::run("costcount", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "costcount: pthread_create: Resource temporarily unavailable\n");
    std::vector<std::string> lines = harness::split_lines(r.out);
    ASSERT_EQ(lines.size(), GetParam().lines_before) << r.out;
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(lines[i].rfind(way_names[i], 0), 0u) << lines[i];
}

INSTANTIATE_TEST_SUITE_P(Threads, CostCountCreate,
                         testing::Values(Create{"first", "1", 0}, Create{"second", "2", 0},
                                         Create{"third", "3", 1}, Create{"last", "12", 5}),
                         harness::ByName());

}  // namespace
