// tally as a user meets it: it runs a command N times and prints each distinct outcome (the
// standard output and the exit status or signal) with its count, most frequent first, ties
// in order of first appearance; -m counts only matching lines, -d masks runs of digits,
// --pty merges standard output and standard error on a terminal; it ends what a run leaves
// behind, stops cleanly on SIGINT, and reports lost output.
#include "harness.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

using namespace harness;

namespace {

// A shell line that numbers the runs: n is 1 in the first run, 2 in the second, and so on,
// kept in the file c of the working folder.
const std::string count_run = "n=$(($(cat c 2>/dev/null || echo 0) + 1)); echo $n > c; ";

const std::string usage = "usage: tally -n N [--pty] [-m REGEX] [-d] COMMAND [ARGS...]\n";

struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // the whole of tally's standard output
    int status;
    std::string err;  // the whole of standard error
};

// Options for a run of tally with these arguments.
Options with(std::vector<std::string> args, double timeout = 30)
{
    Options o;
    o.args = std::move(args);
    o.timeout = timeout;
    return o;
}

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class TallyRow : public testing::TestWithParam<Row> {};

TEST_P(TallyRow, PrintsTheOutcomes)
{
    const Row& row = GetParam();
    TempDir dir;
    write_file(dir / "plain", "echo not executable\n");  // a file without execute permission
    Options o = in(dir.path(), row.args);
    o.timeout = 60;
    Result r = run("tally", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "") << "\n" << r.out;
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    // No run may hold tally: what a run leaves behind is ended with it.
    EXPECT_LT(r.elapsed, 20);
}

