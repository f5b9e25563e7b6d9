// The rows of show, stream and screenshot: their arguments here; the work of show and stream in
// picture_commands.cpp, and of screenshot in screenshot_run.cpp, which are built into lcdctl's
// imaging module (cli/imaging_module.h), so that commands without pictures start without libvips,
// libpng or zlib.
#include "cli/command_rows.h"

#include <CLI/CLI.hpp>

#include "cli/command_support.h"
#include "cli/imaging_module.h"
#include "pictures/screen_jpeg.h"

// Takes the arguments of show, stream and screenshot and sends each command to its work. show and
// stream share one set of picture options, kept in a->picture. Validators and callbacks refuse bad
// input during parsing by returning a message or throwing CLI::ValidationError, so the forward
// functions see only arguments that passed. stream and screenshot go to the imaging module in
// every case, while show first tries to finish without it.
const char *const kPictureOptionsHelp =
    "\n"
    "Pictures of another shape are fitted whole into the square (--fit, the default; bars of\n"
    "--background COLOUR, e.g. black, white, #20a0ff), cropped to fill it (--fill) or scaled to it\n"
    "side by side (--stretch). EXIF orientation is applied, and an embedded ICC colour profile\n"
    "(Adobe RGB, a phone's Display P3): the colours are converted from it to sRGB; a damaged\n"
    "one is left unused with a warning. PNG, JPEG, GIF (the first frame), BMP and WebP are read.";

namespace {

// --fit, --fill, --stretch and --background, for show and stream.
void declare_picture(CLI::App *sub, CommandArgs *a)
{
    // The callbacks run while the command line is parsed, after this function has returned. They
    // hold a copy of the pointer a, so the CommandArgs behind it must live until parsing is over.
    // Without any of the three flags mode keeps the value it had.
    auto *fit = sub->add_flag_callback("--fit", [a] { a->picture.mode = FitMode::fit; });
    auto *fill = sub->add_flag_callback("--fill", [a] { a->picture.mode = FitMode::fill; });
    auto *stretch = sub->add_flag_callback("--stretch", [a] { a->picture.mode = FitMode::stretch; });
    // Three flags make three pairs: two are excluded here and fill with stretch on the next line.
    // An exclusion holds in both directions, so the order on the command line does not matter.
    fit->excludes(fill)->excludes(stretch);
    fill->excludes(stretch);
    sub->add_option_function<std::string>(
        "--background",
        [a](const std::string &v) {
            std::string err;
            // parse_colour writes straight into the options; its reason is thrown as a
            // ValidationError, so a bad colour is reported like any other wrong argument.
            if (!parse_colour(v, a->picture.background, &err))
                throw CLI::ValidationError("--background", err);
        });
}

void declare_show(CLI::App *sub, CommandArgs *a)
{
    // There is no check that the file exists, since "-" has to pass as standard input.
    sub->add_option("file", a->path)->required();
    declare_picture(sub, a);
}

void declare_stream(CLI::App *sub, CommandArgs *a)
{
    // Not marked as required, because --pattern can stand in its place; the final callback below
    // settles which of the two was given.
    sub->add_option("dir", a->path);
    auto *pattern = sub->add_flag("--pattern", a->pattern);
    // --loop and --recursive concern reading a folder, which a generated pattern does not have.
    sub->add_flag("--loop", a->loop)->excludes(pattern);
    sub->add_flag("--recursive", a->recursive)->excludes(pattern);
    // The lower bound of 1 keeps given values apart from negative ones, which run_stream takes as
    // "no limit given". With neither limit and no --loop it sends 100 pictures.
    auto *frames = sub->add_option("--frames", a->frames)->check(whole_number(1, 100000000));
    auto *seconds = sub->add_option("--seconds", a->seconds)->check(whole_number(1, 86400));
    frames->excludes(seconds);
    sub->add_flag("--reconnect", a->reconnect);
    sub->add_option("--fps", a->fps)->check(CLI::Validator(
        [](std::string &v) -> std::string {
            char *end = nullptr;
            double f = strtod(v.c_str(), &end);
            // Written as a negated range so that "nan" is refused as well. run_stream waits 1e6 /
            // fps microseconds between pictures, so 25 gives 40000 and 0.5 gives 2000000; a rate
            // that is not above 0 means there that each picture's own delay counts.
            if (v.empty() || *end != '\0' || !(f > 0 && f <= 255))
                return v + " is not a rate of pictures per second above 0 and at most 255 (e.g. 0.5 or 25)";
            return "";
        },
        "above 0, at most 255"));
    declare_picture(sub, a);
    sub->final_callback([a] {
        // Exactly one of the two must be given. With both, the sides are true == true; with
        // neither, false == false; either way it throws. The test waits for the final callback
        // because only then are all options known, whatever their order.
        if (a->pattern == !a->path.empty())
            throw CLI::ValidationError("dir", "give a folder of pictures, a picture, or --pattern");
    });
}

// ROOT is not checked here; run_screenshot reports a wrong one, and names the device root when it
// was given a simulator's folder instead.
void declare_screenshot(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("root", a->path)->required();
    sub->add_option("out", a->target)->required();
}

void forward_screenshot(Session &s, const CommandArgs &a, Outcome *out)
{
    run_in_imaging_module("screenshot", &ImagingModule::screenshot, s, a, out);
}

// A picture already made for the screen goes as it stands without the imaging module; anything
// else (standard input, "-", too) is the module's to prepare.
void forward_show(Session &s, const CommandArgs &a, Outcome *out)
{
    ScreenPicture p;
    // "-" is tested first, so that it is not looked up as a file of that name. When the file
    // cannot go as it stands, p is dropped and the module starts again from the path.
    if (a.path != "-" && screen_jpeg_as_it_stands(a.path, &p))
        show_prepared(s, a.path, p, out);
    else
        run_in_imaging_module("show", &ImagingModule::show, s, a, out);
}

void forward_stream(Session &s, const CommandArgs &a, Outcome *out)
{
    run_in_imaging_module("stream", &ImagingModule::stream, s, a, out);
}

}  // namespace

