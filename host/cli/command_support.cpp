#include "cli/command_support.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "base/outside_text.h"

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void sleep_keeping(Session &s, Clock::time_point until)
{
    for (;;) {
        // Runs before the time is looked at, so keep is called at least once, even when until has
        // already passed.
        if (s.keep)
            s.keep();
        auto now = Clock::now();
        if (now >= until || link_stop_signal() != 0)
            return;
        // Short steps: a SIGINT or SIGTERM ends the wait within 20 ms.
        std::this_thread::sleep_until(std::min(until, now + std::chrono::milliseconds(20)));
    }
}

uint32_t fresh_tag()
{
    // The odd multiplier gives each process id its own starting point modulo 2^32, so that two
    // lcdctl processes running together don't begin with the same tag.
    static uint32_t n = static_cast<uint32_t>(getpid()) * 2654435761u;
    return ++n;
}

void fail(Outcome *out, const std::string &why, int status)
{
    out->status = status;
    out->error = why;
}

namespace {

// Why a device stays silent, for a time-out message.
const char *const silent_causes =
    "a wrong --key or --marker, another kind of device on this port, or the device rebooting";

}  // namespace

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
    // A reply with another status is a failure without a "failure" entry in the JSON. For discard
    // the status is left in *r for the caller to judge.
    if (code != kCmdDiscard && r->status != kStatusOk) {
        fail(out, std::string(name) + ": status " + std::to_string(r->status));
        return false;
    }
    return true;
}

CLI::Validator whole_number(long lo, long hi)
{
    return CLI::Validator(
        [lo, hi](std::string &v) -> std::string {
            char *end = nullptr;
            errno = 0;
            long n = strtol(v.c_str(), &end, 10);
            // Empty text needs its own test because strtol leaves *end at the terminator for it.
            // *end catches "12x", and errno a number too large for a long.
            if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
                return v + " is not a whole number in " + std::to_string(lo) + ".." + std::to_string(hi);
            return "";
        },
        std::to_string(lo) + ".." + std::to_string(hi));
}

void declare_none(CLI::App *, CommandArgs *) {}

void picture_json(const ScreenPicture &p, nlohmann::json *j)
{
    (*j)["file"] = outside_json(p.source);
    (*j)["format"] = p.format;
    (*j)["width"] = p.width;
    (*j)["height"] = p.height;
    (*j)["bytes"] = p.jpeg.size();
    (*j)["as_is"] = p.quality == 0;
    if (p.quality > 0)
        (*j)["quality"] = p.quality;
}

void show_prepared(Session &s, const std::string &path, const ScreenPicture &p, Outcome *out)
{
    Reply r;
    if (!exchange(s, "show", kCmdShowImage, image_args(static_cast<int32_t>(p.jpeg.size())), &p.jpeg, &r, out))
        return;
    // The device answers every picture; the stream was checked here to be one its decoder takes.
    out->text = "show: shown " + outside_text(path) + " (" + p.note + ", " + std::to_string(p.jpeg.size()) + " bytes)\n";
    picture_json(p, &out->json);
    out->json["shown"] = true;
}

