// The records timeline's preloaded library sends about synchronisation, caught without a
// tracer: a fixture program (sync_records_fixture.cpp) stands in front of syscall() and
// prints them. Each scenario checks what its events need: who held a lock when a wait
// began and who handed it over, a signal to nobody, a broadcast to two, k of N at a
// barrier and one serial thread, a semaphore wait that blocked and the post that ended it,
// who ran a once routine and who waited, and the counts of a lock taken a hundred thousand
// times. The crosslock scenario's records, fed to the wait-for graph (sync.h), name the
// deadlock's cycle.
#include "harness.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace timeline;
using namespace timeline::sync;

namespace {

// Runs one fixture scenario per test, turns its printed lines into records, and checks what those
// records say. run_scenario fills the two name maps from the "thread" and "object" lines and the
// record list from the "record" lines. The tests then pick records by kind and object with of()
// and turn raw handles back into names with thread_name(). Record order is kept because some
// checks index into it and the wait-for graph is fed in that order.
struct Records {
    harness::Result r;
    std::map<std::string, std::uint64_t> threads;  // name -> pthread_t
    std::map<std::string, std::uint64_t> objects;  // name -> address
    std::vector<ReportRecord> records;             // synchronisation records only, in order

    std::string thread_name(std::uint64_t handle) const
    {
        // A reverse lookup through a map keyed by name; a handle the fixture printed no name for,
        // such as 0, gives "?", so a comparison with a real name fails visibly.
        for (const auto& [name, h] : threads)
            if (h == handle)
                return name;
        return "?";
    }
    std::vector<ReportRecord> of(Report kind, const std::string& object = "") const
    {
        std::vector<ReportRecord> out;
        // An empty object name matches any target. A name the fixture never announced makes at()
        // throw once a record of this kind is met, which fails the test instead of returning an
        // empty list.
        for (const auto& rec : records)
            if (rec.kind == static_cast<std::uint32_t>(kind) && (object.empty() || rec.target == objects.at(object)))
                out.push_back(rec);
        return out;
    }
    // Thread ids for the wait-for graph: 1, 2, 3 for t1, t2, t3; 0 for main.
    pid_t tid(std::uint64_t handle) const
    {
        const std::string n = thread_name(handle);
        // "t2" has length 2 and starts with 't', so it gives '2' - '0' = 2; "main" and "?" both
        // give 0.
        return n.size() == 2 && n[0] == 't' ? n[1] - '0' : 0;
    }
};

Records run_scenario(const std::string& scenario)
{
    harness::Options o;
    o.args = {scenario};
    // The library is preloaded straight into the fixture, with no timeline process between them.
    o.env = {std::string("LD_PRELOAD=") + TIMELINE_LIBRARY};
    Records rs{harness::run(RECORDS_FIXTURE, o), {}, {}, {}};
    std::istringstream in(rs.r.out);
    std::string word;
    while (in >> word) {
        if (word == "thread" || word == "object") {
            std::string name;
            std::uint64_t value = 0;
            in >> name >> std::hex >> value >> std::dec;
            (word == "thread" ? rs.threads : rs.objects)[name] = value;
        } else if (word == "record") {
            // The fixture's line carries no magic number, so it is filled in here; the other
            // fields are overwritten by the extraction below, in the order printed.
            ReportRecord rec{report_magic, 0, 0, 0, 0, 0, 0, 0};
            std::uint64_t value = 0, began = 0;
            in >> std::hex >> rec.kind >> rec.self >> rec.target >> value >> std::dec >> rec.error >> std::hex >>
                rec.flags >> began >> std::dec;
            // Read as unsigned first: hex digits with the top bit set would overflow a signed
            // extraction and put the stream in a failed state, ending the loop early.
            rec.value = static_cast<std::int64_t>(value);
            rec.began_ns = static_cast<std::int64_t>(began);
            // Relies on the order of the Report enumeration: kinds numbered below lock_wait are
            // dropped as not being about synchronisation.
            if (rec.kind >= static_cast<std::uint32_t>(Report::lock_wait))
                rs.records.push_back(rec);
        } else {
            ADD_FAILURE() << "unexpected output: " << word;
            // Skips the rest of the unknown line so that parsing resumes at the next one.
            std::getline(in, word);
        }
    }
    // An ASSERT needs a function returning void, so a bad exit is recorded here and the caller
    // still gets whatever was parsed.
    EXPECT_TRUE(rs.r.exited && rs.r.status == 0) << rs.r.err;
    return rs;
}

TEST(Records, CrosslockNamesEachHolderAndItsCycle)
{
    const Records rs = run_scenario("crosslock");
    const auto waits = rs.of(Report::lock_wait);
    ASSERT_EQ(waits.size(), 2u) << rs.r.out;
    for (const auto& w : waits) {
        const std::string who = rs.thread_name(w.self);
        // In a lock_wait record, value is the holder's thread handle: t1 waits for b, held by t2,
        // and t2 waits for a, held by t1.
        EXPECT_EQ(rs.thread_name(static_cast<std::uint64_t>(w.value)), who == "t1" ? "t2" : "t1") << rs.r.out;
        EXPECT_EQ(w.target, rs.objects.at(who == "t1" ? "b" : "a"));
        EXPECT_NE(w.began_ns, 0);
    }
    // The first to run out of patience gives up and unlocks; the other may then get its lock.
    const auto failed = rs.of(Report::lock_failed);
    ASSERT_GE(failed.size(), 1u) << rs.r.out;
    for (const auto& f : failed)
        EXPECT_EQ(f.error, ETIMEDOUT);

    WaitGraph graph;
    std::vector<Deadlock> found;
    for (const auto& rec : rs.records)
        if (const auto fact = decode(rec, rs.tid(rec.self), [&](std::uint64_t h) { return rs.tid(h); }))
            if (auto d = graph.observe(*fact))
                found.push_back(*d);
    // Two waits close the cycle, but the graph must report it once, not once per thread in it.
    ASSERT_EQ(found.size(), 1u) << rs.r.out;
    ASSERT_EQ(found[0].cycle.size(), 2u);
    std::set<pid_t> threads;
    for (const auto& step : found[0].cycle) {
        threads.insert(step.thread);
        EXPECT_EQ(step.holds, rs.objects.at(step.thread == 1 ? "a" : "b"));
        EXPECT_EQ(step.waits_for, rs.objects.at(step.thread == 1 ? "b" : "a"));
    }
    EXPECT_EQ(threads, (std::set<pid_t>{1, 2}));
}

TEST(Records, OrderedLocksWaitAndHandOverWithoutACycle)
{
    const Records rs = run_scenario("ordered");
    const auto waits = rs.of(Report::lock_wait, "a");
    ASSERT_EQ(waits.size(), 1u) << rs.r.out;
    EXPECT_EQ(rs.thread_name(waits[0].self), "t2");
    EXPECT_EQ(rs.thread_name(static_cast<std::uint64_t>(waits[0].value)), "t1");
    // Guards against an empty pass: without it, a run with no locked record from t2 would skip
    // both checks in the loop.
    bool handed_over = false;
    for (const auto& l : rs.of(Report::locked, "a")) {
        if (rs.thread_name(l.self) != "t2")
            continue;
        // The same start time ties this acquisition to the wait seen above.
        EXPECT_EQ(l.began_ns, waits[0].began_ns);
        EXPECT_EQ(rs.thread_name(static_cast<std::uint64_t>(l.value)), "t1") << "the hand-over";
        handed_over = true;
    }
    EXPECT_TRUE(handed_over) << rs.r.out;
    WaitGraph graph;
    for (const auto& rec : rs.records) {
        if (const auto fact = decode(rec, rs.tid(rec.self), [&](std::uint64_t h) { return rs.tid(h); })) {
            EXPECT_FALSE(graph.observe(*fact));
        }
    }
}

TEST(Records, SignalToNobodyAndBroadcastToTwo)
{
    const Records rs = run_scenario("cond");
    const auto signals = rs.of(Report::cond_signal, "cond");
    ASSERT_EQ(signals.size(), 2u) << rs.r.out;
    // For a signal or broadcast, value is the number of threads waiting at that moment.
    EXPECT_EQ(signals[0].value, 0) << "the lost wake-up";
    EXPECT_FALSE(signals[0].flags & flag_broadcast);
    EXPECT_EQ(signals[1].value, 2);
    EXPECT_TRUE(signals[1].flags & flag_broadcast);
    const auto waits = rs.of(Report::cond_wait, "cond");
    const auto woken = rs.of(Report::cond_woken, "cond");
    ASSERT_EQ(waits.size(), 2u);
    ASSERT_EQ(woken.size(), 2u);
    for (const auto& w : woken) {
        EXPECT_EQ(w.error, 0);
        EXPECT_EQ(static_cast<std::uint64_t>(w.value), rs.objects.at("a")) << "the mutex taken back";
    }
}

TEST(Records, BarrierArrivalsKOfNOneSerial)
{
    const Records rs = run_scenario("barrier");
    const auto init = rs.of(Report::barrier_init, "barrier");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].value, 3);
    // A multiset keeps duplicates, so arrivals 1, 2, 3, 3 would fail where a set would hide the
    // extra one.
    std::multiset<std::uint32_t> ks;
    for (const auto& a : rs.of(Report::barrier_arrive, "barrier"))
        ks.insert(count_of(a.flags));
    EXPECT_EQ(ks, (std::multiset<std::uint32_t>{1, 2, 3})) << rs.r.out;
    int serial = 0;
    const auto leaves = rs.of(Report::barrier_leave, "barrier");
    ASSERT_EQ(leaves.size(), 3u);
    for (const auto& l : leaves)
        serial += (l.flags & flag_serial) != 0;
    EXPECT_EQ(serial, 1);
}

