// How lcdsim finds the device application and says why it cannot start one: copies of this
// build's lcdsim and mainapp laid out as installed (PREFIX/bin, PREFIX/lib/lcdctl) or as in the
// build tree, and programs that the kernel or the dynamic loader refuses.
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_process.h"

namespace {

void copy_program(const std::string &from, const std::string &to, mode_t mode = 0755)
{
    write_file(to, read_file(from));
    chmod(to.c_str(), mode);
}

// A copy of this build's mainapp whose program interpreter (PT_INTERP) names a loader that is
// not there: the kernel refuses it with ENOENT though the file exists.
bool write_without_interpreter(const std::string &to)
{
    std::string elf = read_file(MAINAPP_PATH);
    if (elf.size() < sizeof(Elf64_Ehdr) || elf[EI_CLASS] != ELFCLASS64)
        return false;
    Elf64_Ehdr eh;
    memcpy(&eh, elf.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf64_Phdr ph;
        size_t at = eh.e_phoff + i * size_t{eh.e_phentsize};
        if (at + sizeof ph > elf.size())
            return false;
        memcpy(&ph, elf.data() + at, sizeof ph);
        if (ph.p_type == PT_INTERP && ph.p_filesz >= 2 && ph.p_offset + ph.p_filesz <= elf.size()) {
            elf[ph.p_offset + ph.p_filesz - 2] = 'X';  // ".so.2" becomes ".so.X"
            write_file(to, elf);
            return chmod(to.c_str(), 0755) == 0;
        }
    }
    return false;
}

// A copy of this build's mainapp that needs a library no machine has: its libstdc++ renamed in
// the dynamic section's names (the same length, so nothing else moves).
bool write_with_missing_library(const std::string &to)
{
    std::string elf = read_file(MAINAPP_PATH);
    const std::string from = "libstdc++.so.6", gone = "libabsent.so.6";
    size_t n = 0;
    for (size_t at = 0; (at = elf.find(from, at)) != std::string::npos; at += from.size(), n++)
        elf.replace(at, from.size(), gone);
    write_file(to, elf);
    return n > 0 && chmod(to.c_str(), 0755) == 0;
}

TEST(LcdsimStart, AProgramThatCannotStartIsNamedWithWhyInOneLineAndInTheLog)
{
    std::string dir = fresh_dir("lcdsim-start");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(write_without_interpreter(dir + "/no-interpreter"));
    ASSERT_TRUE(write_with_missing_library(dir + "/no-library"));
    copy_program(MAINAPP_PATH, dir + "/not-executable", 0644);
    write_file(dir + "/not-a-program", "these bytes are no program\n");
    chmod((dir + "/not-a-program").c_str(), 0755);
    struct Case {
        const char *name;
        std::string folder;   // where the copy of lcdsim runs from, under dir
        std::string mainapp;  // --mainapp, or "" for the default
        std::string program;  // the program named
        std::string reason;
    } cases[] = {
        {"installed, its mainapp missing", "usr/bin", "", dir + "/usr/lib/lcdctl/mainapp", "No such file or directory"},
        {"in a build tree, its mainapp missing", "build", "", dir + "/build/mainapp", "No such file or directory"},
        {"not on PATH", "build", "no-such-device-program", "no-such-device-program", "No such file or directory"},
        {"not executable", "build", dir + "/not-executable", dir + "/not-executable", "Permission denied"},
        {"not a program", "build", dir + "/not-a-program", dir + "/not-a-program", "Exec format error"},
        {"loader missing", "build", dir + "/no-interpreter", dir + "/no-interpreter",
         "No such file or directory (its program interpreter is missing)"},
        {"library missing", "build", dir + "/no-library", dir + "/no-library",
         "error while loading shared libraries: libabsent.so.6: cannot open shared object file: No such file or "
         "directory"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("mkdir -p '" + dir + "/" + c.folder + "'").c_str()), 0);
        std::string lcdsim = dir + "/" + c.folder + "/lcdsim";
        copy_program(LCDSIM_PATH, lcdsim);
        std::string state = dir + "/sim" + std::to_string(++n);
        std::vector<std::string> argv = {lcdsim, "--root", state};
        if (!c.mainapp.empty())
            argv.insert(argv.end(), {"--mainapp", c.mainapp});
        RunResult r = run_program(argv, dir, 20000);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string line = "cannot start " + c.program + ": " + c.reason;
        EXPECT_EQ(r.err, "lcdsim: " + line + "\n");
        EXPECT_NE(read_file(state + "/mainapp.log").find(": " + c.reason), std::string::npos)
            << read_file(state + "/mainapp.log");
        // What a simulator that never ran leaves: nothing a client could take for one.
        for (const char *f : {"/lcdsim.pid", "/lcdsim.ctl", "/host-port"})
            EXPECT_NE(access((state + f).c_str(), F_OK), 0) << f;
        unlink(lcdsim.c_str());
    }
    if (!::testing::Test::HasFailure() && system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
}

// An lcdsim installed as PREFIX/bin/lcdsim runs PREFIX/lib/lcdctl/mainapp, found from its own
// executable wherever it is started from, and never a program named mainapp beside it.
TEST(LcdsimStart, AnInstalledLcdsimRunsTheMainappOfItsPrivateFolder)
{
    std::string dir = fresh_dir("lcdsim-start");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(system(("mkdir -p '" + dir + "/prefix/bin' '" + dir + "/prefix/lib/lcdctl'").c_str()), 0);
    copy_program(LCDSIM_PATH, dir + "/prefix/bin/lcdsim");
    copy_program(MAINAPP_PATH, dir + "/prefix/lib/lcdctl/mainapp");
    write_file(dir + "/prefix/bin/mainapp", "#!/bin/sh\necho not the device application\nexec sleep 60\n");
    chmod((dir + "/prefix/bin/mainapp").c_str(), 0755);

    const std::string state = dir + "/sim";
    pid_t pid = start_program({dir + "/prefix/bin/lcdsim", "--root", state}, dir, "sim");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(state + "/mainapp.log"), "init_tty done!") >= 1; }, 20000))
        << read_file(dir + "/sim.out") << read_file(dir + "/sim.err") << read_file(state + "/mainapp.log");
    EXPECT_EQ(read_file(state + "/mainapp.log").find("not the device application"), std::string::npos);
    RunResult stop = run_program({dir + "/prefix/bin/lcdsim", "--root", state, "stop"}, dir);
    EXPECT_EQ(stop.status, 0) << stop.err;
    int rc = wait_program(pid, 20000);
    if (rc < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(rc, 0) << read_file(dir + "/sim.err");
    EXPECT_EQ(read_file(dir + "/sim.err"), "");
    if (!::testing::Test::HasFailure() && system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
}

}  // namespace
