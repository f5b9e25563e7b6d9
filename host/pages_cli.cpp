/*
 * Turns the arguments of two commands into a theme, a sampler and a paced loop that draws a page,
 * encodes it and hands it to the device through the caller's PagesLink. Arguments, theme and
 * renderer are checked before the link is used, so a mistake there never reaches the device, and
 * drawing a single page does not connect at all. The signal handler and the loop share one flag,
 * stop_signal, which the loop tests before each page and while it waits.
 */
#include "pages_cli.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "link.h"
#include "pages.h"
#include "picture.h"
#include "sources.h"
#include "theme.h"

const char *const kPagesUsage = "pages [THEME] [--fps N] [--seconds S] [--once --out FILE.png]";
// The ranges and defaults named here are written out again in pages_command; change both together.
const char *const kPagesHelp =
    "Draws pages from a theme and shows them at a steady rate: THEME is a built-in theme (clock,\n"
    "system, showcase; default system) or a theme file (see docs/themes.md). Data sources are read\n"
    "once per page; a source this machine lacks shows a dash. A theme that names a rotation turns\n"
    "the screen first.\n"
    "  --fps N          pages per second, 1..30 (default 2)\n"
    "  --seconds S      stop after S seconds (default: until interrupted)\n"
    "  --once --out F   draw one page into the PNG file F and send nothing\n"
    "  --proc DIR, --sys DIR   read the sources from another tree (for theme authors and tests)";
const char *const kSourcesUsage = "sources";
const char *const kSourcesHelp =
    "Lists the data sources this machine offers to the pages' themes, with their values now, and\n"
    "the mount points that disk sources can name.";

