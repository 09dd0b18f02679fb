// timeline --threads on chapter two's programs: the synchronisation each one is about, as
// its event lines say it (who holds the lock another waits for, the hand-over, the lost
// signal, the broadcast, the barrier, the semaphore, once, the deadlock), and the counts at
// the end that say what was not shown; and the deadlock drawn as a cycle in the picture.
#include "harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace harness;

namespace {

// The numbers a regular expression's groups caught, as doubles.
std::vector<double> numbers(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_match(text, m, std::regex(pattern)))
        return {};
    std::vector<double> out;
    for (std::size_t i = 1; i < m.size(); ++i)
        out.push_back(std::stod(m[i]));
    return out;
}

struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::function<void(const Trace&)> check;
};

void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

// A lock that had to wait names its holder; the wait ends with the lock handed over by the
// thread whose unlock came last.
void lostcount_lock(const Trace& t)
{
    int waits = 0, handovers = 0;
    std::map<int, int> holder_of_wait;  // waiting thread -> the holder its lock_wait named
    int last_unlock = 0;
    for (const auto& e : t.events) {
        if (e.word == "lock_wait") {
            const auto n = numbers(e.details, R"(counter_lock held by (\d+))");
            ASSERT_EQ(n.size(), 1u) << e.details;
            EXPECT_NE(static_cast<int>(n[0]), e.tid);
            holder_of_wait[e.tid] = static_cast<int>(n[0]);
            ++waits;
        } else if (e.word == "unlock" && e.details == "counter_lock") {
            last_unlock = e.tid;
        } else if (e.word == "locked") {
            const auto n = numbers(e.details, R"(counter_lock after (\d+\.\d\d) s from (\d+))");
            ASSERT_EQ(n.size(), 2u) << e.details;
            const int from = static_cast<int>(n[1]);
            EXPECT_EQ(from, holder_of_wait[e.tid]) << "handed over by another than the holder named";
            EXPECT_GE(n[0], 0.02) << "the holder keeps it about 50 ms";
            if (last_unlock == from)
                ++handovers;
        }
    }
    EXPECT_GE(waits, 5) << t.r.out;
    EXPECT_GE(handovers, 4) << t.r.out;
}

// One deadlock line, naming both threads and both locks, soon after the second wait began
// and before either thread's patience ran out.
void crosslock(const Trace& t)
{
    const auto dead = t.named("deadlock");
    ASSERT_EQ(dead.size(), 1u) << t.r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(dead[0].details, m,
                                 std::regex(R"((\d+) holds ([ab])(\+\d+)? waits for ([ab])(\+\d+)?; )"
                                            R"((\d+) holds ([ab])(\+\d+)? waits for ([ab])(\+\d+)?)")))
        << dead[0].details;
    EXPECT_NE(m[1], m[6]);
    EXPECT_NE(m[2], m[4]);
    EXPECT_EQ(m[4], m[7]) << "the second holds what the first waits for";
    EXPECT_EQ(m[9], m[2]) << "and waits for what the first holds";
    std::set<int> waiting;
    double last_wait = 0;
    for (const auto& e : t.named("lock_wait")) {
        waiting.insert(e.tid);
        last_wait = std::max(last_wait, e.t);
    }
    EXPECT_EQ(waiting, (std::set<int>{std::stoi(m[1]), std::stoi(m[6])}));
    EXPECT_LE(dead[0].t - last_wait, 0.3);
    const auto gave_up = t.named("lock_timeout");
    ASSERT_EQ(gave_up.size(), 2u) << t.r.out;
    EXPECT_LT(dead[0].t, gave_up[0].t);
}

void crosslock_ordered(const Trace& t)
{
    EXPECT_TRUE(t.named("deadlock").empty()) << t.r.out;
    EXPECT_FALSE(t.named("lock").empty()) << t.r.out;
}

// The signal to nobody, then the wait that timed out after the program's patience.
void missedwake(const Trace& t)
{
    const auto signals = t.named("signal");
    ASSERT_EQ(signals.size(), 1u) << t.r.out;
    EXPECT_EQ(signals[0].details, "wake (0 waiting: lost)");
    const auto waits = t.named("cond_wait");
    ASSERT_EQ(waits.size(), 1u) << t.r.out;
    EXPECT_LT(signals[0].t, waits[0].t);
    const auto out = t.named("cond_timeout");
    ASSERT_EQ(out.size(), 1u) << t.r.out;
    const auto n = numbers(out[0].details, R"(wake after (\d+\.\d\d) s, lock held)");
    ASSERT_EQ(n.size(), 1u) << out[0].details;
    EXPECT_GE(n[0], 2.9);
    EXPECT_LE(n[0], 4.5);
    EXPECT_TRUE(t.named("woken").empty());
}

