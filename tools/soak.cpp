// soak: a long run of pictures through the simulator, with the faults a clumsy host makes.
//
// It starts lcdsim in a fresh folder and sends N pictures over its host port, a few distinct
// ones in turn so that a stale screen shows, the rotation changing now and then. Among them:
// corrupt streams that the decoder refuses, picture blocks cut short (the device gives up after
// its 2 s gap) and link drops (the port closed and opened again: between pictures, before a
// reply was read, inside a block). Every picture that is sent whole must be answered and the
// screen checked, sampled and always around each fault, against the picture decoded here and
// turned; after a refused or incomplete picture the screen keeps the last whole one. The
// application's resident memory and descriptor count are sampled throughout. It exits non-zero
// on a missed reply, a wrong screen, memory that grew past the warm-up figure, descriptors that
// changed, or an application that restarted.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "device/link.h"
#include "pictures/picture.h"
#include "pictures/screenshot.h"
#include "test_card.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSide = kScreenSide;
constexpr size_t kScreenBytes = size_t(kSide) * kSide * 4;
constexpr int kReplyWaitMs = 10000;  // a cut block is answered after the device's 2 s gap
constexpr int kGapMs = 2500;         // longer than the device's 2 s gap inside a block

const char *const usage_text =
    "usage: soak [--pictures N] [--corrupt PERCENT] [--cuts N] [--drops N] [--check-every N]\n"
    "            [--rss-margin KB] [--seed N] [--out DIR] [--bin DIR] [--mainapp COMMAND]\n"
    "\n"
    "Sends N pictures (default 100000) through a simulated device started in DIR/sim (default\n"
    "out/soak), PERCENT of them corrupt streams (default 5), with N cut blocks (default 20,\n"
    "each costs the device's 2 s gap) and N link drops (default 50). Checks every reply, the\n"
    "screen every Nth picture (default 100) and around every fault, and the application's\n"
    "memory (final VmRSS at most the warm-up peak plus KB, default 1024) and descriptors\n"
    "(constant). Writes DIR/samples.csv; exits 1 when a check failed, 2 on bad usage.\n";

struct Options {
    long pictures = 100000;
    double corrupt_percent = 5;
    long cuts = 20;
    long drops = 50;
    long check_every = 100;
    long rss_margin_kb = 1024;
    unsigned seed = 1;
    std::string out = "out/soak";
    std::string bin;
    std::string mainapp;
};

// What happens with picture i.
enum Kind : unsigned char {
    kWhole,         // sent whole, answered, drawn
    kCorrupt,       // a stream the decoder refuses: answered, the screen keeps the last picture
    kCut,           // the block stops short; the device gives up after its gap and answers
    kDropBefore,    // the port is closed and opened again, then the picture goes whole
    kDropUnread,    // sent whole, the port closed before the reply was read
    kDropInBlock,   // the port closed in the middle of the block
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string self_dir()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    buf[n] = '\0';
    std::string s(buf);
    return s.substr(0, s.rfind('/'));
}

