// forkclone: copy a file with child processes through two shared memory maps.
//
// Both files are mapped MAP_SHARED, the source is split into n blocks (5 unless the third
// argument says otherwise, never more than the file has bytes) and one child is forked per
// block. Each child knows its block from the fork loop's counter, which it keeps as it was
// when it was made, and copies the block with a single memcpy; its stores land in the
// destination file because the mapping is shared. The parent only waits for its children,
// each by its pid.
// A successful copy prints nothing:
//
//   $ ./forkclone dict.txt dict.cp 3
//   $ cmp dict.txt dict.cp && echo same
//   same
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// The process count, read as atoi reads it (leading blanks, a sign, then digits: "4x" is 4,
// "abc" is 0), but a number outside 1..INT_MAX gives 0 instead of wrapping around.
int count_of(const char *text)
{
    errno = 0;
    const long v = strtol(text, nullptr, 10);
    return errno == ERANGE || v < 1 || v > INT_MAX ? 0 : static_cast<int>(v);
}

// The number of bytes to copy from the source, checked before the destination is touched.
// Only a regular file or a block device has a size to trust: a pipe, a FIFO or a terminal
// has none, and /proc says 0 bytes for files that have content.
int64_t size_of(int fd_src, const struct stat &sbuf)
{
    if (S_ISDIR(sbuf.st_mode)) {  // what mmap answers for a folder, whatever its size
        errno = ENODEV;
        err_int(-1, "mmap src err");
    }
    if (S_ISBLK(sbuf.st_mode)) {  // a device's st_size is 0; the device knows its size
        uint64_t bytes;
        err_int(ioctl(fd_src, BLKGETSIZE64, &bytes), "fstat err");
        return static_cast<int64_t>(bytes);
    }
    if (!S_ISREG(sbuf.st_mode)) {
        fprintf(stderr, "open dict.txt err: source is not a regular file\n");
        exit(1);
    }
    if (sbuf.st_size == 0) {  // empty, or one of the files that only show content when read
        char byte;
        const ssize_t got = read(fd_src, &byte, 1);
        err_int(static_cast<int>(got), "read dict.txt err");
        if (got == 1) {
            fprintf(stderr, "fstat err: source claims 0 bytes but has content\n");
            exit(1);
        }
    }
    return sbuf.st_size;
}

// The first number a line of a /proc file holds in the given format, or -1.
long long proc_number(const char *path, const char *format)
{
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        return -1;
    long long number = -1;
    char line[256];
    while (number < 0 && fgets(line, sizeof line, file) != nullptr)
        if (sscanf(line, format, &number) != 1)
            number = -1;
    fclose(file);
    return number;
}

// Whether the children fault in their blocks ahead of the memcpy at all (see destination_advice),
// chosen when the program is built: bench/run builds the other choice too
// (-DFORKCLONE_FAULT_AHEAD=0 or 1) and measures both side by side; CONTRIBUTING.md has the
// figures this default was chosen on.
#ifndef FORKCLONE_FAULT_AHEAD
#define FORKCLONE_FAULT_AHEAD 1
#endif
constexpr bool fault_ahead = FORKCLONE_FAULT_AHEAD;

// How the children fault in their blocks before the memcpy: the advice for the destination
// (the source is then MADV_POPULATE_READ), or 0 for nothing ahead. Faulting in a block in
// one call saves a page fault per page, which speeds up the copy of a file in the page
// cache; but it only pays while the pages stay until the memcpy reaches them:
// - Both files must fit in MemAvailable (Linux 3.14 and later), the kernel's estimate of the
//   memory available to new programs without swapping, page cache it can drop included. Beyond
//   that the first pages of a block are evicted before the memcpy gets to them: the source
//   is read twice and the destination's zero-filled pages written back, then written again.
//   Without faulting ahead the memcpy faults each page in as it goes: read once, written once.
// - MADV_POPULATE_WRITE dirties the destination's pages, still all zero bytes. Past the
//   dirty background threshold (vm.dirty_background_bytes, or dirty_background_ratio percent
//   of the free and reclaimable memory, taken here as MemAvailable) the kernel starts
//   writing them back before the memcpy fills them, so each is written twice. Past it the
//   destination is faulted in for reading only: its pages are made and mapped, not dirtied,
//   and the memcpy's first store in each page is a lighter write-protect fault.
// If a figure cannot be read, nothing is faulted in ahead.
int destination_advice(int64_t len)
{
    const long long available = proc_number("/proc/meminfo", "MemAvailable: %lld kB") * 1024;
    if (available < 0 || 2 * len > available)
        return 0;
    long long background = proc_number("/proc/sys/vm/dirty_background_bytes", "%lld");
    if (background <= 0)
        background = available / 100 * proc_number("/proc/sys/vm/dirty_background_ratio", "%lld");
    return len <= background ? MADV_POPULATE_WRITE : MADV_POPULATE_READ;
}

