#include "cli/commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include "pictures/ahead.h"
#include "device/devices.h"
#include "base/file_read.h"
#include "libc_floor_settings.h"
#include "cli/pages_commands.h"
#include "pictures/screenshot.h"
#include "device/serve.h"
#include "cli/update.h"

#ifndef LCDCTL_VERSION
#define LCDCTL_VERSION "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

uint32_t fresh_tag()
{
    static uint32_t n = static_cast<uint32_t>(getpid()) * 2654435761u;
    return ++n;
}

void fail(Outcome *out, const std::string &why, int status = kExitFailure)
{
    out->status = status;
    out->error = why;
}

// Why a device stays silent, for a time-out message.
const char *const silent_causes =
    "a wrong --key or --marker, another kind of device on this port, or the device rebooting";

// One exchange with the device in the session; on failure *out says why, prefixed by the command.
bool exchange(Session &s, const char *name, int code, const std::vector<unsigned char> &args,
              const std::vector<unsigned char> *payload, Reply *r, Outcome *out)
{
    std::string err;
    if (s.connect && s.connect(&err) != 0) {
        fail(out, err);
        out->json["failure"] = "no device";
        return false;
    }
    int rc = s.transact(s, code, args, payload, r, &err);
    if (rc == kTransactNoReply)
        err += " (" + std::string(silent_causes) + ")";
    if (rc != kTransactOk) {
        fail(out, std::string(name) + ": " + err);
        out->json["failure"] = rc == kTransactNoReply ? "no reply" : rc == kTransactHungUp ? "hung up" : "link";
        return false;
    }
    if (code != kCmdDiscard && r->status != kStatusOk) {
        fail(out, std::string(name) + ": status " + std::to_string(r->status));
        return false;
    }
    return true;
}

// Range checks that state the range in their refusal.
CLI::Validator whole_number(long lo, long hi)
{
    return CLI::Validator(
        [lo, hi](std::string &v) -> std::string {
            char *end = nullptr;
            errno = 0;
            long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
                return v + " is not a whole number in " + std::to_string(lo) + ".." + std::to_string(hi);
            return "";
        },
        std::to_string(lo) + ".." + std::to_string(hi));
}

void declare_none(CLI::App *, CommandArgs *) {}

void declare_ack(CLI::App *sub, CommandArgs *a)
{
    a->number = kCmdAck;
    sub->add_option("code", a->number)->check(whole_number(0, 255));
}

void declare_rotate(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("degrees", a->number)->required()->check(whole_number(-100000, 100000));
    sub->add_flag("--raw", a->raw);
    sub->final_callback([a] {
        long v = a->number;
        if (a->raw && (v < 0 || v > 255))
            throw CLI::ValidationError("degrees", std::to_string(v) + " is not a raw code in 0..255");
        if (!a->raw && v != 0 && v != 90 && v != 180 && v != 270)
            throw CLI::ValidationError("degrees",
                                       std::to_string(v) + " is not one of 0, 90, 180, 270 (raw codes need --raw)");
    });
}

void declare_level(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("level", a->number)->required()->check(whole_number(0, 100));
}

void declare_rate(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("rate", a->number)->required()->check(whole_number(0, 255));
}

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

