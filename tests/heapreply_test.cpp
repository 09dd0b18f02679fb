// heapreply: the record a thread allocated reaches main through the join.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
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

// Standard output that loses the line. Lost on /dev/full, it is reported at exit with
// status 1; when nothing was printed yet (no thread), there is nothing to report beyond the
// failure itself. A pipe whose reader has quit is left to SIGPIPE, whose default ends the
// program at the flush, as it ends any filter in a pipeline.
struct LostCase {
    const char *name;
    std::vector<std::string> launcher;
    std::vector<std::string> faults;
    int status;       // exit status; 0: ended by `signal`
    int signal;
    std::string err;  // all of stderr
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class HeapReplyLost : public testing::TestWithParam<LostCase> {};

TEST_P(HeapReplyLost, ReportedOrKilled)
{
    const LostCase &c = GetParam();
    harness::Options o;
    o.launcher = c.launcher;
    o.faults = c.faults;
    auto r = harness::run("heapreply", o);

    ASSERT_FALSE(r.timed_out);
    if (c.signal != 0) {
        ASSERT_FALSE(r.exited) << "status " << r.status << "\n" << r.err;
        EXPECT_EQ(r.signal, c.signal);
    } else {
        ASSERT_TRUE(r.exited) << "signal " << r.signal;
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Stdout, HeapReplyLost,
    testing::Values(LostCase{"dev_full", harness::lost_dev_full.launcher, {}, 1, 0,
                             harness::lost_dev_full.report("heapreply")},
                    LostCase{"dev_full_no_thread", harness::lost_dev_full.launcher, {"FAULT_PTHREAD_CREATE=1"}, 1, 0,
                             "pthread_create error:Resource temporarily unavailable\n"},
                    LostCase{"reader_quit", {"-p", "0"}, {}, 0, SIGPIPE, ""}),
    harness::ByName());

}  // namespace
