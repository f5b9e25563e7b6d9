// lcdctl's imaging module: commands without pictures or pages load none of libvips, cairo and
// pango (the dynamic loader's own account of what it loads, LD_DEBUG=files), and the module is
// found beside the executable only, never in the working folder, and refused when someone else
// could have put it there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "jpeg_util.h"
#include "sim_process.h"

namespace {

const char *const kImagingLibraries[] = {"imaging.so", "libvips", "libcairo", "libpango", "libfontconfig"};

class ImagingModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(sim_start(&s, &err)) << err;
        write_bytes(s.dir + "/square.jpg", jpeg_of_rgb(quarters_rgb(1), kSide, kSide));
        std::vector<unsigned char> small(size_t(100) * 100 * 3, 90);
        write_bytes(s.dir + "/small.jpg", jpeg_of_rgb(small, 100, 100));
    }
    void TearDown() override { sim_stop(&s, HasFailure()); }

    // exe with args on the device's port, run in the folder cwd with the loader's search path
    // path, the loader's account on stderr.
    RunResult run(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd = ".",
                  const std::string &path = "")
    {
        std::vector<std::string> argv = {"/usr/bin/env", "-C", cwd, "LD_DEBUG=files"};
        if (!path.empty())
            argv.push_back("LD_LIBRARY_PATH=" + path);
        argv.insert(argv.end(), {exe, "--port", s.port});
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, s.dir);
    }
    // The lines lcdctl itself wrote to stderr, without the loader's.
    static std::string own_errors(const std::string &err)
    {
        std::string t;
        size_t from = 0;
        for (size_t nl; (nl = err.find('\n', from)) != std::string::npos; from = nl + 1) {
            std::string line = err.substr(from, nl + 1 - from);
            if (line.rfind("lcdctl: ", 0) == 0)
                t += line;
        }
        return t;
    }
    static std::vector<std::string> imaging_loaded(const std::string &err)
    {
        std::vector<std::string> found;
        for (const char *lib : kImagingLibraries)
            if (err.find(std::string("file=") + lib) != std::string::npos ||
                err.find(std::string("/") + lib) != std::string::npos)
                found.push_back(lib);
        return found;
    }
    // A copy of lcdctl at dir/rel, with its module copied to module_rel under dir ("" for none).
    static std::string install(const std::string &dir, const std::string &rel, const std::string &module_rel)
    {
        std::string exe = dir + "/" + rel;
        std::string cmd = "mkdir -p \"$(dirname '" + exe + "')\" && cp '" LCDCTL_PATH "' '" + exe + "'";
        if (!module_rel.empty())
            cmd += " && mkdir -p \"$(dirname '" + dir + "/" + module_rel + "')\" && cp '" + module_path() + "' '" +
                   dir + "/" + module_rel + "'";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return exe;
    }
    static std::string module_path()
    {
        std::string exe = LCDCTL_PATH;
        return exe.substr(0, exe.rfind('/')) + "/lib/lcdctl/modules/imaging.so";
    }

    Sim s;
};

