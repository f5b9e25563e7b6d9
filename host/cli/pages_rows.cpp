// The rows of pages and sources: their arguments here; their work in pages_commands.cpp, which is
// built into lcdctl's imaging module (cli/imaging_module.h), so that commands without pages
// start without cairo and pango.
#include "cli/command_rows.h"

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "cli/command_support.h"
#include "cli/imaging_module.h"

// Puts pages, themes and sources into lcdctl's command table without doing their work. For each
// command a declare function binds options to fields of CommandArgs and attaches the checks that
// run while the command line is parsed. A forward function then hands the parsed arguments to the
// matching entry of the imaging module. The Subcommand constants at the end tie usage, help and
// the two functions together. The commands share fields, so what path and target hold depends on
// the command that was parsed.
const char *const kPagesUsage = "pages [THEME] [--fps N] [--seconds S] [--once --out FILE.png] [--values FILE]";
// The limit of 30 pages per second stands in this text and three times in declare_pages: in the
// condition, the refusal and the validator's description. Change them together.
const char *const kPagesHelp =
    "Draws pages from a theme and shows them at a steady rate: THEME is a built-in theme (clock,\n"
    "system, showcase, gaming; default: the configuration file's theme, else system; lcdctl themes\n"
    "NAME writes one out) or a theme file (see lcdctl-themes(5)). Data sources are read once per page;\n"
    "a source this machine lacks shows a dash, a font it lacks is named once with the one drawn\n"
    "instead. A theme that names a rotation turns the screen first. A device that restarts or whose\n"
    "port vanishes is waited for (without limit, or --wait SECONDS each time), given back its\n"
    "rotation and backlight, and the pages go on; a page unanswered for 5 s (or --timeout) counts\n"
    "as the device gone. Every 3 s the device is given its rotation and backlight again (and the\n"
    "page when none went out for 3 s): within 3 s of a restart the link does not show, it shows\n"
    "again what it showed, turned and lit.\n"
    "  --fps N          pages per second, above 0 and at most 30, e.g. 0.5 (default 2)\n"
    "  --seconds S      stop after S whole seconds (default: until interrupted; Ctrl-C or SIGTERM\n"
    "                   ends after the page on its way, with the summary line)\n"
    "  --once --out F   draw one page into the PNG file F and send nothing\n"
    "  --values FILE    custom values (custom.NAME sources) from the JSON file FILE, read again\n"
    "                   whenever it changes (at most 64 KiB; replace it whole, by a rename): see\n"
    "                   lcdctl help set. Through a running lcdctl serve the pages also show the\n"
    "                   values it keeps (lcdctl set); the file's win.\n"
    "  --proc DIR, --sys DIR   read the sources from another tree (for theme authors and tests)";
const char *const kSourcesUsage = "sources";
const char *const kSourcesHelp =
    "Lists the data sources this machine offers to the pages' themes, with their values now, and\n"
    "the mount points that disk sources can name; then the custom values that each running\n"
    "lcdctl serve keeps (lcdctl set), with the time they have left.";

const char *const kThemesUsage = "themes [NAME [--out DIR]]";
const char *const kThemesHelp =
    "Lists the built-in themes; with NAME prints that theme's file, to read or to start a theme of\n"
    "your own from (lcdctl themes clock > mine.json); with --out DIR writes it as DIR/NAME.json\n"
    "together with the pictures it draws, so that lcdctl pages DIR/NAME.json draws the same page.\n"
    "Files already in DIR are not written over.";

namespace {

// Shared by pages and sources. A DIR that does not exist ends the command at parsing, before the
// imaging module is asked for.
void declare_roots(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("--proc", a->proc_root)->check(CLI::ExistingDirectory);
    sub->add_option("--sys", a->sys_root)->check(CLI::ExistingDirectory);
}

void declare_pages(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("theme", a->path);
    sub->add_option("--fps", a->fps)->check(CLI::Validator(
        [](std::string &v) -> std::string {
            char *end = nullptr;
            double f = strtod(v.c_str(), &end);
            // An accepted value returns an empty string, a refused one its message. The test on
            // *end refuses trailing text such as "2x". The range is written as a negated "inside"
            // because strtod also reads "nan", which compares false with everything: f <= 0 || f >
            // 30 would let it through.
            if (v.empty() || *end != '\0' || !(f > 0 && f <= 30))
                return v + " is not a rate of pages per second above 0 and at most 30 (e.g. 0.5 or 2)";
            return "";
        },
        "above 0, at most 30"));
    auto *seconds = sub->add_option("--seconds", a->seconds)->check(whole_number(1, 86400L * 365));
    auto *once = sub->add_flag("--once", a->once);
    auto *file = sub->add_option("--out", a->target);
    // needs works one way only, so both lines are required: with them --once without --out is
    // refused, and --out without --once too.
    once->needs(file)->excludes(seconds);
    file->needs(once);
    sub->add_option("--values", a->values_file);
    declare_roots(sub, a);
}

// Uses the fields of pages for other things: path is the name of a built-in theme, and target is a
// folder rather than a PNG file.
void declare_themes(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("theme", a->path);
    sub->add_option("--out", a->target);
}

void declare_sources(CLI::App *sub, CommandArgs *a)
{
    declare_roots(sub, a);
}

// Names the work through a member of ImagingModule, not by calling run_pages, which would tie
// cairo and pango to lcdctl's own start.
void forward_pages(Session &s, const CommandArgs &a, Outcome *out)
{
    run_in_imaging_module("pages", &ImagingModule::pages, s, a, out);
}

void forward_themes(Session &s, const CommandArgs &a, Outcome *out)
{
    run_in_imaging_module("themes", &ImagingModule::themes, s, a, out);
}

void forward_sources(Session &s, const CommandArgs &a, Outcome *out)
{
    run_in_imaging_module("sources", &ImagingModule::sources, s, a, out);
}

}  // namespace

// Filled by position: usage and help are both plain strings, so swapping them would still compile.
const Subcommand kPagesCommand = {"pages", kPagesUsage, kPagesHelp, true, declare_pages, forward_pages};

const Subcommand kThemesCommand = {"themes", kThemesUsage, kThemesHelp, false, declare_themes, forward_themes};

const Subcommand kSourcesCommand = {"sources", kSourcesUsage, kSourcesHelp, false, declare_sources, forward_sources};
