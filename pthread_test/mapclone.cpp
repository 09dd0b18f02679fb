// mapclone: copy a file with worker threads through two memory maps, drawing a progress bar.
//
// Both files are mapped; the source is split into n blocks (5 unless the third argument
// says otherwise) and worker i copies block i byte by byte, pausing 10 microseconds after
// every byte and counting its bytes in done[i]. One more thread sums the counters and
// draws 50 "=" as the copy goes, each flushed at once. The main thread sets up, joins
// every thread and tears down. Only a regular file or a block device is copied, to a
// regular file or a block device, and everything that can be checked is checked before the
// destination is changed.
//
//   $ ./mapclone notes.txt notes.bak 4
//   ==================================================
//   $ cmp notes.txt notes.bak && echo same
//   same
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct block {
    int64_t off;  // offset of the block, the same in both mappings
    int64_t len;  // number of bytes in the block
    int idx;      // index of the worker; selects its counter in done
};

int n = 5;       // number of worker threads
char *s;         // source mapping (read-only, private)
char *d;         // destination mapping (writable, shared with the file)
int64_t *done;   // done[i]: bytes worker i has copied so far

[[noreturn]] void err_sys(const char *msg)
{
    perror(msg);
    exit(1);
}

[[noreturn]] void err_usr(const char *msg)
{
    fputs(msg, stderr);
    exit(1);
}

// A thread-library call returns its error number instead of setting errno.
[[noreturn]] void err_thr(int err, const char *msg)
{
    fprintf(stderr, "%s: %s\n", msg, strerror(err));
    exit(1);
}

void *tfn(void *arg)
{
    const block *b = static_cast<const block *>(arg);
    const char *from = s + b->off;
    char *to = d + b->off;
    // The progress thread reads this counter while we write it: an atomic without a lock.
    std::atomic_ref<int64_t> copied(done[b->idx]);

    // A sleep ends late by up to the thread's timer slack (50 us by default, five times the
    // pause itself), and by the time the kernel takes to wake the thread: ask for the least
    // slack. What a pause then lasts depends on the machine (bench/run measures it).
    prctl(PR_SET_TIMERSLACK, 1);
    for (int64_t i = 0; i < b->len; i++) {
        *to++ = *from++;
        copied.fetch_add(1, std::memory_order_relaxed);  // counted only once the byte is stored
        usleep(10);
    }
    return nullptr;
}

void *display(void *arg)
{
    const int64_t size = reinterpret_cast<intptr_t>(arg);
    const int64_t unit = size / 49;  // bytes one "=" stands for
    int64_t drawn = 0;

    while (drawn < 50) {
        int64_t sum = 0;
        for (int i = 0; i < n; i++)
            sum += std::atomic_ref<int64_t>(done[i]).load(std::memory_order_relaxed);

        // The first "=" comes at once; the fiftieth once the copy is (almost) complete.
        // Below 49 bytes a unit would be 0 bytes: there the bar grows in proportion
        // and reaches 50 exactly when every byte is copied (at once for an empty file).
        int64_t target;
        if (unit > 0)
            target = sum / unit + 1;
        else
            target = size > 0 ? sum * 49 / size + 1 : 50;

        while (drawn < target) {
            putchar('=');
            // The bar is decoration: once it cannot be written (a reader that quit, a full
            // disk, a file at its size limit), stop drawing it and let the copy finish.
            if (fflush(stdout) == EOF)
                return nullptr;
            drawn++;
        }
        // Poll again at once, but let a worker that has woken up have the processor first.
        sched_yield();
    }
    putchar('\n');
    return nullptr;
}

std::atomic_flag bus_error;  // taken by the first worker that meets SIGBUS

