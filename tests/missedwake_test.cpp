// missedwake: a signal sent at 0 s to a waiter that starts at 0.5 s is lost and the
// waiter gives up at 3.5 s (status 3); a flag checked first finds it set (0); polling an
// atomic flag sees it at 1 s and burns the processor meanwhile (0).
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

const std::string give_up =
    "thread 1: signal at @ s\n"
    "thread 2: wait from @ s, patience 3 s\n"
    "thread 2: gave up at @ s, no signal came\n"
    "thread 1 held nothing and had ended at @ s; thread 2 held nothing and waited for a signal\n"
    "signal sent at @ s while nobody waited: lost; the waiter gave up after 3 s\n";

const std::string found_set =
    "thread 1: ready = true, signal at @ s\n"
    "thread 2: ready is already true at @ s, no wait\n"
    "ready set at @ s and found set at @ s: nothing missed, no wait\n";

const std::string polled =
    "thread 2: polling from @ s\n"
    "thread 1: flag set at @ s\n"
    "thread 2: saw the flag at @ s\n"
    "flag set at @ s and seen at @ s: nothing missed, but @ s of waiting burned @ s of CPU\n";

class MissedWake : public testing::TestWithParam<Mode> {};

// Every line leaves as it is printed, into a pipe too: the arrival of each line is its
// moment in the run.
TEST_P(MissedWake, LinesStatusAndTimes)
{
    const Mode &m = GetParam();
    harness::Options o;
    o.args = m.args;
    auto r = harness::run("missedwake", o);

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
    Modes, MissedWake,
    testing::Values(
        // The signal at once, the wait from 0.5 s, given up at 3.5 s.
        Mode{"signal_lost", {}, 3, give_up, {{0, 0}, {1, 0.5}, {2, 3.5}}},
        Mode{"flag", {"--flag"}, 0, found_set, {{0, 0}, {1, 0.5}}},
        Mode{"poll", {"--poll"}, 0, polled, {{0, 0.5}, {1, 1}, {2, 1}}}),
    harness::ByName());

// The waiter gave up after its patience, not before: 3 s after it began to wait.
TEST(MissedWakeTimes, WaiterGivesUpAfterItsPatience)
{
    auto r = harness::run("missedwake");
    ASSERT_TRUE(r.exited);
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 5u) << r.out;
    double from = harness::times_in(lines[1].text).at(0);
    double gave_up = harness::times_in(lines[2].text).at(0);
    EXPECT_GE(gave_up - from, 2.95);
    EXPECT_LE(gave_up - from, 4.0);
    EXPECT_GE(lines[2].t - lines[1].t, 2.6);
}

// Polling burns the processor while it waits: all of the wait on an idle machine, its
// share of a processor on a loaded one (0.08 s of 0.5 at a load of 10 on two processors),
// where a thread asleep in a wait, or polling with 10 ms pauses, shows 0.00 s.
TEST(MissedWakeTimes, PollingBurnsTheProcessor)
{
    auto r = harness::run("missedwake", harness::in("", {"--poll"}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 4u) << r.out;
    auto t = harness::times_in(lines[3].text);
    ASSERT_EQ(t.size(), 4u) << lines[3].text;
    double waited = t[2], burned = t[3];
    EXPECT_GE(waited, 0.3);
    EXPECT_LE(waited, 1.7);
    EXPECT_GE(burned, 0.02) << "a poll that sleeps, or none at all";
    EXPECT_LE(burned, waited + 0.02);
}

// Anything but one known option: the usage line, status 2, nothing run.
class MissedWakeUsage : public testing::TestWithParam<harness::Run> {};

TEST_P(MissedWakeUsage, OneLineAndStatusTwo)
{
    auto r = harness::run("missedwake", GetParam().options());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: missedwake [--flag | --poll]\n");
}

INSTANTIATE_TEST_SUITE_P(Arguments, MissedWakeUsage,
                         testing::Values(harness::Run{"unknown_option", false, {"--fix"}},
                                         harness::Run{"two_options", false, {"--flag", "--poll"}},
                                         harness::Run{"operand", false, {"3"}},
                                         harness::Run{"option_and_operand", false, {"--flag", "3"}}),
                         harness::ByName());

// Lines that cannot be written out: the report at exit and status 2. Standard output is
// line buffered, so each line's write fails as it is printed and its error is gone by the
// check at exit: the report names none, on a full disk, a closed descriptor or a terminal
// that hung up alike. Status 2 for a run that came out right and for one that got stuck.
struct LostCase {
    const char *name;
    harness::Lost lost;
    std::vector<std::string> args;
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class MissedWakeLost : public testing::TestWithParam<LostCase> {};

TEST_P(MissedWakeLost, ReportedWithStatusTwo)
{
    const LostCase &c = GetParam();
    harness::Options o;
    o.args = c.args;
    o.launcher = c.lost.launcher;
    auto r = harness::run("missedwake", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "missedwake: write error\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, MissedWakeLost,
                         testing::Values(LostCase{"dev_full_flag", harness::lost_dev_full, {"--flag"}},
                                         LostCase{"closed_flag", harness::lost_closed, {"--flag"}},
                                         LostCase{"hung_up_terminal_flag", harness::lost_hung_up, {"--flag"}},
                                         LostCase{"dev_full_stuck", harness::lost_dev_full, {}}),
                         harness::ByName());

// A thread that cannot be made: the call and its error, status 2, at once; the other
// thread is never joined.
struct Refused {
    const char *name;
    const char *create;  // which pthread_create fails
    std::vector<std::string> args;
};

void PrintTo(const Refused &c, std::ostream *os) { *os << c.name; }

class MissedWakeRefused : public testing::TestWithParam<Refused> {};

TEST_P(MissedWakeRefused, ReportedWithStatusTwo)
{
    const Refused &c = GetParam();
    harness::Options o;
    o.args = c.args;
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + c.create};
    auto r = harness::run("missedwake", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "missedwake: pthread_create: Resource temporarily unavailable\n");
    // Thread 1, when it was made, may have signalled; nothing else comes.
    EXPECT_TRUE(r.out == "" || std::regex_match(r.out, harness::with_times("thread 1: signal at @ s\n"))) << r.out;
    EXPECT_LT(r.elapsed, 2.0);  // no wait, no patience
}

INSTANTIATE_TEST_SUITE_P(Creation, MissedWakeRefused,
                         testing::Values(Refused{"signaller", "1", {}}, Refused{"waiter", "2", {}},
                                         Refused{"waiter_poll", "2", {"--poll"}}),
                         harness::ByName());

}  // namespace
