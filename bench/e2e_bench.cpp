// Pictures per second of the whole device against what the link and the decoder allow, in one
// run. For each picture it measures, on this machine:
//
//   rt     a whole block (the 512-byte frame and the 101888-byte payload) and its 511-byte reply
//          over a pseudo-terminal, whose far end is a process of its own that reads each block
//          and answers it as soon as it has come, and does nothing else
//   rth    the frame and the picture's own bytes, and the reply, over the same kind of terminal
//   dc     show_jpg_buffer alone in this process (decode, copy, present), no link
//
// A device reads the frame and the picture's bytes, draws, and answers once the whole block has
// come; at best the block's tail arrives while it draws. So no device answers sooner than
// max(rt, rth + dc) after the frame went out, and 1 / max(rt, rth + dc) pictures per second
// is a bound. One that draws only once the whole block has come, as the yardstick
// mainapp_serial does, is bound by 1 / (rt + dc). Deciphering the frame (des) is left out of
// both: it is printed, and leaving it out only raises the bounds. The far end answers with
// plain reads and a write, the host side uses the link code of the host tools: what a device
// adds to that is its own cost.
//
// The pictures are three kinds a host sends (a flat pattern, a photograph, fine detail), and a
// ladder of photographs from 4 KB to 96 KB, whose grain and quality grow with the size.
//
// The figures drift with the machine's load, so they are taken in rounds, and within a round
// the parts and the devices take turns (mean_times): whatever else the machine does falls on
// the bound and on what it bounds alike. Each part enters the bounds at its quickest call of the
// run, so that a round of a device cannot beat its bound by luck of the load; the table gives
// the devices' median rounds, their best, and how many rounds came within 2 % of the bound or
// above it. The device roots are on tmpfs, so that nothing but the link and the pipeline is
// measured.
//
// Usage: e2e_bench --mainapp PATH [--baseline PATH] [--lcdsim PATH] [--pictures N] [--rounds R]
// --baseline runs a second mainapp beside the first (mainapp_serial, set against the serial
// bound); --lcdsim runs the first one through the simulator's relay as well, for the three
// kinds. N pictures of each kind go to each device, spread over R rounds.
// e2e_bench --blocks DIR writes the blocks of the same pictures for the board's instruction
// count instead (see write_blocks).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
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
    std::string name;
    std::vector<unsigned char> jpeg;
    bool ladder = false;   // a rung of the ladder of sizes, not one of the three kinds
};

// Smooth shapes, soft edges and grain of the given strength, as in a photograph.
void photo_pixels(std::vector<unsigned char> *rgb, int grain)
{
    std::mt19937 rnd(7);
    for (int i = 0; i < 400; i++)
        for (int j = 0; j < 400; j++) {
            unsigned char *p = &(*rgb)[(i * 400 + j) * 3];
            double x = j / 400.0, y = i / 400.0;
            double a = 0.5 + 0.5 * std::sin(6.0 * x + 3.0 * y) * std::cos(4.0 * y - 2.0 * x);
            double b = 0.5 + 0.5 * std::sin(11.0 * x * y + 1.0);
            int g = grain > 0 ? int(rnd() % unsigned(2 * grain + 1)) - grain : 0;
            p[0] = static_cast<unsigned char>(std::clamp(int(a * 220) + g, 0, 255));
            p[1] = static_cast<unsigned char>(std::clamp(int(b * 200 + 30) + g, 0, 255));
            p[2] = static_cast<unsigned char>(std::clamp(int((1 - a) * 180 + 40) + g, 0, 255));
        }
}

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
            kinds.push_back({"16 KB pattern", jpeg, false});
            break;
        }
    }

    photo_pixels(&rgb, 6);
    kinds.push_back({"photo-like q75 4:2:0", compress(rgb, 75, TJSAMP_420), false});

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
            kinds.push_back({"noisy q95 4:4:4", jpeg, false});
            break;
        }
    }
    return kinds;
}

