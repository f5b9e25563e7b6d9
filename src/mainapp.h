// The device application: start-up, the host command loop and the worker threads.
#pragma once

#include <atomic>

constexpr int cmd_len = 512;                      // command frame on the wire
constexpr int tty_buf_len = 102400;               // a link block: frame then payload block
constexpr int payload_len = tty_buf_len - cmd_len; // payload block after 40, 101 and 255
constexpr int reply_len = cmd_len - 1;            // reply frame sent back

// Set by the video test command and never cleared; the USB connection watcher reads it.
extern std::atomic<int> test_h264;

// Opens and configures the host link into tty_fd. Returns 0, or -1 after logging why.
// Main thread.
int init_tty();
