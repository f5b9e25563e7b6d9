/*
 * Reads a path, an open descriptor or standard input to its end into a string or byte vector,
 * within the size limit of the given kind. Paths and descriptors pass through read_fd_bounded,
 * which turns away folders, special files and oversized files before reading; standard input goes
 * straight to read_to_end, so a pipe works there. The readers return 0, or an errno value with the
 * reason in *err and *data left empty.
 */
#include "base/file_read.h"

#include "base/outside_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Called once folders and regular files are ruled out, so whatever is left at the end is simply
// called special.
const char *file_type(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a fifo";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a special file";
}

// Reads fd to its end into *data (sized as a first guess), one byte past kind.limit at most. A
// descriptor without data yet is waited on (standard input in non-blocking mode). Returns 0,
// or an errno value with the reason, starting with name, in *err.
template <class Buffer>
int read_to_end(int fd, const std::string &name, const FileKind &kind, size_t guess, Buffer *data, std::string *err)
{
    // The extra byte tells a file of exactly the limit from a longer one: with a limit of 100,
    // reading 101 bytes proves it too large. The limit must leave room for this addition.
    const size_t most = kind.limit + 1;
    data->resize(std::min(most, guess));
    size_t done = 0;
    int rc = 0;
    for (;;) {
        // A full buffer does not mean the end, which only a read of 0 bytes shows, so it doubles
        // up to the cap. The first guess must not be 0: doubling would stay at 0 and the empty
        // read would pass for the end.
        if (done == data->size()) {
            if (done == most)
                break;
            data->resize(std::min(most, 2 * done));
        }
        ssize_t n = read(fd, &(*data)[done], data->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits without a timeout; poll's own result is not needed, since the read is tried
            // again either way.
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (n < 0) {
            rc = errno;
            *err = name + ": " + strerror(rc);
            break;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (rc == 0 && done > kind.limit) {
        rc = EFBIG;
        *err = name + ": more than the " + file_size_text(kind.limit) + " " + kind.noun + " may have";
    }
    // Trims the unused tail on success; on failure the partial data is dropped.
    if (rc == 0)
        data->resize(done);
    else
        *data = Buffer();
    return rc;
}

template <class Buffer>
int read_fd_bounded(int fd, const std::string &name, const FileKind &kind, Buffer *data, std::string *err)
{
    data->clear();
    // A path is the user's or a folder's text, not ours: its bytes never reach the terminal raw.
    const std::string path = outside_text(name, 1024);
    const std::string too_large = "more than the " + file_size_text(kind.limit) + " " + kind.noun + " may have";
    struct stat st;
    int rc = 0;
    // Checks the descriptor rather than the path, so the file examined is the one then read.
    if (fstat(fd, &st) != 0) {
        rc = errno;
        *err = path + ": " + strerror(rc);
    } else if (S_ISDIR(st.st_mode)) {
        rc = EISDIR;
        *err = path + ": a folder, not " + kind.noun;
    } else if (!S_ISREG(st.st_mode)) {
        rc = EINVAL;
        *err = path + ": " + file_type(st.st_mode) + ", not a regular file";
    } else if (static_cast<unsigned long long>(st.st_size) > kind.limit) {
        rc = EFBIG;
        *err = path + ": " + std::to_string(st.st_size) + " bytes, " + too_large;
    } else {
        // The size is only a first guess: read to the end, one byte past the limit at most.
        rc = read_to_end(fd, path, kind, st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t(64) << 10,
                         data, err);
    }
    return rc;
}

template <class Buffer>
int read_bounded(const std::string &path, const FileKind &kind, Buffer *data, std::string *err)
{
    data->clear();
    // O_NONBLOCK keeps the open from hanging on a fifo without a writer, so the type check can
    // refuse it; O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved first, because building the message may change errno.
        int e = errno;
        *err = outside_text(path, 1024) + ": " + strerror(e);
        return e;
    }
    int rc = read_fd_bounded(fd, path, kind, data, err);
    close(fd);
    return rc;
}

template <class Buffer>
int read_open_bounded(int fd, const std::string &name, const FileKind &kind, Buffer *data, std::string *err)
{
    struct stat st;
    // Rewinds regular files only, so a descriptor already read from still gives the whole file. A
    // pipe cannot seek and is left for the type check to refuse. The descriptor stays open for the
    // caller.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lseek(fd, 0, SEEK_SET) != 0) {
        int e = errno;
        data->clear();
        *err = outside_text(name, 1024) + ": " + strerror(e);
        return e;
    }
    return read_fd_bounded(fd, name, kind, data, err);
}

}  // namespace

int read_whole_file(const std::string &path, const FileKind &kind, std::string *data, std::string *err)
{
    return read_bounded(path, kind, data, err);
}

int read_whole_file(const std::string &path, const FileKind &kind, std::vector<unsigned char> *data,
                    std::string *err)
{
    return read_bounded(path, kind, data, err);
}

int read_open_file(int fd, const std::string &name, const FileKind &kind, std::string *data, std::string *err)
{
    return read_open_bounded(fd, name, kind, data, err);
}

int read_open_file(int fd, const std::string &name, const FileKind &kind, std::vector<unsigned char> *data,
                   std::string *err)
{
    return read_open_bounded(fd, name, kind, data, err);
}

int read_standard_input(const FileKind &kind, std::string *data, std::string *err)
{
    data->clear();
    // Refused at once, as reading would otherwise wait for someone to type.
    if (isatty(0)) {
        *err = std::string("standard input: a terminal, not ") + kind.noun;
        return ENOTTY;
    }
    return read_to_end(0, "standard input", kind, size_t(64) << 10, data, err);
}

std::string file_size_text(size_t bytes)
{
    // Only exact multiples are shortened, so no size is rounded: 2097152 gives "2 MiB", 1572864
    // stays in bytes. The first test keeps 0 from becoming "0 MiB".
    if (bytes >= (size_t(1) << 20) && bytes % (size_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}
