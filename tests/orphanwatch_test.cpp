// orphanwatch as a user meets it: on a terminal the worker counts down while the main thread
// reports a failed join every second, before and after the worker has ended, until the
// program is stopped from outside; a refused creation is reported and ends the run.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "harness.h"

using namespace harness;

namespace {

const std::string main_line = "-------------err= 22";          // EINVAL: not joinable
const std::string err_line = "thread_join error: Invalid argument";

std::vector<Line> lines_matching(const Result &r, const std::regex &re)
{
    std::vector<Line> found;
    for (const Line &l : r.lines())
        if (std::regex_match(l.text, re))
            found.push_back(l);
    return found;
}

// Consecutive lines about one second apart, with room for a busy shared machine.
void expect_a_second_apart(const std::vector<Line> &lines)
{
    for (std::size_t i = 1; i < lines.size(); i++) {
        double gap = lines[i].t - lines[i - 1].t;
        EXPECT_GE(gap, 0.6) << "before line " << i << ": " << lines[i].text;
        EXPECT_LE(gap, 1.6) << "before line " << i << ": " << lines[i].text;
    }
}

// Stopped with Ctrl-C after 5.5 s: the worker's three seconds and two more.
Result watched_on_terminal()
{
    Options o;
    o.pty = true;
    o.stop_after = 5.5;
    o.stop_signal = SIGINT;
    o.timeout = 20;
    return run("orphanwatch", o);
}

TEST(Orphanwatch, RunsUntilStoppedFromOutside)
{
    Result r = watched_on_terminal();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.exited) << "status " << r.status << "\nstderr: " << r.err;
    EXPECT_EQ(r.signal, SIGINT);  // no handler of its own: the default action ends it

    // Nothing but the worker's countdown and main's reports.
    for (const Line &l : r.lines())
        EXPECT_TRUE(l.text == main_line || std::regex_match(l.text, std::regex("thread count [0-9]+")))
            << l.text;
    EXPECT_EQ(r.err.find("thread exit code"), std::string::npos) << r.err;

    // The worker: 2, 1, 0, a second apart, the first at once.
    std::vector<Line> counts = lines_matching(r, std::regex("thread count [0-9]+"));
    ASSERT_EQ(counts.size(), 3u) << r.out;
    EXPECT_EQ(counts[0].text, "thread count 2");
    EXPECT_EQ(counts[1].text, "thread count 1");
    EXPECT_EQ(counts[2].text, "thread count 0");
    EXPECT_LE(counts[0].t, 1.5);
    expect_a_second_apart(counts);

    // Main: one report a second, at about 0, 1, ... 5 s, each on stdout with its text on
    // stderr; the worker ended about a second after its last line, and at least the
    // reports of the 4th and 5th second come after that.
    std::vector<Line> reports = lines_matching(r, std::regex(main_line));
    EXPECT_GE(reports.size(), 5u) << r.out;
    EXPECT_LE(reports.size(), 7u) << r.out;
    ASSERT_FALSE(reports.empty());
    EXPECT_LE(reports[0].t, 1.5);
    expect_a_second_apart(reports);
    std::size_t after_end = 0;
    for (const Line &l : reports)
        if (l.t > counts[2].t + 1.5)
            after_end++;
    EXPECT_GE(after_end, 2u) << r.out;

    std::vector<std::string> errs = split_lines(r.err);
    for (const std::string &e : errs)
        EXPECT_EQ(e, err_line);
    // The stop may fall between the two lines of the last report.
    EXPECT_GE(errs.size() + 1, reports.size()) << r.err;
    EXPECT_LE(errs.size(), reports.size()) << r.err;
}

// To a pipe, stdout is left to the C library's buffering: the few lines of a short run are
// still in the buffer when the signal ends the process, and are lost. Stderr is unbuffered.
TEST(Orphanwatch, StdoutToAPipeIsLostWhenStopped)
{
    Options o;
    o.stop_after = 3.5;
    o.timeout = 20;
    Result r = run("orphanwatch", o);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> errs = split_lines(r.err);
    EXPECT_GE(errs.size(), 3u) << r.err;  // at about 0, 1, 2 and 3 s
    EXPECT_LE(errs.size(), 5u) << r.err;
    for (const std::string &e : errs)
        EXPECT_EQ(e, err_line);
}

// Without a worker there is nothing to watch: the failure is reported and the run ends.
TEST(Orphanwatch, RefusedCreationEndsTheRun)
{
    Options o;
    o.faults = {"FAULT_PTHREAD_CREATE=1"};
    o.timeout = 20;
    Result r = run("orphanwatch", o);
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "thread_create error: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out, "");
}

}  // namespace
