// signalsink: SIGUSR1 sent to the process three times, 0.1 s apart, goes to the sink thread
// that takes it with sigwait; with --handler, to a worker and never to main, which blocks it.
#include "harness.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string tsan_options = "TSAN_OPTIONS=report_thread_leaks=0:atexit_sleep_ms=0:halt_on_error=1";
// LeakSanitizer cannot run under ptrace, and fails the traced runs at exit.
const std::string traced_options = tsan_options + " ASAN_OPTIONS=detect_leaks=0";

const std::regex main_line(R"(main: tid (\d+), the process id; SIGUSR1 (blocked|has a handler))");
const std::regex thread_line(R"(thread ([1-4]): tid (\d+), (the sink, takes SIGUSR1 with sigwait|a worker, sleeps( with SIGUSR1 unblocked)?))");
const std::regex kill_line(R"(main: kill\((\d+), SIGUSR1\) at (\d+\.\d\d) s)");
const std::regex took_line(R"(thread 1: took SIGUSR1 at (\d+\.\d\d) s, in tid (\d+))");
const std::regex handled_line(R"(SIGUSR1 ([1-3]): handler ran at (\d+\.\d\d) s in tid (\d+), thread ([1-3]))");
const std::regex handled_verdict(R"(all 3 handled in workers, never in main: thread [1-3] (once|[23] times)(, thread [1-3] (once|2 times))*)");

struct Mode {
    const char *name;
    bool pty;
    bool handler;
};
void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

class SignalSink : public testing::TestWithParam<Mode> {};

TEST_P(SignalSink, EachSignalGoesWhereTheMasksSay)
{
    const Mode &mode = GetParam();
    harness::Options o;
    o.pty = mode.pty;
    if (mode.handler)
        o.args = {"--handler"};
    auto r = harness::run("signalsink", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 12u) << r.out;

    // main's id is the process id, the one kill is given; each thread has an id of its own.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0].text, m, main_line)) << lines[0].text;
    const std::string pid = m[1];
    EXPECT_EQ(m[2] == "has a handler", mode.handler);
    const int threads = mode.handler ? 3 : 4;
    std::map<std::string, int> thread_of;  // tid -> thread number
    for (int k = 1; k <= threads; ++k) {
        ASSERT_TRUE(std::regex_match(lines[k].text, m, thread_line)) << lines[k].text;
        EXPECT_EQ(std::stoi(m[1]), k);
        EXPECT_EQ(m[3].str().starts_with("the sink"), !mode.handler && k == 1) << lines[k].text;
        EXPECT_EQ(m[4].matched, mode.handler) << lines[k].text;
        EXPECT_NE(m[2], pid);
        thread_of[m[2]] = k;
    }
    ASSERT_EQ(thread_of.size(), static_cast<std::size_t>(threads)) << "two threads with one id: " << r.out;

    if (!mode.handler) {
        // Each send at about 0.1 s intervals, each taken by the sink at once.
        for (int n = 1; n <= 3; ++n) {
            const auto &sent = lines[3 + 2 * n].text;
            const auto &took = lines[4 + 2 * n].text;
            ASSERT_TRUE(std::regex_match(sent, m, kill_line)) << sent;
            EXPECT_EQ(m[1], pid);
            const double at = std::stod(m[2]);
            EXPECT_GE(at, 0.1 * n - 0.005) << sent;
            EXPECT_LE(at, 0.1 * n + 0.15) << sent;
            ASSERT_TRUE(std::regex_match(took, m, took_line)) << took;
            EXPECT_GE(std::stod(m[1]), at) << took;
            EXPECT_LE(std::stod(m[1]), at + 0.1) << took;
            EXPECT_EQ(thread_of[m[2]], 1) << took << ": not the sink";
        }
        const std::string sink = std::regex_match(lines[1].text, m, thread_line) ? m[2].str() : "?";
        EXPECT_EQ(lines[11].text, "3 of 3 taken by the sink, thread 1 (tid " + sink + "); none by main or a worker");
        return;
    }

    // main blocks SIGUSR1 once the workers have started; then three sends, 0.1 s apart,
    // and afterwards where each handler ran: in a worker, never in main.
    EXPECT_EQ(lines[4].text, "main: SIGUSR1 now blocked in main only");
    std::vector<double> sent;
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(std::regex_match(lines[4 + n].text, m, kill_line)) << lines[4 + n].text;
        EXPECT_EQ(m[1], pid);
        sent.push_back(std::stod(m[2]));
        EXPECT_GE(sent.back(), 0.1 * n - 0.005) << lines[4 + n].text;
        EXPECT_LE(sent.back(), 0.1 * n + 0.15) << lines[4 + n].text;
    }
    std::map<int, int> times;  // thread number -> signals handled
    for (int n = 1; n <= 3; ++n) {
        const auto &line = lines[7 + n].text;
        ASSERT_TRUE(std::regex_match(line, m, handled_line)) << line;
        EXPECT_EQ(std::stoi(m[1]), n);
        const double at = std::stod(m[2]);
        EXPECT_GE(at, sent[n - 1]) << line;
        EXPECT_LE(at, sent[n - 1] + 0.1) << line;
        EXPECT_NE(m[3], pid) << line << ": handled in main";
        ASSERT_EQ(thread_of.count(m[3]), 1u) << line << ": not a worker's id";
        EXPECT_EQ(thread_of[m[3]], std::stoi(m[4])) << line;
        ++times[std::stoi(m[4])];
    }
    std::string counts;
    for (auto [k, count] : times)
        counts += (counts.empty() ? " thread " : ", thread ") + std::to_string(k) +
                  (count == 1 ? std::string(" once") : " " + std::to_string(count) + " times");
    EXPECT_EQ(lines[11].text, "all 3 handled in workers, never in main:" + counts);
}