// Photographs of about 4 to 96 KB at 4:2:0, the largest within each size: below some 12 KB at
// quality 90 without grain, a lower quality; above, more grain.
std::vector<Kind> ladder_pictures()
{
    std::vector<unsigned char> rgb(400 * 400 * 3);
    std::vector<Kind> ladder;
    for (int kb : {4, 8, 16, 32, 64, 96}) {
        size_t most = size_t(kb) * 1024;
        std::vector<unsigned char> best;
        int quality = 90, grain = 0;
        photo_pixels(&rgb, 0);
        if (compress(rgb, 90, TJSAMP_420).size() > most) {
            for (quality = 85; quality >= 5; quality -= 5) {
                best = compress(rgb, quality, TJSAMP_420);
                if (best.size() <= most)
                    break;
            }
        } else {
            // The size grows with the grain: the most grain within the size, by halving.
            int lo = 0, hi = 128;
            while (lo < hi) {
                int mid = (lo + hi + 1) / 2;
                photo_pixels(&rgb, mid);
                if (compress(rgb, 90, TJSAMP_420).size() <= most)
                    lo = mid;
                else
                    hi = mid - 1;
            }
            grain = lo;
            photo_pixels(&rgb, grain);
            best = compress(rgb, 90, TJSAMP_420);
        }
        if (best.size() > most || best.size() > size_t(kPayloadLen))
            die("cannot make a " + std::to_string(kb) + " KB picture");
        char name[64];
        snprintf(name, sizeof name, "photo q%d grain %d", quality, grain);
        ladder.push_back({name, best, true});
    }
    return ladder;
}

// --- the parts of the bounds ---