// One broadcast to the two waiting consumers, and two wake-ups after it.
void wakeall(const Trace& t)
{
    std::vector<Ev> heard;
    for (const auto& e : t.named("broadcast"))
        if (e.details.find("(0 waiting") == std::string::npos)
            heard.push_back(e);
    ASSERT_EQ(heard.size(), 1u) << t.r.out;
    EXPECT_EQ(heard[0].details, "nonempty (2 waiting)");
    std::set<int> woken;
    for (const auto& e : t.named("woken"))
        if (e.t >= heard[0].t && e.details.rfind("nonempty after", 0) == 0)
            woken.insert(e.tid);
    EXPECT_EQ(woken.size(), 2u) << t.r.out;
}

// Four arrivals, k of 4, four departures within 0.1 s of each other, one serial.
void startline(const Trace& t)
{
    std::set<int> arrived_k, threads;
    for (const auto& e : t.named("barrier")) {
        const auto n = numbers(e.details, R"(startline (\d) of 4)");
        ASSERT_EQ(n.size(), 1u) << e.details;
        arrived_k.insert(static_cast<int>(n[0]));
        threads.insert(e.tid);
    }
    EXPECT_EQ(arrived_k, (std::set<int>{1, 2, 3, 4}));
    EXPECT_EQ(threads.size(), 4u);
    const auto left = t.named("barrier_leave");
    ASSERT_EQ(left.size(), 4u) << t.r.out;
    double first = 1e9, last = 0;
    int serial = 0;
    for (const auto& e : left) {
        first = std::min(first, e.t);
        last = std::max(last, e.t);
        serial += e.details.find("(serial)") != std::string::npos;
    }
    EXPECT_LE(last - first, 0.1);
    EXPECT_EQ(serial, 1);
}

// A semaphore wait that blocked, and the post by another thread that ended it.
void slotqueue(const Trace& t)
{
    int ended = 0;
    std::map<int, double> blocked;  // thread -> when its wait began to block
    std::map<std::string, int> last_post;  // semaphore -> the thread that posted last
    for (const auto& e : t.events) {
        const std::string object = e.details.substr(0, e.details.find(' '));
        if (e.word == "sem_blocked") {
            blocked[e.tid] = e.t;
        } else if (e.word == "sem_post") {
            last_post[object] = e.tid;
        } else if (e.word == "sem_taken" && blocked.count(e.tid)) {
            const auto n = numbers(e.details, R"(\S+ after (\d+\.\d\d) s)");
            ASSERT_EQ(n.size(), 1u) << e.details;
            EXPECT_GE(n[0], 0.1);
            EXPECT_NE(last_post[object], 0) << "no post before the wait ended";
            EXPECT_NE(last_post[object], e.tid);
            ++ended;
        }
    }
    EXPECT_GE(ended, 2) << t.r.out;
}

// Readers inside together; the writer waits for them, about 0.9 s.
void readshare(const Trace& t)
{
    int most = 0;
    for (const auto& e : t.named("lock")) {
        const auto n = numbers(e.details, R"(lock read \((\d+) inside\))");
        if (!n.empty())
            most = std::max(most, static_cast<int>(n[0]));
    }
    EXPECT_GE(most, 2) << t.r.out;
    const auto waits = t.named("lock_wait");
    ASSERT_EQ(waits.size(), 1u) << t.r.out;
    EXPECT_TRUE(std::regex_match(waits[0].details, std::regex(R"(lock write held by \d+ readers?)"))) << waits[0].details;
    const auto taken = t.named("locked");
    ASSERT_EQ(taken.size(), 1u) << t.r.out;
    EXPECT_EQ(taken[0].tid, waits[0].tid);
    const auto n = numbers(taken[0].details, R"(lock write after (\d+\.\d\d) s from \d+)");
    ASSERT_EQ(n.size(), 1u) << taken[0].details;
    EXPECT_GE(n[0], 0.6);
    EXPECT_LE(n[0], 1.5);
}

// One thread runs the initialisation; the others wait while it does.
void onceonly_once(const Trace& t)
{
    const auto ran = t.named("once_run");
    ASSERT_EQ(ran.size(), 1u) << t.r.out;
    EXPECT_EQ(ran[0].details, "table_once");
    const auto waited = t.named("once_wait");
    ASSERT_GE(waited.size(), 1u) << t.r.out;
    for (const auto& e : waited) {
        EXPECT_NE(e.tid, ran[0].tid);
        EXPECT_NE(e.details.find("while " + std::to_string(ran[0].tid) + " ran it"), std::string::npos) << e.details;
    }
}

