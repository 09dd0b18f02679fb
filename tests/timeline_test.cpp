// timeline as a user meets it: each line of the program's standard output comes out as it
// arrives, stamped with the seconds since the start; the program's exit status, or 128 plus
// the signal that killed it, is timeline's; SIGINT and SIGTERM are passed on to the program;
// to a shell's job control the two are one job; output that cannot be written gives 125.
#include "harness.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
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
    {"EmptyNameIsNoProgram", {""}, 127, {}, "timeline: : No such file or directory\n"},
    {"NoProgramGivesUsage", {}, 2, {}, "usage: timeline [--threads] [--svg FILE] PROGRAM [ARGS...]\n"},
    // Parents that are not plain shells: timeline waits for its own program all the same.
    {"SigchldIgnoredByItsParent", {"sh", "-c", "echo done; exit 3"}, 3, {"done"}, "", 1, {"-i"}},
    {"ParentLeftAChildBehind", {"sh", "-c", "sleep 0.3; echo done; exit 3"}, 3, {"done"}, "", 1, {"-c"}},
    // Output that cannot be written: said once, the program still read to its end (far more
    // than a pseudo-terminal holds), and 125 whatever the program's status.
    {"LostOutputOnAFullDevice", {"sh", "-c", "seq 100000; exit 3"}, 125, {},
     "timeline: write error: No space left on device\n", 1, {"-o", "/dev/full"}},
    // Standard output closed: the pseudo-terminal must not take its number, or the lines
    // would be written into the terminal timeline reads.
    {"LostOutputOnAClosedDescriptor", {"@firstspawn"}, 125, {}, "timeline: write error: Bad file descriptor\n", 1,
     {"-n"}},
    // A signal that timeline receives alone (not from a terminal, not sent to the whole job)
    // is passed on to the program.
    {"SignalToTimelineAloneIsPassedOn", {"sh", "-c", "kill -TERM $PPID; exec sleep 30"}, 128 + SIGTERM, {},
     ""},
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

// SIGINT or SIGTERM to timeline's whole job (as "kill %1" sends them; the program stays in
// timeline's process group) ends the program, which never ends on its own; its lines until
// then are all shown, and timeline ends as the program did.
struct Stop {
    const char* name;
    int signal;
};

void PrintTo(const Stop& s, std::ostream* os)
{
    *os << s.name;
}

const Stop stops[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};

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

