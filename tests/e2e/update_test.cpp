// lcdctl update against the simulator: the program lands in the staging folder in parts with a
// manifest that matches it, the device restarts and lcdctl reports what it then runs; a program
// for another machine is refused before anything is sent; a device that does not come back is
// reported as such. The simulator never runs what was sent (nothing a host writes may run on the
// PC); the installing is the init script's, tested with it. The trial of a new application (the
// checks over a window, the confirmation, a device that stops answering during the checks) is
// played by a device on a pseudo-terminal that answers as the watcher's reports say.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <turbojpeg.h>

#include "crypto.h"
#include "pty_pair.h"
#include "sim_process.h"

namespace {

const size_t kPart = 98304;

std::string sha256_of(const std::string &data)
{
    unsigned char sum[32];
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    mbedtls_sha256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), sum, 0);
#else
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(data.data()), data.size(), sum, 0);
#endif
    char hex[65];
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", sum[i]);
    return hex;
}

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// What the device says of its application, asked over its port as lcdctl asks it.
bool device_app_state(const std::string &port, AppState *st, std::string *err)
{
    int fd = host_port_open(port, err);
    if (fd < 0)
        return false;
    Reply r;
    bool ok = host_transact(fd, default_link_settings(), kCmdAppState, 77, {}, nullptr, 20000, &r, err) == kTransactOk &&
              parse_app_state(r.results, st);
    close(fd);
    return ok;
}

class Update : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Not the simulator's own program: what it runs can never be taken for what was sent.
        program = read_file(MAINAPP_PATH) + "\nupdate test: a program of its own\n";
        ASSERT_GT(program.size(), 2 * kPart) << "the test wants a program of several parts";
    }
    void start(const std::vector<std::string> &options = {})
    {
        s.options = options;
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
        staging = s.root + "/usr/data/update";
        app = s.dir + "/new.app";
        write_file(app, program);
    }
    void TearDown() override { sim_stop(&s, HasFailure()); }

    // The staging folder holds the program's parts and its manifest, nothing else.
    void expect_staged()
    {
        const size_t parts = (program.size() + kPart - 1) / kPart;
        std::set<std::string> want = {"manifest"};
        std::string manifest = "lcd-update 1\nsize " + std::to_string(program.size()) + "\nsha256 " +
                               sha256_of(program) + "\n";
        std::string joined;
        for (size_t i = 0; i < parts; i++) {
            char name[32];
            snprintf(name, sizeof name, "part.%03zu", i);
            want.insert(name);
            std::string part = read_file(staging + "/" + name);
            EXPECT_EQ(part.size(), i + 1 < parts ? kPart : program.size() - i * kPart) << name;
            manifest += std::string("part ") + name + " " + std::to_string(part.size()) + "\n";
            joined += part;
        }
        EXPECT_EQ(names_in(staging), want);
        EXPECT_EQ(read_file(staging + "/manifest"), manifest);
        EXPECT_TRUE(joined == program) << "the parts do not make the program";
    }

    // What lcdctl must say after the restart, from what the simulator's device says of its
    // application: nothing (a device that does not know the command), or that it runs another
    // program than the one sent, with no trial and no outcome, since nothing installs there.
    void expect_report(const RunResult &r, const std::string &before)
    {
        const std::string n_parts = "sent " + std::to_string((program.size() + kPart - 1) / kPart) + " parts";
        AppState st;
        std::string err;
        ASSERT_TRUE(device_app_state(s.port, &st, &err)) << err;
        if (!st.known || digest_zero(st.running)) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, before + "update: " + n_parts +
                                 "; the device restarted and answers; the device does not report which application "
                                 "runs\n");
            return;
        }
        EXPECT_NE(digest_hex(st.running), sha256_of(program));
        EXPECT_EQ(st.trial, kTrialUnknown);
        EXPECT_EQ(st.outcome, kOutcomeNone);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "lcdctl: update: " + n_parts + "; not installed: the device runs sha256 " +
                             digest_hex(st.running).substr(0, 16) +
                             " and reports no trial and no outcome (no watcher runs there: the simulator, for one, "
                             "keeps the parts and never runs them)\n");
    }

    Sim s;
    std::string program, staging, app;
};

