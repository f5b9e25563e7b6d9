// The emulated board's runner. QEMU's devices, as the guest sees them:
//   ttyS0   console, to console.log in the run folder
//   ttyS1   the fan controller's UART, a Unix socket fan.sock (QEMU listens, we connect)
//   virtio port lcd.host  the far end of the guest's /dev/ttyACM0 relay: a pseudo-terminal here
//   virtio port lcd.ctl   the guest's control shell: a Unix socket ctl.sock
//   vda     the data partition, run_dir/data.ext4
//   bochs-display, read back with QMP screendump
#include "vm_board.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Connects to the socket NAME in the machine's folder, named through the folder's descriptor so
// that the path fits in a socket address however deep the folder is.
static int connect_unix(const VmBoard *vm, const char *name, int timeout_ms)
{
    long long end = now_ms() + timeout_ms;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", vm->run_fd, name);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        if (now_ms() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

static bool send_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Appends what arrives on fd within wait_ms (at least one read attempt) to *buf.
// Returns false when the peer closed or failed.
static bool read_some(int fd, std::string *buf, int wait_ms)
{
    pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, wait_ms < 0 ? 0 : wait_ms);
    if (r <= 0)
        return r == 0;
    char tmp[65536];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0)
        return false;
    buf->append(tmp, static_cast<size_t>(n));
    return true;
}

// Takes one line from the QMP stream within the deadline; an event's name is also added to
// vm->events.
static bool qmp_line(VmBoard *vm, long long deadline, std::string *line)
{
    for (;;) {
        size_t nl = vm->qmp_buf.find('\n');
        if (nl != std::string::npos) {
            *line = vm->qmp_buf.substr(0, nl);
            vm->qmp_buf.erase(0, nl + 1);
            size_t ev = line->find("\"event\": \"");
            if (ev != std::string::npos) {
                size_t s = ev + 10, e = line->find('"', s);
                vm->events.push_back(line->substr(s, e - s));
            }
            return true;
        }
        long long left = deadline - now_ms();
        if (left <= 0 || !read_some(vm->qmp_fd, &vm->qmp_buf, static_cast<int>(left)))
            return false;
    }
}

std::string vm_qmp(VmBoard *vm, const std::string &json, int timeout_ms)
{
    if (vm->qmp_fd < 0 || !send_all(vm->qmp_fd, json + "\n"))
        return "";
    long long deadline = now_ms() + timeout_ms;
    std::string line;
    while (qmp_line(vm, deadline, &line)) {
        if (line.find("\"return\"") != std::string::npos || line.find("\"error\"") != std::string::npos)
            return line;
    }
    return "";
}

void vm_forget_events(VmBoard *vm)
{
    // QEMU answers in order: the events sent before the reply are read on the way to it.
    vm_qmp(vm, "{\"execute\":\"query-status\"}");
    vm->events.clear();
}

bool vm_wait_event(VmBoard *vm, const std::string &name, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (size_t seen = 0;;) {
        for (; seen < vm->events.size(); seen++)
            if (vm->events[seen] == name)
                return true;
        std::string line;
        if (qmp_line(vm, deadline, &line))
            continue;
        for (; seen < vm->events.size(); seen++)
            if (vm->events[seen] == name)
                return true;
        return false;
    }
}