// A load or store through a mapping past the end of its file raises SIGBUS: another
// program cut the source or the destination short while we copied, or a disk failed.
// Say so in one line and end; a handler may only make async-signal-safe calls (write, _exit,
// pause, and a lock-free atomic such as std::atomic_flag).
// Every worker past the cut meets SIGBUS, often several at once: the first to take the flag
// writes the line and ends the process; any other waits here for that end. It must not
// return (its load would fault again) nor exit itself (the line could be lost).
void on_sigbus(int)
{
    if (bus_error.test_and_set())
        for (;;)
            pause();
    const char msg[] = "fail to copy: bus error (src or dst was cut short, or a disk failed); dst is incomplete\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void) ignored;
    _exit(1);
}

// ---------------------------------------------------------------------------------------
// The checks that keep a copy safe: what the caller may hand us (closed descriptors, odd
// files, the same file twice, limits), each refused before the destination is changed. A
// learner can skip them; the threads are in the routines above and in main below.
// ---------------------------------------------------------------------------------------

// Descriptors 0, 1 and 2 are where the bar and the messages go. If the caller closed one,
// the next file opened would get it, and a message or a "=" would be written into that
// file: put /dev/null there first.
void guard_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1)
            err_sys("fail to open");
}

// A bar that cannot be written must not end the copy: piped into a reader that quit, or
// written into a file that has reached the file-size limit, the write then fails (EPIPE,
// EFBIG) instead of raising SIGPIPE or SIGXFSZ, and display stops drawing. (The
// destination is checked against that limit before it is touched.)
void ignore_output_signals()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// The worker count, read as atoi reads it (leading blanks, a sign, then digits: "4x" is 4,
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
int64_t size_of(int fd, const struct stat &sbuf)
{
    if (S_ISDIR(sbuf.st_mode)) {  // what mmap answers for a folder, whatever its size
        errno = ENODEV;
        err_sys("fail to mmap");
    }
    if (S_ISBLK(sbuf.st_mode)) {  // a device's st_size is 0; the device knows its size
        uint64_t bytes;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == -1)
            err_sys("fail to stat");
        return static_cast<int64_t>(bytes);
    }
    if (!S_ISREG(sbuf.st_mode))
        err_usr("fail to open: src is not a regular file\n");
    if (sbuf.st_size == 0) {  // empty, or one of the files that only show content when read
        char byte;
        const ssize_t got = read(fd, &byte, 1);
        if (got == -1)
            err_sys("fail to read");
        if (got == 1)
            err_usr("fail to stat: src claims 0 bytes but has content\n");
    }
    return sbuf.st_size;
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

// A regular file cannot grow past the soft RLIMIT_FSIZE: the write that tries fails with
// EFBIG (and raises SIGXFSZ, whose default action ends a process; main ignores it). Refuse
// such a copy before the destination is created or changed, not once it has been emptied.
// (A block device knows no such limit.)
void check_file_size(int64_t size)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<uint64_t>(size) > lim.rlim_cur) {
        errno = EFBIG;
        err_sys("fail to write");
    }
}

// Open the destination without changing it; create it if it is missing, but not through a
// symbolic link that points nowhere: that would create a file wherever the link points
// (cp refuses it too). O_NONBLOCK: opening a device never waits for it to be ready.
int open_destination(const char *path, int64_t size)
{
    int fd = open(path, O_RDWR | O_NONBLOCK);
    if (fd == -1 && errno == ENOENT) {
        struct stat lbuf;
        if (lstat(path, &lbuf) == 0 && S_ISLNK(lbuf.st_mode))
            err_usr("fail to open: not writing through dangling symlink\n");
        check_file_size(size);  // the file to create is a regular file
        // O_EXCL: if a link or a file has appeared since, refuse it rather than follow it.
        fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    }
    if (fd == -1)
        err_sys("fail to open");
    return fd;
}

// Two or three arguments, and a worker count of 1 or more (5 unless given).
void read_command_line(int argc, char *argv[])
{
    if (argc != 3 && argc != 4)
        err_usr("usage : cp src dst [thread_no]\n");
    if (argc == 4)
        n = count_of(argv[3]);
    if (n < 1)  // no worker could copy anything, and the block plan divides by n
        err_usr("usage : cp src dst [thread_no]\n");
}