// A program that has stopped itself holds the signal pending until it is continued:
// timeline sends SIGCONT after the signal, and so does not wait forever.
TEST_P(TimelineStop, StoppedProgramIsContinuedToReceiveIt)
{
    Options o;
    o.args = {"sh", "-c", "echo a; kill -STOP $$; echo b"};
    o.stop_after = 1.5;
    o.stop_signal = GetParam().signal;
    o.timeout = 20;
    Result r = run("timeline", o);

    EXPECT_TRUE(r.stopped);
    ASSERT_FALSE(r.timed_out) << "the stopped program never received the signal";
    ASSERT_TRUE(r.exited) << "timeline itself was killed by signal " << r.signal;
    EXPECT_EQ(r.status, 128 + GetParam().signal);
    std::vector<std::string> texts;
    for (const auto& l : stamped_lines(r))
        texts.push_back(l.text);
    EXPECT_EQ(texts, std::vector<std::string>{"a"}) << r.out;
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(, TimelineStop, testing::ValuesIn(stops), ByName());

// ---- Runs the harness does not make: through a shell, as a user types them ---------------

std::string quoted(const std::string& word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string timeline_path()
{
    return quoted(program("timeline").string());
}

struct ShellRun {
    int status = -1;  // the exit status, or 128 + the signal, as a shell reports it
    std::string out;  // standard output, unless it was passed to a consumer
    std::string err;  // standard error
};

// Runs `command` with /bin/sh; its standard output goes to `consume` as it comes (for output
// too large to keep), else into the result.
ShellRun shell(const std::string& command, const std::function<void(std::string_view)>& consume = nullptr)
{
    TempDir dir;
    const auto errors = dir / "stderr";
    ShellRun result;
    FILE* p = popen(("exec 2>" + quoted(errors.string()) + "\n" + command).c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "popen: " << std::strerror(errno);
        return result;
    }
    static char buf[1 << 16];
    for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) {
        if (consume)
            consume(std::string_view(buf, got));
        else
            result.out.append(buf, got);
    }
    const int status = pclose(p);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    result.err = read_file(errors);
    return result;
}

// A line far longer than the memory timeline may take is passed on in pieces of 64 KiB,
// each a stamped line of its own: kept whole, it would not fit.
TEST(TimelineLongLine, PassedOnInPiecesUnderAMemoryLimit)
{
    if (!sanitizer().empty())
        GTEST_SKIP() << "an address-space limit leaves the sanitizer no room for its shadow memory";
    constexpr std::size_t piece = 65536;
    constexpr std::size_t size = 100'000'000;  // three times the limit below
    std::size_t pieces = 0, in_piece = 0, zeros = 0;
    std::string stamp;  // the stamp of the current piece, while it is read
    bool in_stamp = true, well_formed = true;
    auto consume = [&](std::string_view data) {
        for (char c : data) {
            if (in_stamp) {
                stamp += c;
                if (c == ' ') {
                    well_formed &= std::regex_match(stamp, std::regex(R"(\+\d+\.\d\d )"));
                    in_stamp = false;
                    in_piece = 0;
                    stamp.clear();
                }
            } else if (c == '\n') {
                ++pieces;
                // Every piece but the last is full.
                well_formed &= in_piece == piece || pieces * piece >= size;
                in_stamp = true;
            } else {
                ++in_piece;
                zeros += c == '\0';
            }
        }
    };
    ShellRun r = shell("ulimit -v 32768\nexec timeout -k 5 120 " + timeline_path() + " head -c " +
                           std::to_string(size) + " /dev/zero",
                       consume);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(well_formed) << "a stamp or a piece is not as it should be";
    EXPECT_TRUE(in_stamp) << "the output does not end with a line feed";
    EXPECT_EQ(pieces, (size + piece - 1) / piece);
    EXPECT_EQ(zeros, size);
    EXPECT_EQ(in_piece, size % piece);
}

// A reader that quits ends timeline by SIGPIPE, as it ends any filter.
TEST(TimelineLostOutput, ReaderThatQuitsEndsItBySigpipe)
{
    ShellRun r = shell("{ timeout -k 5 60 " + timeline_path() + " seq 100000000; echo $? >&2; } | head -n 1");

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\+\d+\.\d\d 1\n)"))) << r.out;
    // timeline's status last; before it seq may have said that a write failed (EIO), when
    // it wrote after timeline was gone, or only begun to say so ("seq: ") when its SIGHUP came.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"((seq:[\s\S]*)?)" + std::to_string(128 + SIGPIPE) + "\n")))
        << r.err;
}

// Signals ignored when timeline starts (as a shell without job control starts a background
// command with SIGINT and SIGQUIT ignored) stay ignored, for timeline and for the program:
// neither ends on them.
TEST(TimelineSignals, IgnoredSignalStaysIgnored)
{
    // (Not under timeout(1), which would catch SIGINT and start timeline with it at default.)
    ShellRun r = shell("trap '' INT\nexec " + timeline_path() +
                       " sh -c 'kill -INT $PPID; kill -INT $$; echo alive'");

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\+\d+\.\d\d alive\n)"))) << r.out;
    EXPECT_EQ(r.err, "");
}

// SIGCHLD ignored by timeline's caller stays ignored for the program, as the other ignored
// signals do (timeline takes back the default for itself alone, to wait for the program),
// in both modes; and a SIGCHLD at its default stays at its default. The program reports its
// own SigIgn mask (/proc/self/status), in which SIGCHLD is bit 16 (0x10000).
struct SigchldCase {
    const char* name;
    std::vector<std::string> mode;      // timeline's options
    std::vector<std::string> launcher;  // "-i": started with SIGCHLD ignored
    bool ignored;
};

void PrintTo(const SigchldCase& c, std::ostream* os)
{
    *os << c.name;
}