// Each object's count at the end: every call counted, and those shown plus those not shown
// make the count.
void costcount(const Trace& t)
{
    const auto counts = t.named("calls");
    ASSERT_FALSE(counts.empty()) << t.r.out;
    bool lock_counted = false;
    for (const auto& c : counts) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(c.details, m, std::regex(R"((.+) (\d+) counted, (\d+) not shown)"))) << c.details;
        const std::string object = m[1];
        const long counted = std::stol(m[2]), hidden = std::stol(m[3]);
        long shown = 0;
        for (const auto& e : t.events)
            if ((e.word == "lock" || e.word == "locked" || e.word == "lock_timeout" || e.word == "trylock_busy" ||
                 e.word == "lock_error" || e.word == "unlock") &&
                e.details.rfind(object, 0) == 0 &&
                (e.details.size() == object.size() || e.details[object.size()] == ' '))
                ++shown;
        EXPECT_EQ(shown + hidden, counted) << object;
        if (counted >= 40'000'000)  // two threads lock and unlock ten million times each
            lock_counted = true;
    }
    EXPECT_TRUE(lock_counted) << t.r.out;
}

class SyncEvents : public testing::TestWithParam<Row> {};

TEST_P(SyncEvents, ShowWhatTheProgramIsAbout)
{
    const Row& row = GetParam();
    std::vector<std::string> args = row.args;
    args[0] = program(args[0]).string();
    Trace t = traced(args);
    ASSERT_FALSE(t.r.timed_out) << t.r.out;
    ASSERT_TRUE(t.r.exited) << "signal " << t.r.signal;
    EXPECT_EQ(t.r.status, row.status) << t.r.err;
    ASSERT_FALSE(t.events.empty());
    row.check(t);
}

const Row rows[] = {
    {"lostcount_lock", {"lostcount", "--lock"}, 0, lostcount_lock},
    {"crosslock", {"crosslock"}, 3, crosslock},
    {"crosslock_ordered", {"crosslock", "--ordered"}, 0, crosslock_ordered},
    {"missedwake", {"missedwake"}, 3, missedwake},
    {"wakeall", {"wakeall"}, 1, wakeall},
    {"startline", {"startline"}, 0, startline},
    {"slotqueue", {"slotqueue"}, 0, slotqueue},
    {"readshare", {"readshare"}, 0, readshare},
    {"onceonly_once", {"onceonly", "--once"}, 0, onceonly_once},
    {"costcount", {"costcount"}, 0, costcount},
};

INSTANTIATE_TEST_SUITE_P(, SyncEvents, testing::ValuesIn(rows), ByName());

// crosslock's picture: its deadlock drawn as a cycle, one red arrow from each thread's lane
// to the other's.
TEST(SyncPicture, CrosslockCycleBetweenTheLanes)
{
    TempDir dir;
    Trace t = traced({"--svg", (dir / "run.svg").string(), program("crosslock").string()});
    ASSERT_TRUE(t.r.exited);
    EXPECT_EQ(t.r.status, 3);
    const auto dead = t.named("deadlock");
    ASSERT_EQ(dead.size(), 1u) << t.r.out;
    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "ns = '{http://www.w3.org/2000/svg}'\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "lanes = {}\n"
        "for g in root.iter(ns + 'g'):\n"
        "    if g.get('class') == 'lane':\n"
        "        lanes[g.get('id')[5:]] = float(g.find(ns + 'line').get('y1'))\n"
        "for g in root.iter(ns + 'g'):\n"
        "    if g.get('class') == 'deadlock':\n"
        "        for a in g.findall(ns + 'line'):\n"
        "            if a.get('marker-end'):\n"
        "                y1, y2 = float(a.get('y1')), float(a.get('y2'))\n"
        "                near = lambda y: min(lanes, key=lambda k: abs(lanes[k] - y))\n"
        "                print(near(y1) + '>' + near(y2) + ' ' + a.get('stroke'))\n";
    write_file(dir / "cycle.py", script);
    const auto [out, status] =
        command("python3 '" + (dir / "cycle.py").string() + "' '" + (dir / "run.svg").string() + "'");
    ASSERT_EQ(status, 0) << "python3 cannot read the picture:\n" << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dead[0].details, m, std::regex(R"((\d+) holds .*; (\d+) holds)")));
    const std::string a = m[1], b = m[2];
    const auto lines = split_lines(out);
    ASSERT_EQ(lines.size(), 2u) << out;
    const std::set<std::string> arrows(lines.begin(), lines.end());
    EXPECT_EQ(arrows, (std::set<std::string>{a + ">" + b + " #d50000", b + ">" + a + " #d50000"})) << out;
}

}  // namespace
