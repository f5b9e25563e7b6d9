// Pictures per second of the whole device against what the link and the decoder allow, in one
// run. For each kind of picture it measures, on this machine:
//
//   rt     a block and its reply over a pseudo-terminal (102400 bytes out, 511 back), nothing else
//   rth    the frame, the picture's own bytes and a reply over the same kind of terminal
//   des    deciphering one command frame
//   dc     decoding the picture and copying it to the frame memory (show_jpg_buffer)
//
// The bound is measured, not reckoned: an ideal device on a terminal of its own reads the link
// without pause on one thread and, on another, deciphers each frame, decodes and copies the
// picture with show_jpg_buffer once its own bytes are in, and answers when that is done and the
// whole block has come. It is driven by the same host code as the devices, so its pictures per
// second hold every cost of the link (the turn from a reply to the next frame, the wake-ups of
// a waiting side) and of decoding while the link is busy, and nothing of a device's own.
// 1 / (des + max(rt, rth + dc)), what the parts alone would allow, is printed beside it: the
// gap between the two is what the link's turns cost, which no device can win back.
//
// A second ideal device draws only once the whole block has come, as the yardstick
// mainapp_serial does; ideal ÷ ideal serial is the most that drawing while the block's tail
// still arrives can win for that kind of picture.
//
// The figures drift with the machine's load, so they are taken in rounds: every round measures
// the parts, then sends the devices their pictures by turns, and the table gives the medians of
// the rounds' figures and ratios. The device roots are on tmpfs, so that nothing but the link
// and the pipeline is measured.
//
// Usage: e2e_bench --mainapp PATH [--baseline PATH] [--lcdsim PATH] [--pictures N] [--rounds R]
// --baseline runs a second mainapp beside the first (the one the figures are compared with);
// --lcdsim runs the first one through the simulator's relay as well. N pictures of each kind
// go to each device, spread over R rounds.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "crypto.h"
#include "device_root.h"
#include "disp.h"
#include "device/link.h"
#include "pty_pair.h"
#include "test_card.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "e2e_bench: %s\n", what.c_str());
    exit(1);
}

std::vector<unsigned char> compress(const std::vector<unsigned char> &rgb, int quality, int subsamp)
{
    tjhandle tj = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgb.data(), 400, 0, 400, TJPF_RGB, &buf, &size, subsamp, quality, 0) != 0)
        die("cannot make a picture");
    std::vector<unsigned char> out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

struct Kind {
    const char *name;
    std::vector<unsigned char> jpeg;
};

// Three kinds of picture a host sends: a flat pattern, a photograph, and fine detail that
// keeps most of its bytes.
std::vector<Kind> picture_kinds()
{
    std::vector<unsigned char> rgb(400 * 400 * 3);
    std::mt19937 rnd(7);
    std::vector<Kind> kinds;

    // The test card at the quality that brings it to some 16 KB.
    test_card_pixels(rgb.data());
    for (int q = 90; q >= 40; q -= 5) {
        std::vector<unsigned char> jpeg = compress(rgb, q, TJSAMP_420);
        if (jpeg.size() <= 16384 || q == 40) {
            kinds.push_back({"16 KB pattern", jpeg});
            break;
        }
    }

    // Smooth shapes, soft edges and a little grain, as in a photograph.
    for (int i = 0; i < 400; i++)
        for (int j = 0; j < 400; j++) {
            unsigned char *p = &rgb[(i * 400 + j) * 3];
            double x = j / 400.0, y = i / 400.0;
            double a = 0.5 + 0.5 * std::sin(6.0 * x + 3.0 * y) * std::cos(4.0 * y - 2.0 * x);
            double b = 0.5 + 0.5 * std::sin(11.0 * x * y + 1.0);
            int grain = int(rnd() % 13) - 6;
            p[0] = static_cast<unsigned char>(std::clamp(int(a * 220) + grain, 0, 255));
            p[1] = static_cast<unsigned char>(std::clamp(int(b * 200 + 30) + grain, 0, 255));
            p[2] = static_cast<unsigned char>(std::clamp(int((1 - a) * 180 + 40) + grain, 0, 255));
        }
    kinds.push_back({"photo-like q75 4:2:0", compress(rgb, 75, TJSAMP_420)});

    // Noise over a gradient, as strong as a payload block can hold at q95 without subsampling.
    for (int amplitude = 64; amplitude >= 2; amplitude -= 2) {
        for (int i = 0; i < 400; i++)
            for (int j = 0; j < 400; j++) {
                unsigned char *p = &rgb[(i * 400 + j) * 3];
                for (int c = 0; c < 3; c++) {
                    int n = int(rnd() % unsigned(2 * amplitude + 1)) - amplitude;
                    p[c] = static_cast<unsigned char>(std::clamp((i + j * c) % 256 + n, 0, 255));
                }
            }
        std::vector<unsigned char> jpeg = compress(rgb, 95, TJSAMP_444);
        if (jpeg.size() <= size_t(kPayloadLen) * 9 / 10) {
            kinds.push_back({"noisy q95 4:4:4", jpeg});
            break;
        }
    }
    return kinds;
}