INSTANTIATE_TEST_SUITE_P(Modes, SignalSink,
                         testing::Values(Mode{"sink_terminal", true, false}, Mode{"sink_pipe", false, false},
                                         Mode{"handler_terminal", true, true}, Mode{"handler_pipe", false, true}),
                         harness::ByName());

// A parent may leave SIGUSR1 blocked or ignored, and both survive exec: the program sets
// its own, and every signal still arrives where it should. env lists what it set up.
struct Parent {
    const char *name;
    const char *env;  // env's options
    bool handler;
    const char *set;  // what env reports for USR1
};
void PrintTo(const Parent &p, std::ostream *os) { *os << p.name; }

class SignalSinkParent : public testing::TestWithParam<Parent> {};

TEST_P(SignalSinkParent, StillDelivered)
{
    const Parent &p = GetParam();
    const auto c = harness::command("timeout 30 env --list-signal-handling " + std::string(p.env) + " " + tsan_options + " " +
                                    harness::program("signalsink").string() + (p.handler ? " --handler" : "") +
                                    " 2>&1");
    ASSERT_TRUE(WIFEXITED(c.status)) << c.out;
    EXPECT_EQ(WEXITSTATUS(c.status), 0) << c.out;
    const auto lines = harness::split_lines(c.out);
    ASSERT_EQ(lines.size(), 13u) << c.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(R"(USR1 +\(10\): )") + p.set))) << lines[0];
    if (p.handler)
        EXPECT_TRUE(std::regex_match(lines[12], handled_verdict)) << lines[12];
    else
        EXPECT_TRUE(lines[12].starts_with("3 of 3 taken by the sink, thread 1 (tid ")) << lines[12];
}

INSTANTIATE_TEST_SUITE_P(
    Masks, SignalSinkParent,
    testing::Values(Parent{"blocked_sink", "--block-signal=USR1", false, "BLOCK"},
                    Parent{"blocked_handler", "--block-signal=USR1", true, "BLOCK"},
                    Parent{"ignored_sink", "--ignore-signal=USR1", false, "IGNORE"},
                    Parent{"ignored_handler", "--ignore-signal=USR1", true, "IGNORE"},
                    Parent{"both_handler", "--block-signal=USR1 --ignore-signal=USR1", true, "BLOCK,IGNORE"}),
    harness::ByName());

// A signal that is never taken: main gives up after its patience of 3 s, says what each
// thread held and waited for, and ends with status 3. The sink is held up by strace, which
// delays each of its sigwait calls by 4 s; with --handler, gdb takes the signal away
// before the handler runs.
TEST(SignalSinkStuck, SinkTooLate)
{
    const auto c = harness::command("timeout 30 env " + traced_options +
                                    " strace -f -qq -o /dev/null -e inject=rt_sigtimedwait:delay_enter=4000000 " +
                                    harness::program("signalsink").string() + " 2>/dev/null");
    ASSERT_TRUE(WIFEXITED(c.status)) << c.out;
    EXPECT_EQ(WEXITSTATUS(c.status), 3) << c.out;
    const auto lines = harness::split_lines(c.out);
    ASSERT_EQ(lines.size(), 13u) << c.out;
    EXPECT_TRUE(std::regex_match(lines[5], kill_line)) << lines[5];
    EXPECT_EQ(lines[6], "main: SIGUSR1 1 not taken within 3 s; gives up");
    EXPECT_EQ(lines[7], "main: holds no lock, blocks SIGUSR1, waited for signal 1 to be taken");
    EXPECT_EQ(lines[8], "thread 1: holds no lock, blocks SIGUSR1, waits in sigwait");
    for (int k = 2; k <= 4; ++k)
        EXPECT_EQ(lines[7 + k], "thread " + std::to_string(k) + ": holds no lock, blocks SIGUSR1, sleeps");
    EXPECT_EQ(lines[12], "stuck: SIGUSR1 1 of 3 never taken, still pending for the process");
}

