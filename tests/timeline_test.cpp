// timeline as a user meets it: each line of the program's standard output comes out as it
// arrives, stamped with the seconds since the start; the program's exit status, or 128 plus
// the signal that killed it, is timeline's; SIGINT and SIGTERM are passed on to the program.
#include "harness.h"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace harness;

namespace {

const std::regex stamped(R"(\+(\d+\.\d\d) (.*))");

struct Stamped {
    double at;         // the stamp
    double arrived;    // when the stamped line reached the test
    std::string text;  // the program's line
};

// timeline's standard output as stamped lines; every line must carry a stamp.
std::vector<Stamped> stamped_lines(const Result& r)
{
    std::vector<Stamped> result;
    for (const auto& line : r.lines()) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line.text, m, stamped)) << "no stamp: \"" << line.text << "\"";
        if (!m.empty())
            result.push_back({std::stod(m[1]), line.t, m[2]});
    }
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "carriage return in: " << r.out;
    return result;
}

// firstspawn's two lines, a second apart, whether timeline's own output is a pipe or a
// terminal: the stamps say when the lines were printed, and each stamped line leaves
// timeline at once.
class TimelineOfFirstspawn : public testing::TestWithParam<Run> {};

TEST_P(TimelineOfFirstspawn, TwoLinesAboutASecondApart)
{
    Options o = GetParam().options();
    o.args = {program("firstspawn").string()};
    Result r = run("timeline", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = stamped_lines(r);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"(I'm thread, Thread_ID = \d+)"))) << lines[0].text;
    EXPECT_TRUE(std::regex_match(lines[1].text, std::regex(R"(I am main, my pid = [1-9]\d*)"))) << lines[1].text;

    EXPECT_LE(lines[0].at, 1.2);
    EXPECT_GE(lines[1].at - lines[0].at, 0.6);
    EXPECT_LE(lines[1].at - lines[0].at, 2.0);
    // timeline starts after the test's clock and stamps before it prints (the stamp is
    // rounded to hundredths), so no line reaches the test before its stamp.
    for (const auto& l : lines)
        EXPECT_GE(l.arrived, l.at - 0.01) << l.text;
    // Each stamped line leaves timeline at once: the first reached the test long before
    // the second, as far apart as their stamps. (The test's clock and timeline's differ
    // by timeline's start-up, which a loaded machine and a sanitizer make long.)
    const double apart = lines[1].arrived - lines[0].arrived;
    EXPECT_GE(apart, 0.6);
    EXPECT_NEAR(apart, lines[1].at - lines[0].at, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Runs, TimelineOfFirstspawn,
                         testing::Values(Run{"output_to_pipe", false, {}}, Run{"output_to_terminal", true, {}}),
                         ByName());

// One run of timeline and all it should give: status, the program's lines (each stamped),
// and standard error.
struct Case {
    const char* name;
    std::vector<std::string> args;   // timeline's arguments; "@name" is the built program
    int status;
    std::vector<std::string> lines;  // the program's lines, without their stamps
    std::string err;
    int runs = 1;                    // for a race: many runs meet many orders
    std::vector<std::string> launcher = {};  // started by the test launcher with these options
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case cases[] = {
    {"ExitStatusPassesThrough", {"@freespawn"}, 1, {}, "pthread_join error:Invalid argument\n"},
    {"KilledBySIGTERM", {"sh", "-c", "echo before; kill -TERM $$; echo after"}, 128 + SIGTERM, {"before"}, ""},
    {"KilledBySIGKILL", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, {}, ""},
    {"LastLineWithoutLineFeed", {"sh", "-c", "printf 'one\\n\\ntwo'"}, 0, {"one", "", "two"}, ""},
    {"ArgumentsPassUnchanged", {"sh", "-c", "printf '%s|' \"$@\"; echo", "sh", "a b", "", "*"}, 0, {"a b||*|"}, ""},
    {"OnlyStdoutIsTheTerminal",
     {"sh", "-c", "test -t 1 && echo out; test -t 0 || echo in; test -t 2 || echo err; echo message >&2"},
     0, {"out", "in", "err"}, "message\n"},
    // Standard input is the test's /dev/null: were it the terminal, cat would wait forever.
    // cat also closes its standard output just before it exits; should timeline hang the
    // terminal up as soon as it reads the end, SIGHUP would kill cat first in some runs.
    {"StdinIsInheritedAndNoHangupAtTheEnd", {"cat"}, 0, {}, "", 20},
    {"NoSuchProgram", {"timeline-no-such-program", "x"}, 127, {},
     "timeline: timeline-no-such-program: No such file or directory\n"},
    {"NoSuchPath", {"/nonexistent/firstspawn"}, 127, {}, "timeline: /nonexistent/firstspawn: No such file or directory\n"},
    {"DirectoryCannotRun", {"/"}, 126, {}, "timeline: /: Permission denied\n"},
    {"NoProgramGivesUsage", {}, 2, {}, "usage: timeline PROGRAM [ARGS...]\n"},
    // Parents that are not plain shells: timeline waits for its own program all the same.
    {"SigchldIgnoredByItsParent", {"sh", "-c", "echo done; exit 3"}, 3, {"done"}, "", 1, {"-i"}},
    {"ParentLeftAChildBehind", {"sh", "-c", "sleep 0.3; echo done; exit 3"}, 3, {"done"}, "", 1, {"-c"}},
};

class Timeline : public testing::TestWithParam<Case> {};

TEST_P(Timeline, StatusLinesAndStderr)
{
    const Case& c = GetParam();
    Options o;
    o.timeout = 20;
    o.launcher = c.launcher;
    for (const auto& a : c.args)
        o.args.push_back(a.starts_with("@") ? program(a.substr(1)).string() : a);
    for (int i = 0; i < c.runs; i++) {
        SCOPED_TRACE("run " + std::to_string(i + 1) + " of " + std::to_string(c.runs));
        Result r = run("timeline", o);

        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(r.exited) << "signal " << r.signal << "\nstderr: " << r.err;
        ASSERT_EQ(r.status, c.status);
        ASSERT_EQ(r.err, c.err);
        std::vector<std::string> texts;
        for (const auto& l : stamped_lines(r)) {
            texts.push_back(l.text);
            EXPECT_LE(l.at, 5.0) << l.text;  // these programs print at once
        }
        ASSERT_EQ(texts, c.lines) << r.out;
        if (!r.out.empty()) {
            EXPECT_EQ(r.out.back(), '\n');
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, Timeline, testing::ValuesIn(cases), ByName());

// A file that is there but may not be executed: found, so 126, not 127.
TEST(TimelineStart, FileWithoutExecutePermissionGives126)
{
    TempDir dir;
    write_file(dir / "script", "#!/bin/sh\necho never\n");
    std::filesystem::permissions(dir / "script", std::filesystem::perms(0644));
    Result r = run("timeline", in(dir.path(), {"./script"}));

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "timeline: ./script: Permission denied\n");
    EXPECT_EQ(r.out, "");
}

// A line is stamped when its last byte arrives.
TEST(TimelineStamp, LineWrittenInTwoPartsIsStampedAtItsEnd)
{
    Options o;
    o.args = {"sh", "-c", "printf 'begun '; sleep 1; echo ended"};
    Result r = run("timeline", o);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    auto lines = stamped_lines(r);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].text, "begun ended");
    expect_at(lines[0].at, 1, "the stamp of the completed line");
}