class TimelineSigchld : public testing::TestWithParam<SigchldCase> {};

TEST_P(TimelineSigchld, ProgramGetsTheCallersSetting)
{
    const SigchldCase& c = GetParam();
    Options o;
    o.launcher = c.launcher;
    o.args = c.mode;
    for (const char* a : {"grep", "SigIgn", "/proc/self/status"})
        o.args.push_back(a);
    Result r = run("timeline", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // "SigIgn:\tHEX" as a line of its own, or C-escaped in a --threads write event.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(SigIgn:(?:\\t|\t)([0-9a-f]{16}))"))) << r.out;
    const unsigned long long mask = std::stoull(m[1], nullptr, 16);
    EXPECT_EQ((mask >> (SIGCHLD - 1)) & 1, c.ignored ? 1u : 0u) << r.out;
}

const SigchldCase sigchld_cases[] = {
    {"IgnoredStaysIgnored", {}, {"-i"}, true},
    {"IgnoredStaysIgnoredWithThreads", {"--threads"}, {"-i"}, true},
    {"DefaultStaysDefault", {}, {}, false},
    {"DefaultStaysDefaultWithThreads", {"--threads"}, {}, false},
};

INSTANTIATE_TEST_SUITE_P(, TimelineSigchld, testing::ValuesIn(sigchld_cases), ByName());

// PATH searched as a shell searches it, by a user who may not search every folder of it:
// a folder that cannot be searched is passed over (bash does the same), so what it holds is
// not found; a file found that cannot be run is "Permission denied".
struct PathCase {
    const char* name;
    const char* path;     // PATH, of the folders below; "locked" cannot be searched
    const char* program;  // the name timeline is given
    int status;
    std::string out;      // the program's line, without its stamp
    std::string err;
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

const PathCase path_cases[] = {
    {"ProgramOnlyInAFolderThatCannotBeSearched", "locked:open", "hidden", 127, "",
     "timeline: hidden: No such file or directory\n"},
    {"ProgramInALaterFolder", "locked:open", "found", 0, "found", ""},
    {"FileThatCannotRun", "locked:open", "plain", 126, "", "timeline: plain: Permission denied\n"},
    {"ScriptWithoutInterpreterLineRunsWithSh", "locked:open", "bare", 0, "bare", ""},
    {"EmptyEntryIsTheCurrentFolder", "locked::open", "here", 0, "here", ""},
};

class TimelinePath : public testing::TestWithParam<PathCase> {};

TEST_P(TimelinePath, UnsearchableFolderIsPassedOver)
{
    const PathCase& c = GetParam();
    // Root may search any folder: the run is then made as "nobody".
    std::string as_user;
    if (geteuid() == 0) {
        if (shell("command -v setpriv && id nobody").status != 0)
            GTEST_SKIP() << "running as root without setpriv(1) or a user \"nobody\" to drop to";
        as_user = "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    }
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    for (const char* folder : {"locked", "open"})
        std::filesystem::create_directory(dir / folder);
    write_file(dir / "locked" / "hidden", "#!/bin/sh\necho hidden\n");
    write_file(dir / "open" / "found", "#!/bin/sh\necho found\n");
    write_file(dir / "open" / "plain", "#!/bin/sh\necho plain\n");
    write_file(dir / "open" / "bare", "echo bare\n");
    write_file(dir / "here", "#!/bin/sh\necho here\n");
    for (const char* file : {"locked/hidden", "open/found", "open/bare", "here"})
        std::filesystem::permissions(dir / file, std::filesystem::perms(0755));
    std::filesystem::permissions(dir / "open" / "plain", std::filesystem::perms(0644));
    std::filesystem::permissions(dir / "locked", std::filesystem::perms(0));  // not even for its owner

    ShellRun r = shell("cd " + quoted(dir.path().string()) + " && PATH=" + c.path + " exec /usr/bin/timeout -k 5 60 " +
                       as_user + timeline_path() + " " + c.program);
    std::filesystem::permissions(dir / "locked", std::filesystem::perms(0700));  // to be removed

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.out.empty())
        EXPECT_EQ(r.out, "");
    else
        EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\+\d+\.\d\d )" + c.out + "\n"))) << r.out;
}

INSTANTIATE_TEST_SUITE_P(, TimelinePath, testing::ValuesIn(path_cases), ByName());

// Whether a process is there and not a zombie; `state` gets its state letter.
bool alive(pid_t pid, char* state = nullptr)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return false;
    if (state)
        *state = line[close + 2];
    return line[close + 2] != 'Z';
}

