// lcdctl's commands that make pictures for the screen: the work of show and stream, built into
// lcdctl's imaging module; their rows and arguments are in picture_rows.cpp.
#include "cli/imaging_module.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "base/outside_text.h"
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
    if (!p.warning.empty()) {
        out->warnings.push_back("show: " + p.warning);
        if (s.warn)
            s.warn(out->warnings.back());
    }
    show_prepared(s, p.source, p, out);
}

namespace {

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
constexpr size_t kMostAheadBytes = size_t(64) << 20;  // pictures made ahead and not yet sent

// The entries of dir by name, hidden ones left out; with recursive each subfolder's in its place
// (one reached again through a link, or deeper than kMostFolderDepth, is left out). Without
// recursive a subfolder stays in the list, to be skipped with its reason.
bool list_folder(const std::string &dir, bool recursive, int depth, std::set<std::pair<dev_t, ino_t>> *seen,
                 std::vector<StreamFile> *files, std::string *err)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        *err = outside_text(dir) + ": " + strerror(errno);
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
        *err = outside_text(path) + ": " + strerror(errno);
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
            fail(out_, "stream: no pictures in " + outside_text(a_.path));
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
            return std::to_string(passes_) + (passes_ == 1 ? " pass" : " passes") + " through " + outside_text(a_.path);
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
            // A photo frame's folder that goes away once it ran (a share unmounted, a stick
            // pulled, the folder removed) is waited for as an emptied one; said once each time.
            if (!a_.loop || passes_ == 0) {
                fail(out_, "stream: " + err);
                failed_ = true;
                return false;
            }
            files->clear();
            if (!away_) {
                const std::string name = outside_text(a_.path);
                if (err.compare(0, name.size() + 2, name + ": ") == 0)
                    err.erase(0, name.size() + 2);
                tell("stream: waiting for " + name + " to come back (" + err + ")");
                away_ = true;
            }
        } else if (away_) {
            tell("stream: " + outside_text(a_.path) + " is back");
            away_ = false;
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
        // What waits to be sent is bounded in bytes beside the budget of what is being decoded
        // (pictures/budget.h): an animation of a thousand frames holds a thousand JPEGs.
        auto bytes_of = [](const StreamItem &item) {
            size_t n = sizeof item + item.skipped.size();
            for (const ScreenPicture &p : item.pictures)
                n += sizeof p + p.jpeg.size() + p.note.size() + p.source.size() + p.warning.size();
            return n;
        };
        pass->queue = std::make_unique<AheadQueue<StreamItem>>(pass->items, make, workers, 2 * workers, bytes_of,
                                                               kMostAheadBytes);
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
            // The files of a folder that has just gone need no word each.
            struct stat st;
            if (!a_.loop || stat(a_.path.c_str(), &st) == 0)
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
        if (told_.insert(line).second)
            tell(line);
    }

    void tell(const std::string &line)
    {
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
    bool away_ = false;  // with --loop: the folder could not be read at the last pass
    std::vector<ScreenPicture> kept_;    // without --loop: the set so far
    size_t sent_ = 0;                    // without --loop: pictures given
    std::vector<ScreenPicture> current_;  // with --loop: the frames of the file being sent
    size_t at_ = 0;
    std::set<std::string> told_;
};

}  // namespace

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
    // The first SIGINT or SIGTERM ends the stream once the picture on the link was answered, with
    // its summary; a second one (say while --reconnect waits for a device) ends lcdctl at once.
    LinkSoftStop soft_stop;
    auto t0 = Clock::now();
    auto next = t0;
    long sent = 0;
    size_t bytes = 0;
    while ((frames < 0 || sent < frames) && (a.seconds < 0 || seconds_since(t0) < a.seconds) &&
           link_stop_signal() == 0) {
        const ScreenPicture *picture = walk.next(
            [&] { return link_stop_signal() != 0 || (a.seconds >= 0 && seconds_since(t0) >= a.seconds); });
        if (picture == nullptr) {
            if (out->status != kExitOk)
                return;
            break;
        }
        const ScreenPicture &p = *picture;
        // A picture that was still being prepared keeps its whole time on the screen.
        next = std::max(next, Clock::now());
        sleep_keeping(s, next);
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
    std::string of_set = walk.summary(&out->json);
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
}
