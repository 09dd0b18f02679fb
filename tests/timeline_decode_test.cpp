// timeline --threads' decoders fed by hand: the arguments of a call and a made-up memory, no
// tracing. Each row is a case where reading the call wrong would show a wrong event: the
// pthread_t of a new thread taken from clone3's tls (the thread's name depends on it), a
// join that was refused (no value, no arrow from the thread it named), a write cut at 200
// bytes or where its memory ends.
#include "decode.h"
#include "events.h"

#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>

using namespace timeline;

namespace {

// A traced thread's memory as a few regions; a read stops where its region ends.
struct FakeMemory {
    std::map<std::uint64_t, std::string> regions;

    std::uint64_t put(std::uint64_t addr, const void* bytes, std::size_t size)
    {
        regions[addr].assign(static_cast<const char*>(bytes), size);
        return addr;
    }

    Memory reader() const
    {
        return [this](std::uint64_t addr, void* buf, std::size_t len) -> std::size_t {
            for (const auto& [at, bytes] : regions)
                if (addr >= at && addr < at + bytes.size()) {
                    const std::size_t n = std::min<std::size_t>(len, at + bytes.size() - addr);
                    std::memcpy(buf, bytes.data() + (addr - at), n);
                    return n;
                }
            return 0;
        };
    }
};

Call call(int nr, std::uint64_t a0 = 0, std::uint64_t a1 = 0, std::uint64_t a2 = 0, std::uint64_t a3 = 0,
          std::uint64_t a4 = 0)
{
    Call c;
    c.nr = nr;
    c.args[0] = a0, c.args[1] = a1, c.args[2] = a2, c.args[3] = a3, c.args[4] = a4;
    return c;
}

std::string clone_text(const Clone& k)
{
    if (!k.known)
        return "unknown";
    char s[64];
    std::snprintf(s, sizeof s, "%s tls 0x%llx", (k.flags & CLONE_THREAD) ? "thread" : "process",
                  static_cast<unsigned long long>(k.tls));
    return s;
}

std::string write_text(const Output& o)
{
    Event e(Kind::write, 0, 1);
    e.fd = o.fd;
    e.bytes = o.bytes;
    e.total = o.total;
    return details(e);
}

constexpr std::uint64_t thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                       CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// clone3 as glibc's pthread_create makes it, with the size it passes and the tls it gives.
std::string clone3_of(std::uint64_t flags, std::uint64_t size)
{
    FakeMemory m;
    clone_args ca{};
    ca.flags = flags;
    ca.stack = 0x7f00'0000'0000;
    ca.stack_size = 8 << 20;
    ca.tls = 0x7f12'3456'7640;
    char block[128] = {};
    std::memcpy(block, &ca, sizeof ca);
    const std::uint64_t at = m.put(0x1000, block, size);
    return clone_text(decode_clone3(call(__NR_clone3, at, size), m.reader()));
}

// clone as an older glibc's pthread_create makes it, its arguments in the order clone(2)
// gives for each architecture (not the decoder's own names for them).
Call clone_of_pthread_create()
{
    const std::uint64_t stack = 0x7f00'0000'0000, parent_tid = 0x7f00'0000'0010, child_tid = 0x7f00'0000'0020,
                        tls = 0x7f12'3456'7640;
#if defined(__x86_64__)
    return call(__NR_clone, thread_flags, stack, parent_tid, child_tid, tls);
#else
    return call(__NR_clone, thread_flags, stack, parent_tid, tls, child_tid);
#endif
}

std::string writev_of(std::size_t pieces, std::size_t each)
{
    FakeMemory m;
    std::vector<iovec> iov;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::string text(each, static_cast<char>('a' + i));
        const std::uint64_t at = m.put(0x10000 * (i + 1), text.data(), text.size());
        iov.push_back({reinterpret_cast<void*>(at), each});
    }
    const std::uint64_t v = m.put(0x100, iov.data(), iov.size() * sizeof(iovec));
    return write_text(decode_writev(call(__NR_writev, 1, v, pieces), m.reader()));
}

