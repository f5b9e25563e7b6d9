// Uploads are replaced atomically where the file system allows it: a power cut on the board
// in the middle of storing a new boot logo must leave the old logo, not half of the new one.
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static void log_errno(int err)
{
    printf("errno:%d  %s\n", err, strerror(err));
}

// Devices, fifos and symlinked targets cannot be swapped by a rename: write them in place.
static int save_in_place(const char *path, const unsigned char *data, int len)
{
    FILE *f = fopen(path, "w+e");
    if (f == nullptr) {
        log_errno(errno);
        return -1;
    }
    size_t n = len > 0 ? fwrite(data, static_cast<size_t>(len), 1, f) : 1;
    int err = (n == 1 && fflush(f) == 0) ? 0 : errno;
    sync();
    if (fclose(f) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        log_errno(err);
        return -1;
    }
    return 0;
}

static int write_all(int fd, const unsigned char *data, int len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(len));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        len -= static_cast<int>(n);
    }
    return 0;
}

int save_small_file(const char *path, const unsigned char *data, int len)
{
    struct stat st;
    bool exists = lstat(path, &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        return save_in_place(path, data, len);
    if (!exists && errno != ENOENT) {
        log_errno(errno);
        return -1;
    }

    std::string target(path);
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) {
        // "" or "folder/": no file name to store under, as opening it would say.
        log_errno(target.empty() ? ENOENT : EISDIR);
        return -1;
    }

    static unsigned serial = 0;  // main thread only
    std::string tmp = dir + "." + base + ".part" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        log_errno(errno);
        return -1;
    }

    int err = 0;
    if (exists) {
        if (fchmod(fd, st.st_mode & 07777) != 0)
            err = errno;
        // Ownership follows the old file when we may set it; failing that is not an error.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        }
    }
    if (err == 0 && write_all(fd, data, len) != 0)
        err = errno;
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        log_errno(err);
        return -1;
    }
    sync();
    return 0;
}
