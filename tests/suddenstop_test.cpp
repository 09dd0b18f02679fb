// suddenstop: main ends only its own thread; thread 2 ends the whole process with exit(1)
// at about 2 s, else the process ends with status 0 when its last thread ends.
#include "harness.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

const std::regex thread_line(R"(I'm (\d+)th thread, Thread_ID = (\d+))");
const std::string main_first = "I am main, and I am not a process, I'm a thread!";
const std::regex main_id_line(R"(main_thread_ID = (\d+))");

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<int> numbers;  // thread numbers printed, in order; number k is due at k - 1 s
    double end_at;             // seconds until the process ends
    int status;
    bool pty = true;
};

// Shows the row by its name in test output.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class SuddenStop : public testing::TestWithParam<Case> {};

TEST_P(SuddenStop, MainLeavesEarlyThreadTwoEndsTheProcess)
{
    const Case &c = GetParam();
    // Once a thread has been started and none calls exit, the process must end with its
    // last thread; under ThreadSanitizer it never does, since the sanitizer's own thread
    // (started along with the first thread) outlives them all.
    if (c.status == 0 && !c.numbers.empty() && harness::sanitizer() == "thread")
        GTEST_SKIP() << "the process ends only when its last thread does: never under TSan";

    harness::Options o;
    o.pty = c.pty;
    o.args = c.args;
    o.timeout = 15;
    auto r = harness::run("suddenstop", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    harness::expect_at(r.elapsed, c.end_at, "end of the process");
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), c.numbers.size() + 2) << r.out;

    // main's two lines stay together, and come before the line for number 2 (due at 1 s);
    // whether before or after the line for number 1 is the scheduler's choice.
    std::size_t mk = 0;
    while (mk < lines.size() && lines[mk].text != main_first)
        ++mk;
    ASSERT_LT(mk + 1, lines.size()) << r.out;
    EXPECT_LE(mk, 1u) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[mk + 1].text, m, main_id_line)) << lines[mk + 1].text;
    std::set<std::string> ids{m[1]};

    std::vector<harness::Line> threads;
    for (std::size_t k = 0; k < lines.size(); ++k)
        if (k != mk && k != mk + 1)
            threads.push_back(lines[k]);
    for (std::size_t k = 0; k < threads.size(); ++k) {
        ASSERT_TRUE(std::regex_match(threads[k].text, m, thread_line)) << threads[k].text;
        EXPECT_EQ(std::stoi(m[1]), c.numbers[k]) << threads[k].text;
        ids.insert(m[2]);
    }
    EXPECT_EQ(ids.size(), c.numbers.size() + 1) << "thread identifiers are not distinct:\n" << r.out;

    if (!c.pty) {
        // Nothing is flushed early: every line leaves only as the process ends.
        for (const auto &l : lines)
            EXPECT_GE(l.t, c.end_at - 0.4) << l.text;
        return;
    }
    harness::expect_at(lines[mk + 1].t, 0, "main's lines");
    for (std::size_t k = 0; k < threads.size(); ++k)
        harness::expect_at(threads[k].t, c.numbers[k] - 1, threads[k].text);
    if (threads.size() == 2) {
        EXPECT_GE(threads[1].t - threads[0].t, 0.5);
        EXPECT_LE(threads[1].t - threads[0].t, 2.0);
    }
    if (c.status == 1) {
        // exit(1) comes about two seconds after the first thread line, with threads 3
        // and 4 still asleep.
        EXPECT_GE(r.elapsed - threads[0].t, 1.5);
        EXPECT_LE(r.elapsed - threads[0].t, 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, SuddenStop,
    testing::Values(Case{"none", {}, {1, 2}, 2, 1},
                    Case{"zero", {"0"}, {}, 0, 0},
                    Case{"one", {"1"}, {1}, 0, 0},
                    Case{"two", {"2"}, {1, 2}, 1, 0},
                    Case{"three", {"3"}, {1, 2}, 2, 1},
                    Case{"not_a_number", {"many"}, {}, 0, 0},
                    Case{"negative", {"-4"}, {}, 0, 0},
                    Case{"two_arguments", {"2", "7"}, {1, 2}, 2, 1},
                    // On a pipe the lines leave with exit(1), or as the last thread ends.
                    Case{"none_on_a_pipe", {}, {1, 2}, 2, 1, false},
                    Case{"two_on_a_pipe", {"2"}, {1, 2}, 1, 0, false}),
    harness::ByName());

// Nothing is checked: a thread that cannot be made is missing. Without thread 2 nobody
// calls exit, so threads 3 and 4 print too, and the process ends with the last of them.
TEST(SuddenStopFaults, WithoutThreadTwoAllOthersPrintStatusZero)
{
    if (harness::sanitizer() == "thread")
        GTEST_SKIP() << "the process ends only when its last thread does: never under TSan";
    harness::Options o;
    o.pty = true;
    o.faults = {"FAULT_PTHREAD_CREATE=3"};
    o.timeout = 15;
    auto r = harness::run("suddenstop", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<int> numbers;
    std::vector<double> times;
    for (const auto &l : r.lines()) {
        std::smatch m;
        if (std::regex_match(l.text, m, thread_line)) {
            numbers.push_back(std::stoi(m[1]));
            times.push_back(l.t);
        }
    }
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 4, 5})) << r.out;
    EXPECT_NE(r.out.find(main_first + "\n"), std::string::npos) << r.out;
    ASSERT_EQ(times.size(), 4u);
    EXPECT_GE(times[2] - times[1], 1.5);  // nothing at 2 s
    EXPECT_GE(r.elapsed - times[0], 3.5);
    EXPECT_LE(r.elapsed, 6.0);
}

// Lines that cannot be written out are reported at exit with status 1, by thread 3's exit
// as by the end of the last thread; the run ends when it always does.
struct LostCase {
    const char *name;
    std::vector<std::string> args;
    harness::Lost lost;
    double end_at;
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class SuddenStopLost : public testing::TestWithParam<LostCase> {};

TEST_P(SuddenStopLost, ReportedAtExitWithStatusOne)
{
    const LostCase &c = GetParam();
    if (c.args == std::vector<std::string>{"2"} && harness::sanitizer() == "thread")
        GTEST_SKIP() << "the process ends only when its last thread does: never under TSan";
    harness::Options o;
    o.args = c.args;
    o.launcher = c.lost.launcher;
    o.timeout = 15;
    auto r = harness::run("suddenstop", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.lost.report("suddenstop"));
    harness::expect_at(r.elapsed, c.end_at, "end of the process");
}

INSTANTIATE_TEST_SUITE_P(
    Stdout, SuddenStopLost,
    testing::Values(LostCase{"exit_in_thread_3_dev_full", {}, harness::lost_dev_full, 2},
                    LostCase{"exit_in_thread_3_closed", {}, harness::lost_closed, 2},
                    LostCase{"last_thread_ends_dev_full", {"2"}, harness::lost_dev_full, 1}),
    harness::ByName());

}  // namespace
