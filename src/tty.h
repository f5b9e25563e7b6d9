// Serial port access: the only code that touches serial devices. Every operation returns -1 on
// failure after writing its lines on standard error; none keeps state between calls. Each
// descriptor is used by one thread only (the host link by the main thread, the fan link by the
// fan link thread).
#pragma once

// Opens pathname read/write, blocking, not as controlling terminal, close-on-exec.
// Returns the descriptor, or -1 after "uart open failed!". pathname must not be null.
int uart_open(const char *pathname);

// Puts the port into raw mode at speed with the given flow control ('N'/'H'), data bits (5-8),
// parity ('N','O','E','S') and stop bits (1, 2); reads return after 2 s without data (VTIME 20,
// VMIN 0). Returns 0, or -1; a refusal of an argument leaves the port's settings untouched.
int uart_config(int fd, int speed, int flow_ctrl, int databits, int parity, int stopbits);

// Reads exactly len bytes into buf. Returns len, or -1 when a read returns nothing for 2 s or
// fails (logs what failed and how many bytes had arrived). Sets *got, when given, to the number
// of bytes that arrived, whole or not.
int safe_read(int fd, unsigned char *buf, int len, int *got = nullptr);

// Writes all len bytes and waits until they have been transmitted. Returns len, or -1 at once
// when the port is not writable at the moment of asking, or a write or drain fails.
int safe_write(int fd, const unsigned char *data, int len);

// Waits up to 15 s for the first byte, then reads exactly len bytes into buf with safe_read.
// Returns len, or -1 after logging why (time-out, a 2 s gap, a read error). Sets *got, when
// given, to the number of bytes that arrived (0 after a time-out).
int uart_read(int fd, unsigned char *buf, int len, int *got = nullptr);

// Closes fd. Returns 0. A negative descriptor is refused by assertion.
int uart_close(int fd);
