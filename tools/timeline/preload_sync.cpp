// The preloaded library's synchronisation calls: mutexes, read-write locks, condition
// variables, barriers, semaphores and once controls. Each wrapper reports what happened
// (report.h) and calls the real function, so the program behaves as it does without us.
//
// Who holds what is this library's own table, not glibc's internals: kept on every lock
// and unlock that succeeds, and by the condition variable waits, which release and retake
// their mutex inside glibc without calling the functions we stand in front of.
//
// Cost: a program may lock ten million times. The wrappers take no lock, call no malloc and
// no stdio: a fixed table of objects and atomics. Of each object the first shown_calls
// calls are reported in full; after them only the waits of wait_worth_a_line or more, and
// what a thread in such a wait needs to know: the unlock, signal or post that can end it,
// and who took the lock it waits for (see deferred below).
// Every call is counted, and at exit one summary per object says how many were not shown.
//
// A wait is found so: the try form first (taken at once: nothing to wait for); then the
// timed form for at most wait_worth_a_line; only when that runs out is the wait reported
// (with when it began and who held the object then) and the call made as the program made
// it. The timed forms used for that step are the ones a ThreadSanitizer runtime intercepts
// too (pthread_mutex_timedlock, not clocklock: libtsan of GCC 12 has no clocklock).
#include "preload.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

using namespace timeline;
using timeline::preload::monotonic_ns;
using timeline::preload::report;

