// heapreply: the record a thread allocated reaches main through the join.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

class HeapReply : public testing::TestWithParam<harness::Run> {};

TEST_P(HeapReply, BothFieldsHandedBack)
{
    const harness::Run &c = GetParam();
    harness::Options o = c.options();
    auto r = harness::run("heapreply", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "") << "\n" << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "a = 100, b = 300 \n");  // a blank before the line feed
}

INSTANTIATE_TEST_SUITE_P(Runs, HeapReply,
                         testing::Values(harness::Run{"terminal", true, {}},
                                         harness::Run{"pipe", false, {}},
                                         harness::Run{"arguments_ignored", false, {"1", "2"}}),
                         harness::ByName());

TEST(HeapReplyFaults, NoThreadReportedNothingJoined)
{
    harness::Options o;
    o.faults = {"FAULT_PTHREAD_CREATE=1"};
    auto r = harness::run("heapreply", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pthread_create error:Resource temporarily unavailable\n");
    EXPECT_EQ(r.out, "");
}

// The record the thread allocates: two ints.
struct exit_t {
    int a;
    int b;
};

TEST(HeapReplyFaults, NoRecordReportedNothingPrinted)
{
    if (!harness::sanitizer().empty())
        GTEST_SKIP() << "FAULT_MALLOC_SIZE cannot go ahead of the sanitizer's allocator";
    harness::Options o;
    o.faults = {"FAULT_MALLOC_SIZE=" + std::to_string(sizeof(exit_t))};
    auto r = harness::run("heapreply", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "malloc: Cannot allocate memory\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
