// spawnlimit as a user meets it: it counts the threads of the process until a creation fails,
// then prints why and exits with status 0.
//
// It takes every thread it can get, and an unbounded run takes every pid of the machine. So
// every run here has two bounds: the fault library refuses every creation from some number
// on, and where the sanitizers allow it an address-space limit ends the run well before.
#include <pthread.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

const std::string eagain = "Resource temporarily unavailable";
constexpr int net = 5000;  // the fault library refuses this creation and every later one


Result bounded_run(Options o)
{
    // A case of its own refuses every creation from its number on ("N+"), a bound as well.
    bool capped = false;
    for (const std::string &f : o.faults)
        capped = capped || (f.rfind("FAULT_PTHREAD_CREATE=", 0) == 0 && f.back() == '+');
    if (!capped)
        o.faults.push_back("FAULT_PTHREAD_CREATE=" + std::to_string(net) + "+");
    o.timeout = 60;
    return run("spawnlimit", o);
}

// "---------2", "---------3", ... without a gap, then the error text, and nothing else.
// Returns the last count printed: the threads of the process when creation failed.
int expect_counts_then(const Result &r, const std::string &failure)
{
    std::vector<std::string> lines = split_lines(r.out);
    EXPECT_FALSE(r.out.empty() || r.out.back() != '\n') << "the last line is incomplete";
    if (lines.empty()) {
        ADD_FAILURE() << "no output";
        return 0;
    }
    EXPECT_EQ(lines.back(), failure);
    int count = 1;
    for (std::size_t i = 0; i + 1 < lines.size(); i++) {
        if (lines[i] != "---------" + std::to_string(count + 1)) {
            ADD_FAILURE() << "line " << i + 1 << " is \"" << lines[i] << "\" after count " << count;
            break;
        }
        count++;
    }
    return count;
}

// The default stack a new thread reserves: the stack limit, as this process inherited it too.
std::size_t default_stack()
{
    pthread_attr_t attr;
    std::size_t size = 0;
    pthread_getattr_default_np(&attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

// The platform's own limit: the default stacks of about 300 threads fill the address space.
TEST(Spawnlimit, CountsUpUntilTheAddressSpaceIsFull)
{
    if (!sanitizer().empty())
        GTEST_SKIP() << "RLIMIT_AS cannot be set under a sanitizer (its shadow memory needs "
                        "terabytes of address space); InjectedLimit bounds the runs there";
    ASSERT_TRUE(fault_library_loads()) << "the fault library does not work: a probe would run without bound";
    Options o;
    o.address_space = (48u << 20) + 300 * (default_stack() + 4096);
    Result r = bounded_run(o);
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    int count = expect_counts_then(r, eagain);
    EXPECT_GE(count, 100) << "the address space held far fewer default stacks than planned";
    EXPECT_LT(count, net) << "the address-space limit did not end the run";
}

struct Injected {
    const char *name;
    const char *fault;  // FAULT_PTHREAD_CREATE: the first creation refused, counted from 1
    int last;           // the last count printed
};

const Injected injected[] = {
    {"FirstCreationRefused", "1+", 1},  // only the error text
    {"SecondCreationRefused", "2+", 2},
    {"FifthCreationRefused", "5+", 5},
    {"ThreeHundredThreads", "300+", 300},
};

void PrintTo(const Injected &c, std::ostream *os)
{
    *os << "FAULT_PTHREAD_CREATE=" << c.fault;
}

class InjectedLimit : public testing::TestWithParam<Injected> {};

TEST_P(InjectedLimit, CountsUpToTheRefusedCreation)
{
    const Injected &c = GetParam();
    ASSERT_TRUE(fault_library_loads()) << "the fault library does not work: a probe would run without bound";
    Options o;
    o.faults = {std::string("FAULT_PTHREAD_CREATE=") + c.fault};
    Result r = bounded_run(o);
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(expect_counts_then(r, eagain), c.last);
}

INSTANTIATE_TEST_SUITE_P(Spawnlimit, InjectedLimit, testing::ValuesIn(injected),
                         harness::ByName());

// Lines that cannot be written out are reported at exit with status 1; the run is bounded
// as above. 400 threads print about 5000 bytes: on /dev/full the 4096-byte buffer fills
// once, its write fails mid-run, and the flush at exit fails again and names the error.
// Closed, the buffer holds 8192 bytes and only the flush at exit writes. With 323 threads
// the error text, the last line, straddles the end of the first buffer: glibc drops the
// rest of a line whose write failed, nothing is left for the flush at exit, and the report
// can only say that a write failed (the errno of that write is long gone).
struct LostCase {
    const char *name;
    Lost lost;
    std::string fault;  // FAULT_PTHREAD_CREATE; empty: the address space ends the run
    std::string err;    // all of stderr
};

void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class SpawnlimitLost : public testing::TestWithParam<LostCase> {};

TEST_P(SpawnlimitLost, ReportedAtExitWithStatusOne)
{
    const LostCase &c = GetParam();
    if (c.fault.empty() && !sanitizer().empty())
        GTEST_SKIP() << "RLIMIT_AS cannot be set under a sanitizer (its shadow memory needs "
                        "terabytes of address space)";
    ASSERT_TRUE(fault_library_loads()) << "the fault library does not work: a probe would run without bound";
    Options o;
    o.launcher = c.lost.launcher;
    if (c.fault.empty())
        o.address_space = (48u << 20) + 300 * (default_stack() + 4096);
    else
        o.faults = {"FAULT_PTHREAD_CREATE=" + c.fault};
    Result r = bounded_run(o);
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\nstderr: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Stdout, SpawnlimitLost,
    testing::Values(LostCase{"address_space_full_dev_full", lost_dev_full, "", lost_dev_full.report("spawnlimit")},
                    LostCase{"four_hundred_threads_dev_full", lost_dev_full, "400+", lost_dev_full.report("spawnlimit")},
                    LostCase{"four_hundred_threads_closed", lost_closed, "400+", lost_closed.report("spawnlimit")},
                    LostCase{"error_text_straddles_the_buffer", lost_dev_full, "323+", "spawnlimit: write error\n"}),
    harness::ByName());

}  // namespace