namespace {

// The real functions. glibc has kept older versions of some of these symbols beside the
// current ones, and dlsym may not give the current one; a call to the old
// pthread_cond_wait with a condition variable of today's layout hangs or corrupts memory.
// So each is found by the version `readelf --dyn-syms` (or `objdump -T`) shows with @@ in
// glibc 2.36 on x86-64: GLIBC_2.3.2 for pthread_cond_wait, timedwait, signal and broadcast
// (GLIBC_2.2.5 is the old condition variable); GLIBC_2.34 for pthread_cond_clockwait
// (GLIBC_2.30 is an alias), pthread_mutex_trylock, timedlock, clocklock, the rwlock,
// barrier, semaphore and once calls (moved into libc from libpthread in 2.34; their
// GLIBC_2.2.5 names are aliases); GLIBC_2.2.5 for pthread_mutex_lock and unlock, which have
// no other. Elsewhere (another architecture, another C library) the plain dlsym. (On glibc
// 2.36 dlsym gives the @@ version too; dlvsym with GLIBC_2.2.5 gives the old one.)
#if defined(__x86_64__)
constexpr const char* v_2_2_5 = "GLIBC_2.2.5";
constexpr const char* v_2_3_2 = "GLIBC_2.3.2";
constexpr const char* v_2_34 = "GLIBC_2.34";
#else
constexpr const char* v_2_2_5 = nullptr;
constexpr const char* v_2_3_2 = nullptr;
constexpr const char* v_2_34 = nullptr;
#endif

// The next definition of `name` after this library: a sanitizer's runtime standing in front
// of the C library (ThreadSanitizer's must see every lock, or it reports races that are
// none; it calls the right version itself), or the C library, and there the definition of
// `version` if it has one. Found on first use, without a lock (two threads may both look it
// up, and find the same).
void* real(std::atomic<void*>& slot, const char* name, const char* version)
{
    void* f = slot.load(std::memory_order_acquire);
    if (!f) {
        f = dlsym(RTLD_NEXT, name);
        void* versioned = version ? dlvsym(RTLD_NEXT, name, version) : nullptr;
        Dl_info next{}, current{};
        if (versioned &&
            (!f || (dladdr(f, &next) && dladdr(versioned, &current) && next.dli_fbase == current.dli_fbase)))
            f = versioned;
        slot.store(f, std::memory_order_release);
    }
    return f;
}

#define REAL(fn, version)                                                                   \
    reinterpret_cast<decltype(&::fn)>([]() {                                                \
        static std::atomic<void*> slot{nullptr};                                            \
        return real(slot, #fn, version);                                                    \
    }())

// ---- The table of objects --------------------------------------------------------------

// One object of the program, by its address. Its own cache line: two hot locks in
// neighbouring entries must not slow each other down.
struct alignas(64) Entry {
    std::atomic<std::uintptr_t> key{0};
    std::atomic<std::uint8_t> kind{0};           // an Object
    std::atomic<std::uint64_t> calls{0};         // every call counted
    std::atomic<std::uint64_t> hidden{0};        // of them, not shown
    std::atomic<std::uint64_t> holder{0};        // mutex, write lock: the thread holding it
    std::atomic<std::uint32_t> depth{0};         // times the holder holds it (recursive)
    std::atomic<std::uint64_t> last_unlocker{0};
    std::atomic<std::int32_t> waiting{0};        // threads in a shown wait for it
    std::atomic<std::int32_t> pending{0};        // cond: waiters no signal has claimed yet
    std::atomic<std::int32_t> readers{0};        // rwlock: threads holding it for reading
    std::atomic<std::uint32_t> count{0};         // barrier: N, from pthread_barrier_init
    std::atomic<std::uint64_t> arrived{0};       // barrier: arrivals since init
    std::atomic<std::uint64_t> running{0};       // once: the thread running the routine
};

constexpr std::size_t table_size = 4096;  // a power of two
Entry table[table_size];

// The entry of the object at `address`, made on its first use; null when the table is full
// (the object's calls are then all shown, with flag_untracked).
Entry* entry(const void* address, Object kind)
{
    const auto key = reinterpret_cast<std::uintptr_t>(address);
    if (key == 0)  // 0 marks a free entry; the real call will refuse it
        return nullptr;
    std::size_t i = static_cast<std::size_t>((key >> 3) * 0x9e37'79b9'7f4a'7c15ull >> 52) & (table_size - 1);
    for (std::size_t probes = 0; probes < table_size; ++probes, i = (i + 1) & (table_size - 1)) {
        std::uintptr_t k = table[i].key.load(std::memory_order_acquire);
        if (k == 0) {
            std::uintptr_t expected = 0;
            if (table[i].key.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) {
                table[i].kind.store(static_cast<std::uint8_t>(kind), std::memory_order_relaxed);
                return &table[i];
            }
            k = expected;
        }
        if (k == key)
            return &table[i];
    }
    return nullptr;
}

std::uint64_t self()
{
    return static_cast<std::uint64_t>(pthread_self());
}

std::uint64_t target(const void* address)
{
    return reinterpret_cast<std::uintptr_t>(address);
}

// Counts one call; whether it is among the object's first, shown whatever happens.
bool first_calls(Entry* e)
{
    return !e || e->calls.fetch_add(1, std::memory_order_relaxed) < shown_calls;
}

// A call of e that was counted and not shown.
void unshown(Entry* e)
{
    if (e)
        e->hidden.fetch_add(1, std::memory_order_relaxed);
}

std::uint32_t flags(Object o, Entry* e, std::uint32_t bits = 0, std::uint32_t count = 0)
{
    return sync_flags(o, bits | (e ? 0 : flag_untracked), count);
}

// Whether a thread is in a shown wait for e: then what it waits on is shown, as far as it
// can be without stopping a thread that holds e (below).
bool watched(Entry* e)
{
    return e && e->waiting.load() > 0;
}

// ---- Time limits ------------------------------------------------------------------------

timespec plus_ns(timespec t, std::int64_t ns)
{
    t.tv_nsec += ns;
    t.tv_sec += t.tv_nsec / 1'000'000'000;
    t.tv_nsec %= 1'000'000'000;
    return t;
}

bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The limit of the short first wait: wait_worth_a_line from now on `clock`, or the
// program's own limit if that comes first. Sets `program_limit` when it does.
timespec short_limit(clockid_t clock, const timespec* limit, bool& program_limit)
{
    timespec now{};
    clock_gettime(clock, &now);
    const timespec t = plus_ns(now, wait_worth_a_line);
    program_limit = limit && !before(t, *limit);
    return program_limit ? *limit : t;
}

bool valid(const timespec* t)
{
    return !t || (t->tv_nsec >= 0 && t->tv_nsec < 1'000'000'000);
}

// ---- Locks: mutexes and read-write locks -------------------------------------------------

// How one lock call is made: its object, the three forms of the call, and the program's
// time limit (clock and moment; none for a plain lock).
struct LockCall {
    const void* object;
    Object kind;         // mutex or rwlock
    bool reading;        // rwlock: a read lock
    std::uint32_t bits;  // flag_read, flag_timed
    clockid_t clock;     // of the limit, and of the short wait
    const timespec* limit;
};

// This thread holds e now.
void taken(Entry* e, bool reading)
{
    if (!e)
        return;
    if (reading) {
        e->readers.fetch_add(1);
    } else if (e->holder.load(std::memory_order_relaxed) == self()) {
        e->depth.fetch_add(1, std::memory_order_relaxed);  // a recursive mutex, again
    } else {
        e->depth.store(1, std::memory_order_relaxed);
        e->holder.store(self());
    }
}

std::uint32_t readers(Entry* e)
{
    const std::int32_t n = e ? e->readers.load(std::memory_order_relaxed) : 0;
    return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

// Locks this thread took at once, unshown, while another thread was in a shown wait for
// them, and holds still. The tracer must know them before a wait of this thread can close a
// cycle, but a report now would stop this thread while it holds the lock, and the one that
// waits for it would wait longer, its next wait would be shown too, and so on: a lock taken
// ten million times then costs minutes. So they are reported when this thread's own shown
// wait begins (it waits anyway then), and forgotten at their unlock.
constexpr int deferred_max = 8;
thread_local const void* deferred[deferred_max];
thread_local Entry* deferred_entry[deferred_max];
thread_local Object deferred_kind[deferred_max];
thread_local int deferred_count = 0;

void forget_deferred(const void* object)
{
    for (int i = 0; i < deferred_count; ++i)
        if (deferred[i] == object) {
            --deferred_count;
            deferred[i] = deferred[deferred_count];
            deferred_entry[i] = deferred_entry[deferred_count];
            deferred_kind[i] = deferred_kind[deferred_count];
            return;
        }
}

void report_deferred()
{
    for (int i = 0; i < deferred_count; ++i) {
        Entry* e = deferred_entry[i];
        e->hidden.fetch_sub(1, std::memory_order_relaxed);  // shown after all
        report(Report::locked, target(deferred[i]), 0, 0, flags(deferred_kind[i], e));
    }
    deferred_count = 0;
}

// The end of a lock call that did not wait long: shown if among the first calls, or if it
// waited long after all (a thread descheduled); taken while watched, reported later.
int short_end(const LockCall& c, Entry* e, bool first, int err, std::int64_t waited_from)
{
    const bool ok = err == 0 || err == EOWNERDEAD;
    if (ok)
        taken(e, c.reading);
    const bool slow = waited_from && monotonic_ns() - waited_from >= wait_worth_a_line;
    if (!(first || slow)) {
        unshown(e);
        if (ok && !c.reading && watched(e)) {
            if (deferred_count < deferred_max) {
                deferred[deferred_count] = c.object;
                deferred_entry[deferred_count] = e;
                deferred_kind[deferred_count++] = c.kind;
            } else {  // no room: reported now after all
                e->hidden.fetch_sub(1, std::memory_order_relaxed);
                report(Report::locked, target(c.object), 0, 0, flags(c.kind, e, c.bits));
            }
        }
        return err;
    }
    if (ok)
        report(Report::locked, target(c.object), static_cast<std::int64_t>(e ? e->last_unlocker.load() : 0), 0,
               flags(c.kind, e, c.bits, readers(e)), waited_from);
    else
        report(Report::lock_failed, target(c.object), static_cast<std::int64_t>(e ? e->holder.load() : 0), err,
               flags(c.kind, e, c.bits, readers(e)), waited_from);
    return err;
}

// Every lock call that may wait ends here: try, then wait a little, then wait as asked,
// shown. try_form() and timed_form(clock, limit) are the object's calls.
template <typename Try, typename Timed, typename Plain>
int lock(const LockCall& c, Try try_form, Timed timed_form, Plain plain_form)
{
    Entry* e = entry(c.object, c.kind);
    const bool first = first_calls(e);
    if (!valid(c.limit))
        return short_end(c, e, first, timed_form(c.clock, c.limit), 0);
    int err = try_form();
    if (err != EBUSY)  // taken at once, or refused as the call itself would refuse it
        return short_end(c, e, first, err, 0);
    const std::int64_t began = monotonic_ns();
    bool program_limit = false;
    const timespec soon = short_limit(c.clock, c.limit, program_limit);
    err = timed_form(c.clock, &soon);
    if (err != ETIMEDOUT || program_limit)
        return short_end(c, e, first, err, began);

    // A wait worth a line. Counted as waiting before the holder is read: a thread that
    // takes or leaves the object from now on sees the count and shows what it did.
    if (e)
        e->waiting.fetch_add(1);
    const std::uint64_t holder = e ? e->holder.load() : 0;
    report_deferred();
    report(Report::lock_wait, target(c.object), static_cast<std::int64_t>(holder), 0,
           flags(c.kind, e, c.bits, readers(e)), began);
    err = c.limit ? timed_form(c.clock, c.limit) : plain_form();
    const bool ok = err == 0 || err == EOWNERDEAD;
    if (ok)
        taken(e, c.reading);
    if (e)
        e->waiting.fetch_sub(1);
    if (ok)
        report(Report::locked, target(c.object), static_cast<std::int64_t>(e ? e->last_unlocker.load() : 0), 0,
               flags(c.kind, e, c.bits, readers(e)), began);
    else
        report(Report::lock_failed, target(c.object), static_cast<std::int64_t>(e ? e->holder.load() : 0), err,
               flags(c.kind, e, c.bits, readers(e)), began);
    return err;
}

// A try form the program called itself: never waits.
int try_lock(const LockCall& c, int err)
{
    Entry* e = entry(c.object, c.kind);
    const bool first = first_calls(e);
    const LockCall tried{c.object, c.kind, c.reading, c.bits | flag_try, c.clock, nullptr};
    return short_end(tried, e, first, err, 0);
}

// Every unlock. The table is changed before the real unlock: after it another thread may
// take the object and name itself holder. Among the first calls it is reported before the
// real unlock too, so that the tracer sees it before the next holder's lock; later, while a
// thread is in a shown wait for the object, after it (this thread stopped for the report
// must not hold what the other waits for; the other's lock names who unlocked it last).
template <typename Unlock>
int unlock(const void* object, Object kind, Unlock real_unlock)
{
    Entry* e = entry(object, kind);
    const bool first = first_calls(e);
    bool mine = false, reader = false;
    if (e && e->holder.load(std::memory_order_relaxed) == self()) {
        mine = true;
        if (e->depth.load(std::memory_order_relaxed) > 1) {
            e->depth.fetch_sub(1, std::memory_order_relaxed);
        } else {
            e->last_unlocker.store(self());
            e->holder.store(0);
            forget_deferred(object);
        }
    } else if (e && kind == Object::rwlock && e->readers.load(std::memory_order_relaxed) > 0) {
        reader = true;
        e->readers.fetch_sub(1);
        e->last_unlocker.store(self());
    }
    const std::uint32_t bits = reader ? flag_read : 0;
    if (first && (mine || reader))
        report(Report::unlocked, target(object), 0, 0, flags(kind, e, bits, readers(e)));
    const bool watching = !first && watched(e);
    const int err = real_unlock();
    if (err != 0 && reader)
        e->readers.fetch_add(1);
    if ((first && !(mine || reader)) || watching)  // not ours by the table: with what it returned
        report(Report::unlocked, target(object), 0, err, flags(kind, e, bits, readers(e)));
    else if (!first)
        unshown(e);
    return err;
}

// ---- Condition variables ----------------------------------------------------------------

// A wait on cond with mutex: the mutex is released inside glibc and held again when the
// call returns (woken, timed out, or a spurious wake-up), and the table follows.
template <typename Wait>
int cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, bool timed, Wait real_wait)
{
    Entry* c = entry(cond, Object::cond);
    Entry* m = entry(mutex, Object::mutex);
    first_calls(c);  // a wait on a condition always waits: always shown
    std::uint32_t depth = 0;
    if (m && m->holder.load(std::memory_order_relaxed) == self()) {
        depth = m->depth.load(std::memory_order_relaxed);
        m->last_unlocker.store(self());
        m->holder.store(0);
    }
    std::uint32_t inside = 0;
    if (c) {
        inside = static_cast<std::uint32_t>(c->waiting.fetch_add(1) + 1);
        c->pending.fetch_add(1);
    }
    const std::uint32_t bits = timed ? flag_timed : 0;
    const std::int64_t began = monotonic_ns();
    report(Report::cond_wait, target(cond), static_cast<std::int64_t>(target(mutex)), 0,
           flags(Object::cond, c, bits, inside), began);
    const int err = real_wait();
    const bool relocked = err == 0 || err == ETIMEDOUT || err == EOWNERDEAD;
    if (m && relocked) {
        m->depth.store(depth ? depth : 1, std::memory_order_relaxed);
        m->holder.store(self());
    } else if (m && depth) {  // refused before releasing it: still ours
        m->holder.store(self());
    }
    if (c) {
        c->waiting.fetch_sub(1);
        if (err != 0)  // no signal claimed this waiter
            for (std::int32_t p = c->pending.load(); p > 0 && !c->pending.compare_exchange_weak(p, p - 1);) {
            }
    }
    report(Report::cond_woken, target(cond), static_cast<std::int64_t>(target(mutex)), err,
           flags(Object::cond, c, bits, c ? static_cast<std::uint32_t>(c->waiting.load()) : 0), began);
    return err;
}

// A signal claims one waiter not yet claimed, a broadcast all of them. Reported before the
// real call, so that the tracer sees it before the wake-up it causes.
template <typename Signal>
int cond_signal(pthread_cond_t* cond, bool broadcast, Signal real_signal)
{
    Entry* c = entry(cond, Object::cond);
    const bool first = first_calls(c);
    std::int32_t waiting = 0;
    if (c) {
        if (broadcast) {
            waiting = c->pending.exchange(0);
        } else {
            waiting = c->pending.load();
            while (waiting > 0 && !c->pending.compare_exchange_weak(waiting, waiting - 1)) {
            }
        }
    }
    if (first || waiting > 0)
        report(Report::cond_signal, target(cond), waiting > 0 ? waiting : 0, 0,
               flags(Object::cond, c, broadcast ? flag_broadcast : 0));
    else
        unshown(c);
    return real_signal();
}

// ---- Semaphores -------------------------------------------------------------------------

// A sem_wait or sem_timedwait (limit on CLOCK_REALTIME) or sem_clockwait. Returns as they
// do: 0, or -1 with errno.
template <typename Timed, typename Plain>
int sem_take(sem_t* sem, clockid_t clock, const timespec* limit, Timed timed_form, Plain plain_form)
{
    Entry* e = entry(sem, Object::sem);
    const bool first = first_calls(e);
    const std::uint32_t bits = limit ? flag_timed : 0;
    const int entry_errno = errno;  // as the real call leaves it when it succeeds
    auto end = [&](int result, std::int64_t waited_from) {
        const int err = result == 0 ? 0 : errno;
        const bool slow = waited_from && monotonic_ns() - waited_from >= wait_worth_a_line;
        if (first || slow)
            report(Report::sem_done, target(sem), 0, err, flags(Object::sem, e, bits), waited_from);
        else
            unshown(e);
        errno = result == 0 ? entry_errno : err;
        return result;
    };
    if (!valid(limit))
        return end(timed_form(clock, limit), 0);
    const std::int64_t began = monotonic_ns();
    int result = REAL(sem_trywait, v_2_34)(sem);
    if (result == 0 || errno != EAGAIN)
        return end(result, 0);
    bool program_limit = false;
    const timespec soon = short_limit(clock, limit, program_limit);
    result = timed_form(clock, &soon);
    if (result == 0 || errno != ETIMEDOUT || program_limit)
        return end(result, began);
    if (e)
        e->waiting.fetch_add(1);
    report(Report::sem_blocked, target(sem), 0, 0, flags(Object::sem, e, bits), began);
    result = limit ? timed_form(clock, limit) : plain_form();
    const int err = result == 0 ? 0 : errno;
    if (e)
        e->waiting.fetch_sub(1);
    report(Report::sem_done, target(sem), 0, err, flags(Object::sem, e, bits), began);
    errno = result == 0 ? entry_errno : err;
    return result;
}

// ---- pthread_once -----------------------------------------------------------------------

thread_local void (*once_routine)() = nullptr;
thread_local const void* once_object = nullptr;
thread_local Entry* once_entry = nullptr;
thread_local bool once_ran_here = false;

// Run in place of the program's routine: reported as it begins, so that the tracer sees it
// before the end of any other thread's wait for it.
void once_trampoline()
{
    once_ran_here = true;
    if (once_entry)
        once_entry->running.store(self());
    report(Report::once_ran, target(once_object), 0, 0, flags(Object::once, once_entry), monotonic_ns());
    once_routine();
    if (once_entry)
        once_entry->running.store(0);
}

// ---- The summary at exit ----------------------------------------------------------------

// After the program's own exit handlers (this library was set up before the program, so
// it is taken down after it): one record per object.
__attribute__((destructor)) void summarise()
{
    for (Entry& e : table) {
        const std::uintptr_t key = e.key.load(std::memory_order_acquire);
        if (key == 0)
            continue;
        report(Report::sync_summary, key, static_cast<std::int64_t>(e.calls.load()), 0,
               sync_flags(static_cast<Object>(e.kind.load())), static_cast<std::int64_t>(e.hidden.load()));
    }
}

}  // namespace

extern "C" {

// Mutexes.

int pthread_mutex_lock(pthread_mutex_t* m)
{
    const LockCall c{m, Object::mutex, false, 0, CLOCK_REALTIME, nullptr};
    return lock(
        c, [&] { return REAL(pthread_mutex_trylock, v_2_34)(m); },
        [&](clockid_t, const timespec* t) { return REAL(pthread_mutex_timedlock, v_2_34)(m, t); },
        [&] { return REAL(pthread_mutex_lock, v_2_2_5)(m); });
}

int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* limit)
{
    const LockCall c{m, Object::mutex, false, flag_timed, CLOCK_REALTIME, limit};
    return lock(
        c, [&] { return REAL(pthread_mutex_trylock, v_2_34)(m); },
        [&](clockid_t, const timespec* t) { return REAL(pthread_mutex_timedlock, v_2_34)(m, t); },
        [] { return EINVAL; });
}

int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const timespec* limit)
{
    const LockCall c{m, Object::mutex, false, flag_timed, clock, limit};
    return lock(
        c, [&] { return REAL(pthread_mutex_trylock, v_2_34)(m); },
        [&](clockid_t k, const timespec* t) { return REAL(pthread_mutex_clocklock, v_2_34)(m, k, t); },
        [] { return EINVAL; });
}

int pthread_mutex_trylock(pthread_mutex_t* m)
{
    return try_lock({m, Object::mutex, false, 0, CLOCK_REALTIME, nullptr}, REAL(pthread_mutex_trylock, v_2_34)(m));
}

int pthread_mutex_unlock(pthread_mutex_t* m)
{
    return unlock(m, Object::mutex, [&] { return REAL(pthread_mutex_unlock, v_2_2_5)(m); });
}

// Read-write locks.

int pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
    const LockCall c{l, Object::rwlock, true, flag_read, CLOCK_REALTIME, nullptr};
    return lock(
        c, [&] { return REAL(pthread_rwlock_tryrdlock, v_2_34)(l); },
        [&](clockid_t, const timespec* t) { return REAL(pthread_rwlock_timedrdlock, v_2_34)(l, t); },
        [&] { return REAL(pthread_rwlock_rdlock, v_2_34)(l); });
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
    const LockCall c{l, Object::rwlock, false, 0, CLOCK_REALTIME, nullptr};
    return lock(
        c, [&] { return REAL(pthread_rwlock_trywrlock, v_2_34)(l); },
        [&](clockid_t, const timespec* t) { return REAL(pthread_rwlock_timedwrlock, v_2_34)(l, t); },
        [&] { return REAL(pthread_rwlock_wrlock, v_2_34)(l); });
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t* l, const timespec* limit)
{
    const LockCall c{l, Object::rwlock, true, flag_read | flag_timed, CLOCK_REALTIME, limit};
    return lock(
        c, [&] { return REAL(pthread_rwlock_tryrdlock, v_2_34)(l); },
        [&](clockid_t, const timespec* t) { return REAL(pthread_rwlock_timedrdlock, v_2_34)(l, t); },
        [] { return EINVAL; });
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t* l, const timespec* limit)
{
    const LockCall c{l, Object::rwlock, false, flag_timed, CLOCK_REALTIME, limit};
    return lock(
        c, [&] { return REAL(pthread_rwlock_trywrlock, v_2_34)(l); },
        [&](clockid_t, const timespec* t) { return REAL(pthread_rwlock_timedwrlock, v_2_34)(l, t); },
        [] { return EINVAL; });
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* l, clockid_t clock, const timespec* limit)
{
    const LockCall c{l, Object::rwlock, true, flag_read | flag_timed, clock, limit};
    return lock(
        c, [&] { return REAL(pthread_rwlock_tryrdlock, v_2_34)(l); },
        [&](clockid_t k, const timespec* t) { return REAL(pthread_rwlock_clockrdlock, v_2_34)(l, k, t); },
        [] { return EINVAL; });
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* l, clockid_t clock, const timespec* limit)
{
    const LockCall c{l, Object::rwlock, false, flag_timed, clock, limit};
    return lock(
        c, [&] { return REAL(pthread_rwlock_trywrlock, v_2_34)(l); },
        [&](clockid_t k, const timespec* t) { return REAL(pthread_rwlock_clockwrlock, v_2_34)(l, k, t); },
        [] { return EINVAL; });
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t* l)
{
    return try_lock({l, Object::rwlock, true, flag_read, CLOCK_REALTIME, nullptr},
                    REAL(pthread_rwlock_tryrdlock, v_2_34)(l));
}

int pthread_rwlock_trywrlock(pthread_rwlock_t* l)
{
    return try_lock({l, Object::rwlock, false, 0, CLOCK_REALTIME, nullptr}, REAL(pthread_rwlock_trywrlock, v_2_34)(l));
}

int pthread_rwlock_unlock(pthread_rwlock_t* l)
{
    return unlock(l, Object::rwlock, [&] { return REAL(pthread_rwlock_unlock, v_2_34)(l); });
}

// Condition variables.

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* m)
{
    return cond_wait(cond, m, false, [&] { return REAL(pthread_cond_wait, v_2_3_2)(cond, m); });
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* m, const timespec* limit)
{
    return cond_wait(cond, m, true, [&] { return REAL(pthread_cond_timedwait, v_2_3_2)(cond, m, limit); });
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* m, clockid_t clock, const timespec* limit)
{
    return cond_wait(cond, m, true, [&] { return REAL(pthread_cond_clockwait, v_2_34)(cond, m, clock, limit); });
}

