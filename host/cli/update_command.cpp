// The update command's row: its arguments here, its work in update.cpp.
#include "cli/command_rows.h"

#include <CLI/CLI.hpp>

#include "cli/command_support.h"
#include "cli/update.h"
#include "libc_floor_settings.h"

namespace {

void declare_update(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("file", a->path)->required();
    sub->add_flag("--force", a->force);
    sub->add_option("--wait", a->wait_seconds)->check(whole_number(1, 86400));
    sub->add_option("--check", a->check_seconds)->check(whole_number(0, 3600));
    std::string names;
    for (const UpdateMachine &m : update_machines())
        names += std::string(names.empty() ? "" : ", ") + m.name;
    sub->add_option("--machine", a->machine)->check(CLI::Validator(
        [names](std::string &v) -> std::string {
            return find_update_machine(v) != nullptr ? "" : v + " is not one of " + names;
        },
        names));
}

}  // namespace

const Subcommand kUpdateCommand = {"update",
     "update FILE [--machine mips|x86-64] [--force] [--wait SECONDS] [--check SECONDS]",
     "Sends the program FILE for the device to install as its application at its next start,\n"
     "restarts the device and reports which application then runs. Before anything is sent\n"
     "FILE is checked to be a program the device can start: an ELF executable (or PIE) for\n"
     "32-bit little-endian MIPS up to MIPS32r2, whose loader is /lib/ld.so.1, that needs no\n"
     "newer C library than the board's (GLIBC_" BOARD_GLIBC_FLOOR ", GCC_" BOARD_LIBGCC_FLOOR
     ") and carries its own C++ library.\n"
     "--machine x86-64 checks for an x86-64 board instead (the emulated board, a generic Linux\n"
     "board: loader /lib64/ld-linux-x86-64.so.2; its C library is not checked). Anything else is\n"
     "refused, naming what is wrong. Whatever the machine, a FILE that no kernel would start is\n"
     "refused too: program headers past the file or more than the kernel reads, a segment outside\n"
     "the file, loadable segments out of address order, overlapping, misaligned or with fewer bytes\n"
     "of memory than of the file, none at all, an entry point outside the file's bytes of an\n"
     "executable one, an interpreter name that is not a whole path from the root. --force skips\n"
     "the checks of what the device has (machine, MIPS level, loader, C library), never these, nor\n"
     "the digest; a FILE that is not a regular file of 1 byte to 16 MiB is refused even then.\n"
     "The program goes in parts of at most 98304 bytes, one upload each, into /usr/data/update/\n"
     "(part.000, part.001, ...) with a manifest naming the parts and their sizes and holding the\n"
     "SHA-256 of the whole: an empty manifest first, so that a set left by an earlier try is\n"
     "void, then the parts, the manifest last. Then the device is rebooted and lcdctl waits up\n"
     "to SECONDS (default 120) for it to answer again: \"sent N parts; the device restarted and\n"
     "answers\". At its start the device installs the program only when every part is there and\n"
     "size and digest match; else it keeps the application it has and removes the parts.\n"
     "lcdctl then asks the device which application runs (command 20, the application state)\n"
     "and reports it, with the exit status to match:\n"
     "  installed and confirmed after N s of checks   exit 0: the program sent ran on trial;\n"
     "      for --check SECONDS (default 30; 0: one round) lcdctl asked its version and showed a\n"
     "      picture every 2 s, then confirmed it (command 21) and the device marked it good\n"
     "  installed and confirmed                        exit 0: it runs and is already the good copy\n"
     "  the device runs the program sent ... and reports no trial of it   exit 0: no watcher there\n"
     "  refused: <the device's line>; the previous application runs (sha256 <16 hex>)   exit 1\n"
     "  rolled back: <the device's line>; the previous application runs                 exit 1\n"
     "  not installed: the device runs sha256 <16 hex>                                  exit 1\n"
     "A device that does not know the command says nothing of it: \"...; the device does not\n"
     "report which application runs\", exit 0. When a check fails (no answer, a wrong reply)\n"
     "lcdctl says so, does not confirm, waits up to the --wait SECONDS for the device to answer\n"
     "again and reports what it then runs (an application on trial that fails is replaced by the\n"
     "good copy), exit 1. Without a confirmation the device's watcher keeps an application on\n"
     "trial that has answered its host over 60 s, and puts back the good copy when one leaves a\n"
     "connected host unanswered for 45 s in all, ends or stalls 3 times, or does not last 60 s in\n"
     "3 boots. The device log (/tmp/mainapp.log on the board) tells more, in lines such as\n"
     "  mainapp update installed: <bytes> bytes, sha256 <hex>\n"
     "  mainapp update refused: <why>\n"
     "  starting mainapp, sha256 <first 16 hex digits of the program that runs>\n"
     "  mainapp confirmed by the host; kept as the last good application, sha256 <16 hex>\n"
     "  mainapp on trial failed: <why>; put back the last good application, sha256 <16 hex>\n"
     "The simulator keeps the parts in its root and never runs them: it runs no watcher, so\n"
     "nothing sent is installed there and nothing is on trial.",
     true, declare_update, run_update};
