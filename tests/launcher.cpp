// Starts a program the way some real parents do, for the tests of the copiers and of lost
// output:
//
//   launcher [-b] [-c] [-e FILE] [-i] [-n] [-o FILE] [-p N] [-t] [-x FD] [-z SECONDS FILE] PROGRAM [ARGS...]
//     -b       block SIGBUS: PROGRAM inherits the signal mask across exec
//     -c       leave a child behind: start /bin/true and never wait for it, so that PROGRAM
//              begins life with a child it did not make (as after a shell's fork and exec)
//     -e FILE  standard error appended to FILE (opened without truncating it)
//     -i       ignore SIGCHLD, a setting that PROGRAM inherits across exec on Linux
//     -n       standard input and standard output closed, as the shell's <&- >&-
//     -o FILE  standard output appended to FILE (opened without truncating it)
//     -p N     standard output piped into `head -c N`, a reader that quits after N bytes
//              (what head passes on goes to the launcher's standard output); PROGRAM is then
//              started as a child, and the launcher waits for it and for head before it ends
//              as PROGRAM ended, so that head's bytes are out before the launcher's group is
//              gone; with N = 0, into a pipe whose reader is gone already; SIGPIPE at its
//              default
//     -t       standard output a terminal that has hung up (its other side closed): the C
//              library writes each line at once, and every write fails (EIO)
//     -x FD    descriptor FD closed (the option may be repeated), as the shell's FD>&-
//     -z SECONDS FILE
//              PROGRAM is started as a child instead of in the launcher's place; after
//              SECONDS it is stopped with SIGSTOP, FILE is cut to 0 bytes while it is
//              stopped, and it is continued with SIGCONT (as a user who types Ctrl-Z, cuts
//              the file and types fg): every thread meets the cut as soon as it runs again.
//              The launcher then ends as PROGRAM ended, with its status or its signal.
//
// The options take effect in the order given. The children are started with posix_spawn,
// not fork, so that the fault library, when it is loaded, counts only PROGRAM's own forks.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

// Stops the program, cuts the file and continues the program.
// Returns its wait status.
int stop_cut_continue(char* argv[], double seconds, const char* file)
{
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        std::perror("launcher: posix_spawn");
        return W_EXITCODE(125, 0);
    }
    usleep(static_cast<useconds_t>(seconds * 1e6));
    kill(pid, SIGSTOP);
    int status;
    waitpid(pid, &status, WUNTRACED);  // reported once every thread has stopped
    if (WIFSTOPPED(status)) {
        if (truncate(file, 0) != 0)
            std::perror("launcher: truncate");
        kill(pid, SIGCONT);
        waitpid(pid, &status, 0);
    }
    return status;
}

// Runs the program as a child; once it has ended, closes the launcher's standard output (the
// pipe into head, which then meets its end) and waits for the reader.
int run_then_wait_for(char* argv[], pid_t reader)
{
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
        std::perror("launcher: posix_spawn");
        return W_EXITCODE(125, 0);
    }
    int status;
    waitpid(pid, &status, 0);
    close(STDOUT_FILENO);
    waitpid(reader, nullptr, 0);
    return status;
}

// Ends as a child ended: with its status, or by its signal.
int end_as(int status)
{
    if (WIFSIGNALED(status)) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_UNBLOCK, &all, nullptr);  // -b may have blocked it
        std::signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WEXITSTATUS(status);
}

int main(int argc, char* argv[])
{
    double cut_after = 0;
    const char* cut_file = nullptr;
    pid_t reader = -1;  // head, with -p N
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "-b") == 0) {
            sigset_t bus;
            sigemptyset(&bus);
            sigaddset(&bus, SIGBUS);
            sigprocmask(SIG_BLOCK, &bus, nullptr);
        } else if (std::strcmp(argv[i], "-c") == 0) {
            pid_t pid;
            char* child[] = {const_cast<char*>("/bin/true"), nullptr};
            if (posix_spawn(&pid, child[0], nullptr, nullptr, child, environ) != 0) {
                std::perror("launcher: posix_spawn");
                return 125;
            }
        } else if (std::strcmp(argv[i], "-i") == 0) {
            std::signal(SIGCHLD, SIG_IGN);
        } else if (std::strcmp(argv[i], "-n") == 0) {
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
        } else if (std::strcmp(argv[i], "-t") == 0) {
            int master = posix_openpt(O_RDWR | O_NOCTTY);
            int slave = -1;
            if (master != -1 && grantpt(master) == 0 && unlockpt(master) == 0)
                slave = open(ptsname(master), O_RDWR | O_NOCTTY);
            if (slave == -1 || dup2(slave, STDOUT_FILENO) == -1) {
                std::perror("launcher: -t");
                return 125;
            }
            if (slave != STDOUT_FILENO)
                close(slave);
            close(master);  // the terminal hangs up
        } else if ((std::strcmp(argv[i], "-o") == 0 || std::strcmp(argv[i], "-e") == 0) && i + 1 < argc) {
            const int target = argv[i][1] == 'o' ? STDOUT_FILENO : STDERR_FILENO;
            int fd = open(argv[++i], O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (fd == -1 || dup2(fd, target) == -1) {
                std::perror("launcher: -o or -e");
                return 125;
            }
            close(fd);
        } else if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc && std::strcmp(argv[i + 1], "0") == 0) {
            ++i;
            int fds[2];
            if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) == -1) {
                std::perror("launcher: -p");
                return 125;
            }
            close(fds[0]);
            if (fds[1] != STDOUT_FILENO)
                close(fds[1]);
            std::signal(SIGPIPE, SIG_DFL);  // the first write raises it, unless PROGRAM says otherwise
        } else if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            std::string count = argv[++i];
            char* head[] = {const_cast<char*>("head"), const_cast<char*>("-c"), count.data(), nullptr};
            int fds[2];
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            if (pipe(fds) != 0 || posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO) != 0 ||
                posix_spawn_file_actions_addclose(&actions, fds[1]) != 0 ||
                posix_spawnp(&reader, "head", &actions, nullptr, head, environ) != 0 ||
                dup2(fds[1], STDOUT_FILENO) == -1) {
                std::perror("launcher: -p");
                return 125;
            }
            close(fds[0]);
            close(fds[1]);
        } else if (std::strcmp(argv[i], "-z") == 0 && i + 2 < argc) {
            cut_after = std::atof(argv[++i]);
            cut_file = argv[++i];
        } else if (std::strcmp(argv[i], "-x") == 0 && i + 1 < argc) {
            close(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "launcher: unknown option %s\n", argv[i]);
            return 125;
        }
    }
    if (i == argc) {
        std::fputs("usage: launcher [-b] [-c] [-e FILE] [-i] [-n] [-o FILE] [-p N] [-t] [-x FD] [-z SECONDS FILE]\n"
                   "                PROGRAM [ARGS...]\n",
                   stderr);
        return 125;
    }
    if (cut_file != nullptr)
        return end_as(stop_cut_continue(argv + i, cut_after, cut_file));
    if (reader != -1)
        return end_as(run_then_wait_for(argv + i, reader));
    execv(argv[i], argv + i);
    std::perror("launcher: exec");
    return 127;
}