int pthread_cond_signal(pthread_cond_t* cond)
{
    return cond_signal(cond, false, [&] { return REAL(pthread_cond_signal, v_2_3_2)(cond); });
}

int pthread_cond_broadcast(pthread_cond_t* cond)
{
    return cond_signal(cond, true, [&] { return REAL(pthread_cond_broadcast, v_2_3_2)(cond); });
}

// Barriers.

int pthread_barrier_init(pthread_barrier_t* b, const pthread_barrierattr_t* attr, unsigned count)
{
    const int err = REAL(pthread_barrier_init, v_2_34)(b, attr, count);
    Entry* e = entry(b, Object::barrier);
    const bool first = first_calls(e);
    if (e && err == 0) {
        e->count.store(count);
        e->arrived.store(0);
    }
    if (first)
        report(Report::barrier_init, target(b), count, err, flags(Object::barrier, e));
    else
        unshown(e);
    return err;
}

int pthread_barrier_wait(pthread_barrier_t* b)
{
    Entry* e = entry(b, Object::barrier);
    const bool first = first_calls(e);
    const std::uint32_t n = e ? e->count.load() : 0;
    const std::uint32_t k = n ? static_cast<std::uint32_t>(e->arrived.fetch_add(1) % n + 1) : 0;
    const std::int64_t began = monotonic_ns();
    if (first)
        report(Report::barrier_arrive, target(b), n, 0, flags(Object::barrier, e, 0, k), began);
    const int err = REAL(pthread_barrier_wait, v_2_34)(b);
    const bool serial = err == PTHREAD_BARRIER_SERIAL_THREAD;
    if (first || monotonic_ns() - began >= wait_worth_a_line)
        report(Report::barrier_leave, target(b), n, serial ? 0 : err,
               flags(Object::barrier, e, serial ? flag_serial : 0, k), began);
    else
        unshown(e);
    return err;
}

