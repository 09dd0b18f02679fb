// firstspawn: start one thread and let it print its own identifier.
//
// A thread runs on its own as soon as pthread_create has made it, while main goes on.
// Nothing here waits for the thread: main only sleeps one second, which gives the thread
// time to print, then prints the process id and returns, ending the process.
//
//   $ ./firstspawn
//   I'm thread, Thread_ID = 140685698643648
//   I am main, my pid = 19642                       (1 s later)
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

void *tfn([[maybe_unused]] void *arg)
{
    printf("I'm thread, Thread_ID = %lu\n", static_cast<unsigned long>(pthread_self()));
    return nullptr;
}

int main()
{
    pthread_t tid;

    // Unchecked: if no thread is made, only main's line comes out.
    pthread_create(&tid, nullptr, tfn, nullptr);

    // The only thing that keeps the process alive until the thread has printed.
    sleep(1);
    printf("I am main, my pid = %d\n", getpid());
    return 0;  // ends the process; the thread is never joined
}