TEST_F(Update, ForcedProgramIsStagedInPartsAndTheDeviceRestarts)
{
    start();
    RunResult r = lcdctl(s, {"update", "--force", app}, 150000);
    expect_report(r, "update: " + app + ": " + std::to_string(program.size()) + " bytes, sha256 " +
                         sha256_of(program) + " (not checked against the device: --force)\n");
    expect_staged();
    EXPECT_EQ(count_of(device_root_calls(s.root), "reboot"), 1);
    EXPECT_EQ(count_of(read_file(s.state + "/mainapp.prev.log"), "main start!"), 1) << "the device did not restart";
    EXPECT_EQ(count_of(sim_log(s), "init_tty done!"), 1) << "lcdctl returned before the device was back";
    EXPECT_EQ(count_of(read_file(s.state + "/mainapp.prev.log"), "upload refused"), 0);

    // Checked as a program for an x86-64 board, sent again over what is there: the same set.
    r = lcdctl(s, {"--json", "update", "--machine", "x86-64", "--wait", "60", app}, 150000);
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["command"], "update");
    EXPECT_EQ(j["checked"], true);
    EXPECT_EQ(j["machine"], "x86-64");
    EXPECT_EQ(j["bytes"], program.size());
    EXPECT_EQ(j["sha256"], sha256_of(program));
    EXPECT_EQ(j["parts"], (program.size() + kPart - 1) / kPart);
    EXPECT_EQ(j["restarted"], true);
    AppState st;
    std::string err;
    ASSERT_TRUE(device_app_state(s.port, &st, &err)) << err;
    if (!st.known) {
        EXPECT_EQ(j["ok"], true);
        EXPECT_TRUE(j["installed"].is_null()) << "lcdctl cannot know whether the device installed it";
        EXPECT_TRUE(j["app_state"].is_null());
    } else {
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["installed"], false);
        EXPECT_EQ(j["app_state"]["running_sha256"], digest_hex(st.running));
        EXPECT_EQ(j["app_state"]["trial"], "not known");
    }
    expect_staged();
    EXPECT_EQ(count_of(device_root_calls(s.root), "reboot"), 2);
}

