// Finding and loading lcdctl's imaging module (cli/imaging_module.h).
#include "cli/imaging_module.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/command_support.h"

#ifndef LCDCTL_VERSION
#define LCDCTL_VERSION "unknown"
#endif

namespace {

// The folder of the running executable, from the kernel's link: never argv[0], the working folder
// or the environment.
bool executable_dir(std::string *dir, std::string *err)
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        *err = std::string("cannot read /proc/self/exe: ") + strerror(errno);
        return false;
    }
    buf[n] = '\0';
    std::string exe(buf);
    size_t slash = exe.rfind('/');
    if (exe[0] != '/' || slash == std::string::npos) {
        *err = "/proc/self/exe is not a path: " + exe;
        return false;
    }
    *dir = exe.substr(0, slash);
    return true;
}

// Whether path is owned by root or this user and writable by no one else.
bool trusted(const std::string &path, const struct stat &st, std::string *err)
{
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *err = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if (st.st_mode & S_IWOTH) {
        *err = path + " is writable by anyone";
        return false;
    }
    return true;
}

// Checks the module at path and the folders it is in up to the executable's parent; false with
// *err when it is missing or not to be trusted (*missing set when it is not there).
bool check_module(const std::string &path, const std::string &top, bool *missing, std::string *err)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *missing = errno == ENOENT || errno == ENOTDIR;
        *err = path + ": " + strerror(errno);
        return false;
    }
    *missing = false;
    if (!S_ISREG(st.st_mode)) {
        *err = path + " is not a regular file";
        return false;
    }
    if (!trusted(path, st, err))
        return false;
    for (std::string d = path.substr(0, path.rfind('/')); d.size() >= top.size(); d = d.substr(0, d.rfind('/'))) {
        if (stat(d.c_str(), &st) != 0) {
            *err = d + ": " + strerror(errno);
            return false;
        }
        if (!trusted(d, st, err))
            return false;
        if (d == top)
            break;
    }
    return true;
}

const ImagingModule *load(std::string *err)
{
    std::string dir;
    if (!executable_dir(&dir, err))
        return nullptr;
    // The build tree keeps the module beside lcdctl; an installed lcdctl finds it under its
    // prefix. A folder is a candidate only where it exists.
    const std::string parent = dir.substr(0, dir.rfind('/'));
    const std::string candidates[][2] = {{dir + "/lib/lcdctl/modules/" LCDCTL_IMAGING_FILE, dir},
                                         {parent + "/lib/lcdctl/modules/" LCDCTL_IMAGING_FILE, parent}};
    std::string path, why_not;
    for (const auto &c : candidates) {
        bool missing = false;
        std::string why;
        if (check_module(c[0], c[1].empty() ? "/" : c[1], &missing, &why)) {
            path = c[0];
            break;
        }
        if (!missing) {
            *err = "the imaging module is refused: " + why;
            return nullptr;
        }
        why_not += (why_not.empty() ? "" : ", ") + c[0];
    }
    if (path.empty()) {
        *err = "the imaging module is not installed (looked for " + why_not + ")";
        return nullptr;
    }
    // Never closed: its code runs until lcdctl ends.
    void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr) {
        *err = std::string("the imaging module does not load: ") + dlerror();
        return nullptr;
    }
    auto entry = reinterpret_cast<const ImagingModule *(*)()>(dlsym(h, LCDCTL_IMAGING_ENTRY));
    const ImagingModule *m = entry != nullptr ? entry() : nullptr;
    if (m == nullptr || m->abi != kImagingAbi || strcmp(m->version, LCDCTL_VERSION) != 0) {
        *err = path + " is the imaging module of another build of lcdctl";
        return nullptr;
    }
    return m;
}

}  // namespace

const ImagingModule *imaging_module(std::string *err)
{
    static std::once_flag once;
    static const ImagingModule *module = nullptr;
    static std::string why;
    std::call_once(once, [] {
        module = load(&why);
        if (module != nullptr)
            module->share_link_signals(link_signals());
    });
    if (module == nullptr)
        *err = why;
    return module;
}

void run_in_imaging_module(const char *name, CommandRun ImagingModule::*run, Session &s, const CommandArgs &a,
                           Outcome *out)
{
    std::string err;
    const ImagingModule *m = imaging_module(&err);
    if (m == nullptr) {
        fail(out, std::string(name) + ": " + err);
        return;
    }
    (m->*run)(s, a, out);
}
