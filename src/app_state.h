// What the application tells the init script's watcher, and what the watcher tells the host
// through it: a heartbeat of answers (the watcher's proof that the application serves its host),
// the state the watcher keeps (trial, starts, the last update's outcome), and a host's
// confirmation of the application on trial. The files are on the run-time file system
// (device_paths.h); without a watcher they are simply absent.
#pragma once

// Where the application-state results start in a reply, and how many bytes they take: the
// running program's sha256 (32), trial state (1), update outcome (1), starts (4, big-endian),
// failed starts (1), boots on trial (1), the good copy's sha256 (32), the watcher's line (160),
// and this start's mark (4, big-endian; frame offset 240).
constexpr int app_state_offset = 8;
constexpr int app_state_note_len = 160;
constexpr int app_state_len = 32 + 1 + 1 + 4 + 1 + 1 + 32 + app_state_note_len + 4;

// Opens the heartbeat file, emptied. Start-up, main thread. Failing is not an error: no watcher.
void app_state_open();

// Counts one answer sent to the host; the count reaches the heartbeat file at most once a second
// (the first answer at once). Main thread.
void app_state_answered();

// Fills app_state_len bytes at out with the application's state (command 20). The program's
// digest is read from /proc/self/exe once, at the first call. The start's mark is a number other
// than zero drawn once per process: a host that sees it change knows the application started
// again behind its open port, with or without a watcher to count starts. Main thread.
void app_state_fill(unsigned char *out);

// The host confirms the program whose sha256 is digest (32 bytes): when it is the one that runs,
// the watcher is asked to mark it good. Logs what it did. Main thread.
void app_state_confirm(const unsigned char *digest);
