// File store for uploads from the host.
#pragma once

// Stores len bytes of data at path. A path that names a regular file or nothing yet is
// replaced whole: the bytes go to a temporary file in the same folder, are synced, and the
// temporary is renamed over the target (keeping an existing file's permissions), so the path
// never holds a half-written file. A path that names anything else (a device, a fifo, a
// symlink's target, a folder) is opened and written in place. Returns 0 once the data is on
// storage, or -1 after writing "errno:%d  %s" to standard output. Main thread.
int save_small_file(const char *path, const unsigned char *data, int len);
