// vmboard: boots an emulated board (make vm-image, x86-64 or MIPS as the image was made) and
// prints its host port, as lcdsim does;
// `lcdctl --port PORT` then speaks to mainapp in the VM through the real USB gadget link.
// It runs until the board halts or vmboard is stopped (ctrl-c, end of input). Lines on its
// input reach the board:
//   fan 0x3A     the fan controller sends a byte on the board's UART
//   sh COMMAND   runs COMMAND in the board's shell and prints what it printed
//   screen OUT   writes the display, as QEMU shows it, to OUT (PPM)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "vm_board.h"

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int)
{
    stop_requested = 1;
}

static int usage()
{
    fprintf(stderr, "usage: vmboard [--image DIR] [--run DIR]\n");
    return 2;
}

static void command(VmBoard *vm, const std::string &line)
{
    if (line.rfind("fan ", 0) == 0) {
        unsigned long b = strtoul(line.c_str() + 4, nullptr, 0);
        if (b > 255 || !vm_fan_send(vm, {static_cast<unsigned char>(b)}))
            fprintf(stderr, "vmboard: fan: cannot send %s\n", line.c_str() + 4);
        else
            printf("fan: sent 0x%02lX\n", b);
    } else if (line.rfind("sh ", 0) == 0) {
        std::string out;
        int status = vm_shell(vm, line.substr(3), &out, 60000);
        fputs(out.c_str(), stdout);
        if (status != 0)
            printf("sh: status %d\n", status);
    } else if (line.rfind("screen ", 0) == 0) {
        std::string r = vm_qmp(vm, "{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" +
                                       line.substr(7) + "\"}}");
        printf("screen: %s\n", r.find("\"return\"") != std::string::npos ? line.c_str() + 7 : r.c_str());
    } else if (!line.empty()) {
        fprintf(stderr, "vmboard: unknown command (fan BYTE, sh COMMAND, screen OUT.ppm)\n");
    }
    fflush(stdout);
}

int main(int argc, char **argv)
{
    VmBoard vm;
    vm.image_dir = LCD_VM_IMAGE_DIR;
    vm.run_dir = "vmboard-run";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--image" && i + 1 < argc)
            vm.image_dir = argv[++i];
        else if (a == "--run" && i + 1 < argc)
            vm.run_dir = argv[++i];
        else
            return usage();
    }
    if (access((vm.image_dir + "/vmlinuz").c_str(), R_OK) != 0) {
        fprintf(stderr, "vmboard: no image in %s: make vm-image (ARCH=mipsel for the MIPS board)\n",
                vm.image_dir.c_str());
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    std::string err;
    // A fresh data partition each time, as the image built it.
    unlink((vm.run_dir + "/data.ext4").c_str());
    if (!vm_start(&vm, &err)) {
        fprintf(stderr, "vmboard: %s\n", err.c_str());
        return 1;
    }
    printf("vmboard: booting the %s board (%s); console log %s/console.log\n", vm.arch.c_str(), vm.accel.c_str(),
           vm.run_dir.c_str());
    fflush(stdout);
    if (!vm_wait_ready(&vm, 120000, &err)) {
        fprintf(stderr, "vmboard: %s\n", err.c_str());
        vm_stop(&vm);
        return 1;
    }
    std::string link = vm.run_dir + "/host-port";
    unlink(link.c_str());
    if (symlink(vm.host_port.c_str(), link.c_str()) != 0)
        perror("vmboard: host-port link");
    printf("vmboard: host port %s (also %s)\n", vm.host_port.c_str(), link.c_str());
    printf("vmboard: device log: sh cat /tmp/mainapp.log\n");
    fflush(stdout);
    bool input = true;
    while (!stop_requested && vm_running(&vm)) {
        pollfd p = {0, POLLIN, 0};
        if (!input || poll(&p, 1, 500) <= 0) {
            if (!input)
                usleep(500 * 1000);
            continue;
        }
        std::string line;
        if (!std::getline(std::cin, line)) {
            // Without a terminal (make vm in the background) the board runs on until stopped.
            input = false;
            continue;
        }
        command(&vm, line);
    }
    if (!vm_running(&vm))
        printf("vmboard: the board stopped\n");
    vm_stop(&vm);
    unlink(link.c_str());
    return 0;
}
