// earlyleave: thread i prints at about i seconds, thread 2 ends itself silently,
// main prints after n seconds; the count comes from the one argument.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

const std::regex thread_line(R"(I'm (\d+)th thread, Thread_ID = (\d+))");
const std::regex main_id_line(R"(main_thread_ID = (\d+))");

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<int> numbers;  // thread numbers printed, in order; number k is due at k - 1 s
    int main_at;               // seconds until main's two lines, which end the run
    bool pty = true;
};

// Shows the row by its name in test output.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class EarlyLeave : public testing::TestWithParam<Case> {};

TEST_P(EarlyLeave, ThreadLinesThenMain)
{
    const Case &c = GetParam();
    harness::Options o;
    o.pty = c.pty;
    o.args = c.args;
    auto r = harness::run("earlyleave", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), c.numbers.size() + 2) << r.out;

    std::set<std::string> ids;
    std::vector<double> due;
    for (std::size_t k = 0; k < c.numbers.size(); ++k) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k].text, m, thread_line)) << lines[k].text;
        EXPECT_EQ(std::stoi(m[1]), c.numbers[k]) << lines[k].text;
        ids.insert(m[2]);
        due.push_back(c.numbers[k] - 1);
    }
    const std::size_t mk = c.numbers.size();
    EXPECT_EQ(lines[mk].text, "I am main, I'm a thread!");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[mk + 1].text, m, main_id_line)) << lines[mk + 1].text;
    ids.insert(m[1]);
    EXPECT_EQ(ids.size(), c.numbers.size() + 1) << "thread identifiers are not distinct:\n" << r.out;
    due.push_back(c.main_at);
    due.push_back(c.main_at);

    if (!c.pty) {
        // Nothing is flushed early: every line leaves only as the process ends.
        for (const auto &l : lines)
            EXPECT_GE(l.t, c.main_at - 0.4) << l.text;
        return;
    }
    // Gaps between neighbours, loose enough for a busy machine. Thread 2 ended itself
    // before its wait, so after number 2 (at 1 s) nothing comes before 3 s: that gap
    // must be about two seconds.
    for (std::size_t k = 0; k < lines.size(); ++k) {
        harness::expect_at(lines[k].t, due[k], lines[k].text);
        if (k > 0) {
            double gap = lines[k].t - lines[k - 1].t, want = due[k] - due[k - 1];
            EXPECT_GE(gap, want - 0.5) << lines[k].text;
            EXPECT_LE(gap, want + 1.0) << lines[k].text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, EarlyLeave,
    testing::Values(Case{"none", {}, {1, 2, 4, 5}, 5},
                    Case{"zero", {"0"}, {}, 0},
                    Case{"one", {"1"}, {1}, 1},
                    Case{"two", {"2"}, {1, 2}, 2},
                    Case{"three", {"3"}, {1, 2}, 3},
                    Case{"not_a_number", {"many"}, {}, 0},
                    Case{"negative", {"-3"}, {}, 0},  // starts nothing, waits for nothing
                    Case{"two_arguments", {"2", "7"}, {1, 2, 4, 5}, 5},
                    Case{"none_on_a_pipe", {}, {1, 2, 4, 5}, 5, false}),
    harness::ByName());

// Nothing is checked: a thread that cannot be made is missing, and main still waits n seconds.
TEST(EarlyLeaveFaults, SecondThreadMissingMainStillWaits)
{
    harness::Options o;
    o.pty = true;
    o.args = {"2"};
    o.faults = {"FAULT_PTHREAD_CREATE=2"};
    auto r = harness::run("earlyleave", o);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_TRUE(std::regex_search(lines[0].text, std::regex("^I'm 1th thread")));
    EXPECT_EQ(lines[1].text, "I am main, I'm a thread!");
    EXPECT_GE(lines[1].t - lines[0].t, 1.6);
}

// Lines that cannot be written out are reported at exit with status 1; main still waits
// its five seconds first.
TEST(EarlyLeaveLost, OnDevFullReportedAtExitWithStatusOne)
{
    harness::Options o;
    o.launcher = harness::lost_dev_full.launcher;
    auto r = harness::run("earlyleave", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, harness::lost_dev_full.report("earlyleave"));
    harness::expect_at(r.elapsed, 5, "end of the run");
}

}  // namespace
