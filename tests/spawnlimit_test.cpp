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

}  // namespace
