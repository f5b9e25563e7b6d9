// What lcdctl's command groups share: the one exchange that turns a link failure into the
// command's outcome, range checks that state their range, and small helpers.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "pictures/picture.h"

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0);
// A tag for a frame, new for each exchange of this process.
uint32_t fresh_tag();
void fail(Outcome *out, const std::string &why, int status = kExitFailure);
// One exchange with the device in the session; on failure *out says why, prefixed by the command.
bool exchange(Session &s, const char *name, int code, const std::vector<unsigned char> &args,
              const std::vector<unsigned char> *payload, Reply *r, Outcome *out);
// Sleeps until the time given; a session that keeps the device's settings (Session::keep) is
// let do so every 200 ms meanwhile.
void sleep_keeping(Session &s, Clock::time_point until);
// Range checks that state the range in their refusal.
CLI::Validator whole_number(long lo, long hi);
// The arguments of a command that takes none.
void declare_none(CLI::App *, CommandArgs *);

// What show and stream say of a picture in their JSON.
void picture_json(const ScreenPicture &p, nlohmann::json *j);
// show's exchange for a prepared picture from path: the device's answer, the line and the JSON.
void show_prepared(Session &s, const std::string &path, const ScreenPicture &p, Outcome *out);
