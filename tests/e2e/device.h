// A running mainapp in a fresh device root, spoken to over its pseudo-terminal as a host would.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

#include "device_root.h"
#include "device/link.h"

struct Device {
    std::string dir;          // the test's folder: root/, stdout.log, stderr.log
    std::string root;         // the device root, mainapp's working directory
    DeviceRoot dr;            // the two serial lines and what else the root holds
    pid_t pid = -1;
    LinkSettings link = default_link_settings();
    uint32_t next_tag = 1;
    bool stdin_closed = false;  // start mainapp with descriptor 0 closed
    int wait_status = -1;       // how mainapp ended, once it has
};

// Lays out a device root under the current directory, lets prepare() change it, starts
// mainapp there and waits for the host link to come up ("init_tty done!"). Returns false with
// a reason on failure.
bool device_start(Device *d, const std::function<void(const std::string &root)> &prepare = {},
                  std::string *err = nullptr);
// Stops mainapp (if running) and removes the folder unless keep is set.
void device_stop(Device *d, bool keep = false);
// Whether mainapp is still running; sets *status to its wait status once it has ended.
bool device_running(Device *d, int *status = nullptr);

// Waits until pred() holds, checking every 20 ms for at most timeout_ms.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string device_stdout(const Device &d);
std::string device_stderr(const Device &d);
// Waits until the log (stdout and stderr) holds needle at least count times.
bool device_wait_log(const Device &d, const std::string &needle, int timeout_ms, int count = 1);
int count_of(const std::string &text, const std::string &needle);

// Sends a command frame (and payload block when the code has one, zero-filled to its full
// size) with a fresh tag. Returns the tag used.
uint32_t device_send(Device *d, int code, const std::vector<unsigned char> &args = {},
                     const std::vector<unsigned char> &payload = {});
// Writes raw bytes on the host link.
bool device_write(Device *d, const std::vector<unsigned char> &bytes);
// Reads one reply frame within timeout_ms. Returns false when none came.
bool device_reply(Device *d, Reply *r, int timeout_ms = 5000);
// device_send then device_reply; checks nothing.
bool device_command(Device *d, int code, Reply *r, const std::vector<unsigned char> &args = {},
                    const std::vector<unsigned char> &payload = {}, int timeout_ms = 10000);
// Whether a byte arrives on the host link within timeout_ms.
bool device_quiet(Device *d, int timeout_ms);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
