// lcdctl's commands that make pictures for the screen: show, stream and the simulator's
// screenshot.
#include "cli/command_rows.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <thread>

#include "cli/command_support.h"
#include "pictures/ahead.h"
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

void picture_json(const ScreenPicture &p, nlohmann::json *j)
{
    (*j)["file"] = p.source;
    (*j)["format"] = p.format;
    (*j)["width"] = p.width;
    (*j)["height"] = p.height;
    (*j)["bytes"] = p.jpeg.size();
    (*j)["as_is"] = p.quality == 0;
    if (p.quality > 0)
        (*j)["quality"] = p.quality;
}

void run_show(Session &s, const CommandArgs &a, Outcome *out)
{
    ScreenPicture p;
    std::string err;
    if (!prepare_picture(a.path, a.picture, &p, &err)) {
        fail(out, "show: " + err);
        return;
    }
    Reply r;
    if (!exchange(s, "show", kCmdShowImage, image_args(static_cast<int32_t>(p.jpeg.size())), &p.jpeg, &r, out))
        return;
    // The device answers every picture; the stream was checked here to be one its decoder takes.
    out->text = "show: shown " + a.path + " (" + p.note + ", " + std::to_string(p.jpeg.size()) + " bytes)\n";
    picture_json(p, &out->json);
    out->json["shown"] = true;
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

// What one file (or one pattern frame) of a stream became: its pictures, or why it was skipped.
struct StreamItem {
    std::vector<ScreenPicture> pictures;
    std::string skipped;
};

void run_stream(Session &s, const CommandArgs &a, Outcome *out)
{
    std::string err;
    std::vector<std::string> names;
    if (!a.pattern) {
        DIR *d = opendir(a.path.c_str());
        if (d == nullptr) {
            fail(out, "stream: " + a.path + ": " + strerror(errno));
            return;
        }
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
    }
    const PictureOptions opts = a.picture;
    const std::string dir = a.path;
    auto make = [&names, opts, dir, pattern = a.pattern](size_t i) {
        StreamItem item;
        std::string why;
        if (pattern) {
            ScreenPicture p;
            p.quality = encode_fitting_jpeg(pattern_frame_rgb(static_cast<int>(i)), kPayloadLen, &p.jpeg, &why);
            p.source = "pattern " + std::to_string(i);
            p.format = "pattern";
            p.width = p.height = kScreenSide;
            if (p.quality < 0)
                item.skipped = why;
            else
                item.pictures.push_back(std::move(p));
        } else if (!prepare_frames(dir + "/" + names[i], opts, &item.pictures, &why)) {
            item.pictures.clear();
            item.skipped = why;
        }
        return item;
    };
    // The files are prepared on every core, a few ahead of the link, in name order; once all
    // were taken the set goes round again from what was kept.
    const size_t items = a.pattern ? 48 : names.size();
    const unsigned workers = ahead_workers();
    AheadQueue<StreamItem> ahead(items, make, workers, 2 * workers);
    std::vector<ScreenPicture> pictures;
    // The picture at index i of the set, taking files from the queue until it is there; nullptr
    // (with out failed) when the set has no picture at all.
    auto picture_at = [&](size_t i) -> const ScreenPicture * {
        StreamItem item;
        while (pictures.size() <= i && ahead.next(&item)) {
            if (!item.skipped.empty()) {
                if (a.pattern) {
                    fail(out, "stream: " + item.skipped);
                    return nullptr;
                }
                out->warnings.push_back("stream: skipped " + item.skipped);
                if (s.warn)
                    s.warn(out->warnings.back());
                continue;
            }
            for (ScreenPicture &p : item.pictures)
                pictures.push_back(std::move(p));
        }
        if (pictures.empty()) {
            if (out->status == kExitOk)
                fail(out, "stream: no pictures in " + a.path);
            return nullptr;
        }
        return &pictures[i < pictures.size() ? i : i % pictures.size()];
    };
    if (picture_at(0) == nullptr)
        return;

    long frames = a.frames < 0 && a.seconds < 0 ? 100 : a.frames;
    s.reconnect = a.reconnect;
    if (a.reconnect && !s.timeout_given)
        s.timeout_ms = 5000;
    // The first SIGINT or SIGTERM ends the stream once the picture on the link was answered, with
    // its summary; a second one (say while --reconnect waits for a device) ends lcdctl at once.
    LinkSoftStop soft_stop;
    auto t0 = Clock::now();
    auto next = t0;
    long sent = 0;
    size_t bytes = 0;
    while ((frames < 0 || sent < frames) && (a.seconds < 0 || seconds_since(t0) < a.seconds) &&
           link_stop_signal() == 0) {
        // Once every file was taken, the set is complete and goes round again.
        const ScreenPicture &p = *picture_at(ahead.taken() == items ? static_cast<size_t>(sent) % pictures.size()
                                                                      : static_cast<size_t>(sent));
        // A picture that was still being prepared keeps its whole time on the screen.
        next = std::max(next, Clock::now());
        while (link_stop_signal() == 0 && Clock::now() < next)
            std::this_thread::sleep_until(std::min(next, Clock::now() + std::chrono::milliseconds(20)));
        if (link_stop_signal() != 0)
            break;
        Reply r;
        Outcome tried;
        if (!exchange(s, "stream", kCmdShowImage, image_args(static_cast<int32_t>(p.jpeg.size())), &p.jpeg, &r,
                      &tried)) {
            out->json["failure"] = tried.json["failure"];
            if (tried.json.value("failure", "") == "no device")
                fail(out, tried.error);
            else
                fail(out, "stream: picture " + std::to_string(sent + 1) + ": " +
                              tried.error.substr(tried.error.find(": ") + 2));
            out->json["pictures"] = sent;
            return;
        }
        sent++;
        bytes += p.jpeg.size();
        // Paced on a steady beat; a slow exchange delays the next picture, no burst catches up.
        if (a.fps > 0)
            next += std::chrono::microseconds(static_cast<long>(1e6 / a.fps));
        else
            next += std::chrono::milliseconds(p.delay_ms);
        next = std::max(next, Clock::now());
        double el = seconds_since(t0);
        if (s.json_lines && s.event) {
            nlohmann::json j;
            j["picture"] = sent;
            picture_json(p, &j);
            j["seconds"] = el;
            s.event(j);
        }
        if (s.progress) {
            char line[128];
            snprintf(line, sizeof line, "frames %ld  %.1f pictures/s  %.1f s elapsed ", sent, el > 0 ? sent / el : 0.0,
                     el);
            s.progress(line);
        }
    }
    double el = seconds_since(t0);
    int back = s.comebacks ? s.comebacks() : 0;
    std::string again = back == 0 ? "" : ", the device came back " + std::to_string(back) + (back == 1 ? " time" : " times");
    // A stream that ended before it took every file knows the set only so far.
    const bool whole = ahead.taken() == items;
    const size_t set = a.pattern ? items : pictures.size();
    std::string of_set = whole || a.pattern ? std::to_string(set) + " pictures in the set"
                                            : std::to_string(ahead.taken()) + " of " + std::to_string(items) +
                                                  " files prepared";
    char line[320];
    snprintf(line, sizeof line, "stream: %ld pictures in %.2f s: %.2f pictures/s (%.0f KiB of JPEG per second, %s%s)\n",
             sent, el, el > 0 ? sent / el : 0.0, el > 0 ? bytes / 1024.0 / el : 0.0, of_set.c_str(), again.c_str());
    if (a.reconnect)
        out->json["came_back"] = back;
    if (int sig = link_stop_signal())
        out->json["stopped_by"] = sig == SIGINT ? "SIGINT" : "SIGTERM";
    out->text = line;
    out->json["pictures"] = sent;
    out->json["seconds"] = el;
    out->json["pictures_per_second"] = el > 0 ? sent / el : 0.0;
    out->json["bytes"] = bytes;
    if (whole || a.pattern)
        out->json["set"] = set;
    else
        out->json["files_prepared"] = ahead.taken();
}

}  // namespace

