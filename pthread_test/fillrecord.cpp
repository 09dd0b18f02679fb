// fillrecord: a thread fills in a record that its creator provides.
//
// main allocates an exit_t and hands its address to the thread as the start argument;
// the thread fills in the fields and passes the same address back to pthread_exit.
// main receives it through pthread_join, prints the fields, frees the record and ends
// its own thread with pthread_exit(1). It is the last thread by then, so the process
// ends at once, with status 0 whatever main's thread handed to pthread_exit.
//
//   $ ./fillrecord; echo status $?
//   ch = m, var = 200, str = my thread
//   status 0
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct exit_t {
    char ch;
    int var;
    char str[64];
};

[[noreturn]] void err_sys(const char *msg)
{
    perror(msg);
    exit(1);
}

// At exit, also the one that comes as the last thread ends: lines that never got out
// must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "fillrecord: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "fillrecord: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

void *thrd_func(void *arg)
{
    exit_t *retvar = static_cast<exit_t *>(arg);

    retvar->ch = 'm';
    retvar->var = 200;
    memcpy(retvar->str, "my thread", sizeof "my thread");  // the NUL included
    pthread_exit(retvar);  // the caller's own record, handed back
}

int main()
{
    pthread_t tid;
    void *tret;

    atexit(check_stdout);

    exit_t *retval = static_cast<exit_t *>(malloc(sizeof(exit_t)));
    if (retval == nullptr)
        err_sys("malloc");

    int ret = pthread_create(&tid, nullptr, thrd_func, retval);
    if (ret != 0) {
        fprintf(stderr, "pthread_create error:%s\n", strerror(ret));
        exit(1);
    }

    // Until the join only the thread touches the record; the join orders its stores
    // before our reads.
    pthread_join(tid, &tret);
    retval = static_cast<exit_t *>(tret);

    printf("ch = %c, var = %d, str = %s\n", retval->ch, retval->var, retval->str);
    free(retval);

    // Nobody collects this 1. As the last thread ends, the process ends as if by exit(0),
    // which also writes out the line above if stdout is a file or a pipe.
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(1)));
}