// The source is checked and mapped before the destination is opened: a source that
// cannot be copied leaves an existing destination as it was. O_NONBLOCK: opening a FIFO
// would otherwise wait for a writer (it changes nothing for a regular file).
int open_source(const char *path, struct stat &sbuf)
{
    int fd_src = open(path, O_RDONLY | O_NONBLOCK);
    if (fd_src == -1)
        err_sys("fail to open");
    if (fstat(fd_src, &sbuf) == -1)
        err_sys("fail to stat");
    return fd_src;
}

// The bar goes to standard output: drawn into the source, it would spoil it.
void check_source_is_not_output(int fd_src, const struct stat &sbuf, struct stat &obuf)
{
    if (fstat(STDOUT_FILENO, &obuf) == -1)
        err_sys("fail to stat");
    if (same_data(fd_src, sbuf, STDOUT_FILENO, obuf))
        err_usr("fail to open: src is the standard output\n");
}

// Address space for both mappings is reserved now, in one piece: the source is mapped
// over its first half and the destination, once opened, over its second half. A limit
// on the address space then stops us here, with the destination as it was, and not
// after it was emptied. (A mapping placed over the reservation replaces that part of
// it: nothing is counted twice.) An empty file has nothing to map: the workers get
// empty blocks and the bar is full at once. Returns the reservation; half is its half.
char *reserve_and_map_source(int fd_src, int64_t size, int64_t &half)
{
    char *area = nullptr;
    half = 0;
    if (size > 0) {
        const int64_t page = sysconf(_SC_PAGESIZE);
        half = (size + page - 1) / page * page;
        area = static_cast<char *>(
            mmap(nullptr, 2 * half, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (area == MAP_FAILED)
            err_sys("fail to mmap");
        s = static_cast<char *>(mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd_src, 0));
        if (s == MAP_FAILED)
            err_sys("fail to mmap");
    }
    return area;
}

// The tables too come before the destination: a count too large for memory is refused
// with the destination as it was. tid holds the workers and, last, the progress thread.
void allocate_tables(pthread_t *&tid, block *&blk)
{
    tid = static_cast<pthread_t *>(malloc((static_cast<size_t>(n) + 1) * sizeof(pthread_t)));
    if (tid == nullptr)
        err_sys("fail to malloc");
    done = static_cast<int64_t *>(calloc(n, sizeof(int64_t)));
    if (done == nullptr)
        err_sys("fail to malloc");
    blk = static_cast<block *>(malloc(static_cast<size_t>(n) * sizeof(block)));
    if (blk == nullptr)
        err_sys("fail to malloc");
}

// Opened, not truncated: every check here comes before the destination is changed.
int open_checked_destination(const char *path, int fd_src, const struct stat &sbuf, const struct stat &obuf,
                             int64_t size, struct stat &dbuf)
{
    int fd_dst = open_destination(path, size);
    if (fstat(fd_dst, &dbuf) == -1)
        err_sys("fail to stat");
    if (same_data(fd_src, sbuf, fd_dst, dbuf))
        err_usr("fail to open: src and dst are the same file\n");
    // A FIFO, a terminal or /dev/null cannot hold a copy: they have no bytes to map.
    if (!S_ISREG(dbuf.st_mode) && !S_ISBLK(dbuf.st_mode))
        err_usr("fail to open: dst is not a regular file or a block device\n");
    if (same_data(fd_dst, dbuf, STDOUT_FILENO, obuf))  // the bar would be drawn into the copy
        err_usr("fail to open: dst is the standard output\n");
    if (S_ISBLK(dbuf.st_mode)) {  // a device cannot grow: it must hold the source already
        uint64_t bytes;
        if (ioctl(fd_dst, BLKGETSIZE64, &bytes) == -1)
            err_sys("fail to stat");
        if (bytes < static_cast<uint64_t>(size))
            err_usr("fail to open: dst device is smaller than src\n");
    } else {
        check_file_size(size);
    }
    return fd_dst;
}

// Mapping past the end of a file is allowed (only touching those pages is not), so the
// destination is mapped before it is emptied: a mapping that fails leaves it as it was.
void map_destination(char *area, int64_t half, int64_t size, int fd_dst)
{
    if (size > 0) {
        d = static_cast<char *>(mmap(area + half, size, PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_dst, 0));
        if (d == MAP_FAILED)
            err_sys("fail to mmap");
    }
}

// What O_TRUNC would have done, then grow the file to the source's size; its last byte
// is overwritten by the copy. If the file cannot grow, a worker would store past its
// end: stop here instead. A device keeps its size and its bytes past the copy.
void size_destination(int fd_dst, const struct stat &dbuf, int64_t size)
{
    if (S_ISREG(dbuf.st_mode) && ftruncate(fd_dst, 0) == -1)
        err_sys("fail to open");
    if (S_ISREG(dbuf.st_mode) && size > 0) {
        if (lseek(fd_dst, size - 1, SEEK_SET) == -1)
            err_sys("fail to lseek");
        if (write(fd_dst, "a", 1) != 1)
            err_sys("fail to write");
        // Only the last block of the file is on disk now. Allocate the rest too: on a full
        // disk a worker's store into a hole would be killed by SIGBUS. A failed allocation
        // may keep the blocks it got: give them back by emptying the file.
        int err = posix_fallocate(fd_dst, 0, size);
        if (err != 0) {
            ftruncate(fd_dst, 0);
            errno = err;
            err_sys("fail to write");
        }
    }
}

// From here on a source that shrinks under the copy shows up as SIGBUS in a worker.
// A caller may have blocked SIGBUS, and the mask is kept across exec: a fault's SIGBUS
// would then pass the handler by and kill us without a word. Unblock it here; the
// threads created afterwards inherit the mask.
void catch_sigbus()
{
    struct sigaction sa = {};
    sa.sa_handler = on_sigbus;
    sigaction(SIGBUS, &sa, nullptr);
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
}

int main(int argc, char *argv[])
{
    guard_standard_descriptors();
    ignore_output_signals();
    read_command_line(argc, argv);

    // Open the source, check it, and map it read-only and private; make the tables. Nothing
    // here touches the destination.
    struct stat sbuf, dbuf, obuf;
    int fd_src = open_source(argv[1], sbuf);
    const int64_t size = size_of(fd_src, sbuf);
    check_source_is_not_output(fd_src, sbuf, obuf);
    int64_t half;
    char *area = reserve_and_map_source(fd_src, size, half);
    pthread_t *tid;
    block *blk;
    allocate_tables(tid, blk);

    // Open the destination, check it, map it shared with the file, and only then empty it
    // and give it the source's size. The mappings stay valid without the descriptors.
    int fd_dst = open_checked_destination(argv[2], fd_src, sbuf, obuf, size, dbuf);
    map_destination(area, half, size, fd_dst);
    size_destination(fd_dst, dbuf, size);
    close(fd_src);
    close(fd_dst);

    // Split: n blocks of size / n bytes; the last one also takes the remainder.
    const int64_t bs = size / n;
    int64_t off = 0;
    for (int i = 0; i < n; i++) {
        blk[i] = {off, bs, i};
        off += bs;
    }
    blk[n - 1].len += size % n;

    // Start a worker for each block, then the progress thread. A thread that cannot be
    // started would leave its block uncopied: give up at once. No thread has printed yet,
    // and exit ends the workers already running.
    catch_sigbus();
    int err;
    for (int i = 0; i < n; i++) {
        err = pthread_create(&tid[i], nullptr, tfn, &blk[i]);
        if (err != 0)
            err_thr(err, "fail to create thread");
    }
    err = pthread_create(&tid[n], nullptr, display, reinterpret_cast<void *>(static_cast<intptr_t>(size)));
    if (err != 0)
        err_thr(err, "fail to create thread");

    // Wait: the joins order every worker's stores before the tear-down below.
    for (int i = 0; i <= n; i++)
        pthread_join(tid[i], nullptr);

    // Tear down.
    if (size > 0) {
        munmap(s, size);
        munmap(d, size);
    }
    free(tid);
    free(done);
    free(blk);
    return 0;
}