namespace {

std::atomic<int> stop_signal{0};  // set by SIGINT / SIGTERM while pages run

// Only stores the signal number: the loop ends by itself, so the summary is still printed and the
// old handlers are put back.
void on_signal(int sig)
{
    stop_signal = sig;
}

// Returns the exit status as well as printing, so that a caller can leave with it in one
// statement.
int fail(const std::string &what)
{
    fprintf(stderr, "lcdctl: pages: %s\n", what.c_str());
    return 1;
}

int usage_error(const std::string &what)
{
    fprintf(stderr, "lcdctl: pages: %s (see lcdctl help pages)\n", what.c_str());
    return 2;
}

bool parse_long(const std::string &s, long lo, long hi, long *out)
{
    char *end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so it is zeroed
    // first.
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    // The number must reach the terminator, so 5x is refused. An empty string needs its own test,
    // because strtol stops at once with *end already the terminator. On failure *out keeps the
    // caller's default.
    if (s.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int pages_command(const std::vector<std::string> &args, const PagesLink &link)
{
    std::string theme_name, out;
    long fps = 2, seconds = -1;
    bool once = false;
    SourceRoots roots;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // Takes the argument after the option and moves i past it, so that the loop does not read
        // the number as a theme name.
        auto value = [&](long lo, long hi, long *v) {
            return i + 1 < args.size() && parse_long(args[++i], lo, hi, v);
        };
        if (a == "--fps") {
            if (!value(1, 30, &fps))
                return usage_error("--fps takes pages per second, 1..30");
        } else if (a == "--seconds") {
            if (!value(1, 86400 * 365, &seconds))
                return usage_error("--seconds takes a whole number of seconds, 1 or more");
        } else if (a == "--once") {
            once = true;
        } else if (a == "--out" || a == "--proc" || a == "--sys") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return usage_error(a + " needs a value");
            (a == "--out" ? out : a == "--proc" ? roots.proc : roots.sys) = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else if (theme_name.empty()) {
            theme_name = a;
        } else {
            return usage_error("one theme at a time, not also " + a);
        }
    }
    // True when exactly one of the two was given.
    if (once != !out.empty())
        return usage_error("--once and --out FILE.png go together");
    if (once && seconds >= 0)
        return usage_error("--once draws one page; --seconds is for a run of pages");
    if (theme_name.empty())
        theme_name = "system";

    Theme theme;
    std::string err;
    if (!load_theme(theme_name, &theme, &err))
        return fail(err);
    PageRenderer page;
    if (!page.open(theme, &err))
        return fail(err);
    Sampler sampler(roots);
    for (const std::string &m : page.mounts())
        sampler.watch_mount(m);
    // Rates need two samples: the first only sets the counters.
    sampler.sample();

    std::vector<unsigned char> rgb;
    if (once) {
        // The pause lets the counters move, so that the rates on this single page cover a quarter
        // of a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        page.draw(sampler.sample(), &rgb);
        if (!page.write_png(out, &err))
            return fail(err);
        printf("pages: %s drawn into %s\n", theme.name.c_str(), out.c_str());
        return 0;
    }

    if (link.connect(&err) != 0)
        return fail(err);
    if (theme.rotation_set && link.rotate(theme.rotation, &err) != 0)
        return fail("rotation " + std::to_string(theme.rotation) + ": " + err);

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    struct sigaction old_int, old_term;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);

    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::nanoseconds(1000000000L / fps);
    auto t0 = Clock::now(), next = t0;
    bool tty = isatty(1);
    long sent = 0;
    int status = 0;
    while (stop_signal == 0 && (seconds < 0 || seconds_since(t0) < seconds)) {
        page.draw(sampler.sample(), &rgb);
        std::vector<unsigned char> jpeg;
        if (encode_fitting_jpeg(rgb, kPayloadLen, &jpeg, &err) < 0 || link.show(jpeg, &err) != 0) {
            if (tty)
                printf("\n");
            status = fail("page " + std::to_string(sent + 1) + ": " + err);
            break;
        }
        sent++;
        if (tty) {
            printf("\rpages %ld  %.1f s ", sent, seconds_since(t0));
            fflush(stdout);
        }
        // A page that took longer than its period is not made up for: the next one comes now.
        next += period;
        auto now = Clock::now();
        if (next < now)
            next = now;
        // The wait ends at the next page or at the end of the run, whichever is first. With
        // --seconds 1 at 2 pages a second, quick pages go out at 0 and 0.5 s; both limits then
        // fall at 1 s, so two are sent.
        auto end = seconds < 0 ? Clock::time_point::max() : t0 + std::chrono::seconds(seconds);
        // Sleeps at most 50 ms at a time so that a signal is noticed soon. Should the deadline
        // pass between the test and the subtraction, the duration is not positive and sleep_for
        // returns at once.
        while (stop_signal == 0 && Clock::now() < std::min(next, end))
            std::this_thread::sleep_for(std::min<Clock::duration>(std::min(next, end) - Clock::now(),
                                                                  std::chrono::milliseconds(50)));
        if (Clock::now() >= end)
            break;
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    double el = seconds_since(t0);
    if (tty && status == 0)
        printf("\n");
    // Printed after a failed page or a signal too; sent counts only pages that link.show accepted.
    printf("pages: %ld pages of %s in %.2f s (%.2f pages/s)\n", sent, theme.name.c_str(), el, el > 0 ? sent / el : 0.0);
    return status;
}

int sources_command(const std::vector<std::string> &args)
{
    SourceRoots roots;
    for (size_t i = 0; i < args.size(); i++) {
        if ((args[i] == "--proc" || args[i] == "--sys") && i + 1 < args.size()) {
            (args[i] == "--proc" ? roots.proc : roots.sys) = args[i + 1];
            i++;
        } else {
            fprintf(stderr, "lcdctl: sources: unexpected %s (see lcdctl help sources)\n", args[i].c_str());
            return 2;
        }
    }
    // Read after the options, so that --proc counts wherever it stands.
    std::vector<std::string> mounts = machine_mounts(roots.proc);
    Sampler sampler(roots);
    for (const std::string &m : mounts)
        sampler.watch_mount(m);
    sampler.sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    fputs(sources_text(sampler.sample(), mounts).c_str(), stdout);
    return 0;
}