const std::string pipe_header = "counted: standard output (a pipe)\n";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TallyRow,
    testing::Values(
        Row{"one_outcome", {"-n", "3", "sh", "-c", "echo a"},
            "3 runs of sh -c 'echo a', 1 outcome\n" + pipe_header + "\n3 runs (100%): exit 0\n  | a\n", 0, ""},
        // Counts 3, 2, 2: the two ties in the order they first came (c before b).
        Row{"most_frequent_first_ties_in_order_of_first_appearance",
            {"-n", "7", "sh", "-c", count_run + "set -- c b a a b c a; eval echo \\${$n}"},
            "7 runs of sh -c '" + count_run + "set -- c b a a b c a; eval echo \\${$n}', 3 outcomes\n" +
                pipe_header +
                "\n3 runs (42.9%): exit 0\n  | a\n"
                "\n2 runs (28.6%): exit 0\n  | c\n"
                "\n2 runs (28.6%): exit 0\n  | b\n",
            0, ""},
        // The same output with another status is another outcome.
        Row{"status_counts",
            {"-n", "3", "sh", "-c", count_run + "echo same; exit $((n % 2 * 3))"},
            "3 runs of sh -c '" + count_run + "echo same; exit $((n % 2 * 3))', 2 outcomes\n" + pipe_header +
                "\n2 runs (66.7%): exit 3\n  | same\n"
                "\n1 run (33.3%): exit 0\n  | same\n",
            0, ""},
        Row{"killed_by_a_signal",
            {"-n", "2", "sh", "-c", "echo before; kill -TERM $$; echo after"},
            "2 runs of sh -c 'echo before; kill -TERM $$; echo after', 1 outcome\n" + pipe_header +
                "\n2 runs (100%): killed by SIGTERM (Terminated)\n  | before\n",
            0, ""},
        Row{"no_output", {"-n", "2", "true"},
            "2 runs of true, 1 outcome\n" + pipe_header + "\n2 runs (100%): exit 0\n  (no output)\n", 0, ""},
        // Without its last line feed the same text is another outcome.
        Row{"no_final_line_feed",
            {"-n", "2", "sh", "-c", count_run + "if [ $n = 1 ]; then printf 'ab\\ncd'; else printf 'ab\\ncd\\n'; fi"},
            "2 runs of sh -c '" + count_run +
                "if [ $n = 1 ]; then printf '\\''ab\\ncd'\\''; else printf '\\''ab\\ncd\\n'\\''; fi', 2 outcomes\n" +
                pipe_header +
                "\n1 run (50%): exit 0\n  | ab\n  | cd\n  (no line feed at the end)\n"
                "\n1 run (50%): exit 0\n  | ab\n  | cd\n",
            0, ""},
        Row{"binary_bytes_escaped", {"-n", "1", "printf", R"(a\000b\tc\\\r\377\n)"},
            R"(1 run of printf 'a\000b\tc\\\r\377\n', 1 outcome)" "\n" + pipe_header +
                "\n1 run (100%): exit 0\n" R"(  | a\x00b\tc\\\r\xff)" "\n",
            0, ""},
        Row{"match_counts_only_matching_lines",
            {"-n", "2", "-m", "^keep", "sh", "-c", count_run + "echo keep 1; echo drop $n; echo keep 2"},
            "2 runs of sh -c '" + count_run + "echo keep 1; echo drop $n; echo keep 2', 1 outcome\n"
                "counted: standard output (a pipe), only lines matching '^keep'\n"
                "\n2 runs (100%): exit 0\n  | keep 1\n  | keep 2\n",
            0, ""},
        Row{"match_nothing", {"-n", "1", "--match", "zzz", "echo", "abc"},
            "1 run of echo abc, 1 outcome\ncounted: standard output (a pipe), only lines matching 'zzz'\n"
            "\n1 run (100%): exit 0\n  (no line matched)\n",
            0, ""},
        Row{"digits_masked",
            {"-n", "3", "-d", "sh", "-c", count_run + "echo run $n at 0.5$n s, 1th"},
            "3 runs of sh -c '" + count_run + "echo run $n at 0.5$n s, 1th', 1 outcome\n"
                "counted: standard output (a pipe), each run of digits shown as #\n"
                "\n3 runs (100%): exit 0\n  | run # at #.# s, #th\n",
            0, ""},
        // On a pipe standard error is tally's own, once a run.
        Row{"pipe_leaves_standard_error",
            {"-n", "2", "sh", "-c", "echo out; echo err >&2; [ -t 1 ] || echo not a terminal"},
            "2 runs of sh -c 'echo out; echo err >&2; [ -t 1 ] || echo not a terminal', 1 outcome\n" +
                pipe_header + "\n2 runs (100%): exit 0\n  | out\n  | not a terminal\n",
            0, "err\nerr\n"},
        Row{"pty_merges_standard_error",
            {"-n", "2", "--pty", "sh", "-c", "echo out; echo err >&2; [ -t 1 ] && echo a terminal"},
            "2 runs of sh -c 'echo out; echo err >&2; [ -t 1 ] && echo a terminal', 1 outcome\n"
            "counted: standard output and standard error (one pseudo-terminal)\n"
            "\n2 runs (100%): exit 0\n  | out\n  | err\n  | a terminal\n",
            0, ""},
        // Standard input is /dev/null: cat ends at once instead of waiting for the user.
        Row{"standard_input_empty", {"-n", "2", "sh", "-c", "cat; echo end"},
            "2 runs of sh -c 'cat; echo end', 1 outcome\n" + pipe_header + "\n2 runs (100%): exit 0\n  | end\n", 0,
            ""},
        // What a run leaves behind in its process group is ended when the run ends: neither
        // holds tally nor prints into a later run.
        Row{"left_behind_ended",
            {"-n", "2", "--pty", "sh", "-c", "(sleep 2; echo late) & echo now"},
            "2 runs of sh -c '(sleep 2; echo late) & echo now', 1 outcome\n"
            "counted: standard output and standard error (one pseudo-terminal)\n"
            "\n2 runs (100%): exit 0\n  | now\n",
            0, ""},
        Row{"left_behind_ended_on_a_pipe",
            {"-n", "2", "sh", "-c", "(sleep 30; echo late) & echo now"},
            "2 runs of sh -c '(sleep 30; echo late) & echo now', 1 outcome\n" + pipe_header +
                "\n2 runs (100%): exit 0\n  | now\n",
            0, ""}),
    ByName());

INSTANTIATE_TEST_SUITE_P(
    Refusals, TallyRow,
    testing::Values(
        Row{"no_arguments", {}, "", 2, usage},
        Row{"no_count", {"true"}, "", 2, "tally: -n N is required\n" + usage},
        Row{"no_command", {"-n", "3"}, "", 2, usage},
        Row{"zero_runs", {"-n", "0", "true"}, "", 2, "tally: -n 0: the number of runs must be 1 to 10000\n" + usage},
        Row{"too_many_runs", {"-n", "10001", "true"}, "", 2,
            "tally: -n 10001: the number of runs must be 1 to 10000\n" + usage},
        Row{"not_a_number", {"-n", "5x", "true"}, "", 2, "tally: -n 5x: the number of runs must be 1 to 10000\n" + usage},
        Row{"unknown_option", {"-x", "-n", "1", "true"}, "", 2, "tally: -x: unknown option, or its argument is missing\n" + usage},
        Row{"unknown_long_option", {"--ptx", "-n", "1", "true"}, "", 2,
            "tally: --ptx: unknown option, or its argument is missing\n" + usage},
        Row{"missing_argument", {"-n"}, "", 2, "tally: -n: unknown option, or its argument is missing\n" + usage},
        Row{"bad_pattern", {"-n", "1", "-m", "(", "true"}, "", 2, "tally: -m '(': Unmatched ( or \\(\n"},
        Row{"command_not_found", {"-n", "3", "no-such-command-here"}, "", 127,
            "tally: no-such-command-here: command not found\n"},
        Row{"path_not_found", {"-n", "3", "./no-such-file"}, "", 127,
            "tally: ./no-such-file: No such file or directory\n"},
        Row{"command_not_executable", {"-n", "3", "./plain"}, "", 126, "tally: ./plain: Permission denied\n"}),
    ByName());

