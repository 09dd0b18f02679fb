// sleepcost: what one usleep(10) really costs on this machine, the pause mapclone makes
// after every byte. A sleep lasts at least what it asks for, plus the time the kernel takes
// to wake the thread, plus up to the thread's timer slack: the kernel may delay the wake-up
// by that much to group it with other timers (50 us by default, PR_SET_TIMERSLACK in
// prctl(2)). mapclone's workers ask for the least slack, 1 ns; so does the first line here.
// Prints the mean cost in microseconds of COUNT pauses with a slack of 1 ns, then with the
// default slack:
//
//   $ sleepcost 20000
//   slack 1 ns: 31.9 us
//   slack default: 82.6 us
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The mean wall time of one usleep(10), over count of them in a row.
double mean_pause(long count)
{
    const double start = now();
    for (long i = 0; i < count; i++)
        usleep(10);
    return (now() - start) / static_cast<double>(count);
}

int main(int argc, char *argv[])
{
    const long count = argc > 1 ? atol(argv[1]) : 20000;
    if (count < 1) {
        fputs("usage: sleepcost [count]\n", stderr);
        return 2;
    }
    const long default_slack = prctl(PR_GET_TIMERSLACK);
    prctl(PR_SET_TIMERSLACK, 1);
    printf("slack 1 ns: %.1f us\n", mean_pause(count) * 1e6);
    prctl(PR_SET_TIMERSLACK, default_slack);
    printf("slack default: %.1f us\n", mean_pause(count) * 1e6);
    return 0;
}
