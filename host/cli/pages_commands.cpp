#include "cli/command_rows.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <thread>

#include "cli/command_support.h"
#include "device/link.h"
#include "pages/pages.h"
#include "pictures/picture.h"
#include "pages/sources.h"
#include "pages/theme.h"

const char *const kPagesUsage = "pages [THEME] [--fps N] [--seconds S] [--once --out FILE.png]";
const char *const kPagesHelp =
    "Draws pages from a theme and shows them at a steady rate: THEME is a built-in theme (clock,\n"
    "system, showcase; default system) or a theme file (see docs/themes.md). Data sources are read\n"
    "once per page; a source this machine lacks shows a dash. A theme that names a rotation turns\n"
    "the screen first. A device that restarts or whose port vanishes is waited for (without limit,\n"
    "or --wait SECONDS each time), given back its rotation and backlight, and the pages go on; a\n"
    "page unanswered for 5 s (or --timeout) counts as the device gone.\n"
    "  --fps N          pages per second, above 0 up to 30 (default 2)\n"
    "  --seconds S      stop after S seconds (default: until interrupted; Ctrl-C or SIGTERM ends\n"
    "                   after the page on its way, with the summary line)\n"
    "  --once --out F   draw one page into the PNG file F and send nothing\n"
    "  --proc DIR, --sys DIR   read the sources from another tree (for theme authors and tests)";
const char *const kSourcesUsage = "sources";
const char *const kSourcesHelp =
    "Lists the data sources this machine offers to the pages' themes, with their values now, and\n"
    "the mount points that disk sources can name.";

namespace {

// One exchange through the session. Returns true, or false with the reason in *err.
bool send(Session &s, int code, const std::vector<unsigned char> &args, const std::vector<unsigned char> *payload,
          std::string *err)
{
    if (s.connect && s.connect(err) != 0)
        return false;
    Reply r;
    if (s.transact(s, code, args, payload, &r, err) != kTransactOk)
        return false;
    if (r.status != kStatusOk) {
        *err = "status " + std::to_string(r.status);
        return false;
    }
    return true;
}

SourceRoots roots_of(const CommandArgs &a)
{
    SourceRoots roots;
    if (!a.proc_root.empty())
        roots.proc = a.proc_root;
    if (!a.sys_root.empty())
        roots.sys = a.sys_root;
    return roots;
}

void declare_roots(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("--proc", a->proc_root)->check(CLI::ExistingDirectory);
    sub->add_option("--sys", a->sys_root)->check(CLI::ExistingDirectory);
}

}  // namespace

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