// --- the parts of the bound ---

// out_len bytes written to near and a reply read back, rounds times, while a thread at far
// answers each as soon as it has them all; the median time.
double timed_exchanges(int near, int far_end, size_t out_len, int rounds)
{
    std::vector<unsigned char> block(out_len, 0x55), reply(kReplyLen, 0);
    std::thread far([&] {
        std::vector<unsigned char> in(block.size());
        for (int k = 0; k < rounds; k++) {
            if (fd_read_exact(far_end, in.data(), in.size(), 10000) != in.size())
                return;
            fd_write_all(far_end, reply.data(), reply.size(), 10000);
        }
    });
    std::vector<double> t;
    std::vector<unsigned char> got(kReplyLen);
    for (int k = 0; k < rounds; k++) {
        Clock::time_point t0 = Clock::now();
        fd_write_all(near, block.data(), block.size(), 10000);
        if (fd_read_exact(near, got.data(), got.size(), 10000) != got.size())
            die("the pseudo-terminals lost a reply");
        t.push_back(seconds_since(t0));
    }
    far.join();
    return median(t);
}

// out_len bytes and a reply over a fresh pseudo-terminal; the median of rounds.
double round_trip(size_t out_len, int rounds)
{
    PtyPair p;
    if (!pty_open(&p))
        die("no pseudo-terminal");
    double t = timed_exchanges(p.master, p.slave, out_len, rounds);
    pty_close(&p);
    return t;
}

// The barest relay between a host's terminal of its own and a device's: a thread each way that
// writes what it reads. What a simulator that offers the host a terminal of its own pays before
// any code of its own runs.
class BareRelay {
public:
    explicit BareRelay(int device_master) : device_(device_master)
    {
        if (!pty_open(&host_))
            die("no pseudo-terminal");
        to_device_ = std::thread([this] { pass(host_.master, device_); });
        to_host_ = std::thread([this] { pass(device_, host_.master); });
    }
    ~BareRelay()
    {
        quit_ = true;
        to_device_.join();
        to_host_.join();
        pty_close(&host_);
    }
    int port() const { return host_.slave; }  // what the host opens

private:
    void pass(int from, int to)
    {
        std::vector<unsigned char> buf(65536);
        while (!quit_) {
            pollfd pf{from, POLLIN, 0};
            if (poll(&pf, 1, 50) <= 0)
                continue;
            ssize_t n = read(from, buf.data(), buf.size());
            if (n > 0)
                fd_write_all(to, buf.data(), size_t(n), 10000);
        }
    }

    PtyPair host_;
    int device_;
    std::atomic<bool> quit_{false};
    std::thread to_device_, to_host_;
};

