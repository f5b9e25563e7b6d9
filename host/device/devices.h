// Finding the device: running simulators and USB serial ports, for `lcdctl list` and for the
// port lcdctl takes when none is named.
//
// A simulator is taken only when it is this user's own and nobody else can stand in for it:
// its folder and lcdsim.pid are this user's and writable by no one else, the pid they name is
// this user's lcdsim running that folder, and host-port, a link of this user's, leads to a
// pseudo-terminal of this user's that others can neither read nor write. Any other is skipped,
// with the reason. A port named with --port or LCDCTL_PORT is the user's choice and is taken
// as it is.
#pragma once

#include <string>
#include <vector>

// The texts are as found (a path, sysfs): print them through outside_text or outside_json.
struct Candidate {
    std::string port;     // the path to open
    std::string kind;     // "simulator" or "usb"
    std::string where;    // simulator: its device root; usb: the sysfs device folder
    std::string vendor;   // usb: idVendor, manufacturer
    std::string product;  // usb: idProduct, product
    std::string serial;   // usb: serial number; simulator: the one given with lcdsim --serial;
                          // "" when it has none
    std::string identity; // what --device takes besides the serial and the index: usb: its key
                          // (usb-VID-PID-SERIAL, usb-VID-PID-at-USBPATH); simulator: its folder
};

// A simulator that was looked at and not taken. Its port and folder are as found (print them
// through outside_text or outside_json); why is ready to print, what it quotes from others (a
// folder, a command line, a user's name) escaped as outside text.
struct Skipped {
    std::string port;    // its host-port, "" when its folder is not known
    std::string folder;  // its folder, "" when not known
    long pid = 0;        // the process looked at, 0 when none
    std::string why;     // one line: "its folder is writable by its group (mode 0775)"
    bool other_user = false;  // a running lcdsim of another user's, only named (list sums them up)
};

// Where a simulator started with --root DIR keeps its serial port for host programs, its
// process id and the device root it runs the application in: the one place that knows
// lcdsim's own files.
std::string sim_host_port(const std::string &dir);
std::string sim_pid_file(const std::string &dir);
std::string sim_device_root(const std::string &dir);
// Where lcdsim --serial keeps the simulator's serial, one line.
std::string sim_serial_file(const std::string &dir);

// Every candidate: simulators in ./lcdsim-root and ., running lcdsim processes (read from
// proc_root, normally /proc), and ttyACM ports (read from sysfs_root, normally /sys; their paths
// under /dev). Each port once, local simulators first. The simulators not taken go to *skipped.
std::vector<Candidate> find_candidates(const std::string &sysfs_root, const std::string &proc_root,
                                       std::vector<Skipped> *skipped = nullptr);

// The roots find_candidates reads: /sys and /proc, or $LCDCTL_SYSFS_ROOT and $LCDCTL_PROC_ROOT
// (for tests, which must never read the PC's own devices).
std::string sysfs_root();
std::string proc_root();
// Where the ports of sysfs' ttyACM entries are: /dev, or $LCDCTL_DEV_ROOT (for tests, whose
// ports lead to simulators).
std::string dev_root();

// The port to use when none is named: a simulator in ./lcdsim-root or ., else the one candidate
// there is. Returns 0 with *port (and *simulator set when it is a simulator's, whose opened port
// must then pass sim_port_check), or -1 with a message in *err ("no device: ...", "no device
// chosen: ...") that names what was looked at (or the candidates), what was skipped and how to
// choose.
int choose_default_port(std::string *port, std::string *err, bool *simulator = nullptr);

// The display that --device ID names among find_candidates' (its serial, its identity, or its
// index in that list, as lcdctl list numbers them). Returns 0 with *port and *simulator, or -1
// with "--device ID: ..." in *err naming what was found when none or several match.
int choose_device(const std::string &id, std::string *port, bool *simulator, std::string *err);

// What identifies a display whatever the name or number its port has now, for the settings kept
// for it and the socket of the service that serves it.
struct DisplayId {
    std::string kind;  // "usb", "simulator", or "port" when it is known by its path alone
    std::string key;   // a file name stem: usb-VID-PID-SERIAL (usb-VID-PID-at-USBPATH for a
                       // device without a serial), the simulator's resolved host-port path, or
                       // the port's path, escaped
    std::string text;  // for people, escaped as outside text: "USB 1d6b:0104 serial SN1", "the
                       // simulator in DIR", "PORT"
};
// A USB serial port (the port itself or a link to it) is found under sysfs_root()'s class/tty by
// its device number, else by its name when it is not there; a simulator's port is its folder's
// host-port. Anything else is known by its path: folders resolved, the last link kept.
DisplayId display_id(const std::string &port);
// port as a path from the root: its folders resolved, its last link kept.
std::string port_absolute(const std::string &port);
// The key the settings had before they were kept by display: the port's path, folders resolved.
std::string port_path_key(const std::string &port);
// s escaped into one file name: letters, digits, '.', '-' and '_' stand, the rest as %XX.
std::string file_name_escape(const std::string &s);

// Checks fd, a simulator's port that lcdctl chose itself and has opened, on the descriptor: a
// pseudo-terminal of this user's that others can neither read nor write, whatever the link
// leads to by now. Returns 0, or -1 with "PORT: why" in *err.
int sim_port_check(int fd, const std::string &port, std::string *err);