const Subcommand kShowCommand = {"show", "show FILE [--fit | --fill | --stretch] [--background COLOUR]",
     "Shows a picture. A 400x400 baseline JPEG that the device's decoder takes and that fits\n"
     "the 101888-byte block is sent as it stands; anything else is decoded here, brought to\n"
     "400x400 and encoded as a baseline JPEG, lowering the quality until it fits. \"shown\"\n"
     "means the device answered a picture that was checked here to decode as the device does.",
     true, declare_show, run_show};

const Subcommand kStreamCommand = {"stream", "stream DIR | --pattern [--frames N | --seconds S] [--fps N] [--reconnect] [picture options]",
     "Sends the pictures of DIR in name order (again and again; an animated GIF's frames at\n"
     "their own delays), or a generated animation, each after the device answered the one\n"
     "before, for N pictures (default 100) or S seconds; --fps N paces them (in place of a GIF's\n"
     "delays). Files that are not pictures are skipped with a warning each, in their place. The\n"
     "pictures are prepared on every core a few ahead of the link: the first leaves once it is\n"
     "ready. Shows frames, pictures per second and elapsed time on a terminal and ends with a\n"
     "summary line: what the link and the device achieve end to end (a stream that ends before\n"
     "it took every file counts the files prepared, not the set). With --json-lines, one JSON\n"
     "object per picture. Ctrl-C (SIGINT) or SIGTERM ends it after the picture on the link was\n"
     "answered, with the summary line; a second one ends lcdctl at once.\n"
     "With --reconnect a device that restarts or whose port vanishes is waited for (without\n"
     "limit, or --wait SECONDS each time), given back the rotation and backlight last set through\n"
     "lcdctl, and the stream goes on with the picture it was sending. A picture unanswered for\n"
     "5 s (or --timeout) counts as the device gone.",
     true, declare_stream, run_stream};

const Subcommand kScreenshotCommand = {"screenshot", "screenshot ROOT OUT.png",
     "Writes the screen of a simulated device's root folder as a PNG, with the backlight\n"
     "level applied as a person would see it. ROOT/dev/fb0 must be a regular file of one\n"
     "frame, 640000 bytes.",
     false, declare_screenshot, run_screenshot};
