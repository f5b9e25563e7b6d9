// Text from outside, made safe to print: the one escaper of everything lcdctl and lcdsim print
// but did not write themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that lcdctl or lcdsim did not write itself (a device's reply, a file's or a port's name,
// sysfs, another process's command line, a configuration value, a library's message), made safe
// to print on a terminal or in one log line: bytes below 0x20, 0x7f and the backslash become C
// escapes (\n, \t, \\, otherwise \xNN), and so does each byte of malformed UTF-8 or of a C1
// control (U+0080..U+009F); other UTF-8 stays. Past limit bytes of output it is cut at a
// character's boundary and ends in "…" followed by " (N bytes)" (N the length of s).
std::string outside_text(std::string_view s, size_t limit = 256);

// The same text for a JSON string value: kept exact (the JSON serialiser escapes what it must)
// when it is valid UTF-8, malformed bytes replaced by U+FFFD, cut the same way past limit bytes.
std::string outside_json(std::string_view s, size_t limit = 4096);
