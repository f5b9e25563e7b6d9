// Finding the device: running simulators and USB serial ports, for `lcdctl list` and for the
// port lcdctl takes when none is named.
#pragma once

#include <string>
#include <vector>

struct Candidate {
    std::string port;     // the path to open
    std::string kind;     // "simulator" or "usb"
    std::string where;    // simulator: its device root; usb: the sysfs device folder
    std::string vendor;   // usb: idVendor, manufacturer
    std::string product;  // usb: idProduct, product
    std::string serial;   // usb: serial number, "" when the device has none
};

// Where a simulator started with --root DIR keeps its serial port for host programs, its
// process id and the device root it runs the application in: the one place that knows
// lcdsim's own files.
std::string sim_host_port(const std::string &dir);
std::string sim_pid_file(const std::string &dir);
std::string sim_device_root(const std::string &dir);

// Every candidate: simulators in ./lcdsim-root and ., running lcdsim processes (read from
// proc_root, normally /proc), and ttyACM ports (read from sysfs_root, normally /sys; their paths
// under /dev). Each port once, local simulators first.
std::vector<Candidate> find_candidates(const std::string &sysfs_root, const std::string &proc_root);

// The roots find_candidates reads: /sys and /proc, or $LCDCTL_SYSFS_ROOT and $LCDCTL_PROC_ROOT
// (for tests, which must never read the PC's own devices).
std::string sysfs_root();
std::string proc_root();

// The port to use when none is named: a simulator in ./lcdsim-root or ., else the one candidate
// there is. Returns 0 with *port, or -1 with a message in *err ("no device: ...", "no device
// chosen: ...") that names what was looked at (or the candidates) and how to choose.
int choose_default_port(std::string *port, std::string *err);