// The far end of the timed exchanges: a process of its own on the device's side of a terminal
// that reads each block and answers it with a reply, and does nothing else. A block's first four
// bytes give its length (big-endian); the host sends the next block only after the reply, so a
// read never takes bytes of the next one.
class Responder {
public:
    explicit Responder(int fd)
    {
        // Everything the process needs is made before it starts: this one may have threads.
        std::vector<unsigned char> in(size_t(kFrameLen + kPayloadLen)), reply(kReplyLen, 0);
        pid_ = fork();
        if (pid_ < 0)
            die("cannot start the responder");
        if (pid_ == 0)
            serve(fd, in, reply);
    }
    ~Responder()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

private:
    [[noreturn]] static void serve(int fd, std::vector<unsigned char> &in, const std::vector<unsigned char> &reply)
    {
        // Only its own end of the terminal stays open: however this benchmark ends, its closing
        // the far ends hangs the terminal up, and the responder with it.
        for (int k = 0; k < 1024; k++)
            if (k != fd)
                close(k);
        for (;;) {
            size_t have = 0, need = 4;
            while (have < need) {
                ssize_t n = read(fd, in.data() + have, in.size() - have);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    _exit(0);
                have += size_t(n);
                if (have >= 4)
                    need = std::min(in.size(), size_t(uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 |
                                                      uint32_t(in[2]) << 8 | in[3]));
            }
            for (size_t done = 0; done < reply.size();) {
                ssize_t n = write(fd, reply.data() + done, reply.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    _exit(0);
                done += size_t(n);
            }
        }
    }

    pid_t pid_ = -1;
};

// One block of len bytes to a responder through port, with the host tools' own link code, and
// its reply back. The block's head says its length.
void exchange(int port, std::vector<unsigned char> *block, size_t len)
{
    for (int k = 0; k < 4; k++)
        (*block)[size_t(k)] = static_cast<unsigned char>(len >> (24 - 8 * k));
    unsigned char got[kReplyLen];
    tcflush(port, TCIFLUSH);
    if (!host_write_all(port, block->data(), len, 10000) || host_read_exact(port, got, sizeof got, 10000) != sizeof got)
        die("the responder's terminal lost a block or a reply");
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
    // Puts jpeg where the device's receive buffer holds a picture.
    void load(const std::vector<unsigned char> &jpeg)
    {
        std::copy(jpeg.begin(), jpeg.end(), r_buf_.begin());
        size_ = int(jpeg.size());
    }
    // Decodes and copies the picture loaded.
    void show()
    {
        if (show_jpg_buffer(r_buf_.data(), size_) != 0)
            die("the decoder refused a bench picture");
    }

private:
    std::string dir_;
    char cwd_[4096];
    std::vector<unsigned char> r_buf_ = std::vector<unsigned char>(kFrameLen + kPayloadLen);
    int size_ = 0;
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

// The mean time of each step, n calls each. The steps (a picture to a device, an exchange with a
// responder, a decode) take turns in streams of 30 (the first call of each not counted: it finds
// the device idle and its caches cold), so that whatever else the machine does falls on all of
// them alike while each sees pictures come one after another, as a host streaming to a device
// sends them. Shorter turns measure something else: the devices then spend more of their time
// waking up, and the overlap wins less. least gets each step's quickest call.
std::vector<double> mean_times(const std::vector<std::function<void()>> &steps, int n, std::vector<double> *least)
{
    const int stream = 30;
    std::vector<double> spent(steps.size(), 0);
    std::vector<int> counted(steps.size(), 0);
    least->assign(steps.size(), 1e9);
    for (int done = 0; done < n; done += stream)
        for (size_t d = 0; d < steps.size(); d++)
            for (int k = 0; k <= std::min(stream, n - done); k++) {
                Clock::time_point t0 = Clock::now();
                steps[d]();
                if (k > 0) {
                    double t = seconds_since(t0);
                    spent[d] += t;
                    (*least)[d] = std::min((*least)[d], t);
                    counted[d]++;
                }
            }
    std::vector<double> mean;
    for (size_t d = 0; d < steps.size(); d++)
        mean.push_back(spent[d] / counted[d]);
    return mean;
}

// A picture to the device at port, as a host streaming pictures sends it.
std::function<void()> picture_to(int port, const std::vector<unsigned char> &jpeg, uint32_t *tag)
{
    return [port, &jpeg, tag] {
        LinkSettings s = default_link_settings();
        Reply rep;
        std::string err;
        if (host_transact(port, s, kCmdShowImage, (*tag)++, image_args(int32_t(jpeg.size())), &jpeg, 10000, &rep,
                          &err) != 0)
            die(err);
    };
}

// Turns the device at port by the host's rotate command (code 0, 1, 2 or 3).
void rotate_to(int port, int code, uint32_t *tag)
{
    LinkSettings s = default_link_settings();
    Reply rep;
    std::string err;
    if (host_transact(port, s, kCmdRotation, (*tag)++, byte_arg(code), nullptr, 10000, &rep, &err) != 0)
        die("the rotate command failed: " + err);
}

} // namespace

// Every picture's whole block as the host sends it (frame and payload block), DIR/N.block, and
// DIR/index.txt with a line "N BYTES NAME" for each: the input of the board's instruction count.
int write_blocks(const std::string &dir)
{
    std::vector<Kind> kinds = picture_kinds();
    for (Kind &k : ladder_pictures())
        kinds.push_back(k);
    FILE *index = fopen((dir + "/index.txt").c_str(), "w");
    if (index == nullptr)
        die("cannot write in " + dir);
    for (size_t i = 0; i < kinds.size(); i++) {
        std::vector<unsigned char> block =
            make_frame(default_link_settings(), kCmdShowImage, uint32_t(1000 + i), image_args(int32_t(kinds[i].jpeg.size())));
        block.insert(block.end(), kinds[i].jpeg.begin(), kinds[i].jpeg.end());
        block.resize(size_t(kFrameLen + kPayloadLen), 0);
        std::string path = dir + "/" + std::to_string(i) + ".block";
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(block.data(), 1, block.size(), f) != block.size() || fclose(f) != 0)
            die("cannot write " + path);
        fprintf(index, "%zu %zu %s\n", i, kinds[i].jpeg.size(), kinds[i].name.c_str());
    }
    return fclose(index) == 0 ? 0 : 1;
}

// One row's figures, round by round.
struct Figures {
    std::string name;
    size_t bytes = 0;
    int rotation = 0;   // the rotation code: 0 upright, 1 90 degrees, 3 270
    std::vector<double> rt, rth, dc;   // each round's quickest call
    std::vector<double> rt_mean, ours, base;
    std::vector<double> sim, vs_direct, vs_bare, rt2;
};

double smallest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// How many rounds of the measured side came within 2 % of bound or above it.
int near(const std::vector<double> &rates, double bound)
{
    int k = 0;
    for (double r : rates)
        k += r >= 0.98 * bound;
    return k;
}