// A huge output is read to its end, but only its first 16384 bytes are kept and shown.
TEST(TallyHugeOutput, KeepsTheFirstBytesAndSaysSo)
{
    Result r = run("tally", with({"-n", "2", "seq", "200000"}, 60));
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string seq;
    for (int i = 1; seq.size() < 16384; ++i)
        seq += std::to_string(i) + "\n";
    seq.resize(16384);
    std::string expected = "2 runs of seq 200000, 1 outcome\n" + pipe_header + "\n2 runs (100%): exit 0\n";
    for (const auto& line : split_lines(seq))
        expected += "  | " + line + "\n";
    expected += "  (cut: only the first 16384 bytes of output are kept)\n";
    EXPECT_EQ(r.out, expected);
}

// SIGINT in the middle of the second run: that run's process group is ended at once, and
// what the first run gave is printed, with status 130.
TEST(TallyInterrupted, EndsTheRunAndPrintsWhatItCounted)
{
    TempDir dir;
    Options o = in(dir.path(), {"-n", "5", "sh", "-c", count_run + "echo run; [ $n = 1 ] || { echo $$ > pid; exec sleep 60; }"});
    o.stop_after = 2;
    o.stop_signal = SIGINT;
    o.timeout = 30;
    Result r = run("tally", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "1 run of sh -c '" + count_run +
                         "echo run; [ $n = 1 ] || { echo $$ > pid; exec sleep 60; }' (stopped by SIGINT: 5 asked for), "
                         "1 outcome\n" +
                         pipe_header + "\n1 run (100%): exit 0\n  | run\n");
    EXPECT_LT(r.elapsed, 10);
    // The second run's sleep is gone (tally reaped it), not left asleep for a minute.
    const pid_t sleeper = std::stoi(read_file(dir / "pid"));
    EXPECT_EQ(kill(sleeper, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Output that cannot be written: one message and status 125; into a reader that quits: the
// reader gets the first bytes, and tally no message.
TEST(TallyLostOutput, OnDevFull)
{
    Options o = with({"-n", "2", "echo", "a"});
    o.launcher = lost_dev_full.launcher;
    Result r = run("tally", o);
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "tally: write error: No space left on device\n");
}

TEST(TallyLostOutput, OnAClosedDescriptor)
{
    Options o = with({"-n", "2", "echo", "a"});
    o.launcher = lost_closed.launcher;
    Result r = run("tally", o);
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err, "tally: write error: Bad file descriptor\n");
}

TEST(TallyLostOutput, IntoHeadThatQuits)
{
    Options o = with({"-n", "2", "seq", "3000"});
    o.launcher = {"-p", "5"};
    Result r = run("tally", o);
    EXPECT_EQ(r.out, "2 run");
    EXPECT_EQ(r.err, "");
    // Either all of it fitted in the pipe before head quit, or the write met SIGPIPE.
    EXPECT_TRUE((r.exited && r.status == 0) || r.signal == SIGPIPE) << r.status << " " << r.signal;
}

// A demonstration as a learner counts it: firstspawn's thread ids and pid differ in every
// run, and with -d its three runs are one outcome.
TEST(TallyOfFirstspawn, DigitsMaskedOneOutcome)
{
    Options o = with({"-n", "3", "-d", "firstspawn"}, 60);
    o.env = {"PATH=" + program("firstspawn").parent_path().string() + ":/usr/bin:/bin"};
    Result r = run("tally", o);
    ASSERT_TRUE(r.exited) << r.signal;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "3 runs of firstspawn, 1 outcome\n"
                     "counted: standard output (a pipe), each run of digits shown as #\n"
                     "\n3 runs (100%): exit 0\n"
                     "  | I'm thread, Thread_ID = #\n"
                     "  | I am main, my pid = #\n");
}

}  // namespace
