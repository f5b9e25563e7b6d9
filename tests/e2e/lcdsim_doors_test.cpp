// The doors into lcdsim's subcommands and start: a folder laid out as another user would lay it
// out (their processes, links to our files, fifos, /dev/zero) never gets "sent", a write into a
// file outside or a hang out of them; a real simulator still answers every subcommand.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_process.h"

namespace {

// The expected reasons below spell this number out as "uid 2001", so a change here has to be made
// in those strings too. It is used as both uid and gid and needs no account of that number.
const int kOther = 2001;  // the other user
const int kDeadline = 30000;

// A process that pauses until it is killed, named name, of uid (ours when -1).
pid_t pausing_process(const char *name, int uid)
{
    // The child never returns into the test: it leaves through _exit or stays in the pause loop
    // until a signal kills it.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the uid is no longer root's, the process may not change its
        // gid.
        if (uid >= 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(127);
        // This has to follow setresuid, because a change of the effective uid resets the dumpable
        // flag.
        prctl(PR_SET_DUMPABLE, 1);  // its /proc entries its owner's, as for any program it runs
        // The kernel keeps 15 bytes of a name, so a longer one would never match the "Name:" line
        // the parent waits for.
        prctl(PR_SET_NAME, name);
        for (;;)
            pause();
    }
    // Until it has become what it should be.
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    // fork returns before the child has changed its uid and name. A subcommand run too early would
    // see the test's own name and uid and refuse for a reason the row does not expect.
    wait_until(
        [&] {
            std::string s = read_file(status);
            // The tabs and the newline tie the match to a whole field: "Uid:\t2001\t" matches real
            // uid 2001 but not 20010, and "lcdsim" does not match a longer name.
            return s.find(std::string("Name:\t") + name + "\n") != std::string::npos &&
                   (uid < 0 || s.find("Uid:\t" + std::to_string(uid) + "\t") != std::string::npos);
        },
        5000);
    // The child belongs to the caller, who has to kill and reap it with end_process.
    return pid;
}

// A door the test cannot lay out fails its row, naming the call, rather than pass as refused.
bool laid(int rc, const char *call)
{
    // rc is the result of a system call, 0 on success. Rows chain their steps with &&, so after a
    // failed unlink the symlink is not tried and one failure is reported.
    if (rc != 0)
        ADD_FAILURE() << call << ": " << std::strerror(errno);
    return rc == 0;
}

void end_process(pid_t *pid)
{
    // kill(-1) would signal every process we may signal and kill(0) our own group, so the -1 of a
    // row without a helper, or of a failed fork, must not get through.
    if (*pid > 0) {
        kill(*pid, SIGKILL);
        // Without the wait the killed child would stay a zombie and keep its pid and /proc entry.
        waitpid(*pid, nullptr, 0);
    }
    *pid = -1;
}

// What a folder laid out by someone else holds: the row's files in dir (a simulator's folder of
// ours with a root), vic's notes beside it, a real simulator's pid and fifo to point at.
struct Layout {
    // The pid is kept as bare decimal digits; rows add the newline when they write it to
    // lcdsim.pid. The notes lie outside dir, so a change in them shows a write that followed a
    // link.
    std::string dir, notes, real_pid, real_ctl;
    pid_t helper = -1;  // a process the row started
};

// One row of the table: plant spoils a folder the loop has already laid out as valid, and reason
// is looked for as a substring of stderr.
struct Door {
    const char *what;
    // Set for rows that chown or start a process under another uid; they are passed over when the
    // test does not run as root.
    bool needs_root;
    std::function<bool(Layout &)> plant;  // false when the door could not be laid out
    const char *reason;  // in the one line of each refusal
};

// Each test gets a simulator of its own, so one may stop it or change its files without touching
// the next.
class LcdsimDoors : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_TRUE(sim_start(&real, &err)) << err;
    }
    // This also runs after a test that has stopped the simulator itself and waited for its exit.
    void TearDown() override { sim_stop(&real, HasFailure()); }

    Sim real;
};

