// forkclone: copy a file with child processes through two shared memory maps.
//
// Both files are mapped MAP_SHARED, the source is split into n blocks (5 unless the third
// argument says otherwise, never more than the file has bytes) and one child is forked per
// block. Each child knows its block from the fork loop's counter, which it keeps as it was
// when it was made, and copies the block with a single memcpy; its stores land in the
// destination file because the mapping is shared. The parent only waits for its children,
// each by its pid; past 64 unreaped, for the oldest before it forks the next. The child's
// work (copy_block) and the wait (reap) come first, main last; the checks between them
// keep a copy safe and can be skipped. A successful copy prints nothing:
//
//   $ ./forkclone dict.txt dict.cp 3
//   $ cmp dict.txt dict.cp && echo same
//   same
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

char *mp_src;  // source mapping (read-only, shared with the file)
char *mp_dst;  // destination mapping (shared with the file: a child's stores reach it)

void prefault(const char *addr, int64_t len, int advice);  // a build option, below

// What child i does: copy its block, at offset off, with a single memcpy. The child's memory
// is a copy of the parent's, its own from the fork on; its stores still land in the
// destination file, because the destination's mapping is shared and stays shared across
// fork. With MAP_PRIVATE they would land in the child's own copies of the pages, and be lost.
[[noreturn]] void copy_block(int64_t off, int64_t count, int64_t len, int dst_advice)
{
    if (dst_advice != 0) {  // only in a build that faults the pages in ahead
        prefault(mp_src + off, count, MADV_POPULATE_READ);
        prefault(mp_dst + off, count, dst_advice);
    }
    memcpy(mp_dst + off, mp_src + off, count);
    munmap(mp_src, len);
    munmap(mp_dst, len);
    // _exit, not exit: the parent's exit handlers and a copy of its unflushed stdio
    // buffers belong to the parent, and must not run or be written a second time here.
    _exit(0);
}

// The most children left unreaped at once. A child that has ended keeps its process id
// until it is reaped: a large count would otherwise fill the process limit (and the
// machine's process ids) with children that are done. The parent's and the children's
// processes stay within a few more than this, whatever the count.
constexpr int max_unreaped = 64;

// Waits for one child, by its pid. False if it did not end well: it may have left its
// block uncopied, so the copy has failed.
bool reap(pid_t pid)
{
    int wstatus;
    pid_t child = waitpid(pid, &wstatus, 0);
    if (child == -1) {
        perror("wait err");
        return false;
    }
    if (WIFSIGNALED(wstatus)) {
        fprintf(stderr, "child err: process %d killed by signal %d (%s)\n", child, WTERMSIG(wstatus),
                strsignal(WTERMSIG(wstatus)));
        return false;
    }
    if (WEXITSTATUS(wstatus) != 0) {
        fprintf(stderr, "child err: process %d exited with status %d\n", child, WEXITSTATUS(wstatus));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The checks that keep a copy safe: what the caller may hand us (closed descriptors, odd
// files, the same file twice, limits, an ignored SIGCHLD), each refused before the
// destination is changed; and, last, a build option that faults the pages in ahead. A
// learner can skip them; the processes are in the routines above and in main below.
// ---------------------------------------------------------------------------------------

// Descriptors 0, 1 and 2 are where the messages go. If the caller closed one, the next
// file opened would get it, and a message would be written into that file: put
// /dev/null there first.
void guard_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1)
            err_int(open("/dev/null", O_RDWR), "open /dev/null err");
}

// A line that cannot be written, into a pipe whose reader quit or a file that has
// reached the file-size limit, must not end us by SIGPIPE or SIGXFSZ: the write fails
// instead, and the exit status still tells. (The destination is checked against that
// limit before it is touched.)
void ignore_output_signals()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// The process count, read as atoi reads it (leading blanks, a sign, then digits: "4x" is 4,
// "abc" is 0), but a number outside 1..INT_MAX gives 0 instead of wrapping around.
int count_of(const char *text)
{
    errno = 0;
    const long v = strtol(text, nullptr, 10);
    return errno == ERANGE || v < 1 || v > INT_MAX ? 0 : static_cast<int>(v);
}

// Two or three arguments, and a process count of 1 or more (5 unless given).
int read_command_line(int argc, char *argv[])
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
    return n;
}

// With SIGCHLD ignored the kernel reaps the children itself and waitpid has nothing to
// collect: take back the default. (Linux keeps an ignored SIGCHLD across exec; POSIX
// leaves that open, so a parent's setting may well reach us.)
void default_sigchld()
{
    signal(SIGCHLD, SIG_DFL);
}

