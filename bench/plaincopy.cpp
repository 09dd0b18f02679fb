// plaincopy: the copy forkclone makes, in one process and without any help: both files
// mapped MAP_SHARED exactly as forkclone maps them (open, ftruncate, posix_fallocate, the
// same protections), then one memcpy of the whole file. No fork, no madvise. bench/run
// builds it with forkclone's own compiler flags and measures forkclone against it.
//
//   plaincopy src dst
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void check(bool ok, const char *what)
{
    if (!ok) {
        perror(what);
        exit(1);
    }
}

int main(int argc, char *argv[])
{
    if (argc != 3) {
        fputs("usage: plaincopy src dst\n", stderr);
        return 2;
    }
    const int fd_src = open(argv[1], O_RDONLY | O_NONBLOCK);
    check(fd_src != -1, "open src");
    struct stat sbuf;
    check(fstat(fd_src, &sbuf) == 0, "fstat src");
    const int64_t len = sbuf.st_size;
    check(len > 0, "empty src");
    char *src = static_cast<char *>(mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_src, 0));
    check(src != MAP_FAILED, "mmap src");

    const int fd_dst = open(argv[2], O_RDWR | O_CREAT, 0664);
    check(fd_dst != -1, "open dst");
    check(ftruncate(fd_dst, 0) == 0, "ftruncate dst");
    check(ftruncate(fd_dst, len) == 0, "ftruncate dst");
    const int err = posix_fallocate(fd_dst, 0, len);
    errno = err;
    check(err == 0, "posix_fallocate dst");
    char *dst = static_cast<char *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_dst, 0));
    check(dst != MAP_FAILED, "mmap dst");

    memcpy(dst, src, len);
    munmap(src, len);
    munmap(dst, len);
    return 0;
}
