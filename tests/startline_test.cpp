// startline: four threads arrive 0.3 s apart at a barrier of count 4; all leave together
// when the last arrives, and exactly one is told it is the serial thread.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::regex arrival_line(R"(thread ([1-4]): at the barrier at (\d+\.\d\d) s)");
const std::regex departure_line(
    R"(thread ([1-4]): arrived at (\d+\.\d\d) s, left at (\d+\.\d\d) s, waited (\d+\.\d\d) s(, the serial thread)?)");
const std::regex verdict_line(
    R"(barrier opened at (\d+\.\d\d) s, when thread 4 arrived last: all 4 left within (\d+\.\d\d) s; serial thread: thread ([1-4]))");

// Lines leave as they are printed, on a terminal and into a pipe alike.
class StartLine : public testing::TestWithParam<harness::Run> {};

TEST_P(StartLine, AllWaitForTheLastAndOneIsSerial)
{
    auto r = harness::run("startline", GetParam().options());
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 9u) << r.out;

    // Four arrivals, in order, 0.3 s apart by the program's clock and by the lines' arrival.
    double arrived[4];
    for (int k = 0; k < 4; ++k) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k].text, m, arrival_line)) << lines[k].text;
        EXPECT_EQ(std::stoi(m[1]), k + 1) << r.out;
        arrived[k] = std::stod(m[2]);
        EXPECT_GE(arrived[k], 0.3 * k - 0.005) << lines[k].text;
        EXPECT_LE(arrived[k], 0.3 * k + 0.25) << lines[k].text;
        EXPECT_GE(lines[k].t - lines[0].t, 0.3 * k - 0.1) << lines[k].text << ": arrived too early";
    }
    EXPECT_LE(lines[0].t, lines[3].t - 0.5) << "thread 1's line was held back";

    // Four departures, one per thread, each after the last arrival and within 0.1 s of each
    // other, each with its own arrival and the wait between.
    std::vector<int> seen;
    std::vector<double> left;
    int serial = 0;
    for (int i = 4; i < 8; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i].text, m, departure_line)) << lines[i].text;
        const int k = std::stoi(m[1]);
        seen.push_back(k);
        EXPECT_EQ(std::stod(m[2]), arrived[k - 1]) << lines[i].text;
        const double out = std::stod(m[3]);
        left.push_back(out);
        EXPECT_GE(out, arrived[3]) << lines[i].text << ": left before the last arrived";
        EXPECT_NEAR(std::stod(m[4]), out - arrived[k - 1], 0.011) << lines[i].text;
        EXPECT_GE(lines[i].t, lines[3].t) << lines[i].text;
        if (m[5].matched) {
            EXPECT_EQ(serial, 0) << "a second serial thread: " << lines[i].text;
            serial = k;
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4})) << r.out;
    const auto [first_out, last_out] = std::minmax_element(left.begin(), left.end());
    EXPECT_LE(*last_out - *first_out, 0.1) << r.out;
    EXPECT_LE(lines[7].t - lines[4].t, 0.1) << "departure lines spread out";
    EXPECT_NE(serial, 0) << "no serial thread: " << r.out;

    // The verdict agrees with the lines.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[8].text, m, verdict_line)) << lines[8].text;
    EXPECT_EQ(std::stod(m[1]), *first_out);
    EXPECT_NEAR(std::stod(m[2]), *last_out - *first_out, 0.011);
    EXPECT_EQ(std::stoi(m[3]), serial);
}

INSTANTIATE_TEST_SUITE_P(Runs, StartLine,
                         testing::Values(harness::Run{"terminal", true, {}}, harness::Run{"pipe", false, {}}),
                         harness::ByName());

// startline takes no option: anything on its command line is a usage error, at once.
struct Usage {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const Usage &u, std::ostream *os) { *os << u.name; }

class StartLineUsage : public testing::TestWithParam<Usage> {};

TEST_P(StartLineUsage, OneLineStatusTwo)
{
    harness::Options o;
    o.args = GetParam().args;
    auto r = harness::run("startline", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: startline\n");
    EXPECT_LT(r.elapsed, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Args, StartLineUsage,
                         testing::Values(Usage{"option", {"--count"}}, Usage{"operand", {"5"}},
                                         Usage{"empty", {""}}, Usage{"two", {"--help", "x"}}),
                         harness::ByName());

// A thread that cannot be made is reported with status 2, and the threads already made,
// which would wait at the barrier for good, end with the process: nobody passes it.
class StartLineCreate : public testing::TestWithParam<const char *> {};

TEST_P(StartLineCreate, ReportedNoneLeaves)
{
    harness::Options o;
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + GetParam()};
    o.timeout = 10;
    auto r = harness::run("startline", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "startline: pthread_create: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out.find("left at"), std::string::npos) << r.out;
    EXPECT_LT(r.elapsed, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Faults, StartLineCreate, testing::Values("1", "4"));

// Lost output: the run goes on, and its end reports it with status 2. Each line is
// written as it is printed, so the error's text is gone by the check at exit.
class StartLineLost : public testing::TestWithParam<harness::Lost> {};

TEST_P(StartLineLost, ReportedWithStatusTwo)
{
    harness::Options o;
    o.launcher = GetParam().launcher;
    auto r = harness::run("startline", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "startline: write error\n");
    harness::expect_at(r.elapsed, 0.9, "end of the run");
}

INSTANTIATE_TEST_SUITE_P(Stdout, StartLineLost,
                         testing::Values(harness::lost_dev_full, harness::lost_closed, harness::lost_hung_up),
                         harness::ByName());

}  // namespace