void declare_upload(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("local", a->path)->required();
    sub->add_option("remote", a->target)->required();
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

void run_version(Session &s, const CommandArgs &, Outcome *out)
{
    Reply r;
    if (!exchange(s, "version", kCmdVersion, {}, nullptr, &r, out))
        return;
    std::string v = reply_text(r);
    out->text = "version: " + v + "\n";
    out->json["version"] = v;
}

void run_ack(Session &s, const CommandArgs &a, Outcome *out)
{
    Reply r;
    if (!exchange(s, "ack", static_cast<int>(a.number), {}, nullptr, &r, out))
        return;
    out->text = "ack: answered (code " + std::to_string(a.number) + ")\n";
    out->json["code"] = a.number;
}

void run_rotate(Session &s, const CommandArgs &a, Outcome *out)
{
    int code = static_cast<int>(a.number);
    if (!a.raw)
        code = static_cast<int>(a.number / 90);
    Reply r;
    if (!exchange(s, "rotate", kCmdRotation, byte_arg(code), nullptr, &r, out))
        return;
    int degrees = code >= 1 && code <= 3 ? code * 90 : 0;
    out->text = "rotate: pictures from the next one on turned " + std::to_string(degrees) + " degrees";
    if (a.raw)
        out->text += " (raw code " + std::to_string(code) + ")";
    out->text += "\n";
    out->json["degrees"] = degrees;
    out->json["code"] = code;
}

void run_brightness(Session &s, const CommandArgs &a, Outcome *out)
{
    Reply r;
    if (!exchange(s, "brightness", kCmdBrightness, byte_arg(static_cast<int>(a.number)), nullptr, &r, out))
        return;
    out->text = "brightness: backlight set to " + std::to_string(a.number) + "\n";
    out->json["level"] = a.number;
}

void run_fps(Session &s, const CommandArgs &a, Outcome *out)
{
    Reply r;
    if (!exchange(s, "fps", kCmdFrameRate, byte_arg(static_cast<int>(a.number)), nullptr, &r, out))
        return;
    out->text = "fps: frame rate set to " + std::to_string(a.number) + " (the device logs it; it does not pace pictures)\n";
    out->json["rate"] = a.number;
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

void run_upload(Session &s, const CommandArgs &a, Outcome *out)
{
    const size_t longest = static_cast<size_t>(kPlainLen - 16);
    if (a.target.empty() || a.target.size() > longest) {
        fail(out, "upload: remote name must have 1 to " + std::to_string(longest) + " bytes", kExitUsage);
        return;
    }
    // Read to its end, not by its size: a file of /proc or /sys says 0 bytes and holds more.
    static const FileKind upload_file = {"a file to upload", kPayloadLen};
    std::vector<unsigned char> data;
    std::string err;
    if (read_whole_file(a.path, upload_file, &data, &err) != 0) {
        fail(out, "upload: " + err);
        return;
    }
    Reply r;
    if (!exchange(s, "upload", kCmdUpload, upload_args(a.target, static_cast<int32_t>(data.size())), &data, &r, out))
        return;
    out->text = "upload: sent " + std::to_string(data.size()) + " bytes for " + a.target +
                "; the device answers without saying whether it stored them\n";
    out->json["bytes"] = data.size();
    out->json["remote"] = a.target;
    out->json["stored"] = nullptr;
}

void run_discard(Session &s, const CommandArgs &, Outcome *out)
{
    Reply r;
    std::vector<unsigned char> none;
    if (!exchange(s, "discard", kCmdDiscard, {}, &none, &r, out))
        return;
    out->text = "discard: block sent (no reply expected)\n";
}

void run_fan(Session &s, const CommandArgs &, Outcome *out)
{
    Reply r;
    if (!exchange(s, "fan", kCmdFanState, {}, nullptr, &r, out))
        return;
    out->text = "fan: group " + std::to_string(r.results[0]) + " position " + std::to_string(r.results[1]) + "\n";
    out->json["group"] = r.results[0];
    out->json["position"] = r.results[1];
}

// Reboot and halt answer when the device's own command returns, if the device is still up to.
void run_power(Session &s, const char *name, int code, Outcome *out)
{
    Reply r;
    Outcome tried;
    if (exchange(s, name, code, {}, nullptr, &r, &tried)) {
        out->text = std::string(name) + ": the device ran its " + name + " command\n";
        out->json["answered"] = true;
        return;
    }
    std::string t = tried.json.value("failure", "");
    if (t == "no reply" || t == "hung up") {
        out->text = std::string(name) + ": sent; no reply came, as when the device goes down at once\n";
        out->json["answered"] = false;
        return;
    }
    *out = tried;
}

void declare_reboot(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("--wait", a->wait_seconds)->expected(0, 1)->default_str("0")->check(whole_number(0, 86400));
}

void run_reboot(Session &s, const CommandArgs &a, Outcome *out)
{
    run_power(s, "reboot", kCmdReboot, out);
    if (out->status != kExitOk || a.wait_seconds < 0 || !s.wait_restart)
        return;
    int wait_ms = a.wait_seconds > 0 ? static_cast<int>(a.wait_seconds) * 1000 : s.wait_ms > 0 ? s.wait_ms : 60000;
    auto t0 = Clock::now();
    std::string err;
    if (s.wait_restart(wait_ms, &err) != 0) {
        fail(out, "reboot: " + err);
        return;
    }
    char line[96];
    snprintf(line, sizeof line, "reboot: the device answers again after %.1f s\n", seconds_since(t0));
    out->text += line;
    out->json["back_after_seconds"] = seconds_since(t0);
}

void declare_update(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("file", a->path)->required();
    sub->add_flag("--force", a->force);
    sub->add_option("--wait", a->wait_seconds)->check(whole_number(1, 86400));
    std::string names;
    for (const UpdateMachine &m : update_machines())
        names += std::string(names.empty() ? "" : ", ") + m.name;
    sub->add_option("--machine", a->machine)->check(CLI::Validator(
        [names](std::string &v) -> std::string {
            return find_update_machine(v) != nullptr ? "" : v + " is not one of " + names;
        },
        names));
}

void run_serve(Session &s, const CommandArgs &, Outcome *out)
{
    ServeOptions o;
    std::string err;
    if (s.port.empty()) {
        if (s.connect && s.connect(&err) != 0)
            fail(out, "serve: " + err);
        else
            fail(out, "serve: no port (--port PATH)");
        return;
    }
    // A simulator's port that lcdctl chose is checked here, before the service starts, and again
    // by the service each time it opens the port.
    if (s.port_simulator) {
        int fd = open(s.port.c_str(), O_PATH | O_CLOEXEC);
        if (fd < 0)
            err = s.port + ": " + strerror(errno);
        int rc = fd < 0 ? -1 : sim_port_check(fd, s.port, &err);
        if (fd >= 0)
            close(fd);
        if (rc != 0) {
            fail(out, "serve: no device: " + err);
            return;
        }
    }
    o.port = s.port;
    o.socket = s.socket;
    o.link = s.link;
    o.timeout_ms = s.timeout_ms;
    if (s.port_simulator) {
        const std::string port = s.port;
        o.check_port = [port](int fd, std::string *why) { return sim_port_check(fd, port, why); };
    }
    if (serve_run(o, &err) != 0)
        fail(out, "serve: " + err);
}

void run_halt(Session &s, const CommandArgs &, Outcome *out)
{
    run_power(s, "halt", kCmdHalt, out);
}

void run_video(Session &s, const CommandArgs &, Outcome *out)
{
    Reply r;
    if (!exchange(s, "video", kCmdVideoTest, {}, nullptr, &r, out))
        return;
    out->text = "video: video test started\n";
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
    auto t0 = Clock::now();
    auto next = t0;
    long sent = 0;
    size_t bytes = 0;
    while ((frames < 0 || sent < frames) && (a.seconds < 0 || seconds_since(t0) < a.seconds)) {
        // Once every file was taken, the set is complete and goes round again.
        const ScreenPicture &p = *picture_at(ahead.taken() == items ? static_cast<size_t>(sent) % pictures.size()
                                                                      : static_cast<size_t>(sent));
        // A picture that was still being prepared keeps its whole time on the screen.
        next = std::max(next, Clock::now());
        std::this_thread::sleep_until(next);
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

void run_list(Session &, const CommandArgs &, Outcome *out)
{
    std::vector<Skipped> skipped;
    std::vector<Candidate> all = find_candidates(sysfs_root(), proc_root(), &skipped);
    out->json["devices"] = nlohmann::json::array();
    out->json["skipped"] = nlohmann::json::array();
    for (const Candidate &c : all) {
        nlohmann::json j = {{"port", c.port}, {"kind", c.kind}, {"where", c.where}};
        if (c.kind == "usb") {
            j["vendor"] = c.vendor;
            j["product"] = c.product;
            j["serial"] = c.serial;
            out->text += "usb        " + c.port + "  vendor " + c.vendor + ", product " + c.product +
                         (c.serial.empty() ? "" : ", serial " + c.serial) + "\n";
        } else {
            out->text += "simulator  " + c.port + "  (device root " + c.where + ")\n";
        }
        out->json["devices"].push_back(j);
    }
    if (all.empty())
        out->text = "list: no simulator running (./lcdsim-root, ., lcdsim processes) and no USB serial port "
                    "(/dev/ttyACM*)\n";
    for (const Skipped &k : skipped) {
        nlohmann::json j = {{"port", k.port}, {"kind", "simulator"}, {"folder", k.folder}, {"why", k.why}};
        j["pid"] = k.pid > 0 ? nlohmann::json(k.pid) : nlohmann::json(nullptr);
        out->json["skipped"].push_back(j);
        std::string pid = k.pid > 0 ? "pid " + std::to_string(k.pid) : "";
        out->text += "skipped    " + (k.port.empty() ? pid : k.port + (pid.empty() ? "" : "  " + pid)) + ": " + k.why +
                     "\n";
    }
}

const char *const picture_help =
    "\n"
    "Pictures of another shape are fitted whole into the square (--fit, the default; bars of\n"
    "--background COLOUR, e.g. black, white, #20a0ff), cropped to fill it (--fill) or scaled to it\n"
    "side by side (--stretch). EXIF orientation is applied. PNG, JPEG, GIF (the first frame),\n"
    "BMP and WebP are read.";

}  // namespace

const std::vector<Subcommand> &command_table()
{
    static const std::vector<Subcommand> table = {
        {"version", "version", "Prints the device's identity string.", true, declare_none, run_version},
        {"ack", "ack [CODE]",
         "Sends a frame that is only answered (default code 254). An answer shows that the device\n"
         "is there and deciphers this build's frames.",
         true, declare_ack, run_ack},
        {"rotate", "rotate 0|90|180|270 [--raw]",
         "Turns the following pictures clockwise. With --raw the number is the device's code\n"
         "(0..255): 1 = 90, 2 = 180, 3 = 270, every other code upright.",
         true, declare_rotate, run_rotate},
        {"brightness", "brightness 0..100", "Sets and remembers the backlight level.", true, declare_level,
         run_brightness},
        {"fps", "fps 0..255", "Sets the frame rate the device logs; the device never paces pictures.", true,
         declare_rate, run_fps},
        {"show", "show FILE [--fit | --fill | --stretch] [--background COLOUR]",
         "Shows a picture. A 400x400 baseline JPEG that the device's decoder takes and that fits\n"
         "the 101888-byte block is sent as it stands; anything else is decoded here, brought to\n"
         "400x400 and encoded as a baseline JPEG, lowering the quality until it fits. \"shown\"\n"
         "means the device answered a picture that was checked here to decode as the device does.",
         true, declare_show, run_show},
        {"upload", "upload LOCAL REMOTE",
         "Sends the regular file LOCAL for the device to store at REMOTE (e.g. /usr/data/boot.jpg,\n"
         "the boot logo). Files larger than the 101888-byte block, folders and devices are refused\n"
         "before anything is sent; LOCAL is read to its end, so a file of /proc or /sys (whose size\n"
         "says 0) sends what it holds. The device answers every upload alike, also one it could not\n"
         "store (a missing folder, say): lcdctl reports what it sent, not that it was stored.",
         true, declare_upload, run_upload},
        {"discard", "discard", "Sends a payload block that the device reads and throws away; no reply comes.", true,
         declare_none, run_discard},
        {"fan", "fan", "Prints the fan controller's last group and position.", true, declare_none, run_fan},
        {"reboot", "reboot [--wait [SECONDS]]",
         "Reboots the device. Its answer may not come when it goes down at once; that is not an error.\n"
         "With --wait, returns once the device has gone away and answers again, within SECONDS\n"
         "(default the global --wait, else 60).",
         true, declare_reboot, run_reboot},
        {"update", "update FILE [--machine mips|x86-64] [--force] [--wait SECONDS]",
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
         true, declare_update, run_update},
        {"halt", "halt", "Halts the device. As for reboot, a missing answer is not an error.", true, declare_none,
         run_halt},
        {"video", "video", "Starts the video test; the backlight stops following the USB connection.", true,
         declare_none, run_video},
        {"stream", "stream DIR | --pattern [--frames N | --seconds S] [--fps N] [--reconnect] [picture options]",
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
         true, declare_stream, run_stream},
        {"serve", "serve",
         "Runs the service that owns the device's port until Ctrl-C or SIGTERM, one line per event.\n"
         "Other lcdctl calls go through it (so `lcdctl show x.jpg` works during a stream), one\n"
         "command at a time; whenever the device comes back after a reboot or a replug it is given\n"
         "back its rotation, backlight and last picture, kept on disk for the next start too. It\n"
         "listens on a Unix socket only this user can open (--socket PATH, default\n"
         "$XDG_RUNTIME_DIR/lcdctl.sock) and waits for a device that is not there.",
         true, declare_none, run_serve},
        {"screenshot", "screenshot ROOT OUT.png",
         "Writes the screen of a simulated device's root folder as a PNG, with the backlight\n"
         "level applied as a person would see it. ROOT/dev/fb0 must be a regular file of one\n"
         "frame, 640000 bytes.",
         false, declare_screenshot, run_screenshot},
        {"pages", kPagesUsage, kPagesHelp, true, declare_pages, run_pages},
        {"sources", kSourcesUsage, kSourcesHelp, false, declare_sources, run_sources},
        {"list", "list",
         "Lists every device lcdctl could talk to: running simulators with their ports, and USB\n"
         "serial ports (/dev/ttyACM*) with vendor, product and serial number. Without --port\n"
         "lcdctl takes $LCDCTL_PORT, else a simulator in ./lcdsim-root or ., else the only one\n"
         "listed. Only this user's own simulators are listed: their folder and lcdsim.pid this\n"
         "user's and writable by no one else, the pid this user's lcdsim running there, host-port\n"
         "a link to a pseudo-terminal of this user's. Others are shown as skipped, with the reason\n"
         "(\"skipped\" in --json); --port takes any port as it is.",
         false, declare_none, run_list},
    };
    return table;
}

const Subcommand *find_command(const std::string &name)
{
    for (const Subcommand &c : command_table())
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string lcdctl_version()
{
    return LCDCTL_VERSION;
}

std::string usage_text()
{
    std::string t =
        "usage: lcdctl [options] COMMAND [ARGS]\n"
        "\n"
        "Speaks the display device's command protocol over a serial port.\n"
        "\n"
        "commands (lcdctl help COMMAND for more):\n";
    for (const Subcommand &c : command_table())
        t += std::string("  ") + c.usage + "\n";
    t += "\n"
         "options (before or after the command):\n"
         "  --port PATH          serial port of the device (default: $LCDCTL_PORT, else a running\n"
         "                       simulator, else the one /dev/ttyACM* there is; see lcdctl list)\n"
         "  --timeout SECONDS    how long to wait for each reply, 1..3600 (default 20)\n"
         "  --wait SECONDS       wait up to SECONDS for the port to appear, for the device to answer\n"
         "                       and for another lcdctl using the port to finish (default: no\n"
         "                       waiting; a port in use fails at once, naming who uses it)\n"
         "  --socket PATH        lcdctl serve's socket (default $XDG_RUNTIME_DIR/lcdctl.sock); while\n"
         "                       a service runs there, commands for its device go through it\n"
         "  --no-service         open the port here even when a service runs\n"
         "  --key KEY            link key of another build (8 characters)\n"
         "  --marker XX,YY       frame marker bytes of another build, in hex\n"
         "  --json               one JSON object on stdout: {\"command\", \"ok\", ...}\n"
         "  --json-lines         stream: one JSON object per picture, then the summary\n"
         "  --quiet              nothing on stdout when all went well\n"
         "  --version            lcdctl's own version\n"
         "  --help               this text\n"
         "\n"
         "What an answer proves: the device answers every frame it deciphers with status 200 once\n"
         "it has handled it, also when it refused the arguments or its action failed. lcdctl\n"
         "checks what it can before sending (ranges, files, that a picture decodes as the device\n"
         "decodes it) and says no more than it knows: \"shown\" for a checked picture, \"sent\" for\n"
         "an upload.\n"
         "\n"
         "Exit status: 0 done, 1 failed (one line on stderr says why), 2 bad usage.\n";
    return t;
}

std::string command_help_text(const Subcommand &c)
{
    std::string t = std::string("usage: lcdctl [options] ") + c.usage + "\n\n" + c.help + "\n";
    if (c.declare == declare_show || c.declare == declare_stream)
        t += std::string(picture_help + 1) + "\n";
    return t;
}

namespace {

// Global options that take a value, for finding the command word before parsing.
bool takes_value(const std::string &w)
{
    return w == "--port" || w == "--timeout" || w == "--key" || w == "--marker" || w == "--wait" || w == "--socket";
}

std::string first_word(const std::vector<std::string> &argv, size_t from)
{
    for (size_t i = from; i < argv.size(); i++) {
        if (takes_value(argv[i])) {
            i++;
            continue;
        }
        if (argv[i] == "--")
            return i + 1 < argv.size() ? argv[i + 1] : "";
        if (argv[i].empty() || argv[i][0] != '-')
            return argv[i];
    }
    return "";
}

std::string without_name(const std::string &what)
{
    size_t colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

// CLI11's own wording lists the words last first.
std::string extras_message(const std::vector<std::string> &words)
{
    std::string t = words.size() == 1 ? "unexpected argument" : "unexpected arguments";
    for (const std::string &w : words)
        t += " " + w;
    return t;
}

}  // namespace

int parse_invocation(const std::vector<std::string> &argv, const char *env_port, Invocation *inv, std::string *err)
{
    GlobalOptions &o = inv->options;
    std::string word = first_word(argv, 0);
    bool asks_help = std::find(argv.begin(), argv.end(), "--help") != argv.end() ||
                     std::find(argv.begin(), argv.end(), "-h") != argv.end();
    if (word == "help") {
        std::vector<std::string> rest(std::find(argv.begin(), argv.end(), "help") + 1, argv.end());
        word = first_word(rest, 0);
        asks_help = true;
    }
    if (asks_help) {
        o.help = true;
        if (!word.empty()) {
            inv->command = find_command(word);
            if (inv->command == nullptr) {
                *err = "unknown command " + word + " (see --help)";
                return kExitUsage;
            }
        }
        return kExitOk;
    }
    if (!word.empty() && find_command(word) == nullptr) {
        *err = "unknown command " + word + " (see --help)";
        return kExitUsage;
    }

    CLI::App app{"lcdctl"};
    app.set_help_flag();
    app.fallthrough();
    app.require_subcommand(0, 1);
    std::string key, marker, timeout = "20";
    app.add_option("--port", o.port);
    CLI::Option *timeout_opt = app.add_option("--timeout", timeout);
    long wait_s = 0;
    app.add_option("--wait", wait_s)->check(whole_number(0, 86400));
    app.add_option("--socket", o.socket);
    app.add_flag("--no-service", o.no_service);
    app.add_option("--key", key);
    app.add_option("--marker", marker);
    app.add_flag("--json", o.json);
    app.add_flag("--json-lines", o.json_lines);
    app.add_flag("--quiet,-q", o.quiet);
    app.add_flag("--version", o.version);
    for (const Subcommand &c : command_table()) {
        CLI::App *sub = app.add_subcommand(c.name, "");
        sub->set_help_flag();
        c.declare(sub, &inv->args);
    }
    std::vector<const char *> words = {"lcdctl"};
    for (const std::string &w : argv)
        words.push_back(w.c_str());
    try {
        app.parse(static_cast<int>(words.size()), words.data());
    } catch (const CLI::ParseError &e) {
        std::vector<CLI::App *> subs = app.get_subcommands();
        std::string where = subs.empty() ? "" : subs[0]->get_name() + ": ";
        std::string see = subs.empty() ? " (see --help)" : " (see lcdctl help " + subs[0]->get_name() + ")";
        std::string what = e.what();
        if (dynamic_cast<const CLI::ValidationError *>(&e) != nullptr)
            what = without_name(what);
        else if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr)
            what = extras_message(app.remaining());
        *err = where + what + see;
        return kExitUsage;
    }
    std::string bad_timeout = timeout;
    if (!whole_number(1, 3600)(bad_timeout).empty()) {
        *err = "--timeout: " + timeout + " is not a whole number of seconds in 1..3600";
        return kExitUsage;
    }
    o.timeout_ms = std::stoi(timeout) * 1000;
    o.timeout_given = timeout_opt->count() > 0;
    o.wait_ms = static_cast<int>(wait_s) * 1000;
    if (!key.empty() && !parse_link_key(key, &o.link)) {
        *err = "--key needs exactly 8 characters";
        return kExitUsage;
    }
    if (!marker.empty() && !parse_link_marker(marker, &o.link)) {
        *err = "--marker needs two hex bytes, e.g. 5a,a5";
        return kExitUsage;
    }
    if (!o.port.empty())
        o.port_origin = "--port";
    else if (env_port != nullptr && *env_port != '\0') {
        o.port = env_port;
        o.port_origin = "LCDCTL_PORT";
    }
    std::vector<CLI::App *> subs = app.get_subcommands();
    if (!subs.empty())
        inv->command = find_command(subs[0]->get_name());
    if (inv->command == nullptr && !o.version) {
        *err = "no command given (see --help)";
        return kExitUsage;
    }
    return kExitOk;
}

Outcome run_invocation(const Invocation &inv, Session &s)
{
    Outcome out;
    s.link = inv.options.link;
    s.timeout_ms = inv.options.timeout_ms;
    s.timeout_given = inv.options.timeout_given;
    s.wait_ms = inv.options.wait_ms;
    s.json_lines = inv.options.json_lines;
    inv.command->run(s, inv.args, &out);
    nlohmann::json j = {{"command", inv.command->name}, {"ok", out.status == kExitOk}};
    if (out.status != kExitOk)
        j["error"] = out.error;
    if (!out.warnings.empty())
        j["warnings"] = out.warnings;
    for (auto &[k, v] : out.json.items())
        j[k] = v;
    out.json = std::move(j);
    return out;
}

void session_on_port(Session *s, const std::string &port)
{
    auto fd = std::shared_ptr<int>(new int(-1), [](int *p) {
        if (*p >= 0)
            close(*p);
        delete p;
    });
    s->connect = [fd, port](std::string *err) {
        std::string why;
        if (*fd < 0)
            *fd = host_port_open(port, &why);
        if (*fd < 0)
            *err = "no device: " + why;
        return *fd < 0 ? -1 : 0;
    };
    s->transact = [fd](const Session &self, int code, const std::vector<unsigned char> &args,
                       const std::vector<unsigned char> *payload, Reply *r, std::string *err) {
        return host_transact(*fd, self.link, code, fresh_tag(), args, payload, self.timeout_ms, r, err);
    };
}
