// Where lcdctl serve listens and who keeps a place in it: without XDG_RUNTIME_DIR its folder is
// one nobody else can take first or bend with a link, and clients find it there; clients that
// sit quiet give their places to new ones, while a slow stream keeps its connection.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <functional>
#include <regex>
#include <thread>

#include "device/serve.h"
#include "programs_fixture.h"

namespace {

constexpr uid_t kOther = 2001;  // another user of the machine

// Runs fn as the other user in a forked child. Returns whether it succeeded.
bool as_other_user(const std::function<bool()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0)
            _exit(2);
        _exit(fn() ? 0 : 1);
    }
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

int connect_to(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The entries of a folder, . and .. aside.
int entries_of(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
        n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    if (d != nullptr)
        closedir(d);
    return n;
}

// Removes a folder of files, as a reboot empties /tmp.
bool rmdir_all(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            unlink((dir + "/" + e->d_name).c_str());
    if (d != nullptr)
        closedir(d);
    return rmdir(dir.c_str()) == 0;
}

class ServePlace : public SimWithPrograms {
protected:
    ServePlace() : SimWithPrograms(3) {}
    void SetUp() override
    {
        SimWithPrograms::SetUp();
        if (HasFatalFailure())
            return;
        home = s.dir + "/home";
        tmp = s.dir + "/tmp";
        mine = s.dir + "/mine";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
        // Like /tmp: everyone may add to it, nobody may take away what is another's.
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
        ASSERT_EQ(chmod(s.dir.c_str(), 0711), 0);  // the other user reaches tmp/
    }
    void TearDown() override
    {
        stop_service();
        SimWithPrograms::TearDown();
    }
    // argv run without XDG_RUNTIME_DIR (ssh without logind, cron), HOME and TMPDIR the test's.
    std::vector<std::string> without_runtime(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", "-u", "XDG_STATE_HOME",
                                         "HOME=" + home, "TMPDIR=" + tmp, LCDCTL_PATH, "--port", s.port};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    std::string log() const { return read_file(s.dir + "/serve.out") + read_file(s.dir + "/serve.err"); }
    // Starts the service; returns its socket, or "" when it did not come up (log() tells).
    std::string start_service(const std::vector<std::string> &argv)
    {
        unlink((s.dir + "/serve.out").c_str());
        unlink((s.dir + "/serve.err").c_str());
        service = start_program(argv, s.dir, "serve");
        started.push_back(service);
        std::smatch m;
        std::string said;
        bool up = wait_until(
            [&] {
                said = log();
                return (std::regex_search(said, m, std::regex("serve: listening on (\\S+) for ")) &&
                        count_of(said, "answers; gave it back") == 1) ||
                       wait_program(service, 0) >= 0;
            },
            15000);
        return up && !m.empty() && count_of(said, "answers; gave it back") == 1 ? std::string(m[1]) : "";
    }
    void stop_service()
    {
        if (service > 0) {
            kill(service, SIGTERM);
            EXPECT_EQ(wait_program(service, 10000), 0) << log();
            service = -1;
        }
    }
    std::string noted_folder() const
    {
        std::string text = read_file(home + "/.local/state/lcdctl/service-folder." + host_name());
        return text.empty() ? "" : text.substr(0, text.size() - 1);
    }
    static std::string host_name()
    {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        return name;
    }

    std::string home, tmp, mine;
    pid_t service = -1;
};

// Each row lays out a door before the service starts; the service must still start in a
// private folder of its own under TMPDIR, and clients must find it there.
TEST_F(ServePlace, ItsFolderIsOneNobodyElseCanTakeFirstOrBend)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const std::string uid = std::to_string(geteuid());
    // The service would make its folder in /tmp for a TMPDIR too deep for a socket's name; this
    // test keeps to its own folder instead.
    ASSERT_LT(tmp.size() + strlen("/lcdctl--XXXXXX/-0123456789abcdef.sock") + uid.size(), sizeof(sockaddr_un{}.sun_path))
        << tmp << " is too deep for this test; build in a shorter path";
    struct Row {
        const char *door;
        std::function<bool()> plant;  // after a first start and stop of the service
        const char *noted;                        // what the second start says of the old folder
    } rows[] = {
        {"another user's folder at the name that could be guessed",
         [&] {
             return as_other_user([&] { return mkdir((tmp + "/lcdctl-" + uid).c_str(), 0700) == 0; });
         },
         nullptr},
        {"another user's folder at the noted name (as after /tmp was emptied)",
         [&] {
             const std::string old = noted_folder();
             return rmdir_all(old) && as_other_user([&] { return mkdir(old.c_str(), 0700) == 0; });
         },
         "not a private folder of this user (owned by uid 2001); a fresh folder takes its place"},
        {"a link at the noted name to a private folder of ours",
         [&] {
             const std::string old = noted_folder();
             return rmdir_all(old) && as_other_user([&] { return symlink(mine.c_str(), old.c_str()) == 0; });
         },
         "not a private folder of this user (a symbolic link); a fresh folder takes its place"},
        {"the noted folder opened to others",
         [&] { return chmod(noted_folder().c_str(), 0755) == 0; },
         "not a private folder of this user (mode 0755, not 0700); a fresh folder takes its place"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.door);
        const bool before_first = row.noted == nullptr;
        if (before_first) {
            ASSERT_TRUE(row.plant());
        }
        std::string first = start_service(without_runtime({"serve"}));
        ASSERT_NE(first, "") << log();
        if (!before_first) {
            stop_service();
            const std::string old = noted_folder();
            ASSERT_TRUE(row.plant());
            // Clients never take the planted folder for the service's, nor write into it.
            RunResult alone = run_program(without_runtime({"version"}), s.dir);
            EXPECT_EQ(alone.status, 0) << alone.err;
            first = start_service(without_runtime({"serve"}));
            ASSERT_NE(first, "") << log();
            EXPECT_NE(log().find("serve: " + old + ": " + row.noted + "\n"), std::string::npos) << log();
            EXPECT_EQ(count_of(log(), "\n"), count_of(log(), "serve: ")) << "one line each: " << log();
        }
        const std::string folder = first.substr(0, first.rfind('/'));
        EXPECT_EQ(folder, noted_folder());
        EXPECT_EQ(folder.rfind(tmp + "/lcdctl-" + uid + "-", 0), 0u) << folder;
        struct stat st;
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(entries_of(mine), 0) << "nothing was put into our own folder";

        // Its clients find it: the port is the service's, so only through it does this answer.
        RunResult r = run_program(without_runtime({"version"}), s.dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "version: tavo_2024091003_01\n");
        // A second service of the display meets the first in the same folder.
        RunResult second = run_program(without_runtime({"serve"}), s.dir);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err.find("lcdctl: serve: another lcdctl serve runs on " + first), 0u) << second.err;
        stop_service();
    }
}