// Semaphores.

int sem_wait(sem_t* s)
{
    return sem_take(
        s, CLOCK_REALTIME, nullptr, [&](clockid_t, const timespec* t) { return REAL(sem_timedwait, v_2_34)(s, t); },
        [&] { return REAL(sem_wait, v_2_34)(s); });
}

int sem_timedwait(sem_t* s, const timespec* limit)
{
    return sem_take(
        s, CLOCK_REALTIME, limit, [&](clockid_t, const timespec* t) { return REAL(sem_timedwait, v_2_34)(s, t); },
        [] { return -1; });
}

int sem_clockwait(sem_t* s, clockid_t clock, const timespec* limit)
{
    return sem_take(
        s, clock, limit, [&](clockid_t k, const timespec* t) { return REAL(sem_clockwait, v_2_34)(s, k, t); },
        [] { return -1; });
}

int sem_trywait(sem_t* s)
{
    Entry* e = entry(s, Object::sem);
    const bool first = first_calls(e);
    const int result = REAL(sem_trywait, v_2_34)(s);
    const int err = result == 0 ? 0 : errno;
    if (first)
        report(Report::sem_done, target(s), 0, err, flags(Object::sem, e, flag_try));  // errno kept
    else
        unshown(e);
    return result;
}

// Reported before the real post, with the value it will leave, so that the tracer sees it
// before the wake-up it causes.
int sem_post(sem_t* s)
{
    Entry* e = entry(s, Object::sem);
    const bool first = first_calls(e);
    if (first || watched(e)) {
        int value = 0;
        const int saved = errno;
        REAL(sem_getvalue, v_2_34)(s, &value);
        errno = saved;
        report(Report::sem_posted, target(s), value + 1, 0, flags(Object::sem, e));
    } else {
        unshown(e);
    }
    return REAL(sem_post, v_2_34)(s);
}

