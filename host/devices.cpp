/*
 * Finds the ports through which a device can be reached and picks one when the user named none. A
 * simulator root becomes a candidate only if its port file exists and its process is alive; USB
 * ports come from sysfs together with their ids. choose_default_port tries the two local
 * simulators first and scans everything only when neither runs. Nothing is cached, so each call
 * sees the system as it is then.
 */
#include "devices.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as "", so a missing sysfs attribute becomes an empty field
// instead of an error.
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

// Falls back to the path as given when it does not resolve, so the result serves as a key or a
// label either way.
std::string real_path(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

// A folder that cannot be opened gives an empty list. readdir has no fixed order, so the names are
// sorted to keep the candidates stable: by text, which puts ttyACM10 before ttyACM2.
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

// A simulator runs in root when its port is there and the pid it wrote is alive.
bool sim_running(const std::string &root)
{
    struct stat st;
    if (stat(sim_host_port(root).c_str(), &st) != 0)
        return false;
    // A missing or empty pid file yields 0. The test for pid > 0 must come first, as kill with 0
    // or a negative number addresses process groups. Signal 0 only probes, and EPERM still proves
    // that the process exists, under another user.
    long pid = atol(read_trimmed(sim_pid_file(root)).c_str());
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

Candidate sim_candidate(const std::string &root)
{
    Candidate c;
    c.port = sim_host_port(root);
    c.kind = "simulator";
    c.where = real_path(sim_device_root(root));
    return c;
}

// The device roots of running lcdsim processes (those without a subcommand).
std::vector<std::string> running_sim_roots(const std::string &proc)
{
    std::vector<std::string> roots;
    for (const std::string &pid : entries(proc)) {
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = read_trimmed(proc + "/" + pid + "/cmdline");
        std::vector<std::string> argv;
        // The arguments are separated by NUL bytes: "lcdsim\0--root\0/tmp/a\0" splits into lcdsim,
        // --root and /tmp/a.
        for (size_t at = 0; at < cmdline.size();) {
            size_t end = cmdline.find('\0', at);
            if (end == std::string::npos)
                end = cmdline.size();
            argv.push_back(cmdline.substr(at, end - at));
            at = end + 1;
        }
        if (argv.empty() || argv[0].substr(argv[0].rfind('/') + 1) != "lcdsim")
            continue;
        std::string root = "lcdsim-root";
        bool subcommand = false;
        for (size_t i = 1; i < argv.size(); i++) {
            if ((argv[i] == "--root" || argv[i] == "--mainapp") && i + 1 < argv.size()) {
                if (argv[i] == "--root")
                    root = argv[i + 1];
                // Steps over the option's value, which would otherwise count as a subcommand.
                i++;
            } else {
                subcommand = true;
            }
        }
        if (subcommand)
            continue;
        // A relative root is relative to that process's folder, not to the caller's. readlink adds
        // no terminating NUL, hence the byte kept free for it; a process whose cwd cannot be read
        // is left out.
        if (root[0] != '/') {
            char cwd[PATH_MAX];
            ssize_t n = readlink((proc + "/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
            if (n <= 0)
                continue;
            cwd[n] = '\0';
            root = std::string(cwd) + "/" + root;
        }
        roots.push_back(root);
    }
    return roots;
}

Candidate usb_candidate(const std::string &sysfs, const std::string &name)
{
    Candidate c;
    c.port = "/dev/" + name;
    c.kind = "usb";
    // class/tty/NAME/device is the USB interface; its parent the USB device with the ids.
    std::string dev = sysfs + "/class/tty/" + name + "/device/..";
    c.where = real_path(dev);
    std::string vid = read_trimmed(dev + "/idVendor"), maker = read_trimmed(dev + "/manufacturer");
    std::string pid = read_trimmed(dev + "/idProduct"), product = read_trimmed(dev + "/product");
    c.vendor = maker.empty() ? vid : vid + " " + maker;
    c.product = product.empty() ? pid : pid + " " + product;
    c.serial = read_trimmed(dev + "/serial");
    return c;
}

const char *const how_to_choose = "name the port with --port PATH or LCDCTL_PORT (lcdctl list shows the candidates)";

}  // namespace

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

std::string sysfs_root()
{
    // A variable that is set but empty counts as unset.
    const char *e = getenv("LCDCTL_SYSFS_ROOT");
    return e != nullptr && *e != '\0' ? e : "/sys";
}

std::string proc_root()
{
    const char *e = getenv("LCDCTL_PROC_ROOT");
    return e != nullptr && *e != '\0' ? e : "/proc";
}

std::vector<Candidate> find_candidates(const std::string &sysfs, const std::string &proc)
{
    std::vector<Candidate> all;
    std::vector<std::string> seen;
    auto add = [&](const Candidate &c) {
        // Compares resolved paths, so a simulator found as lcdsim-root and again through its
        // process's absolute root is listed once, under the first spelling.
        std::string key = real_path(c.port);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            return;
        seen.push_back(key);
        all.push_back(c);
    };
    for (const char *root : {"lcdsim-root", "."})
        if (sim_running(root))
            add(sim_candidate(root));
    for (const std::string &root : running_sim_roots(proc))
        if (sim_running(root))
            add(sim_candidate(root));
    for (const std::string &name : entries(sysfs + "/class/tty"))
        if (name.rfind("ttyACM", 0) == 0)
            add(usb_candidate(sysfs, name));
    return all;
}

int choose_default_port(std::string *port, std::string *err)
{
    // A running local simulator wins even when USB devices are plugged in, and lcdsim-root wins
    // over the current folder.
    for (const char *root : {"lcdsim-root", "."})
        if (sim_running(root)) {
            *port = sim_host_port(root);
            return 0;
        }
    std::vector<Candidate> all = find_candidates(sysfs_root(), proc_root());
    if (all.size() == 1) {
        *port = all[0].port;
        return 0;
    }
    if (all.empty()) {
        *err = "no device: no simulator in ./lcdsim-root or . and none running, no USB serial port "
               "(/dev/ttyACM*); start lcdsim, plug the device in, or " +
               std::string(how_to_choose);
        return -1;
    }
    std::string list;
    for (const Candidate &c : all)
        list += (list.empty() ? "" : ", ") + c.port;
    *err = "no device chosen: several devices (" + list + "); " + how_to_choose;
    return -1;
}
