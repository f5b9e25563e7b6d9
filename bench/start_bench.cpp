// What a command costs lcdctl from its start to its exit, against a minimal C client of the wire
// doing the same exchange (bench/minimal_client.c), in one run and against the same simulated
// device. Each iteration starts the program and waits for it; the time is the
// wall time, the counter cpu_ms the program's own CPU time (user and system) per run. The table
// at the end sets each against the minimal client.
//
// Aims: --version, version, brightness and rotate within 1.3 x the minimal client, status and
// list within 2 x, show of a 400x400 JPEG within 3 x; show of a progressive JPEG, the cost of a
// picture that lcdctl's imaging module prepares, is beside them. The counter faults is the
// program's minor page faults per run.
//
// Usage: start_bench [benchmark options]  (runs in a scratch folder it makes in the working one)
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

namespace {

std::string scratch;  // the scratch folder: the simulator's root, the picture, lcdctl's state
std::string port;     // the simulator's host port

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "start_bench: %s\n", what.c_str());
    exit(1);
}

long last_faults;  // the minor page faults of the last run

// Runs argv to its end with output to /dev/null. Returns its exit status; *cpu_s gets its CPU time.
int run(const std::vector<std::string> &argv, double *cpu_s)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> av;
        for (const std::string &a : argv)
            av.push_back(const_cast<char *>(a.c_str()));
        av.push_back(nullptr);
        execv(av[0], av.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru = {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid)
        die("cannot run " + argv[0]);
    last_faults = ru.ru_minflt;
    *cpu_s = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BM_start(benchmark::State &state, std::vector<std::string> argv)
{
    double cpu = 0, faults = 0;
    for (auto _ : state) {
        double c = 0;
        if (run(argv, &c) != 0) {
            state.SkipWithError(("failed: " + argv[0] + " " + argv.back()).c_str());
            break;
        }
        cpu += c;
        faults += last_faults;
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
    state.counters["faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
}

// A 400x400 JPEG of colour bands: baseline, as a picture made for the screen, or progressive,
// which lcdctl must decode and encode again (with the imaging module).
void write_picture(const std::string &path, bool progressive)
{
    std::vector<unsigned char> rgb(400 * 400 * 3);
    for (int y = 0; y < 400; y++)
        for (int x = 0; x < 400; x++) {
            unsigned char *p = &rgb[(size_t(y) * 400 + x) * 3];
            p[0] = static_cast<unsigned char>(x * 255 / 399);
            p[1] = static_cast<unsigned char>(y * 255 / 399);
            p[2] = static_cast<unsigned char>((x ^ y) & 0xff);
        }
    tjhandle tj = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    if (tj == nullptr || tjCompress2(tj, rgb.data(), 400, 0, 400, TJPF_RGB, &jpeg, &size, TJSAMP_420, 85,
                                    progressive ? TJFLAG_PROGRESSIVE : 0) != 0)
        die("cannot encode the picture");
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(jpeg, 1, size, f) != size || fclose(f) != 0)
        die("cannot write " + path);
    tjFree(jpeg);
    tjDestroy(tj);
}

pid_t start_simulator()
{
    pid_t pid = fork();
    if (pid == 0) {
        std::string out = scratch + "/lcdsim.out";
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::string state = scratch + "/sim";
        execl(LCDSIM_PATH, LCDSIM_PATH, "--root", state.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    port = scratch + "/sim/host-port";
    // Up once the minimal client gets its answer.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        double cpu;
        struct stat st;
        if (stat(port.c_str(), &st) == 0 && run({MINIMAL_CLIENT_PATH, port}, &cpu) == 0)
            return pid;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGTERM);
            die("the simulator did not answer within 30 s (see " + scratch + "/lcdsim.out)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The medians (or the single runs) of wall time and CPU, by benchmark name.
struct Figures {
    double wall_ms = 0, cpu_ms = 0, faults = 0;
};

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median)
                continue;
            std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            if (median || figures.count(name) == 0) {
                Figures &f = figures[name];
                f.wall_ms = r.GetAdjustedRealTime() / 1e6 * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1);
                auto c = r.counters.find("cpu_ms");
                f.cpu_ms = c == r.counters.end() ? 0 : double(c->second);
                auto pf = r.counters.find("faults");
                f.faults = pf == r.counters.end() ? 0 : double(pf->second);
            }
        }
    }
    std::map<std::string, Figures> figures;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    char tmpl[] = "start-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        die(std::string("mkdtemp: ") + strerror(errno));
    char *cwd = getcwd(nullptr, 0);
    scratch = std::string(cwd) + "/" + tmpl;
    free(cwd);
    // lcdctl keeps what it sets, and looks for its service, in the scratch folder only.
    setenv("XDG_STATE_HOME", scratch.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", scratch.c_str(), 1);
    unsetenv("LCDCTL_PORT");
    const std::string picture = scratch + "/picture.jpg";
    write_picture(picture, false);
    const std::string progressive = scratch + "/progressive.jpg";
    write_picture(progressive, true);
    pid_t sim = start_simulator();

    const std::vector<std::string> lcdctl = {LCDCTL_PATH, "--port", port};
    auto with = [&](std::vector<std::string> words) {
        std::vector<std::string> v = lcdctl;
        v.insert(v.end(), words.begin(), words.end());
        return v;
    };
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        double aim;  // at most this many times the minimal client's wall time; 0 for none
    };
    const std::vector<Case> cases = {
        {"BM_minimal_client", {MINIMAL_CLIENT_PATH, port}, 0},
        {"BM_lcdctl_dash_version", {LCDCTL_PATH, "--version"}, 1.3},
        {"BM_lcdctl_version", with({"version"}), 1.3},
        {"BM_lcdctl_brightness", with({"brightness", "50"}), 1.3},
        {"BM_lcdctl_rotate", with({"rotate", "0"}), 1.3},
        {"BM_lcdctl_status", with({"status"}), 2},
        {"BM_lcdctl_list", {LCDCTL_PATH, "list"}, 2},
        {"BM_lcdctl_show_400_jpeg", with({"show", picture}), 3},
        {"BM_lcdctl_show_progressive_400_jpeg", with({"show", progressive}), 0},
    };
    for (const Case &c : cases)
        benchmark::RegisterBenchmark(c.name, BM_start, c.argv)->Unit(benchmark::kMillisecond)->UseRealTime();
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    auto base = collector.figures.find("BM_minimal_client");
    if (base != collector.figures.end() && base->second.wall_ms > 0) {
        const Figures &b = base->second;
        printf("\nStart to exit against the minimal client (medians where repeated, one run)\n");
        printf("  %-32s %8s %8s %9s %9s %7s  %s\n", "", "wall ms", "CPU ms", "x wall", "x CPU", "faults", "aim");
        for (const Case &c : cases) {
            auto f = collector.figures.find(c.name);
            if (f == collector.figures.end())
                continue;
            char aim[32] = "";
            if (c.aim > 0)
                snprintf(aim, sizeof aim, "<= %g x", c.aim);
            printf("  %-32s %8.2f %8.2f %9.2f %9.2f %7.0f  %s\n", c.name + 3, f->second.wall_ms, f->second.cpu_ms,
                   f->second.wall_ms / b.wall_ms, b.cpu_ms > 0 ? f->second.cpu_ms / b.cpu_ms : 0.0, f->second.faults,
                   aim);
        }
    }
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    std::string rm = "rm -rf '" + scratch + "'";
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "start_bench: could not remove %s\n", scratch.c_str());
    benchmark::Shutdown();
    return 0;
}
