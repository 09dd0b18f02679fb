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

TEST_P(Unchanged, SameStatusSameLinesLittleMoreTime)
{
    const Row& row = GetParam();
    Options plain_options;
    plain_options.args = row.args;
    plain_options.timeout = 60;
    const Result plain = run(row.program, plain_options);
    Options traced_options;
    traced_options.args = {"--threads", program(row.program).string()};
    traced_options.args.insert(traced_options.args.end(), row.args.begin(), row.args.end());
    traced_options.timeout = 60;
    const Result traced = run("timeline", traced_options);

    ASSERT_TRUE(plain.exited) << "signal " << plain.signal;
    ASSERT_TRUE(traced.exited) << "signal " << traced.signal << "\n" << traced.err;
    EXPECT_EQ(traced.status, plain.status) << traced.out;
    EXPECT_EQ(joined(masked(written(traced.out, 1), row)), joined(masked(plain.out, row))) << traced.out;
    // Under ThreadSanitizer standard error holds its reports of the racy runs, with
    // addresses and stacks that differ from run to run: compared in the other builds.
    if (sanitizer() != "thread") {
        EXPECT_EQ(joined(masked(written(traced.out, 2), row)), joined(masked(plain.err, row))) << traced.out;
    }
    std::printf("[   time   ] %s: %.3f s alone, %.3f s under timeline --threads (%.2fx)\n", row.name, plain.elapsed,
                traced.elapsed, traced.elapsed / plain.elapsed);
    // These programs mostly wait and sleep: the tracer's stops cost little beside that. The
    // bound leaves half a second for timeline's own start on a loaded machine.
    if (sanitizer().empty()) {
        EXPECT_LE(traced.elapsed, 1.3 * plain.elapsed + 0.5);
    }
}

const std::pair<std::string, std::string> thread_number{R"(thread [1-4])", "thread K"};

const Row rows[] = {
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