TEST_F(LcdsimDoors, AFolderLaidOutByAnotherUserGetsNoCommandThrough)
{
    const Door doors[] = {
        {"the pid of another user's lcdsim", true,
         [](Layout &l) {
             // The name is right, so the owner is what has to give this process away.
             l.helper = pausing_process("lcdsim", kOther);
             write_file(l.dir + "/lcdsim.pid", std::to_string(l.helper) + "\n");
             return true;
         },
         "belongs to uid 2001"},
        {"the pid of a process of ours that is no simulator", false,
         [](Layout &l) {
             // Here the owner is right and the name is wrong.
             l.helper = pausing_process("sleeper", -1);
             write_file(l.dir + "/lcdsim.pid", std::to_string(l.helper) + "\n");
             return true;
         },
         "is not lcdsim"},
        {"the pid of an lcdsim of ours that holds no fifo of this folder", false,
         [](Layout &l) {
             // Owner and name both pass; what is missing is an open hold on this folder's
             // lcdsim.ctl.
             l.helper = pausing_process("lcdsim", -1);
             write_file(l.dir + "/lcdsim.pid", std::to_string(l.helper) + "\n");
             return true;
         },
         "is not the simulator of"},
        {"the real simulator's pid beside a fifo it does not hold", false,
         [](Layout &l) {
             // A genuine simulator, but the fifo it reads is in its own folder, not the one the
             // loop made here.
             write_file(l.dir + "/lcdsim.pid", l.real_pid + "\n");
             return true;
         },
         "is not the simulator of"},
        {"digits past the bound", false,
         [](Layout &l) {
             // 40 digits and a newline are 41 bytes, over the bound of 32.
             write_file(l.dir + "/lcdsim.pid", std::string(40, '7') + "\n");
             return true;
         },
         "lcdsim.pid holds more than 32 bytes"},
        {"more digits than a pid has", false,
         [](Layout &l) {
             // 20 digits and a newline are 21 bytes, within the bound of 32, so the file is read
             // in full and refused as a number: twenty sevens do not fit even in 64 bits.
             write_file(l.dir + "/lcdsim.pid", std::string(20, '7') + "\n");
             return true;
         },
         "holds no pid"},
        {"a pid file linked to /dev/zero", false,
         [](Layout &l) { return laid(symlink("/dev/zero", (l.dir + "/lcdsim.pid").c_str()), "symlink"); },
         "lcdsim.pid is a symbolic link"},
        {"a pid file that is a fifo", false,
         [](Layout &l) { return laid(mkfifo((l.dir + "/lcdsim.pid").c_str(), 0600), "mkfifo"); },
         "lcdsim.pid is not a regular file"},
        {"a pid file of another user naming the real simulator", true,
         [](Layout &l) {
             // The real simulator does not hold this folder's fifo either, yet the owner of the
             // pid file is the reason expected.
             write_file(l.dir + "/lcdsim.pid", l.real_pid + "\n");
             return laid(chown((l.dir + "/lcdsim.pid").c_str(), kOther, kOther), "chown");
         },
         "lcdsim.pid belongs to uid 2001"},
        {"the control fifo linked to a file of ours", false,
         [](Layout &l) {
             write_file(l.dir + "/lcdsim.pid", l.real_pid + "\n");
             // The loop has already made a fifo of this name, and symlink fails with EEXIST on a
             // name that exists. A command written through the link would show up in the notes.
             return laid(unlink((l.dir + "/lcdsim.ctl").c_str()), "unlink") &&
                    laid(symlink(l.notes.c_str(), (l.dir + "/lcdsim.ctl").c_str()), "symlink");
         },
         "lcdsim.ctl is a symbolic link"},
        {"the control fifo linked to the real simulator's", false,
         [](Layout &l) {
             write_file(l.dir + "/lcdsim.pid", l.real_pid + "\n");
             // The link leads to the very fifo the real simulator holds, so a check that followed
             // it would find pid and fifo agreeing. A command let through would reach the real
             // device, which the checks after the table look for.
             return laid(unlink((l.dir + "/lcdsim.ctl").c_str()), "unlink") &&
                    laid(symlink(l.real_ctl.c_str(), (l.dir + "/lcdsim.ctl").c_str()), "symlink");
         },
         "lcdsim.ctl is a symbolic link"},
        {"the control fifo a regular file", false,
         [](Layout &l) {
             write_file(l.dir + "/lcdsim.pid", l.real_pid + "\n");
             if (!laid(unlink((l.dir + "/lcdsim.ctl").c_str()), "unlink"))
                 return false;
             // It starts empty, so a command written into it as if it were the fifo shows up as
             // content after the runs.
             write_file(l.dir + "/lcdsim.ctl", "");
             return true;
         },
         "lcdsim.ctl is not a fifo"},
        {"the control fifo another user's", true,
         [](Layout &l) {
             write_file(l.dir + "/lcdsim.pid", l.real_pid + "\n");
             return laid(chown((l.dir + "/lcdsim.ctl").c_str(), kOther, kOther), "chown");
         },
         "lcdsim.ctl belongs to uid 2001"},
        {"the folder another user's", true,
         [](Layout &l) {
             write_file(l.dir + "/lcdsim.pid", l.real_pid + "\n");
             // The link inside would be refused by itself, but the reason expected is the owner of
             // the folder.
             return laid(unlink((l.dir + "/lcdsim.ctl").c_str()), "unlink") &&
                    laid(symlink(l.real_ctl.c_str(), (l.dir + "/lcdsim.ctl").c_str()), "symlink") &&
                    laid(chown(l.dir.c_str(), kOther, kOther), "chown");
         },
         "belongs to uid 2001"},
        {"the folder writable by others", false,
         [](Layout &l) {
             write_file(l.dir + "/lcdsim.pid", l.real_pid + "\n");
             // chmod sets 0777 exactly, whatever the umask, and the reason quotes that mode.
             return laid(chmod(l.dir.c_str(), 0777), "chmod");
         },
         "is writable by group or others (mode 0777)"},
    };
    // Between them these would write to the fifo, write the USB state file or just report. Even
    // status has to refuse here, though in the folder of a stopped simulator it exits 0.
    const std::vector<std::vector<std::string>> commands = {
        {"fan", "7"}, {"reboot"}, {"stop"}, {"usb", "not", "attached"}, {"status"}};
    const std::string udc = "/root/sys/class/udc/13500000.otg/state";
    // Taken before the table and compared after it: a reboot that got through would give the
    // device application a new pid.
    const pid_t app = sim_mainapp_pid(real);
    for (const Door &d : doors) {
        SCOPED_TRACE(d.what);
        if (d.needs_root && geteuid() != 0)
            continue;  // GTEST_SKIP would end the whole table
        // A new Layout for each row puts helper back to -1, so a row that starts no process has
        // none to end.
        Layout l;
        const std::string base = fresh_dir("doors");
        l.dir = base + "/sim";
        l.notes = base + "/notes.txt";
        l.real_pid = std::to_string(real.pid);
        l.real_ctl = real.state + "/lcdsim.ctl";
        write_file(l.notes, "vic's notes\n");
        // The modes are set explicitly because mkdir follows the umask: with 002 the folders would
        // be group-writable and refused for that instead of the row's reason.
        ASSERT_EQ(system(("mkdir -p '" + l.dir + "/root/sys/class/udc/13500000.otg' && chmod -R 0755 '" + l.dir +
                          "' && chmod 0700 '" + l.dir + "'")
                             .c_str()),
                  0);
        write_file(l.dir + udc, "configured\n");
        ASSERT_EQ(mkfifo((l.dir + "/lcdsim.ctl").c_str(), 0600), 0);
        // The plant has already recorded its failure through laid, so the row just cleans up and
        // the table goes on.
        if (!d.plant(l)) {
            end_process(&l.helper);
            if (system(("rm -rf '" + base + "'").c_str()) != 0)
                ADD_FAILURE() << "cannot remove " << base;
            continue;
        }
        // Whatever reaches a fifo of the folder is seen here.
        int listen = open((l.dir + "/lcdsim.ctl").c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // O_NONBLOCK let the open return with no writer present, and O_NOFOLLOW makes it fail on
        // the linked rows. In the regular-file row it succeeds, so that descriptor is dropped here
        // and the file's content is checked below instead.
        if (listen >= 0 && (fstat(listen, &st) != 0 || !S_ISFIFO(st.st_mode))) {
            close(listen);
            listen = -1;
        }
        for (const std::vector<std::string> &c : commands) {
            SCOPED_TRACE(c[0]);
            std::vector<std::string> argv = {LCDSIM_PATH, "--root", l.dir};
            argv.insert(argv.end(), c.begin(), c.end());
            RunResult r = run_program(memory_bounded(argv), base, kDeadline);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(line_count(r.err), 1) << r.err;
            // rfind from position 0 can match just at the start, so this tests for a prefix.
            EXPECT_EQ(r.err.rfind("lcdsim: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(d.reason), std::string::npos) << r.err;
        }
        EXPECT_EQ(read_file(l.notes), "vic's notes\n");
        EXPECT_EQ(read_file(l.dir + udc), "configured\n");
        // lstat looks at the name itself, so a linked lcdsim.ctl is not taken for the regular file
        // it points at.
        if (lstat((l.dir + "/lcdsim.ctl").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(l.dir + "/lcdsim.ctl"), "");
        }
        if (listen >= 0) {
            char buf[64];
            // Bytes written to the fifo stay in it while this end is open, so one read after the
            // five commands is enough. It gives 0 with no writer, or -1 if a writer holds it open
            // without data; a positive count means a command arrived.
            EXPECT_LE(read(listen, buf, sizeof buf), 0) << "a command reached the folder's fifo";
            close(listen);
        }
        end_process(&l.helper);
        if (system(("rm -rf '" + base + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << base;
    }
    // The real simulator heard none of it.
    EXPECT_GT(real.pid, 0);
    EXPECT_EQ(sim_mainapp_pid(real), app) << "the device was restarted";
    // This is the text the simulator prints for a fan command, as the last test of this fixture
    // shows, so its absence means "fan 7" never arrived.
    EXPECT_EQ(sim_output(real).find("fan controller sent"), std::string::npos) << sim_output(real);
}

// The device's USB state file is written only as a file of the root, never through a link or a
// second name; each refusal leaves the file it would have reached alone.
TEST_F(LcdsimDoors, TheUsbStateIsWrittenOnlyAsTheRootsOwnFile)
{
    const std::string state = real.root + "/sys/class/udc/13500000.otg/state", notes = real.dir + "/other.txt";
    // The simulator's pid and fifo are in order here, so the state file or its folder has to cause
    // the refusal. The hard link is a regular file of our own uid, given away by its link count of
    // 2. Rows unlink state first because symlink, link and mkfifo all fail on an existing name.
    const struct {
        const char *what;
        std::function<bool()> plant;
        const char *reason;
    } doors[] = {
        {"linked to a file of ours",
         [&] {
             return laid(unlink(state.c_str()), "unlink") && laid(symlink(notes.c_str(), state.c_str()), "symlink");
         },
         "state is a symbolic link"},
        {"a second name of a file of ours",
         [&] { return laid(unlink(state.c_str()), "unlink") && laid(link(notes.c_str(), state.c_str()), "link"); },
         "state has 2 hard links"},
        {"its folder writable by others",
         [&] { return laid(chmod((real.root + "/sys/class/udc").c_str(), 0777), "chmod"); },
         "/sys/class/udc is writable by group or others (mode 0777)"},
        {"a fifo",
         [&] { return laid(unlink(state.c_str()), "unlink") && laid(mkfifo(state.c_str(), 0600), "mkfifo"); },
         "state is not a regular file"},
    };
    for (const auto &d : doors) {
        SCOPED_TRACE(d.what);
        // Written anew for each row, so damage done in one is not counted against the next.
        write_file(notes, "vic's other notes\n");
        ASSERT_TRUE(d.plant());
        RunResult r = lcdsim_cmd(real, {"usb", "not", "attached"}, kDeadline);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(d.reason), std::string::npos) << r.err;
        EXPECT_EQ(read_file(notes), "vic's other notes\n");
        // Undoes whichever row ran. The planted name is removed before the write so that state
        // comes back as a new plain file, not through a link into the notes or into a fifo.
        chmod((real.root + "/sys/class/udc").c_str(), 0755);
        unlink(state.c_str());
        write_file(state, "configured\n");
    }
}

// A screenshot reads the root's frame as the root's own file.
TEST_F(LcdsimDoors, AScreenshotReadsOnlyTheRootsOwnFrame)
{
    const std::string fb = real.root + "/dev/fb0", frame = real.dir + "/frame";
    // A frame of the full size, so a screenshot that followed the link would have nothing else to
    // object to.
    write_file(frame, std::string(kFrameBytes, '\xff'));
    std::string kept = real.dir + "/kept-fb0";
    // Frees the name for the rows; the real frame goes back after the loop.
    ASSERT_EQ(rename(fb.c_str(), kept.c_str()), 0);
    // /dev/zero never ends and a plain open of a fifo waits for a writer, so these refusals have
    // to come before the frame is read.
    const struct {
        const char *what;
        std::function<bool()> plant;
        const char *reason;
    } doors[] = {
        {"linked to a frame of ours", [&] { return laid(symlink(frame.c_str(), fb.c_str()), "symlink"); },
         "dev/fb0 is a symbolic link"},
        {"linked to /dev/zero", [&] { return laid(symlink("/dev/zero", fb.c_str()), "symlink"); },
         "dev/fb0 is a symbolic link"},
        {"a fifo", [&] { return laid(mkfifo(fb.c_str(), 0600), "mkfifo"); }, "a fifo, not a regular file"},
    };
    for (const auto &d : doors) {
        SCOPED_TRACE(d.what);
        ASSERT_TRUE(d.plant());
        RunResult r = run_program(memory_bounded({LCDSIM_PATH, "--root", real.state, "screenshot", "shot.png"}),
                                  real.dir, kDeadline);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(d.reason), std::string::npos) << r.err;
        // No picture may be left by a refused run; one from an earlier row would fail the later
        // rows too.
        EXPECT_NE(access((real.dir + "/shot.png").c_str(), F_OK), 0);
        // Removes the planted name, not what it links to, so the next row can use it.
        unlink(fb.c_str());
    }
    ASSERT_EQ(rename(kept.c_str(), fb.c_str()), 0);
}

// The simulator that runs in the folder still takes every command, each "sent" and exit 0.
TEST_F(LcdsimDoors, ARealSimulatorStillAnswersEveryCommand)
{
    RunResult r = lcdsim_cmd(real, {"fan", "7"}, kDeadline);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "fan: sent 0x07\n");
    // The client's "sent" does not wait for the device, so the simulator's output is polled for
    // the result.
    EXPECT_TRUE(wait_until([&] { return sim_output(real).find("fan controller sent 0x07") != std::string::npos; },
                           kDeadline));
    r = lcdsim_cmd(real, {"usb", "not", "attached"}, kDeadline);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "usb: not attached\n");
    // The words after "usb" are joined by a space into one line. The file is read without waiting,
    // so the command must have written it by the time it exits.
    EXPECT_EQ(read_file(real.root + "/sys/class/udc/13500000.otg/state"), "not attached\n");
    r = lcdsim_cmd(real, {"usb", "configured"}, kDeadline);
    EXPECT_EQ(r.status, 0) << r.err;
    r = lcdsim_cmd(real, {"status"}, kDeadline);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("simulator: running (pid " + std::to_string(real.pid) + ")\n"), std::string::npos) << r.out;
    r = lcdsim_cmd(real, {"screenshot", real.dir + "/shot.png"}, kDeadline);
    EXPECT_EQ(r.status, 0) << r.err;
    // Taken just before the reboot, for the comparison after it.
    pid_t app = sim_mainapp_pid(real);
    r = lcdsim_cmd(real, {"reboot"}, kDeadline);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "reboot: sent\n");
    // A differing pid is not enough: between the old application's end and the new one's start
    // there may be none, so the value must also be a real pid.
    EXPECT_TRUE(wait_until([&] { return sim_mainapp_pid(real) > 0 && sim_mainapp_pid(real) != app; }, kDeadline));
    r = lcdsim_cmd(real, {"stop"}, kDeadline);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stop: sent\n");
    // "sent" comes before the simulator has ended, so status is not asked until it has exited.
    EXPECT_TRUE(sim_wait_exit(&real, kDeadline));
    // Stopped, the folder holds no simulator: said, not refused.
    r = lcdsim_cmd(real, {"status"}, kDeadline);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("simulator: not running\n"), std::string::npos) << r.out;
}

