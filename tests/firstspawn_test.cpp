// firstspawn: the thread's line at once, main's line with the pid about a second later.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::regex thread_line(R"(I'm thread, Thread_ID = \d+)");
const std::regex main_line(R"(I am main, my pid = [1-9]\d*)");

class FirstSpawn : public testing::TestWithParam<harness::Run> {};

TEST_P(FirstSpawn, ThreadLineThenPidOneSecondLater)
{
    const harness::Run &c = GetParam();
    harness::Options o = c.options();
    auto r = harness::run("firstspawn", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0].text, thread_line)) << lines[0].text;
    EXPECT_TRUE(std::regex_match(lines[1].text, main_line)) << lines[1].text;
    EXPECT_EQ(r.out.back(), '\n');

    if (c.pty) {
        // On a terminal each line shows as it is printed: the thread's at once,
        // main's after its one-second sleep.
        EXPECT_LE(lines[0].t, 1.2);
        EXPECT_GE(lines[1].t - lines[0].t, 0.6);
        EXPECT_LE(lines[1].t - lines[0].t, 2.0);
    } else {
        // Nothing is flushed early: both lines leave only as the process ends.
        EXPECT_GE(lines[0].t, 0.95);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, FirstSpawn,
                         testing::Values(harness::Run{"terminal", true, {}},
                                         harness::Run{"pipe", false, {}},
                                         harness::Run{"arguments_ignored", true, {"7", "--help"}}),
                         harness::ByName());

// Nothing is checked: without the thread, main still sleeps, prints its line and ends well.
TEST(FirstSpawnFaults, NoThreadOnlyMainLineAfterOneSecond)
{
    harness::Options o;
    o.pty = true;
    o.faults = {"FAULT_PTHREAD_CREATE=1"};
    auto r = harness::run("firstspawn", o);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0].text, main_line)) << lines[0].text;
    EXPECT_GE(lines[0].t, 0.95);
}

// Lines that cannot be written out are reported at exit with status 1; the run is
// otherwise the same: main still sleeps its second first. On a terminal that has hung up
// each line's write failed as it was printed: the report cannot name the error.
class FirstSpawnLost : public testing::TestWithParam<harness::Lost> {};

TEST_P(FirstSpawnLost, ReportedAtExitWithStatusOne)
{
    const harness::Lost &lost = GetParam();
    harness::Options o;
    o.launcher = lost.launcher;
    auto r = harness::run("firstspawn", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lost.report("firstspawn"));
    harness::expect_at(r.elapsed, 1, "end of the run");
}

INSTANTIATE_TEST_SUITE_P(Stdout, FirstSpawnLost,
                         testing::Values(harness::lost_dev_full, harness::lost_closed, harness::lost_hung_up),
                         harness::ByName());

}  // namespace
