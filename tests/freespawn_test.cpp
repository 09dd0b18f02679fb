// freespawn as a user meets it: the join of a detached thread fails the same way on every
// run, whichever thread the scheduler runs first; a refused creation has its own line.
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

struct Case {
    const char *name;
    std::vector<std::string> faults;
    int runs;         // the join races the thread's start: many runs meet many orders
    const char *err;  // all of stderr; stdout stays empty and the status is 1
    std::vector<std::string> launcher = {};
};

const Case cases[] = {
    {"DetachedThreadIsNotJoinable", {}, 100, "pthread_join error:Invalid argument\n"},
    {"CreationRefused", {"FAULT_PTHREAD_CREATE=1"}, 1, "pthread_create error:Resource temporarily unavailable\n"},
    // Nothing is printed on stdout, so nothing is lost there: no write error to report.
    {"StdoutOnDevFull", {}, 1, "pthread_join error:Invalid argument\n", lost_dev_full.launcher},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class Freespawn : public testing::TestWithParam<Case> {};

TEST_P(Freespawn, PrintsOneErrorLineAndExitsWithStatusOne)
{
    const Case &c = GetParam();
    Options o;
    o.timeout = 20;
    o.faults = c.faults;
    o.launcher = c.launcher;
    for (int i = 0; i < c.runs; i++) {
        Result r = run("freespawn", o);
        SCOPED_TRACE("run " + std::to_string(i + 1) + " of " + std::to_string(c.runs));
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(r.exited) << "signal " << r.signal << "\nstderr: " << r.err;
        ASSERT_EQ(r.status, 1);
        ASSERT_EQ(r.err, c.err);
        ASSERT_EQ(r.out, "");  // neither the success line nor the thread's 77
    }
}

INSTANTIATE_TEST_SUITE_P(, Freespawn, testing::ValuesIn(cases),
                         harness::ByName());

}  // namespace
