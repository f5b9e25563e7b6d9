// The rows of show, stream and screenshot: their arguments here; the work of show and stream in
// picture_commands.cpp, which is built into lcdctl's imaging module (cli/imaging_module.h), so
// that commands without pictures start without libvips.
#include "cli/command_rows.h"

#include <CLI/CLI.hpp>

#include "cli/command_support.h"
#include "cli/imaging_module.h"
#include "pictures/screen_jpeg.h"
#include "pictures/screenshot.h"

const char *const kPictureOptionsHelp =
    "\n"
    "Pictures of another shape are fitted whole into the square (--fit, the default; bars of\n"
    "--background COLOUR, e.g. black, white, #20a0ff), cropped to fill it (--fill) or scaled to it\n"
    "side by side (--stretch). EXIF orientation is applied. PNG, JPEG, GIF (the first frame),\n"
    "BMP and WebP are read.";

namespace {

// --fit, --fill, --stretch and --background, for show and stream.
void declare_picture(CLI::App *sub, CommandArgs *a)
{
    auto *fit = sub->add_flag_callback("--fit", [a] { a->picture.mode = FitMode::fit; });
    auto *fill = sub->add_flag_callback("--fill", [a] { a->picture.mode = FitMode::fill; });
    auto *stretch = sub->add_flag_callback("--stretch", [a] { a->picture.mode = FitMode::stretch; });
    fit->excludes(fill)->excludes(stretch);
    fill->excludes(stretch);
    sub->add_option_function<std::string>(
        "--background",
        [a](const std::string &v) {
            std::string err;
            if (!parse_colour(v, a->picture.background, &err))
                throw CLI::ValidationError("--background", err);
        });
}

void declare_show(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("file", a->path)->required();
    declare_picture(sub, a);
}

void declare_stream(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("dir", a->path);
    sub->add_flag("--pattern", a->pattern);
    auto *frames = sub->add_option("--frames", a->frames)->check(whole_number(1, 100000000));
    auto *seconds = sub->add_option("--seconds", a->seconds)->check(whole_number(1, 86400));
    frames->excludes(seconds);
    sub->add_flag("--reconnect", a->reconnect);
    sub->add_option("--fps", a->fps)->check(CLI::Validator(
        [](std::string &v) -> std::string {
            char *end = nullptr;
            double f = strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(f > 0 && f <= 255))
                return v + " is not a rate in 0..255 pictures per second (above 0)";
            return "";
        },
        "0..255"));
    declare_picture(sub, a);
    sub->final_callback([a] {
        if (a->pattern == !a->path.empty())
            throw CLI::ValidationError("dir", "give a folder of pictures or --pattern");
    });
}

void declare_screenshot(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("root", a->path)->required();
    sub->add_option("out", a->target)->required();
}

void run_screenshot(Session &, const CommandArgs &a, Outcome *out)
{
    std::string err;
    if (framebuffer_screenshot(a.path, a.target, &err) != 0) {
        fail(out, "screenshot: " + err);
        return;
    }
    out->text = "screenshot: " + a.target + "\n";
    out->json["file"] = a.target;
}

// A picture already made for the screen goes as it stands without the imaging module; anything
// else (standard input, "-", too) is the module's to prepare.
void forward_show(Session &s, const CommandArgs &a, Outcome *out)
{
    ScreenPicture p;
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

const Subcommand kShowCommand = {"show", "show FILE [--fit | --fill | --stretch] [--background COLOUR]",
     "Shows a picture. A 400x400 baseline JPEG that the device's decoder takes and that fits\n"
     "the 101888-byte block is sent as it stands; anything else is decoded here, brought to\n"
     "400x400 and encoded as a baseline JPEG, lowering the quality until it fits. \"shown\"\n"
     "means the device answered a picture that was checked here to decode as the device does.",
     true, declare_show, forward_show};

const Subcommand kStreamCommand = {"stream", "stream DIR | --pattern [--frames N | --seconds S] [--fps N] [--reconnect] [picture options]",
     "Sends the pictures of DIR in name order (again and again; an animated GIF's frames at\n"
     "their own delays), or a generated animation, each after the device answered the one\n"
     "before, for N pictures (default 100) or S seconds; --fps N paces them (in place of a GIF's\n"
     "delays). Files that are not pictures are skipped with a warning each, in their place. The\n"
     "pictures are prepared on every core a few ahead of the link: the first leaves once it is\n"
     "ready. Shows frames, pictures per second and elapsed time on a terminal and ends with a\n"
     "summary line: what the link and the device achieve end to end (a stream that ends before\n"
     "it took every file counts the files prepared, not the set). With --json-lines, one JSON\n"
     "object per picture.\n"
     "With --reconnect a device that restarts or whose port vanishes is waited for (without\n"
     "limit, or --wait SECONDS each time), given back the rotation and backlight last set through\n"
     "lcdctl, and the stream goes on with the picture it was sending. A picture unanswered for\n"
     "5 s (or --timeout) counts as the device gone.",
     true, declare_stream, forward_stream};

const Subcommand kScreenshotCommand = {"screenshot", "screenshot ROOT OUT.png",
     "Writes the screen of a simulated device's root folder as a PNG, with the backlight\n"
     "level applied as a person would see it. ROOT/dev/fb0 must be a regular file of one\n"
     "frame, 640000 bytes.",
     false, declare_screenshot, run_screenshot};
