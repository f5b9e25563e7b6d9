// lcdctl's commands that make pictures for the screen: show, stream and the simulator's
// screenshot.
#include "cli/command_rows.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "cli/command_support.h"
#include "device/devices.h"
#include "device_paths.h"
#include "pictures/ahead.h"
#include "pictures/screenshot.h"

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
    auto *pattern = sub->add_flag("--pattern", a->pattern);
    sub->add_flag("--loop", a->loop)->excludes(pattern);
    sub->add_flag("--recursive", a->recursive)->excludes(pattern);
    auto *frames = sub->add_option("--frames", a->frames)->check(whole_number(1, 100000000));
    auto *seconds = sub->add_option("--seconds", a->seconds)->check(whole_number(1, 86400));
    frames->excludes(seconds);
    sub->add_flag("--reconnect", a->reconnect);
    sub->add_option("--fps", a->fps)->check(CLI::Validator(
        [](std::string &v) -> std::string {
            char *end = nullptr;
            double f = strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(f > 0 && f <= 255))
                return v + " is not a rate of pictures per second above 0 and at most 255 (e.g. 0.5 or 25)";
            return "";
        },
        "above 0, at most 255"));
    declare_picture(sub, a);
    sub->final_callback([a] {
        if (a->pattern == !a->path.empty())
            throw CLI::ValidationError("dir", "give a folder of pictures, a picture, or --pattern");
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
    if (!p.warning.empty()) {
        out->warnings.push_back("show: " + p.warning);
        if (s.warn)
            s.warn(out->warnings.back());
    }
    Reply r;
    if (!exchange(s, "show", kCmdShowImage, image_args(static_cast<int32_t>(p.jpeg.size())), &p.jpeg, &r, out))
        return;
    // The device answers every picture; the stream was checked here to be one its decoder takes.
    out->text = "show: shown " + p.source + " (" + p.note + ", " + std::to_string(p.jpeg.size()) + " bytes)\n";
    picture_json(p, &out->json);
    out->json["shown"] = true;
}

void run_screenshot(Session &, const CommandArgs &a, Outcome *out)
{
    std::string err;
    if (framebuffer_screenshot(a.path, a.target, &err) != 0) {
        // The simulator's folder is one level above the device root: say so to whoever named it.
        struct stat st;
        if (stat((sim_device_root(a.path) + "/" + FB_PATH).c_str(), &st) == 0)
            err += " (" + a.path + " is a simulator's folder: its device root is " + sim_device_root(a.path) + ")";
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

// A file of a stream, or a subfolder that could not be read (and why).
struct StreamFile {
    std::string path;
    std::string unreadable;
};

constexpr int kMostFolderDepth = 32;  // subfolders deeper than this are not walked

// The entries of dir by name, hidden ones left out; with recursive each subfolder's in its place
// (one reached again through a link, or deeper than kMostFolderDepth, is left out). Without
// recursive a subfolder stays in the list, to be skipped with its reason.
bool list_folder(const std::string &dir, bool recursive, int depth, std::set<std::pair<dev_t, ino_t>> *seen,
                 std::vector<StreamFile> *files, std::string *err)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        *err = dir + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (recursive && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string why;
            if (depth < kMostFolderDepth && seen->insert({st.st_dev, st.st_ino}).second &&
                !list_folder(path, recursive, depth + 1, seen, files, &why))
                files->push_back({path, why});
            continue;
        }
        files->push_back({path, ""});
    }
    return true;
}

// The files a stream of path sends, in the order sent: a file is itself (an animated GIF, say),
// a folder its pictures by name (see list_folder). False with the reason in *err when path cannot
// be read.
bool stream_files(const std::string &path, bool recursive, std::vector<StreamFile> *files, std::string *err)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        files->push_back({path, ""});
        return true;
    }
    std::set<std::pair<dev_t, ino_t>> seen = {{st.st_dev, st.st_ino}};
    return list_folder(path, recursive, 0, &seen, files, err);
}

// The pictures of a stream in the order they are sent. The files (or the pattern's frames) are
// prepared on every core, a few ahead of the link, in name order. Without --loop, once all were
// taken the set goes round again from what was kept. With --loop each pass reads the folder
// again and prepares it anew, so that files added or removed count from the next pass on; a pass
// without a picture is tried again every second, the screen keeping the last picture. Each
// skipped file and each picture's warning is told once a run.
class StreamWalk {
public:
    StreamWalk(Session &s, const CommandArgs &a, Outcome *out) : s_(s), a_(a), out_(out) {}

    // Prepares until the first picture is there. False (with out failed) when there is none.
    bool start()
    {
        if (!begin_pass(&pass_))
            return false;
        passes_ = 1;
        StreamItem item;
        while ((a_.loop ? current_.empty() : kept_.empty()) && take(&item))
            keep(&item);
        if (failed_)
            return false;
        if (a_.loop ? current_.empty() : kept_.empty()) {
            fail(out_, "stream: no pictures in " + a_.path);
            return false;
        }
        return true;
    }

