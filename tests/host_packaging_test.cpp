// The PC side's packaging: the systemd user unit and the udev rule in packaging/host/, checked
// by the tools that read them where those tools run here; on the PC's own build, the tools as
// installed and packaged, with their man page and completions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "scratch_dir.h"

namespace {

const std::string kDir = std::string(SOURCE_DIR) + "/packaging/host/";

// Runs a shell command line; returns its exit status with stdout and stderr in *out.
int run(const std::string &cmd, std::string *out)
{
    out->clear();
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(HostPackaging, TheUnitVerifiesCleanAndTheRuleStartsIt)
{
    std::string unit = ScratchDir::get(kDir + "lcdctl-serve@.service");
    std::string rule = ScratchDir::get(kDir + "70-lcd-display.rules");
    ASSERT_FALSE(unit.empty());
    ASSERT_FALSE(rule.empty());
    // The rule names the unit by this file's name, one instance per port.
    EXPECT_NE(rule.find("ENV{SYSTEMD_USER_WANTS}+=\"lcdctl-serve@%k.service\""), std::string::npos);
    // Modem probing leaves the port alone: its bytes would reach the display as frames.
    EXPECT_NE(rule.find(", ENV{ID_MM_DEVICE_IGNORE}=\"1\", "), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=/usr/local/bin/lcdctl --port /dev/%I serve\n"), std::string::npos);

    std::string out;
    if (run("systemd-analyze --version", &out) != 0)
        GTEST_SKIP() << "systemd-analyze cannot run here: " << out;
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    // An instance of the template, its program one that exists here (verify checks that).
    ScratchDir::put("lcdctl-serve@ttyACM0.service",
                    std::regex_replace(unit, std::regex("/usr/local/bin/lcdctl"), "/bin/true"));
    int rc = run("systemd-analyze verify --man=no " + dir.path() + "/lcdctl-serve@ttyACM0.service", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "") << "warnings count: a misspelt key is only warned about";
}

TEST(HostPackaging, TheRuleVerifies)
{
    std::string out;
    // `udevadm verify` came with systemd 253; `udevadm test` reads only the system's own rules.
    if (run("udevadm verify --help", &out) != 0)
        GTEST_SKIP() << "udevadm verify cannot run here (udevadm missing, or older than systemd 253): " << out;
    int rc = run("udevadm verify " + kDir + "70-lcd-display.rules", &out);
    EXPECT_EQ(rc, 0) << out;
}

#ifdef HOST_BUILD_DIR
// The installed host tools: this build installed into scratch folders by cmake --install and
// as the Debian package, never into this machine's own folders or its package database.

const std::string kBuild = HOST_BUILD_DIR;
const std::string kDocs = kBuild + "/generated/docs/";

std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The regular files under root, relative to it, sorted.
std::vector<std::string> files_under(const std::string &root)
{
    std::string out;
    run("find '" + root + "' -type f -printf '%P\\n' 2>/dev/null | LC_ALL=C sort", &out);
    return lines_of(out);
}

// What an install under a prefix holds, relative to it: one line for each installed thing. The
// user unit is where systemd looks under that prefix: lib/systemd/user under /usr (Debian's
// policy), share/systemd/user under any other.
std::vector<std::string> expected_install(const std::string &unit_dir)
{
    std::vector<std::string> want = {
        "bin/lcdctl",
        "bin/lcdsim",
        "lib/lcdctl/mainapp",
        "lib/lcdctl/modules/imaging.so",
        unit_dir + "/lcdctl-serve@.service",
        "lib/udev/rules.d/70-lcd-display.rules",
        "share/bash-completion/completions/lcdctl",
        "share/doc/lcdctl/changelog.gz",
        "share/doc/lcdctl/copyright",
        "share/fish/vendor_completions.d/lcdctl.fish",
        "share/zsh/vendor-completions/_lcdctl",
    };
    if (ScratchDir::exists(kDir + "lintian-overrides"))
        want.push_back("share/lintian/overrides/lcdctl");
    // The man pages, as many as the build made (NAME.SECTION.gz).
    std::string pages;
    run("cd '" + kDocs + "' && ls *.[1-8].gz", &pages);
    for (const std::string &page : lines_of(pages))
        want.push_back("share/man/man" + page.substr(page.size() - 4, 1) + "/" + page);
    std::string themes;
    run("ls '" + std::string(SOURCE_DIR) + "/themes'", &themes);
    for (const std::string &t : lines_of(themes))
        want.push_back("share/lcdctl/themes/" + t);
    std::sort(want.begin(), want.end());
    return want;
}

// systemd-analyze verify on an instance of the installed unit; lcdctl is the path its
// ExecStart names, program the path where that program lies here.
void expect_unit_verifies(const std::string &unit, const std::string &lcdctl, const std::string &program)
{
    std::string out;
    if (run("systemd-analyze --version", &out) != 0)
        GTEST_SKIP() << "systemd-analyze cannot run here: " << out;
    std::string file = "verify/lcdctl-serve@ttyACM0.service";
    ScratchDir::put(file, replaced(unit, "ExecStart=" + lcdctl + " ", "ExecStart=" + program + " "));
    int rc = run("systemd-analyze verify --man=no " + file, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "") << "warnings count: a misspelt key is only warned about";
}

// Whether systemd's user manager, for a user whose home is home, searches unit_dir (its
// unit-paths from systemd-analyze; true where that cannot run).
void expect_systemd_looks_in(const std::string &home, const std::string &unit_dir)
{
    std::string out;
    if (run("systemd-analyze --version", &out) != 0)
        return;
    ASSERT_EQ(run("env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR -u XDG_DATA_DIRS HOME='" + home +
                      "' systemd-analyze --user unit-paths",
                  &out),
              0)
        << out;
    std::vector<std::string> paths = lines_of(out);
    EXPECT_NE(std::find(paths.begin(), paths.end(), unit_dir), paths.end()) << unit_dir << " not in\n" << out;
}

TEST(HostPackaging, TheInstallTreeHoldsEachPartAtItsPlaceAndTheUnitNamesTheInstalledLcdctl)
{
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string home = dir.path() + "/home";
    // make install PREFIX=$HOME/.local, and staged installs for /usr (a package) and /usr/local.
    struct Case {
        std::string prefix, destdir, unit_dir;
    } cases[] = {
        {home + "/.local", "", "share/systemd/user"},
        {"/usr", dir.path() + "/stage-usr", "lib/systemd/user"},
        {"/usr/local", dir.path() + "/stage-local", "share/systemd/user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        std::string out;
        ASSERT_EQ(run((c.destdir.empty() ? "" : "DESTDIR='" + c.destdir + "' ") + "'" + CMAKE_PATH + "' --install '" +
                          kBuild + "' --prefix '" + c.prefix + "'",
                      &out),
                  0)
            << out;
        const std::string tree = c.destdir + c.prefix;
        EXPECT_EQ(files_under(tree), expected_install(c.unit_dir));
        std::string unit = ScratchDir::get(tree + "/" + c.unit_dir + "/lcdctl-serve@.service");
        EXPECT_NE(unit.find("\nExecStart=" + c.prefix + "/bin/lcdctl --port /dev/%I "), std::string::npos) << unit;
        expect_systemd_looks_in(home, c.prefix + "/" + c.unit_dir);
    }

    std::string prefix = home + "/.local", out;
    std::string unit = ScratchDir::get(prefix + "/share/systemd/user/lcdctl-serve@.service");
    EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/lcdctl --port /dev/%I "), std::string::npos) << unit;
    // Only the program's path differs from the unit as it stands.
    EXPECT_EQ(replaced(unit, "ExecStart=" + prefix + "/bin/lcdctl ", "ExecStart=/usr/local/bin/lcdctl "),
              ScratchDir::get(kDir + "lcdctl-serve@.service"));
    EXPECT_EQ(ScratchDir::get(prefix + "/lib/udev/rules.d/70-lcd-display.rules"),
              ScratchDir::get(kDir + "70-lcd-display.rules"));
    EXPECT_EQ(run("XDG_CONFIG_HOME=/nonexistent '" + prefix + "/bin/lcdctl' --version", &out), 0) << out;
    EXPECT_EQ(out, std::string("lcdctl ") + LCDCTL_VERSION + "\n");
    // A command of the imaging module finds it where it was installed.
    EXPECT_EQ(run("XDG_CONFIG_HOME=/nonexistent '" + prefix + "/bin/lcdctl' themes", &out), 0) << out;
    EXPECT_NE(out.find("clock\n"), std::string::npos) << out;
    expect_unit_verifies(unit, prefix + "/bin/lcdctl", prefix + "/bin/lcdctl");
}

// The ELF files of an installed tree built as Debian hardens its packages (dpkg-buildflags with
// hardening=+all): full RELRO (GNU_RELRO and BIND_NOW), position-independent executables, the
// stack protector and _FORTIFY_SOURCE's checked functions called; and hardening-check's verdict
// where it is installed.
void expect_hardened(const std::string &file, bool executable)
{
    SCOPED_TRACE(file);
    std::string out;
    ASSERT_EQ(run("readelf -W -h -l -d --dyn-syms -n '" + file + "'", &out), 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\\n +GNU_RELRO ")));
    EXPECT_TRUE(std::regex_search(out, std::regex("\\(FLAGS\\) +BIND_NOW|\\(FLAGS_1\\) +Flags:.* NOW")));
    if (executable) {
        EXPECT_TRUE(std::regex_search(out, std::regex("\\n +Type: +DYN ")));
        EXPECT_TRUE(std::regex_search(out, std::regex("\\(FLAGS_1\\) +Flags:.* PIE")));
    }
    EXPECT_NE(out.find(" __stack_chk_fail@"), std::string::npos) << "no stack protector";
    EXPECT_TRUE(std::regex_search(out, std::regex(" __[a-z0-9_]+_chk@"))) << "no function checked by _FORTIFY_SOURCE";
    if (run("hardening-check --help >/dev/null", &out) == 0) {
        EXPECT_EQ(run("hardening-check '" + file + "'", &out), 0) << out;
    }
}

// The programs' own code compiled with control-flow protection: on x86-64 each object file of
// the installed programs carries the IBT and SHSTK marks. (A linked program keeps them only when
// every object in it has them, and Debian 12's C library start files have none.)
void expect_objects_cf_protected()
{
#if defined(__x86_64__)
    std::string objects, out;
    run("find '" + kBuild + "/CMakeFiles/lcdctl.dir' '" + kBuild + "/CMakeFiles/lcdsim.dir' '" + kBuild +
            "/CMakeFiles/mainapp.dir' '" + kBuild + "/CMakeFiles/lcdctl_imaging.dir' '" + kBuild +
            "/CMakeFiles/lcdhost.dir' -name '*.o'",
        &objects);
    std::vector<std::string> files = lines_of(objects);
    EXPECT_GE(files.size(), 5u) << objects;
    for (const std::string &o : files) {
        ASSERT_EQ(run("readelf -n '" + o + "'", &out), 0) << out;
        EXPECT_NE(out.find("x86 feature: IBT, SHSTK"), std::string::npos) << o << ": no control-flow protection";
    }
#endif
}

// A simulator started from the installed lcdsim (which finds the mainapp installed with it) in a
// folder of dir, and the installed lcdctl speaking to it: its version, a picture shown.
void expect_installed_tools_drive_a_simulator(const std::string &usr, const std::string &dir)
{
    const std::string sim = dir + "/sim", port = sim + "/host-port", log = sim + "/mainapp.log";
    ScratchDir::put("run/.keep", "");
    chmod((dir + "/run").c_str(), 0700);
    const std::string env = "XDG_CONFIG_HOME='" + dir + "/config' XDG_STATE_HOME='" + dir + "/state' XDG_RUNTIME_DIR='" +
                            dir + "/run' ";
    pid_t pid = fork();
    if (pid == 0) {
        if (freopen((dir + "/sim.out").c_str(), "w", stdout) == nullptr || dup2(1, 2) < 0)
            _exit(127);
        execl((usr + "/bin/lcdsim").c_str(), "lcdsim", "--root", sim.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ScratchDir::get(log).find("init_tty done!") == std::string::npos && std::chrono::steady_clock::now() < until &&
           waitpid(pid, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string out;
    EXPECT_NE(ScratchDir::get(log).find("init_tty done!"), std::string::npos)
        << ScratchDir::get(dir + "/sim.out") << ScratchDir::get(log);
    EXPECT_EQ(run(env + "'" + usr + "/bin/lcdctl' --port '" + port + "' version", &out), 0) << out;
    EXPECT_EQ(out.rfind("version: ", 0), 0u) << out;
    EXPECT_EQ(run(env + "'" + usr + "/bin/lcdctl' --port '" + port + "' show '" + usr +
                      "/share/lcdctl/themes/showcase-badge.png'",
                  &out),
              0)
        << out;

    run("'" + usr + "/bin/lcdsim' --root '" + sim + "' stop", &out);
    int st = 0;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            ADD_FAILURE() << "lcdsim did not stop: " << ScratchDir::get(dir + "/sim.out");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ScratchDir::get(dir + "/sim.out");
}

// lintian on the package: no error and no warning, but for the tags the package overrides, each
// with its reason in docs/packaging.md.
void expect_lintian_clean(const std::string &deb)
{
    std::string out;
    if (run("lintian --version", &out) != 0) {
        std::cout << "[          ] lintian missing (scripts/deps.sh installs it): the package not checked by it\n";
        return;
    }
    run("lintian --fail-on none '" + deb + "'", &out);
    for (const std::string &line : lines_of(out))
        EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
    const std::string docs = ScratchDir::get(std::string(SOURCE_DIR) + "/docs/packaging.md");
    for (const std::string &line : lines_of(ScratchDir::get(kDir + "lintian-overrides"))) {
        std::smatch m;
        if (std::regex_match(line, m, std::regex("lcdctl[^:]*: ([a-z0-9-]+).*"))) {
            EXPECT_NE(docs.find("`" + m[1].str() + "`"), std::string::npos) << m[1] << " overridden without a reason";
        }
    }
}

TEST(HostPackaging, ThePackageInstallsIntoAScratchRootRunsAndIsRemovedCleanly)
{
    std::string out;
    if (run("dpkg-deb --version && dpkg-shlibdeps --version", &out) != 0)
        GTEST_SKIP() << "dpkg-deb or dpkg-shlibdeps missing (scripts/deps.sh installs them): " << out;
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(run(std::string("cd '") + kBuild + "' && '" + CPACK_PATH + "' -G DEB -B '" + dir.path() + "/pkg'", &out), 0)
        << out;
    std::string deb = dir.path() + "/pkg/lcdctl_" + LCDCTL_VERSION + "_" + [] {
        std::string arch;
        run("dpkg --print-architecture", &arch);
        return arch.substr(0, arch.find('\n'));
    }() + ".deb";
    ASSERT_TRUE(ScratchDir::exists(deb)) << out;

    // Depends from the libraries the programs link, as dpkg-shlibdeps finds them.
    ASSERT_EQ(run("dpkg-deb -f '" + deb + "' Depends", &out), 0) << out;
    for (const char *lib : {"libc6 (>= ", "libstdc++6 (>= ", "libvips42", "libturbojpeg0", "libmbedcrypto", "libpango"})
        EXPECT_NE(out.find(lib), std::string::npos) << lib << " missing from Depends: " << out;
    // Nothing outside /usr's folders for programs, units, rules and shared data.
    ASSERT_EQ(run("dpkg-deb -c '" + deb + "'", &out), 0) << out;
    const std::regex usual("^\\./usr/(|bin/.*|lib/|lib/lcdctl/(mainapp|modules/(imaging\\.so)?)?|lib/systemd/(user/.*)?|"
                           "lib/udev/(rules\\.d/.*)?|share/|"
                           "share/(man|bash-completion|zsh|fish|lcdctl|doc|lintian)/.*)$");
    for (const std::string &line : lines_of(out)) {
        std::string path = line.substr(line.find("./"));
        EXPECT_TRUE(std::regex_match(path, usual)) << path;
    }

    // Its dependencies resolve from the package lists alone, as on a machine with nothing
    // installed (apt's simulation, against an empty status file: nothing is installed or locked).
    ScratchDir::put("empty-status", "");
    if (run("apt-cache policy libvips42 | grep -q 'Candidate: [0-9]'", &out) != 0) {
        std::cout << "[          ] apt's package lists name no libvips42 (apt-get update not run): "
                     "dependency resolution not checked\n";
    } else {
        std::string apt = "apt-get install -s -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= "
                          "-o Dir::State::status='" + dir.path() + "/empty-status' '" + deb + "'";
        EXPECT_EQ(run(apt, &out), 0) << out;
        EXPECT_NE(out.find("\nInst lcdctl ("), std::string::npos) << out;
    }

    // Installed with dpkg into a root of its own (whose database lacks the libraries, hence
    // --force-depends), run from there, and removed.
    std::string root = dir.path() + "/root";
    ScratchDir::put("root/var/lib/dpkg/status", "");
    ScratchDir::put("root/var/lib/dpkg/updates/.keep", "");
    ScratchDir::put("root/var/lib/dpkg/info/.keep", "");
    std::string dpkg = "dpkg --root='" + root + "' --log='" + dir.path() + "/dpkg.log' --force-not-root ";
    ASSERT_EQ(run(dpkg + "--force-depends -i '" + deb + "'", &out), 0) << out;
    EXPECT_EQ(files_under(root + "/usr"), expected_install("lib/systemd/user"));
    EXPECT_EQ(run("XDG_CONFIG_HOME=/nonexistent '" + root + "/usr/bin/lcdctl' --version", &out), 0) << out;
    EXPECT_EQ(out, std::string("lcdctl ") + LCDCTL_VERSION + "\n");
    std::string unit = ScratchDir::get(root + "/usr/lib/systemd/user/lcdctl-serve@.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/lcdctl --port /dev/%I "), std::string::npos) << unit;
    expect_unit_verifies(unit, "/usr/bin/lcdctl", root + "/usr/bin/lcdctl");
    expect_installed_tools_drive_a_simulator(root + "/usr", dir.path());
    if (LCD_HARDENED) {
        for (const char *program : {"bin/lcdctl", "bin/lcdsim", "lib/lcdctl/mainapp"})
            expect_hardened(root + "/usr/" + program, true);
        expect_hardened(root + "/usr/lib/lcdctl/modules/imaging.so", false);
        expect_objects_cf_protected();
    }

    // The documents Debian asks of a package: the copyright file in the machine-readable format,
    // the changelog of a native package, compressed, its newest entry this version.
    const std::string doc = root + "/usr/share/doc/lcdctl/";
    EXPECT_EQ(ScratchDir::get(doc + "copyright").rfind(
                  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
              0u);
    EXPECT_EQ(run("gzip -dc '" + doc + "changelog.gz' | dpkg-parsechangelog -l - -S Version", &out), 0) << out;
    EXPECT_EQ(out, std::string(LCDCTL_VERSION) + "\n");
    // A sanitizer's build is not hardened (its runtime and the fortified functions do not mix):
    // lintian would rightly say so of its package.
    if (LCD_HARDENED)
        expect_lintian_clean(deb);

    ASSERT_EQ(run(dpkg + "-r lcdctl", &out), 0) << out;
    EXPECT_EQ(files_under(root + "/usr"), std::vector<std::string>{});
    run("cd '" + root + "' && find . -mindepth 1 -not -path './var*'", &out);
    EXPECT_EQ(out, "") << "left behind";
}

// The commands and options `lcdctl --help` lists.
void help_lists(std::vector<std::string> *commands, std::vector<std::string> *options)
{
    std::string help;
    ASSERT_EQ(run(std::string("XDG_CONFIG_HOME=/nonexistent '") + LCDCTL_PATH + "' --help", &help), 0) << help;
    enum { before, in_commands, between, in_options } where = before;
    for (const std::string &line : lines_of(help)) {
        if (line.rfind("commands (", 0) == 0)
            where = in_commands;
        else if (line.rfind("options (", 0) == 0)
            where = in_options;
        else if (line.empty())
            where = where == in_commands ? between : where == in_options ? before : where;
        else if (where == in_commands && line.rfind("  ", 0) == 0)
            commands->push_back(line.substr(2, line.find(' ', 2) - 2));
        else if (where == in_options && line.rfind("  --", 0) == 0)
            options->push_back(line.substr(2, line.find(' ', 2) - 2));
    }
}

TEST(HostPackaging, TheManPageAndCompletionsAreMadeFromTheCommandTable)
{
    std::vector<std::string> commands, options;
    help_lists(&commands, &options);
    ASSERT_NE(std::find(commands.begin(), commands.end(), "pages"), commands.end());
    ASSERT_NE(std::find(options.begin(), options.end(), "--port"), options.end());

    std::string man = ScratchDir::get(kDocs + "lcdctl.1"), bash = ScratchDir::get(kDocs + "lcdctl.bash");
    std::string zsh = ScratchDir::get(kDocs + "_lcdctl"), fish = ScratchDir::get(kDocs + "lcdctl.fish"), out;
    // The build's files are what this lcdctl prints.
    const std::string lcdctl = std::string("'") + LCDCTL_PATH + "'";
    ASSERT_EQ(run(lcdctl + " --print-man", &out), 0);
    EXPECT_EQ(out, man);
    for (const auto &[shell, text] : {std::pair{"bash", bash}, std::pair{"zsh", zsh}, std::pair{"fish", fish}}) {
        ASSERT_EQ(run(lcdctl + " --print-completion " + shell, &out), 0);
        EXPECT_EQ(out, text) << shell;
    }
    EXPECT_EQ(run(lcdctl + " --print-completion tcsh", &out), 2);

    std::string bash_commands = bash.substr(bash.find("local commands=\""));
    bash_commands = " " + bash_commands.substr(16, bash_commands.find('"', 16) - 16) + " ";
    std::string bash_globals = bash.substr(bash.find("local globals=\""));
    bash_globals = " " + bash_globals.substr(15, bash_globals.find('"', 15) - 15) + " ";
    for (const std::string &c : commands) {
        EXPECT_TRUE(std::regex_search(man, std::regex("\n\\.B " + c + "[ \n]"))) << c << " not in the man page";
        EXPECT_NE(bash_commands.find(" " + c + " "), std::string::npos) << c << " not in the bash completion";
        EXPECT_NE(zsh.find("'" + c + ":"), std::string::npos) << c << " not in the zsh completion";
        EXPECT_NE(fish.find(" -a " + c + " -d "), std::string::npos) << c << " not in the fish completion";
    }
    for (const std::string &o : options) {
        EXPECT_NE(man.find("\\fB" + replaced(o, "-", "\\-") + "\\fR"), std::string::npos) << o << " not in the man page";
        EXPECT_NE(bash_globals.find(" " + o + " "), std::string::npos) << o << " not in the bash completion";
        EXPECT_NE(zsh.find(" " + o), std::string::npos) << o << " not in the zsh completion";
        EXPECT_NE(fish.find(" -l " + o.substr(2) + "\n"), std::string::npos) << o << " not in the fish completion";
    }

    // The page formats without a warning; the bash script completes what its table says.
    if (run("groff --version", &out) == 0) {
        EXPECT_EQ(run("groff -man -ww -z -Tutf8 " + kDocs + "lcdctl.1", &out), 0) << out;
        EXPECT_EQ(out, "");
    }
    const char *cases[][3] = {
        {"lcdctl ro", "1", "rotate"},
        {"lcdctl --port /dev/x bri", "3", "brightness"},
        {"lcdctl pages --o", "2", "--once --out"},
        {"lcdctl help upd", "2", "update"},
    };
    for (const auto &c : cases) {
        std::string script = "source " + kDocs + "lcdctl.bash; COMP_WORDS=(" + c[0] + "); COMP_CWORD=" + c[1] +
                             "; _lcdctl; echo \"${COMPREPLY[*]}\"";
        ASSERT_EQ(run("bash -c '" + script + "'", &out), 0) << out;
        EXPECT_EQ(out, std::string(c[2]) + "\n") << c[0];
    }
    for (const auto &[shell, file] : {std::pair{"zsh", "_lcdctl"}, std::pair{"fish", "lcdctl.fish"}}) {
        if (run(std::string(shell) + " --version", &out) == 0) {
            EXPECT_EQ(run(std::string(shell) + " -n " + kDocs + file, &out), 0) << out;
        } else {
            std::cout << "[          ] " << shell << " missing (scripts/deps.sh installs it): its completion not checked\n";
        }
    }
    if (run("fish --version", &out) == 0) {
        ASSERT_EQ(run("fish -c \"source " + kDocs + "lcdctl.fish; complete -C 'lcdctl pages --o'\"", &out), 0) << out;
        EXPECT_EQ(out, "--once\n--out\n");
    }
}
#endif

}  // namespace
