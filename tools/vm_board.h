// The emulated board: a full-system virtual machine (QEMU) booting an image that
// scripts/vm_image.sh assembles, x86-64 (QEMU's pc machine) or MIPS (its malta machine, a 24Kc
// core) as the image's file "arch" says, with the device's USB gadget link relayed out to a
// pseudo-terminal on this machine, the fan controller's UART on a Unix socket, a control shell
// on a second virtio port and QEMU's monitor (QMP) for screendumps and power cuts.
//
// One VmBoard is one machine; its run folder holds its own copy of the data partition, the
// sockets, the console log and QEMU's log. Not thread-safe: one thread drives one board.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct VmBoard {
    std::string image_dir;   // vmlinuz, initramfs.cpio.gz, data.ext4, arch (left untouched)
    std::string run_dir;     // this machine's folder; data.ext4 is copied here unless present
    std::string arch;        // "x86_64" or "mipsel", read from the image by vm_start
    std::string accel;       // "tcg" or "kvm", chosen by vm_start (always tcg for mipsel)
    bool hold_disk = false;  // the data disk's reads are held for ever from the start-up's first
                             // line on (QEMU's blkdebug): a request the emulator never completes
    int run_fd = -1;         // the machine's folder, through which its sockets are named
    pid_t pid = -1;          // QEMU
    int qmp_fd = -1;
    int ctl_fd = -1;         // control shell
    int fan_fd = -1;         // the VM's ttyS1
    std::string host_port;   // the host link's pseudo-terminal on this machine
    std::vector<std::string> events;  // QMP events seen so far ("RESET", "SHUTDOWN", ...)
    int exit_status = -1;    // QEMU's wait status once it has ended
    int disk_rescues = 0;    // interrupts of the data disk lost in the emulation and raised again
                             // while vm_wait_ready waited
    std::string qmp_buf;     // monitor bytes read but not yet taken as lines
    std::string ctl_buf;     // control shell bytes not yet taken
    unsigned shell_serial = 0;  // marks one command's output in the control stream
};

// Whether KVM works here: the kernel boots under it far enough to print within 3 s.
// LCD_VM_ACCEL=tcg or kvm in the environment skips the probe.
bool vm_kvm_works(const std::string &kernel);

// Starts QEMU on the image and connects to its monitor, control port and fan UART; does not
// wait for the guest to boot. Returns false with *err when QEMU or a socket fails.
bool vm_start(VmBoard *vm, std::string *err);
// Waits until the guest's control shell answers, mainapp has opened the host link since the
// log at /tmp/mainapp.log began, the controller is "configured" and the relay holds the host
// side's port, so that nothing a host writes from then on is lost. Returns false with *err on
// time-out, QEMU's end, or a start-up that ended without the data partition at /usr/data (its
// mount did not end in time or failed: scripts/vm/rcS); *err then says what the data disk shows
// (vm_disk_report). Meanwhile, every 2 s, it looks for a completion of the data disk whose
// interrupt the emulation lost, and has QEMU raise it again (counted in disk_rescues).
bool vm_wait_ready(VmBoard *vm, int timeout_ms, std::string *err);

// Runs a shell command line in the guest. Returns its exit status, or -1 when no answer came
// within timeout_ms; *out gets what it printed (stdout and stderr).
int vm_shell(VmBoard *vm, const std::string &command, std::string *out = nullptr,
             int timeout_ms = 10000);

// The guest's clock: its /proc/uptime and the kernel's boot id, and when on the steady clock
// here it was asked for. Two readings of one boot tell whether the machine stood still between
// them: the wall clock went on, the guest's did not (an emulation freeze, not a fault of the
// device). Returns false when the guest does not answer within timeout_ms.
bool vm_clock(VmBoard *vm, long long *asked_ms, double *uptime_s, std::string *boot_id, int timeout_ms = 10000);

// The emulated data disk when the guest waits on it: the requests its block layer has in
// flight (/sys/block/vda/inflight, through the control shell), those QEMU's virtio queue holds,
// the interrupt status QEMU raised for the guest, and what follows from them. Sets *emulation
// when the guest waits on requests that QEMU completed long since (their interrupt never
// reached the guest) or that QEMU holds without completing them: a stall of the emulator, not a
// fault of the device. "" when QEMU does not answer.
std::string vm_disk_report(VmBoard *vm, bool *emulation);

// Sends one QMP command (a JSON object) and returns its reply line, or "" on failure.
std::string vm_qmp(VmBoard *vm, const std::string &json, int timeout_ms = 10000);
// Forgets the QMP events so far, those still unread in the monitor's stream too: a later
// vm_wait_event sees only events that come after this call.
void vm_forget_events(VmBoard *vm);
// Waits for a QMP event of that name (seen earlier or arriving). Returns whether it came.
bool vm_wait_event(VmBoard *vm, const std::string &name, int timeout_ms);

// The emulated display as RGB bytes, from QEMU's screendump. Returns false with *err.
bool vm_screen(VmBoard *vm, std::vector<unsigned char> *rgb, int *width, int *height, std::string *err);

// Bytes from the fan controller: written on the VM's second UART at the pace of a 2400-baud
// 8N1 line (one byte per 4.17 ms); returns once the last one would have arrived.
bool vm_fan_send(VmBoard *vm, const std::vector<unsigned char> &bytes);

// Whether QEMU still runs; records its status once it has ended.
bool vm_running(VmBoard *vm);
// Waits up to timeout_ms for QEMU to end by itself. Returns whether it did.
bool vm_wait_exit(VmBoard *vm, int timeout_ms);
// Cuts the power: QEMU killed at once, nothing flushed by the guest.
void vm_power_cut(VmBoard *vm);
// Ends QEMU if it runs and closes the descriptors; the run folder stays.
void vm_stop(VmBoard *vm);
