/*
 * Builds a throwaway directory tree for the device's code to run in, switches the working
 * directory in and out of it, and fences the process's writes with Landlock. The steps share
 * file-level state, so order matters: fuzz_args records the start directory, the report descriptor
 * and libFuzzer's folders, fuzz_root_make builds on the start directory, and fuzz_confine_writes
 * turns the fence and those folders into kernel rules. After that a target enters and leaves the
 * root around device code, and can reset the root, count its entries or look for strays beside it.
 * Set-up failures abort through die, while a target's own findings go through fuzz_fail.
 */
#include "fuzz_root.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "device_paths.h"

static std::string start_dir;                 // where libFuzzer was started
static std::string fence_dir;                 // holds the root and nothing else, absolute
static std::string root_dir;                  // the scratch root, fence_dir + "/root"
static std::vector<std::string> write_dirs;   // libFuzzer's own: corpus and crash folders
static int report_fd = 2;                     // standard error as it was at the start
static bool orchestrating = false;            // this process only starts others that run inputs

[[noreturn]] static void die(const char *what)
{
    // errno is read here, so call this straight after the failing call, before anything else can
    // change it.
    fprintf(stderr, "fuzz: %s: %s\n", what, strerror(errno));
    abort();
}

static std::string absolute(const std::string &path)
{
    // With start_dir "/w", "out/" becomes "/w/out/"; an empty path stays empty. Usable only once
    // fuzz_args has set start_dir.
    return path.empty() || path[0] == '/' ? path : start_dir + "/" + path;
}

static std::string folder_of(const std::string &path)
{
    // The part after the last slash is dropped because a crash prefix may end in the start of a
    // file name: "/w/out/crash-" gives "/w/out/", and so does "/w/out/".
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? start_dir : path.substr(0, slash + 1);
}

static bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void fuzz_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Written straight to the saved descriptor, with no stdio buffer that abort would leave
    // unflushed.
    dprintf(report_fd, "fuzz: ");
    vdprintf(report_fd, fmt, ap);
    dprintf(report_fd, "\n");
    va_end(ap);
    abort();
}

void fuzz_args(int *argc, char ***argv)
{
    // Before libFuzzer closes it for -close_fd_mask.
    int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0)
        report_fd = fd;
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr)
        die("getcwd");
    start_dir = cwd;
    free(cwd);

    // Static, because libFuzzer goes on using the argv pointers after this function returns.
    static std::vector<std::string> args;
    static std::vector<char *> ptrs;
    bool have_prefix = false, have_corpus = false;
    for (int i = 0; i < *argc; i++) {
        std::string a = (*argv)[i];
        for (const char *flag : {"-fork=", "-jobs=", "-workers=", "-merge=1", "-set_cover_merge=1",
                                 "-minimize_crash=1", "-minimize_crash_internal_step=1"})
            orchestrating |= a.compare(0, strlen(flag), flag) == 0;
        for (const char *flag : {"-merge_control_file=", "-features_dir="})
            if (a.compare(0, strlen(flag), flag) == 0)
                write_dirs.push_back(folder_of(absolute(a.substr(strlen(flag)))));
        for (const char *flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
            size_t n = strlen(flag);
            if (a.compare(0, n, flag) == 0) {
                // The rewritten text is what gets pushed to args below, so libFuzzer itself sees
                // the absolute path and a later chdir into the root does not move its output.
                a = flag + absolute(a.substr(n));
                write_dirs.push_back(folder_of(a.substr(n)));
                // Only -artifact_prefix= has 'a' after the dash; -exact_artifact_path= does not
                // suppress the default prefix added below.
                have_prefix |= flag[1] == 'a';
            }
        }
        if (i > 0 && a[0] != '-' && !have_corpus) {
            // New corpus entries go to the first folder only.
            have_corpus = true;
            // A plain file here is a single input to run again, which needs no write access.
            if (is_dir(a))
                write_dirs.push_back(absolute(a));
        }
        args.push_back(a);
    }
    if (!have_prefix) {
        args.push_back("-artifact_prefix=" + start_dir + "/");
        write_dirs.push_back(start_dir);
    }
    // Pointers are taken only once args has stopped growing, since a reallocation would move the
    // strings. The closing null is not counted in argc.
    for (std::string &a : args)
        ptrs.push_back(&a[0]);
    ptrs.push_back(nullptr);
    *argc = int(args.size());
    *argv = ptrs.data();
}

static void make_parents(const char *path)
{
    std::string p = path;
    // Starting at index 2 passes over a leading "./": "./a/b/c" makes "./a" and "./a/b" but not
    // "c". Device paths share folders, so EEXIST is expected.
    for (size_t s = p.find('/', 2); s != std::string::npos; s = p.find('/', s + 1))
        if (mkdir(p.substr(0, s).c_str(), 0755) != 0 && errno != EEXIST)
            die(p.substr(0, s).c_str());
}