int main(int argc, char **argv)
{
    const char *usage =
        "usage: e2e_bench --mainapp PATH [--baseline PATH] [--lcdsim PATH] [--pictures N] [--rounds R]\n"
        "       e2e_bench --blocks DIR";
    std::string mainapp, baseline, lcdsim, blocks;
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
        else if (a == "--blocks" && k + 1 < argc)
            blocks = argv[++k];
        else
            die(usage);
    }
    if (!blocks.empty())
        return write_blocks(blocks);
    if (mainapp.empty() || n <= 0 || rounds <= 0)
        die(usage);
    int per_round = std::max(1, n / rounds);
    // The benchmark's own show_jpg_buffer logs as the device does; keep that out of the table.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        die("cannot silence the display's log");
    FILE *table = fdopen(dup(2), "w");
    setvbuf(table, nullptr, _IOLBF, 0);

    std::vector<Kind> kinds = picture_kinds();
    for (Kind &k : ladder_pictures())
        kinds.push_back(k);
    double des = frame_decipher(2000);

    // The responders start before any thread of this process does. The second one answers
    // behind two terminals and a bare relay, as a device behind the simulator's relay is.
    PtyPair link, relayed;
    if (!pty_open(&link) || !pty_open(&relayed))
        die("no pseudo-terminal");
    Responder responder(link.slave);
    std::unique_ptr<Responder> relayed_responder;
    if (!lcdsim.empty())
        relayed_responder.reset(new Responder(relayed.slave));

    Running direct = start_direct(mainapp);
    Running base, sim, behind;
    std::unique_ptr<BareRelay> bare, bare_alone;
    if (!baseline.empty())
        base = start_direct(baseline);
    if (!lcdsim.empty()) {
        sim = start_simulated(lcdsim, mainapp);
        // The same mainapp behind the bare relay: what any relay between two terminals allows.
        behind = start_direct(mainapp);
        bare.reset(new BareRelay(behind.root.host_master));
        bare_alone.reset(new BareRelay(relayed.master));
    }
    std::vector<Figures> rows;
    Display display;
    // A turned picture costs its copy more (the turned frame's writes stride across rows): the
    // rows at 90 and 270 degrees, the devices turned by the host's rotate command.
    for (int rotation : {0, 1, 3}) {
        uint32_t rotate_tag = 500;
        for (const Running *d : {&direct, &base})
            if (d->pid > 0)
                rotate_to(d->port, rotation, &rotate_tag);
        set_rotation(rotation);
        for (const Kind &kind : kinds) {
            Figures f;
            f.name = kind.name;
            f.bytes = kind.jpeg.size();
            f.rotation = rotation;
            bool with_sim = sim.pid > 0 && !kind.ladder && rotation == 0;
            display.load(kind.jpeg);
            std::vector<unsigned char> block(size_t(kFrameLen + kPayloadLen), 0x55);
            uint32_t tag = 1000;
            // The parts first, then the devices.
            std::vector<std::function<void()>> steps = {
                [&] { exchange(link.master, &block, block.size()); },
                [&] { exchange(link.master, &block, size_t(kFrameLen) + kind.jpeg.size()); },
                [&] { display.show(); },
                picture_to(direct.port, kind.jpeg, &tag),
            };
            if (base.pid > 0)
                steps.push_back(picture_to(base.port, kind.jpeg, &tag));
            if (with_sim) {
                steps.push_back([&] { exchange(bare_alone->port(), &block, block.size()); });
                steps.push_back(picture_to(bare->port(), kind.jpeg, &tag));
                steps.push_back(picture_to(sim.port, kind.jpeg, &tag));
            }
            for (int r = 0; r < rounds; r++) {
                std::vector<double> least;
                std::vector<double> t = mean_times(steps, per_round, &least);
                f.rt.push_back(least[0]);
                f.rth.push_back(least[1]);
                f.dc.push_back(least[2]);
                f.rt_mean.push_back(t[0]);
                f.ours.push_back(1 / t[3]);
                if (base.pid > 0)
                    f.base.push_back(1 / t[4]);
                if (with_sim) {
                    size_t s = t.size();
                    f.rt2.push_back(t[s - 3] / t[0]);
                    f.sim.push_back(1 / t[s - 1]);
                    f.vs_direct.push_back(t[3] / t[s - 1]);
                    f.vs_bare.push_back(t[s - 2] / t[s - 1]);
                }
            }
            rows.push_back(f);
        }
    }
    set_rotation(0);

    // The bounds take each part at its quickest call of the run: every picture a device shows
    // pays the parts' work, and none of it costs less than that, so no round of a device can
    // beat its bound, whatever the load did to one round and not another (the least mean of a
    // round still could: a device's round that met a quiet machine beat it in a third of the
    // cells). rt is the same exchange in every row, so its quickest over the run serves every row.
    double rt = 1e9, rt_least = 1e9, rt_most = 0;
    for (const Figures &f : rows) {
        rt = std::min(rt, smallest(f.rt));
        rt_least = std::min(rt_least, smallest(f.rt_mean));
        rt_most = std::max(rt_most, *std::max_element(f.rt_mean.begin(), f.rt_mean.end()));
    }
    fprintf(table, "End to end: pictures/s over a pseudo-terminal, device root on tmpfs, %d pictures each in %d rounds\n",
            per_round * rounds, rounds);
    fprintf(table, "  rt   a whole block (%d bytes) and its reply, to a process that only reads each block and answers\n",
            kFrameLen + kPayloadLen);
    fprintf(table, "  rth  the frame and the picture's own bytes, and the reply, the same way\n");
    fprintf(table, "  dc   show_jpg_buffer alone in this process (decode, copy, present); des %.4f ms a frame, left out\n",
            des * 1000);
    fprintf(table, "  rt, rth and dc: the quickest call of the run (rt's means of a round ranged %.3f-%.3f ms)\n",
            rt_least * 1000, rt_most * 1000);
    fprintf(table, "  bound 1/max(rt, rth+dc): the block's tail read while the picture is drawn; serial bound 1/(rt+dc)\n");
    fprintf(table, "  mainapp the median of the rounds, x bound that over the bound, best the best round's;"
                   " near: rounds within 2 %% of the bound or above\n");
    if (!baseline.empty())
        fprintf(table, "  m_serial mainapp_serial against the serial bound likewise; overlap: mainapp / mainapp_serial\n");
    fprintf(table, "  %-22s %3s %6s %7s %7s %7s %7s %8s %7s %6s %5s %7s", "", "deg", "bytes", "rt ms", "rth ms", "dc ms", "bound",
            "mainapp", "x bound", "best", "near", "serial");
    if (!baseline.empty())
        fprintf(table, " %8s %8s %6s %5s %7s", "m_serial", "x serial", "best", "near", "overlap");
    fprintf(table, "\n");
    int rounds_near = 0, rounds_all = 0;
    for (const Figures &f : rows) {
        double rth = smallest(f.rth), dc = smallest(f.dc);
        double bound = 1.0 / std::max(rt, rth + dc), serial_bound = 1.0 / (rt + dc);
        int k = near(f.ours, bound);
        rounds_near += k;
        rounds_all += int(f.ours.size());
        fprintf(table, "  %-22s %3d %6zu %7.3f %7.3f %7.3f %7.1f %8.1f %7.3f %6.3f %2d/%-2zu %7.1f", f.name.c_str(),
                f.rotation * 90, f.bytes,
                rt * 1000, rth * 1000, dc * 1000, bound, median(f.ours), median(f.ours) / bound,
                *std::max_element(f.ours.begin(), f.ours.end()) / bound, k, f.ours.size(), serial_bound);
        if (!f.base.empty()) {
            int kb = near(f.base, serial_bound);
            rounds_near += kb;
            rounds_all += int(f.base.size());
            fprintf(table, " %8.1f %8.3f %6.3f %2d/%-2zu %7.3f", median(f.base), median(f.base) / serial_bound,
                    *std::max_element(f.base.begin(), f.base.end()) / serial_bound, kb, f.base.size(),
                    median(f.ours) / median(f.base));
        }
        fprintf(table, "\n");
    }
    fprintf(table, "  rounds within 2 %% of their bound or above: %d of %d\n", rounds_near, rounds_all);
    bool any_sim = false;
    for (const Figures &f : rows) {
        if (f.sim.empty())
            continue;
        if (!any_sim)
            fprintf(table, "  through lcdsim (a block crosses two terminals and its relay), upright\n");
        any_sim = true;
        fprintf(table, "  %-22s %6.1f/s  %5.3f x direct  %5.3f x mainapp behind a bare relay"
                       " (whose terminals move a block in %4.2f x rt)\n",
                f.name.c_str(), median(f.sim), median(f.vs_direct), median(f.vs_bare), median(f.rt2));
    }
    stop(&direct);
    if (base.pid > 0)
        stop(&base);
    if (sim.pid > 0) {
        stop(&sim);
        bare.reset();
        stop(&behind);
        bare_alone.reset();
    }
    relayed_responder.reset();
    pty_close(&relayed);
    pty_close(&link);
    return 0;
}