// With XDG_RUNTIME_DIR the folder is $XDG_RUNTIME_DIR/lcdctl, the folder itself and never a link.
TEST_F(ServePlace, ALinkInPlaceOfTheRuntimeFolderIsRefused)
{
    const std::string folder = s.dir + "/run/lcdctl";
    mkdir((s.dir + "/run").c_str(), 0700);
    ASSERT_EQ(symlink(mine.c_str(), folder.c_str()), 0);
    RunResult r = lcdctl(s, {"serve"}, 15000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lcdctl: serve: " + folder + ": not a private folder of this user (a symbolic link)\n");
    EXPECT_EQ(entries_of(mine), 0);
}

// 31 leaked sockets and a stream at one picture in 4 s fill every place; past the idle time a
// new command takes the place of a leaked socket, never the stream's.
TEST_F(ServePlace, QuietClientsGiveTheirPlacesButASlowStreamKeepsItsOwn)
{
    const std::string socket =
        start_service({"/usr/bin/env", "LCDCTL_SERVE_IDLE_MS=2000", LCDCTL_PATH, "--port", s.port, "serve"});
    ASSERT_NE(socket, "") << log();
    pid_t stream = start_lcdctl({"stream", "--pattern", "--fps", "0.25", "--frames", "4", "--json-lines"}, "stream");
    ASSERT_TRUE(wait_until([&] { return output("stream.out").find("\"picture\":1") != std::string::npos; }, 15000))
        << output("stream.err");
    std::vector<int> leaked;
    for (size_t i = 0; i + 1 < kServeClientsMax; i++) {
        leaked.push_back(connect_to(socket));
        ASSERT_GE(leaked.back(), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the idle time
    for (int i = 0; i < 3; i++) {
        RunResult r = lcdctl(s, {"version"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "version: tavo_2024091003_01\n");
    }
    const std::string said = log();
    EXPECT_TRUE(std::regex_search(said, std::regex("serve: dropped the client of pid " + std::to_string(getpid()) +
                                                   ": it sent nothing for [2-9] s and a new client wanted its place\n")))
        << said;
    EXPECT_EQ(wait_program(stream, 30000), 0) << output("stream.err");
    EXPECT_NE(output("stream.out").find("\"picture\":4"), std::string::npos) << output("stream.out");
    EXPECT_EQ(log().find("dropped the client of pid " + std::to_string(stream)), std::string::npos) << log();
    for (int fd : leaked)
        close(fd);
}

}  // namespace