// The source is checked and mapped before the destination is opened: a source that
// cannot be copied leaves an existing destination as it was. O_NONBLOCK: opening a FIFO
// would otherwise wait for a writer (it changes nothing for a regular file).
int open_source(const char *path, struct stat &sbuf)
{
    int fd_src = open(path, O_RDONLY | O_NONBLOCK);
    err_int(fd_src, "open dict.txt err");
    int ret = fstat(fd_src, &sbuf);
    err_int(ret, "fstat err");
    return fd_src;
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

// Address space for both mappings is reserved now, in one piece: the source is mapped
// over its first half and the destination, once opened, over its second half (half bytes
// past the source's mapping). A limit on the address space then stops us here, with the
// destination as it was, and not after it was emptied. (A mapping placed over the
// reservation replaces that part of it: nothing is counted twice.) An empty file has
// nothing to map: there is no mapping, and the result is null.
// Each half starts on a boundary of 2 MiB, where mmap itself would place a file mapping
// this large: the kernel can then map a page-cache folio of 2 MiB whole, with one entry,
// and a child's stores fault once per folio. Placed elsewhere, a folio is mapped 4 KiB at
// a time, and each of its 512 write faults prepares the whole folio for writing: the
// copy takes ten times as long.
char *reserve_and_map_source(int fd_src, int64_t len, int64_t &half)
{
    char *mapped = nullptr;
    half = 0;
    if (len > 0) {
        const int64_t huge = 2 << 20;
        half = (len + huge - 1) / huge * huge;
        char *reserved = static_cast<char *>(
            mmap(nullptr, 2 * half + huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        err_str(reserved, "mmap src err");
        char *area = reserved + (huge - reinterpret_cast<uintptr_t>(reserved) % huge) % huge;
        mapped = static_cast<char *>(mmap(area, len, PROT_READ, MAP_SHARED | MAP_FIXED, fd_src, 0));
        err_str(mapped, "mmap src err");
    }
    return mapped;
}

// The parent waits for its own children by pid: the process may have children it did not
// make (a shell can exec us after a fork), and wait(2) would collect those as well. The
// table comes before the destination: a count too large for memory leaves it as it was.
pid_t *allocate_pids(int n)
{
    pid_t *pids = static_cast<pid_t *>(malloc(static_cast<size_t>(n) * sizeof(pid_t)));
    if (pids == nullptr && n > 0) {
        perror("malloc err");
        exit(1);
    }
    return pids;
}

// Whether a block device is a loop device that reads and writes the other file: the
// regular file behind it, or the device node behind it.
bool loop_over(int fd_dev, const struct stat &dev, const struct stat &other)
{
    struct loop_info64 info;
    if (!S_ISBLK(dev.st_mode) || major(dev.st_rdev) != LOOP_MAJOR || ioctl(fd_dev, LOOP_GET_STATUS64, &info) == -1)
        return false;
    if (S_ISBLK(other.st_mode))
        return info.lo_rdevice == other.st_rdev;
    return info.lo_device == other.st_dev && info.lo_inode == other.st_ino;
}

// Whether two open files hold the same bytes: one file by two names (the same device and
// inode), one block device by two nodes (the same device number), or a loop device and
// the file it stands for. Copying either onto the other would destroy what it copies.
bool same_data(int fd_a, const struct stat &a, int fd_b, const struct stat &b)
{
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) ? a.st_rdev == b.st_rdev
                                                 : a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return true;
    return loop_over(fd_a, a, b) || loop_over(fd_b, b, a);
}

// A file cannot grow past the soft RLIMIT_FSIZE: the ftruncate that tries fails with EFBIG
// (and raises SIGXFSZ, whose default action ends a process; main ignores it). Refuse such
// a copy before the destination is created or changed, not once it has been emptied.
void check_file_size(int64_t len)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(len) > lim.rlim_cur) {
        errno = EFBIG;
        err_int(-1, "truncate fd_dst err");
    }
}

// Open the destination without changing it; create it if it is missing, but not through a
// symbolic link that points nowhere: that would create a file wherever the link points
// (cp refuses it too). O_NONBLOCK: opening a device never waits for it to be ready.
int open_destination(const char *path, int64_t len)
{
    int fd = open(path, O_RDWR | O_NONBLOCK);
    if (fd == -1 && errno == ENOENT) {
        struct stat lbuf;
        if (lstat(path, &lbuf) == 0 && S_ISLNK(lbuf.st_mode)) {
            fprintf(stderr, "open dict.cp err: not writing through dangling symlink\n");
            exit(1);
        }
        check_file_size(len);  // the file to create is a regular file
        // O_EXCL: if a link or a file has appeared since, refuse it rather than follow it.
        fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0664);
    }
    err_int(fd, "open dict.cp err");
    return fd;
}

// Opened, not truncated: every check here comes before the destination is changed.
int open_checked_destination(const char *path, int fd_src, const struct stat &sbuf, int64_t len,
                             struct stat &dbuf)
{
    int fd_dst = open_destination(path, len);
    int ret = fstat(fd_dst, &dbuf);
    err_int(ret, "fstat err");
    if (same_data(fd_src, sbuf, fd_dst, dbuf)) {
        fprintf(stderr, "open dict.cp err: source and destination are the same file\n");
        exit(1);
    }
    // Only a regular file is a destination: a device cannot be resized, and a FIFO or
    // /dev/null has no bytes to map.
    if (!S_ISREG(dbuf.st_mode)) {
        fprintf(stderr, "open dict.cp err: destination is not a regular file\n");
        exit(1);
    }
    check_file_size(len);
    return fd_dst;
}

