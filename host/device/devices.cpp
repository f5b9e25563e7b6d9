#include "device/devices.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/file_read.h"
#include "base/outside_text.h"

std::string file_name_escape(const std::string &s);

namespace {

// A file that cannot be opened gives "", the same as an empty one, so callers treat a missing
// attribute as absent. NUL bytes inside are kept, which read_argv depends on.
std::string read_trimmed(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// A path that does not resolve comes back unchanged, so it can still serve as a key or be shown in
// a message.
std::string real_path(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

// Sorting makes the result independent of the order readdir gives. It is by text, so "ttyACM10"
// comes before "ttyACM2" and pid "10" before "9". A folder that cannot be opened gives an empty
// list.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A user's name, else "uid N".
std::string user_text(uid_t uid)
{
    passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return outside_text(found->pw_name);
    return "uid " + std::to_string(uid);
}

std::string this_user()
{
    return "this user (" + user_text(geteuid()) + ")";
}

std::string mode_text(mode_t mode)
{
    char buf[8];
    // The mask drops the file type bits: 0100664 becomes "0664", 040775 becomes "0775".
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Why what, a simulator's folder or pid file, could have been laid out by someone else; "" when
// it could not.
std::string not_ours_alone(const struct stat &st, const std::string &what)
{
    if (st.st_uid != geteuid())
        return what + " is owned by " + user_text(st.st_uid) + ", not by " + this_user();
    // Either write bit is enough to refuse. When both are set, as in 0777, the message names
    // others; 0775 names the group.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return what + " is writable by " + std::string(st.st_mode & S_IWOTH ? "others" : "its group") + " (mode " +
               mode_text(st.st_mode) + ")";
    return "";
}

// Why st, a simulator's serial port, is not a pseudo-terminal of this user's that only they can
// use; "" when it is. Unix98 pseudo-terminal slaves have majors 136 to 143.
std::string not_own_pty(const struct stat &st)
{
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) < 136 || major(st.st_rdev) > 143)
        return "not a pseudo-terminal";
    if (st.st_uid != geteuid())
        return "a pseudo-terminal of " + user_text(st.st_uid) + ", not of " + this_user();
    // The group bits are not looked at, since terminals commonly let their group write: mode 0620
    // passes, 0622 does not.
    if (st.st_mode & (S_IROTH | S_IWOTH))
        return "a pseudo-terminal that others can use (mode " + mode_text(st.st_mode) + ")";
    return "";
}

// What /proc tells of a process.
struct Process {
    bool found = false;  // its status could be read
    // Real and effective user id; -1 stays when the status gave none and matches no user's id in
    // the comparisons below.
    long ruid = -1, euid = -1;
    std::string comm;
    std::vector<std::string> argv;
};

std::vector<std::string> read_argv(const std::string &proc, long pid)
{
    std::vector<std::string> argv;
    std::string cmdline = read_trimmed(proc + "/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline each end in a NUL. "lcdsim\0--root\0x\0" is cut at 6, 13 and 15, giving
    // three arguments, and from reaches 16, the size, which ends the loop. An empty argument in
    // between is kept as "". A process with an empty cmdline gives an empty argv.
    for (size_t from = 0; from < cmdline.size();) {
        size_t end = cmdline.find('\0', from);
        if (end == std::string::npos)
            end = cmdline.size();
        argv.push_back(cmdline.substr(from, end - from));
        from = end + 1;
    }
    return argv;
}

// Whether the process's argv[0] may be lcdsim, from one read of the start of its command line:
// the scan of every process costs one small read for each that is not. Only a false is sure.
bool may_run_lcdsim(const std::string &proc, const char *pid)
{
    char buf[512];
    const std::string path = proc + "/" + pid + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0)
        return false;
    const char *end = static_cast<const char *>(memchr(buf, '\0', static_cast<size_t>(n)));
    if (end == nullptr)
        return true;  // a longer argv[0]: the whole line decides
    const char *base = buf;
    for (const char *c = buf; c < end; c++)
        if (*c == '/')
            base = c + 1;
    return end - base == 6 && memcmp(base, "lcdsim", 6) == 0;
}

Process read_process(const std::string &proc, long pid)
{
    Process p;
    const std::string at = proc + "/" + std::to_string(pid);
    std::istringstream status(read_trimmed(at + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Uid:", 0) == 0) {
            // The line lists the real, effective, saved and filesystem ids in that order; the
            // first two are taken, and found needs both to parse.
            std::istringstream ids(line.substr(4));
            p.found = static_cast<bool>(ids >> p.ruid >> p.euid);
        }
    p.comm = read_trimmed(at + "/comm");
    p.argv = read_argv(proc, pid);
    return p;
}

// "cat (lcdsim --root x)": the program a process runs and its command line.
std::string program_text(const Process &p)
{
    std::string s;
    for (const std::string &a : p.argv)
        s += (s.empty() ? "" : " ") + a;
    return outside_text(p.comm, 32) + (s.empty() ? "" : " (" + outside_text(s, 80) + ")");
}

// Whether argv is lcdsim running a device (not one of its subcommands), and the folder it runs
// in as given (--root, else lcdsim-root).
bool lcdsim_run_folder(const std::vector<std::string> &argv, std::string *dir)
{
    if (argv.empty() || argv[0].substr(argv[0].rfind('/') + 1) != "lcdsim")
        return false;
    *dir = "lcdsim-root";
    std::vector<std::string> words;
    for (size_t i = 1; i < argv.size(); i++) {
        const std::string &a = argv[i];
        if ((a == "--root" || a == "--mainapp" || a == "--http" || a == "--log-limit" || a == "--storage" ||
             a == "--serial") &&
            i + 1 < argv.size()) {
            if (a == "--root")
                *dir = argv[i + 1];
            i++;
        } else {
            words.push_back(a);
        }
    }
    return words.empty() || words[0] == "run";
}

// dir made absolute against the working directory of process pid; "" when that cannot be read.
std::string absolute_for(const std::string &proc, long pid, const std::string &dir)
{
    if (!dir.empty() && dir[0] == '/')
        return dir;
    char cwd[PATH_MAX];
    // readlink writes no terminating NUL, so one byte is held back for it. It fails for a process
    // that has ended or whose cwd this user may not read.
    ssize_t n = readlink((proc + "/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n <= 0)
        return "";
    cwd[n] = '\0';
    return std::string(cwd) + "/" + dir;
}

// Closes its descriptor at the end of the scope, which covers the many early returns of check_sim;
// -1 closes nothing. A copy would close the same descriptor twice, so keep one owner.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The serial that lcdsim --serial left in the folder open at folder, "" when it has none.
// Returns "" with the reason in *why when the file is there but could have been written by
// someone else, or cannot be read.
std::string sim_serial_at(int folder, std::string *why)
{
    Fd f{openat(folder, "serial", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) {
        if (errno != ENOENT)
            *why = errno == ELOOP ? "its serial is a symbolic link" : std::string("its serial cannot be read: ") + strerror(errno);
        return "";
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "its serial is not a regular file";
        return "";
    }
    *why = not_ours_alone(st, "its serial");
    if (!why->empty())
        return "";
    static const FileKind kSerial = {"a simulator's serial", 256};
    std::string text, err;
    if (read_open_file(f.fd, "serial", kSerial, &text, &err) != 0) {
        *why = "its serial cannot be read: " + err;
        return "";
    }
    return text.substr(0, text.find('\n'));
}

// Whether dir holds a simulator of this user's that only they can stand in for (see devices.h).
// seen: the process that led here, whose folder dir is; 0 when dir was looked at by itself.
bool check_sim(const std::string &dir, const std::string &proc, long seen, Candidate *c, Skipped *skip)
{
    // The reasons below are made of lcdctl's words and of pieces escaped where they are put in.
    *skip = Skipped{sim_host_port(dir), real_path(dir), seen, ""};
    auto no = [skip](const std::string &why) {
        skip->why = why;
        return false;
    };
    // Everything below is read through the folder opened once, so that the checks are of one
    // folder however its path changes meanwhile.
    Fd folder{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat st;
    if (folder.fd < 0 || fstat(folder.fd, &st) != 0)
        return no(std::string("its folder cannot be opened: ") + strerror(errno));
    std::string why = not_ours_alone(st, "its folder");
    if (!why.empty())
        return no(why);

    Fd pid_file{openat(folder.fd, "lcdsim.pid", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (pid_file.fd < 0)
        return no(errno == ENOENT ? "no lcdsim.pid in its folder"
                  : errno == ELOOP ? "its lcdsim.pid is a symbolic link"
                                   : std::string("its lcdsim.pid cannot be read: ") + strerror(errno));
    struct stat pst;
    if (fstat(pid_file.fd, &pst) != 0 || !S_ISREG(pst.st_mode))
        return no("its lcdsim.pid is not a regular file");
    why = not_ours_alone(pst, "its lcdsim.pid");
    if (!why.empty())
        return no(why);
    char text[32] = {};
    ssize_t n = read(pid_file.fd, text, sizeof text - 1);
    char *end = nullptr;
    long pid = n > 0 ? strtol(text, &end, 10) : 0;
    if (pid <= 0 || end == text || (*end != '\0' && *end != '\n'))
        return no("its lcdsim.pid holds no pid");
    if (seen != 0 && pid != seen)
        return no("its lcdsim.pid names pid " + std::to_string(pid) + ", not this process");
    skip->pid = pid;

    Process p = read_process(proc, pid);
    if (!p.found)
        return no("its lcdsim.pid names pid " + std::to_string(pid) + ", which is not running");
    if (p.ruid != static_cast<long>(geteuid()) || p.euid != static_cast<long>(geteuid()))
        return no("pid " + std::to_string(pid) + " runs as " + user_text(static_cast<uid_t>(p.ruid)) +
                  (p.euid != p.ruid ? " and " + user_text(static_cast<uid_t>(p.euid)) : "") + ", not as " + this_user());
    std::string its_dir;
    if (p.comm != "lcdsim" || !lcdsim_run_folder(p.argv, &its_dir))
        return no("pid " + std::to_string(pid) + " is not a running lcdsim but " + program_text(p));
    its_dir = absolute_for(proc, pid, its_dir);
    struct stat ist;
    if (its_dir.empty() || stat(its_dir.c_str(), &ist) != 0 || ist.st_dev != st.st_dev || ist.st_ino != st.st_ino)
        return no("pid " + std::to_string(pid) + " runs the simulator in " +
                  (its_dir.empty() ? std::string("a folder it does not show") : outside_text(real_path(its_dir))) +
                  ", not in this folder");

    struct stat lst;
    if (fstatat(folder.fd, "host-port", &lst, AT_SYMLINK_NOFOLLOW) != 0)
        return no("no host-port in its folder");
    if (!S_ISLNK(lst.st_mode))
        return no("its host-port is not a link to a terminal");
    if (lst.st_uid != geteuid())
        return no("its host-port is a link of " + user_text(lst.st_uid) + ", not of " + this_user());
    char target[PATH_MAX];
    ssize_t tn = readlinkat(folder.fd, "host-port", target, sizeof target - 1);
    target[tn > 0 ? tn : 0] = '\0';
    struct stat tst;
    if (fstatat(folder.fd, "host-port", &tst, 0) != 0)
        return no("its host-port leads to " + outside_text(target) + ", which is not there");
    why = not_own_pty(tst);
    if (!why.empty())
        return no("its host-port leads to " + outside_text(target) + ", " + why);

    c->serial = sim_serial_at(folder.fd, &why);
    if (!why.empty())
        return no(why);
    c->port = sim_host_port(dir);
    c->kind = "simulator";
    c->where = real_path(sim_device_root(dir));
    c->identity = real_path(dir);
    return true;
}

// A folder looked at by itself (./lcdsim-root, .) holds a simulator, or what poses as one, when
// it has a pid file.
bool looks_like_sim(const std::string &dir)
{
    struct stat st;
    // lstat also counts a pid file that is a dangling link, so check_sim gets to report it instead
    // of the folder being passed over silently.
    return lstat(sim_pid_file(dir).c_str(), &st) == 0;
}

// The key of a USB display as the service keys it.
std::string usb_key(const Candidate &c)
{
    const std::string vid = c.vendor.substr(0, c.vendor.find(' ')), pid = c.product.substr(0, c.product.find(' '));
    if (!c.serial.empty())
        return file_name_escape("usb-" + vid + "-" + pid + "-" + c.serial);
    // No serial: the place it is plugged in stands for it.
    return file_name_escape("usb-" + vid + "-" + pid + "-at-" + c.where.substr(c.where.rfind('/') + 1));
}

Candidate usb_candidate(const std::string &sysfs, const std::string &name)
{
    Candidate c;
    c.port = dev_root() + "/" + name;
    c.kind = "usb";
    // class/tty/NAME/device is the USB interface; its parent the USB device with the ids.
    std::string dev = sysfs + "/class/tty/" + name + "/device/..";
    c.where = real_path(dev);
    std::string vid = read_trimmed(dev + "/idVendor"), maker = read_trimmed(dev + "/manufacturer");
    std::string pid = read_trimmed(dev + "/idProduct"), product = read_trimmed(dev + "/product");
    c.vendor = maker.empty() ? vid : vid + " " + maker;
    c.product = product.empty() ? pid : pid + " " + product;
    c.serial = read_trimmed(dev + "/serial");
    c.identity = usb_key(c);
    return c;
}


// The order is a preference: choose_default_port takes the first of these that passes.
const char *const local_roots[] = {"lcdsim-root", "."};

const char *const how_to_choose =
    "choose the display with --device ID or LCDCTL_DEVICE, or name the port with --port PATH or LCDCTL_PORT "
    "(lcdctl list shows the candidates)";

}  // namespace

std::string file_name_escape(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        // '%' is not among the characters that stand, so it becomes %25 and two different strings
        // cannot give the same name. "/a b" becomes "%2Fa%20b".
        if (isalnum(c) || c == '.' || c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

namespace {

// The path with its folders resolved and its last component kept as it is.
std::string folders_resolved(const std::string &port)
{
    std::string dir = ".", base = port;
    size_t slash = port.rfind('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : port.substr(0, slash);
        base = port.substr(slash + 1);
    }
    // For "/dev/x" this is the resolved /dev plus "/x"; a bare "x" is placed in the working
    // directory. A port directly under the root, "/x", gives "//x". port_path_key escapes this
    // text as it is, so altering the form renames kept settings.
    return real_path(dir) + "/" + base;
}

// The ttyACM entry of sysfs that is port: the one whose device number port has, else (the
// port is not there, as while the display is away) the one of the name port leads to.
std::string usb_tty_of(const std::string &sysfs, const std::string &port)
{
    struct stat st;
    const bool here = stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    std::string name;
    if (here) {
        // The kernel indexes its devices by number: dev/char/MAJ:MIN leads to the device's own
        // folder, whose name is the tty's. A number that is not there (a pseudo-terminal) is no
        // tty of a USB device. Only a sysfs without that index is searched.
        char at[32], link[PATH_MAX];
        snprintf(at, sizeof at, "/dev/char/%u:%u", major(st.st_rdev), minor(st.st_rdev));
        ssize_t n = readlink((sysfs + at).c_str(), link, sizeof link - 1);
        if (n > 0) {
            link[n] = '\0';
            const char *base = strrchr(link, '/');
            name = base != nullptr ? base + 1 : link;
            struct stat cls;
            return name.rfind("ttyACM", 0) == 0 && stat((sysfs + "/class/tty/" + name).c_str(), &cls) == 0 ? name : "";
        }
        struct stat index;
        if (stat((sysfs + "/dev/char").c_str(), &index) == 0 && S_ISDIR(index.st_mode))
            return "";
    } else {
        const std::string resolved = real_path(port);
        name = resolved.substr(resolved.rfind('/') + 1);
    }
    for (const std::string &e : entries(sysfs + "/class/tty")) {
        if (e.rfind("ttyACM", 0) != 0)
            continue;
        if (!here) {
            if (e == name)
                return e;
            continue;
        }
        unsigned maj = 0, min = 0;
        std::string dev = read_trimmed(sysfs + "/class/tty/" + e + "/dev");
        if (sscanf(dev.c_str(), "%u:%u", &maj, &min) == 2 && makedev(maj, min) == st.st_rdev)
            return e;
    }
    return "";
}

}  // namespace

std::string port_absolute(const std::string &port)
{
    std::string p = folders_resolved(port);
    // Drops the doubled slash that folders_resolved leaves for a port directly under the root.
    return p.rfind("//", 0) == 0 ? p.substr(1) : p;
}

std::string port_path_key(const std::string &port)
{
    return file_name_escape(folders_resolved(port));
}

DisplayId display_id(const std::string &port)
{
    DisplayId id;
    const std::string sysfs = sysfs_root();
    std::string tty = port.empty() ? "" : usb_tty_of(sysfs, port);
    if (!tty.empty()) {
        Candidate c = usb_candidate(sysfs, tty);
        const std::string vid = c.vendor.substr(0, c.vendor.find(' ')), pid = c.product.substr(0, c.product.find(' '));
        id.kind = "usb";
        id.key = c.identity;
        id.text = "USB " + outside_text(vid, 16) + ":" + outside_text(pid, 16) +
                  (c.serial.empty() ? " at " + outside_text(c.where.substr(c.where.rfind('/') + 1))
                                    : " serial " + outside_text(c.serial));
        return id;
    }
    const std::string full = folders_resolved(port);
    const std::string tail = sim_host_port("");
    id.key = file_name_escape(full);
    if (full.size() > tail.size() && full.compare(full.size() - tail.size(), tail.size(), tail) == 0) {
        const std::string dir = full.substr(0, full.size() - tail.size());
        id.kind = "simulator";
        id.text = "the simulator in " + outside_text(dir);
        Fd folder{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        std::string why;
        const std::string serial = folder.fd < 0 ? "" : sim_serial_at(folder.fd, &why);
        if (!serial.empty())
            id.text += ", serial " + outside_text(serial);
    } else {
        id.kind = "port";
        id.text = outside_text(port_absolute(port));
    }
    return id;
}

std::string sim_host_port(const std::string &root)
{
    return root + "/host-port";
}

std::string sim_pid_file(const std::string &root)
{
    return root + "/lcdsim.pid";
}

std::string sim_device_root(const std::string &dir)
{
    return dir + "/root";
}

std::string sim_serial_file(const std::string &dir)
{
    return dir + "/serial";
}

std::string sysfs_root()
{
    const char *e = getenv("LCDCTL_SYSFS_ROOT");
    // A variable set to nothing counts as unset.
    return e != nullptr && *e != '\0' ? e : "/sys";
}

std::string dev_root()
{
    const char *e = getenv("LCDCTL_DEV_ROOT");
    return e != nullptr && *e != '\0' ? e : "/dev";
}

std::string proc_root()
{
    const char *e = getenv("LCDCTL_PROC_ROOT");
    return e != nullptr && *e != '\0' ? e : "/proc";
}

std::vector<Candidate> find_candidates(const std::string &sysfs, const std::string &proc, std::vector<Skipped> *skipped)
{
    std::vector<Candidate> all;
    std::vector<std::string> seen, folders;  // ports and simulator folders already reported
    auto add = [&](const Candidate &c) {
        std::string key = real_path(c.port);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            return;
        seen.push_back(key);
        all.push_back(c);
    };
    auto look = [&](const std::string &dir, long pid) {
        std::string key = real_path(dir);
        if (std::find(folders.begin(), folders.end(), key) != folders.end())
            return;
        folders.push_back(key);
        Candidate c;
        Skipped s;
        if (check_sim(dir, proc, pid, &c, &s))
            add(c);
        else if (skipped != nullptr)
            skipped->push_back(s);
    };
    for (const char *root : local_roots)
        if (looks_like_sim(root))
            look(root, 0);
    for (const std::string &name : entries(proc)) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = atol(name.c_str());
        std::string dir;
        if (!may_run_lcdsim(proc, name.c_str()) || !lcdsim_run_folder(read_argv(proc, pid), &dir))
            continue;
        Process p = read_process(proc, pid);
        dir = absolute_for(proc, pid, dir);
        if (p.ruid != static_cast<long>(geteuid()) || p.euid != static_cast<long>(geteuid())) {
            // Not this user's: not looked into, only named.
            std::string key = dir.empty() ? "pid " + name : real_path(dir);
            if (std::find(folders.begin(), folders.end(), key) != folders.end())
                continue;
            folders.push_back(key);
            if (skipped != nullptr)
                skipped->push_back({dir.empty() ? "" : sim_host_port(dir), dir, pid,
                                    "lcdsim of " + user_text(static_cast<uid_t>(p.ruid)) + ", not of " + this_user(),
                                    true});
        } else if (dir.empty()) {
            if (skipped != nullptr)
                skipped->push_back({"", "", pid, "its working folder cannot be read"});
        } else {
            look(dir, pid);
        }
    }
    for (const std::string &name : entries(sysfs + "/class/tty"))
        if (name.rfind("ttyACM", 0) == 0)
            add(usb_candidate(sysfs, name));
    return all;
}

int choose_default_port(std::string *port, std::string *err, bool *simulator)
{
    const std::string proc = proc_root();
    for (const char *root : local_roots) {
        Candidate c;
        Skipped s;
        if (looks_like_sim(root) && check_sim(root, proc, 0, &c, &s)) {
            *port = c.port;
            if (simulator != nullptr)
                *simulator = true;
            return 0;
        }
    }
    std::vector<Skipped> skipped;
    std::vector<Candidate> all = find_candidates(sysfs_root(), proc, &skipped);
    if (all.size() == 1) {
        *port = all[0].port;
        if (simulator != nullptr)
            *simulator = all[0].kind == "simulator";
        return 0;
    }
    if (all.empty()) {
        std::string not_taken;
        for (const Skipped &s : skipped)
            not_taken += "; skipped " + (s.port.empty() ? "pid " + std::to_string(s.pid) : outside_text(s.port)) + ": " + s.why;
        *err = "no device: no simulator in ./lcdsim-root or . and none running, no USB serial port "
               "(/dev/ttyACM*)" +
               not_taken + "; start lcdsim, plug the device in, or " + how_to_choose;
        return -1;
    }
    std::string list;
    for (const Candidate &c : all)
        list += (list.empty() ? "" : ", ") + outside_text(c.port);
    *err = "no device chosen: several devices (" + list + "); " + how_to_choose;
    return -1;
}

int sim_port_check(int fd, const std::string &port, std::string *err)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *err = outside_text(port) + ": " + strerror(errno);
        return -1;
    }
    std::string why = not_own_pty(st);
    if (why.empty())
        return 0;
    *err = outside_text(port) + ": " + why + ", unlike when lcdctl chose it as a simulator's (--port PATH takes a port as it is)";
    return -1;
}

int choose_device(const std::string &id, std::string *port, bool *simulator, std::string *err)
{
    std::vector<Candidate> all = find_candidates(sysfs_root(), proc_root());
    // An all-digit serial may also be an index: both are looked for, and two displays are refused.
    const bool number = !id.empty() && id.size() < 9 && id.find_first_not_of("0123456789") == std::string::npos;
    std::vector<size_t> hits;
    std::string found, matching;
    for (size_t i = 0; i < all.size(); i++) {
        const Candidate &c = all[i];
        const bool match = (!c.serial.empty() && c.serial == id) || c.identity == id ||
                           (c.kind == "simulator" && real_path(id) == c.identity) ||
                           (number && std::stoul(id) == i);
        const std::string one = "#" + std::to_string(i) + " " + outside_text(c.identity) + " (" +
                                (c.serial.empty() ? "" : "serial " + outside_text(c.serial) + ", ") + "port " +
                                outside_text(c.port) + ")";
        found += (found.empty() ? "" : ", ") + one;
        if (match) {
            hits.push_back(i);
            matching += (matching.empty() ? "" : ", ") + one;
        }
    }
    if (hits.size() == 1) {
        *port = all[hits[0]].port;
        *simulator = all[hits[0]].kind == "simulator";
        return 0;
    }
    const std::string named = "--device " + outside_text(id, 80) + ": ";
    if (hits.empty())
        *err = named + "no display has this serial, identity or index (" +
               (all.empty() ? std::string("none found") : "found " + found) + "; see lcdctl list)";
    else
        *err = named + "several displays match (" + matching + "); name one by its identity (see lcdctl list)";
    return -1;
}
