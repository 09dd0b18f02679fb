// timeline's facts about synchronisation, without tracing anything: records as the preloaded
// library sends them, decoded, and fed to the wait-for graph, which must name a deadlock
// exactly when a wait closes a cycle, and never otherwise.
#include "sync.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace timeline;
using namespace timeline::sync;

namespace {

// Threads 1, 2, 3 have the pthread_t 0x1000, 0x2000, 0x3000 and the ids 101, 102, 103.
std::uint64_t handle(int thread)
{
    return static_cast<std::uint64_t>(thread) * 0x1000;
}
pid_t tid(int thread)
{
    return 100 + thread;
}
pid_t thread_of(std::uint64_t h)
{
    return h % 0x1000 == 0 && h / 0x1000 >= 1 && h / 0x1000 <= 3 ? tid(static_cast<int>(h / 0x1000)) : 0;
}

// Objects: mutexes a, b, c, m and a condition variable.
constexpr std::uint64_t a = 0x5000, b = 0x5040, c = 0x5080, m = 0x50c0, cv = 0x5100;

struct Step {
    int thread;
    ReportRecord record;
};

ReportRecord rec(Report kind, std::uint64_t object, Object o, std::int64_t value = 0, int error = 0,
                 std::uint32_t bits = 0, std::int64_t began = 0, std::uint32_t count = 0)
{
    return {report_magic, static_cast<std::uint32_t>(kind), 0, object, value, error, sync_flags(o, bits, count), began};
}

// What the library sends for each call.
Step locked(int t, std::uint64_t x) { return {t, rec(Report::locked, x, Object::mutex)}; }
Step waits(int t, std::uint64_t x, int holder)
{
    return {t, rec(Report::lock_wait, x, Object::mutex, static_cast<std::int64_t>(handle(holder)), 0, 0, 1'000)};
}
Step unlocked(int t, std::uint64_t x) { return {t, rec(Report::unlocked, x, Object::mutex)}; }
Step gave_up(int t, std::uint64_t x, int holder)
{
    return {t, rec(Report::lock_failed, x, Object::mutex, static_cast<std::int64_t>(handle(holder)), ETIMEDOUT,
                   flag_timed, 1'000)};
}
Step cond_wait(int t, std::uint64_t cond, std::uint64_t mutex)
{
    return {t, rec(Report::cond_wait, cond, Object::cond, static_cast<std::int64_t>(mutex), 0, 0, 1'000, 1)};
}
Step write_waits(int t, std::uint64_t x, int holder)
{
    return {t, rec(Report::lock_wait, x, Object::rwlock, static_cast<std::int64_t>(handle(holder)), 0, 0, 1'000)};
}
Step write_locked(int t, std::uint64_t x) { return {t, rec(Report::locked, x, Object::rwlock)}; }

struct Row {
    const char* name;
    std::vector<Step> steps;
    std::size_t closing;  // the index of the step whose wait closes a cycle; npos: none does
    // The cycle as (thread, holds, waits for), from the thread whose wait closed it.
    std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> cycle;
};

void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

constexpr std::size_t none = static_cast<std::size_t>(-1);

const Row rows[] = {
    // crosslock: 1 takes a, 2 takes b, each then waits for the other's.
    {"crosslock", {locked(1, a), locked(2, b), waits(1, b, 2), waits(2, a, 1)}, 3, {{2, b, a}, {1, a, b}}},
    // Three threads in a ring, the last wait closing it.
    {"chain_of_three",
     {locked(1, a), locked(2, b), locked(3, c), waits(1, b, 2), waits(2, c, 3), waits(3, a, 1)},
     5,
     {{3, c, a}, {1, a, b}, {2, b, c}}},
    // crosslock --ordered: both take a before b: 2 waits for a, then gets it, then b.
    {"ordered_locks",
     {locked(1, a), waits(2, a, 1), locked(1, b), unlocked(1, b), unlocked(1, a), locked(2, a), locked(2, b),
      unlocked(2, b), unlocked(2, a)},
     none,
     {}},
    // 1 holds a and m and waits on a condition with m, which glibc releases: 2 takes m at
    // once and waits for a. 1 waits for no lock: no cycle, however long 2 waits.
    {"cond_wait_releases_its_mutex",
     {locked(1, a), locked(1, m), cond_wait(1, cv, m), locked(2, m), waits(2, a, 1)},
     none,
     {}},
    // The wait ends and glibc hands m back to 1: 1 holds it again, as the next cycle shows.
    {"cond_wait_retakes_its_mutex",
     {locked(1, m), cond_wait(1, cv, m), locked(2, b),
      {1, rec(Report::cond_woken, cv, Object::cond, static_cast<std::int64_t>(m), 0, 0, 1'000)}, waits(1, b, 2),
      waits(2, m, 1)},
     5,
     {{2, b, m}, {1, m, b}}},
    // A timed lock that gave up leaves the graph: the other's later wait closes nothing.
    {"wait_given_up", {locked(1, a), locked(2, b), waits(1, b, 2), gave_up(1, b, 2), waits(2, a, 1)}, none, {}},
    // A default mutex locked twice by one thread: a cycle of one.
    {"locked_twice", {locked(1, a), waits(1, a, 1)}, 1, {{1, a, a}}},
    // A third thread waiting for a lock of a cycle already named is in no cycle itself.
    {"waiting_on_a_cycle",
     {locked(1, a), locked(2, b), waits(1, b, 2), waits(2, a, 1), waits(3, a, 1)},
     3,
     {{2, b, a}, {1, a, b}}},
    // Write locks of read-write locks count as mutexes do.
    {"write_locks",
     {write_locked(1, a), locked(2, b), waits(1, b, 2), write_waits(2, a, 1)},
     3,
     {{2, b, a}, {1, a, b}}},
};

class WaitGraphTest : public testing::TestWithParam<Row> {};

TEST_P(WaitGraphTest, NamesACycleWhenItClosesAndNever_otherwise)
{
    const Row& row = GetParam();
    WaitGraph graph;
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        ReportRecord r = row.steps[i].record;
        r.self = handle(row.steps[i].thread);
        const auto fact = decode(r, tid(row.steps[i].thread), thread_of);
        ASSERT_TRUE(fact) << "step " << i;
        const auto deadlock = graph.observe(*fact);
        if (i != row.closing) {
            EXPECT_FALSE(deadlock) << "a deadlock named at step " << i;
            continue;
        }
        ASSERT_TRUE(deadlock) << "no deadlock named at step " << i;
        ASSERT_EQ(deadlock->cycle.size(), row.cycle.size());
        for (std::size_t k = 0; k < row.cycle.size(); ++k) {
            const auto& [thread, holds, waits_for] = row.cycle[k];
            EXPECT_EQ(deadlock->cycle[k].thread, tid(thread)) << "step " << k << " of the cycle";
            EXPECT_EQ(deadlock->cycle[k].holds, holds) << "step " << k << " of the cycle";
            EXPECT_EQ(deadlock->cycle[k].waits_for, waits_for) << "step " << k << " of the cycle";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WaitGraphTest, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Records whose fields carry more than their kind: the decoding of each.
struct DecodeRow {
    const char* name;
    ReportRecord record;
    FactKind kind;
    pid_t other;
    std::int64_t count;
    std::int64_t total;
};

void PrintTo(const DecodeRow& r, std::ostream* os)
{
    *os << r.name;
}

const DecodeRow decode_rows[] = {
    {"lock_wait_names_the_holder", rec(Report::lock_wait, a, Object::mutex, 0x2000, 0, 0, 5), FactKind::lock_wait,
     102, 0, 0},
    {"handed_over_after_a_wait", rec(Report::locked, a, Object::mutex, 0x3000, 0, 0, 5), FactKind::lock_taken, 103,
     0, 0},
    {"taken_at_once_names_nobody", rec(Report::locked, a, Object::mutex, 0x3000), FactKind::lock_taken, 0, 0, 0},
    {"trylock_refused", rec(Report::lock_failed, a, Object::mutex, 0x1000, EBUSY, flag_try), FactKind::try_refused,
     101, 0, 0},
    {"timedlock_gave_up", rec(Report::lock_failed, a, Object::mutex, 0x1000, ETIMEDOUT, flag_timed, 5),
     FactKind::lock_gave_up, 101, 0, 0},
    {"errorcheck_relock", rec(Report::lock_failed, a, Object::mutex, 0x1000, EDEADLK, 0, 5), FactKind::lock_failed,
     101, 0, 0},
    {"readers_inside", rec(Report::locked, a, Object::rwlock, 0, 0, flag_read, 0, 3), FactKind::lock_taken, 0, 3, 0},
    {"signal_to_nobody", rec(Report::cond_signal, cv, Object::cond, 0), FactKind::cond_signal, 0, 0, 0},
    {"broadcast_to_two", rec(Report::cond_signal, cv, Object::cond, 2, 0, flag_broadcast), FactKind::cond_broadcast,
     0, 2, 0},
    {"cond_timed_out", rec(Report::cond_woken, cv, Object::cond, static_cast<std::int64_t>(m), ETIMEDOUT, 0, 5),
     FactKind::cond_timed_out, 0, 0, 0},
    {"barrier_arrival_3_of_4", rec(Report::barrier_arrive, a, Object::barrier, 4, 0, 0, 5, 3),
     FactKind::barrier_arrive, 0, 3, 4},
    {"sem_trywait_refused", rec(Report::sem_done, a, Object::sem, 0, EAGAIN, flag_try), FactKind::sem_refused, 0, 0,
     0},
    {"sem_interrupted", rec(Report::sem_done, a, Object::sem, 0, EINTR, 0, 5), FactKind::sem_failed, 0, 0, 0},
    {"sem_post_value", rec(Report::sem_posted, a, Object::sem, 2), FactKind::sem_posted, 0, 2, 0},
    {"once_waited_for_its_runner", rec(Report::once_waited, a, Object::once, 0x2000, 0, 0, 5), FactKind::once_waited,
     102, 0, 0},
    {"summary_counts", rec(Report::sync_summary, a, Object::mutex, 20'000'000, 0, 0, 19'999'000),
     FactKind::summary, 0, 20'000'000, 19'999'000},
};

class DecodeTest : public testing::TestWithParam<DecodeRow> {};

TEST_P(DecodeTest, FactOfRecord)
{
    const DecodeRow& row = GetParam();
    const auto fact = decode(row.record, 101, thread_of);
    ASSERT_TRUE(fact);
    EXPECT_EQ(fact->kind, row.kind);
    EXPECT_EQ(fact->other, row.other);
    EXPECT_EQ(fact->count, row.count);
    EXPECT_EQ(fact->total, row.total);
    EXPECT_EQ(fact->address, row.record.target);
    EXPECT_EQ(fact->object, object_of(row.record.flags));
}

INSTANTIATE_TEST_SUITE_P(Rows, DecodeTest, testing::ValuesIn(decode_rows),
                         [](const testing::TestParamInfo<DecodeRow>& info) { return std::string(info.param.name); });

TEST(Decode, RecordsOfThreadsAreNoFacts)
{
    for (Report k : {Report::create_begin, Report::join, Report::sleep, static_cast<Report>(99)})
        EXPECT_FALSE(decode(rec(k, 0, Object::none), 101, thread_of)) << static_cast<int>(k);
}

}  // namespace
