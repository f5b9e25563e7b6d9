// The update command's row: its arguments here, its work in update.cpp.
#include "cli/command_rows.h"

#include <CLI/CLI.hpp>

#include "cli/command_support.h"
#include "cli/update.h"
#include "libc_floor_settings.h"

namespace {

// CLI11 fills *a while it parses, after this function has returned, so a must outlive the parse.
// An option left out leaves its field at the value it had before.
void declare_update(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("file", a->path)->required();
    sub->add_flag("--force", a->force);
    sub->add_option("--wait", a->wait_seconds)->check(whole_number(1, 86400));
    std::string names;
    // Joins the names of the machine table into one list, with the comma put in only once
    // something stands before it: entries mips and x86-64 give "mips, x86-64". A machine added to
    // the table thus appears in the check and its message by itself; the usage line below is typed
    // by hand.
    for (const UpdateMachine &m : update_machines())
        names += std::string(names.empty() ? "" : ", ") + m.name;
    // The lambda holds its own copy of names, since it runs at parse time, when the local string
    // is gone. CLI11 takes an empty result as accepted and other text as the error, so "arm" gives
    // "arm is not one of mips, x86-64".
    sub->add_option("--machine", a->machine)->check(CLI::Validator(
        [names](std::string &v) -> std::string {
            return find_update_machine(v) != nullptr ? "" : v + " is not one of " + names;
        },
        names));
}

}  // namespace

// The BOARD_ macros must expand to string literals, as they are joined with the text at compile
// time. The other figures are typed in and have to follow the code that enforces them. At 16 MiB
// in parts of 98304 bytes, a program needs at most 171 parts, so three digits are enough for the
// part names.
const Subcommand kUpdateCommand = {"update", "update FILE [--machine mips|x86-64] [--force] [--wait SECONDS]",
     "Sends the program FILE for the device to install as its application at its next start,\n"
     "and restarts the device. Before anything is sent FILE is checked to be a program the\n"
     "device can start: an ELF executable (or PIE) for 32-bit little-endian MIPS up to\n"
     "MIPS32r2, whose loader is /lib/ld.so.1, that needs no newer C library than the board's\n"
     "(GLIBC_" BOARD_GLIBC_FLOOR ", GCC_" BOARD_LIBGCC_FLOOR ") and carries its own C++ library. "
     "--machine x86-64 checks for an\n"
     "x86-64 board instead (the emulated board, a generic Linux board: loader\n"
     "/lib64/ld-linux-x86-64.so.2; its C library is not checked). Anything else is refused,\n"
     "naming what is wrong. --force skips these checks, not the digest; a FILE that is not a\n"
     "regular file of 1 byte to 16 MiB is refused even then.\n"
     "The program goes in parts of at most 98304 bytes, one upload each, into /usr/data/update/\n"
     "(part.000, part.001, ...) with a manifest naming the parts and their sizes and holding the\n"
     "SHA-256 of the whole: an empty manifest first, so that a set left by an earlier try is\n"
     "void, then the parts, the manifest last. Then the device is rebooted and lcdctl waits up\n"
     "to SECONDS (default 120) for it to answer again: \"sent N parts; the device restarted and\n"
     "answers\". That does not say which application runs: the device answers every upload\n"
     "alike, and at its start installs the program only when every part is there and size and\n"
     "digest match, keeping the previous one as its fallback; else it keeps the application it\n"
     "has and removes the parts. A new application that fails to come up is replaced, after a\n"
     "few tries, by the last one that ran well. The device log (/tmp/mainapp.log on the board)\n"
     "tells what happened, in lines such as\n"
     "  mainapp update installed: <bytes> bytes, sha256 <hex>\n"
     "  mainapp update refused: <why>\n"
     "  starting mainapp, sha256 <first 16 hex digits of the program that runs>\n"
     "  mainapp failed to come up N times in a row; putting back the last good application\n"
     "The simulator keeps the parts in its root and never runs them.",
     true, declare_update, run_update};
