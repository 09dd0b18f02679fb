// timeline's names of a program's objects: the globals of a running fixture program (built
// position-independent, and linked at fixed addresses) named by their variables, found from
// its executable's symbols and where the process loaded it; anything else numbered by kind.
#include "names.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>

using namespace timeline;
using namespace timeline::names;

extern char** environ;

namespace {

// The fixture running, its addresses read, until the end of the test.
struct Fixture {
    pid_t pid = 0;
    int to_child = -1;
    std::map<std::string, std::uint64_t> addresses;

    explicit Fixture(const char* path)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(path), nullptr};
        if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_child = in[1];
        FILE* f = fdopen(out[0], "r");
        char name[64];
        void* address = nullptr;
        // Up to its last line, "end": it goes on running after it.
        while (f && std::fscanf(f, "%63s %p", name, &address) == 2 && std::string(name) != "end")
            addresses[name] = reinterpret_cast<std::uintptr_t>(address);
        if (f)
            std::fclose(f);
    }
    ~Fixture()
    {
        if (to_child >= 0)
            close(to_child);  // its standard input ends: it returns
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

// The fixture running, its names loaded.
class NamesTest : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        running.emplace(GetParam());
        ASSERT_GT(running->pid, 0);
        ASSERT_EQ(running->addresses.size(), 9u);
        ASSERT_TRUE(names.load(running->pid));
    }
    std::optional<Fixture> running;
    ObjectNames names;
};

TEST_P(NamesTest, GlobalsByTheirVariablesOthersNumbered)
{
    Fixture& f = *running;
    EXPECT_EQ(names.name(Object::mutex, f.addresses["ledger_lock"]), "ledger_lock");
    EXPECT_TRUE(names.is_global(f.addresses["ledger_lock"]));
    EXPECT_EQ(names.name(Object::mutex, f.addresses["shelf_locks[2]"]), "shelf_locks[2]");
    EXPECT_EQ(names.name(Object::sem, f.addresses["free_slots"]), "free_slots");
    EXPECT_EQ(names.name(Object::cond, f.addresses["ready"]), "ready");  // without its namespace
    // Not a global: numbered in order of first use, each kind on its own, and kept.
    EXPECT_EQ(names.name(Object::mutex, f.addresses["heap"]), "mutex 1");
    EXPECT_FALSE(names.is_global(f.addresses["heap"]));
    EXPECT_EQ(names.name(Object::cond, f.addresses["heap"] + 64), "cond 1");
    EXPECT_EQ(names.name(Object::mutex, f.addresses["heap"] + 128), "mutex 2");
    EXPECT_EQ(names.name(Object::mutex, f.addresses["heap"]), "mutex 1");
}

// A thread's start routine by its function's name, without its parameters or namespace;
// an address in no function of the program (a data object, the C library's code) has none.
TEST_P(NamesTest, FunctionsByTheirNames)
{
    Fixture& f = *running;
    EXPECT_EQ(names.function(f.addresses["restock"]), "restock");
    EXPECT_EQ(names.function(f.addresses["restock"] + 1), "restock");  // inside its code
    EXPECT_EQ(names.function(f.addresses["count_shelves"]), "count_shelves");
    EXPECT_EQ(names.function(f.addresses["relay"]), "relay");  // "relay(void* (*)(void*), void*)"
    EXPECT_EQ(names.function(f.addresses["puts"]), "");
    EXPECT_EQ(names.function(f.addresses["ledger_lock"]), "");
    EXPECT_EQ(names.function(f.addresses["heap"]), "");
    EXPECT_EQ(names.function(0), "");
}

INSTANTIATE_TEST_SUITE_P(Builds, NamesTest, testing::Values(NAMES_FIXTURE_PIE, NAMES_FIXTURE_FIXED),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "position_independent" : "fixed_addresses");
                         });

TEST(Names, AProcessThatIsGoneNumbersEverything)
{
    ObjectNames names;
    EXPECT_FALSE(names.load(0x7ffffff0));  // no such process
    EXPECT_EQ(names.name(Object::barrier, 0x1000), "barrier 1");
}

TEST(Names, NotAnElfFileHasNoSymbols)
{
    EXPECT_TRUE(data_symbols("/proc/self/status").empty());
    EXPECT_TRUE(data_symbols("/nonexistent").empty());
    EXPECT_TRUE(function_symbols("/proc/self/status").empty());
}

}  // namespace

namespace {

int own_global = 0;  // in this test's own data
int zeroed_global;   // in its .bss

// Which file's image an object lies in: this program's data and .bss, a library's data (the
// C library's stdout), none for the heap; an object of a library is then the runtime's.
TEST(Names, FileAtTellsTheProgramFromItsLibraries)
{
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const std::string self(exe, static_cast<std::size_t>(n));
    const pid_t pid = getpid();
    EXPECT_EQ(file_at(pid, reinterpret_cast<std::uint64_t>(&own_global)), self);
    EXPECT_EQ(file_at(pid, reinterpret_cast<std::uint64_t>(&zeroed_global)), self);
    const std::string libc = file_at(pid, reinterpret_cast<std::uint64_t>(stdout));
    EXPECT_NE(libc.find("libc.so"), std::string::npos) << libc;
    auto* heap = new int(1);
    EXPECT_EQ(file_at(pid, reinterpret_cast<std::uint64_t>(heap)), "");
    delete heap;

    ObjectNames names;
    ASSERT_TRUE(names.load(pid));
    EXPECT_FALSE(names.in_library(pid, reinterpret_cast<std::uint64_t>(&own_global)));
    EXPECT_TRUE(names.in_library(pid, reinterpret_cast<std::uint64_t>(stdout)));
}

}  // namespace
