// readshare: readers share a read-write lock while a writer waits; glibc lets the writer in
// only when the relay of readers ends, --writer-first as soon as the readers inside leave.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string usage = "usage: readshare [--writer-first]\n";

struct Reader {
    double asked = -1, in = -1, out = -1;
    int inside_in = -1, inside_out = -1;  // readers inside as it went in, and as it left
};

struct Report {
    std::map<int, Reader> readers;  // by thread number
    double asks = -1, in = -1, out = -1, waited = -1;
    int inside_when_asked = -1;
    std::string verdict;
    double verdict_asked = -1, verdict_in = -1, verdict_waited = -1;
};

Report parse(const std::vector<harness::Line> &lines, const std::string &why)
{
    static const std::regex reader_in(R"(thread (\d) \(reader\): asked at (\d+\.\d\d) s, in at (\d+\.\d\d) s, (\d) inside)");
    static const std::regex reader_out(R"(thread (\d) \(reader\): out at (\d+\.\d\d) s, (\d) inside)");
    static const std::regex asks(R"(thread 3 \(writer\): asks at (\d+\.\d\d) s, (\d) readers inside)");
    static const std::regex in(R"(thread 3 \(writer\): in at (\d+\.\d\d) s, after waiting (\d+\.\d\d) s)");
    static const std::regex out(R"(thread 3 \(writer\): out at (\d+\.\d\d) s)");
    static const std::regex verdict(
        R"(the writer asked at (\d+\.\d\d) s and got in at (\d+\.\d\d) s: it waited (\d+\.\d\d) s, )" + why);
    Report r;
    std::smatch m;
    for (std::size_t i = 0; i < lines.size(); i++) {
        const std::string &text = lines[i].text;
        if (std::regex_match(text, m, reader_in)) {
            Reader &rd = r.readers[std::stoi(m[1])];
            rd.asked = std::stod(m[2]);
            rd.in = std::stod(m[3]);
            rd.inside_in = std::stoi(m[4]);
        } else if (std::regex_match(text, m, reader_out)) {
            Reader &rd = r.readers[std::stoi(m[1])];
            rd.out = std::stod(m[2]);
            rd.inside_out = std::stoi(m[3]);
        } else if (std::regex_match(text, m, asks)) {
            r.asks = std::stod(m[1]);
            r.inside_when_asked = std::stoi(m[2]);
        } else if (std::regex_match(text, m, in)) {
            r.in = std::stod(m[1]);
            r.waited = std::stod(m[2]);
        } else if (std::regex_match(text, m, out)) {
            r.out = std::stod(m[1]);
        } else if (i + 1 == lines.size() && std::regex_match(text, m, verdict)) {
            r.verdict = text;
            r.verdict_asked = std::stod(m[1]);
            r.verdict_in = std::stod(m[2]);
            r.verdict_waited = std::stod(m[3]);
        } else {
            ADD_FAILURE() << "unexpected line " << i + 1 << ": " << text;
        }
    }
    return r;
}

// Checks what both runs share: five readers in and out, each line's count of readers
// inside right, the writer's lines and the verdict agreeing. Returns the report.
Report common(const harness::Result &r, const std::string &why)
{
    EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto lines = r.lines();
    EXPECT_EQ(lines.size(), 14u) << r.out;
    Report p = parse(lines, why);
    EXPECT_EQ(p.readers.size(), 5u);
    EXPECT_EQ(p.readers.count(3), 0u) << "thread 3 is the writer";
    EXPECT_FALSE(p.verdict.empty()) << r.out;

    // A reader's count, recomputed from everyone's times: those in before it went in and
    // not yet out (times are two decimals, so only the order of events is compared, by line).
    int inside = 0, most = 0;
    for (const auto &l : lines) {
        if (l.text.find("(reader): asked") != std::string::npos) {
            inside++;
            most = std::max(most, inside);
            EXPECT_NE(l.text.find(", " + std::to_string(inside) + " inside"), std::string::npos) << l.text;
        } else if (l.text.find("(reader): out") != std::string::npos) {
            inside--;
            EXPECT_NE(l.text.find(", " + std::to_string(inside) + " inside"), std::string::npos) << l.text;
        }
    }
    EXPECT_GE(most, 2) << "never several readers inside at once";

    // Nobody is inside beside the writer.
    for (const auto &[n, rd] : p.readers) {
        EXPECT_GE(rd.out - rd.in, 0.34) << "thread " << n << " stays 0.35 s";
        EXPECT_TRUE(rd.out <= p.in || rd.in >= p.out) << "thread " << n << " inside with the writer";
    }
    EXPECT_GE(p.out - p.in, 0.09);
    harness::expect_at(p.asks, 0.1, "the writer asks");
    EXPECT_EQ(p.inside_when_asked, 2) << "threads 1 and 2 are inside when the writer asks";
    EXPECT_NEAR(p.waited, p.in - p.asks, 0.015);
    EXPECT_EQ(p.verdict_asked, p.asks);
    EXPECT_EQ(p.verdict_in, p.in);
    EXPECT_EQ(p.verdict_waited, p.waited);
    return p;
}

