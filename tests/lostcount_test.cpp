// lostcount: two threads that read, pause and write back a counter lose updates; a mutex
// held from the read to the write, or one atomic add, loses none.
#include "harness.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string usage = "usage: lostcount [--lock | --atomic]\n";

// One update as a thread reports it: "thread 1: read 0, wrote 1 at 0.05 s".
struct Step {
    int thread;
    long read;
    long wrote;
    double at;
};

struct Report {
    std::vector<Step> steps;
    bool time_seen = false;
    double time = 0;        // "time: 0.26 s, 1.0 times ...: the two threads paused side by side"
    bool side_by_side = false;
    std::string verdict;    // the last line
    long counter = -1, lost = -1;
};

Report parse(const std::vector<harness::Line> &lines)
{
    static const std::regex step(R"(thread ([12]): read (\d+), wrote (\d+) at (\d+\.\d\d) s)");
    static const std::regex time(
        R"(time: (\d+\.\d\d) s, \d+\.\d times one thread's 5 pauses of 50 ms: (the two threads paused side by side|the threads paused one after the other))");
    static const std::regex verdict(R"(counter = (\d+), expected 10: (none|(\d+) updates?) lost)");
    Report r;
    std::smatch m;
    for (std::size_t i = 0; i < lines.size(); i++) {
        const std::string &text = lines[i].text;
        if (std::regex_match(text, m, step)) {
            r.steps.push_back({std::stoi(m[1]), std::stol(m[2]), std::stol(m[3]), std::stod(m[4])});
        } else if (std::regex_match(text, m, time)) {
            r.time_seen = true;
            r.time = std::stod(m[1]);
            r.side_by_side = m[2] == "the two threads paused side by side";
        } else if (i + 1 == lines.size() && std::regex_match(text, m, verdict)) {
            r.verdict = text;
            r.counter = std::stol(m[1]);
            r.lost = m[2] == "none" ? 0 : std::stol(m[3]);
        } else {
            ADD_FAILURE() << "unexpected line " << i + 1 << ": " << text;
        }
    }
    return r;
}

