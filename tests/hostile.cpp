// Small programs that are hard on a tracer, for the tests of timeline --threads: threads and
// processes made while the process ends, a process id used again, many threads and forks,
// an exec from a thread, a child the tracer may not follow, a seccomp filter of its own.
//
//   hostile churn          three threads write lines, two make and detach threads without
//                          pause; main calls exit(7) after a few milliseconds
//   hostile forks          four threads fork (children end at once, at most 300 each); main
//                          calls exit(0) after a few milliseconds
//   hostile reuse A B      in a new pid namespace (root): main makes a child and ends with A;
//                          the child waits until main's process id is free, gives it to a
//                          grandchild through /proc/sys/kernel/ns_last_pid, and that
//                          grandchild ends with B. A number is an exit status, "-N" the
//                          signal N. Exit status 99 if the id could not be placed.
//   hostile many T F       T threads made, then all joined; then F forks, each child waited for
//   hostile exec           thread 1 runs "hostile hello" with execve while main and thread 2
//                          sleep
//   hostile hello          writes a line and exits with 4
//   hostile untraced       a child made with clone(CLONE_UNTRACED) writes a line and exits
//                          with 5; main waits for it and ends with its status (128 + N for a
//                          signal N)
//   hostile seccomp        installs a filter of its own that returns SECCOMP_RET_TRACE for
//                          getppid: with no tracer of its own, getppid fails with ENOSYS;
//                          exits 0 if it did, 1 if it did not
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void say(const char* text)
{
    if (write(STDOUT_FILENO, text, std::strlen(text)) < 0) {
    }
}

void* writer(void*)
{
    for (;;) {
        say("line\n");
        usleep(200);
    }
}

void* nothing(void*)
{
    return nullptr;
}

void* spawner(void*)
{
    for (;;) {
        pthread_t t;
        if (pthread_create(&t, nullptr, nothing, nullptr) == 0)
            pthread_detach(t);
    }
}

void* forker(void*)
{
    for (int i = 0; i < 300; ++i) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    return nullptr;
}

int churn()
{
    pthread_t t;
    for (int i = 0; i < 3; ++i)
        pthread_create(&t, nullptr, writer, nullptr);
    for (int i = 0; i < 2; ++i)
        pthread_create(&t, nullptr, spawner, nullptr);
    usleep(5000);
    exit(7);
}

int forks()
{
    pthread_t t;
    for (int i = 0; i < 4; ++i)
        pthread_create(&t, nullptr, forker, nullptr);
    usleep(5000);
    exit(0);
}

// An exit status, or "-N" for the signal N.
[[noreturn]] void end_as(const char* how)
{
    const int n = std::atoi(how);
    if (n < 0) {
        signal(-n, SIG_DFL);
        kill(getpid(), -n);
        pause();
    }
    exit(n);
}

int reuse(const char* main_end, const char* grandchild_end)
{
    const pid_t main_pid = getpid();
    const pid_t child = fork();
    if (child == -1)
        return 98;
    if (child > 0) {
        say("main ends\n");
        end_as(main_end);
    }
    // The child: main's id is free once main has been reaped (its /proc entry is gone).
    const std::string proc = "/proc/" + std::to_string(main_pid);
    struct stat st;
    for (int i = 0; i < 5000 && stat(proc.c_str(), &st) == 0; ++i)
        usleep(1000);
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    const std::string last = std::to_string(main_pid - 1);
    if (fd == -1 || write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size()))
        _exit(99);
    close(fd);
    const pid_t grandchild = fork();
    if (grandchild == 0) {
        if (getpid() != main_pid)
            _exit(99);
        say("grandchild has main's id\n");
        end_as(grandchild_end);
    }
    if (grandchild > 0)
        waitpid(grandchild, nullptr, 0);
    _exit(0);
}

int many(int threads, int forks)
{
    std::vector<pthread_t> made(static_cast<std::size_t>(threads));
    for (auto& t : made)
        if (pthread_create(&t, nullptr, nothing, nullptr) != 0)
            return 1;
    for (auto& t : made)
        pthread_join(t, nullptr);
    for (int i = 0; i < forks; ++i) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        if (pid == -1)
            return 1;
        waitpid(pid, nullptr, 0);
    }
    return 0;
}

void* execer(void*)
{
    usleep(100000);
    char* argv[] = {const_cast<char*>("hostile"), const_cast<char*>("hello"), nullptr};
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return nullptr;
}

void* sleeper(void*)
{
    sleep(10);
    return nullptr;
}

int exec_from_thread()
{
    pthread_t t;
    pthread_create(&t, nullptr, execer, nullptr);
    pthread_create(&t, nullptr, sleeper, nullptr);
    sleep(10);
    return 1;
}

int untraced_child(void*)
{
    say("untraced child\n");
    _exit(5);
}

int untraced()
{
    constexpr std::size_t stack_size = 64 * 1024;
    static char stack[stack_size] alignas(16);
    const pid_t pid = clone(untraced_child, stack + stack_size, CLONE_UNTRACED | SIGCHLD, nullptr);
    if (pid == -1) {
        std::perror("clone");
        return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int own_filter()
{
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getppid, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | 7),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(f)), f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == -1) {
        std::perror("seccomp");
        return 2;
    }
    const long r = syscall(SYS_getppid);
    const int err = errno;
    std::printf("getppid = %ld%s%s\n", r, r == -1 ? " " : "", r == -1 ? strerrorname_np(err) : "");
    return r == -1 && err == ENOSYS ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "churn")
        return churn();
    if (mode == "forks")
        return forks();
    if (mode == "reuse" && argc == 4)
        return reuse(argv[2], argv[3]);
    if (mode == "many" && argc == 4)
        return many(std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "exec")
        return exec_from_thread();
    if (mode == "hello") {
        say("new program\n");
        return 4;
    }
    if (mode == "untraced")
        return untraced();
    if (mode == "seccomp")
        return own_filter();
    std::fprintf(stderr, "usage: hostile churn|forks|reuse A B|many T F|exec|hello|untraced|seccomp\n");
    return 2;
}