// glibc prefers readers: every reader gets in as it asks, beside the others, and the writer
// only after the last of them, at about 1 s, 0.9 s after it asked.
TEST(ReadShare, ReadersFirstWriterWaitsForTheRelay)
{
    auto r = harness::run("readshare");
    Report p = common(r, "while readers kept coming in");

    for (const auto &[n, rd] : p.readers) {
        EXPECT_LE(rd.in - rd.asked, 0.1) << "thread " << n << " waited to read";
        EXPECT_LE(rd.out, p.in) << "thread " << n << " still inside when the writer got in";
    }
    // The relay leaves no gap: a reader is inside from 0 until the last one leaves.
    EXPECT_GE(p.in, 0.99) << "the writer got in before the relay ended";
    EXPECT_LE(p.in, 1.6);
    EXPECT_GE(p.waited, 0.85);
    EXPECT_LE(p.waited, 1.5);
}

// --writer-first: the readers that ask after the writer (threads 4 and 5) wait for it; it
// gets in as soon as threads 1 and 2 leave, at about 0.4 s, 0.3 s after it asked.
TEST(ReadShare, WriterFirstGetsInWhenTheReadersInsideLeave)
{
    harness::Options o;
    o.args = {"--writer-first"};
    auto r = harness::run("readshare", o);
    Report p = common(r, "for the readers already inside to leave");

    double last_early_out = std::max(p.readers[1].out, p.readers[2].out);
    EXPECT_GE(p.in, last_early_out);
    EXPECT_LE(p.in - last_early_out, 0.1) << "the writer did not get in as the readers left";
    for (int n : {4, 5}) {
        EXPECT_GE(p.readers[n].asked, p.asks);
        EXPECT_GE(p.readers[n].in, p.out) << "thread " << n << " got in ahead of the writer";
    }
    EXPECT_GE(p.waited, 0.25);
    EXPECT_LE(p.waited, 0.7);
    EXPECT_LE(p.in, 0.8);
}

struct Usage {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const Usage &u, std::ostream *os) { *os << u.name; }

class ReadShareUsage : public testing::TestWithParam<Usage> {};

TEST_P(ReadShareUsage, OneLineOnStderrStatusTwo)
{
    harness::Options o;
    o.args = GetParam().args;
    auto r = harness::run("readshare", o);

    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
}

INSTANTIATE_TEST_SUITE_P(Args, ReadShareUsage,
                         testing::Values(Usage{"unknown_option", {"--reader-first"}},
                                         Usage{"option_twice", {"--writer-first", "--writer-first"}},
                                         Usage{"operand", {"6"}}),
                         harness::ByName());

// Lost output: every line fails as it is printed, so the report at exit has no text.
class ReadShareLost : public testing::TestWithParam<harness::Lost> {};

TEST_P(ReadShareLost, ReportedAtExitStatusTwo)
{
    harness::Options o;
    o.launcher = GetParam().launcher;
    auto r = harness::run("readshare", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "readshare: write error\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, ReadShareLost,
                         testing::Values(harness::lost_dev_full, harness::lost_closed, harness::lost_hung_up),
                         harness::ByName());

// A thread that cannot be made: the call and its error, status 2, and no verdict; the
// threads already made end with the process, none is joined.
struct Fault {
    const char *name;
    const char *create;
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

class ReadShareFaults : public testing::TestWithParam<Fault> {};

TEST_P(ReadShareFaults, ReportedStatusTwo)
{
    harness::Options o;
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + GetParam().create};
    auto r = harness::run("readshare", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "readshare: pthread_create: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out.find("the writer"), std::string::npos) << r.out;
    EXPECT_LT(r.elapsed, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Creation, ReadShareFaults,
                         testing::Values(Fault{"first", "1"}, Fault{"writer", "3"}, Fault{"last", "6"}),
                         harness::ByName());

}  // namespace
