// crosslock: two locks taken in opposite orders deadlock; each thread gives up after its 2 s
// of patience and says what it holds and waits for. Taken in one order, both finish.
#include "harness.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string usage =
    "usage: crosslock [--ordered | --forever]  (--forever never ends by itself: stop it with Ctrl-C)\n";

// The time in a line "... at 1.23 s...", or -1.
double time_in(const std::string &line)
{
    static const std::regex at(R"( at (\d+\.\d\d) s)");
    std::smatch m;
    return std::regex_search(line, m, at) ? std::stod(m[1]) : -1;
}

// The one line that starts with `prefix`; fails the test unless there is exactly one.
std::string line_starting(const std::vector<harness::Line> &lines, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const auto &l : lines)
        if (l.text.rfind(prefix, 0) == 0)
            found.push_back(l.text);
    EXPECT_EQ(found.size(), 1u) << "lines starting \"" << prefix << "\"";
    return found.empty() ? "" : found[0];
}

// The crossed run: both threads get their first lock at once, ask for the second at about
// 0.1 s, give up 2 s later, each naming the other as the holder; status 3.
TEST(CrossLock, DeadlockReportedAfterPatience)
{
    auto r = harness::run("crosslock");

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 7u) << r.out;

    double locked1 = time_in(line_starting(lines, "thread 1: locked a at "));
    double locked2 = time_in(line_starting(lines, "thread 2: locked b at "));
    double waits1 = time_in(line_starting(lines, "thread 1: waiting for b at "));
    double waits2 = time_in(line_starting(lines, "thread 2: waiting for a at "));
    std::string gave1 = line_starting(lines, "thread 1: gave up at ");
    std::string gave2 = line_starting(lines, "thread 2: gave up at ");
    EXPECT_TRUE(gave1.ends_with(" s: holds a, waited for b, held by thread 2")) << gave1;
    EXPECT_TRUE(gave2.ends_with(" s: holds b, waited for a, held by thread 1")) << gave2;
    harness::expect_at(locked1, 0, "thread 1 takes a");
    harness::expect_at(locked2, 0, "thread 2 takes b");
    EXPECT_GE(waits1 - locked1, 0.09);
    EXPECT_GE(waits2 - locked2, 0.09);
    // The patience: 2 s from asking for the second lock, on a clock the program reads itself.
    EXPECT_GE(time_in(gave1) - waits1, 1.95);
    EXPECT_LE(time_in(gave1) - waits1, 2.8);
    EXPECT_GE(time_in(gave2) - waits2, 1.95);
    EXPECT_LE(time_in(gave2) - waits2, 2.8);
    harness::expect_at(r.elapsed, 2.1, "end of the run");

    EXPECT_EQ(lines.back().text,
              "deadlock: thread 1 holds a and waits for b, thread 2 holds b and waits for a");
}

// Both threads take a before b: thread 2 waits on a until thread 1 is done; status 0.
TEST(CrossLock, OrderedBothFinish)
{
    harness::Options o;
    o.args = {"--ordered"};
    auto r = harness::run("crosslock", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(r.out.find("gave up"), std::string::npos) << r.out;
    double first1 = time_in(line_starting(lines, "thread 1: locked a at "));
    double done1 = time_in(line_starting(lines, "thread 1: locked b at "));
    double first2 = time_in(line_starting(lines, "thread 2: locked a at "));
    double done2 = time_in(line_starting(lines, "thread 2: locked b at "));
    // Whichever thread gets a first (usually thread 1, but a slow start may let thread 2 in
    // ahead), the other gets a only after the first has finished with both: one after the other.
    const bool one_first = r.out.find("thread 1: locked a") < r.out.find("thread 2: locked a");
    if (one_first) {
        EXPECT_GE(first2, done1);
        EXPECT_GE(done2 - first2, 0.09);
    } else {
        EXPECT_GE(first1, done2);
        EXPECT_GE(done1 - first1, 0.09);
    }
    EXPECT_LT(r.elapsed, 1.5);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines.back().text, m,
                                 std::regex(R"(no deadlock: both threads got both locks, done at \d+\.\d\d s)")))
        << lines.back().text;
}

// --forever: plain locks wait for ever. After 3 s both threads still wait, nothing more is
// printed, and Ctrl-C (SIGINT to the group) is what ends it. The TSan build says nothing
// either: it learns the order of two locks only when the second is taken, which never
// happens here, and it does not check timed locks at all, so no run of crosslock races or
// is reported there (its empty stderr is checked in every build).
// A run of --forever, ended by Ctrl-C (SIGINT to the group) after `seconds`, that it ended by.
harness::Result interrupted(double seconds, const std::vector<std::string> &launcher = {})
{
    harness::Options o;
    o.args = {"--forever"};
    o.launcher = launcher;
    o.stop_after = seconds;
    o.stop_signal = SIGINT;
    o.timeout = 15;
    auto r = harness::run("crosslock", o);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.exited) << "status " << r.status << "\n" << r.out;
    EXPECT_EQ(r.signal, SIGINT);
    return r;
}

