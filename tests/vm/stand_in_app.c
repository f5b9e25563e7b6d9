/* Stand-ins for an application update that fails on the board, built static so that they run
 * on the emulated board without its C library. One kind each, chosen when it is built:
 *
 *   STAND_IN_EXIT        ends at once with status 3
 *   STAND_IN_CRASH       dies of SIGSEGV after a second
 *   STAND_IN_HANG        runs on without ever opening the host link
 *   STAND_IN_SILENT      opens the host link, says so as mainapp does, reads it, never answers
 *   STAND_IN_WRONG_KEY   as SILENT, but answers every frame with a reply its host cannot read,
 *                        as an application with another link key would
 *   STAND_IN_HANG_LATER  runs the board's own application (the factory copy), which answers,
 *                        and stops it for good after 15 s
 *   STAND_IN_SPOIL       empties the watcher's good copy and its digest, then as SILENT
 *   STAND_IN_FILL        fills the data partition, then as SILENT
 *   STAND_IN_KILL_GROUP  as SILENT until the link is open, then kills its own process group
 *   STAND_IN_KILL_PARENT as SILENT until the link is open, then kills its parent and reads on
 *   STAND_IN_AWAY        forks a child that opens the link in a session of its own and reads it,
 *                        and ends at once
 *   STAND_IN_CRASH_ON_BYTE  opens the link and dies of SIGSEGV at the first byte from the host
 *   STAND_IN_REBOOT      reboots the board 3 s after it starts, before opening the link
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define LINK "/dev/ttyGS0"

static int open_link(void)
{
    int fd;
    while ((fd = open(LINK, O_RDWR | O_NOCTTY)) < 0)
        sleep(1);
    printf("init_tty done!\n");
    fflush(stdout);
    return fd;
}

static void read_for_ever(int fd)
{
    char buf[4096];
    for (;;) {
        if (read(fd, buf, sizeof buf) <= 0)
            sleep(1);
    }
}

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
#elif defined(STAND_IN_SILENT)
    read_for_ever(open_link());
#elif defined(STAND_IN_WRONG_KEY)
    int fd = open_link();
    unsigned char frame[512], reply[511];
    size_t have = 0;
    unsigned seed = 7;
    for (;;) {
        ssize_t n = read(fd, frame + have, sizeof frame - have);
        if (n <= 0) {
            sleep(1);
            continue;
        }
        have += (size_t)n;
        if (have < sizeof frame)
            continue;
        have = 0;
        for (size_t i = 0; i < sizeof reply; i++)
            reply[i] = (unsigned char)(seed = seed * 1103515245u + 12345u) >> 16;
        if (write(fd, reply, sizeof reply) < 0)
            sleep(1);
    }
#elif defined(STAND_IN_HANG_LATER)
    pid_t app = fork();
    if (app == 0) {
        execl("/usr/lib/mainapp/mainapp", "mainapp", (char *)NULL);
        _exit(127);
    }
    sleep(15);
    kill(app, SIGSTOP);
    printf("stand-in application: the application stopped\n");
    fflush(stdout);
    for (;;)
        pause();
#elif defined(STAND_IN_SPOIL)
    truncate("/usr/data/watcher/mainapp", 0);
    truncate("/usr/data/watcher/mainapp.sha256", 0);
    read_for_ever(open_link());
#elif defined(STAND_IN_FILL)
    int out = open("/usr/data/fill", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    static char block[65536];
    memset(block, 'f', sizeof block);
    while (out >= 0 && write(out, block, sizeof block) > 0) {
    }
    if (out >= 0) {
        fsync(out);
        close(out);
    }
    printf("stand-in application: /usr/data is full\n");
    fflush(stdout);
    read_for_ever(open_link());
#elif defined(STAND_IN_KILL_GROUP)
    open_link();
    sleep(1);
    kill(0, SIGKILL);
    return 1;
#elif defined(STAND_IN_KILL_PARENT)
    int fd = open_link();
    sleep(1);
    kill(getppid(), SIGKILL);
    read_for_ever(fd);
#elif defined(STAND_IN_AWAY)
    if (fork() == 0) {
        setsid();
        read_for_ever(open_link());
    }
    return 0;
#elif defined(STAND_IN_CRASH_ON_BYTE)
    int fd = open_link();
    char b;
    while (read(fd, &b, 1) != 1)
        sleep(1);
    raise(SIGSEGV);
    return 1;
#elif defined(STAND_IN_REBOOT)
    sleep(3);
    /* Only ever on the emulated board (its start-up's own settings file tells it), never a PC. */
    if (access("/etc/vm/board.conf", F_OK) != 0)
        return 2;
    if (system("reboot") != 0)
        return 2;
    for (;;)
        pause();
#else
#error "one kind of stand-in"
#endif
}