int main(int argc, char *argv[])
{
    if (argc <= 2 || argc > 4) {
        puts(usage);
        exit(1);
    }
    int n = argc == 3 ? 5 : count_of(argv[3]);
    if (n < 1) {  // no child could copy anything, and the block plan divides by n
        puts(usage);
        exit(1);
    }
    // With SIGCHLD ignored the kernel reaps the children itself and waitpid has nothing to
    // collect: take back the default. (Linux keeps an ignored SIGCHLD across exec; POSIX
    // leaves that open, so a parent's setting may well reach us.)
    signal(SIGCHLD, SIG_DFL);

    // The source is checked and mapped before the destination is opened: a source that
    // cannot be copied leaves an existing destination as it was. O_NONBLOCK: opening a FIFO
    // would otherwise wait for a writer (it changes nothing for a regular file).
    int fd_src = open(argv[1], O_RDONLY | O_NONBLOCK);
    err_int(fd_src, "open dict.txt err");
    struct stat sbuf, dbuf;
    int ret = fstat(fd_src, &sbuf);
    err_int(ret, "fstat err");
    const int64_t len = size_of(fd_src, sbuf);
    if (len < n)
        n = static_cast<int>(len);
    char *mp_src = nullptr;
    if (len > 0) {
        mp_src = static_cast<char *>(mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_src, 0));
        err_str(mp_src, "mmap src err");
    }
    // The parent waits for its own children by pid: the process may have children it did not
    // make (a shell can exec us after a fork), and wait(2) would collect those as well.
    pid_t *pids = static_cast<pid_t *>(malloc(static_cast<size_t>(n) * sizeof(pid_t)));
    if (pids == nullptr && n > 0) {
        perror("malloc err");
        exit(1);
    }

    // Not truncated yet: if the destination is the source itself, truncating would erase it.
    int fd_dst = open(argv[2], O_RDWR | O_CREAT, 0664);
    err_int(fd_dst, "open dict.cp err");
    ret = fstat(fd_dst, &dbuf);
    err_int(ret, "fstat err");
    if (sbuf.st_dev == dbuf.st_dev && sbuf.st_ino == dbuf.st_ino) {
        fprintf(stderr, "open dict.cp err: source and destination are the same file\n");
        exit(1);
    }

    // Empty the destination, then give it the source's size: all zero bytes for now.
    ret = ftruncate(fd_dst, 0);
    err_int(ret, "truncate fd_dst err");
    ret = ftruncate(fd_dst, len);
    err_int(ret, "truncate fd_dst err");
    if (len == 0) {  // an empty file is copied once the destination is empty
        free(pids);
        return 0;
    }
    // Give the destination its disk blocks now: a full disk is then reported here, not met
    // by a child as SIGBUS in the middle of its memcpy; and the children's stores need not
    // allocate blocks one page at a time. A failed allocation may keep the blocks it got
    // (ext4 does): give them back by emptying the file.
    ret = posix_fallocate(fd_dst, 0, len);
    if (ret != 0) {
        ftruncate(fd_dst, 0);
        errno = ret;
        perror("fallocate fd_dst err");
        exit(1);
    }

    char *mp_dst = static_cast<char *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd_dst, 0));
    err_str(mp_dst, "mmap dst err");
    char *tmp_srcp = mp_src;
    char *tmp_dstp = mp_dst;
    // Judged once, before a child takes memory.
    const int dst_advice = fault_ahead ? destination_advice(len) : 0;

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
        pids[i] = pid;
    }

    if (pid == 0) {  // child i: one block, one memcpy; the last block takes the remainder
        const int64_t count = i == n - 1 ? bs + mod : bs;
        if (dst_advice != 0) {
            prefault(tmp_srcp + i * bs, count, MADV_POPULATE_READ);
            prefault(tmp_dstp + i * bs, count, dst_advice);
        }
        memcpy(tmp_dstp + i * bs, tmp_srcp + i * bs, count);
        munmap(mp_src, len);
        munmap(mp_dst, len);
        // _exit, not exit: the parent's exit handlers and a copy of its unflushed stdio
        // buffers belong to the parent, and must not run or be written a second time here.
        _exit(0);
    }

    // The parent: reap the i children made; a child that did not end well may have left
    // its block uncopied, so the copy has failed.
    int status = pid == -1 ? 1 : 0;
    for (int k = 0; k < i; k++) {
        int wstatus;
        pid_t child = waitpid(pids[k], &wstatus, 0);
        if (child == -1) {
            perror("wait err");
            status = 1;
            continue;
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
    free(pids);
    return status;
}
