// forkclone: copy a file with child processes through two shared memory maps.
//
// Both files are mapped MAP_SHARED, the source is split into n blocks (5 unless the third
// argument says otherwise, never more than the file has bytes) and one child is forked per
// block. Each child knows its block from the fork loop's counter, which it keeps as it was
// when it was made, and copies the block with a single memcpy; its stores land in the
// destination file because the mapping is shared. The parent only waits for the children.
// A successful copy prints nothing:
//
//   $ ./forkclone dict.txt dict.cp 3
//   $ cmp dict.txt dict.cp && echo same
//   same
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *usage = "Enter like this please: ./a.out file_src file_dst [process number]";

void err_int(int ret, const char *err)
{
    if (ret == -1) {
        perror(err);
        exit(1);
    }
}

void err_str(void *ret, const char *err)
{
    if (ret == MAP_FAILED) {
        perror(err);
        exit(1);
    }
}

// Fault in the pages of [addr, addr + len) in one call (MADV_POPULATE_READ or _WRITE),
// instead of one page fault at a time during the memcpy. Only a hint: kernels older than
// 5.14 refuse it, and the memcpy then faults the pages in itself.
void prefault(char *addr, int64_t len, int advice)
{
    const uintptr_t page = sysconf(_SC_PAGESIZE);
    const uintptr_t start = reinterpret_cast<uintptr_t>(addr) & ~(page - 1);
    madvise(reinterpret_cast<void *>(start), reinterpret_cast<uintptr_t>(addr) + len - start, advice);
}

// Whether the children may fault in their whole blocks before copying: only if both files
// fit in the memory the kernel can give without swapping (MemAvailable in /proc/meminfo,
// Linux 3.14 and later; free memory plus the page cache and slab it can reclaim). Faulting
// in ahead saves one page fault per page (the copy is then more than twice as fast on a
// file in the page cache), but a block larger than memory has its first pages evicted again
// before the memcpy reaches them: the source is then read twice, and the destination's
// zero-filled pages, dirtied by MADV_POPULATE_WRITE, are written back once as zeros and once
// more with the data. Without it the memcpy faults the pages in as it goes, each read once
// and written once. If the figure cannot be read, nothing is faulted in ahead.
bool fits_in_memory(int64_t len)
{
    FILE *meminfo = fopen("/proc/meminfo", "r");
    if (meminfo == nullptr)
        return false;
    long long kib = -1;
    char line[256];
    while (kib < 0 && fgets(line, sizeof line, meminfo) != nullptr)
        if (sscanf(line, "MemAvailable: %lld kB", &kib) != 1)
            kib = -1;
    fclose(meminfo);
    return kib >= 0 && 2 * len <= kib * 1024;
}

int main(int argc, char *argv[])
{
    if (argc <= 2 || argc > 4) {
        puts(usage);
        exit(1);
    }
    int n = argc == 3 ? 5 : atoi(argv[3]);
    if (n < 1) {  // no child could copy anything, and the block plan divides by n
        puts(usage);
        exit(1);
    }

    int fd_src = open(argv[1], O_RDONLY);
    err_int(fd_src, "open dict.txt err");
    // Not truncated yet: if the destination is the source itself, truncating would erase it.
    int fd_dst = open(argv[2], O_RDWR | O_CREAT, 0664);
    err_int(fd_dst, "open dict.cp err");

    struct stat sbuf, dbuf;
    int ret = fstat(fd_src, &sbuf);
    err_int(ret, "fstat err");
    ret = fstat(fd_dst, &dbuf);
    err_int(ret, "fstat err");
    if (sbuf.st_dev == dbuf.st_dev && sbuf.st_ino == dbuf.st_ino) {
        fprintf(stderr, "open dict.cp err: source and destination are the same file\n");
        exit(1);
    }
    const int64_t len = sbuf.st_size;
    if (len < n)
        n = static_cast<int>(len);

    // Empty the destination, then give it the source's size: all zero bytes for now.
    ret = ftruncate(fd_dst, 0);
    err_int(ret, "truncate fd_dst err");
    ret = ftruncate(fd_dst, len);
    err_int(ret, "truncate fd_dst err");
    if (len == 0)  // an empty file is copied once the destination is empty
        return 0;
    // Give the destination its disk blocks now: a full disk is then reported here, not met
    // by a child as SIGBUS in the middle of its memcpy; and the children's stores need not
    // allocate blocks one page at a time.
    ret = posix_fallocate(fd_dst, 0, len);
    if (ret != 0) {
        errno = ret;
        perror("fallocate fd_dst err");
        exit(1);
    }

    char *mp_src = static_cast<char *>(mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_src, 0));
    err_str(mp_src, "mmap src err");
    char *mp_dst = static_cast<char *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_dst, 0));
    err_str(mp_dst, "mmap dst err");
    char *tmp_srcp = mp_src;
    char *tmp_dstp = mp_dst;
    const bool ahead = fits_in_memory(len);  // judged once, before any child takes memory

    const int64_t bs = len / n;
    const int64_t mod = len % n;

    // Each child leaves the loop at once, keeping the value i had when it was made.
    int i;
    pid_t pid = 1;
    for (i = 0; i < n; i++) {
        pid = fork();
        if (pid == 0)
            break;
        if (pid == -1) {  // the blocks from i on would stay uncopied
            perror("fork err");
            break;
        }
    }

    if (pid == 0) {  // child i: one block, one memcpy; the last block takes the remainder
        const int64_t count = i == n - 1 ? bs + mod : bs;
        if (ahead) {
            prefault(tmp_srcp + i * bs, count, MADV_POPULATE_READ);
            prefault(tmp_dstp + i * bs, count, MADV_POPULATE_WRITE);
        }
        memcpy(tmp_dstp + i * bs, tmp_srcp + i * bs, count);
        munmap(mp_src, len);
        munmap(mp_dst, len);
        return 0;
    }

    // The parent: reap the i children made; a child that did not end well may have left
    // its block uncopied, so the copy has failed.
    int status = pid == -1 ? 1 : 0;
    for (int k = 0; k < i; k++) {
        int wstatus;
        pid_t child = wait(&wstatus);
        if (child == -1) {
            perror("wait err");
            status = 1;
            break;
        }
        if (WIFSIGNALED(wstatus)) {
            fprintf(stderr, "child err: process %d killed by signal %d (%s)\n", child,
                    WTERMSIG(wstatus), strsignal(WTERMSIG(wstatus)));
            status = 1;
        } else if (WEXITSTATUS(wstatus) != 0) {
            fprintf(stderr, "child err: process %d exited with status %d\n", child, WEXITSTATUS(wstatus));
            status = 1;
        }
    }
    munmap(mp_src, len);
    munmap(mp_dst, len);
    return status;
}
