// slotqueue: 6 items through a queue of 2 slots kept by two semaphores; the consumer takes
// one every 0.3 s, so the producer waits about 0.3 s for a slot from the third item on.
// Status 0: the lesson is the order and the waits.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// A line's moment: both the first time printed on it and its arrival are about `at`.
struct Due {
    std::size_t line;
    double at;
};

struct Mode {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;  // all of stdout, '@' standing for a printed time
    std::vector<Due> due;
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

// The lines come in the order things happened: each is printed under the queue's mutex.
const std::string order =
    "thread 1: put item 1 at @ s, waited @ s for a slot\n"
    "thread 1: put item 2 at @ s, waited @ s for a slot\n"
    "thread 2: took item 1 at @ s\n"
    "thread 1: put item 3 at @ s, waited @ s for a slot\n"
    "thread 2: took item 2 at @ s\n"
    "thread 1: put item 4 at @ s, waited @ s for a slot\n"
    "thread 2: took item 3 at @ s\n"
    "thread 1: put item 5 at @ s, waited @ s for a slot\n"
    "thread 2: took item 4 at @ s\n"
    "thread 1: put item 6 at @ s, waited @ s for a slot\n"
    "thread 2: took item 5 at @ s\n"
    "thread 2: took item 6 at @ s\n"
    "6 items through 2 slots in @ s: the producer waited @ s for slots, @ s a time from item 3 on\n";

class SlotQueue : public testing::TestWithParam<Mode> {};

// Every line leaves as it is printed, into a pipe too: the arrival of each line is its
// moment in the run.
TEST_P(SlotQueue, LinesStatusAndTimes)
{
    const Mode &m = GetParam();
    harness::Options o;
    o.args = m.args;
    auto r = harness::run("slotqueue", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, m.status);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(std::regex_match(r.out, harness::with_times(m.out))) << r.out;
    auto lines = r.lines();
    for (const Due &d : m.due) {
        ASSERT_LT(d.line, lines.size());
        harness::expect_at(harness::times_in(lines[d.line].text).at(0), d.at, "printed: " + lines[d.line].text);
        harness::expect_at(lines[d.line].t, d.at, "arrival: " + lines[d.line].text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SlotQueue,
    testing::Values(Mode{"six_items_two_slots",
                         {},
                         0,
                         order,
                         {{0, 0}, {1, 0}, {2, 0.3}, {3, 0.3}, {5, 0.6}, {7, 0.9}, {9, 1.2}, {11, 1.8}, {12, 1.8}}}),
    harness::ByName());

// The producer's waits: none for the two free slots, then about 0.3 s each, as long as the
// consumer takes to free one. One wait woken late makes the next one shorter, so each is
// bounded loosely and their sum, which is the consumer's four pauses, closely.
TEST(SlotQueueWaits, ProducerWaitsForEachSlotFromTheThirdItemOn)
{
    auto r = harness::run("slotqueue");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 13u) << r.out;

    const std::regex put("thread 1: put item ([0-9]) at .* waited (" + harness::time_re + ") s for a slot");
    std::vector<double> waited;
    for (const auto &line : lines) {
        std::smatch m;
        if (std::regex_match(line.text, m, put))
            waited.push_back(std::stod(m[2]));
    }
    ASSERT_EQ(waited.size(), 6u) << r.out;
    EXPECT_LT(waited[0], 0.15);
    EXPECT_LT(waited[1], 0.15);
    double sum = 0;
    for (std::size_t i = 2; i < 6; i++) {
        EXPECT_GE(waited[i], 0.1) << "item " << i + 1;
        EXPECT_LE(waited[i], 1.2) << "item " << i + 1;
        sum += waited[i];
    }
    EXPECT_GE(sum, 1.1);
    EXPECT_LE(sum, 3.0);

    auto total = harness::times_in(lines[12].text);
    ASSERT_EQ(total.size(), 3u);
    EXPECT_NEAR(total[1], waited[0] + waited[1] + sum, 0.03);
}

// Any argument: the usage line, status 2, nothing run.
class SlotQueueUsage : public testing::TestWithParam<harness::Run> {};

TEST_P(SlotQueueUsage, OneLineAndStatusTwo)
{
    auto r = harness::run("slotqueue", GetParam().options());
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: slotqueue\n");
}

INSTANTIATE_TEST_SUITE_P(Arguments, SlotQueueUsage,
                         testing::Values(harness::Run{"option", false, {"--fix"}},
                                         harness::Run{"operand", false, {"6"}}),
                         harness::ByName());

// Lines that cannot be written out: the report at exit and status 2. Standard output is
// line buffered, so each line's write fails as it is printed and its error is gone by the
// check at exit: the report names none, on a full disk, a closed descriptor or a terminal
// that hung up alike.
class SlotQueueLost : public testing::TestWithParam<harness::Lost> {};

TEST_P(SlotQueueLost, ReportedWithStatusTwo)
{
    const harness::Lost &lost = GetParam();
    harness::Options o;
    o.launcher = lost.launcher;
    auto r = harness::run("slotqueue", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "slotqueue: write error\n");
}

INSTANTIATE_TEST_SUITE_P(Stdout, SlotQueueLost,
                         testing::Values(harness::lost_dev_full, harness::lost_closed, harness::lost_hung_up),
                         harness::ByName());

// A thread that cannot be made: the call and its error, status 2, at once. With the
// consumer refused, the producer fills both slots and waits for a third that never
// comes: the exit ends it; nothing is joined.
struct Refused {
    const char *name;
    const char *create;
    std::string out;  // what may come before the report, '@' a time
};

void PrintTo(const Refused &c, std::ostream *os) { *os << c.name; }

class SlotQueueRefused : public testing::TestWithParam<Refused> {};

TEST_P(SlotQueueRefused, ReportedWithStatusTwo)
{
    const Refused &c = GetParam();
    harness::Options o;
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + c.create};
    auto r = harness::run("slotqueue", o);

    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "slotqueue: pthread_create: Resource temporarily unavailable\n");
    EXPECT_TRUE(std::regex_match(r.out, harness::with_times(c.out))) << r.out;
    EXPECT_LT(r.elapsed, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Creation, SlotQueueRefused,
    testing::Values(Refused{"producer", "1", ""},
                    Refused{"consumer", "2",
                            "(thread 1: put item 1 at @ s, waited @ s for a slot\n"
                            "(thread 1: put item 2 at @ s, waited @ s for a slot\n)?)?"}),
    harness::ByName());

// The consumer refused while the producer prints: exit must not write the producer's line a
// second time. Its last flush of stdout does not wait for a thread halfway through a line;
// the program holds stdout's lock first. Without that, a line came twice in about 6 of 1000
// runs under load, so the row runs 100 times: it may miss the fault, never invent it.
TEST(SlotQueueRefusedRepeated, NoLineTwice)
{
    harness::Options o;
    o.faults = {"FAULT_PTHREAD_CREATE=2"};
    for (int i = 0; i < 100; i++) {
        auto r = harness::run("slotqueue", o);
        ASSERT_TRUE(r.exited && r.status == 2) << "run " << i << ": signal " << r.signal << ", status " << r.status;
        std::vector<std::string> seen;
        for (const auto &l : r.lines()) {
            ASSERT_EQ(std::count(seen.begin(), seen.end(), l.text), 0) << "run " << i << ":\n" << r.out;
            seen.push_back(l.text);
        }
    }
}

}  // namespace
