// spawnlimit: how many threads fit in one process?
//
// The main thread creates threads with default attributes, back to back, each of which
// only sleeps, until a creation fails. After each success it prints how many threads the
// process holds, itself included; at the failure it prints why and returns 0.
//
// Each thread gets a stack of the default size (the stack limit, ulimit -s, often 8 MiB),
// mapped by the threads library with a guard page below it. Under an address-space limit
// it is the room these mappings take that ends the run; without one, the system's limits
// on threads and process ids do.
//
// It takes every thread the machine allows, and the machine's pids with them: always run
// it under a bound, for instance an address-space limit in a subshell:
//
//   $ (ulimit -v 1048576; ./spawnlimit) | tail -n 3
//   ---------127
//   ---------128
//   Resource temporarily unavailable
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// At exit: lines that never got out must not pass for success. A long run fills the
// buffer many times, so a write may have failed long before this last flush.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "spawnlimit: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "spawnlimit: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

void *tfn(void *arg)
{
    (void)arg;
    for (;;)
        sleep(1);
}

int main()
{
    pthread_t tid;
    int ret;
    int count = 1;  // the main thread

    atexit(check_stdout);

    for (;;) {
        // Default attributes: each thread is joinable and reserves the default stack size.
        ret = pthread_create(&tid, nullptr, tfn, nullptr);
        if (ret != 0) {
            printf("%s\n", strerror(ret));
            break;
        }
        count++;
        printf("---------%d\n", count);
    }
    return 0;  // ends the process, and with it every sleeping thread
}
