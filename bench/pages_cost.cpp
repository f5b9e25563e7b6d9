// What a page of `lcdctl pages THEME --fps N` costs the whole lcdctl process, against the page's
// own work (sampling, drawing and encoding it here, in this process), in one run.
//
// A device that acknowledges everything answers on a pseudo-terminal. lcdctl runs once for each
// rate; the CPU time and voluntary switches of all its threads (/proc/PID/task) are taken over
// a window that leaves out start-up (the imaging module, fontconfig, the theme) and the end.
//
// The yardstick for a rate is the page's own work done by this process at that rate's cadence
// (a page each 100 ms for 10 fps, each second for 1 fps), half-way between lcdctl's pages in the
// same window: the same code in the same conditions, caches gone cold and the CPU's clock lowered
// between pages as they are for lcdctl, on a machine as busy as it is for lcdctl, so that the
// ratio is what lcdctl adds to a page. The same work in a hot loop is printed beside it: a lower
// bound that no process making a page at those rates can reach.
// Usage: pages_cost [LCDCTL [THEME [SYS PROC]]] (SYS and PROC: a machine's trees the sources are
// read from, for lcdctl and for the own work alike), pages_cost --exchange (the exchange alone), or
// pages_cost --device (the device alone). Its scratch folder is made in the working one.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto.h"
#include "device/link.h"
#include "pages/pages.h"
#include "pictures/picture.h"
#include "pty_pair.h"

namespace {

double thread_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double tv_seconds(const timeval &t)
{
    return t.tv_sec + t.tv_usec / 1e6;
}

// Where the sources are read: this machine's, or the trees given.
SourceRoots roots;

// One page as lcdctl's painter makes it, a sample, the drawing and the JPEG, one at a time.
struct OwnPage {
    Theme theme;
    PageRenderer page;
    Sampler sampler;
    std::vector<unsigned char> rgb, jpeg;

    explicit OwnPage(const std::string &theme_name)
    {
        std::string err;
        if (!load_theme(theme_name, &theme, &err) || !page.open(theme, &err)) {
            fprintf(stderr, "pages_cost: %s\n", err.c_str());
            exit(1);
        }
        sampler = Sampler(roots, page.needs());
        for (const std::string &m : page.mounts())
            sampler.watch_mount(m);
        sampler.sample();
    }
    // CPU seconds of this thread for one page.
    double one()
    {
        std::string err;
        double t0 = thread_cpu_seconds();
        page.draw(sampler.sample(), &rgb);
        encode_fitting_jpeg(rgb, kPayloadLen, &jpeg, &err);
        return thread_cpu_seconds() - t0;
    }
};

// Pages as lcdctl's painter makes them, in a hot loop: CPU seconds per page, the least of a few
// rounds.
double own_work(const std::string &theme_name, std::vector<unsigned char> *page_jpeg, double *faults)
{
    const int pages = 100, rounds = 5;
    Theme t;
    std::string err;
    PageRenderer page;
    if (!load_theme(theme_name, &t, &err) || !page.open(t, &err)) {
        fprintf(stderr, "pages_cost: %s\n", err.c_str());
        exit(1);
    }
    Sampler sampler(roots, page.needs());
    for (const std::string &m : page.mounts())
        sampler.watch_mount(m);
    sampler.sample();
    std::vector<unsigned char> rgb, jpeg;
    double best = 1e9;
    *faults = 1e9;
    for (int round = 0; round < rounds; round++) {
        const int n = pages;
        rusage r0, r1;
        getrusage(RUSAGE_THREAD, &r0);
        double t0 = thread_cpu_seconds();
        for (int i = 0; i < n; i++) {
            page.draw(sampler.sample(), &rgb);
            encode_fitting_jpeg(rgb, kPayloadLen, &jpeg, &err);
        }
        best = std::min(best, (thread_cpu_seconds() - t0) / n);
        getrusage(RUSAGE_THREAD, &r1);
        *faults = std::min(*faults, static_cast<double>(r1.ru_minflt - r0.ru_minflt) / n);
    }
    *page_jpeg = jpeg;
    return best;
}

// The device: acknowledges every command, counts the pictures.
struct Responder {
    PtyPair line;
    std::atomic<long> pictures{0};
    std::mutex m;
    std::condition_variable arrived;  // a picture
    std::atomic<bool> stop{false};
    std::thread th;