TEST_F(Update, AProgramForAnotherMachineIsRefusedBeforeAnythingIsSent)
{
    start();
    RunResult r = lcdctl(s, {"update", MAINAPP_PATH});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lcdctl: update: " MAINAPP_PATH ": an x86-64 program, the device needs MIPS32 little-endian\n");
    write_file(s.dir + "/script", "#!/bin/sh\nexit 0\n");
    r = lcdctl(s, {"update", "--machine", "x86-64", s.dir + "/script"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: update: " + s.dir + "/script: a script, not a program (the device's init script runs "
                     "only ELF programs)\n");
    r = lcdctl(s, {"update", "--machine", "arm", MAINAPP_PATH});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lcdctl: update: arm is not one of mips, x86-64 (see lcdctl help update)\n");

    EXPECT_EQ(names_in(staging), std::set<std::string>());
    EXPECT_EQ(count_of(sim_log(s), "save_small_file"), 0) << sim_log(s);
    EXPECT_EQ(device_root_calls(s.root), "");
}

// The device takes the parts and the reboot, and then does not come back: its application cannot
// start again (here the command lcdsim starts it with is gone).
TEST_F(Update, ADeviceThatDoesNotComeBackIsReportedWithWhatWasSent)
{
    s.dir = fresh_dir("lcdsim");
    ASSERT_FALSE(s.dir.empty());
    s.state = s.dir + "/sim";
    s.root = s.state + "/root";
    s.port = sim_port_path(s.state);
    const std::string launcher = s.dir + "/app";
    write_file(launcher, std::string("#!/bin/sh\nexec ${LCD_MAINAPP:-") + MAINAPP_PATH + "} \"$@\"\n");
    ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
    start({"--mainapp", launcher});
    ASSERT_EQ(unlink(launcher.c_str()), 0);

    RunResult r = lcdctl(s, {"update", "--force", "--wait", "3", app}, 60000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string parts = std::to_string((program.size() + kPart - 1) / kPart);
    EXPECT_EQ(r.err.find("lcdctl: update: sent " + parts +
                         " parts and asked the device to restart, but the device did not answer again within 3 s"),
              0u)
        << r.err;
    expect_staged();
    EXPECT_EQ(count_of(device_root_calls(s.root), "reboot"), 1);
}

// A board on the far end of a pseudo-terminal, as much of one as lcdctl update meets: it keeps
// the uploads, answers a reboot and is silent for two seconds, then installs what the manifest
// names when the parts make it, and reports its application as the watcher does: the new one on
// trial until 21 confirms it (marked good a second later). With hang_at_version set, the new
// application stops answering at that version query after the restart, and four seconds later
// the good copy is back (rolled back).
class FakeBoard {
public:
    using Clock = std::chrono::steady_clock;

    int hang_at_version = 0;  // 0: it never hangs

    bool start()
    {
        const std::string old = "the application the board had";
        memcpy(running_, sha256_raw(old).data(), kDigestLen);
        memcpy(good_, running_, kDigestLen);
        if (!pty_open(&line_))
            return false;
        worker_ = std::thread([this] { serve(); });
        return true;
    }
    void stop()
    {
        stop_ = true;
        if (worker_.joinable())
            worker_.join();
        pty_close(&line_);
    }
    const std::string &port() const { return line_.path; }

    // What the board saw, for the test.
    std::map<int, int> counts()
    {
        std::lock_guard<std::mutex> g(m_);
        return counts_;
    }
    std::vector<unsigned char> confirmed_with()
    {
        std::lock_guard<std::mutex> g(m_);
        return confirm_args_;
    }
    std::string picture()
    {
        std::lock_guard<std::mutex> g(m_);
        return picture_;
    }
    int trial()
    {
        std::lock_guard<std::mutex> g(m_);
        return trial_;
    }

    static std::string sha256_raw(const std::string &data)
    {
        std::string hex = sha256_of(data), raw;
        for (size_t i = 0; i < hex.size(); i += 2)
            raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return raw;
    }

private:
    void serve()
    {
        const LinkSettings link = default_link_settings();
        std::vector<unsigned char> frame(kFrameLen), block(kPayloadLen);
        while (!stop_) {
            tick();
            if (Clock::now() < silent_until_) {
                fd_drain(line_.master);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd p{line_.master, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            if (fd_read_exact(line_.master, frame.data(), frame.size(), 2000) != frame.size())
                continue;  // a frame cut by a gap is dropped, as the device drops one
            unsigned char *plain = nullptr;
            int len = kFrameLen;
            if (des_decode(1, link.key, 8, link.key, frame.data(), &plain, &len) != 0)
                continue;
            std::vector<unsigned char> f(plain, plain + len);
            free(plain);
            f.resize(kPlainLen, 0);
            const int code = f[0];
            if (command_has_payload(code) &&
                fd_read_exact(line_.master, block.data(), block.size(), 5000) != block.size())
                continue;
            std::vector<unsigned char> results(kReplyLen - 8, 0);
            if (!handle(code, f.data() + 8, block, &results) || code == kCmdDiscard)
                continue;
            std::vector<unsigned char> reply = {static_cast<unsigned char>(code), kStatusOk, f[4], f[5], f[6], f[7], 0, 0};
            reply.insert(reply.end(), results.begin(), results.end());
            fd_write_all(line_.master, reply.data(), reply.size(), 5000);
        }
    }

    // What happens in its own time: the start after a reboot, the mark after a confirmation, the
    // good copy put back after a hang.
    void tick()
    {
        std::lock_guard<std::mutex> g(m_);
        auto now = Clock::now();
        if (restarting_ && now >= silent_until_) {
            restarting_ = false;
            install();
            fd_drain(line_.master);
        }
        if (rolling_back_ && now >= silent_until_) {
            rolling_back_ = false;
            memcpy(running_, good_, kDigestLen);
            trial_ = kTrialConfirmed;
            outcome_ = kOutcomeRolledBack;
            starts_ = 1;
            line_text_ = "mainapp failed its trial; put back the good copy";
            fd_drain(line_.master);
        }
        if (confirm_at_ != Clock::time_point() && now >= confirm_at_) {
            confirm_at_ = Clock::time_point();
            trial_ = kTrialConfirmed;
            memcpy(good_, running_, kDigestLen);
        }
    }

    void install()
    {
        const std::string dir = "/usr/data/update/";
        const std::string manifest = files_[dir + "manifest"];
        std::string whole, sha;
        std::istringstream in(manifest);
        for (std::string word; in >> word;) {
            if (word == "sha256")
                in >> sha;
            if (word == "part") {
                std::string name, size;
                in >> name >> size;
                whole += files_[dir + name];
            }
        }
        if (!sha.empty() && sha256_of(whole) == sha) {
            memcpy(running_, sha256_raw(whole).data(), kDigestLen);
            trial_ = kTrialOnTrial;
            outcome_ = kOutcomeInstalled;
            line_text_ = "mainapp update installed: " + std::to_string(whole.size()) + " bytes, sha256 " + sha;
        } else {
            outcome_ = kOutcomeRefused;
            line_text_ = "mainapp update refused: the parts do not make the program";
        }
        starts_ = 1;
        versions_ = 0;
    }

    std::vector<unsigned char> state() const
    {
        std::vector<unsigned char> r(kReplyLen - 8, 0);
        memcpy(r.data(), running_, kDigestLen);
        r[32] = static_cast<unsigned char>(trial_);
        r[33] = static_cast<unsigned char>(outcome_);
        r[37] = static_cast<unsigned char>(starts_);
        memcpy(r.data() + 40, good_, kDigestLen);
        memcpy(r.data() + 72, line_text_.data(), std::min<size_t>(line_text_.size(), 160));
        return r;
    }

    // The reply's results for one command. Returns false when the board does not answer it.
    bool handle(int code, const unsigned char *args, const std::vector<unsigned char> &block,
                std::vector<unsigned char> *results)
    {
        std::lock_guard<std::mutex> g(m_);
        counts_[code]++;
        switch (code) {
        case kCmdVersion: {
            if (hang_at_version > 0 && ++versions_ == hang_at_version) {
                silent_until_ = Clock::now() + std::chrono::seconds(4);
                rolling_back_ = true;
                return false;
            }
            const std::string id = "tavo_2024091003_01";
            memcpy(results->data(), id.data(), id.size());
            return true;
        }
        case kCmdUpload: {
            size_t n = static_cast<size_t>(get_be32(args)), l = static_cast<size_t>(get_be32(args + 4));
            files_[std::string(reinterpret_cast<const char *>(args + 8), n)] =
                std::string(block.begin(), block.begin() + static_cast<long>(l));
            return true;
        }
        case kCmdShowImage:
            picture_.assign(block.begin(), block.begin() + get_be32(args));
            return true;
        case kCmdReboot:
            silent_until_ = Clock::now() + std::chrono::seconds(2);
            restarting_ = true;
            return true;
        case kCmdAppState:
            *results = state();
            return true;
        case kCmdConfirmApp:
            *results = state();
            confirm_args_.assign(args, args + kDigestLen);
            if (memcmp(args, running_, kDigestLen) == 0 && trial_ == kTrialOnTrial)
                confirm_at_ = Clock::now() + std::chrono::seconds(1);
            return true;
        default:
            return true;
        }
    }

    PtyPair line_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::mutex m_;  // what follows, between the board's thread and the test's
    std::map<std::string, std::string> files_;
    unsigned char running_[kDigestLen]{}, good_[kDigestLen]{};
    int trial_ = kTrialConfirmed, outcome_ = kOutcomeNone, versions_ = 0;
    uint32_t starts_ = 1;
    std::string line_text_;
    Clock::time_point silent_until_, confirm_at_;
    bool restarting_ = false, rolling_back_ = false;
    std::map<int, int> counts_;
    std::vector<unsigned char> confirm_args_;
    std::string picture_;
};

class UpdateTrial : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fresh_dir("update-trial");
        ASSERT_FALSE(dir.empty());
        // A program of three parts; --force sends it checked only to be one that can start: a
        // 32-bit little-endian MIPS header, one executable segment over the whole file.
        for (size_t i = 0; i < 2 * kPart + 1000; i++)
            program += static_cast<char>(i * 2654435761u >> 11);
        auto put = [&](size_t off, int n, uint64_t v) {
            for (int i = 0; i < n; i++)
                program[off + i] = static_cast<char>(v >> (8 * i));
        };
        std::fill(program.begin(), program.begin() + 84, '\0');
        program.replace(0, 7, "\x7f" "ELF\x01\x01\x01");
        put(16, 2, 2), put(18, 2, 8), put(20, 4, 1), put(24, 4, 0x400100), put(28, 4, 52);
        put(40, 2, 52), put(42, 2, 32), put(44, 2, 1);
        put(52, 4, 1), put(60, 4, 0x400000), put(64, 4, 0x400000), put(68, 4, program.size());
        put(72, 4, program.size()), put(76, 4, 5);
        write_file(dir + "/new.app", program);
    }
    void TearDown() override
    {
        board.stop();
        // A failed trial's folder stays for a look.
        if (!HasFailure() && system(("rm -rf '" + dir + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }
    RunResult update(const std::vector<std::string> &options, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), {LCDCTL_PATH, "--port", board.port(), "--timeout", "3", "update", "--force"});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(dir + "/new.app");
        return run_program(argv, dir, 120000);
    }
    // The lines lcdctl wrote on stderr, without the loader's.
    static std::string own_lines(const std::string &err)
    {
        std::string t;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("lcdctl: ", 0) == 0)
                t += l + "\n";
        return t;
    }
    std::string dir, program;
    FakeBoard board;
};

TEST_F(UpdateTrial, AnApplicationOnTrialIsCheckedThenConfirmed)
{
    ASSERT_TRUE(board.start());
    RunResult r = update({"--check", "4", "--wait", "30"}, {"LD_DEBUG=files"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(own_lines(r.err), "");
    const std::string sha = sha256_of(program);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("\nupdate: sent 3 parts; the device restarted and answers\n"
                                             "update: installed and confirmed after ([0-9]+) s of checks \\(sha256 " +
                                             sha.substr(0, 16) + "\\)\n$")))
        << r.out;
    EXPECT_GE(std::stoi(m[1]), 4);
    EXPECT_EQ(board.trial(), kTrialConfirmed);
    EXPECT_EQ(digest_hex(reinterpret_cast<const unsigned char *>(FakeBoard::sha256_raw(program).data())), sha);
    const std::vector<unsigned char> confirmed = board.confirmed_with();
    ASSERT_EQ(confirmed.size(), size_t(kDigestLen));
    EXPECT_EQ(digest_hex(confirmed.data()), sha) << "21 must name the program sent";
    // A round at the start and every 2 s to the window's end, each a version and a picture.
    std::map<int, int> n = board.counts();
    EXPECT_GE(n[kCmdVersion], 3);
    EXPECT_EQ(n[kCmdShowImage], n[kCmdVersion]);
    EXPECT_EQ(n[kCmdConfirmApp], 1);
    EXPECT_EQ(n[kCmdReboot], 1);
    const std::string jpeg = board.picture();
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size(), &w, &h, &sub,
                                  &cs),
              0);
    tjDestroy(tj);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 400);
    // Its checks need none of the imaging module's libraries.
    ASSERT_NE(r.err.find("file="), std::string::npos) << "no account from the loader";
    for (const char *lib : {"imaging.so", "libvips", "libcairo", "libpango"})
        EXPECT_EQ(r.err.find(lib), std::string::npos) << lib << " was loaded";
}

