// finishkinds: a returned 111, a pthread_exit 222, and -1 for the thread cancelled at 3 s.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const std::string first_two =
    "thread 1 returning\n"
    "thread 1 exit code = 111\n"
    "\n"
    "thread 2 exiting\n"
    "thread 2 exit code = 222\n"
    "\n";
const std::string all_seven = first_two + "thread 3 exit code = -1\n";

class FinishKinds : public testing::TestWithParam<harness::Run> {};

TEST_P(FinishKinds, ThreeExitCodesInOrder)
{
    const harness::Run &c = GetParam();
    harness::Options o = c.options();
    auto r = harness::run("finishkinds", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, all_seven);
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 7u);

    if (c.pty) {
        // The first six lines at once; the cancelled thread's code after main's 3-second sleep.
        EXPECT_LE(lines[5].t, 1.2);
        EXPECT_GE(lines[6].t - lines[5].t, 2.6);
        EXPECT_LE(lines[6].t - lines[5].t, 4.5);
    } else {
        // Nothing is flushed early: all seven leave only as the process ends.
        EXPECT_GE(lines[0].t, 2.6);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, FinishKinds,
                         testing::Values(harness::Run{"terminal", true, {}},
                                         harness::Run{"pipe", false, {}},
                                         harness::Run{"arguments_ignored", false, {"1", "2", "3"}}),
                         harness::ByName());

// A thread that cannot be made is reported, and the run stops there: no join, no
// cancel, no exit code for it, and no 3-second sleep before the third.
struct Fault {
    const char *name;
    const char *create;  // which pthread_create fails
    std::string out;     // what comes out before it
};

// Shows the row by its name in test output.
void PrintTo(const Fault &c, std::ostream *os) { *os << c.name; }

class FinishKindsFaults : public testing::TestWithParam<Fault> {};

TEST_P(FinishKindsFaults, ReportedAndStopped)
{
    const Fault &f = GetParam();
    harness::Options o;
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + f.create};
    auto r = harness::run("finishkinds", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pthread_create error:Resource temporarily unavailable\n");
    EXPECT_EQ(r.out, f.out);
    EXPECT_LT(r.elapsed, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Creation, FinishKindsFaults,
                         testing::Values(Fault{"first", "1", ""},
                                         Fault{"second", "2", first_two.substr(0, first_two.find("thread 2"))},
                                         Fault{"third", "3", first_two}),
                         harness::ByName());

// Lines that cannot be written out are reported at exit with status 1: after the usual
// three seconds, or after the report of a thread that could not be made (whose exit runs
// the same check; thread 1's lines were lost by then).
struct LostCase {
    const char *name;
    std::vector<std::string> faults;
    std::string err;  // the program's own lines on stderr, before the report
    double end_at;
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class FinishKindsLost : public testing::TestWithParam<LostCase> {};

TEST_P(FinishKindsLost, ReportedAtExitWithStatusOne)
{
    const LostCase &c = GetParam();
    harness::Options o;
    o.launcher = harness::lost_dev_full.launcher;
    o.faults = c.faults;
    auto r = harness::run("finishkinds", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err + harness::lost_dev_full.report("finishkinds"));
    harness::expect_at(r.elapsed, c.end_at, "end of the run");
}

INSTANTIATE_TEST_SUITE_P(
    Stdout, FinishKindsLost,
    testing::Values(LostCase{"dev_full", {}, "", 3},
                    LostCase{"dev_full_second_thread_refused", {"FAULT_PTHREAD_CREATE=2"},
                             "pthread_create error:Resource temporarily unavailable\n", 0}),
    harness::ByName());

}  // namespace