void run_pages(Session &s, const CommandArgs &a, Outcome *out)
{
    std::string name = a.path.empty() ? "system" : a.path;
    Theme theme;
    std::string err;
    PageRenderer page;
    if (!load_theme(name, &theme, &err) || !page.open(theme, &err)) {
        fail(out, "pages: " + err);
        return;
    }
    out->json["theme"] = theme.name;
    Sampler sampler(roots_of(a));
    for (const std::string &m : page.mounts())
        sampler.watch_mount(m);
    // Rates need two samples: the first only sets the counters.
    sampler.sample();

    std::vector<unsigned char> rgb;
    if (a.once) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        page.draw(sampler.sample(), &rgb);
        if (!page.write_png(a.target, &err)) {
            fail(out, "pages: " + err);
            return;
        }
        out->text = "pages: " + theme.name + " drawn into " + a.target + "\n";
        out->json["file"] = a.target;
        return;
    }

    // A status panel outlives the device's restarts and replugs.
    s.reconnect = true;
    if (!s.timeout_given)
        s.timeout_ms = 5000;
    if (theme.rotation_set &&
        !send(s, kCmdRotation, byte_arg(theme.rotation / 90), nullptr, &err)) {
        fail(out, "pages: rotation " + std::to_string(theme.rotation) + ": " + err);
        return;
    }

    // The first SIGINT or SIGTERM ends the pages after the page on its way; a second one (say
    // while the pages wait for a device that does not come back) ends lcdctl at once.
    LinkSoftStop soft_stop;

    double fps = a.fps > 0 ? a.fps : 2;
    const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 / fps));
    const auto t0 = Clock::now();
    const auto end = a.seconds < 0 ? Clock::time_point::max() : t0 + std::chrono::seconds(a.seconds);
    long sent = 0;
    size_t bytes = 0;

    // The next page is drawn and encoded on its own thread while the page before is on the
    // link. Its sample is taken at its time, or later when the link has not yet taken the page
    // before: never early.
    struct Drawn {
        std::vector<unsigned char> jpeg;
        std::string err;
    };
    std::mutex m;
    std::condition_variable cv;
    bool full = false, done = false, quit = false;
    Drawn slot;
    std::exception_ptr painter_failed;  // what the painter threw, thrown again once it was joined
    std::thread painter([&] {
        auto next = t0;
        std::vector<unsigned char> pixels;
        try {
            for (;;) {
                while (link_stop_signal() == 0 && Clock::now() < std::min(next, end)) {
                    std::unique_lock<std::mutex> l(m);
                    if (quit)
                        break;
                    cv.wait_for(l, std::min<Clock::duration>(std::min(next, end) - Clock::now(),
                                                             std::chrono::milliseconds(50)));
                }
                std::unique_lock<std::mutex> l(m);
                while (!quit && full && link_stop_signal() == 0)
                    cv.wait_for(l, std::chrono::milliseconds(50));
                if (quit || link_stop_signal() != 0 || Clock::now() >= end)
                    break;
                l.unlock();
                Drawn d;
                page.draw(sampler.sample(), &pixels);
                if (encode_fitting_jpeg(pixels, kPayloadLen, &d.jpeg, &d.err) >= 0)
                    d.err.clear();
                l.lock();
                slot = std::move(d);
                full = true;
                cv.notify_all();
                l.unlock();
                // A page later than its time is not made up for: the next one follows at once.
                next = std::max(next + period, Clock::now());
            }
        } catch (...) {
            painter_failed = std::current_exception();
        }
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_all();
    });
    auto stop_painter = [&] {
        {
            std::lock_guard<std::mutex> l(m);
            quit = true;
            cv.notify_all();
        }
        painter.join();
    };
    try {
        for (;;) {
            Drawn d;
            {
                std::unique_lock<std::mutex> l(m);
                while (!full && !done)
                    cv.wait_for(l, std::chrono::milliseconds(50));
                if (!full)
                    break;
                d = std::move(slot);
                full = false;
                cv.notify_all();
            }
            if (!d.err.empty() ||
                !send(s, kCmdShowImage, image_args(static_cast<int32_t>(d.jpeg.size())), &d.jpeg, &err)) {
                fail(out, "pages: page " + std::to_string(sent + 1) + ": " + (d.err.empty() ? err : d.err));
                break;
            }
            sent++;
            bytes += d.jpeg.size();
            double el = seconds_since(t0);
            if (s.json_lines && s.event)
                s.event({{"page", sent}, {"bytes", d.jpeg.size()}, {"seconds", el}});
            if (s.progress) {
                char line[96];
                snprintf(line, sizeof line, "pages %ld  %.1f pages/s  %.1f s elapsed ", sent, el > 0 ? sent / el : 0.0,
                         el);
                s.progress(line);
            }
        }
    } catch (...) {
        stop_painter();
        throw;
    }
    stop_painter();
    if (painter_failed)
        std::rethrow_exception(painter_failed);
    double el = seconds_since(t0);
    int back = s.comebacks ? s.comebacks() : 0;
    std::string again = back == 0 ? "" : ", the device came back " + std::to_string(back) + (back == 1 ? " time" : " times");
    char line[320];
    snprintf(line, sizeof line, "pages: %ld pages of %s in %.2f s (%.2f pages/s, %.0f KiB of JPEG each%s)\n", sent,
             theme.name.c_str(), el, el > 0 ? sent / el : 0.0, sent > 0 ? bytes / 1024.0 / sent : 0.0, again.c_str());
    if (out->status == kExitOk)
        out->text = line;
    out->json["pages"] = sent;
    out->json["seconds"] = el;
    out->json["came_back"] = back;
    if (int sig = link_stop_signal())
        out->json["stopped_by"] = sig == SIGINT ? "SIGINT" : "SIGTERM";
}

void declare_sources(CLI::App *sub, CommandArgs *a)
{
    declare_roots(sub, a);
}

void run_sources(Session &, const CommandArgs &a, Outcome *out)
{
    SourceRoots roots = roots_of(a);
    std::vector<std::string> mounts = machine_mounts(roots.proc);
    Sampler sampler(roots);
    for (const std::string &m : mounts)
        sampler.watch_mount(m);
    sampler.sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Sample now = sampler.sample();
    out->text = sources_text(now, mounts);
    nlohmann::json values = nlohmann::json::object();
    for (const auto &[k, v] : now.values)
        if (k != "page.count")
            values[k] = v;
    out->json["sources"] = values;
    out->json["mounts"] = mounts;
}

const Subcommand kPagesCommand = {"pages", kPagesUsage, kPagesHelp, true, declare_pages, run_pages};

const Subcommand kSourcesCommand = {"sources", kSourcesUsage, kSourcesHelp, false, declare_sources, run_sources};