TEST_F(UpdateTrial, ADeviceThatStopsAnsweringDuringTheChecksIsNotConfirmed)
{
    board.hang_at_version = 2;
    ASSERT_TRUE(board.start());
    RunResult r = update({"--check", "30", "--wait", "60", "--json"});
    EXPECT_EQ(r.status, 1);
    nlohmann::json j = nlohmann::json::parse(r.out);
    const std::string rolled = "mainapp failed its trial; put back the good copy";
    const std::string error = j.value("error", "");
    EXPECT_TRUE(std::regex_match(error, std::regex("update: sent 3 parts; a check failed \\(after [0-9]+ s: the version "
                                                   "query: no reply within 3000 ms\\); rolled back: " +
                                                   rolled + "; the previous application runs")))
        << error;
    EXPECT_EQ(j["installed"], false);
    EXPECT_EQ(j["confirmed"], false);
    EXPECT_EQ(j["rolled_back"], true);
    EXPECT_EQ(j["app_state"]["line"], rolled);
    EXPECT_EQ(j["app_state"]["running_sha256"], sha256_of("the application the board had"));
    // Said when it failed, and at the end.
    ASSERT_EQ(j["warnings"].size(), 1u);
    const std::string said = j["warnings"][0];
    EXPECT_TRUE(std::regex_match(said, std::regex("update: a check failed: after [0-9]+ s: the version query: no reply "
                                                  "within 3000 ms; waiting up to 60 s for the device to answer again")))
        << said;
    EXPECT_EQ(own_lines(r.err), "lcdctl: " + said + "\nlcdctl: " + error + "\n") << r.err;
    std::map<int, int> n = board.counts();
    EXPECT_EQ(n[kCmdConfirmApp], 0) << "an application that failed a check was confirmed";
    EXPECT_EQ(n[kCmdVersion], 2) << "the checks went on after one failed";
}

}  // namespace
