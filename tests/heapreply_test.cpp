// heapreply: the record a thread allocated reaches main through the join.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct Case {
    const char *name;
    bool pty;
    std::vector<std::string> args;
};

// Shows the row by its name in test output.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class HeapReply : public testing::TestWithParam<Case> {};

TEST_P(HeapReply, BothFieldsHandedBack)
{
    const Case &c = GetParam();
    harness::Options o;
    o.pty = c.pty;
    o.args = c.args;
    auto r = harness::run("heapreply", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "") << "\n" << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "a = 100, b = 300 \n");  // a blank before the line feed
}

INSTANTIATE_TEST_SUITE_P(Runs, HeapReply,
                         testing::Values(Case{"terminal", true, {}},
                                         Case{"pipe", false, {}},
                                         Case{"arguments_ignored", false, {"1", "2"}}),
                         [](const auto &info) { return std::string(info.param.name); });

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