// The same as round_trip(kFrameLen + kPayloadLen) across two pseudo-terminals and a bare relay.
double relayed_round_trip(int rounds)
{
    PtyPair device;
    if (!pty_open(&device))
        die("no pseudo-terminal");
    double t;
    {
        BareRelay relay(device.master);
        t = timed_exchanges(relay.port(), device.slave, size_t(kFrameLen + kPayloadLen), rounds);
    }
    pty_close(&device);
    return t;
}

double frame_decipher(int rounds)
{
    LinkSettings s = default_link_settings();
    std::vector<unsigned char> frame = make_frame(s, kCmdShowImage, 1, image_args(1000));
    std::vector<double> t;
    for (int k = 0; k < rounds; k++) {
        Clock::time_point t0 = Clock::now();
        unsigned char *plain = des_decrypt(frame.data(), int(frame.size()));
        t.push_back(seconds_since(t0));
        free(plain);
    }
    return median(t);
}

std::string make_tmpfs_dir(const char *what)
{
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/lcd-bench-" + what + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        die("cannot make a folder under " + base);
    return buf.data();
}

void remove_tree(const std::string &dir)
{
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        fprintf(stderr, "e2e_bench: could not remove %s\n", dir.c_str());
}

// The best device this link allows (see the top of this file): the display and the decoder are
// this process's own, the same code as the device's; a serial one draws only once the whole
// block has come.
class IdealDevice {
public:
    explicit IdealDevice(bool serial) : serial_(serial)
    {
        if (!pty_open(&p_))
            die("no pseudo-terminal");
        reader_ = std::thread([this] { read_link(); });
        responder_ = std::thread([this] { respond(); });
    }
    ~IdealDevice()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            quit_ = true;
        }
        cond_.notify_all();
        shutdown_link();
        reader_.join();
        responder_.join();
        pty_close(&p_);
    }
    int port() const { return p_.master; }

private:
    static constexpr size_t kBlock = size_t(kFrameLen + kPayloadLen);

    void shutdown_link()
    {
        // The reader waits in a read; a hang-up of the far end ends it.
        if (p_.master >= 0) {
            close(p_.master);
            p_.master = -1;
        }
    }

    void read_link()
    {
        for (;;) {
            ssize_t n = read(p_.slave, buf_.data() + total_ % kBlock, kBlock - total_ % kBlock);
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard<std::mutex> hold(lock_);
            if (n <= 0 || quit_) {
                quit_ = true;
                cond_.notify_all();
                return;
            }
            total_ += size_t(n);
            // Only the read that brings what the responder waits for wakes it.
            if (total_ >= need_ && waiting_) {
                waiting_ = false;
                cond_.notify_all();
            }
        }
    }

    // Waits until `need` bytes have come in all; false once the device is being taken down.
    bool wait_for(size_t need)
    {
        std::unique_lock<std::mutex> hold(lock_);
        need_ = need;
        waiting_ = true;
        cond_.wait(hold, [&] { return quit_ || total_ >= need; });
        waiting_ = false;
        return !quit_;
    }

    void respond()
    {
        std::vector<unsigned char> reply(kReplyLen, 0);
        for (size_t base = 0;; base += kBlock) {
            if (!wait_for(base + size_t(kFrameLen)))
                return;
            int plain_len = 0;
            unsigned char *plain = des_decrypt(buf_.data(), kFrameLen, &plain_len);
            if (plain == nullptr || plain_len < 16)
                die("the ideal device cannot read a frame");
            uint32_t size = uint32_t(plain[8]) << 24 | uint32_t(plain[9]) << 16 | uint32_t(plain[10]) << 8 | plain[11];
            reply[0] = plain[0];
            reply[1] = 200;
            memcpy(&reply[2], plain + 4, 4);
            free(plain);
            size_t drawable = serial_ ? kBlock : size_t(kFrameLen) + std::min<size_t>(size, size_t(kPayloadLen));
            if (!wait_for(base + drawable))
                return;
            if (size > uint32_t(kPayloadLen) || show_jpg_buffer(buf_.data() + kFrameLen, int(size)) != 0)
                die("the ideal device cannot show a bench picture");
            if (!wait_for(base + kBlock))
                return;
            fd_write_all(p_.slave, reply.data(), reply.size(), 10000);
        }
    }

    bool serial_;
    PtyPair p_;
    std::vector<unsigned char> buf_ = std::vector<unsigned char>(kBlock);
    std::mutex lock_;
    std::condition_variable cond_;
    size_t total_ = 0;        // bytes read since the start; guarded by lock_
    size_t need_ = 0;         // what the responder waits for; guarded by lock_
    bool waiting_ = false;    // the responder waits; guarded by lock_
    bool quit_ = false;       // guarded by lock_
    std::thread reader_, responder_;
};