// SIGINT or SIGTERM to timeline (as Ctrl-C on its terminal sends to it alone) reaches the
// program, which never ends on its own; its lines until then are all shown, and timeline
// ends as the program did.
struct Stop {
    const char* name;
    int signal;
};

void PrintTo(const Stop& s, std::ostream* os)
{
    *os << s.name;
}

class TimelineStop : public testing::TestWithParam<Stop> {};

TEST_P(TimelineStop, SignalIsPassedOnToTheProgram)
{
    Options o;
    o.args = {program("orphanwatch").string()};
    o.stop_after = 2.5;
    o.stop_signal = GetParam().signal;
    o.timeout = 20;
    Result r = run("timeline", o);

    EXPECT_TRUE(r.stopped);
    ASSERT_FALSE(r.timed_out) << "the program did not end on the signal passed on";
    ASSERT_TRUE(r.exited) << "timeline itself was killed by signal " << r.signal;
    EXPECT_EQ(r.status, 128 + GetParam().signal);
    EXPECT_LE(r.elapsed, 2.5 + 5.0);  // soon after the signal, long before the timeout
    auto lines = stamped_lines(r);
    // The two threads print at the same moments, in either order.
    ASSERT_GE(lines.size(), 3u) << r.out;
    int reports = 0, counts = 0;
    for (const auto& l : lines) {
        if (l.text == "-------------err= 22")
            reports++;
        else if (std::regex_match(l.text, std::regex(R"(thread count [0-2])")))
            counts++;
        else
            ADD_FAILURE() << "unexpected line: " << l.text;
    }
    EXPECT_GE(reports, 2) << r.out;
    EXPECT_GE(counts, 2) << r.out;
    EXPECT_NE(r.err.find("thread_join error: Invalid argument\n"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(, TimelineStop, testing::Values(Stop{"SIGINT", SIGINT}, Stop{"SIGTERM", SIGTERM}),
                         ByName());

// When timeline itself is killed, the terminal hangs up and the program, which leads the
// terminal's session, receives SIGHUP: nothing is left running.
TEST(TimelineKilled, ProgramGetsHangup)
{
    Options o;
    o.args = {"sh", "-c", "echo $$; exec sleep 30"};
    o.timeout = 1.5;  // then the test kills timeline (its group only) with SIGKILL
    Result r = run("timeline", o);

    ASSERT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    auto lines = stamped_lines(r);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    const pid_t pid = std::stoi(lines[0].text);
    ASSERT_GT(pid, 1);

    // Gone, or a zombie waiting for whoever adopted it.
    auto ended = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        auto close = line.rfind(')');
        return close != std::string::npos && line.compare(close + 2, 1, "Z") == 0;
    };
    for (int i = 0; i < 50 && !ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ended()) << "sleep (pid " << pid << ") still runs after timeline was killed";
    if (!ended())
        kill(pid, SIGKILL);
}

}  // namespace