TEST_F(ImagingModule, CommandsWithoutPicturesOrPagesLoadNoneOfItsLibraries)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
        bool loads;
    };
    const Case cases[] = {
        {{"--version"}, "lcdctl 0.1.0\n", false},
        {{"version"}, "version: tavo_2024091003_01\n", false},
        {{"brightness", "40"}, "brightness: backlight set to 40\n", false},
        {{"rotate", "90"}, "rotate: pictures from the next one on turned 90 degrees\n", false},
        // A picture made for the screen goes as it stands; one to be scaled needs the module.
        {{"show", s.dir + "/square.jpg"}, "show: shown " + s.dir + "/square.jpg (sent as it stands, ", false},
        {{"show", s.dir + "/small.jpg"}, "show: shown " + s.dir + "/small.jpg (JPEG 100x100, scaled to 400x400, ",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = run(LCDCTL_PATH, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        ASSERT_NE(r.err.find("file="), std::string::npos) << "no account from the loader: " << r.err;
        std::vector<std::string> loaded = imaging_loaded(r.err);
        if (c.loads)
            EXPECT_EQ(loaded.size(), std::size(kImagingLibraries));
        else
            EXPECT_TRUE(loaded.empty()) << loaded[0];
    }
}

TEST_F(ImagingModule, IsFoundBesideTheExecutableOnlyAndRefusedWhereAnotherCouldHavePutIt)
{
    const std::string small = s.dir + "/small.jpg";
    const std::string shown = "show: shown " + small + " (JPEG 100x100";

    // As installed: PREFIX/bin/lcdctl and PREFIX/lib/lcdctl/modules/imaging.so.
    std::string exe = install(s.dir + "/prefix", "bin/lcdctl", "lib/lcdctl/modules/imaging.so");
    RunResult r = run(exe, {"show", small});
    EXPECT_EQ(r.status, 0) << own_errors(r.err);
    EXPECT_EQ(r.out.substr(0, shown.size()), shown);

    // A module in the working folder, or where the loader's search path leads, is not looked at.
    exe = install(s.dir + "/alone", "lcdctl", "");
    install(s.dir + "/cwd", "unused", "lib/lcdctl/modules/imaging.so");
    r = run(exe, {"show", small}, s.dir + "/cwd", s.dir + "/cwd/lib/lcdctl/modules");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(own_errors(r.err), "lcdctl: show: the imaging module is not installed (looked for " + s.dir +
                                     "/alone/lib/lcdctl/modules/imaging.so, " + s.dir + "/lib/lcdctl/modules/imaging.so)\n");
    // The commands that need no module work as ever.
    r = run(exe, {"version"}, s.dir + "/cwd");
    EXPECT_EQ(r.status, 0) << own_errors(r.err);

    // Writable by anyone: refused, also when it is a folder on the way that is.
    exe = install(s.dir + "/open", "bin/lcdctl", "lib/lcdctl/modules/imaging.so");
    ASSERT_EQ(chmod((s.dir + "/open/lib/lcdctl/modules/imaging.so").c_str(), 0757), 0);
    r = run(exe, {"show", small});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(own_errors(r.err), "lcdctl: show: the imaging module is refused: " + s.dir +
                                     "/open/lib/lcdctl/modules/imaging.so is writable by anyone\n");
    ASSERT_EQ(chmod((s.dir + "/open/lib/lcdctl/modules/imaging.so").c_str(), 0755), 0);
    ASSERT_EQ(chmod((s.dir + "/open/lib").c_str(), 0777), 0);
    r = run(exe, {"show", small});
    EXPECT_EQ(own_errors(r.err), "lcdctl: show: the imaging module is refused: " + s.dir +
                                     "/open/lib is writable by anyone\n");
    ASSERT_EQ(chmod((s.dir + "/open/lib").c_str(), 0755), 0);

    // Not a module of this build, or not a module at all.
    exe = install(s.dir + "/other", "bin/lcdctl", "");
    ASSERT_EQ(system(("mkdir -p '" + s.dir + "/other/lib/lcdctl/modules' && cp '" TURBOJPEG_LIBRARY_PATH "' '" + s.dir +
                      "/other/lib/lcdctl/modules/imaging.so'")
                         .c_str()),
              0);
    r = run(exe, {"show", small});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(own_errors(r.err), "lcdctl: show: " + s.dir +
                                     "/other/lib/lcdctl/modules/imaging.so is the imaging module of another build of lcdctl\n");
    write_file(s.dir + "/other/lib/lcdctl/modules/imaging.so", "not a module\n");
    r = run(exe, {"show", small});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(own_errors(r.err).rfind("lcdctl: show: the imaging module does not load: ", 0), 0u) << r.err;
}

}  // namespace