// The start refuses a folder of the root, or the simulator's folder, that others can write to,
// naming it, and leaves no simulator's files behind.
TEST(LcdsimStartDoors, AFolderOthersCanWriteIsRefusedByName)
{
    // Each reason is the end of the folder's path followed by " is", so "/root is" cannot match a
    // complaint about "/root/dev".
    const struct {
        const char *folder;  // under the simulator's folder; "" is the folder itself
        const char *reason;
    } doors[] = {
        {"root/usr/data", "/root/usr/data is writable by group or others (mode 0777)"},
        {"root/dev", "/root/dev is writable by group or others (mode 0777)"},
        {"root", "/root is writable by group or others (mode 0777)"},
        {"stand-ins", "/stand-ins is writable by group or others (mode 0777)"},
        {"", "/sim is writable by group or others (mode 0777)"},
    };
    for (const auto &d : doors) {
        SCOPED_TRACE(d.folder);
        const std::string base = fresh_dir("start-doors"), sim = base + "/sim";
        ASSERT_FALSE(base.empty());
        // "root/dev" gives sim + "/root/dev"; "" gives sim with no trailing slash, so that the
        // message can end its path in "/sim".
        const std::string folder = sim + (*d.folder ? "/" : "") + d.folder;
        // The 0777 has to come last: in the "" row both chmods name the same folder, and the other
        // order would leave it at 0700 with nothing to refuse.
        ASSERT_EQ(system(("mkdir -p '" + folder + "' && chmod 0700 '" + sim + "' && chmod 0777 '" + folder + "'")
                             .c_str()),
                  0);
        std::vector<std::string> argv = {LCDSIM_PATH, "--root", sim};
        // LCD_MAINAPP picks the device application when it is set; an empty value counts as unset.
        if (const char *app = getenv("LCD_MAINAPP"); app != nullptr && *app != '\0')
            argv.insert(argv.end(), {"--mainapp", app});
        // With no subcommand this is the start itself, which on success keeps running until told
        // to stop, so an exit with status 1 is already part of the proof.
        RunResult r = run_program(argv, base, kDeadline);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(line_count(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(d.reason), std::string::npos) << r.err;
        // These are the files a client could take for a running simulator, so a refused start must
        // not leave them.
        for (const char *f : {"/lcdsim.pid", "/lcdsim.ctl", "/host-port"})
            EXPECT_NE(access((sim + f).c_str(), F_OK), 0) << f;
        if (system(("rm -rf '" + base + "'").c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << base;
    }
}

}  // namespace
