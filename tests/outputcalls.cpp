// Writes a line to its standard output by one of the ways other than write(1, ...), for the
// tests of timeline --threads, which must show every byte that reaches the terminal:
//
//   outputcalls writev         one writev of 300 bytes in 100 pieces
//   outputcalls pwritev2       pwritev2 at the current position (offset -1)
//   outputcalls sendfile       a line copied by sendfile from a file of its own (memfd)
//   outputcalls splice         a line through a pipe, then spliced from it
//   outputcalls dup            a write to a duplicate of descriptor 1
//   outputcalls devstdout      a write to /dev/stdout opened anew
//   outputcalls closed         descriptor 1 closed, then a write to it (fails: EBADF)
//   outputcalls int80          a write made with the 32-bit system call convention, which
//                              timeline's filter does not see (x86-64 only; status 2 elsewhere)
//   outputcalls lines          three lines by printf, a tenth of a second apart
//   outputcalls undumpable     PR_SET_DUMPABLE 0, then the same three lines
//
// Each way ends with status 0 if its call did what was asked, 1 if not (the error on stderr).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int check(long done, long wanted, const char* call)
{
    if (done == wanted)
        return 0;
    std::fprintf(stderr, "outputcalls: %s: %ld of %ld: %s\n", call, done, wanted, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string way = argc > 1 ? argv[1] : "";
    if (way == "writev") {
        // 99 pieces "abc" and a last one "de\n": more pieces than a tracer may read at once.
        iovec iov[100];
        for (auto& piece : iov)
            piece = {const_cast<char*>("abc"), 3};
        iov[99] = {const_cast<char*>("de\n"), 3};
        return check(writev(1, iov, 100), 300, "writev");
    }
    if (way == "pwritev2") {
        char line[] = "by pwritev2\n";
        iovec iov{line, sizeof line - 1};
        return check(pwritev2(1, &iov, 1, -1, 0), sizeof line - 1, "pwritev2");
    }
    if (way == "sendfile") {
        const int in = memfd_create("line", 0);
        const char line[] = "by sendfile\n";
        if (in == -1 || pwrite(in, line, sizeof line - 1, 0) != sizeof line - 1)
            return check(-1, 0, "memfd");
        return check(sendfile(1, in, nullptr, 4096), sizeof line - 1, "sendfile");
    }
    if (way == "splice") {
        int p[2];
        const char line[] = "by splice\n";
        if (pipe(p) == -1 || write(p[1], line, sizeof line - 1) != sizeof line - 1)
            return check(-1, 0, "pipe");
        return check(splice(p[0], nullptr, 1, nullptr, sizeof line - 1, 0), sizeof line - 1, "splice");
    }
    if (way == "dup") {
        const int fd = dup(1);
        return check(write(fd, "by a dup of 1\n", 14), 14, "write");
    }
    if (way == "devstdout") {
        const int fd = open("/dev/stdout", O_WRONLY);
        return check(write(fd, "by /dev/stdout\n", 15), 15, "write");
    }
    if (way == "closed") {
        close(1);
        const long done = write(1, "lost\n", 5);
        return done == -1 && errno == EBADF ? 0 : check(done, -1, "write");
    }
    if (way == "int80") {
#if defined(__x86_64__)
        // int $0x80 takes 32-bit addresses: the line goes below 4 GiB.
        void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (low == MAP_FAILED)
            return check(-1, 0, "mmap");
        std::memcpy(low, "by int 0x80\n", 12);
        long done;
        asm volatile("int $0x80" : "=a"(done) : "a"(4), "b"(1), "c"(low), "d"(12) : "memory");  // i386 write
        return check(done, 12, "int 0x80 write");
#else
        return 2;
#endif
    }
    if (way == "lines" || way == "undumpable") {
        if (way == "undumpable" && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == -1)
            return check(-1, 0, "prctl");
        for (int i = 1; i <= 3; ++i) {
            std::printf("line %d of 3\n", i);
            usleep(100000);
        }
        return 0;
    }
    std::fprintf(stderr, "usage: outputcalls writev|pwritev2|sendfile|splice|dup|devstdout|closed|int80|lines|undumpable\n");
    return 2;
}