// KVM can be there and still hang in its first guest instruction: the probe boots the image's
// kernel and wants its first console line within 3 s.
bool vm_kvm_works(const std::string &kernel)
{
    if (access("/dev/kvm", R_OK | W_OK) != 0)
        return false;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(null, 2);
        execlp("qemu-system-x86_64", "qemu-system-x86_64", "-accel", "kvm", "-machine", "pc",
               "-m", "128", "-nodefaults", "-display", "none", "-no-reboot", "-serial", "stdio",
               "-kernel", kernel.c_str(), "-append", "console=ttyS0 panic=-1",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string got;
    long long deadline = now_ms() + 3000;
    while (got.find("Linux version") == std::string::npos && now_ms() < deadline)
        if (!read_some(out[0], &got, static_cast<int>(deadline - now_ms())))
            break;
    close(out[0]);
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    return got.find("Linux version") != std::string::npos;
}

static bool copy_file(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() && out.good();
}

// The architecture an image was made for (its file "arch"); images made before there was a
// choice are x86-64.
static std::string image_arch(const std::string &image_dir)
{
    std::ifstream in(image_dir + "/arch");
    std::string arch;
    if (!(in >> arch))
        arch = "x86_64";
    return arch;
}

// Holds the data disk's next read for ever (a blkdebug breakpoint), once the board's own
// start-up has begun: the x86-64 board's firmware reads the disk before the kernel runs, and
// the board's driver reads it only after.
static bool hold_disk(VmBoard *vm)
{
    long long deadline = now_ms() + 120000;
    for (;;) {
        std::ifstream in(vm->run_dir + "/console.log");
        std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (log.find("vm: start") != std::string::npos)
            break;
        if (now_ms() >= deadline || !vm_running(vm))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return vm_qmp(vm, "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":"
                      "\"qemu-io data \\\"break read_aio held\\\"\"}}").find("\"return\": \"\"") != std::string::npos;
}

bool vm_start(VmBoard *vm, std::string *err)
{
    mkdir(vm->run_dir.c_str(), 0755);
    // QEMU runs in the machine's folder; the image is named from anywhere.
    if (char *abs = realpath(vm->image_dir.c_str(), nullptr)) {
        vm->image_dir = abs;
        free(abs);
    }
    if (vm->run_fd >= 0)
        close(vm->run_fd);
    vm->run_fd = open(vm->run_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (vm->run_fd < 0) {
        *err = "cannot open the machine's folder " + vm->run_dir + ": " + strerror(errno);
        return false;
    }
    std::string data = vm->run_dir + "/data.ext4";
    if (access(data.c_str(), F_OK) != 0 && !copy_file(vm->image_dir + "/data.ext4", data)) {
        *err = "cannot copy the data partition into " + vm->run_dir;
        return false;
    }
    for (const char *s : {"/qmp.sock", "/ctl.sock", "/fan.sock"})
        unlink((vm->run_dir + s).c_str());
    vm->arch = image_arch(vm->image_dir);
    if (vm->arch == "mipsel")
        vm->accel = "tcg";   // no MIPS machine here to run it natively
    if (vm->accel.empty()) {
        static std::string probed;   // one probe per process: it costs 3 s where KVM hangs
        const char *want = getenv("LCD_VM_ACCEL");
        if (want)
            vm->accel = want;
        else {
            if (probed.empty())
                probed = vm_kvm_works(vm->image_dir + "/vmlinuz") ? "kvm" : "tcg";
            vm->accel = probed;
        }
    }
    std::string rd = vm->run_dir;
    std::string append = "console=ttyS0 rdinit=/sbin/init quiet loglevel=4 panic=5";
    std::vector<std::string> args;
    if (vm->arch == "mipsel") {
        // The Malta board with the board's kind of core. With the kernel's default timers the
        // emulated machine now and then stands still for tens of seconds at no CPU: periodic
        // ticks and low-resolution timers keep it going (the vm tests tell a stop from a fault
        // of the device: vm_clock, scripts/vm/stillwatch).
        args = {"qemu-system-mipsel", "-accel", "tcg", "-machine", "malta", "-cpu", "24Kc"};
        // Its kernel's virtio has no barrier between putting a request in a queue and reading
        // whether the device wants to be told (no CONFIG_WEAK_ORDERING): with the device's side
        // on another thread of this machine, both now and then concluded that the other would
        // act, and the data disk's mount waited for ever. Notices handled in the processor's own
        // thread are in order with its writes.
        for (const char *dev : {"virtio-blk-pci", "virtio-serial-pci"})
            args.insert(args.end(), {"-global", std::string(dev) + ".ioeventfd=off"});
        // LCD_VM_TIMER_ARGS replaces them (empty: the kernel's defaults), to see the stops again.
        const char *timers = getenv("LCD_VM_TIMER_ARGS");
        append += std::string(" ") + (timers ? timers : "highres=off nohz=off");
    } else {
        args = {"qemu-system-x86_64", "-accel", vm->accel, "-machine", "pc"};
    }
    std::vector<std::string> common = {
        "-m", "256", "-smp", "1", "-nodefaults", "-no-user-config", "-display", "none",
        "-kernel", vm->image_dir + "/vmlinuz", "-initrd", vm->image_dir + "/initramfs.cpio.gz",
        "-append", append,
        "-device", "bochs-display",
        "-chardev", "file,id=con,path=console.log,append=on", "-serial", "chardev:con",
        "-chardev", "socket,id=fan,path=fan.sock,server=on,wait=off", "-serial", "chardev:fan",
        "-device", "virtio-serial-pci",
        "-chardev", "pty,id=host", "-device", "virtserialport,chardev=host,name=lcd.host",
        "-chardev", "socket,id=ctl,path=ctl.sock,server=on,wait=off",
        "-device", "virtserialport,chardev=ctl,name=lcd.ctl",
        "-drive", vm->hold_disk ? "file=blkdebug::data.ext4,format=raw,if=virtio,id=data" : "file=data.ext4,format=raw,if=virtio,id=data",
        "-qmp", "unix:qmp.sock,server=on,wait=off",
    };
    args.insert(args.end(), common.begin(), common.end());
    std::string log = rd + "/qemu.log";
    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // Its own process group: a ctrl-c meant for the test reaches QEMU through vm_stop. A
        // runner killed outright (a test's time-out) takes the machine with it.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The machine's files are named within its folder: a socket's path must fit in 108
        // bytes, however deep the folder is.
        if (chdir(rd.c_str()) != 0)
            _exit(126);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    vm->pid = pid;
    vm->exit_status = -1;
    vm->events.clear();
    vm->qmp_buf.clear();
    vm->qmp_fd = connect_unix(vm, "qmp.sock", 10000);
    if (vm->qmp_fd < 0) {
        *err = "no QMP socket (see " + log + ")";
        vm_stop(vm);
        return false;
    }
    std::string greeting;
    qmp_line(vm, now_ms() + 5000, &greeting);
    if (vm_qmp(vm, "{\"execute\":\"qmp_capabilities\"}").find("return") == std::string::npos) {
        *err = "QMP refused its capabilities";
        vm_stop(vm);
        return false;
    }
    vm->ctl_fd = connect_unix(vm, "ctl.sock", 5000);
    vm->fan_fd = connect_unix(vm, "fan.sock", 5000);
    std::string chardevs = vm_qmp(vm, "{\"execute\":\"query-chardev\"}");
    size_t at = chardevs.find("\"pty:");
    if (vm->ctl_fd < 0 || vm->fan_fd < 0 || at == std::string::npos) {
        *err = "QEMU's control, fan or host port is missing";
        vm_stop(vm);
        return false;
    }
    at += 5;
    vm->host_port = chardevs.substr(at, chardevs.find('"', at) - at);
    if (vm->hold_disk && !hold_disk(vm)) {
        *err = "QEMU did not hold the data disk (see " + vm->run_dir + "/console.log)";
        vm_stop(vm);
        return false;
    }
    return true;
}

int vm_shell(VmBoard *vm, const std::string &command, std::string *out, int timeout_ms)
{
    if (vm->ctl_fd < 0)
        return -1;
    unsigned n = ++vm->shell_serial;
    std::string begin = "@@b" + std::to_string(n) + "\n", end = "@@e" + std::to_string(n) + " ";
    std::string line = "echo @@b" + std::to_string(n) + "; { " + command +
                       "\n} </dev/null 2>&1; echo \"@@e" + std::to_string(n) + " $?\"\n";
    if (!send_all(vm->ctl_fd, line))
        return -1;
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        size_t b = vm->ctl_buf.find(begin);
        size_t e = b == std::string::npos ? b : vm->ctl_buf.find(end, b);
        if (e != std::string::npos) {
            size_t nl = vm->ctl_buf.find('\n', e);
            if (nl != std::string::npos) {
                if (out)
                    *out = vm->ctl_buf.substr(b + begin.size(), e - b - begin.size());
                int status = atoi(vm->ctl_buf.c_str() + e + end.size());
                vm->ctl_buf.erase(0, nl + 1);
                return status;
            }
        }
        long long left = deadline - now_ms();
        if (left <= 0 || !read_some(vm->ctl_fd, &vm->ctl_buf, static_cast<int>(left)))
            return -1;
    }
}

static bool rescue_disk(VmBoard *vm, std::string *seen);

// A board that started without its data partition: the start-up waits for its mount for a
// bounded time, then starts on a tmpfs and says why on the console (scripts/vm/rcS). *err gets
// that line and what the data disk shows; returns false.
static bool no_data(VmBoard *vm, std::string *err)
{
    std::ifstream in(vm->run_dir + "/console.log");
    std::string line, said = "vm: /usr/data is not the data partition";
    while (std::getline(in, line))
        if (line.compare(0, 14, "vm: /usr/data ") == 0)
            said = line.substr(0, line.find('\r'));
    *err = "the board started without its data partition (" + said + ")";
    bool emulation;
    std::string disk = vm_disk_report(vm, &emulation);
    if (!disk.empty())
        *err += "\n" + disk;
    return false;
}

bool vm_wait_ready(VmBoard *vm, int timeout_ms, std::string *err)
{
    long long deadline = now_ms() + timeout_ms, look = now_ms() + 2000;
    std::string seen;
    while (now_ms() < deadline) {
        if (now_ms() >= look) {
            rescue_disk(vm, &seen);
            look = now_ms() + 2000;
        }
        if (!vm_running(vm)) {
            *err = "QEMU ended while the board booted";
            return false;
        }
        // The link is whole when mainapp has its end open, the host side has configured the
        // gadget and the relay has the host side's port: a host that writes earlier loses bytes.
        // The control shell answers once the start-up has ended, with the data partition at
        // /usr/data or without it.
        std::string out;
        int st = vm_shell(vm, "if grep -q '^[^ ]* /usr/data ext4 ' /proc/mounts; then "
                              "grep -q 'init_tty done!' /tmp/mainapp.log && "
                              "grep -qx configured /sys/class/udc/*/state && "
                              "grep -qx up /var/run/vm_relay.state; else echo no-data; false; fi", &out, 1000);
        if (st == 0)
            return true;
        if (out.find("no-data") != std::string::npos)
            return no_data(vm, err);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    *err = "the board did not come up in time (see " + vm->run_dir + "/console.log)";
    bool emulation;
    std::string disk = vm_disk_report(vm, &emulation);
    if (!disk.empty())
        *err += "\n" + disk;
    return false;
}

bool vm_clock(VmBoard *vm, long long *asked_ms, double *uptime_s, std::string *boot_id, int timeout_ms)
{
    *asked_ms = now_ms();
    std::string out;
    if (vm_shell(vm, "cut -d' ' -f1 /proc/uptime; cat /proc/sys/kernel/random/boot_id", &out, timeout_ms) != 0)
        return false;
    std::istringstream in(out);
    if (!(in >> *uptime_s >> *boot_id))
        return false;
    return *uptime_s > 0;
}

// The number after "KEY": in a QMP reply, or -1.
static long long json_number(const std::string &reply, const std::string &key)
{
    size_t at = reply.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : strtoll(reply.c_str() + at + key.size() + 4, nullptr, 10);
}

// The data disk's virtio queue: its indexes (16-bit, counting since the driver set it up) as
// QEMU keeps them and as the guest wrote them in its memory.
struct DiskQueue {
    long long offered = -1;  // requests the guest has put in the queue (avail->idx)
    long long taken = -1;    // requests QEMU has taken from it
    long long done = -1;     // and completed (used->idx)
    long long held = -1;     // taken and not yet completed
    long long event = -1;    // the completion at which the guest asked to be interrupted (used_event)
    long long isr = -1;      // the interrupt status the guest has not yet read (bit 0: used buffers)
};

static std::string virtio_path(VmBoard *vm, const std::string &name)
{
    std::string list = vm_qmp(vm, "{\"execute\":\"x-query-virtio\"}", 5000);
    size_t at = list.find("\"" + name + "\"");
    if (at == std::string::npos)
        return "";
    size_t from = list.rfind('{', at), to = list.find('}', at);
    std::string dev = list.substr(from, to - from);
    size_t p = dev.find("\"path\": \"");
    if (p == std::string::npos)
        return "";
    p += 9;
    return dev.substr(p, dev.find('"', p) - p);
}

// A 16-bit word of the guest's memory at a physical address, -1 when QEMU does not read it.
static long long guest_u16(VmBoard *vm, long long addr)
{
    std::string xp = vm_qmp(vm, "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"xp /1hx " +
                                    std::to_string(addr) + "\"}}", 5000);
    size_t at = xp.find(": 0x");
    return at == std::string::npos ? -1 : strtoll(xp.c_str() + at + 2, nullptr, 16);
}

static bool disk_queue(VmBoard *vm, const std::string &path, DiskQueue *q)
{
    std::string arg = "{\"path\":\"" + path + "\"";
    std::string st = vm_qmp(vm, "{\"execute\":\"x-query-virtio-status\",\"arguments\":" + arg + "}}", 5000);
    std::string qs = vm_qmp(vm, "{\"execute\":\"x-query-virtio-queue-status\",\"arguments\":" + arg +
                                    ",\"queue\":0}}", 5000);
    q->isr = json_number(st, "isr");
    q->taken = json_number(qs, "last-avail-idx");
    q->done = json_number(qs, "used-idx");
    q->held = json_number(qs, "inuse");
    // The avail ring: flags, index, NUM entries of 2 bytes, then used_event.
    long long avail = json_number(qs, "vring-avail"), num = json_number(qs, "vring-num");
    if (avail > 0 && num > 0) {
        q->offered = guest_u16(vm, avail + 2);
        q->event = guest_u16(vm, avail + 4 + 2 * num);
    }
    return q->isr >= 0 && q->done >= 0 && q->held >= 0 && q->offered >= 0;
}

// The requests the guest's block layer has in flight on the data disk, -1 when its control
// shell does not answer; *waiting gets the tasks that wait uninterruptibly and where.
static long long guest_in_flight(VmBoard *vm, std::string *waiting)
{
    std::string out;
    if (vm_shell(vm,
                 "cat /sys/block/vda/inflight; for p in /proc/[0-9]*; do "
                 "grep -q '^State:.D' $p/status 2>/dev/null && echo \"$(cat $p/comm) $(cat $p/wchan)\"; done; true",
                 &out, 5000) != 0)
        return -1;
    std::istringstream in(out);
    long long reads = -1, writes = -1;
    if (!(in >> reads >> writes))
        return -1;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line))
        if (!line.empty())
            *waiting += (waiting->empty() ? "" : ", ") + line;
    return reads + writes;
}

std::string vm_disk_report(VmBoard *vm, bool *emulation)
{
    *emulation = false;
    std::string path = virtio_path(vm, "virtio-blk");
    DiskQueue a, b;
    if (path.empty() || !disk_queue(vm, path, &a))
        return "";
    // A second look a second later: what moves on is slow, not stuck.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string waiting;
    long long guest = guest_in_flight(vm, &waiting);
    if (!disk_queue(vm, path, &b))
        return "";
    std::string pic = vm_qmp(vm, "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"info pic\"}}",
                             5000);
    size_t r = pic.find("\"return\": \"");
    pic = r == std::string::npos ? "" : pic.substr(r + 11, pic.rfind('"') - r - 11);
    for (size_t at; (at = pic.find("\\r\\n")) != std::string::npos;)
        pic.replace(at, 4, at + 4 < pic.size() ? "; " : "");
    char line[512];
    snprintf(line, sizeof line,
             "the data disk: the guest has %lld request(s) in flight; it put %lld in the queue, QEMU took %lld, "
             "completed %lld and holds %lld (a second earlier %lld, %lld, %lld, %lld); the guest wants an "
             "interrupt at completion %lld, its interrupt status is %lld",
             guest, b.offered, b.taken, b.done, b.held, a.offered, a.taken, a.done, a.held, b.event, b.isr);
    std::string report = line;
    if (!waiting.empty())
        report += "; tasks of the guest waiting in the kernel: " + waiting;
    if (!pic.empty())
        report += "; QEMU's interrupt controller: " + pic;
    bool still = a.taken == b.taken && a.done == b.done;
    long long untaken = (b.offered - b.taken) & 0xffff;
    if (still && untaken > 0 && a.offered == b.offered && b.held == 0) {
        *emulation = true;
        report += "\nthe guest put " + std::to_string(untaken) +
                  " request(s) in the data disk's queue that QEMU never took: the guest's notice of them was "
                  "lost in the emulation (a stall of the emulator, not a fault of the device)";
    } else if (still && b.held > 0) {
        *emulation = true;
        report += "\nQEMU holds requests of the data disk and completed none of them in a second: the emulator's "
                  "disk stands still (not a fault of the device)";
    } else if (still && guest > 0 && untaken == 0 && b.held == 0) {
        *emulation = true;
        report += "\nQEMU completed every request of the data disk and the guest still waits on them: their "
                  "interrupt was lost in the emulation (a stall of the emulator, not a fault of the device)";
    }
    return report;
}

// The data disk's completion that the guest waits to be told of, passed by QEMU without an
// interrupt: the guest wrote which one it waits for, read that none had come, and its write
// reached QEMU after QEMU had looked (the same barrier missing as for the guest's notices,
// ioeventfd above, in the other direction). Nothing would tell the guest again. Two looks
// (*seen keeps the last) that find it so and nothing moving: QEMU announces the disk's size
// again (unchanged), a configuration change whose interrupt makes the guest's driver look at
// the whole queue. Returns whether it did.
static bool rescue_disk(VmBoard *vm, std::string *seen)
{
    std::string path = virtio_path(vm, "virtio-blk");
    DiskQueue q;
    if (path.empty() || !disk_queue(vm, path, &q) || q.event < 0)
        return false;
    long long passed = (q.done - q.event) & 0xffff;
    std::string now = std::to_string(q.offered) + " " + std::to_string(q.taken) + " " + std::to_string(q.done) + " " +
                      std::to_string(q.event);
    bool lost = q.held == 0 && q.isr == 0 && passed > 0 && passed < 0x8000 && now == *seen;
    *seen = now;
    if (!lost)
        return false;
    struct stat st;
    if (stat((vm->run_dir + "/data.ext4").c_str(), &st) != 0 ||
        vm_qmp(vm, "{\"execute\":\"block_resize\",\"arguments\":{\"device\":\"data\",\"size\":" +
                       std::to_string(st.st_size) + "}}").find("\"return\"") == std::string::npos)
        return false;
    vm->disk_rescues++;
    fprintf(stderr, "vm_board: the %s board's data disk: QEMU completed %lld request(s) past the one the guest waits "
            "to be told of and raised no interrupt (lost in the emulation); raised it again\n", vm->arch.c_str(), passed);
    seen->clear();
    return true;
}

bool vm_screen(VmBoard *vm, std::vector<unsigned char> *rgb, int *width, int *height, std::string *err)
{
    std::string path = vm->run_dir + "/screen.ppm";
    unlink(path.c_str());
    std::string r = vm_qmp(vm, "{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + path + "\"}}");
    if (r.find("\"return\"") == std::string::npos) {
        *err = "screendump failed: " + r;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> *width >> *height >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || *width <= 0 || *height <= 0) {
        *err = "screendump is not an 8-bit PPM";
        return false;
    }
    rgb->assign(static_cast<size_t>(*width) * *height * 3, 0);
    in.read(reinterpret_cast<char *>(rgb->data()), static_cast<std::streamsize>(rgb->size()));
    if (!in) {
        *err = "screendump is short";
        return false;
    }
    return true;
}

// QEMU hands the socket's bytes to the guest's UART as fast as they come; a 2400-baud 8N1 line
// carries ten bit times per byte, 1/240 s. Each byte leaves no earlier than the line would let it.
bool vm_fan_send(VmBoard *vm, const std::vector<unsigned char> &bytes)
{
    using namespace std::chrono;
    constexpr auto byte_time = microseconds(1000000 * 10 / 2400);
    if (vm->fan_fd < 0)
        return false;
    auto next = steady_clock::now();
    for (unsigned char b : bytes) {
        std::this_thread::sleep_until(next);
        if (!send_all(vm->fan_fd, std::string(1, char(b))))
            return false;
        next += byte_time;
    }
    // The last byte is on the line for a byte time too.
    std::this_thread::sleep_until(next);
    return true;
}

bool vm_running(VmBoard *vm)
{
    if (vm->pid < 0)
        return false;
    int st;
    if (waitpid(vm->pid, &st, WNOHANG) == vm->pid) {
        vm->exit_status = st;
        vm->pid = -1;
        return false;
    }
    return true;
}

bool vm_wait_exit(VmBoard *vm, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (vm_running(vm)) {
        if (now_ms() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

static void close_fds(VmBoard *vm)
{
    for (int *fd : {&vm->qmp_fd, &vm->ctl_fd, &vm->fan_fd, &vm->run_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    vm->ctl_buf.clear();
    vm->qmp_buf.clear();
}

void vm_power_cut(VmBoard *vm)
{
    if (vm->pid > 0) {
        kill(vm->pid, SIGKILL);
        int st;
        waitpid(vm->pid, &st, 0);
        vm->exit_status = st;
        vm->pid = -1;
    }
    close_fds(vm);
}

void vm_stop(VmBoard *vm)
{
    if (vm->pid > 0 && vm_running(vm)) {
        kill(vm->pid, SIGTERM);
        if (!vm_wait_exit(vm, 5000))
            vm_power_cut(vm);
    }
    close_fds(vm);
}