bool wait_for(const std::function<bool()> &cond, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The picture as the device draws it for a rotation code, pixel by pixel from the definition.
std::vector<unsigned char> turned(const std::vector<unsigned char> &s, int code)
{
    std::vector<unsigned char> d(kScreenBytes);
    const int last = kSide - 1;
    for (int i = 0; i < kSide; i++)
        for (int j = 0; j < kSide; j++) {
            int si = i, sj = j;
            if (code == 1) {
                si = last - j;
                sj = i;
            } else if (code == 2) {
                si = last - i;
                sj = last - j;
            } else if (code == 3) {
                si = j;
                sj = last - i;
            }
            memcpy(&d[(size_t(i) * kSide + j) * 4], &s[(size_t(si) * kSide + sj) * 4], 4);
        }
    return d;
}

int turn_index(int code)
{
    return code >= 1 && code <= 3 ? code : 0;
}

struct Picture {
    std::vector<unsigned char> jpeg;
    std::vector<unsigned char> screens[4];  // as drawn for turn 0, 1, 2, 3
};

bool make_pictures(std::vector<Picture> *pics, std::string *err)
{
    std::vector<std::vector<unsigned char>> rgbs;
    std::vector<unsigned char> card(size_t(kSide) * kSide * 3);
    test_card_pixels(card.data());
    rgbs.push_back(card);
    for (int f : {0, 17, 33, 50})
        rgbs.push_back(pattern_frame_rgb(f));
    tjhandle tj = tjInitDecompress();
    for (const auto &rgb : rgbs) {
        Picture p;
        if (encode_fitting_jpeg(rgb, kPayloadLen, &p.jpeg, err) < 0)
            break;
        std::vector<unsigned char> upright(kScreenBytes);
        if (tjDecompress2(tj, p.jpeg.data(), p.jpeg.size(), upright.data(), kSide, 0, kSide, TJPF_BGRA, 0) != 0) {
            *err = std::string("cannot decode our own picture: ") + tjGetErrorStr2(tj);
            break;
        }
        for (int t = 0; t < 4; t++)
            p.screens[t] = turned(upright, t);
        pics->push_back(std::move(p));
    }
    tjDestroy(tj);
    return pics->size() == rgbs.size();
}

// Which of the pictures the screen shows, as "picture P turned T", or a word for none.
std::string describe_screen(const std::vector<unsigned char> &fb, const std::vector<Picture> &pics)
{
    for (size_t p = 0; p < pics.size(); p++)
        for (int t = 0; t < 4; t++)
            if (fb == pics[p].screens[t])
                return "picture " + std::to_string(p) + " turned " + std::to_string(t * 90);
    return "none of the pictures (a mix, a partial or another picture)";
}

// The faults of the run, at fixed places: the first of each kind inside the warm-up, so that
// the warm-up memory figure has seen every path, the rest spread over the run.
std::vector<Kind> make_schedule(const Options &o, long warmup, std::mt19937 *rng)
{
    std::vector<Kind> kinds(size_t(o.pictures), kWhole);
    std::vector<long> free_slots;
    auto place = [&](Kind k, long count, long first_at) {
        if (count <= 0)
            return;
        std::vector<long> at;
        at.push_back(first_at);
        long rest = o.pictures - warmup;
        for (long j = 1; j < count; j++)
            at.push_back(warmup + rest * j / count);
        for (long i : at) {
            // The first picture shows something known; faults go after it, never two in one place.
            long p = std::max(1L, std::min(i, o.pictures - 1));
            while (p < o.pictures && kinds[size_t(p)] != kWhole)
                p++;
            if (p < o.pictures)
                kinds[size_t(p)] = k;
        }
    };
    long drops_each = o.drops / 3;
    place(kCut, o.cuts, warmup / 4);
    place(kDropBefore, o.drops - 2 * drops_each, warmup / 4 + 7);
    place(kDropUnread, drops_each, warmup / 4 + 14);
    place(kDropInBlock, drops_each, warmup / 4 + 21);
    std::uniform_real_distribution<double> u(0, 100);
    for (long i = 1; i < o.pictures; i++)
        if (kinds[size_t(i)] == kWhole && u(*rng) < o.corrupt_percent)
            kinds[size_t(i)] = kCorrupt;
    return kinds;
}

struct Sample {
    long picture;
    double seconds;
    long rss_kb;
    int fds;
};

long vm_rss_kb(pid_t pid)
{
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

int fd_count(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    for (dirent *e; (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

pid_t child_of(pid_t parent)
{
    std::string kids = slurp("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    long pid = atol(kids.c_str());
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

class Soak {
public:
    explicit Soak(const Options &o) : o_(o), rng_(o.seed) {}
    int run();

private:
    bool start_sim(std::string *err);
    void stop_sim();
    void fail(long i, const std::string &what);
    bool reopen();
    bool sync_link(long i);
    bool whole(long i, int pic, bool read_reply);
    bool refused(long i);
    bool cut(long i, int pic, bool drop);
    void check_screen(long i, const char *why);
    void sample(long i);
    int other_picture();
    void resync(long i);

    Options o_;
    std::mt19937 rng_;
    std::vector<Picture> pics_;
    LinkSettings link_ = default_link_settings();
    std::string sim_dir_, port_;
    pid_t sim_ = -1, app_ = -1;
    int fd_ = -1;
    uint32_t tag_ = 1;
    int rotation_ = 0;
    int shown_pic_ = -1, shown_turn_ = 0;  // the last whole picture, as drawn; -1 for the boot logo
    std::vector<unsigned char> reply_block_;

    long failures_ = 0, replies_ = 0, missed_ = 0, screens_checked_ = 0, wrong_screens_ = 0;
    long counts_[6] = {};
    long cuts_ = 0;
    bool saved_mismatch_ = false;
    double whole_seconds_ = 0;
    long whole_timed_ = 0;
    std::vector<Sample> samples_;
};

void Soak::fail(long i, const std::string &what)
{
    failures_++;
    if (failures_ <= 20)
        fprintf(stderr, "soak: picture %ld: %s\n", i, what.c_str());
    else if (failures_ == 21)
        fprintf(stderr, "soak: more failures follow; only their count is reported\n");
}

bool Soak::start_sim(std::string *err)
{
    sim_dir_ = o_.out + "/sim";
    port_ = sim_dir_ + "/host-port";
    std::string lcdsim = o_.bin + "/lcdsim";
    std::string log = o_.out + "/lcdsim.log";
    sim_ = fork();
    if (sim_ == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // a soak that is killed takes the simulator with it
        if (o_.mainapp.empty())
            execl(lcdsim.c_str(), "lcdsim", "--root", sim_dir_.c_str(), static_cast<char *>(nullptr));
        else
            execl(lcdsim.c_str(), "lcdsim", "--root", sim_dir_.c_str(), "--mainapp", o_.mainapp.c_str(),
                  static_cast<char *>(nullptr));
        _exit(127);
    }
    if (sim_ < 0) {
        *err = std::string("fork: ") + strerror(errno);
        return false;
    }
    bool up = wait_for(
        [&] {
            std::string l = slurp(sim_dir_ + "/mainapp.log");
            return waitpid(sim_, nullptr, WNOHANG) == sim_ ||
                   (l.find("init_tty done!") != std::string::npos && l.find("init_fan_tty done!") != std::string::npos);
        },
        30000);
    app_ = child_of(sim_);
    if (!up || app_ <= 0 || kill(sim_, 0) != 0) {
        *err = "the simulator did not come up; see " + log + " and " + sim_dir_ + "/mainapp.log";
        return false;
    }
    fd_ = host_port_open(port_, err);
    return fd_ >= 0;
}

void Soak::stop_sim()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (sim_ <= 0)
        return;
    kill(sim_, SIGTERM);
    if (!wait_for([&] { return waitpid(sim_, nullptr, WNOHANG) == sim_; }, 5000)) {
        kill(sim_, SIGKILL);
        waitpid(sim_, nullptr, 0);
    }
    sim_ = -1;
}

bool Soak::reopen()
{
    if (fd_ >= 0)
        close(fd_);
    std::string err;
    fd_ = host_port_open(port_, &err);
    if (fd_ < 0)
        fprintf(stderr, "soak: reopening the host port: %s\n", err.c_str());
    return fd_ >= 0;
}

// An acknowledge round trip: once it is answered, everything sent before it has been done.
// Replies to what came before it (a reply left unread when the port was dropped) are skipped.
bool Soak::sync_link(long i)
{
    uint32_t tag = tag_++;
    std::vector<unsigned char> frame = make_frame(link_, kCmdAck, tag);
    tcflush(fd_, TCIFLUSH);
    if (!host_write_all(fd_, frame.data(), frame.size(), kReplyWaitMs)) {
        fail(i, "cannot write an acknowledge request");
        return false;
    }
    for (int k = 0; k < 4; k++) {
        unsigned char buf[kReplyLen];
        if (host_read_exact(fd_, buf, sizeof buf, kReplyWaitMs) != sizeof buf)
            break;
        Reply r;
        parse_reply(buf, sizeof buf, &r);
        if (r.code == kCmdAck && r.tag == tag)
            return true;
    }
    fail(i, "no answer to an acknowledge request after a link drop");
    return false;
}

// After a failure nothing is known about the line: let the device give up any block it was in
// the middle of, then talk again.
void Soak::resync(long i)
{
    shown_pic_ = -1;  // unknown until the next whole picture
    std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
    if (reopen())
        sync_link(i);
}

bool Soak::whole(long i, int pic, bool read_reply)
{
    const Picture &p = pics_[size_t(pic)];
    uint32_t tag = tag_++;
    if (!read_reply) {
        std::vector<unsigned char> block = make_frame(link_, kCmdShowImage, tag, image_args(int32_t(p.jpeg.size())));
        block.resize(kFrameLen + kPayloadLen, 0);
        memcpy(block.data() + kFrameLen, p.jpeg.data(), p.jpeg.size());
        if (!host_write_all(fd_, block.data(), block.size(), kReplyWaitMs)) {
            fail(i, "cannot write the picture");
            return false;
        }
    } else {
        Reply r;
        std::string err;
        auto t0 = Clock::now();
        int rc = host_transact(fd_, link_, kCmdShowImage, tag, image_args(int32_t(p.jpeg.size())), &p.jpeg,
                               kReplyWaitMs, &r, &err);
        whole_seconds_ += seconds_since(t0);
        whole_timed_++;
        if (rc != 0) {
            missed_++;
            fail(i, "no reply to a whole picture: " + err);
            return false;
        }
        replies_++;
        if (r.status != kStatusOk)
            fail(i, "reply status " + std::to_string(r.status));
    }
    shown_pic_ = pic;
    shown_turn_ = turn_index(rotation_);
    return true;
}

bool Soak::refused(long i)
{
    // Three kinds the decoder refuses: noise, a picture without its start marker, no stream.
    std::vector<unsigned char> payload;
    int variant = int(rng_() % 3);
    if (variant == 0) {
        payload.resize(1 + rng_() % kPayloadLen);
        for (unsigned char &b : payload)
            b = static_cast<unsigned char>(rng_());
        payload[0] = 0;
    } else if (variant == 1) {
        payload = pics_[rng_() % pics_.size()].jpeg;
        payload[0] = payload[1] = 0;
    }
    Reply r;
    std::string err;
    if (host_transact(fd_, link_, kCmdShowImage, tag_++, image_args(int32_t(payload.size())), &payload, kReplyWaitMs,
                      &r, &err) != 0) {
        missed_++;
        fail(i, "no reply to a corrupt stream: " + err);
        return false;
    }
    replies_++;
    if (r.status != kStatusOk)
        fail(i, "reply status " + std::to_string(r.status) + " to a corrupt stream");
    return true;
}

bool Soak::cut(long i, int pic, bool drop)
{
    // The block stops inside the stream, or after it. A stream cut short draws nothing; one
    // that arrived whole is the picture the host sent and is shown, whatever became of the
    // padding after it.
    const Picture &p = pics_[size_t(pic)];
    size_t keep = p.jpeg.size() / 4 + rng_() % (p.jpeg.size() / 2);
    if (cuts_++ % 2 == 1)
        keep = p.jpeg.size() + rng_() % (size_t(kPayloadLen) - p.jpeg.size());
    uint32_t tag = tag_++;
    std::vector<unsigned char> block = make_frame(link_, kCmdShowImage, tag, image_args(int32_t(p.jpeg.size())));
    std::vector<unsigned char> payload = p.jpeg;
    payload.resize(kPayloadLen, 0);
    block.insert(block.end(), payload.begin(), payload.begin() + long(keep));
    tcflush(fd_, TCIFLUSH);
    if (!host_write_all(fd_, block.data(), block.size(), kReplyWaitMs)) {
        fail(i, "cannot write the cut block");
        return false;
    }
    if (keep >= p.jpeg.size()) {
        shown_pic_ = pic;
        shown_turn_ = turn_index(rotation_);
    }
    if (drop) {
        close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
        return reopen() && sync_link(i);
    }
    unsigned char buf[kReplyLen];
    if (host_read_exact(fd_, buf, sizeof buf, kReplyWaitMs) != sizeof buf) {
        missed_++;
        fail(i, "no reply to a cut block");
        return false;
    }
    Reply r;
    parse_reply(buf, sizeof buf, &r);
    if (r.code != kCmdShowImage || r.tag != tag) {
        fail(i, "the reply to a cut block is for another request");
        return false;
    }
    replies_++;
    return true;
}

void Soak::check_screen(long i, const char *why)
{
    if (shown_pic_ < 0)
        return;
    std::string fb = slurp(sim_dir_ + "/root/dev/fb0");
    std::vector<unsigned char> screen(fb.begin(), fb.end());
    screen.resize(kScreenBytes);
    screens_checked_++;
    const std::vector<unsigned char> &want = pics_[size_t(shown_pic_)].screens[shown_turn_];
    if (screen == want)
        return;
    wrong_screens_++;
    fail(i, std::string("wrong screen ") + why + ": shows " + describe_screen(screen, pics_) + ", not picture " +
                std::to_string(shown_pic_) + " turned " + std::to_string(shown_turn_ * 90));
    if (!saved_mismatch_) {
        saved_mismatch_ = true;
        std::string err;
        std::vector<unsigned char> rgb(size_t(kSide) * kSide * 3), want_rgb(rgb.size());
        for (size_t k = 0; k < size_t(kSide) * kSide; k++)
            for (int c = 0; c < 3; c++) {
                rgb[k * 3 + size_t(c)] = screen[k * 4 + size_t(2 - c)];
                want_rgb[k * 3 + size_t(c)] = want[k * 4 + size_t(2 - c)];
            }
        write_png_rgb(o_.out + "/first-wrong-screen.png", rgb.data(), kSide, kSide, &err);
        write_png_rgb(o_.out + "/first-wrong-screen-expected.png", want_rgb.data(), kSide, kSide, &err);
    }
}

void Soak::sample(long i)
{
    Sample s{i, 0, vm_rss_kb(app_), fd_count(app_)};
    // A worker thread may be between closing and reopening its line: look again before counting.
    if (samples_.empty()) {
        for (int k = 0; k < 3; k++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            s.fds = std::max(s.fds, fd_count(app_));
        }
    }
    int base = samples_.empty() ? s.fds : samples_.front().fds;
    bool steady = samples_.empty() || samples_.back().fds == base;  // else the change is known already
    for (int k = 0; k < 5 && steady && s.fds != base; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.fds = fd_count(app_);
    }
    samples_.push_back(s);
}

// A picture other than the one on the screen, so that a screen left stale shows.
int Soak::other_picture()
{
    int n = int(pics_.size());
    if (shown_pic_ < 0)
        return int(rng_() % unsigned(n));
    return (shown_pic_ + 1 + int(rng_() % unsigned(n - 1))) % n;
}

int Soak::run()
{
    std::string err;
    if (!make_pictures(&pics_, &err)) {
        fprintf(stderr, "soak: %s\n", err.c_str());
        return 1;
    }
    if (!start_sim(&err)) {
        fprintf(stderr, "soak: %s\n", err.c_str());
        stop_sim();
        return 1;
    }
    const long warmup = std::max(1L, std::min(5000L, o_.pictures / 10));
    std::vector<Kind> kinds = make_schedule(o_, warmup, &rng_);
    const long sample_every = std::max(1L, o_.pictures / 200);
    const long progress_every = std::max(1L, o_.pictures / 10);
    const long rotate_every = std::max(7L, std::min(1009L, o_.pictures / 20));
    static const int codes[] = {1, 2, 3, 0, 4, 255};
    printf("soak: %ld pictures through %s (device log %s/mainapp.log), mainapp pid %d\n", o_.pictures, port_.c_str(),
           sim_dir_.c_str(), int(app_));

    auto start = Clock::now();
    int pic = 0;
    bool check_next = true;
    for (long i = 0; i < o_.pictures; i++) {
        if (i > 0 && i % rotate_every == 0) {
            int code = codes[(i / rotate_every) % 6];
            Reply r;
            if (host_transact(fd_, link_, kCmdRotation, tag_++, byte_arg(code), nullptr, kReplyWaitMs, &r, &err) == 0) {
                rotation_ = code;
                replies_++;
            } else {
                missed_++;
                fail(i, "no reply to a rotation: " + err);
                resync(i);
            }
        }
        pic = other_picture();
        Kind k = kinds[size_t(i)];
        counts_[k]++;
        bool ok = true;
        switch (k) {
        case kWhole:
            ok = whole(i, pic, true);
            if (ok && (check_next || i % o_.check_every == 0))
                check_screen(i, check_next ? "after a fault" : "(sampled)");
            check_next = !ok;
            break;
        case kCorrupt:
            ok = refused(i);
            check_screen(i, "after a corrupt stream");
            check_next = true;
            break;
        case kCut:
            ok = cut(i, pic, false);
            check_screen(i, "after a cut block");
            check_next = true;
            break;
        case kDropInBlock:
            ok = cut(i, pic, true);
            check_screen(i, "after a link drop inside a block");
            check_next = true;
            break;
        case kDropBefore:
            ok = reopen() && whole(i, pic, true);
            if (ok)
                check_screen(i, "after a link drop");
            break;
        case kDropUnread:
            ok = whole(i, pic, false);
            if (ok) {
                close(fd_);
                fd_ = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ok = reopen() && sync_link(i);
            }
            if (ok)
                check_screen(i, "after a link drop before the reply");
            check_next = true;
            break;
        }
        if (!ok) {
            if (kill(app_, 0) != 0 || child_of(sim_) != app_) {
                fail(i, "mainapp is gone or was restarted; see " + sim_dir_ + "/mainapp.log");
                break;
            }
            resync(i);
        }
        if (failures_ > 200) {
            fprintf(stderr, "soak: too many failures, giving up\n");
            break;
        }
        if (k == kWhole && (i % sample_every == 0 || i == warmup)) {
            sample(i);
            samples_.back().seconds = seconds_since(start);
        }
        if ((i + 1) % progress_every == 0 && !samples_.empty()) {
            const Sample &s = samples_.back();
            printf("soak: %ld of %ld pictures, %.1f s, VmRSS %ld kB, %d descriptors, %ld failures\n", i + 1,
                   o_.pictures, seconds_since(start), s.rss_kb, s.fds, failures_);
        }
    }
    // A last whole picture, so that the final figures are taken in the same state as the others.
    if (sim_ > 0 && kill(app_, 0) == 0) {
        pic = other_picture();
        if (whole(o_.pictures, pic, true))
            check_screen(o_.pictures, "at the end");
        sample(o_.pictures);
        samples_.back().seconds = seconds_since(start);
    }
    double elapsed = seconds_since(start);
    pid_t app_now = child_of(sim_);
    stop_sim();

    std::string log = slurp(sim_dir_ + "/mainapp.log");
    for (const char *report : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
        if (log.find(report) != std::string::npos)
            fail(o_.pictures, std::string("a ") + report + " report in the device log");
    if (app_now != app_)
        fail(o_.pictures, "mainapp is not the one that started the run");

    FILE *csv = fopen((o_.out + "/samples.csv").c_str(), "we");
    if (csv != nullptr) {
        fprintf(csv, "picture,seconds,vmrss_kb,descriptors\n");
        for (const Sample &s : samples_)
            fprintf(csv, "%ld,%.3f,%ld,%d\n", s.picture, s.seconds, s.rss_kb, s.fds);
        fclose(csv);
    }

    long warm_peak = 0, after_peak = 0, first = samples_.empty() ? -1 : samples_.front().rss_kb;
    long final_rss = samples_.empty() ? -1 : samples_.back().rss_kb;
    int fd_min = INT_MAX, fd_max = -1;
    long fd_changed_at = -1;
    for (const Sample &s : samples_) {
        if (fd_changed_at < 0 && s.fds != samples_.front().fds)
            fd_changed_at = s.picture;
        long &peak = s.picture <= warmup ? warm_peak : after_peak;
        peak = std::max(peak, s.rss_kb);
        fd_min = std::min(fd_min, s.fds);
        fd_max = std::max(fd_max, s.fds);
    }
    bool rss_grew = final_rss < 0 || final_rss > warm_peak + o_.rss_margin_kb;
    if (rss_grew)
        fail(o_.pictures, "resident memory grew: " + std::to_string(final_rss) + " kB at the end, warm-up peak " +
                              std::to_string(warm_peak) + " kB");
    if (fd_min != fd_max)
        fail(o_.pictures, "descriptors changed: " + std::to_string(samples_.front().fds) + " at first, " +
                              std::to_string(fd_min) + " to " + std::to_string(fd_max) + " over the run, first at picture " +
                              std::to_string(fd_changed_at));

    long sent = 0;
    for (long c : counts_)
        sent += c;
    printf("soak: %ld pictures in %.1f s: %.1f pictures/s overall, %.1f/s for whole pictures alone\n", sent, elapsed,
           elapsed > 0 ? sent / elapsed : 0.0, whole_seconds_ > 0 ? whole_timed_ / whole_seconds_ : 0.0);
    printf("soak: faults: %ld corrupt streams, %ld cut blocks, %ld link drops (%ld between pictures, %ld before "
           "a reply, %ld inside a block)\n",
           counts_[kCorrupt], counts_[kCut], counts_[kDropBefore] + counts_[kDropUnread] + counts_[kDropInBlock],
           counts_[kDropBefore], counts_[kDropUnread], counts_[kDropInBlock]);
    printf("soak: replies: %ld answered, %ld missed; screens: %ld checked, %ld wrong\n", replies_, missed_,
           screens_checked_, wrong_screens_);
    printf("soak: mainapp VmRSS: %ld kB first, %ld kB warm-up peak (first %ld pictures), %ld kB peak after, %ld kB "
           "at the end (allowed %ld)\n",
           first, warm_peak, warmup, after_peak, final_rss, warm_peak + o_.rss_margin_kb);
    printf("soak: mainapp descriptors: %d to %d over %zu samples (%s/samples.csv)\n", fd_min, fd_max,
           samples_.size(), o_.out.c_str());
    printf("soak: %s\n", failures_ == 0 ? "passed" : ("FAILED, " + std::to_string(failures_) + " failures").c_str());
    return failures_ == 0 ? 0 : 1;
}

// An empty folder or one with an earlier run's lcdsim.log in it.
bool is_soak_folder(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool empty = true;
    for (dirent *e; (e = readdir(d)) != nullptr;)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            empty = false;
    closedir(d);
    struct stat st;
    return empty || stat((dir + "/lcdsim.log").c_str(), &st) == 0;
}

bool parse_long(const char *s, long min, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < min)
        return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    o.bin = self_dir();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has = i + 1 < argc;
        long v = 0;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 0;
        } else if (a == "--pictures" && has) {
            ok = parse_long(argv[++i], 1, &o.pictures);
        } else if (a == "--corrupt" && has) {
            char *end = nullptr;
            o.corrupt_percent = strtod(argv[++i], &end);
            ok = *end == '\0' && o.corrupt_percent >= 0 && o.corrupt_percent <= 100;
        } else if (a == "--cuts" && has) {
            ok = parse_long(argv[++i], 0, &o.cuts);
        } else if (a == "--drops" && has) {
            ok = parse_long(argv[++i], 0, &o.drops);
        } else if (a == "--check-every" && has) {
            ok = parse_long(argv[++i], 1, &o.check_every);
        } else if (a == "--rss-margin" && has) {
            ok = parse_long(argv[++i], 0, &o.rss_margin_kb);
        } else if (a == "--seed" && has) {
            ok = parse_long(argv[++i], 0, &v);
            o.seed = unsigned(v);
        } else if (a == "--out" && has) {
            o.out = argv[++i];
        } else if (a == "--bin" && has) {
            o.bin = argv[++i];
        } else if (a == "--mainapp" && has) {
            o.mainapp = argv[++i];
        } else {
            fprintf(stderr, "soak: unknown option %s\n%s", a.c_str(), usage_text);
            return 2;
        }
        if (!ok) {
            fprintf(stderr, "soak: bad value for %s: %s\n", a.c_str(), argv[i]);
            return 2;
        }
    }
    if (o.cuts + o.drops >= o.pictures) {
        fprintf(stderr, "soak: %ld cuts and %ld drops do not fit in %ld pictures\n", o.cuts, o.drops, o.pictures);
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    // The folder is made anew; one that holds anything but an earlier run's files is left alone.
    struct stat st;
    if (stat(o.out.c_str(), &st) == 0 && !is_soak_folder(o.out)) {
        fprintf(stderr, "soak: %s exists and is not the folder of an earlier run; choose another --out\n",
                o.out.c_str());
        return 2;
    }
    std::string cmd = "rm -rf '" + o.out + "' && mkdir -p '" + o.out + "'";
    char abs[PATH_MAX];
    if (o.out.find('\'') != std::string::npos || system(cmd.c_str()) != 0 || realpath(o.out.c_str(), abs) == nullptr) {
        fprintf(stderr, "soak: cannot make %s\n", o.out.c_str());
        return 1;
    }
    o.out = abs;
    Soak soak(o);
    return soak.run();
}
