// reapfive: five threads joined in the order they were made.
//
// Threads are counted from 1, as they print themselves: thread k is the k-th one created
// and gets index k - 1, the number main prints in its "-------i 's ret" lines. Thread k
// sleeps k - 1 seconds, so the threads end a second apart, and main, joining them in
// order, prints each result as soon as it arrives. The result is the value of the shared
// var as the thread ends: thread 2 sets it to 333, prints only "var = 333" (there is no
// "I'm 2th" line) and returns it; thread 4 sets it to 777; threads 1, 3 and 5 just read it
// and print "I'm kth pthread" with it; all but thread 2 end with pthread_exit. After the
// last join main prints var and stays 5 more seconds before it ends.
//
// What the threads read rests on the one-second spacing: a sleep makes the order of the
// stores and loads all but certain, it does not guarantee it. main's last read is on firmer
// ground: pthread_join synchronises memory, so once main has joined threads 2 and 4 it sees
// the later of their two stores, never an older value. That the later one is thread 4's 777
// still rests on the spacing: nothing orders thread 2's store before thread 4's.
//
//   $ ./reapfive
//   I'm 1th pthread, pthread_id = 140165823620800      (at once)
//    var = 100
//   -------0 's ret = 100
//   var = 333                                          (1 s)
//   -------1 's ret = 333
//   I'm 3th pthread, pthread_id = 140165806835392      (2 s)
//    var = 333
//   -------2 's ret = 333
//   I'm 4th pthread, pthread_id = 140165798442688      (3 s)
//    var = 777
//   -------3 's ret = 777
//   I'm 5th pthread, pthread_id = 140165790049984      (4 s)
//    var = 777
//   -------4 's ret = 777
//   I'm main pthread tid = 140165823625024	 var = 777
//                                                      (ends at 9 s)
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Threads 2 and 4 write var while others may read it: an atomic, so that this is no data
// race. Relaxed gives no order between threads: the one-second spacing makes the expected
// values all but certain, and main's joins make its last read see the later of the stores.
std::atomic<int> var{100};

// At exit: lines that never got out must not pass for success.
void check_stdout()
{
    int err = fflush(stdout) == 0 ? 0 : errno;
    if (err == 0 && !ferror(stdout))
        return;
    if (err != 0)
        fprintf(stderr, "reapfive: write error: %s\n", strerror(err));
    else  // an earlier write failed, and its errno is gone
        fprintf(stderr, "reapfive: write error\n");
    _exit(1);  // not exit: calling it from an atexit handler is undefined
}

void *tfn(void *arg)
{
    int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));

    sleep(i);
    if (i == 1) {  // thread 2
        var.store(333, std::memory_order_relaxed);
        int v = var.load(std::memory_order_relaxed);
        printf("var = %d\n", v);
        return reinterpret_cast<void *>(static_cast<intptr_t>(v));  // returning hands v over...
    }
    if (i == 3)  // thread 4
        var.store(777, std::memory_order_relaxed);

    int v = var.load(std::memory_order_relaxed);
    printf("I'm %dth pthread, pthread_id = %lu\n var = %d\n", i + 1,
           static_cast<unsigned long>(pthread_self()), v);
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(v)));  // ...as pthread_exit does
}

int main()
{
    pthread_t tid[5];
    void *ret[5];
    int i;

    atexit(check_stdout);

    for (i = 0; i < 5; i++) {
        int err = pthread_create(&tid[i], nullptr, tfn, reinterpret_cast<void *>(static_cast<intptr_t>(i)));
        if (err != 0) {
            // Never join or report a thread that does not exist; exit ends the others.
            fprintf(stderr, "pthread_create error:%s\n", strerror(err));
            exit(1);
        }
    }

    // The thread with index i ends about i seconds after the start, so each join is
    // answered in turn, and a thread's lines always come before main's line for it.
    for (i = 0; i < 5; i++) {
        pthread_join(tid[i], &ret[i]);
        printf("-------%d 's ret = %d\n", i, static_cast<int>(reinterpret_cast<intptr_t>(ret[i])));
    }
    printf("I'm main pthread tid = %lu\t var = %d\n", static_cast<unsigned long>(pthread_self()),
           var.load(std::memory_order_relaxed));

    sleep(i);  // i is 5 after the loop
    return 0;
}
