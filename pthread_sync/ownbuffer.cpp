// ownbuffer: ctime's buffer is one for the whole process, not one for each thread.
//
// ctime formats a time as text in a buffer of the C library's own and returns its address.
// Thread 1 formats the time 0 and keeps the pointer; 100 ms later thread 2 formats
// 1000000000, and ctime writes that text into the same buffer; at 300 ms thread 1 prints
// the text it kept: thread 2's time. main checks each thread's text and ends with status 1
// when one was overwritten. With --r each thread calls ctime_r, which writes into a buffer
// the caller gives it: a local array on the thread's own stack.
//
// Not everything is shared: each thread also prints where its errno and a thread_local
// variable live (a different address in each thread) beside a global (the same address).
//
//   $ ./ownbuffer
//   thread 1: errno at 0x7f0adf81d618, thread_local at 0x7f0adf81d6bc, global at 0x55e58fbb01c4
//   thread 2: errno at 0x7f0adf01c618, thread_local at 0x7f0adf01c6bc, global at 0x55e58fbb01c4
//   thread 1: at 0.00 s ctime(0) = Thu Jan  1 00:00:00 1970, the text at 0x7f0adf9f85c0
//   thread 2: at 0.10 s ctime(1000000000) = Sun Sep  9 01:46:40 2001, the text at 0x7f0adf9f85c0
//   thread 2: at 0.10 s asked for 1000000000 and got Sun Sep  9 01:46:40 2001
//   thread 1: at 0.30 s asked for 0 and got Sun Sep  9 01:46:40 2001
//   thread 1 printed thread 2's time as its own: 1 of 2 texts overwritten
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

constexpr int nthreads = 2;

struct Job {
    time_t when;       // the time to format
    long start_ms;     // when the thread formats it
    long keep_ms;      // how long it keeps the text before it prints it
    char got[32];      // the text it printed, for main's check
};

Job jobs[nthreads] = {
    {0, 0, 300, {}},
    {1000000000, 100, 0, {}},
};

int global_var;               // one for the process
thread_local int local_var;   // one for each thread
bool use_r = false;           // --r
timespec started;

double since_start()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - started.tv_sec) +
           static_cast<double>(now.tv_nsec - started.tv_nsec) / 1e9;
}

void pause_ms(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// At exit: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "ownbuffer: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "ownbuffer: write error\n");
    _exit(2);  // not exit: calling it from an atexit handler is undefined
}

void *format_time(void *arg)
{
    int n = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    Job *job = &jobs[n - 1];
    char own[26];  // ctime_r needs room for at least 26 bytes
    const char *text;

    // errno is a macro for a per-thread variable, like local_var.
    printf("thread %d: errno at %p, thread_local at %p, global at %p\n", n,
           static_cast<void *>(&errno), static_cast<void *>(&local_var),
           static_cast<void *>(&global_var));

    pause_ms(job->start_ms);
    if (use_r) {
        text = ctime_r(&job->when, own);
    } else {
        // The text is in ctime's static buffer, until the next call of ctime (or asctime)
        // by any thread.
        text = ctime(&job->when);
    }
    // %.24s: the text without the line feed that ends it.
    printf("thread %d: at %.2f s %s(%lld) = %.24s, the text at %p\n", n, since_start(),
           use_r ? "ctime_r" : "ctime", static_cast<long long>(job->when), text,
           static_cast<const void *>(text));

    pause_ms(job->keep_ms);  // other work before the text is used
    printf("thread %d: at %.2f s asked for %lld and got %.24s\n", n, since_start(),
           static_cast<long long>(job->when), text);
    snprintf(job->got, sizeof job->got, "%.24s", text);
    return nullptr;
}

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    clock_gettime(CLOCK_MONOTONIC, &started);
    atexit(check_stdout);

    if (argc == 2 && strcmp(argv[1], "--r") == 0) {
        use_r = true;
    } else if (argc != 1) {
        fprintf(stderr, "usage: ownbuffer [--r]\n");
        return 2;
    }

    pthread_t tid[nthreads];
    for (int i = 0; i < nthreads; i++) {
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(i + 1));
        int err = pthread_create(&tid[i], nullptr, format_time, arg);
        if (err != 0) {
            // The threads already made end with the process. One may be halfway through a
            // line, and exit's last flush of stdout does not wait for it: that line could come
            // out twice. Holding stdout's lock (flockfile(3)) waits for it and keeps them out.
            fprintf(stderr, "ownbuffer: pthread_create: %s\n", strerror(err));
            flockfile(stdout);
            exit(2);
        }
    }
    for (int i = 0; i < nthreads; i++)
        pthread_join(tid[i], nullptr);

    // Each thread's text against the right one, formatted again here into main's own buffer.
    char right[nthreads][26];
    for (int i = 0; i < nthreads; i++) {
        ctime_r(&jobs[i].when, right[i]);
        right[i][24] = '\0';
    }
    int wrong = 0;
    std::string what;
    for (int i = 0; i < nthreads; i++) {
        if (strcmp(jobs[i].got, right[i]) == 0)
            continue;
        wrong++;
        int whose = -1;
        for (int j = 0; j < nthreads; j++)
            if (j != i && strcmp(jobs[i].got, right[j]) == 0)
                whose = j;
        what += what.empty() ? "" : ", ";
        what += "thread " + std::to_string(i + 1);
        if (whose >= 0)
            what += " printed thread " + std::to_string(whose + 1) + "'s time as its own";
        else
            what += " printed a time nobody asked for";
    }
    if (wrong == 0) {
        printf("each thread printed the time it asked for: none of %d texts overwritten\n", nthreads);
        return 0;
    }
    printf("%s: %d of %d texts overwritten\n", what.c_str(), wrong, nthreads);
    return 1;
}
