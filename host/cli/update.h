// `lcdctl update FILE`: a new application for the device. The file is checked here to be a
// program the device can start (read from its own bytes, bounded: a truncated or hostile file is
// refused, never trusted), then sent over the upload command in parts that each fit one payload
// block, into the staging folder that the device's init script installs from at its next start:
//
//     /usr/data/update/manifest    sent first empty (an earlier set left there is void), last whole
//     /usr/data/update/part.000    at most kUpdatePartMax bytes each, in order
//     ...
//
// The manifest holds "lcd-update 1", the size and SHA-256 of the whole, and one line per part
// with its name and size. The device answers every upload alike; after the restart, its
// application state (command 20) tells which program runs and whether it is on trial, and one
// on trial is checked and then confirmed (21).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.h"

constexpr size_t kUpdatePartMax = 98304;           // 96 KiB: one part in one payload block
constexpr size_t kUpdateFileMax = 16u << 20;       // 16 MiB: far above any build of the application
constexpr const char *kUpdateStagingDir = "/usr/data/update/";

// A kind of device an update is for: what its programs look like.
struct UpdateMachine {
    const char *name;          // as --machine names it: "mips", "x86-64"
    const char *description;   // "MIPS32 little-endian"
    unsigned char elf_class;   // ELFCLASS32 / ELFCLASS64
    unsigned char byte_order;  // ELFDATA2LSB / ELFDATA2MSB
    uint16_t machine;          // EM_MIPS / EM_X86_64
    const char *interpreter;   // the dynamic loader the device has
    // The newest GLIBC_x.y and GCC_x.y versions its C library gives, or nullptr when unknown
    // (nothing is then checked).
    const char *glibc_floor;
    const char *libgcc_floor;
};

// The kinds lcdctl knows, the board's first. Any thread.
const std::vector<UpdateMachine> &update_machines();
// The kind named name, or nullptr.
const UpdateMachine *find_update_machine(const std::string &name);

// What update_check_program learnt of a program it accepted.
struct ProgramFacts {
    std::string interpreter;  // "" for a program linked statically
    std::string glibc;        // the newest GLIBC_x.y it needs, "" when none or not known
    std::string libgcc;       // the newest GCC_x.y it needs, "" when none or not known
    bool versions_known = false;  // it has a version needs table that was read
    // Bytes of version needs and their names read: at most 4 for each byte of the file (and
    // 64 KiB), however its tables overlap or repeat.
    uint64_t version_bytes_read = 0;
};

// What update_check_program checks: all of it, or only that the file is a program that can start
// at all (what --force leaves).
enum class UpdateChecks { all, startable };

// Checks that data (len bytes, the whole file) is a program machine m can start: an ELF file of
// m's class, byte order and machine (for MIPS also an ISA level a MIPS32r2 core runs), an
// executable (ET_EXEC, or ET_DYN with an interpreter: a PIE) whose interpreter, when it has one,
// is m's, and whose C library version needs stay within m's floor. Whatever checks says, it also
// checks what a kernel or loader would refuse or what cannot run: program headers the kernel
// reads, every segment inside the file, loadable ones in address order without overlapping,
// aligned, with memsz no less than filesz, the entry point in an executable one, an interpreter
// name that is a whole path; with UpdateChecks::startable only these (m is then not looked at).
// Returns 0 with *facts filled, or -1 with what is wrong in *why (e.g. "an x86-64 program, the
// device needs MIPS32 little-endian"; names from the file in it are escaped). Reads nothing
// outside data, in time and memory bounded by len. Any thread.
int update_check_program(const unsigned char *data, size_t len, const UpdateMachine &m, ProgramFacts *facts,
                         std::string *why, UpdateChecks checks = UpdateChecks::all);

// Reads the regular file at path, of 1 to kUpdateFileMax bytes. Returns 0, or -1 with the reason
// in *err (prefixed by path).
int update_read_file(const std::string &path, std::vector<unsigned char> *data, std::string *err);

struct UpdatePart {
    std::string name;  // "part.000"
    size_t offset;
    size_t size;
};

// The parts of a program of total bytes: consecutive, each kUpdatePartMax but the last, none
// empty (no parts for 0 bytes).
std::vector<UpdatePart> update_parts(size_t total);
// SHA-256 of data as 64 lowercase hex digits.
std::string sha256_hex(const unsigned char *data, size_t len);
// The manifest's text for a program of total bytes with that digest and those parts.
std::string update_manifest(size_t total, const std::string &sha256, const std::vector<UpdatePart> &parts);

// The command: reads and checks a.path for the machine a.machine (a.force skips the checks of
// what the device has, never those of a program that cannot start), sends the empty manifest, the parts and the manifest through s, reboots the device
// and waits up to a.wait_seconds (default 120) for it to answer again. Then it asks which
// application runs: the program sent on trial is checked for a.check_seconds (default 30) and
// confirmed (kExitOk once the device has marked it good); refused, rolled back, not installed or
// a failed check are kExitFailure. A device that does not report its application is kExitOk, as
// before. Main thread.
void run_update(Session &s, const CommandArgs &a, Outcome *out);