TEST(CrossLock, ForeverLastsUntilInterrupted)
{
    auto r = interrupted(3);
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0].text,
                                 std::regex(R"(pid \d+: this run never ends by itself, stop it with Ctrl-C)")))
        << lines[0].text;
    harness::expect_at(time_in(line_starting(lines, "thread 1: waiting for b at ")), 0.1, "thread 1 asks for b");
    harness::expect_at(time_in(line_starting(lines, "thread 2: waiting for a at ")), 0.1, "thread 2 asks for a");
    EXPECT_LE(lines.back().t, 2.0) << "a line came while both threads should have been waiting";
}

// The way out --forever promises works whatever the caller left blocked or ignored (a
// shell's background job ignores SIGINT; the mask and an ignored disposition survive exec):
// the signal timeout sends after 3 s ends it, and timeout's SIGKILL 5 s later never has to.
struct WayOut {
    const char *name;
    const char *signal;  // as timeout -s names it
    int status;          // timeout --preserve-status: 128 + the signal that ended the run
};

void PrintTo(const WayOut &w, std::ostream *os) { *os << w.name; }

class CrossLockWayOut : public testing::TestWithParam<WayOut> {};

TEST_P(CrossLockWayOut, EndsEvenIfTheCallerBlockedAndIgnoredIt)
{
    const WayOut &w = GetParam();
    const std::string line = std::string("env --block-signal=INT,TERM --ignore-signal=INT,TERM timeout --preserve-status -k 5 -s ") +
                             w.signal + " 3 '" + harness::program("crosslock").string() + "' --forever >/dev/null 2>&1";
    const auto c = harness::command(line);
    ASSERT_TRUE(WIFEXITED(c.status));
    EXPECT_EQ(WEXITSTATUS(c.status), w.status) << "137: only timeout's SIGKILL ended it";
}

INSTANTIATE_TEST_SUITE_P(Signals, CrossLockWayOut,
                         testing::Values(WayOut{"ctrl_c", "INT", 128 + SIGINT}, WayOut{"kill", "TERM", 128 + SIGTERM}),
                         harness::ByName());

struct Usage {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const Usage &u, std::ostream *os) { *os << u.name; }

class CrossLockUsage : public testing::TestWithParam<Usage> {};

TEST_P(CrossLockUsage, OneLineOnStderrStatusTwo)
{
    harness::Options o;
    o.args = GetParam().args;
    o.timeout = 10;
    auto r = harness::run("crosslock", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
}

INSTANTIATE_TEST_SUITE_P(Args, CrossLockUsage,
                         testing::Values(Usage{"unknown_option", {"--timed"}},
                                         Usage{"two_options", {"--ordered", "--forever"}},
                                         Usage{"forever_and_operand", {"--forever", "1"}},
                                         Usage{"operand", {"a"}}),
                         harness::ByName());

// Lost output: every line fails as it is printed, so the report at exit has no text.
class CrossLockLost : public testing::TestWithParam<harness::Lost> {};

TEST_P(CrossLockLost, ReportedAtExitStatusTwo)
{
    harness::Options o;
    o.args = {"--ordered"};
    o.launcher = GetParam().launcher;
    auto r = harness::run("crosslock", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "crosslock: write error\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, CrossLockLost,
                         testing::Values(harness::lost_dev_full, harness::lost_closed, harness::lost_hung_up),
                         harness::ByName());

// Lost output outweighs the deadlock: status 2, not 3, after the same 2 s of patience.
TEST(CrossLockLostDeadlock, WriteErrorWins)
{
    harness::Options o;
    o.launcher = harness::lost_dev_full.launcher;
    auto r = harness::run("crosslock", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "crosslock: write error\n");
    harness::expect_at(r.elapsed, 2.1, "end of the run");
}

// --forever ended by Ctrl-C: the signal ends the run, as always, but not before the program
// says its lines were lost (the default action of SIGINT runs no atexit handler).
class CrossLockForeverLost : public testing::TestWithParam<harness::Lost> {};

TEST_P(CrossLockForeverLost, ReportedBeforeTheSignalEndsIt)
{
    auto r = interrupted(1, GetParam().launcher);
    EXPECT_EQ(r.err, "crosslock: write error\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, CrossLockForeverLost,
                         testing::Values(harness::lost_dev_full, harness::lost_closed, harness::lost_hung_up),
                         harness::ByName());

// A thread that cannot be made: the call and its error, status 2, and no verdict, in the
// crossed run too, where thread 1 already holds a.
struct Fault {
    const char *name;
    std::vector<std::string> args;
    const char *create;
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class CrossLockFaults : public testing::TestWithParam<Fault> {};

TEST_P(CrossLockFaults, ReportedStatusTwo)
{
    const Fault &c = GetParam();
    harness::Options o;
    o.args = c.args;
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + c.create};
    o.timeout = 10;
    auto r = harness::run("crosslock", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "crosslock: pthread_create: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out.find("deadlock"), std::string::npos) << r.out;
    EXPECT_LT(r.elapsed, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Creation, CrossLockFaults,
                         testing::Values(Fault{"first", {}, "1"}, Fault{"second", {}, "2"},
                                         Fault{"second_forever", {"--forever"}, "2"},
                                         Fault{"way_out_forever", {"--forever"}, "3"}),
                         harness::ByName());

}  // namespace