// show_jpg_buffer in this process, in a device root of its own, as the device calls it: the
// picture at the head of a buffer laid out as the device's receive buffer.
class Display {
public:
    Display()
    {
        dir_ = make_tmpfs_dir("show");
        if (getcwd(cwd_, sizeof cwd_) == nullptr || chdir(dir_.c_str()) != 0 || mkdir("dev", 0755) != 0)
            die("cannot make a device root");
        if (init_disp() != 0)
            die("init_disp failed");
    }
    ~Display()
    {
        de_init();
        if (chdir(cwd_) != 0)
            die("cannot go back to " + std::string(cwd_));
        remove_tree(dir_);
    }
    // The median time of rounds decodes and copies of jpeg.
    double time(const std::vector<unsigned char> &jpeg, int rounds)
    {
        std::copy(jpeg.begin(), jpeg.end(), r_buf_.begin());
        std::vector<double> t;
        for (int k = 0; k < rounds; k++) {
            Clock::time_point t0 = Clock::now();
            if (show_jpg_buffer(r_buf_.data(), int(jpeg.size())) != 0)
                die("the decoder refused a bench picture");
            t.push_back(seconds_since(t0));
        }
        return median(t);
    }

private:
    std::string dir_;
    char cwd_[4096];
    std::vector<unsigned char> r_buf_ = std::vector<unsigned char>(kFrameLen + kPayloadLen);
};

// --- the device ---

struct Running {
    pid_t pid = -1;
    std::string dir;
    int port = -1;
    DeviceRoot root;
};

bool wait_for_file_text(const std::string &path, const std::string &needle, int timeout_ms)
{
    Clock::time_point t0 = Clock::now();
    while (seconds_since(t0) * 1000 < timeout_ms) {
        FILE *f = fopen(path.c_str(), "r");
        if (f != nullptr) {
            std::string text;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            fclose(f);
            if (text.find(needle) != std::string::npos)
                return true;
        }
        usleep(20000);
    }
    return false;
}

