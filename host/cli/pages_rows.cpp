// The rows of pages and sources: their arguments here; their work in pages_commands.cpp, which is
// built into lcdctl's imaging module (cli/imaging_module.h), so that commands without pages
// start without cairo and pango.
#include "cli/command_rows.h"

#include <CLI/CLI.hpp>

#include "cli/imaging_module.h"

const char *const kPagesUsage = "pages [THEME] [--fps N] [--seconds S] [--once --out FILE.png]";
const char *const kPagesHelp =
    "Draws pages from a theme and shows them at a steady rate: THEME is a built-in theme (clock,\n"
    "system, showcase; default system) or a theme file (see docs/themes.md). Data sources are read\n"
    "once per page; a source this machine lacks shows a dash. A theme that names a rotation turns\n"
    "the screen first. A device that restarts or whose port vanishes is waited for (without limit,\n"
    "or --wait SECONDS each time), given back its rotation and backlight, and the pages go on; a\n"
    "page unanswered for 5 s (or --timeout) counts as the device gone.\n"
    "  --fps N          pages per second, above 0 up to 30 (default 2)\n"
    "  --seconds S      stop after S seconds (default: until interrupted)\n"
    "  --once --out F   draw one page into the PNG file F and send nothing\n"
    "  --proc DIR, --sys DIR   read the sources from another tree (for theme authors and tests)";
const char *const kSourcesUsage = "sources";
const char *const kSourcesHelp =
    "Lists the data sources this machine offers to the pages' themes, with their values now, and\n"
    "the mount points that disk sources can name.";

namespace {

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
            if (v.empty() || *end != '\0' || !(f > 0 && f <= 30))
                return v + " is not a rate in 0..30 pages per second (above 0)";
            return "";
        },
        "0..30"));
    auto *seconds = sub->add_option("--seconds", a->seconds)->check(CLI::Range(1L, 86400L * 365));
    auto *once = sub->add_flag("--once", a->once);
    auto *file = sub->add_option("--out", a->target);
    once->needs(file)->excludes(seconds);
    file->needs(once);
    declare_roots(sub, a);
}

void declare_sources(CLI::App *sub, CommandArgs *a)
{
    declare_roots(sub, a);
}

void forward_pages(Session &s, const CommandArgs &a, Outcome *out)
{
    run_in_imaging_module("pages", &ImagingModule::pages, s, a, out);
}

void forward_sources(Session &s, const CommandArgs &a, Outcome *out)
{
    run_in_imaging_module("sources", &ImagingModule::sources, s, a, out);
}

}  // namespace

const Subcommand kPagesCommand = {"pages", kPagesUsage, kPagesHelp, true, declare_pages, forward_pages};

const Subcommand kSourcesCommand = {"sources", kSourcesUsage, kSourcesHelp, false, declare_sources, forward_sources};
