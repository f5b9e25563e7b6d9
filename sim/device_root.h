// A folder laid out as the board's root file system, for the simulator and the tests.
//
// dev/ttyGS0 and dev/ttyS1 link to the device sides of two pseudo-terminals whose far ends
// the caller holds; the caller also keeps a descriptor of each device side open, so that the
// application's close-and-reopen after a time-out finds the port again, as on the board.
// The stand-ins for the board's reboot, halt, cp and video test tool, which append their command
// line to calls.log, live beside the root folder (stand-ins/ and calls.log in its parent), out
// of the device's reach: a host upload can neither replace a program the device runs nor forge
// a call. The cp stand-in also copies, from a file in the root to a file in the root only; what
// it refuses it records with the reason. Nothing else is written outside the folder.
//
// Those programs run as the user who runs the simulator, so the folders are trusted only when
// no one else can change them: the root, the stand-ins' folder and the parent that holds them
// must belong to that user, be writable by no group or others, and (root and stand-ins' folder)
// not be symbolic links; each folder above the parent must belong to that user or to the
// superuser and be writable by no group or others, unless its sticky bit keeps them from
// renaming what they do not own (as in /tmp).
#pragma once

#include <string>
#include <vector>

struct DeviceRoot {
    std::string dir;          // absolute path of the root folder
    int host_master = -1;     // far end of the host link (dev/ttyGS0)
    int host_slave = -1;      // device side, held open
    int fan_master = -1;      // far end of the fan controller line (dev/ttyS1)
    int fan_slave = -1;       // device side, held open
    std::string host_pts;     // /dev/pts/N behind dev/ttyGS0
    std::string fan_pts;      // /dev/pts/N behind dev/ttyS1
};

// Lays out the root at dir (made if missing, 0755, its parent 0700 and the folders above that
// 0755; existing files such as uploads are kept, the stand-ins and the serial line links are
// made anew). Returns 0, or -1 with the reason in *err ("PATH: why", one line): among them
// a folder that someone else could change (see above).
int device_root_layout(const std::string &dir, DeviceRoot *root, std::string *err);
// Closes the pseudo-terminals.
void device_root_close(DeviceRoot *root);
// Where the stand-ins of the root at dir record their calls: calls.log in dir's parent.
std::string device_root_calls_path(const std::string &dir);
// The folder of the stand-ins of the root at dir, the device's own programs: stand-ins/ in dir's
// parent, which the application's command lines name from inside the root.
std::string device_root_standins_path(const std::string &dir);
// Where a follower of calls (below) moves the record once it has grown past its bound:
// calls.log.old beside calls.log.
std::string device_root_old_calls_path(const std::string &dir);
// The stand-ins' record of their calls, one command line per line: the part moved aside
// (calls.log.old) and then calls.log.
std::string device_root_calls(const std::string &dir);

// The size of the device's storage as a person writes it: decimal bytes, or a number followed by
// K, M or G (1024, 1024², 1024³; either case). Returns false for anything else, 0 among them, or
// a size past what a long long holds.
bool storage_size_parse(const std::string &text, long long *bytes);
// Writes the size of the device's storage for the root at dir where its application reads it at
// start-up (DEVICE_STORAGE_LIMIT_PATH, decimal bytes and a line break). Returns 0, or -1 with
// "PATH: why" in *err.
int device_root_set_storage(const std::string &dir, long long bytes, std::string *err);

// Reads the stand-ins' record of calls of the root at dir as it grows, each call once, and keeps
// it bounded: once it holds more than bound bytes, it is moved to calls.log.old (replacing the
// one there) and the next call starts a new one. Only what is new is read. A record that shrank
// or was replaced is read again from its start; the one moved aside is still read to its end, for
// a call written while it was moved. One thread.
class CallsFollower {
public:
    // Takes what the record holds now as read: calls of an earlier run are not acted on.
    CallsFollower(const std::string &dir, long long bound);
    ~CallsFollower();
    CallsFollower(const CallsFollower &) = delete;
    CallsFollower &operator=(const CallsFollower &) = delete;

    // The calls recorded since the last look, in order, each a line without its line break; a
    // line not yet ended waits for its end.
    std::vector<std::string> fresh();

private:
    struct Record {
        int fd = -1;
        long long offset = 0;  // read up to here
        std::string partial;   // the unfinished line at the offset
    };
    void read_new(Record *r, std::vector<std::string> *calls);
    void let_go(Record *r, std::vector<std::string> *calls);
    void move_aside(std::vector<std::string> *calls);

    const std::string path_, old_path_;
    const long long bound_;
    Record current_;  // calls.log as last opened
    Record aside_;    // the record last moved to calls.log.old, or one that was replaced
};
// The last n lines of the log file at path, read from its last window bytes only (a line cut
// by the window's start is left out). None when it cannot be read.
std::vector<std::string> device_log_tail(const std::string &path, size_t n, size_t window);
