// sharedcell: main sees the value that the thread stored into the global.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

class SharedCell : public testing::TestWithParam<harness::Run> {};

TEST_P(SharedCell, ThreadStoreSeenOneSecondLater)
{
    const harness::Run &c = GetParam();
    harness::Options o = c.options();
    auto r = harness::run("sharedcell", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "At first var = 100\nthread\nafter pthread_create, var = 200\n");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u);

    if (c.pty) {
        // The first two lines at once, the last after main's one-second sleep.
        EXPECT_LE(lines[1].t, 1.2);
        EXPECT_LE(lines[1].t - lines[0].t, 0.5);
        EXPECT_GE(lines[2].t - lines[1].t, 0.6);
        EXPECT_LE(lines[2].t - lines[1].t, 2.0);
    } else {
        // Nothing is flushed early: all three leave only as the process ends.
        EXPECT_GE(lines[0].t, 0.95);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, SharedCell,
                         testing::Values(harness::Run{"terminal", true, {}},
                                         harness::Run{"pipe", false, {}},
                                         harness::Run{"arguments_ignored", true, {"300", "x"}}),
                         harness::ByName());

// Nothing is checked: without the thread, "thread" is missing and var is still 100.
TEST(SharedCellFaults, NoThreadVarUnchanged)
{
    harness::Options o;
    o.pty = true;
    o.faults = {"FAULT_PTHREAD_CREATE=1"};
    auto r = harness::run("sharedcell", o);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "At first var = 100\nafter pthread_create, var = 100\n");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_GE(lines[1].t - lines[0].t, 0.6);
}

// Lines that cannot be written out are reported at exit with status 1, after the usual second.
TEST(SharedCellLost, OnDevFullReportedAtExitWithStatusOne)
{
    harness::Options o;
    o.launcher = harness::lost_dev_full.launcher;
    auto r = harness::run("sharedcell", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, harness::lost_dev_full.report("sharedcell"));
    harness::expect_at(r.elapsed, 1, "end of the run");
}

}  // namespace
