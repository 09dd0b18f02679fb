// memcopy: how much faster this machine copies memory on 2 processors than on 1, with
// nothing else in the way: no file, no page fault, no page-cache page to make or to zero.
// Two anonymous maps of MIB MiB are filled first, so every page is there and mapped; then
// one thread copies all of it with one memcpy, and then 2 threads copy half of it each.
// What is left is the copy itself, bounded by the bandwidth of the caches and of the
// memory, which the two processors share. Prints both wall times in seconds:
//
//   $ memcopy 1024
//   1 thread: 0.165 s
//   2 threads: 0.112 s
#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

struct share {
    char *dst;
    const char *src;
    int64_t len;
};

void *copy_share(void *arg)
{
    const share *s = static_cast<const share *>(arg);
    memcpy(s->dst, s->src, s->len);
    return nullptr;
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Copies len bytes from src to dst with n threads, each its share, and returns the wall
// time from the first thread's start to the last one's end.
double copy_with(int n, char *dst, const char *src, int64_t len)
{
    pthread_t tid[2];
    share shares[2];
    const double start = now();
    for (int i = 0; i < n; i++) {
        const int64_t part = len / n;
        shares[i] = {dst + i * part, src + i * part, i == n - 1 ? len - i * part : part};
        const int err = pthread_create(&tid[i], nullptr, copy_share, &shares[i]);
        if (err != 0) {
            fprintf(stderr, "pthread_create: %s\n", strerror(err));
            exit(1);
        }
    }
    for (int i = 0; i < n; i++)
        pthread_join(tid[i], nullptr);
    return now() - start;
}

int main(int argc, char *argv[])
{
    const int64_t len = (argc > 1 ? atoll(argv[1]) : 1024) << 20;
    if (len <= 0) {
        fputs("usage: memcopy [MiB]\n", stderr);
        return 2;
    }
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE;
    char *src = static_cast<char *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, -1, 0));
    char *dst = static_cast<char *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, -1, 0));
    if (src == MAP_FAILED || dst == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    memset(src, 'x', len);
    memset(dst, 'y', len);
    printf("1 thread: %.3f s\n", copy_with(1, dst, src, len));
    printf("2 threads: %.3f s\n", copy_with(2, dst, src, len));
    return 0;
}