    bool start()
    {
        if (!pty_open(&line))
            return false;
        th = std::thread([this] { run(); });
        return true;
    }
    ~Responder()
    {
        stop = true;
        if (th.joinable())
            th.join();
        pty_close(&line);
    }
    void run()
    {
        const LinkSettings link = default_link_settings();
        std::vector<unsigned char> frame(kFrameLen), block(kPayloadLen);
        while (!stop) {
            pollfd p{line.master, POLLIN, 0};
            if (poll(&p, 1, 100) != 1 ||
                fd_read_exact(line.master, frame.data(), frame.size(), 2000) != frame.size())
                continue;
            unsigned char *plain = nullptr;
            int len = kFrameLen;
            if (des_decode(1, link.key, 8, link.key, frame.data(), &plain, &len) != 0)
                continue;
            std::vector<unsigned char> f(plain, plain + len);
            free(plain);
            f.resize(kPlainLen, 0);
            if (command_has_payload(f[0]) &&
                fd_read_exact(line.master, block.data(), block.size(), 5000) != block.size())
                continue;
            if (f[0] == kCmdShowImage) {
                std::lock_guard<std::mutex> l(m);
                pictures++;
                arrived.notify_all();
            }
            if (f[0] == kCmdDiscard)
                continue;
            std::vector<unsigned char> reply(kReplyLen, 0);
            reply[0] = f[0];
            reply[1] = kStatusOk;
            memcpy(reply.data() + 2, f.data() + 4, 4);
            fd_write_all(line.master, reply.data(), reply.size(), 5000);
        }
    }
};

// One page's exchange from this thread (the device's side is on its own thread): CPU seconds,
// the least of a few rounds.
double exchange_work(const std::vector<unsigned char> &jpeg, double *switches)
{
    Responder dev;
    if (!dev.start())
        exit(1);
    int fd = open(dev.line.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        exit(1);
    termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    const LinkSettings link = default_link_settings();
    double best = 1e9;
    *switches = 1e9;
    uint32_t tag = 1;
    for (int round = 0; round < 5; round++) {
        const int n = 50;
        rusage r0, r1;
        getrusage(RUSAGE_THREAD, &r0);
        double t0 = thread_cpu_seconds();
        for (int i = 0; i < n; i++) {
            Reply r;
            std::string err;
            if (host_transact(fd, link, kCmdShowImage, tag++, image_args(static_cast<int32_t>(jpeg.size())), &jpeg,
                              5000, &r, &err) != kTransactOk) {
                fprintf(stderr, "pages_cost: exchange: %s\n", err.c_str());
                exit(1);
            }
        }
        best = std::min(best, (thread_cpu_seconds() - t0) / n);
        getrusage(RUSAGE_THREAD, &r1);
        *switches = std::min(*switches, static_cast<double>(r1.ru_nvcsw - r0.ru_nvcsw) / n);
    }
    close(fd);
    return best;
}

// CPU seconds on and voluntary switches of every thread of pid now, from /proc; each thread's
// too, by thread id (the main thread, which sends, has the process's id).
struct Threads {
    double cpu = 0;
    long voluntary = 0;
    std::map<long, std::pair<double, long>> each;
};

Threads threads_of(pid_t pid)
{
    Threads t;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return t;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = dir + "/" + e->d_name;
        auto &mine = t.each[atol(e->d_name)];
        unsigned long long ns = 0;
        if (FILE *f = fopen((task + "/schedstat").c_str(), "r")) {
            if (fscanf(f, "%llu", &ns) == 1)
                mine.first = ns / 1e9;
            fclose(f);
        }
        if (FILE *f = fopen((task + "/status").c_str(), "r")) {
            char line[256];
            long v = 0;
            while (fgets(line, sizeof line, f))
                if (sscanf(line, "voluntary_ctxt_switches: %ld", &v) == 1)
                    mine.second = v;
            fclose(f);
        }
        t.cpu += mine.first;
        t.voluntary += mine.second;
    }
    closedir(d);
    return t;
}

struct Run {
    long pages = 0;
    double cpu = 0;  // seconds, all threads, over the window
    long voluntary = 0;
    double whole = 0;  // getrusage's user + system seconds of the whole run, start-up included
    long all_pages = 0;
    std::string by_thread;  // each thread's share a page, the main one first
    double paced = 0;  // own work a page, done here half-way between lcdctl's pages in the window
    long paced_pages = 0;
};

// lcdctl pages for seconds; its threads are read from /proc after the first 2.5 s and 0.5 s
// before its end, so that start-up and end are left out of the figures a page.
Run run_lcdctl(const char *lcdctl, const std::string &theme, const char *fps, int seconds, OwnPage *own)
{
    Responder dev;
    if (!dev.start()) {
        fprintf(stderr, "pages_cost: no pseudo-terminal\n");
        exit(1);
    }
    char *cwd = getcwd(nullptr, 0);
    const std::string dir = std::string(cwd != nullptr ? cwd : ".") + "/pages_cost." + std::to_string(getpid());
    free(cwd);
    mkdir(dir.c_str(), 0700);
    const std::string secs = std::to_string(seconds);
    fflush(stdout);  // else the child's freopen writes this process's lines again
    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("XDG_STATE_HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        if (!freopen("/dev/null", "w", stdout))
            _exit(127);
        if (roots.sys != "/sys" || roots.proc != "/proc")
            execl(lcdctl, lcdctl, "--port", dev.line.path.c_str(), "pages", theme.c_str(), "--fps", fps, "--seconds",
                  secs.c_str(), "--sys", roots.sys.c_str(), "--proc", roots.proc.c_str(), nullptr);
        else
            execl(lcdctl, lcdctl, "--port", dev.line.path.c_str(), "pages", theme.c_str(), "--fps", fps, "--seconds",
                  secs.c_str(), nullptr);
        _exit(127);
    }
    usleep(2500 * 1000);
    const long pages_a = dev.pictures;
    const Threads a = threads_of(pid);
    // The yardstick: a page of own work half a period after each of lcdctl's pages arrives, so
    // that it has the same cadence and the same machine as lcdctl's, and never runs beside them.
    const auto half = std::chrono::microseconds(static_cast<long long>(5e5 / atof(fps)));
    const auto window_end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds - 3);
    double paced = 0;
    long paced_pages = 0, seen = pages_a;
    for (;;) {
        std::unique_lock<std::mutex> l(dev.m);
        if (!dev.arrived.wait_until(l, window_end, [&] { return dev.pictures > seen; }))
            break;
        seen = dev.pictures;
        l.unlock();
        if (std::chrono::steady_clock::now() + 2 * half > window_end)
            continue;
        std::this_thread::sleep_for(half);
        paced += own->one();
        paced_pages++;
    }
    std::this_thread::sleep_until(window_end);
    const long pages_b = dev.pictures;
    const Threads b = threads_of(pid);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "pages_cost: lcdctl pages exited with %d\n", status);
        exit(1);
    }
    Run r;
    r.pages = pages_b - pages_a;
    r.cpu = b.cpu - a.cpu;
    r.voluntary = b.voluntary - a.voluntary;
    r.whole = tv_seconds(ru.ru_utime) + tv_seconds(ru.ru_stime);
    r.all_pages = dev.pictures;
    r.paced = paced_pages > 0 ? paced / paced_pages : 0;
    r.paced_pages = paced_pages;
    for (const auto &[tid, now] : b.each) {
        auto was = a.each.find(tid);
        const double cpu = now.first - (was == a.each.end() ? 0 : was->second.first);
        const long vol = now.second - (was == a.each.end() ? 0 : was->second.second);
        if (r.pages <= 0 || (cpu <= 0 && vol <= 0))
            continue;
        char part[96];
        snprintf(part, sizeof part, "%s%s %.3f ms %.1f switches", r.by_thread.empty() ? "" : ", ",
                 tid == pid ? "main (sends)" : "thread", cpu * 1e3 / r.pages, static_cast<double>(vol) / r.pages);
        r.by_thread += part;
    }
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0) {
        // left behind in /tmp: harmless
    }
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--device") == 0) {
        // Only the device, for looking at lcdctl with perf or strace: its port, then until a line.
        Responder dev;
        if (!dev.start())
            return 1;
        printf("%s\n", dev.line.path.c_str());
        fflush(stdout);
        getchar();
        return 0;
    }
    const char *lcdctl = argc > 1 && argv[1][0] != '-' ? argv[1] : LCDCTL_PATH;
    const std::string theme = argc > 2 ? argv[2] : "system";
    if (argc > 4) {
        roots.sys = argv[3];
        roots.proc = argv[4];
    }
    std::vector<unsigned char> jpeg;
    double own_faults = 0;
    const double own = own_work(theme, &jpeg, &own_faults);
    double exchange_switches = 0;
    const double exchange = exchange_work(jpeg, &exchange_switches);
    if (argc > 1 && strcmp(argv[1], "--exchange") == 0) {
        // The exchange alone, for work on the link.
        printf("exchange (%zu bytes) %.3f ms CPU %.1f voluntary switches\n", jpeg.size(), exchange * 1e3,
               exchange_switches);
        return 0;
    }
    printf("A page of lcdctl pages %s%s, the whole process (all its threads) against the page's own work\n",
           theme.c_str(), argc > 4 ? (" (sources from " + roots.sys + " and " + roots.proc + ")").c_str() : "");
    printf("  own work (sample, draw, encode), hot loop  %6.3f ms CPU  %5.1f page faults\n", own * 1e3, own_faults);
    printf("  its exchange alone (%zu bytes)          %6.3f ms CPU  %5.2f x the hot loop  %5.1f voluntary switches"
           "  (a thread sending to the device's)\n",
           jpeg.size(), exchange * 1e3, exchange / own, exchange_switches);
    struct Rate {
        const char *fps;
        int seconds;
        const char *cadence;
    };
    OwnPage paced(theme);
    for (const Rate &rate : {Rate{"10", 12, "100 ms"}, Rate{"1", 25, "second"}}) {
        Run r = run_lcdctl(lcdctl, theme, rate.fps, rate.seconds, &paced);
        if (r.pages <= 0 || r.paced_pages <= 0) {
            fprintf(stderr, "pages_cost: no pages at %s fps\n", rate.fps);
            return 1;
        }
        const double per = r.cpu / r.pages;
        printf("  at %2s fps: own work a page each %s, half-way between lcdctl's pages  %6.3f ms CPU  %5.2f x the hot "
               "loop  (%ld pages)\n",
               rate.fps, rate.cadence, r.paced * 1e3, r.paced / own, r.paced_pages);
        printf("             lcdctl %6.3f ms CPU a page  %5.2f x own work at its cadence  (%5.2f x the hot loop)"
               "  %5.1f voluntary switches a page  (%ld pages; the whole run, start-up included, %5.3f ms a page)\n",
               per * 1e3, per / r.paced, per / own, static_cast<double>(r.voluntary) / r.pages, r.pages,
               r.all_pages > 0 ? r.whole * 1e3 / r.all_pages : 0.0);
        printf("             by thread: %s\n", r.by_thread.c_str());
    }
    printf("  aim: within 1.5 x own work at the same cadence\n");
    return 0;
}
