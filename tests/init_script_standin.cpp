// A stand-in mainapp for the init script's tests. What it does is written at the end of its own
// file, so that each copy of it is a program with a behaviour of its own (and a content of its
// own, as the init script compares copies): a last line
//
//     standin TAG ACTION [ARG...]
//
// with ACTION one of
//     link              writes "init_tty done!", as mainapp does once it has opened the host
//                       link, then runs until it is stopped
//     exit N            ends at once with status N
//     crash SECONDS     writes "init_tty done!", then dies of SIGSEGV after SECONDS
//     hang              runs until it is stopped, writing nothing
//     flood RATE SECONDS  writes "init_tty done!", then log lines at RATE bytes per second for
//                       SECONDS, then "flood done", then runs until it is stopped
//     answer SECONDS    writes "init_tty done!", then counts answers in the watcher's heartbeat
//                       file ($MAINAPP_RUN/mainapp.answers) twice a second for SECONDS (0: for
//                       ever), as mainapp does while a host talks to it, then runs on silent
//     away              opens the host link ($MAINAPP_LINK), forks a child that keeps it open
//                       and runs on in a session of its own, and ends at once
//     killgroup         writes "init_tty done!", then kills its own process group
//     killparent        writes "init_tty done!", then kills its parent and runs on
//     spoil             empties the watcher's good copy ($MAINAPP_KEEP/mainapp), then as link
// Each start appends "TAG PID" to the file named by STANDIN_RUNS, when set.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace {

std::string trailer()
{
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    off_t end = lseek(fd, 0, SEEK_END);
    off_t from = end > 512 ? end - 512 : 0;
    char buf[512];
    ssize_t n = pread(fd, buf, sizeof buf, from);
    close(fd);
    if (n <= 0)
        return "";
    std::string tail(buf, static_cast<size_t>(n));
    size_t at = tail.rfind("\nstandin ");
    if (at == std::string::npos)
        return "";
    std::string line = tail.substr(at + 9);
    return line.substr(0, line.find('\n'));
}

void sleep_for(double seconds)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (nanosleep(&ts, &ts) != 0) {
    }
}

[[noreturn]] void run_forever()
{
    for (;;)
        pause();
}

void link_opened()
{
    std::printf("init_tty done!\n");
    std::fflush(stdout);
}

} // namespace

int main()
{
    std::string line = trailer();
    char tag[64] = "", action[64] = "";
    double a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%63s %63s %lf %lf", tag, action, &a, &b) < 2) {
        std::fprintf(stderr, "standin: no behaviour at the end of the program\n");
        return 100;
    }
    if (const char *runs = std::getenv("STANDIN_RUNS")) {
        int fd = open(runs, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        std::string rec = std::string(tag) + " " + std::to_string(getpid()) + "\n";
        if (fd >= 0 && write(fd, rec.data(), rec.size()) < 0) {
        }
        if (fd >= 0)
            close(fd);
    }
    if (std::strcmp(action, "link") == 0) {
        link_opened();
        run_forever();
    }
    if (std::strcmp(action, "exit") == 0)
        return static_cast<int>(a);
    if (std::strcmp(action, "crash") == 0) {
        link_opened();
        sleep_for(a);
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        return 101;
    }
    if (std::strcmp(action, "hang") == 0)
        run_forever();
    if (std::strcmp(action, "answer") == 0) {
        link_opened();
        const char *run = std::getenv("MAINAPP_RUN");
        std::string path = std::string(run ? run : "/nonexistent") + "/mainapp.answers";
        for (long n = 1; a <= 0 || n <= static_cast<long>(a * 2); n++) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            char text[32];
            int len = std::snprintf(text, sizeof text, "%020ld\n", n);
            if (fd >= 0 && pwrite(fd, text, static_cast<size_t>(len), 0) < 0) {
            }
            if (fd >= 0)
                close(fd);
            sleep_for(0.5);
        }
        run_forever();
    }
    if (std::strcmp(action, "away") == 0) {
        const char *link = std::getenv("MAINAPP_LINK");
        int fd = link ? open(link, O_RDWR | O_CREAT, 0644) : -1;
        if (fork() == 0) {
            // A session of its own: out of reach of its group's end.
            setsid();
            (void)fd;
            run_forever();
        }
        return 0;
    }
    if (std::strcmp(action, "killgroup") == 0) {
        link_opened();
        kill(0, SIGKILL);
        run_forever();
    }
    if (std::strcmp(action, "killparent") == 0) {
        link_opened();
        kill(getppid(), SIGKILL);
        run_forever();
    }
    if (std::strcmp(action, "spoil") == 0) {
        const char *keep = std::getenv("MAINAPP_KEEP");
        if (keep && truncate((std::string(keep) + "/mainapp").c_str(), 100) != 0) {
        }
        link_opened();
        run_forever();
    }
    if (std::strcmp(action, "flood") == 0) {
        link_opened();
        // One "DES CBC DECODE ERROR" line per 512 bytes of garbage from the host, at the given
        // rate, in writes of about 4 KiB, each followed by the pause that keeps the rate.
        const std::string err = "DES CBC DECODE ERROR\n";
        std::string chunk;
        while (chunk.size() + err.size() <= 4096)
            chunk += err;
        double total = a * b;
        for (double sent = 0; sent < total; sent += static_cast<double>(chunk.size())) {
            if (write(1, chunk.data(), chunk.size()) < 0)
                return 102;
            sleep_for(static_cast<double>(chunk.size()) / a);
        }
        std::printf("flood done\n");
        std::fflush(stdout);
        run_forever();
    }
    std::fprintf(stderr, "standin: unknown action %s\n", action);
    return 100;
}