const Subcommand kShowCommand = {"show", "show FILE|- [--fit | --fill | --stretch] [--background COLOUR]",
     "Shows a picture; - reads it from standard input (a pipe, at most 256 MiB as for a file).\n"
     "A 400x400 baseline JPEG that the device's decoder takes and that fits the 101888-byte\n"
     "block is sent as it stands; anything else is decoded here, brought to 400x400 and\n"
     "encoded as a baseline JPEG, lowering the quality until it fits. \"shown\"\n"
     "means the device answered a picture that was checked here to decode as the device does.",
     true, declare_show, forward_show};

// Several figures in this text are set in run_stream and StreamWalk: 100 pictures by default, 5000
// ms for an answer with --reconnect, one second between looks at an empty folder. A change there
// needs one here.
const Subcommand kStreamCommand = {"stream", "stream DIR | --pattern [--frames N | --seconds S] [--fps N] [--loop] [--recursive] [--reconnect] [picture options]",
     "Sends the pictures of DIR in name order (again and again; an animated GIF's frames at\n"
     "their own delays), or a generated animation, each after the device answered the one\n"
     "before, for N pictures (default 100) or S seconds; --fps N paces them (in place of a GIF's\n"
     "delays). DIR may also be one picture file, an animated GIF say. --recursive takes the\n"
     "pictures of subfolders too, each folder's in its place by name. --loop makes a photo\n"
     "frame: it runs until stopped (or --frames, --seconds) and reads DIR again for each pass,\n"
     "so pictures added or removed count from the next pass on; while DIR has none, or is gone\n"
     "(removed, an unmounted share, a pulled stick: \"waiting for DIR to come back\", said once),\n"
     "it looks again every second, the last picture staying on the screen. Files that are not\n"
     "pictures are skipped with a warning each (once a run), in their place. The pictures are\n"
     "prepared on every core a few ahead of the link: the first leaves once it is ready. Shows frames,\n"
     "pictures per second and elapsed time on a terminal and ends with a summary line: what the\n"
     "link and the device achieve end to end (a stream that ends before it took every file\n"
     "counts the files prepared, not the set; a loop counts its passes). With --json-lines, one\n"
     "JSON object per picture. Ctrl-C (SIGINT) or SIGTERM ends it after the picture on the link\n"
     "was answered, with the summary line; a second one ends lcdctl at once.\n"
     "With --reconnect a device that restarts or whose port vanishes is waited for (without\n"
     "limit, or --wait SECONDS each time), given back the rotation and backlight last set through\n"
     "lcdctl, and the stream goes on with the picture it was sending. A picture unanswered for\n"
     "5 s (or --timeout) counts as the device gone. Every 3 s the device is given its rotation\n"
     "and backlight again (and the picture when none went out for 3 s): within 3 s of a restart\n"
     "the link does not show, the device shows again what it showed, turned and lit as before.",
     true, declare_stream, forward_stream};

const Subcommand kScreenshotCommand = {"screenshot", "screenshot ROOT OUT.png",
     "Writes the screen of a simulated device's root folder as a PNG, with the backlight\n"
     "level applied as a person would see it. ROOT/dev/fb0 must be a regular file of one\n"
     "frame, 640000 bytes.",
     false, declare_screenshot, forward_screenshot};
