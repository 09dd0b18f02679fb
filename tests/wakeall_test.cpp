// wakeall: two consumers woken by one broadcast for one item. Checked with if, the one that
// wakes second finds the queue empty (status 1); checked with while, it waits again and
// takes the second item at 0.5 s (0). Which consumer wakes first varies: the patterns
// name them by what they did.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// A line's moment: both the first time printed on it and its arrival are about `at`.
struct Due {
    std::size_t line;
    double at;
};

struct Mode {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;  // all of stdout, '@' standing for a printed time
    std::vector<Due> due;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

// The two consumers wait in either order; group 2 is the one that woke first, group 3
// the one that woke second.
const std::string both_wait =
    "thread ([12]): queue empty at @ s, waiting\n"
    "thread (?!\\1)[12]: queue empty at @ s, waiting\n"
    "main: both consumers wait at @ s\n"
    "main: put item 1 and broadcast at @ s\n"
    "thread ([12]): woke first at @ s, took item 1\n";

const std::string empty_handed = both_wait +
    "thread ((?!\\2)[12]): woke second at @ s, found the queue empty\n"
    "main: put item 2 and broadcast at @ s\n"
    "thread \\3 woke second and found the queue empty: thread \\2 took item 1, item 2 left over\n";

const std::string both_served = both_wait +
    "thread ((?!\\2)[12]): woke second at @ s, queue empty, waiting again\n"
    "main: put item 2 and broadcast at @ s\n"
    "thread \\3: woke again at @ s, took item 2\n"
    "both consumers served: thread \\2 took item 1, thread \\3 item 2\n";

class WakeAll : public testing::TestWithParam<Mode> {};

// Every line leaves as it is printed, into a pipe too: the arrival of each line is its
// moment in the run.
TEST_P(WakeAll, LinesStatusAndTimes)
{
    const Mode &m = GetParam();
    harness::Options o;
    o.args = m.args;
    auto r = harness::run("wakeall", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, m.status);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(std::regex_match(r.out, harness::with_times(m.out))) << r.out;
    auto lines = r.lines();
    for (const Due &d : m.due) {
        ASSERT_LT(d.line, lines.size());
        harness::expect_at(harness::times_in(lines[d.line].text).at(0), d.at, "printed: " + lines[d.line].text);
        harness::expect_at(lines[d.line].t, d.at, "arrival: " + lines[d.line].text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WakeAll,
    testing::Values(
        // Both wake at once; the second item comes at 0.5 s, to nobody.
        Mode{"if_second_finds_empty", {}, 1, empty_handed, {{3, 0}, {4, 0}, {5, 0}, {6, 0.5}}},
        // The second waits again and takes it at 0.5 s.
        Mode{"while_both_served", {"--while"}, 0, both_served, {{3, 0}, {4, 0}, {5, 0}, {6, 0.5}, {7, 0.5}}}),
    harness::ByName());

// Anything but one known option: the usage line, status 2, nothing run.
class WakeAllUsage : public testing::TestWithParam<harness::Run> {};

TEST_P(WakeAllUsage, OneLineAndStatusTwo)
{
    auto r = harness::run("wakeall", GetParam().options());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: wakeall [--while]\n");
}

INSTANTIATE_TEST_SUITE_P(Arguments, WakeAllUsage,
                         testing::Values(harness::Run{"unknown_option", false, {"--if"}},
                                         harness::Run{"twice", false, {"--while", "--while"}},
                                         harness::Run{"operand", false, {"2"}}),
                         harness::ByName());

// Lines that cannot be written out: the report at exit and status 2. Standard output is
// line buffered, so each line's write fails as it is printed and its error is gone by the
// check at exit: the report names none, on a full disk, a closed descriptor or a terminal
// that hung up alike. Status 2, whatever the run's own outcome.
struct LostCase {
    const char *name;
    harness::Lost lost;
    std::vector<std::string> args;
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class WakeAllLost : public testing::TestWithParam<LostCase> {};

TEST_P(WakeAllLost, ReportedWithStatusTwo)
{
    const LostCase &c = GetParam();
    harness::Options o;
    o.args = c.args;
    o.launcher = c.lost.launcher;
    auto r = harness::run("wakeall", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "wakeall: write error\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, WakeAllLost,
                         testing::Values(LostCase{"dev_full_while", harness::lost_dev_full, {"--while"}},
                                         LostCase{"closed_while", harness::lost_closed, {"--while"}},
                                         LostCase{"hung_up_terminal_while", harness::lost_hung_up, {"--while"}},
                                         LostCase{"dev_full_if", harness::lost_dev_full, {}}),
                         harness::ByName());

// A consumer that cannot be made: the call and its error, status 2, at once; main never
// waits for two consumers, nor joins one that does not exist.
class WakeAllRefused : public testing::TestWithParam<const char *> {};

TEST_P(WakeAllRefused, ReportedWithStatusTwo)
{
    harness::Options o;
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + GetParam()};
    auto r = harness::run("wakeall", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "wakeall: pthread_create: Resource temporarily unavailable\n");
    // Thread 1, when it was made, may have found the queue empty; nothing else comes.
    EXPECT_TRUE(r.out == "" || std::regex_match(r.out, harness::with_times("thread 1: queue empty at @ s, waiting\n"))) << r.out;
    EXPECT_LT(r.elapsed, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Creation, WakeAllRefused, testing::Values("1", "2"));

}  // namespace