TEST(Records, SemaphoreWaitBlockedUntilThePost)
{
    const Records rs = run_scenario("sem");
    const auto blocked = rs.of(Report::sem_blocked, "sem");
    const auto posted = rs.of(Report::sem_posted, "sem");
    const auto done = rs.of(Report::sem_done, "sem");
    ASSERT_EQ(blocked.size(), 1u) << rs.r.out;
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(rs.thread_name(blocked[0].self), "t1");
    EXPECT_EQ(rs.thread_name(posted[0].self), "main");
    EXPECT_EQ(posted[0].value, 1);
    EXPECT_EQ(done[0].error, 0);
    // The matching start time shows that the completed wait is the one that blocked.
    EXPECT_EQ(done[0].began_ns, blocked[0].began_ns);
}

TEST(Records, OnceRunByOneWaitedForByTheOthers)
{
    const Records rs = run_scenario("once");
    const auto ran = rs.of(Report::once_ran, "once");
    const auto waited = rs.of(Report::once_waited, "once");
    ASSERT_EQ(ran.size(), 1u) << rs.r.out;
    ASSERT_EQ(waited.size(), 2u) << rs.r.out;
    for (const auto& w : waited)
        EXPECT_EQ(static_cast<std::uint64_t>(w.value), ran[0].self) << "names the thread running it";
}

TEST(Records, ALockTakenOftenCountedNotShown)
{
    const Records rs = run_scenario("many");
    const auto locked = rs.of(Report::locked, "a");
    const auto unlocked = rs.of(Report::unlocked, "a");
    // Locks and unlocks draw on one shared allowance of shown calls, so their records are added
    // before comparing.
    EXPECT_EQ(locked.size() + unlocked.size(), static_cast<std::size_t>(shown_calls));
    const auto summary = rs.of(Report::sync_summary, "a");
    ASSERT_EQ(summary.size(), 1u) << "one summary at exit";
    // 100000 locks plus 100000 unlocks. In a summary, began_ns holds no time but the number of
    // calls left unshown, so shown and unshown add up to value.
    EXPECT_EQ(summary[0].value, 200000);
    EXPECT_EQ(summary[0].began_ns, 200000 - shown_calls) << "the calls not shown";
}

}  // namespace