TEST(SignalSinkStuck, HandlerNeverRuns)
{
    const auto c = harness::command("timeout 30 env " + traced_options +
                                    " gdb -q -batch -ex 'handle SIGUSR1 nostop noprint nopass' -ex run --args " +
                                    harness::program("signalsink").string() + " --handler 2>/dev/null");
    ASSERT_TRUE(WIFEXITED(c.status)) << c.out;
    EXPECT_NE(c.out.find("[Inferior 1 (process " ), std::string::npos) << c.out;
    EXPECT_NE(c.out.find(") exited with code 03]"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("\nmain: SIGUSR1 1 not taken within 3 s; gives up\n"
                         "main: holds no lock, blocks SIGUSR1, waited for signal 1 to be taken\n"
                         "thread 1: holds no lock, sleeps with SIGUSR1 unblocked\n"
                         "thread 2: holds no lock, sleeps with SIGUSR1 unblocked\n"
                         "thread 3: holds no lock, sleeps with SIGUSR1 unblocked\n"
                         "stuck: SIGUSR1 1 of 3 never taken, and none is pending: it was lost\n"),
              std::string::npos)
        << c.out;
}

// Anything but --handler alone is a usage error, at once.
struct Usage {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const Usage &u, std::ostream *os) { *os << u.name; }

class SignalSinkUsage : public testing::TestWithParam<Usage> {};

TEST_P(SignalSinkUsage, OneLineStatusTwo)
{
    harness::Options o;
    o.args = GetParam().args;
    auto r = harness::run("signalsink", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: signalsink [--handler]\n");
    EXPECT_LT(r.elapsed, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Args, SignalSinkUsage,
                         testing::Values(Usage{"unknown", {"--sink"}}, Usage{"twice", {"--handler", "--handler"}},
                                         Usage{"operand", {"--handler", "3"}}, Usage{"prefix", {"--hand"}}),
                         harness::ByName());

// A thread that cannot be made is reported with status 2 before any signal is sent.
struct Create {
    const char *name;
    const char *which;
    bool handler;
};
void PrintTo(const Create &c, std::ostream *os) { *os << c.name; }

class SignalSinkCreate : public testing::TestWithParam<Create> {};

TEST_P(SignalSinkCreate, ReportedBeforeAnySignal)
{
    harness::Options o;
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + GetParam().which};
    if (GetParam().handler)
        o.args = {"--handler"};
    o.timeout = 10;
    auto r = harness::run("signalsink", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "signalsink: pthread_create: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out.find("kill("), std::string::npos) << r.out;
    EXPECT_EQ(harness::split_lines(r.out).size(), static_cast<std::size_t>(std::stoi(GetParam().which))) << r.out;
    EXPECT_LT(r.elapsed, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Faults, SignalSinkCreate,
                         testing::Values(Create{"sink", "1", false}, Create{"last_worker", "4", false},
                                         Create{"handler_second_worker", "2", true}),
                         harness::ByName());

// Lost output: the run goes on, and its end reports it with status 2. Each line is
// written as it is printed, so the error's text is gone by the check at exit.
class SignalSinkLost : public testing::TestWithParam<harness::Lost> {};

TEST_P(SignalSinkLost, ReportedWithStatusTwo)
{
    harness::Options o;
    o.launcher = GetParam().launcher;
    auto r = harness::run("signalsink", o);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "signalsink: write error\n");
    harness::expect_at(r.elapsed, 0.3, "end of the run");
}

INSTANTIATE_TEST_SUITE_P(Stdout, SignalSinkLost,
                         testing::Values(harness::lost_dev_full, harness::lost_closed, harness::lost_hung_up),
                         harness::ByName());

}  // namespace
