// File store for uploads from the host, the log text of what the host names, and a background
// program started once at a time.
#pragma once

#include <string>

// Text the host chose (an upload name), made safe for one log line and a terminal: each byte
// below 0x20, 0x7f and the backslash become a C escape (\n, \t, \\, otherwise \xNN in lower case
// hex), and so does each byte that is not part of well-formed UTF-8 or that encodes a C1 control
// (U+0080..U+009F). Other UTF-8 text is kept as it is. The original bytes can be read back.
std::string printable_text(const char *text, size_t len);
std::string printable_text(const char *text);

// How long an in-place write (a device, a fifo, an attribute) may take, opening and draining
// included, before it is given up: far inside the time a host waits for the reply.
constexpr int in_place_deadline_ms = 1000;

// Stores the upload named name (as the host sent it) with len bytes of data, as command 40 does.
// The name is turned into a path with upload_path and resolved as the kernel opens it (the
// folder's real path, a last component that is a link followed). The upload is refused, with one
// line on standard error naming it through printable_text, when it names
//   the host link (the file behind link_fd, by whatever name): "upload refused: %s is the host link";
//   a device node (character or block): "upload refused: %s is a device node";
//   a file on a kernel file system (sysfs, procfs, configfs, debugfs, tracefs, securityfs, cgroup,
//   cgroup2, bpf, pstore, efivarfs, binfmt_misc, devtmpfs), or a new name in a folder there:
//   "upload refused: %s is on the kernel's sysfs" (the type's name);
//   one of the watcher's files (WATCHER_FILES, anything under WATCHER_DIR or FACTORY_APP_DIR,
//   WATCHER_RUN_PREFIX*): "upload refused: %s is one of the watcher's files";
//   a regular file on the file system that holds DATA_DIR that would leave less than
//   UPLOAD_RESERVE_BYTES free there, counting what the store adds (its size in the file
//   system's blocks, less what it replaces): "upload refused: %s would leave less than 4096 KiB
//   free on /usr/data".
// The host and emulated builds take the root's dev/, sys/ and proc/ as the kernel's devtmpfs,
// sysfs and procfs they stand for (a file under dev/ as a device node; the usual mount points
// under sys/ and proc/, such as sys/kernel/config, as their own types), so that they refuse what
// the board refuses. Anything else goes to save_small_file. Returns 0 once stored, or -1 after
// logging why. Main thread.
int store_upload(const char *name, const unsigned char *data, int len, int link_fd);

// The path an upload name is stored at. The board uses the name exactly as received (relative
// names are relative to "/", where the application starts). The host and emulated builds
// resolve it inside the device root (the working directory) as the board's kernel would inside
// its root: "." and ".." are taken component by component and ".." never climbs above the root,
// for relative names too; a symbolic link met on the way to the last component is followed
// inside the root (an absolute target starts again at the root). The last component is left to
// the kernel, so that the root's device links (dev/ttyGS0, dev/ttyS1) reach their terminals.
// A name that ends in "/", "." or ".." names a folder and keeps a trailing "/"; "" stays "".
// Returns 0 with *path set, or an errno value (ELOOP after 40 links).
int upload_path(const char *name, std::string *path);

// Whether path lies under /dev, /sys or /proc (under the device root in the host build), taken
// lexically: such files are written in place, never replaced.
bool device_tree_path(const char *path);

// Stores len bytes of data at path. A regular file, or a name not yet taken, outside the device
// trees is replaced whole: the bytes go to a temporary file in the same folder (upload_temp_path),
// are synced, and the temporary is renamed over the target (keeping an existing file's
// permissions) and the folder synced, so the path never holds a half-written file. Anything else
// (a path under the device trees, a device, a fifo, a symlink's target) is opened without
// blocking and written in place within in_place_deadline_ms (a regular file's data then synced);
// under /dev nothing is truncated. In the host build with a storage size (device_storage_init),
// a store that does not fit fails with ENOSPC. Returns 0 once the data is stored, or -1 after
// writing "errno:%d  %s" to standard output (ETIMEDOUT for a write that did not finish in time,
// ENXIO for a fifo that nobody reads). Main thread.
int save_small_file(const char *path, const unsigned char *data, int len);

// The temporary that save_small_file stores path through: ".upload-" and 16 hex digits derived
// from the file name, in the same folder, so it fits whatever the name's length and a temporary
// that a power cut left is the one the next store of that file removes first.
std::string upload_temp_path(const char *path);

// The host build's size of the device's storage: reads DEVICE_STORAGE_LIMIT_PATH (bytes, decimal
// text) and counts what the device root holds, all of it but dev/, sys/ and proc/, each file,
// folder and link as its size in 4 KiB blocks, at least one. From then on the root is a file
// system of that size for save_small_file (ENOSPC past it) and for the reserve of store_upload
// (its free space is the size less what the root holds), the count kept up to date by each
// store. Without the file, or with one that is not a positive number, there is no limit (free
// space is the real file system's), as on the board, where this does nothing. Call once at
// start-up, from the device root; a second call starts afresh. Main thread.
void device_storage_init();

// A program that a shell command line starts in the background ("... &"), run once at a time.
struct background_job {
    int watch = -1;  // read end of a pipe whose write end only the job's processes hold
};

// Runs cmd with system() unless what it started the last time still runs: the shell, the
// program it put in the background and their children inherit the write end of a pipe whose
// read end job keeps, and the job runs as long as any of them holds it (a program that closes
// descriptors it did not open escapes this). Returns 1 when cmd ran, 0 when the earlier job
// still runs, -1 after logging why it could not be started. Main thread; no other thread may
// start programs meanwhile, or they would inherit the pipe too.
int background_start(background_job *job, const char *cmd);
