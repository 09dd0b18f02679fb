// freespawn: a thread made detached through its creation attributes cannot be joined.
//
// The program creates one detached thread and tries to join it straight away, while the
// thread is still alive. The join fails, the program prints why and exits with status 1.
//
// Never join a detached thread. POSIX leaves pthread_join undefined whenever the thread is
// not joinable, alive or not; glibc happens to notice while the thread still exists and
// returns EINVAL, which is what this program shows. Once a detached thread has ended, its
// identifier must not be handed to the threads library at all.
//
//   $ ./freespawn
//   pthread_join error:Invalid argument
//   $ echo $?
//   1
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The thread must not end before the join attempt: once a detached thread has ended its
// tid names nothing (it may even name a new thread) and must not be used. So it waits
// here until main has made the attempt; then the attempt always meets a live thread, where
// glibc reliably reports EINVAL, whichever thread the scheduler runs first.
sem_t gate;

// At exit: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "freespawn: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "freespawn: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

void *thrd_func(void *arg)
{
    (void)arg;
    sem_wait(&gate);
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(77)));
}

int main()
{
    pthread_t tid;
    int ret;
    pthread_attr_t attr;

    atexit(check_stdout);

    sem_init(&gate, 0, 0);
    ret = pthread_attr_init(&attr);
    if (ret != 0) {
        fprintf(stderr, "pthread_init error:%s\n", strerror(ret));
        exit(1);
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ret = pthread_create(&tid, &attr, thrd_func, nullptr);
    if (ret != 0) {
        fprintf(stderr, "pthread_create error:%s\n", strerror(ret));
        exit(1);
    }

    ret = pthread_join(tid, nullptr);  // not joinable: undefined by POSIX, EINVAL from glibc
    sem_post(&gate);                   // the attempt is over: the thread may end
    if (ret != 0) {
        fprintf(stderr, "pthread_join error:%s\n", strerror(ret));
        exit(1);
    }
    printf("---------------------join ret = %d\n", ret);
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(1)));
}
