// The scratch device root a fuzz target runs the device's code in, and the fence around it.
//
// The host build resolves device paths under the working directory, so a target enters its
// root for each input and leaves it afterwards; libFuzzer reads and writes its corpus and
// crash files between inputs, from the directory it was started in. The root stands alone in
// a folder of its own, the fence: a name that climbs one step out of the root lands there,
// where the target sees it. Where the kernel offers Landlock, the process may create, change
// or remove files only inside the fence, the first corpus folder and the crash folder:
// whatever name a host sends, an upload cannot land anywhere else on this machine.
#pragma once

#include <string>

// Call first from LLVMFuzzerInitialize. Makes sure crash files are written where libFuzzer
// was started (an absolute -artifact_prefix, added when none is given, since inputs run inside
// the root) and notes the folders libFuzzer writes to. Aborts on a failure to set up.
void fuzz_args(int *argc, char ***argv);

// Reports a finding of the target's own checks and aborts, so that libFuzzer keeps the input.
// The message reaches libFuzzer's output even when -close_fd_mask hides the target's.
[[noreturn]] void fuzz_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Makes a fresh fence "<tag>.root.XXXXXX" in the directory libFuzzer was started in and the
// root "root" in it, laid out like the board's root file system (the folders of every device
// path). Both are removed when the process ends, however it ends. Aborts when they cannot be
// made.
void fuzz_root_make(const char *tag);

// Empties the root and lays it out again, so that uploads cannot fill the disk.
void fuzz_root_reset();

// The name of something beside the root in the fence, or "" when there is nothing.
std::string fuzz_root_stray();

// How many files and folders the root holds, itself not counted.
int fuzz_root_entries();

// Enters and leaves the root (the working directory of the device's code).
void fuzz_root_enter();
void fuzz_root_leave();

// Confines the process's writes as the file's opening paragraph says. Returns true when the
// kernel enforces it (or when this process only starts others, with -fork, -jobs, -merge or
// -minimize_crash, which confine themselves), false when Landlock is not available (nothing
// changes then).
bool fuzz_confine_writes();