// Once.

int pthread_once(pthread_once_t* once, void (*routine)())
{
    Entry* e = entry(once, Object::once);
    const bool first = first_calls(e);
    const std::int64_t began = monotonic_ns();
    const std::uint64_t runner = e ? e->running.load() : 0;
    // The routine runs in this thread, if at all: the trampoline finds it here. Saved and
    // put back, for a routine that calls pthread_once itself.
    auto* saved_routine = once_routine;
    const void* saved_object = once_object;
    Entry* saved_entry = once_entry;
    const bool saved_ran = once_ran_here;
    once_routine = routine;
    once_object = once;
    once_entry = e;
    once_ran_here = false;
    const int err = REAL(pthread_once, v_2_34)(once, once_trampoline);
    const bool ran = once_ran_here;
    once_routine = saved_routine;
    once_object = saved_object;
    once_entry = saved_entry;
    once_ran_here = saved_ran;
    if (ran)  // reported by the trampoline
        return err;
    if (runner || monotonic_ns() - began >= wait_worth_a_line)
        report(Report::once_waited, target(once), static_cast<std::int64_t>(runner), err, flags(Object::once, e),
               began);
    else if (first)
        report(Report::once_done, target(once), 0, err, flags(Object::once, e));
    else
        unshown(e);
    return err;
}

}  // extern "C"
