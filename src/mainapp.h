// The device application: start-up, the host command loop and the worker threads.
#pragma once

#include <atomic>

constexpr int cmd_len = 512;                      // command frame on the wire
constexpr int tty_buf_len = 102400;               // a link block: frame then payload block
constexpr int payload_len = tty_buf_len - cmd_len; // payload block after 40, 101 and 255
constexpr int reply_len = cmd_len - 1;            // reply frame sent back

// Set by the video test command and never cleared; the USB connection watcher reads it.
extern std::atomic<int> test_h264;
// The two 4-bit numbers of the last fan controller byte, written by the fan link thread.
extern std::atomic<int> group;
extern std::atomic<int> position;

// Opens and configures the host link into tty_fd. Returns 0, or -1 after logging why.
// Main thread.
int init_tty();

// Writes the application version "1.2" and a zero at the start of the version file, keeping
// what an older, longer file held after it. Reports a failure to open it; main thread.
void setVersion();

// Opens and configures the fan controller link into tty_fd_fan. Returns 0, or -1 after
// logging why. Fan link thread.
int init_fan_tty();

// Fan link thread: publishes group and position of every byte from the fan controller and
// shows the test picture the first time group 15 comes. Returns only when the link cannot be
// opened or configured.
void *fan_tty_thread(void *arg);

// USB connection watcher thread: once a second, keeps the backlight in step with the USB
// controller's state until the video test starts. Never returns.
void *usb_state_thread(void *arg);

// One pass of the command loop over a frame already deciphered: checks its marker, carries out
// its command (reading a payload block from link_fd when it has one) and answers on link_fd,
// as the link loop does with each frame it reads. Allocates the loop's buffers on first use.
// Returns 0, or -1 when they cannot be allocated. Main thread; for the fuzz target, which
// builds this file with MAINAPP_NO_MAIN.
int serve_plain_frame(int link_fd, const unsigned char *plain, int plain_len);
