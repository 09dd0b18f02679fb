// finishkinds: three of the four ways a thread ends, and what its joiner receives.
//
// Thread 1 returns 111 from its start routine, thread 2 hands 222 to pthread_exit, and
// thread 3 spins until main cancels it after three seconds; its join then delivers the
// marker PTHREAD_CANCELED instead of a value of the thread's own. main runs them one after
// another and prints the exit code each join delivered.
//
// The fourth way is not shown here: any thread calling exit (or main returning, which
// calls exit) ends every thread of the process at once; suddenstop shows that one.
//
// PTHREAD_CANCELED is a special pointer value; POSIX fixes no number for it. glibc defines
// it as ((void *) -1), which is why the program, printing the pointer as a number like the
// others, prints -1. The proper test is tret == PTHREAD_CANCELED, not a comparison with -1.
//
//   $ ./finishkinds
//   thread 1 returning
//   thread 1 exit code = 111
//
//   thread 2 exiting
//   thread 2 exit code = 222
//
//   thread 3 exit code = -1                  (after 3 s)
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A thread-library call returns its error number instead of setting errno.
[[noreturn]] void err_thr(int err, const char *msg)
{
    fprintf(stderr, "%s:%s\n", msg, strerror(err));
    exit(1);
}

// At exit: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "finishkinds: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "finishkinds: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

void *tfn1([[maybe_unused]] void *arg)
{
    puts("thread 1 returning");
    return reinterpret_cast<void *>(static_cast<intptr_t>(111));
}

void *tfn2([[maybe_unused]] void *arg)
{
    puts("thread 2 exiting");
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(222)));
}

void *tfn3([[maybe_unused]] void *arg)
{
    // Cancelability stays enabled and deferred, so a cancel request takes effect only
    // at a cancellation point: pthread_testcancel is the only one in this loop.
    for (;;)
        pthread_testcancel();
}

int main()
{
    pthread_t tid;
    void *tret = nullptr;
    int err;

    atexit(check_stdout);

    // A thread that could not be made must never be joined or cancelled: stop instead.
    err = pthread_create(&tid, nullptr, tfn1, nullptr);
    if (err != 0)
        err_thr(err, "pthread_create error");
    pthread_join(tid, &tret);
    printf("thread 1 exit code = %d\n\n", static_cast<int>(reinterpret_cast<intptr_t>(tret)));

    err = pthread_create(&tid, nullptr, tfn2, nullptr);
    if (err != 0)
        err_thr(err, "pthread_create error");
    pthread_join(tid, &tret);
    printf("thread 2 exit code = %d\n\n", static_cast<int>(reinterpret_cast<intptr_t>(tret)));

    err = pthread_create(&tid, nullptr, tfn3, nullptr);
    if (err != 0)
        err_thr(err, "pthread_create error");
    sleep(3);
    pthread_cancel(tid);
    // Returns once tfn3 has acted on the request; tret then holds PTHREAD_CANCELED,
    // which replaces the 222 of the join before. Printed as a number it shows glibc's
    // value, -1; a program that must know would test tret == PTHREAD_CANCELED.
    pthread_join(tid, &tret);
    printf("thread 3 exit code = %d\n", static_cast<int>(reinterpret_cast<intptr_t>(tret)));
    return 0;
}