    // The next picture to send; nullptr when there is none, with out failed, or when given_up()
    // said so while a loop waited for pictures.
    const ScreenPicture *next(const std::function<bool()> &given_up)
    {
        return a_.loop ? next_looped(given_up) : next_kept();
    }

    // The summary's words for what was sent from, and the same into json.
    std::string summary(nlohmann::json *json) const
    {
        if (a_.loop) {
            (*json)["passes"] = passes_;
            return std::to_string(passes_) + (passes_ == 1 ? " pass" : " passes") + " through " + a_.path;
        }
        // A stream that ended before it took every file knows the set only so far.
        const size_t taken = pass_.queue->taken();
        if (taken == pass_.items || a_.pattern) {
            const size_t set = a_.pattern ? pass_.items : kept_.size();
            (*json)["set"] = set;
            return std::to_string(set) + " pictures in the set";
        }
        (*json)["files_prepared"] = taken;
        return std::to_string(taken) + " of " + std::to_string(pass_.items) + " files prepared";
    }

private:
    // One reading of the folder, being prepared.
    struct Pass {
        std::unique_ptr<AheadQueue<StreamItem>> queue;
        size_t items = 0;
    };

    // Lists the files anew and starts preparing them into *pass. False (with out failed) when
    // path cannot be read.
    bool begin_pass(Pass *pass)
    {
        auto files = std::make_shared<std::vector<StreamFile>>();
        std::string err;
        if (!a_.pattern && !stream_files(a_.path, a_.recursive, files.get(), &err)) {
            fail(out_, "stream: " + err);
            failed_ = true;
            return false;
        }
        const PictureOptions opts = a_.picture;
        auto make = [files, opts, pattern = a_.pattern](size_t i) {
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
            } else if (!(*files)[i].unreadable.empty()) {
                item.skipped = (*files)[i].unreadable;
            } else if (!prepare_frames((*files)[i].path, opts, &item.pictures, &why)) {
                item.pictures.clear();
                item.skipped = why;
            }
            return item;
        };
        pass->items = a_.pattern ? 48 : files->size();
        const unsigned workers = ahead_workers();
        pass->queue.reset();
        pass->queue = std::make_unique<AheadQueue<StreamItem>>(pass->items, make, workers, 2 * workers);
        return true;
    }

    // The next prepared item of the pass into *item, its warnings told. False when the pass has
    // no more, or (failed_) when a pattern frame could not be made.
    bool take(StreamItem *item)
    {
        if (!pass_.queue->next(item))
            return false;
        if (!item->skipped.empty()) {
            if (a_.pattern) {
                fail(out_, "stream: " + item->skipped);
                failed_ = true;
                return false;
            }
            warn("stream: skipped " + item->skipped);
        }
        for (const ScreenPicture &p : item->pictures)
            if (!p.warning.empty())
                warn("stream: " + p.warning);
        pass_pictures_ += item->pictures.size();
        return true;
    }

    void keep(StreamItem *item)
    {
        std::vector<ScreenPicture> &to = a_.loop ? current_ : kept_;
        for (ScreenPicture &p : item->pictures)
            to.push_back(std::move(p));
    }

    void warn(const std::string &line)
    {
        if (!told_.insert(line).second)
            return;
        out_->warnings.push_back(line);
        if (s_.warn)
            s_.warn(line);
    }

    const ScreenPicture *next_kept()
    {
        size_t i = sent_++;
        StreamItem item;
        while (kept_.size() <= i && take(&item))
            keep(&item);
        if (failed_)
            return nullptr;
        return &kept_[i % kept_.size()];
    }

    const ScreenPicture *next_looped(const std::function<bool()> &given_up)
    {
        for (;;) {
            if (at_ < current_.size())
                return &current_[at_++];
            current_.clear();
            at_ = 0;
            StreamItem item;
            if (take(&item)) {
                keep(&item);
                // Once the last file of a pass is taken the next pass is listed and prepared
                // while it is sent, so that a pass follows the one before without a pause.
                if (!following_.queue && pass_.queue->taken() == pass_.items && pass_pictures_ > 0 &&
                    !begin_pass(&following_))
                    return nullptr;
                continue;
            }
            if (failed_)
                return nullptr;
            // The pass is over. One that found nothing waits a while before the folder is read
            // again.
            if (pass_pictures_ == 0) {
                following_ = Pass();
                auto until = Clock::now() + std::chrono::seconds(1);
                while (Clock::now() < until && !given_up())
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (given_up())
                return nullptr;
            if (following_.queue)
                pass_ = std::move(following_);
            else if (!begin_pass(&pass_))
                return nullptr;
            following_ = Pass();
            passes_++;
            pass_pictures_ = 0;
        }
    }

    Session &s_;
    const CommandArgs &a_;
    Outcome *out_;
    Pass pass_;       // the pass being sent
    Pass following_;  // with --loop: the next one, once the last file of pass_ was taken
    long passes_ = 0;
    size_t pass_pictures_ = 0;
    bool failed_ = false;
    std::vector<ScreenPicture> kept_;    // without --loop: the set so far
    size_t sent_ = 0;                    // without --loop: pictures given
    std::vector<ScreenPicture> current_;  // with --loop: the frames of the file being sent
    size_t at_ = 0;
    std::set<std::string> told_;
};

