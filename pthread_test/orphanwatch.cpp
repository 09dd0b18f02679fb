// orphanwatch: a thread created detached cannot be joined.
//
// The worker counts down 2, 1, 0, a second apart, and ends a second later. The main thread
// tries to join it once a second while it is alive, and prints what each attempt gave: the
// error number on standard output and its text on standard error. After about three
// seconds the worker is ending or gone, and from then on main makes no more real joins: it
// repeats, once a second and forever, the answer the last real attempt gave. Stop it with
// Ctrl-C. Unlike the other demonstrations it makes no check at exit that its standard
// output got out: it never ends by itself, and the signal that ends it runs no exit handler.
//
// Never join a detached thread. POSIX leaves pthread_join undefined whenever the thread is
// not joinable, alive or not; glibc happens to notice while the thread still exists and
// returns EINVAL, which is what this program shows. Once a detached thread has ended, its
// identifier names nothing (it may even name a new thread), and must not be handed to the
// threads library at all: hence the gate below, which keeps every real join within the
// worker's lifetime.
//
//   $ ./orphanwatch
//   -------------err= 22
//   thread_join error: Invalid argument
//   thread count 2
//   -------------err= 22
//   thread_join error: Invalid argument
//   thread count 1
//   -------------err= 22
//   thread_join error: Invalid argument
//   thread count 0
//   -------------err= 22
//   thread_join error: Invalid argument
//   -------------err= 22
//   thread_join error: Invalid argument
//   ^C
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One token, held by the main thread across each join attempt. The worker takes it
// (for good) before it may end, so it cannot end while an attempt is under way.
sem_t gate;

void *tfn(void *arg)
{
    (void)arg;
    int n = 3;

    while (n--) {
        printf("thread count %d\n", n);
        sleep(1);
    }
    sem_wait(&gate);  // never given back: from now on main makes no join with our tid
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(1)));
}

int main()
{
    pthread_t tid;
    void *tret;
    int err;
    pthread_attr_t attr;

    sem_init(&gate, 0, 0);  // the token starts in main's hands
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    err = pthread_create(&tid, &attr, tfn, nullptr);
    if (err != 0) {  // tid names no thread: there is nothing to join
        fprintf(stderr, "thread_create error: %s\n", strerror(err));
        exit(1);
    }

    // Joining a detached thread is undefined by POSIX; glibc answers EINVAL while the thread
    // exists, but once it has ended its tid names nothing and must not be used at all. So we
    // join only while holding the token, when the worker is still alive; once the worker has
    // taken the token it is ending or gone, and each later round repeats what the last real
    // attempt gave (EINVAL: the thread is not joinable) without calling the library.
    bool held = true;
    for (;;) {
        if (held) {
            err = pthread_join(tid, &tret);
            sem_post(&gate);  // the token goes back: the worker may take it and end
        }
        printf("-------------err= %d\n", err);
        if (err != 0)
            fprintf(stderr, "thread_join error: %s\n", strerror(err));
        else
            fprintf(stderr, "thread exit code %d\n", static_cast<int>(reinterpret_cast<intptr_t>(tret)));
        sleep(1);
        held = sem_trywait(&gate) == 0;  // fails once the worker has taken the token
    }
}
