// Starts a program the way some real parents do, for the tests of the copiers and of lost
// output:
//
//   launcher [-c] [-i] [-n] [-1] [-p] [-t] [-o FILE] PROGRAM [ARGS...]
//     -c       leave a child behind: start /bin/true and never wait for it, so that PROGRAM
//              begins life with a child it did not make (as after a shell's fork and exec)
//     -i       ignore SIGCHLD, a setting that PROGRAM inherits across exec on Linux
//     -n       standard input and standard output closed, so that PROGRAM's first files
//              get descriptors 0 and 1
//     -1       standard output closed, as the shell's >&- leaves it: writes to it fail (EBADF)
//     -p       standard output a pipe whose reader has already quit, SIGPIPE at its default:
//              the first write to it raises SIGPIPE
//     -t       standard output a terminal that has hung up (its other side closed): the C
//              library writes each line at once, and every write fails (EIO)
//     -o FILE  standard output appended to FILE (opened without truncating it)
//
// The child is started with posix_spawn, not fork, so that the fault library, when it is
// loaded, counts only PROGRAM's own forks.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char* argv[])
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "-c") == 0) {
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
        } else if (std::strcmp(argv[i], "-1") == 0) {
            close(STDOUT_FILENO);
        } else if (std::strcmp(argv[i], "-p") == 0) {
            int p[2];
            if (pipe(p) != 0 || dup2(p[1], STDOUT_FILENO) == -1) {
                std::perror("launcher: -p");
                return 125;
            }
            close(p[0]);  // the reader quits before the program starts
            if (p[1] != STDOUT_FILENO)
                close(p[1]);
            std::signal(SIGPIPE, SIG_DFL);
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
        } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            int fd = open(argv[++i], O_WRONLY | O_APPEND | O_CREAT, 0644);
            if (fd == -1 || dup2(fd, STDOUT_FILENO) == -1) {
                std::perror("launcher: -o");
                return 125;
            }
            close(fd);
        } else {
            std::fprintf(stderr, "launcher: unknown option %s\n", argv[i]);
            return 125;
        }
    }
    if (i == argc) {
        std::fputs("usage: launcher [-c] [-i] [-n] [-1] [-p] [-t] [-o FILE] PROGRAM [ARGS...]\n", stderr);
        return 125;
    }
    execv(argv[i], argv + i);
    std::perror("launcher: exec");
    return 127;
}
