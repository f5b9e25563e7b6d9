// File store for uploads from the host, and the log text of what the host names.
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

// Stores the upload named name (as the host sent it) with len bytes of data, as command 40 does:
// the name is turned into a path with upload_path, an upload naming the host link (the file
// behind link_fd, by whatever name) is refused with one line "upload refused: %s is the host
// link" on standard error, one into the USB gadget configuration (usb_gadget_config_path) with
// "upload refused: %s is in the USB gadget configuration", the name given by printable_text;
// anything else goes to save_small_file. Returns 0 once stored, or -1 after logging why. Main
// thread.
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

// Whether path leads into the configuration of the USB gadgets, the host link's among them: a
// path under /sys/kernel/config/usb_gadget (under the device root in the host build), taken
// lexically, or a file on configfs (the target itself, or its folder when it does not exist),
// whatever name reached it. Writing there can unbind the device's own USB function.
bool usb_gadget_config_path(const char *path);

// Stores len bytes of data at path. A regular file, or a name not yet taken, outside the device
// trees is replaced whole: the bytes go to a temporary file in the same folder (upload_temp_path),
// are synced, and the temporary is renamed over the target (keeping an existing file's
// permissions), so the path never holds a half-written file. Anything else (a path under the
// device trees, a device, a fifo, a symlink's target) is opened without blocking and written in
// place within in_place_deadline_ms; under /dev nothing is truncated. Returns 0 once the data is
// stored, or -1 after writing "errno:%d  %s" to standard output (ETIMEDOUT for a write that
// did not finish in time, ENXIO for a fifo that nobody reads). Main thread.
int save_small_file(const char *path, const unsigned char *data, int len);

// The temporary that save_small_file stores path through: ".upload-" and 16 hex digits derived
// from the file name, in the same folder, so it fits whatever the name's length and a temporary
// that a power cut left is the one the next store of that file removes first.
std::string upload_temp_path(const char *path);
