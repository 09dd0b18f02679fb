// The library timeline --threads preloads changes nothing a program does: every program of
// the second chapter, which locks, waits on condition variables, barriers and semaphores,
// ends with the same status and prints the same lines under timeline --threads as without
// it (times and thread ids masked, lines sorted where the order of two threads is not
// fixed), and takes not much longer.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using namespace harness;

namespace {

struct Row {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    // What differs from run to run besides times and thread ids: replaced before comparing.
    std::vector<std::pair<std::string, std::string>> masks;
    bool bounded = true;  // its time under timeline held to 1.3 times its own
    // The lesson is a data race, which ThreadSanitizer reports: there each run halts at its
    // first report, after a number of lines that varies from run to run, so only the
    // statuses are compared.
    bool race_reported = false;
};

void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

// A C string literal's contents as timeline prints a write: \n, \t, \\, \", \ooo.
std::string unescape(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c >= '0' && c <= '7') {
            int v = 0;
            for (int k = 0; k < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k, ++i)
                v = v * 8 + (s[i] - '0');
            --i;
            out += static_cast<char>(v);
        } else
            out += c;
    }
    return out;
}

// What the traced program wrote to descriptor fd, from timeline's write events.
std::string written(const std::string& events, int fd)
{
    static const std::regex write_line(R"re(\+\d+\.\d{3} \d+ write (\d) "(.*)"( … \(\d+ bytes\))?)re");
    std::string text;
    for (const auto& line : split_lines(events)) {
        std::smatch m;
        if (!std::regex_match(line, m, write_line) || std::stoi(m[1]) != fd)
            continue;
        EXPECT_FALSE(m[3].matched) << "a write cut in the event line: " << line;
        text += unescape(m[2]);
    }
    return text;
}

// The lines, times and ids masked, sorted.
std::vector<std::string> masked(const std::string& text, const Row& row)
{
    std::vector<std::string> lines;
    for (std::string line : split_lines(text)) {
        line = std::regex_replace(line, std::regex(R"(\d+\.\d+)"), "T");
        line = std::regex_replace(line, std::regex(R"(\b\d{3,}\b)"), "ID");  // tids, pids
        line = std::regex_replace(line, std::regex(R"(0x[0-9a-f]+)"), "ADDRESS");
        line = std::regex_replace(line, std::regex(R"( +)"), " ");  // columns as wide as the numbers
        for (const auto& [from, to] : row.masks)
            line = std::regex_replace(line, std::regex(from), to);
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += "  " + l + "\n";
    return s;
}

class Unchanged : public testing::TestWithParam<Row> {};

// A run of the program alone and one under timeline --threads.
std::pair<Result, Result> runs(const Row& row)
{
    Options plain_options;
    plain_options.args = row.args;
    plain_options.timeout = 60;
    Options traced_options;
    traced_options.args = {"--threads", program(row.program).string()};
    traced_options.args.insert(traced_options.args.end(), row.args.begin(), row.args.end());
    traced_options.timeout = 60;
    Result plain = run(row.program, plain_options);
    Result traced = run("timeline", traced_options);
    return {std::move(plain), std::move(traced)};
}

TEST_P(Unchanged, SameStatusSameLinesLittleMoreTime)
{
    const Row& row = GetParam();
    const auto [plain, traced] = runs(row);

    ASSERT_TRUE(plain.exited) << "signal " << plain.signal;
    ASSERT_TRUE(traced.exited) << "signal " << traced.signal << "\n" << traced.err;
    EXPECT_EQ(traced.status, plain.status) << traced.out;
    if (row.race_reported && sanitizer() == "thread")
        return;
    EXPECT_EQ(joined(masked(written(traced.out, 1), row)), joined(masked(plain.out, row))) << traced.out;
    // Under ThreadSanitizer standard error holds its reports of the racy runs, with
    // addresses and stacks that differ from run to run: compared in the other builds.
    if (sanitizer() != "thread") {
        EXPECT_EQ(joined(masked(written(traced.out, 2), row)), joined(masked(plain.err, row))) << traced.out;
    }
    std::printf("[   time   ] %s: %.3f s alone, %.3f s under timeline --threads (%.2fx)\n", row.name, plain.elapsed,
                traced.elapsed, traced.elapsed / plain.elapsed);
    // These programs mostly wait and sleep: the tracer's stops cost little beside that. The
    // bound leaves half a second for timeline's own start; a moment of heavy load on the
    // shared machine slows one run of a pair, so a pair over the bound is run again, and the
    // better of each is held to it.
    if (!sanitizer().empty() || !row.bounded)
        return;
    const auto within = [](double plain_s, double traced_s) { return traced_s <= 1.3 * plain_s + 0.5; };
    if (within(plain.elapsed, traced.elapsed))
        return;
    const auto [plain2, traced2] = runs(row);
    const double best_plain = std::min(plain.elapsed, plain2.elapsed);
    const double best_traced = std::min(traced.elapsed, traced2.elapsed);
    std::printf("[   time   ] %s again: %.3f s alone, %.3f s under timeline --threads\n", row.name, plain2.elapsed,
                traced2.elapsed);
    EXPECT_TRUE(within(best_plain, best_traced)) << best_traced << " s under timeline, " << best_plain << " s alone";
}

const std::pair<std::string, std::string> thread_number{R"(thread [1-4])", "thread K"};

// Which thread read which value is not fixed, nor, in readshare, which of two readers that
// come in or leave at the same moment is first (and so how many each finds inside).
const std::pair<std::string, std::string> values_read{R"(read \d+, wrote \d+)", "read N, wrote N"};
const std::pair<std::string, std::string> readers_left{R"(, \d inside)", ", N inside"};

const Row rows[] = {
    {"lostcount", "lostcount", {}, {values_read}, true, true},
    {"lostcount_lock", "lostcount", {"--lock"}, {values_read}},
    {"lostcount_atomic", "lostcount", {"--atomic"}, {values_read}},
    {"crosslock", "crosslock", {}, {}},
    {"crosslock_ordered", "crosslock", {"--ordered"}, {}},
    {"readshare", "readshare", {}, {readers_left}},
    {"readshare_writer_first", "readshare", {"--writer-first"}, {readers_left}},
    {"onceonly", "onceonly", {}, {}, true, true},
    {"onceonly_once", "onceonly", {"--once"}, {}},
    {"ownbuffer", "ownbuffer", {}, {}, true, true},
    {"ownbuffer_r", "ownbuffer", {"--r"}, {}},
    // Twenty million locks: the library's own count of each costs (its figure is printed).
    {"costcount", "costcount", {}, {}, false},
    {"missedwake", "missedwake", {}, {}},
    {"missedwake_flag", "missedwake", {"--flag"}, {}},
    {"missedwake_poll", "missedwake", {"--poll"}, {}},
    // Which consumer wakes first is not fixed.
    {"wakeall", "wakeall", {}, {thread_number}},
    {"wakeall_while", "wakeall", {"--while"}, {thread_number}},
    {"slotqueue", "slotqueue", {}, {}},
    {"startline", "startline", {}, {}},
    {"signalsink", "signalsink", {}, {}},
    // Which worker the kernel picks is not fixed, nor how often each.
    {"signalsink_handler", "signalsink", {"--handler"}, {thread_number, {R"(never in main: .*)", "never in main: ..."}}},
};

INSTANTIATE_TEST_SUITE_P(SecondChapter, Unchanged, testing::ValuesIn(rows), ByName());

}  // namespace
