// stackflood as a user meets it: it names the default detach state, then numbers detached
// threads on 64 KiB heap stacks until a block or a thread cannot be had, and exits with 1.
//
// It takes every thread it can get, and an unbounded run takes every pid of the machine. So
// every run here has two bounds: the fault library refuses every creation from some number
// on, and where the sanitizers allow it an address-space limit ends the run well before.
#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

const std::string eagain = "Resource temporarily unavailable";
constexpr int net = 5000;  // the fault library refuses this creation and every later one


// 64 MiB hold the program and about a thousand 64 KiB stack blocks.
constexpr rlim_t address_space = 64u << 20;

Result bounded_run(Options o)
{
    // A case of its own refuses every creation from its number on ("N+"), a bound as well.
    bool capped = false;
    for (const std::string &f : o.faults)
        capped = capped || (f.rfind("FAULT_PTHREAD_CREATE=", 0) == 0 && f.back() == '+');
    if (!capped)
        o.faults.push_back("FAULT_PTHREAD_CREATE=" + std::to_string(net) + "+");
    if (sanitizer().empty())
        o.address_space = address_space;
    o.timeout = 60;
    return run("stackflood", o);
}

// "thread join", then "1", "2", ... without a gap; returns the last number printed and
// leaves in `rest` the lines after the numbers.
int expect_header_and_numbers(const Result &r, std::vector<std::string> &rest)
{
    std::vector<std::string> lines = split_lines(r.out);
    EXPECT_FALSE(r.out.empty() || r.out.back() != '\n') << "the last line is incomplete";
    if (lines.empty()) {
        ADD_FAILURE() << "no output";
        return 0;
    }
    EXPECT_EQ(lines[0], "thread join");  // a fresh attribute object makes joinable threads
    std::size_t i = 1;
    int last = 0;
    while (i < lines.size() && lines[i] == std::to_string(last + 1)) {
        last++;
        i++;
    }
    rest.assign(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
    return last;
}

// The platform's own limit. Which failure ends the run is the platform's: either the heap
// cannot give another block, or no thread can be created.
TEST(Stackflood, NumbersThreadsUntilTheAddressSpaceIsFull)
{
    if (sanitizer() == "thread")
        GTEST_SKIP() << "ThreadSanitizer cannot start a thread on a 64 KiB stack: its "
                        "per-thread state alone needs about 900 KB";
    if (!sanitizer().empty())
        GTEST_SKIP() << "RLIMIT_AS cannot be set under a sanitizer (its shadow memory needs "
                        "terabytes of address space); InjectedFailure bounds the runs there";
    ASSERT_TRUE(fault_library_loads()) << "the fault library does not work: a probe would run without bound";
    Result r = bounded_run({});
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> rest;
    int last = expect_header_and_numbers(r, rest);
    if (r.err.empty())
        EXPECT_EQ(rest, std::vector<std::string>{eagain});
    else {
        EXPECT_EQ(r.err, "malloc: Cannot allocate memory\n");
        EXPECT_TRUE(rest.empty()) << rest.front();
    }
    EXPECT_GE(last, 100) << "64 MiB held far fewer 64 KiB blocks than planned";
    EXPECT_LT(last, net - 1) << "the address-space limit did not end the run";
}

struct Injected {
    const char *name;
    std::vector<std::string> faults;
    int last;            // the last number printed
    const char *after;   // the stdout line after the numbers, if any
    const char *err;     // all of stderr
};

const Injected injected[] = {
    {"FirstCreationRefused", {"FAULT_PTHREAD_CREATE=1+"}, 0, "Resource temporarily unavailable", ""},
    {"FourthCreationRefused", {"FAULT_PTHREAD_CREATE=4+"}, 3, "Resource temporarily unavailable", ""},
    {"ThreeHundredThreads", {"FAULT_PTHREAD_CREATE=300+"}, 299, "Resource temporarily unavailable", ""},
    // A refused block must not leave the next thread on the block of the one before.
    {"FirstStackRefused", {"FAULT_PTHREAD_SETSTACK=1"}, 0, "Invalid argument", ""},
    {"ThirdStackRefused", {"FAULT_PTHREAD_SETSTACK=3"}, 2, "Invalid argument", ""},
    {"NoStackBlock", {"FAULT_MALLOC_SIZE=65536"}, false, nullptr, "malloc: Cannot allocate memory\n"},
};

void PrintTo(const Injected &c, std::ostream *os)
{
    *os << c.faults[0];
}

class InjectedFailure : public testing::TestWithParam<Injected> {};

TEST_P(InjectedFailure, EndsTheRunWithStatusOne)
{
    const Injected &c = GetParam();
    if (c.faults[0].rfind("FAULT_MALLOC_SIZE=", 0) == 0 && !sanitizer().empty())
        GTEST_SKIP() << "the replaced malloc cannot go ahead of the sanitizer's allocator";
    // ThreadSanitizer keeps about 900 KB of state per thread in static TLS, which glibc
    // places inside a stack the program supplies: on a 64 KiB block every creation fails
    // ("Sanitizer: pre-allocated stack size is insufficient: 65536 < 921088", then EINVAL).
    if (c.last > 0 && sanitizer() == "thread")
        GTEST_SKIP() << "ThreadSanitizer cannot start a thread on a 64 KiB stack: its "
                        "per-thread state alone needs about 900 KB";
    ASSERT_TRUE(fault_library_loads()) << "the fault library does not work: a probe would run without bound";
    Options o;
    o.faults = c.faults;
    Result r = bounded_run(o);
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> rest;
    EXPECT_EQ(expect_header_and_numbers(r, rest), c.last);
    if (c.after)
        EXPECT_EQ(rest, std::vector<std::string>{c.after});
    else
        EXPECT_TRUE(rest.empty()) << rest.front();
}

INSTANTIATE_TEST_SUITE_P(Stackflood, InjectedFailure, testing::ValuesIn(injected),
                         harness::ByName());

// Lines that cannot be written out are reported at exit with status 1, after the report of
// the failure that ends the run, which goes on as before; the run is bounded as above.
struct LostCase {
    const char *name;
    Lost lost;
    std::vector<std::string> faults;  // none: the address space ends the run
    bool threads;                      // whether the run makes any thread
    std::string err;                   // stderr before the report of lost output
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class StackfloodLost : public testing::TestWithParam<LostCase> {};

TEST_P(StackfloodLost, ReportedAtExitWithStatusOne)
{
    const LostCase &c = GetParam();
    if (c.faults.empty() && !sanitizer().empty())
        GTEST_SKIP() << "RLIMIT_AS cannot be set under a sanitizer (its shadow memory needs "
                        "terabytes of address space)";
    if (!c.faults.empty() && c.faults[0].rfind("FAULT_MALLOC_SIZE=", 0) == 0 && !sanitizer().empty())
        GTEST_SKIP() << "the replaced malloc cannot go ahead of the sanitizer's allocator";
    if (c.threads && sanitizer() == "thread")
        GTEST_SKIP() << "ThreadSanitizer cannot start a thread on a 64 KiB stack: its "
                        "per-thread state alone needs about 900 KB";
    ASSERT_TRUE(fault_library_loads()) << "the fault library does not work: a probe would run without bound";
    Options o;
    o.launcher = c.lost.launcher;
    o.faults = c.faults;
    Result r = bounded_run(o);
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, 1);
    if (c.faults.empty()) {
        // Whichever failure ended the run, its own line comes first, where it always goes.
        EXPECT_TRUE(r.err == c.lost.report("stackflood") ||
                    r.err == "malloc: Cannot allocate memory\n" + c.lost.report("stackflood"))
            << r.err;
    } else {
        EXPECT_EQ(r.err, c.err + c.lost.report("stackflood"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stdout, StackfloodLost,
    testing::Values(LostCase{"address_space_full_dev_full", lost_dev_full, {}, true, ""},
                    LostCase{"fourth_creation_refused_dev_full", lost_dev_full, {"FAULT_PTHREAD_CREATE=4+"}, true, ""},
                    LostCase{"first_creation_refused_closed", lost_closed, {"FAULT_PTHREAD_CREATE=1+"}, false, ""},
                    LostCase{"no_stack_block_dev_full", lost_dev_full, {"FAULT_MALLOC_SIZE=65536"}, false,
                             "malloc: Cannot allocate memory\n"}),
    harness::ByName());

}  // namespace