struct Mode {
    const char *name;
    std::vector<std::string> args;
    bool racy;        // the default: updates are lost, status 1
    bool side_by_side;  // both threads pause at once (the time line says so), or one after the other
    double min_time;  // the run's own "time:" line, which the pauses bound from below
    double max_time;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

class LostCount : public testing::TestWithParam<Mode> {};

TEST_P(LostCount, CountsAndTimes)
{
    const Mode &c = GetParam();
    if (c.racy && harness::sanitizer() == "thread")
        GTEST_SKIP() << "meant to race: under TSan the first report ends the run (LostCountTsan checks it)";
    harness::Options o;
    o.args = c.args;
    auto r = harness::run("lostcount", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 12u) << r.out;
    Report p = parse(lines);
    ASSERT_EQ(p.steps.size(), 10u) << r.out;
    ASSERT_TRUE(p.time_seen) << r.out;
    ASSERT_FALSE(p.verdict.empty()) << r.out;

    std::map<int, int> per_thread;
    std::multiset<long> reads;
    for (const Step &s : p.steps) {
        EXPECT_EQ(s.wrote, s.read + 1);
        per_thread[s.thread]++;
        reads.insert(s.read);
    }
    EXPECT_EQ(per_thread[1], 5);
    EXPECT_EQ(per_thread[2], 5);

    // Lines leave as they are printed, into a pipe too: the first long before the last.
    EXPECT_GE(lines.back().t - lines.front().t, 0.15) << "the lines came all at once";
    EXPECT_GE(p.time, c.min_time);
    // A sanitizer's runtime may add a moment to the start of a thread on a loaded machine.
    EXPECT_LE(p.time, c.max_time + (harness::sanitizer().empty() ? 0 : 1.0));
    EXPECT_LE(r.elapsed, p.time + 1.0);
    EXPECT_EQ(p.side_by_side, c.side_by_side) << lines[10].text;

    EXPECT_EQ(p.counter + p.lost, 10);
    if (c.racy) {
        // Two threads read the same value, and one of their two writes was lost.
        EXPECT_EQ(r.status, 1);
        EXPECT_GE(p.lost, 1);
        EXPECT_GT(reads.size(), std::set<long>(reads.begin(), reads.end()).size()) << "no value read twice";
    } else {
        // Each update saw the one before it: the reads are 0 to 9, each once.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(p.verdict, "counter = 10, expected 10: none lost");
        EXPECT_EQ(reads, (std::multiset<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
}

// Five pauses of 50 ms side by side take at least 0.25 s; ten one after another, under the
// lock, at least 0.50 s: twice as long. The upper bounds only catch a run gone astray: on a
// loaded machine each pause may end late (the racy run took up to 0.47 s here, --lock 1.55 s).
INSTANTIATE_TEST_SUITE_P(Modes, LostCount,
                         testing::Values(Mode{"racy", {}, true, true, 0.25, 1.20},
                                         Mode{"lock", {"--lock"}, false, false, 0.50, 3.00},
                                         Mode{"atomic", {"--atomic"}, false, true, 0.25, 1.20}),
                         harness::ByName());

struct Usage {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const Usage &u, std::ostream *os) { *os << u.name; }

class LostCountUsage : public testing::TestWithParam<Usage> {};

TEST_P(LostCountUsage, OneLineOnStderrStatusTwo)
{
    harness::Options o;
    o.args = GetParam().args;
    auto r = harness::run("lostcount", o);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
}

INSTANTIATE_TEST_SUITE_P(Args, LostCountUsage,
                         testing::Values(Usage{"unknown_option", {"--mutex"}},
                                         Usage{"two_options", {"--lock", "--atomic"}},
                                         Usage{"option_twice", {"--lock", "--lock"}},
                                         Usage{"operand", {"10"}},
                                         Usage{"empty_argument", {""}}),
                         harness::ByName());

// Every line is written as it is printed (standard output is line buffered) and fails
// then, so at exit the error flag is left and its errno is gone: the report has no text.
class LostCountLost : public testing::TestWithParam<harness::Lost> {};

TEST_P(LostCountLost, ReportedAtExitStatusTwo)
{
    harness::Options o;
    o.args = {"--atomic"};
    o.launcher = GetParam().launcher;
    auto r = harness::run("lostcount", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lostcount: write error\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, LostCountLost,
                         testing::Values(harness::lost_dev_full, harness::lost_closed, harness::lost_hung_up),
                         harness::ByName());

// A thread that cannot be made: the call and its error, status 2, and no verdict.
struct Fault {
    const char *name;
    const char *create;
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class LostCountFaults : public testing::TestWithParam<Fault> {};

TEST_P(LostCountFaults, ReportedStatusTwo)
{
    harness::Options o;
    o.args = {"--lock"};
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + GetParam().create};
    auto r = harness::run("lostcount", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lostcount: pthread_create: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out.find("counter ="), std::string::npos) << r.out;
    EXPECT_LT(r.elapsed, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Creation, LostCountFaults,
                         testing::Values(Fault{"first", "1"}, Fault{"second", "2"}), harness::ByName());

// The TSan build reports the racy run's unguarded reads and writes as a data race, and
// nothing for either fix. Whether updates were lost under TSan is not asserted.
struct Tsan {
    const char *name;
    std::vector<std::string> args;
    bool race;
};

void PrintTo(const Tsan &t, std::ostream *os) { *os << t.name; }

class LostCountTsan : public testing::TestWithParam<Tsan> {};

TEST_P(LostCountTsan, RaceReportedOnlyWithoutTheFix)
{
    if (harness::sanitizer() != "thread")
        GTEST_SKIP() << "only the TSan build reports data races";
    const Tsan &c = GetParam();
    harness::Options o;
    o.args = c.args;
    auto r = harness::run("lostcount", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    if (c.race) {
        EXPECT_NE(r.err.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("adder"), std::string::npos) << "the report names the thread routine";
    } else {
        EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, LostCountTsan,
                         testing::Values(Tsan{"racy", {}, true}, Tsan{"lock", {"--lock"}, false},
                                         Tsan{"atomic", {"--atomic"}, false}),
                         harness::ByName());

}  // namespace
