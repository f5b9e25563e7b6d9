// lcdctl's commands that make pictures for the screen: the work of show and stream, built into
// lcdctl's imaging module; their rows and arguments are in picture_rows.cpp.
#include "cli/imaging_module.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <thread>

#include "cli/command_support.h"
#include "pictures/ahead.h"

void run_show(Session &s, const CommandArgs &a, Outcome *out)
{
    ScreenPicture p;
    std::string err;
    if (!prepare_picture(a.path, a.picture, &p, &err)) {
        fail(out, "show: " + err);
        return;
    }
    show_prepared(s, a.path, p, out);
}

namespace {

// What one file (or one pattern frame) of a stream became: its pictures, or why it was skipped.
struct StreamItem {
    std::vector<ScreenPicture> pictures;
    std::string skipped;
};

}  // namespace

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

