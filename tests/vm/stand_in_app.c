/* Stand-ins for an application update that fails on the board, built static so that they run
 * on the emulated board without its C library: STAND_IN_EXIT ends at once with status 3,
 * STAND_IN_CRASH dies of SIGSEGV after a second, STAND_IN_HANG runs on without ever opening
 * the host link. */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    printf("stand-in application started\n");
    fflush(stdout);
#if defined(STAND_IN_EXIT)
    return 3;
#elif defined(STAND_IN_CRASH)
    sleep(1);
    raise(SIGSEGV);
    return 1;
#elif defined(STAND_IN_HANG)
    for (;;)
        pause();
#else
#error "one of STAND_IN_EXIT, STAND_IN_CRASH, STAND_IN_HANG"
#endif
}