pid_t spawn(const std::vector<std::string> &words, const std::string &cwd, const std::string &log)
{
    std::vector<std::string> w = words;
    std::vector<char *> argv;
    for (std::string &s : w)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// mainapp in a fresh device root on tmpfs, its host link the pseudo-terminal's far end.
Running start_direct(const std::string &mainapp)
{
    Running r;
    r.dir = make_tmpfs_dir("direct");
    std::string err;
    if (device_root_layout(r.dir + "/root", &r.root, &err) != 0)
        die(err);
    r.pid = spawn({mainapp}, r.root.dir, r.dir + "/log");
    if (r.pid < 0 || !wait_for_file_text(r.dir + "/log", "init_tty done!", 20000))
        die(mainapp + " did not bring its link up");
    r.port = r.root.host_master;
    return r;
}

// The same mainapp behind the simulator's relay, spoken to through the port it offers.
Running start_simulated(const std::string &lcdsim, const std::string &mainapp)
{
    Running r;
    r.dir = make_tmpfs_dir("lcdsim");
    r.pid = spawn({lcdsim, "--root", r.dir + "/sim", "--mainapp", mainapp}, r.dir, r.dir + "/log");
    // DIR/host-port is the port itself, a link to the pseudo-terminal lcdsim offers.
    std::string port = r.dir + "/sim/host-port";
    struct stat st;
    for (int k = 0; k < 1000 && stat(port.c_str(), &st) != 0; k++)
        usleep(20000);
    std::string err;
    r.port = host_port_open(port, &err);
    if (r.port < 0)
        die(err);
    // The application is up once it answers.
    LinkSettings s = default_link_settings();
    Reply rep;
    for (int k = 0; k < 100; k++)
        if (host_transact(r.port, s, kCmdAck, 1, {}, nullptr, 500, &rep, &err) == 0)
            return r;
    die("the simulated device does not answer: " + err);
}

void stop(Running *r)
{
    if (r->pid > 0) {
        kill(r->pid, SIGTERM);
        int status;
        for (int k = 0; k < 100 && waitpid(r->pid, &status, WNOHANG) == 0; k++)
            usleep(20000);
        kill(r->pid, SIGKILL);
        waitpid(r->pid, &status, 0);
    }
    if (r->root.host_master >= 0)
        device_root_close(&r->root);
    else if (r->port >= 0)
        close(r->port);
    remove_tree(r->dir);
}

// Pictures per second of each port, n pictures of the kind each. The ports take turns in streams
// of 30 (the first picture of each not counted: it finds the device idle and its caches cold),
// so that whatever else the machine does falls on all of them alike while each sees pictures
// come one after another, as a host streaming to it sends them. Shorter turns measure something
// else: the devices then spend more of their time waking up, and the overlap wins less.
std::vector<double> pictures_per_second(const std::vector<int> &ports, const std::vector<unsigned char> &jpeg, int n)
{
    const int stream = 30;
    LinkSettings s = default_link_settings();
    std::vector<unsigned char> args = image_args(int32_t(jpeg.size()));
    Reply rep;
    std::string err;
    std::vector<double> spent(ports.size(), 0);
    std::vector<int> counted(ports.size(), 0);
    uint32_t tag = 1000;
    for (int done = 0; done < n; done += stream)
        for (size_t d = 0; d < ports.size(); d++)
            for (int k = 0; k <= std::min(stream, n - done); k++) {
                Clock::time_point t0 = Clock::now();
                if (host_transact(ports[d], s, kCmdShowImage, tag++, args, &jpeg, 10000, &rep, &err) != 0)
                    die(err);
                if (k > 0) {
                    spent[d] += seconds_since(t0);
                    counted[d]++;
                }
            }
    std::vector<double> rate;
    for (size_t d = 0; d < ports.size(); d++)
        rate.push_back(counted[d] / spent[d]);
    return rate;
}

} // namespace

struct Figures {
    std::vector<double> rt, rth, dc, model, bound, ours, ratio, ceiling;
    std::vector<double> base, vs_base, sim, vs_direct, vs_bare, rt2;
};