// When timeline alone is killed, the program receives SIGHUP (its parent-death signal), as
// from a terminal that hangs up: nothing is left running.
TEST(TimelineKilled, ProgramGetsHangup)
{
    TempDir dir;
    const std::string pidfile = quoted((dir / "pid").string());
    ShellRun r = shell(timeline_path() + " sh -c 'echo $$ > " + pidfile + "; exec sleep 30' & t=$!\n" +
                       "i=0; while [ ! -s " + pidfile + " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n" +
                       "kill -KILL $t; wait $t; echo $?");

    EXPECT_EQ(r.out, std::to_string(128 + SIGKILL) + "\n");
    const std::string text = read_file(dir / "pid");
    ASSERT_FALSE(text.empty()) << "the program never started";
    const pid_t pid = std::stoi(text);
    ASSERT_GT(pid, 1);
    for (int i = 0; i < 50 && alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(alive(pid)) << "sleep (pid " << pid << ") still runs after timeline was killed";
    if (alive(pid))
        kill(pid, SIGKILL);
}

// ---- Job control: an interactive bash on a terminal of its own --------------------------

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent && parent == pid)
            found.push_back(std::stoi(name));
    }
    return found;
}

// Waits up to 20 s for every process of `pids` to be stopped (`stopped`) or not.
bool wait_state(const std::vector<pid_t>& pids, bool stopped)
{
    for (int i = 0; i < 200; ++i) {
        bool all = true;
        for (pid_t pid : pids) {
            char state = '?';
            all &= alive(pid, &state) && (state == 'T') == stopped;
        }
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// bash -i on a pseudo-terminal, with the terminal's own echo and line editing (no readline):
// what the test types goes through the terminal as a user's keys do, Ctrl-C and Ctrl-Z
// included.
class Terminal {
public:
    Terminal()
    {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            setenv("PS1", "prompt$ ", 1);
            setenv("TERM", "dumb", 1);
            execlp("bash", "bash", "--norc", "--noprofile", "--noediting", "-i", nullptr);
            _exit(127);
        }
    }
    ~Terminal()
    {
        for (pid_t pid : started_)
            kill(pid, SIGKILL);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return pid_ > 0; }
    // Processes to kill at the end, whatever the test saw.
    void started(pid_t pid) { started_.push_back(pid); }
    void type(const std::string& keys) { EXPECT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Waits up to 20 s for `pattern` in what the terminal showed after the last match.
    std::optional<std::smatch> expect(const std::string& pattern)
    {
        const std::regex re(pattern);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::smatch m;
            if (std::regex_search(screen_.cbegin() + static_cast<std::ptrdiff_t>(seen_), screen_.cend(), m, re)) {
                seen_ += static_cast<std::size_t>(m.position(0) + m.length(0));
                return m;
            }
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "never shown: " << pattern << "\nthe terminal showed:\n" << screen_;
                return std::nullopt;
            }
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[4096];
                ssize_t got = read(master_, buf, sizeof buf);
                if (got > 0)
                    screen_.append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    const std::string& screen() const { return screen_; }

    // Waits up to 20 s for `group` to be the terminal's foreground process group: keys typed
    // before then (Ctrl-C) go to the shell.
    bool foreground(pid_t group) const
    {
        for (int i = 0; i < 200; ++i) {
            if (tcgetpgrp(master_) == group)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::vector<pid_t> started_;
    std::string screen_;
    std::size_t seen_ = 0;
};

// timeline is one job with its program: in the background, a read of the terminal stops
// both (SIGTTIN) and the shell keeps what the user types; Ctrl-Z stops both, bg and fg
// continue both; Ctrl-C reaches the program, even one that had stopped itself.
TEST(TimelineJobControl, OneJobWithItsProgram)
{
    if (shell("command -v bash").status != 0)
        GTEST_SKIP() << "no bash for an interactive shell";
    Terminal t;
    ASSERT_TRUE(t.started());
    const std::string prompt = "prompt\\$ ";
    ASSERT_TRUE(t.expect(prompt));
    const std::string timeline = timeline_path();

    // In the background, the program reads the terminal.
    t.type(timeline + " sh -c 'read x; echo got $x' &\n");
    auto job = t.expect("\\[1\\] (\\d+)\r?\n");
    ASSERT_TRUE(job);
    const pid_t tl = std::stoi((*job)[1]);
    t.started(tl);
    std::vector<pid_t> program;
    for (int i = 0; i < 100 && program.empty(); ++i) {
        program = children_of(tl);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(program.size(), 1u) << "the program of timeline " << tl << " never started";
    t.started(program[0]);
    EXPECT_TRUE(wait_state({tl, program[0]}, true)) << "the read in the background did not stop the job";
    ASSERT_TRUE(t.expect(prompt));
    t.type("echo typed-for-the-shell\n");
    EXPECT_TRUE(t.expect("\ntyped-for-the-shell\r?\n")) << "the shell did not get its line";
    EXPECT_TRUE(t.expect(prompt));
    t.type("fg\n");
    EXPECT_TRUE(wait_state({tl, program[0]}, false));
    t.type("for-the-program\n");
    EXPECT_TRUE(t.expect("\\+\\d+\\.\\d\\d got for-the-program\r?\n"));
    EXPECT_TRUE(t.expect(prompt));
    t.type("echo status $?\n");
    EXPECT_TRUE(t.expect("\nstatus 0\r?\n"));
    EXPECT_TRUE(t.expect(prompt));

    // Ctrl-Z, bg, fg, Ctrl-C.
    t.type(timeline + " sh -c 'echo pids $PPID $$; exec sleep 60'\n");
    auto pids = t.expect("\\+\\d+\\.\\d\\d pids (\\d+) (\\d+)\r?\n");
    ASSERT_TRUE(pids);
    const std::vector<pid_t> both = {std::stoi((*pids)[1]), std::stoi((*pids)[2])};
    t.started(both[0]);
    t.started(both[1]);
    t.type("\x1a");
    EXPECT_TRUE(wait_state(both, true)) << "Ctrl-Z did not stop both";
    EXPECT_TRUE(t.expect("Stopped"));
    EXPECT_TRUE(t.expect(prompt));
    t.type("bg\n");
    EXPECT_TRUE(wait_state(both, false)) << "bg did not continue both";
    EXPECT_TRUE(t.expect("&\r?\n"));
    EXPECT_TRUE(t.expect(prompt));
    t.type("fg\n");
    EXPECT_TRUE(t.foreground(both[0]));  // timeline leads the job's process group
    t.type("\x03");
    EXPECT_TRUE(t.expect(prompt));
    t.type("echo status $?\n");
    EXPECT_TRUE(t.expect("\nstatus 130\r?\n"));
    EXPECT_TRUE(t.expect(prompt));

    // Ctrl-C to a program that stopped itself: it is continued to receive the signal.
    t.type(timeline + " sh -c 'echo pids $PPID $$; kill -STOP $$; echo never'\n");
    pids = t.expect("\\+\\d+\\.\\d\\d pids (\\d+) (\\d+)\r?\n");
    ASSERT_TRUE(pids);
    const pid_t stopped = std::stoi((*pids)[2]);
    t.started(std::stoi((*pids)[1]));
    t.started(stopped);
    EXPECT_TRUE(wait_state({stopped}, true));
    t.type("\x03");
    EXPECT_TRUE(t.expect(prompt));
    t.type("echo status $?\n");
    EXPECT_TRUE(t.expect("\nstatus 130\r?\n"));
    EXPECT_TRUE(t.expect(prompt));
    EXPECT_EQ(t.screen().find("never"), t.screen().rfind("never"));  // only in the command line typed
}

}  // namespace