std::string join_of(int error, pid_t known_as, bool cancelled)
{
    ReportRecord r{};
    r.magic = report_magic;
    r.kind = static_cast<std::uint32_t>(Report::join);
    r.target = 0x7f00'dead'b640;
    r.value = 111;
    r.error = error;
    FakeMemory m;
    const std::uint64_t at = m.put(0x2000, &r, sizeof r);
    const auto record = decode_report(call(__NR_write, static_cast<std::uint64_t>(-1), at, sizeof r), m.reader());
    if (!record)
        return "no report";
    const Threads threads{[&](std::uint64_t) { return known_as; }, [&](pid_t) { return cancelled; }};
    const auto e = report_event(*record, 1, 100, 0, threads);
    return e ? format(*e) + (e->error ? " [no arrow]" : "") : "no event";
}

struct Row {
    const char* name;
    std::function<std::string()> decode;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const Row& r)
{
    return out << r.name;
}

class Decoders : public testing::TestWithParam<Row> {};

TEST_P(Decoders, ReadTheCallAsTheKernelDoes)
{
    EXPECT_EQ(GetParam().decode(), GetParam().expected);
}

const std::string cut_200 = "\"" + std::string(100, 'a') + std::string(100, 'b') + "\" \u2026 (300 bytes)";

INSTANTIATE_TEST_SUITE_P(
    Rows, Decoders,
    testing::Values(
        // glibc passes the whole struct it knows (88 bytes today); the kernel takes any size
        // from the first version's 64 on, and tls lies in those.
        Row{"Clone3ThreadTlsIsItsHandle", [] { return clone3_of(thread_flags, 88); }, "thread tls 0x7f1234567640"},
        Row{"Clone3FirstVersion", [] { return clone3_of(thread_flags, 64); }, "thread tls 0x7f1234567640"},
        Row{"Clone3WithoutSettlsHasNoHandle", [] { return clone3_of(CLONE_VM | CLONE_VFORK, 88); }, "process tls 0x0"},
        Row{"Clone3TooShortIsUnknown", [] { return clone3_of(thread_flags, 56); }, "unknown"},
        Row{"CloneTlsAtItsArchitecturesPosition",
            [] { return clone_text(decode_clone(clone_of_pthread_create())); },
            "thread tls 0x7f1234567640"},
        Row{"WritevCutAt200AcrossPieces", [] { return writev_of(3, 100); }, "1 " + cut_200},
        Row{"WritevWhole", [] { return writev_of(2, 3); }, "1 \"aaabbb\""},
        Row{"WriteCutWhereItsMemoryEnds",
            [] {
                FakeMemory m;
                const std::uint64_t at = m.put(0x3000, "hello\n", 6);
                return write_text(decode_write(call(__NR_write, 2, at, 4096), m.reader()));
            },
            "2 \"hello\\n\" \u2026 (4096 bytes)"},
        Row{"JoinRefusedShowsTheErrorNotAValue", [] { return join_of(ESRCH, 0, false); },
            "+1.000 100 join 0x7f00deadb640 error No such process [no arrow]"},
        Row{"JoinOfAKnownThread", [] { return join_of(0, 4242, false); }, "+1.000 100 join 4242 = 111"},
        Row{"JoinOfACancelledThread", [] { return join_of(0, 4242, true); }, "+1.000 100 join 4242 = PTHREAD_CANCELED"},
        Row{"AWriteToMinusOneThatIsNoReport",
            [] {
                // As long as a record, but the program's own bytes: no magic.
                FakeMemory m;
                const std::string own(sizeof(ReportRecord), 'x');
                const std::uint64_t at = m.put(0x4000, own.data(), own.size());
                return decode_report(call(__NR_write, static_cast<std::uint64_t>(-1), at, own.size()), m.reader())
                           ? "report"
                           : "none";
            },
            "none"}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A fact about synchronisation as its line says it: the kind the fact makes (a lock taken
// after a wait is "locked", at once "lock"; a semaphore taken at once "sem_wait"), the
// objects by their names, the wait's length from when it began, the lost wake-up.
struct SyncRow {
    const char* name;
    sync::Fact fact;
    const char* line;
};

void PrintTo(const SyncRow& r, std::ostream* os)
{
    *os << r.name;
}

class SyncEvents : public testing::TestWithParam<SyncRow> {};

constexpr std::int64_t start_ns = 5'000'000'000;  // the run's start, on the library's clock

TEST_P(SyncEvents, SayWhatTheFactSays)
{
    const NameOf name_of = [](Object kind, std::uint64_t address) {
        const std::map<std::uint64_t, const char*> globals{{0x1000, "a"}, {0x2000, "b"}, {0x3000, "ready"}};
        auto it = globals.find(address);
        return it != globals.end() ? ObjectName{it->second, true}
                                   : ObjectName{std::string(kind == Object::sem ? "sem" : "mutex") + " 1", false};
    };
    const Event e = sync_event(GetParam().fact, 1.5, 5.0, name_of);
    EXPECT_EQ(format(e), GetParam().line);
}

const SyncRow sync_rows[] = {
    {"lock_at_once", {.kind = sync::FactKind::lock_taken, .object = Object::mutex, .address = 0x1000, .tid = 7},
     "+1.500 7 lock a"},
    {"locked_after_a_wait",
     {.kind = sync::FactKind::lock_taken, .object = Object::mutex, .address = 0x1000, .tid = 7, .other = 8,
      .began_ns = start_ns + 1'250'000'000},
     "+1.500 7 locked a after 0.25 s from 8"},
    {"read_lock_with_readers",
     {.kind = sync::FactKind::lock_wait, .object = Object::rwlock, .address = 0x2000, .tid = 7, .count = 2},
     "+1.500 7 lock_wait b write held by 2 readers"},
    {"signal_to_nobody", {.kind = sync::FactKind::cond_signal, .object = Object::cond, .address = 0x3000, .tid = 7},
     "+1.500 7 signal ready (0 waiting: lost)"},
    {"woken_relocks",
     {.kind = sync::FactKind::cond_timed_out, .object = Object::cond, .address = 0x3000, .tid = 7, .mutex = 0x1000,
      .began_ns = start_ns + 500'000'000},
     "+1.500 7 cond_timeout ready after 1.00 s, a held"},
    {"sem_taken_at_once", {.kind = sync::FactKind::sem_taken, .object = Object::sem, .address = 0x9000, .tid = 7},
     "+1.500 7 sem_wait sem 1"},
    {"counts", {.kind = sync::FactKind::summary, .object = Object::mutex, .address = 0x1000, .tid = 7,
                .count = 40, .total = 24},
     "+1.500 7 calls a 40 counted, 24 not shown"},
};

INSTANTIATE_TEST_SUITE_P(, SyncEvents, testing::ValuesIn(sync_rows),
                         [](const testing::TestParamInfo<SyncRow>& i) { return std::string(i.param.name); });

TEST(SyncDeadlock, NamesEachThreadWhatItHoldsAndWaitsFor)
{
    sync::Deadlock d;
    d.cycle = {{7, 0x1000, Object::mutex, 0x2000, Object::mutex}, {8, 0x2000, Object::mutex, 0x1000, Object::mutex}};
    const Event e = deadlock_event(d, 0.25, 7, [](Object, std::uint64_t address) {
        return ObjectName{address == 0x1000 ? "a" : "b", true};
    });
    EXPECT_EQ(format(e), "+0.250 7 deadlock 7 holds a waits for b; 8 holds b waits for a");
}

}  // namespace