// Mapping past the end of a file is allowed (only touching those pages is not), so the
// destination is mapped before it is emptied: a mapping that fails leaves it as it was.
// It goes at where, the second half of the reservation; an empty file is not mapped (null).
char *map_destination(char *where, int64_t len, int fd_dst)
{
    char *mapped = nullptr;
    if (len > 0) {
        mapped = static_cast<char *>(mmap(where, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_dst, 0));
        err_str(mapped, "mmap dst err");
    }
    return mapped;
}

// Empty the destination, then give it the source's size: all zero bytes for now. Then
// give it its disk blocks: a full disk is reported here, not met by a child as SIGBUS in
// the middle of its memcpy; and the children's stores need not allocate blocks one page
// at a time. A failed allocation may keep the blocks it got (ext4 does): give them back
// by emptying the file.
void size_destination(int fd_dst, int64_t len)
{
    int ret = ftruncate(fd_dst, 0);
    err_int(ret, "truncate fd_dst err");
    ret = ftruncate(fd_dst, len);
    err_int(ret, "truncate fd_dst err");
    if (len == 0)
        return;
    ret = posix_fallocate(fd_dst, 0, len);
    if (ret != 0) {
        ftruncate(fd_dst, 0);
        errno = ret;
        perror("fallocate fd_dst err");
        exit(1);
    }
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
// (-DFORKCLONE_FAULT_AHEAD=0 or 1) and measures both side by side. Not by default: on Linux
// 6.18 and ext4 it was never clearly faster (figures in CONTRIBUTING.md), as the memcpy's
// own faults are few: a destination folio of 2 MiB is mapped whole, and a source fault
// maps the pages around it too.
#ifndef FORKCLONE_FAULT_AHEAD
#define FORKCLONE_FAULT_AHEAD 0
#endif
constexpr bool fault_ahead = FORKCLONE_FAULT_AHEAD;

// How the children fault in their blocks before the memcpy: the advice for the destination
// (the source is then MADV_POPULATE_READ), or 0 for nothing ahead. Faulting in a block in
// one call saves the page faults the memcpy would take; but it only pays while the pages
// stay until the memcpy reaches them:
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

// Fault in the pages of [addr, addr + len) in one call (MADV_POPULATE_READ or _WRITE),
// instead of one page fault at a time during the memcpy. Only a hint: kernels older than
// 5.14 refuse it, and the memcpy then faults the pages in itself.
void prefault(const char *addr, int64_t len, int advice)
{
    const uintptr_t page = sysconf(_SC_PAGESIZE);
    const uintptr_t start = reinterpret_cast<uintptr_t>(addr) & ~(page - 1);
    madvise(reinterpret_cast<void *>(start), reinterpret_cast<uintptr_t>(addr) + len - start, advice);
}

int main(int argc, char *argv[])
{
    guard_standard_descriptors();
    ignore_output_signals();
    int n = read_command_line(argc, argv);
    default_sigchld();

    // Open the source, check it, and map it shared; make the table of the children's pids.
    // Nothing here touches the destination. Never more children than bytes.
    struct stat sbuf, dbuf;
    int fd_src = open_source(argv[1], sbuf);
    const int64_t len = size_of(fd_src, sbuf);
    if (len < n)
        n = static_cast<int>(len);
    int64_t half;
    mp_src = reserve_and_map_source(fd_src, len, half);
    pid_t *pids = allocate_pids(n);

    // Open the destination, check it, map it shared with the file, and only then empty it
    // and give it the source's size.
    int fd_dst = open_checked_destination(argv[2], fd_src, sbuf, len, dbuf);
    mp_dst = map_destination(mp_src + half, len, fd_dst);
    size_destination(fd_dst, len);
    if (len == 0) {  // an empty file is copied once the destination is empty
        free(pids);
        return 0;
    }

    // Split: n blocks of len / n bytes; the last one also takes the remainder.
    const int64_t bs = len / n;
    const int64_t mod = len % n;
    const int dst_advice = fault_ahead ? destination_advice(len) : 0;  // before a child takes memory

    // Fork a child per block. Each child leaves the loop at once, keeping the value i had
    // when it was made, and copies block i. Past max_unreaped children, the oldest is reaped
    // (waited for, if it is still copying) before the next fork.
    int i;
    pid_t pid = 1;
    int status = 0;
    int reaped = 0;  // the children pids[0 .. reaped) are reaped
    for (i = 0; i < n; i++) {
        if (i - reaped == max_unreaped && !reap(pids[reaped++]))
            status = 1;
        pid = fork();
        if (pid == 0)
            break;
        if (pid == -1) {  // the blocks from i on would stay uncopied
            perror("fork err");
            status = 1;
            break;
        }
        pids[i] = pid;
    }
    if (pid == 0)
        copy_block(i * bs, i == n - 1 ? bs + mod : bs, len, dst_advice);

    // Wait: the parent reaps the children made that are not reaped yet.
    for (int k = reaped; k < i; k++)
        if (!reap(pids[k]))
            status = 1;

    // Tear down.
    munmap(mp_src, len);
    munmap(mp_dst, len);
    free(pids);
    return status;
}
