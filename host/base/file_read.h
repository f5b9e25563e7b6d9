// Whole files read into memory, bounded. Everything lcdctl and its service read from a path
// (pictures, themes and their images, what is kept for a device, a device root's frame, an
// update, a file to upload) goes through this one reader, so that a fifo, a device, a folder or
// a file larger than its kind may have is refused with its reason instead of waited on or read
// without end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What a file is read as: the words for its messages and the most it may hold.
struct FileKind {
    const char *noun;  // "a theme", as in "PATH: a folder, not a theme"
    size_t limit;      // bytes
};

// Reads all of path, which must be a regular file of at most kind.limit bytes, into *data. It
// is opened without blocking (a fifo or a device never waits) and read until its end, never
// past limit + 1 bytes: a file whose size says 0 (/proc, /sys) gives what it holds, and one that
// grows past the limit while it is read is refused. Returns 0, or an errno value (ENOENT when
// there is no such file, EISDIR, EINVAL for another kind of file, EFBIG past the limit) with a
// one-line reason that starts with path in *err. Any thread.
int read_whole_file(const std::string &path, const FileKind &kind, std::string *data, std::string *err);
int read_whole_file(const std::string &path, const FileKind &kind, std::vector<unsigned char> *data,
                    std::string *err);

// The same for a file already open at fd (which it leaves open), read from its start: the same
// checks, bounds and messages, which name it as name. For a file opened by a rule of its own
// (a name under a root, src/root_path.h), so that nothing is looked up again by path. fd should
// be non-blocking for a fifo or a device, as read_whole_file opens them.
int read_open_file(int fd, const std::string &name, const FileKind &kind, std::string *data, std::string *err);
int read_open_file(int fd, const std::string &name, const FileKind &kind, std::vector<unsigned char> *data,
                   std::string *err);

// Reads all of standard input as read_whole_file reads a file: to its end, at most kind.limit
// bytes (EFBIG past it), waiting for a pipe's writer. A terminal is refused (ENOTTY) rather than
// waited on. Messages start with "standard input". Returns 0 or an errno value with *err.
int read_standard_input(const FileKind &kind, std::string *data, std::string *err);

// A size as the messages give it: "16 MiB", "101888 bytes".
std::string file_size_text(size_t bytes);