int main(int argc, char **argv)
{
    const char *usage =
        "usage: e2e_bench --mainapp PATH [--baseline PATH] [--lcdsim PATH] [--pictures N] [--rounds R]";
    std::string mainapp, baseline, lcdsim;
    int n = 630, rounds = 21;
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        if (a == "--mainapp" && k + 1 < argc)
            mainapp = argv[++k];
        else if (a == "--baseline" && k + 1 < argc)
            baseline = argv[++k];
        else if (a == "--lcdsim" && k + 1 < argc)
            lcdsim = argv[++k];
        else if (a == "--pictures" && k + 1 < argc)
            n = atoi(argv[++k]);
        else if (a == "--rounds" && k + 1 < argc)
            rounds = atoi(argv[++k]);
        else
            die(usage);
    }
    if (mainapp.empty() || n <= 0 || rounds <= 0)
        die(usage);
    int per_round = std::max(1, n / rounds);
    // The benchmark's own show_jpg_buffer logs as the device does; keep that out of the table.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        die("cannot silence the display's log");
    FILE *table = fdopen(dup(2), "w");
    setvbuf(table, nullptr, _IOLBF, 0);

    std::vector<Kind> kinds = picture_kinds();
    double des = frame_decipher(2000);
    fprintf(table, "End to end: pictures/s over a pseudo-terminal, device root on tmpfs, %d pictures each in %d rounds\n",
            per_round * rounds, rounds);
    fprintf(table, "  bound: the ideal device on the same terminal and decoder, des %.4f ms; medians of the rounds\n",
            des * 1000);

    Running direct = start_direct(mainapp);
    Running base, sim, behind;
    std::unique_ptr<BareRelay> bare;
    if (!baseline.empty())
        base = start_direct(baseline);
    if (!lcdsim.empty()) {
        sim = start_simulated(lcdsim, mainapp);
        // The same mainapp behind the bare relay: what any relay between two terminals allows.
        behind = start_direct(mainapp);
        bare.reset(new BareRelay(behind.root.host_master));
    }
    {
        Display display;
        IdealDevice ideal(false), ideal_serial(true);
        for (const Kind &kind : kinds) {
            Figures f;
            for (int r = 0; r < rounds; r++) {
                double rt = round_trip(size_t(kFrameLen + kPayloadLen), 15);
                double rth = round_trip(size_t(kFrameLen) + kind.jpeg.size(), 15);
                double dc = display.time(kind.jpeg, 15);
                if (sim.pid > 0)
                    f.rt2.push_back(relayed_round_trip(15) / rt);
                std::vector<int> ports = {ideal.port(), ideal_serial.port(), direct.port};
                if (base.pid > 0)
                    ports.push_back(base.port);
                if (sim.pid > 0) {
                    ports.push_back(bare->port());
                    ports.push_back(sim.port);
                }
                std::vector<double> rate = pictures_per_second(ports, kind.jpeg, per_round);
                double bound = rate[0], serial_bound = rate[1], ours = rate[2];
                f.rt.push_back(rt);
                f.rth.push_back(rth);
                f.dc.push_back(dc);
                f.model.push_back(1.0 / (des + std::max(rt, rth + dc)));
                f.bound.push_back(bound);
                f.ours.push_back(ours);
                f.ratio.push_back(ours / bound);
                f.ceiling.push_back(bound / serial_bound);
                if (base.pid > 0) {
                    f.base.push_back(rate[3]);
                    f.vs_base.push_back(ours / rate[3]);
                }
                if (sim.pid > 0) {
                    f.sim.push_back(rate.back());
                    f.vs_direct.push_back(rate.back() / ours);
                    f.vs_bare.push_back(rate.back() / rate[rate.size() - 2]);
                }
            }
            fprintf(table, "  %-22s %6zu bytes  rt %.3f ms  rth %.3f ms  dc %.3f ms  1/(des+max(rt,rth+dc)) %6.1f/s\n",
                    kind.name, kind.jpeg.size(), median(f.rt) * 1000, median(f.rth) * 1000,
                    median(f.dc) * 1000, median(f.model));
            fprintf(table, "      bound   %6.1f/s  mainapp %6.1f/s  %5.3f x bound\n", median(f.bound),
                    median(f.ours), median(f.ratio));
            if (base.pid > 0)
                fprintf(table, "      serial  %6.1f/s  mainapp %5.3f x serial (ideal %5.3f x ideal serial)\n",
                        median(f.base), median(f.vs_base), median(f.ceiling));
            if (sim.pid > 0)
                fprintf(table, "      lcdsim  %6.1f/s  %5.3f x direct  %5.3f x mainapp behind a bare relay"
                               " (whose terminals move a block in %4.2f x rt)\n",
                        median(f.sim), median(f.vs_direct), median(f.vs_bare), median(f.rt2));
        }
    }
    stop(&direct);
    if (base.pid > 0)
        stop(&base);
    if (sim.pid > 0) {
        stop(&sim);
        bare.reset();
        stop(&behind);
    }
    return 0;
}