void run_stream(Session &s, const CommandArgs &a, Outcome *out)
{
    StreamWalk walk(s, a, out);
    if (!walk.start())
        return;

    // A loop runs until stopped, or for --frames or --seconds.
    long frames = a.frames < 0 && a.seconds < 0 && !a.loop ? 100 : a.frames;
    s.reconnect = a.reconnect;
    if (a.reconnect && !s.timeout_given)
        s.timeout_ms = 5000;
    auto t0 = Clock::now();
    auto next = t0;
    long sent = 0;
    size_t bytes = 0;
    while ((frames < 0 || sent < frames) && (a.seconds < 0 || seconds_since(t0) < a.seconds)) {
        const ScreenPicture *picture = walk.next([&] { return a.seconds >= 0 && seconds_since(t0) >= a.seconds; });
        if (picture == nullptr) {
            if (out->status != kExitOk)
                return;
            break;
        }
        const ScreenPicture &p = *picture;
        // A picture that was still being prepared keeps its whole time on the screen.
        next = std::max(next, Clock::now());
        sleep_keeping(s, next);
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
    std::string of_set = walk.summary(&out->json);
    char line[320];
    snprintf(line, sizeof line, "stream: %ld pictures in %.2f s: %.2f pictures/s (%.0f KiB of JPEG per second, %s%s)\n",
             sent, el, el > 0 ? sent / el : 0.0, el > 0 ? bytes / 1024.0 / el : 0.0, of_set.c_str(), again.c_str());
    if (a.reconnect)
        out->json["came_back"] = back;
    out->text = line;
    out->json["pictures"] = sent;
    out->json["seconds"] = el;
    out->json["pictures_per_second"] = el > 0 ? sent / el : 0.0;
    out->json["bytes"] = bytes;
}

}  // namespace

const Subcommand kShowCommand = {"show", "show FILE|- [--fit | --fill | --stretch] [--background COLOUR]",
     "Shows a picture; - reads it from standard input (a pipe, at most 256 MiB as for a file).\n"
     "A 400x400 baseline JPEG that the device's decoder takes and that fits the 101888-byte\n"
     "block is sent as it stands; anything else is decoded here, brought to 400x400 and\n"
     "encoded as a baseline JPEG, lowering the quality until it fits. \"shown\"\n"
     "means the device answered a picture that was checked here to decode as the device does.",
     true, declare_show, run_show};

const Subcommand kStreamCommand = {"stream", "stream DIR | --pattern [--frames N | --seconds S] [--fps N] [--loop] [--recursive] [--reconnect] [picture options]",
     "Sends the pictures of DIR in name order (again and again; an animated GIF's frames at\n"
     "their own delays), or a generated animation, each after the device answered the one\n"
     "before, for N pictures (default 100) or S seconds; --fps N paces them (in place of a GIF's\n"
     "delays). DIR may also be one picture file, an animated GIF say. --recursive takes the\n"
     "pictures of subfolders too, each folder's in its place by name. --loop makes a photo\n"
     "frame: it runs until stopped (or --frames, --seconds) and reads DIR again for each pass,\n"
     "so pictures added or removed count from the next pass on; while DIR has none it looks\n"
     "again every second, the last picture staying on the screen. Files that are not pictures\n"
     "are skipped with a warning each (once a run), in their place. The pictures are prepared\n"
     "on every core a few ahead of the link: the first leaves once it is ready. Shows frames,\n"
     "pictures per second and elapsed time on a terminal and ends with a summary line: what the\n"
     "link and the device achieve end to end (a stream that ends before it took every file\n"
     "counts the files prepared, not the set; a loop counts its passes). With --json-lines, one\n"
     "JSON object per picture.\n"
     "With --reconnect a device that restarts or whose port vanishes is waited for (without\n"
     "limit, or --wait SECONDS each time), given back the rotation and backlight last set through\n"
     "lcdctl, and the stream goes on with the picture it was sending. A picture unanswered for\n"
     "5 s (or --timeout) counts as the device gone. Every 3 s the device is given its rotation\n"
     "and backlight again (and the picture when none went out for 3 s): within 3 s of a restart\n"
     "the link does not show, the device shows again what it showed, turned and lit as before.",
     true, declare_stream, run_stream};

const Subcommand kScreenshotCommand = {"screenshot", "screenshot ROOT OUT.png",
     "Writes the screen of a simulated device's root folder as a PNG, with the backlight\n"
     "level applied as a person would see it. ROOT/dev/fb0 must be a regular file of one\n"
     "frame, 640000 bytes.",
     false, declare_screenshot, run_screenshot};