// Run inside the root.
static void lay_out()
{
    for (const char *p : {FB_PATH, BACKLIGHT_PATH, USER_LOGO_PATH, TEST_PICTURE_PATH,
                          VIDEO_TEST_INPUT, DEV_CODE_PATH, UDC_DIR "/state", DEVICE_PATH("/bin/reboot")})
        make_parents(p);
    // The backlight attribute is opened without creating it, as on the board.
    int fd = open(BACKLIGHT_PATH, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        die(BACKLIGHT_PATH);
    close(fd);
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw)
{
    // Level 0 is the starting folder, which is kept; returning 0 lets the walk go on even when one
    // entry cannot be removed.
    if (ftw->level > 0)
        remove(path);
    return 0;
}

static void empty_folder(const std::string &dir)
{
    // FTW_DEPTH visits contents before their folder, so each folder is empty when its turn comes;
    // FTW_PHYS removes a symbolic link itself instead of following it.
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A child that outlives every way the target can end (a crash included) and then removes the
// root; it is made before the writes are confined, so it may.
static void remove_root_when_gone()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die("pipe2");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        // The child must drop its own copy of the write end, or its read would never see end of
        // file. When the target ends, the kernel closes the other copy and read returns 0.
        close(p[1]);
        // Lets go of the inherited output, so that whoever reads the target's output to its end is
        // not kept waiting by this child.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        char c;
        while (read(p[0], &c, 1) < 0 && errno == EINTR) {
        }
        empty_folder(fence_dir);
        rmdir(fence_dir.c_str());
        // _exit skips the exit handlers inherited from the target.
        _exit(0);
    }
    close(p[0]);
    // p[1] stays open, unused, until the process ends.
}

void fuzz_root_make(const char *tag)
{
    std::string tmpl = start_dir + "/" + tag + ".root.XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr)
        die("mkdtemp");
    fence_dir = tmpl;
    // The child works on its copy of fence_dir, so that must be set before the fork. Forking
    // before the root exists also gets the fence removed if a later step aborts.
    remove_root_when_gone();
    root_dir = fence_dir + "/root";
    if (mkdir(root_dir.c_str(), 0755) != 0)
        die(root_dir.c_str());
    fuzz_root_enter();
    lay_out();
    fuzz_root_leave();
}

void fuzz_root_reset()
{
    empty_folder(root_dir);
    fuzz_root_enter();
    lay_out();
    fuzz_root_leave();
}

std::string fuzz_root_stray()
{
    std::string stray;
    DIR *d = opendir(fence_dir.c_str());
    if (d == nullptr)
        die(fence_dir.c_str());
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "root") {
            stray = name;
            break;
        }
    }
    closedir(d);
    return stray;
}

// File-level because nftw gives its callback no argument for a caller's own data.
static int entries = 0;

static int count_entry(const char *, const struct stat *, int, struct FTW *ftw)
{
    if (ftw->level > 0)
        entries++;
    return 0;
}

int fuzz_root_entries()
{
    entries = 0;
    nftw(root_dir.c_str(), count_entry, 16, FTW_PHYS);
    return entries;
}

void fuzz_root_enter()
{
    // Carrying on after a failure would let device code resolve its paths under the wrong
    // directory.
    if (chdir(root_dir.c_str()) != 0)
        die(root_dir.c_str());
}

void fuzz_root_leave()
{
    if (chdir(start_dir.c_str()) != 0)
        die(start_dir.c_str());
}

static bool allow(int ruleset, const std::string &path, __u64 rights)
{
    int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    landlock_path_beneath_attr rule = {};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    bool ok = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    close(fd);
    return ok;
}

bool fuzz_confine_writes()
{
    // Its children confine themselves; it must keep writing its temporary files.
    if (orchestrating)
        return true;
    // With a null attribute and this flag the call makes no ruleset: it returns the Landlock ABI
    // version, or -1 where Landlock is absent or disabled.
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1)
        return false;
    __u64 file_rights = LANDLOCK_ACCESS_FS_WRITE_FILE;
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
    // The kernel refuses a ruleset naming rights it does not know, so newer rights are added only
    // from the ABI that brought them.
    if (abi >= 3)
        file_rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
    __u64 dir_rights = file_rights | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                       LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                       LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                       LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                       LANDLOCK_ACCESS_FS_MAKE_SYM;
#ifdef LANDLOCK_ACCESS_FS_REFER
    // Without this right, Landlock denies renames and links between different folders, even inside
    // the fence.
    if (abi >= 2)
        dir_rights |= LANDLOCK_ACCESS_FS_REFER;
#endif
    landlock_ruleset_attr attr = {};
    // Only handled rights are restricted. Reading and executing are not listed, so they stay
    // possible everywhere.
    attr.handled_access_fs = dir_rights;
    int ruleset = int(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0)
        return false;
    // The root's rule is essential, so failure aborts; the rules for libFuzzer's folders are best
    // effort.
    if (!allow(ruleset, fence_dir, dir_rights))
        die("landlock rule for the root");
    for (const std::string &d : write_dirs)
        if (is_dir(d))
            allow(ruleset, d, dir_rights);
    // libFuzzer sends the target's output there (-close_fd_mask).
    allow(ruleset, "/dev/null", file_rights);
    // An unprivileged process must set no_new_privs before it may restrict itself. The restriction
    // cannot be lifted later and passes to children, and it outlasts the ruleset descriptor closed
    // below.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)
        die("landlock_restrict_self");
    close(ruleset);
    return true;
}
