// fillrecord: the thread fills in main's record; main prints it and ends with pthread_exit.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

class FillRecord : public testing::TestWithParam<harness::Run> {};

// main ends with pthread_exit(1), yet the status is 0: the process ends as its last
// thread does. On a pipe the line still comes out, written as the process ends.
TEST_P(FillRecord, FieldsPrintedStatusZero)
{
    if (harness::sanitizer() == "thread")
        GTEST_SKIP() << "main ends with pthread_exit: under TSan the process never ends";
    const harness::Run &c = GetParam();
    harness::Options o = c.options();
    auto r = harness::run("fillrecord", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "") << "\n" << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "ch = m, var = 200, str = my thread\n");
}

INSTANTIATE_TEST_SUITE_P(Runs, FillRecord,
                         testing::Values(harness::Run{"terminal", true, {}},
                                         harness::Run{"pipe", false, {}},
                                         harness::Run{"arguments_ignored", false, {"x", "y"}}),
                         harness::ByName());

TEST(FillRecordFaults, NoThreadReported)
{
    harness::Options o;
    o.faults = {"FAULT_PTHREAD_CREATE=1"};
    auto r = harness::run("fillrecord", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pthread_create error:Resource temporarily unavailable\n");  // no blank after ':'
    EXPECT_EQ(r.out, "");
}

// The record main allocates: a char, an int and 64 chars (72 bytes with padding).
struct exit_t {
    char ch;
    int var;
    char str[64];
};

TEST(FillRecordFaults, NoRecordReportedNoThread)
{
    if (!harness::sanitizer().empty())
        GTEST_SKIP() << "FAULT_MALLOC_SIZE cannot go ahead of the sanitizer's allocator";
    harness::Options o;
    o.faults = {"FAULT_MALLOC_SIZE=" + std::to_string(sizeof(exit_t))};
    auto r = harness::run("fillrecord", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "malloc: Cannot allocate memory\n");
    EXPECT_EQ(r.out, "");
}

// The line that cannot be written out is reported with status 1 by the exit that comes as
// the last thread, main's, ends; a refused thread is reported alone, since nothing had
// been printed yet.
struct LostCase {
    const char *name;
    harness::Lost lost;
    std::vector<std::string> faults;
    std::string err;  // all of stderr
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class FillRecordLost : public testing::TestWithParam<LostCase> {};

TEST_P(FillRecordLost, ReportedWithStatusOne)
{
    const LostCase &c = GetParam();
    if (c.faults.empty() && harness::sanitizer() == "thread")
        GTEST_SKIP() << "main ends with pthread_exit: under TSan the process never ends";
    harness::Options o;
    o.launcher = c.lost.launcher;
    o.faults = c.faults;
    auto r = harness::run("fillrecord", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Stdout, FillRecordLost,
    testing::Values(LostCase{"dev_full", harness::lost_dev_full, {}, harness::lost_dev_full.report("fillrecord")},
                    LostCase{"closed", harness::lost_closed, {}, harness::lost_closed.report("fillrecord")},
                    LostCase{"dev_full_no_thread", harness::lost_dev_full, {"FAULT_PTHREAD_CREATE=1"},
                             "pthread_create error:Resource temporarily unavailable\n"}),
    harness::ByName());

}  // namespace
