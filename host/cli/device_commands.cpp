// lcdctl's commands that set and ask the device, move files, power it and reach it: every row
// of the table that needs no pictures or pages.
#include "cli/command_rows.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/file_read.h"
#include "base/outside_text.h"
#include "cli/command_support.h"
#include "cli/imaging_module.h"
#include "device/connection.h"
#include "device/device_settings.h"
#include "device/devices.h"
#include "device/serve.h"
#include "device/custom_values.h"

namespace {

// The default goes into number before the option is declared, since CLI11 leaves the variable
// alone when the argument is absent. Without it run_ack would send the -1 that CommandArgs starts
// with.
void declare_ack(CLI::App *sub, CommandArgs *a)
{
    a->number = kCmdAck;
    sub->add_option("code", a->number)->check(whole_number(0, 255));
}

void declare_rotate(CLI::App *sub, CommandArgs *a)
{
    // Without degrees, the configuration file's rotation.
    CLI::Option *degrees = sub->add_option("degrees", a->number)->check(whole_number(-100000, 100000));
    // A configuration file that was refused may have given them: its own error is said instead.
    if (a->config_rotation < 0 && !a->config_unreadable)
        degrees->required();
    sub->add_flag("--raw", a->raw);
    sub->final_callback([a, degrees] {
        if (degrees->count() == 0 && a->config_unreadable)
            return;
        if (degrees->count() == 0) {
            if (a->raw)
                throw CLI::ValidationError("degrees", "--raw needs a code; the configured rotation is in degrees");
            a->number = a->config_rotation;
        }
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
    // Without a level, the configuration file's brightness.
    CLI::Option *level = sub->add_option("level", a->number)->check(whole_number(0, 100));
    if (a->config_brightness < 0 && !a->config_unreadable)
        level->required();
    sub->final_callback([a, level] {
        if (level->count() == 0)
            a->number = a->config_brightness;
    });
}

// Required, so run_fps never sees the initial -1, and limited to what one byte holds.
void declare_rate(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("rate", a->number)->required()->check(whole_number(0, 255));
}

void declare_upload(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("local", a->path)->required();
    sub->add_option("remote", a->target)->required();
}

void run_version(Session &s, const CommandArgs &, Outcome *out)
{
    Reply r;
    if (!exchange(s, "version", kCmdVersion, {}, nullptr, &r, out))
        return;
    const std::string v = reply_text(r);
    out->text = "version: " + outside_text(v) + "\n";
    out->json["version"] = outside_json(v);
}

void run_ack(Session &s, const CommandArgs &a, Outcome *out)
{
    Reply r;
    if (!exchange(s, "ack", static_cast<int>(a.number), {}, nullptr, &r, out))
        return;
    out->text = "ack: answered (code " + std::to_string(a.number) + ")\n";
    out->json["code"] = a.number;
}

// Turns the argument into the device's code. Degrees are divided by 90, so 270 is sent as 3, while
// a raw number goes out unchanged.
void run_rotate(Session &s, const CommandArgs &a, Outcome *out)
{
    int code = static_cast<int>(a.number);
    if (!a.raw)
        code = static_cast<int>(a.number / 90);
    Reply r;
    if (!exchange(s, "rotate", kCmdRotation, byte_arg(code), nullptr, &r, out))
        return;
    // Worked back from the code so that both forms report the same way: code 2 gives 180 degrees,
    // and a raw 7, which the device treats as upright, gives 0.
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
    // The name is bounded by the frame: shown whole, however it escapes.
    out->text = "upload: sent " + std::to_string(data.size()) + " bytes for " + outside_text(a.target, 4 * longest) +
                "; the device answers without saying whether it stored them\n";
    out->json["bytes"] = data.size();
    out->json["remote"] = outside_json(a.target, longest);
    out->json["stored"] = nullptr;
}

// Passes an empty payload vector where commands without a block pass nullptr; it is the block that
// the device reads and throws away. Success means only that it was sent.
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
    // Only "no reply" and "hung up" fit a device that took the command and went away. Other
    // failures, such as "no device", are passed on whole as the command's result. value() gives ""
    // if the key is missing, which falls in that second group.
    std::string t = tried.json.value("failure", "");
    if (t == "no reply" || t == "hung up") {
        out->text = std::string(name) + ": sent; no reply came, as when the device goes down at once\n";
        out->json["answered"] = false;
        return;
    }
    *out = tried;
}

// --wait may stand alone: expected(0, 1) makes its number optional and the default string then
// supplies 0. Without the option wait_seconds keeps its -1, and run_reboot does not wait.
void declare_reboot(CLI::App *sub, CommandArgs *a)
{
    sub->add_option("--wait", a->wait_seconds)->expected(0, 1)->default_str("0")->check(whole_number(0, 86400));
}

void run_reboot(Session &s, const CommandArgs &a, Outcome *out)
{
    run_power(s, "reboot", kCmdReboot, out);
    // A missing reply leaves status at kExitOk, so waiting goes on in that case too; only a real
    // failure of the exchange stops here.
    if (out->status != kExitOk || a.wait_seconds < 0 || !s.wait_restart)
        return;
    // An explicit number wins, then the global --wait, then one minute. --wait 30 gives 30000 ms;
    // a bare --wait after a global --wait of 10 s gives 10000. The upper limit of 86400 s makes
    // 86400000 ms, which still fits an int.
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

// --fps depends on --pages on the command line, so pages named through the environment run with
// fps at 0, the default rate.
void declare_serve(CLI::App *sub, CommandArgs *a)
{
    auto *pages = sub->add_option("--pages", a->path);
    sub->add_option("--fps", a->fps)->needs(pages)->check(CLI::Validator(
        [](std::string &v) -> std::string {
            char *end = nullptr;
            double f = strtod(v.c_str(), &end);
            // strtod stops at the first character it cannot use, so "2x" fails on *end. The range
            // is written as a negated condition so that "nan", for which both comparisons are
            // false, is refused as well; 30 itself is accepted.
            if (v.empty() || *end != '\0' || !(f > 0 && f <= 30))
                return v + " is not a rate in 0..30 pages per second (above 0)";
            return "";
        },
        "0..30"));
}

void run_serve(Session &s, const CommandArgs &a, Outcome *out)
{
    ServeOptions o;
    std::string err;
    // The pages: --pages THEME, else LCDCTL_SERVE_PAGES (as the systemd unit sets it).
    const char *env_pages = getenv("LCDCTL_SERVE_PAGES");
    const std::string pages = !a.path.empty() ? a.path : env_pages != nullptr ? env_pages : "";
    // The custom values that clients set (lcdctl set): the service keeps them, its pages show them.
    o.values = std::make_shared<CustomValues>();
    o.pictures.values = o.values;
    if (!pages.empty()) {
        const ImagingModule *m = imaging_module(&err);
        if (m == nullptr || !m->serve_pages(pages, a.fps, &o.pictures, &err)) {
            fail(out, "serve: --pages: " + err);
            return;
        }
    }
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
            err = outside_text(s.port) + ": " + strerror(errno);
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
    // The configuration file's rotation and brightness, for a display with nothing kept.
    o.default_rotation = a.config_rotation >= 0 ? a.config_rotation / 90 : -1;
    o.default_brightness = a.config_brightness;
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

void declare_list(CLI::App *sub, CommandArgs *a)
{
    sub->add_flag("--all", a->all);
}

// The service that serves the display on port, if one runs: 1 with *st, else 0.
int service_for(const std::string &port, ServiceState *st)
{
    ConnectionOptions co;
    co.port = port;
    co.port_explicit = true;
    std::string ignored;
    return connection_service_state(co, st, &ignored) == 1 ? 1 : 0;
}

void run_list(Session &, const CommandArgs &a, Outcome *out)
{
    std::vector<Skipped> skipped;
    std::vector<Candidate> all = find_candidates(sysfs_root(), proc_root(), &skipped);
    out->json["devices"] = nlohmann::json::array();
    out->json["skipped"] = nlohmann::json::array();
    for (size_t i = 0; i < all.size(); i++) {
        const Candidate &c = all[i];
        // Folders, sysfs and USB strings are anyone's bytes.
        nlohmann::json j = {{"index", i}, {"port", outside_json(c.port)}, {"kind", c.kind}, {"where", outside_json(c.where)},
                            {"identity", outside_json(c.identity)}, {"serial", outside_json(c.serial)}};
        const std::string port = outside_text(c.port), number = std::to_string(i);
        const std::string indent(number.size() + 2, ' ');
        if (c.kind == "usb") {
            j["vendor"] = outside_json(c.vendor);
            j["product"] = outside_json(c.product);
            out->text += number + "  usb        " + port + "  vendor " + outside_text(c.vendor) + ", product " +
                         outside_text(c.product) + (c.serial.empty() ? "" : ", serial " + outside_text(c.serial)) + "\n";
        } else {
            out->text += number + "  simulator  " + port + "  (device root " + outside_text(c.where) + ")\n";
        }
        ServiceState st;
        const bool served = service_for(c.port, &st) == 1;
        j["service"] = served ? nlohmann::json{{"running", true}, {"pid", st.pid}, {"socket", outside_json(st.socket)}}
                              : nlohmann::json{{"running", false}};
        out->text += indent + "identity " + outside_text(c.identity) +
                     (c.kind == "simulator" && !c.serial.empty() ? ", serial " + outside_text(c.serial) : "") + "; " +
                     (served ? "served by lcdctl serve (pid " + std::to_string(st.pid) + ")" : "no service") + "\n";
        out->json["devices"].push_back(j);
    }
    if (all.empty())
        out->text = "list: no simulator running (./lcdsim-root, ., lcdsim processes) and no USB serial port "
                    "(/dev/ttyACM*)\n";
    size_t others = 0;
    for (const Skipped &k : skipped) {
        nlohmann::json j = {{"port", outside_json(k.port)}, {"kind", "simulator"}, {"folder", outside_json(k.folder)},
                            {"why", k.why}, {"other_user", k.other_user}};
        j["pid"] = k.pid > 0 ? nlohmann::json(k.pid) : nlohmann::json(nullptr);
        out->json["skipped"].push_back(j);
        // Another user's simulators are none of this user's business: counted, not each named.
        if (k.other_user && !a.all) {
            others++;
            continue;
        }
        std::string pid = k.pid > 0 ? "pid " + std::to_string(k.pid) : "";
        out->text += "skipped    " + (k.port.empty() ? pid : outside_text(k.port) + (pid.empty() ? "" : "  " + pid)) +
                     ": " + k.why + "\n";
    }
    out->json["other_users_skipped"] = std::count_if(skipped.begin(), skipped.end(), [](const Skipped &k) { return k.other_user; });
    if (others > 0)
        out->text += std::to_string(others) + (others == 1 ? " simulator of another user" : " simulators of other users") +
                     " skipped; `list --all` shows them\n";
}

// One display's block of status: the device on port ("" when none was found, why_none saying
// why), the service's state as found for it, what is kept, and the answer through s. Returns
// whether the device answered.
bool status_block(Session &s, const std::string &port, const std::string &why_none, int service,
                  const ServiceState &st, const std::string &service_err, std::string *text, nlohmann::json *j,
                  std::vector<std::string> *warnings)
{
    nlohmann::json device = {{"found", false}};
    if (port.empty()) {
        *text += "device:   none found: " + why_none + "\n";
        device["why"] = why_none;
    } else {
        DisplayId id = display_id(port);
        const bool here = access(port.c_str(), F_OK) == 0;
        const std::string shown = outside_text(port);
        *text += "device:   " + shown + (id.text == shown ? "" : " (" + id.text + ")") + (here ? "" : ", not there now") +
                 "\n";
        device = {{"found", here}, {"port", outside_json(port)}, {"kind", id.kind}, {"identity", id.text}, {"key", id.key}};
    }
    (*j)["device"] = device;

    nlohmann::json sj = {{"running", service == 1}};
    if (service == 1) {
        *text += "service:  running (pid " + std::to_string(st.pid) + ") on " + outside_text(st.socket) + " for " +
                 outside_text(st.port) + "; the device " + (st.connected ? "answers it" : "is away") + ", found " +
                 std::to_string(st.generation) + (st.generation == 1 ? " time" : " times") + "\n";
        sj.update({{"socket", outside_json(st.socket)}, {"pid", st.pid}, {"port", outside_json(st.port)},
                   {"connected", st.connected}, {"found_times", st.generation}});
    } else {
        *text += "service:  not running" + (service < 0 ? " (" + service_err + ")" : std::string()) + "\n";
        if (service < 0)
            sj["why"] = service_err;
    }
    (*j)["service"] = sj;

    nlohmann::json kept = nullptr;
    if (!port.empty()) {
        DeviceSettings k;
        std::string err;
        if (settings_load(port, &k, &err) != 0)
            warnings->push_back("status: the kept settings cannot be read: " + err);
        // A service's own are the newest: a picture reaches the disk a little later.
        std::string described = service == 1 ? st.settings : settings_describe(k);
        *text += "kept:     " + described + "\n";
        static const int degrees[] = {0, 90, 180, 270};
        kept = {{"text", described},
                {"rotation", k.rotation < 0 ? nlohmann::json(nullptr) : nlohmann::json(k.rotation < 4 ? degrees[k.rotation] : 0)},
                {"brightness", k.brightness < 0 ? nlohmann::json(nullptr) : nlohmann::json(k.brightness)},
                {"picture_bytes", k.picture.empty() ? nlohmann::json(nullptr) : nlohmann::json(k.picture.size())}};
    }
    (*j)["kept"] = kept;

    nlohmann::json answer = {{"answered", false}};
    bool answered = false;
    if (port.empty() && service != 1) {
        *text += "answer:   none (no device)\n";
        answer["why"] = "no device";
    } else {
        if (!s.timeout_given)
            s.timeout_ms = 3000;
        Reply r;
        Outcome asked;
        if (exchange(s, "status", kCmdVersion, {}, nullptr, &r, &asked)) {
            *text += "answer:   version " + outside_text(reply_text(r)) + "\n";
            answer = {{"answered", true}, {"version", outside_json(reply_text(r))}};
            answered = true;
        } else {
            std::string why = asked.error.rfind("status: ", 0) == 0 ? asked.error.substr(8) : asked.error;
            *text += "answer:   none (" + why + ")\n";
            answer["why"] = why;
        }
    }
    (*j)["answer"] = answer;
    return answered;
}

struct Shown {
    std::string port;
    bool simulator = false;
};

// Every display there is when none is chosen: the candidates, then those that only a service
// knows (one waiting for its display, say), each once.
std::vector<Shown> every_display()
{
    std::vector<Shown> all;
    std::vector<std::string> keys;
    for (const Candidate &c : find_candidates(sysfs_root(), proc_root())) {
        all.push_back({c.port, c.kind == "simulator"});
        keys.push_back(display_id(c.port).key);
    }
    for (const std::string &socket : serve_sockets()) {
        ConnectionOptions co;
        co.socket = socket;
        ServiceState st;
        std::string ignored;
        if (connection_service_state(co, &st, &ignored) != 1 || st.port.empty())
            continue;
        const std::string key = display_id(st.port).key;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            all.push_back({st.port, false});
            keys.push_back(key);
        }
    }
    return all;
}

void run_status(Session &s, const CommandArgs &, Outcome *out)
{
    // The blocks are for a person or a script also when the status is a failure.
    out->text_on_failure = true;
    std::string port = s.port;
    // The device: the port named or chosen, else the one the only service serves.
    ConnectionOptions co;
    co.port = port;
    co.port_explicit = !port.empty();
    co.socket = s.socket;
    ServiceState st;
    std::string service_err;
    int service = connection_service_state(co, &st, &service_err);
    std::vector<Shown> several;
    if (port.empty() && s.socket.empty())
        several = every_display();
    if (port.empty() && service == 1 && several.size() <= 1)
        port = st.port;

    if (port.empty() && s.socket.empty()) {
        if (several.size() > 1) {
            // None chosen among several: a block for each, through a way of its own.
            size_t answering = 0;
            out->json["displays"] = nlohmann::json::array();
            for (size_t i = 0; i < several.size(); i++) {
                Session d;
                d.link = s.link;
                d.timeout_ms = s.timeout_ms;
                d.timeout_given = s.timeout_given;
                d.warn = s.warn;
                ConnectionOptions dc;
                dc.port = several[i].port;
                dc.port_explicit = true;
                dc.port_simulator = several[i].simulator;
                dc.link = s.link;
                session_on_connection(&d, dc);
                ServiceState dst;
                std::string derr;
                int dservice = connection_service_state(dc, &dst, &derr);
                nlohmann::json j = nlohmann::json::object();
                std::string text;
                answering += status_block(d, dc.port, "", dservice, dst, derr, &text, &j, &out->warnings) ? 1 : 0;
                std::string ignored;
                if (d.close)
                    d.close(&ignored);
                out->text += (i == 0 ? "" : "\n") + text;
                out->json["displays"].push_back(j);
            }
            if (answering < several.size())
                fail(out, "status: " + std::to_string(several.size() - answering) + " of " +
                              std::to_string(several.size()) + " displays do not answer");
            return;
        }
    }

    std::string why_none;
    if (port.empty()) {
        std::string ignored;
        choose_default_port(&ignored, &why_none);
    }
    nlohmann::json j = nlohmann::json::object();
    const bool answered = status_block(s, port, why_none, service, st, service_err, &out->text, &j, &out->warnings);
    for (auto &[k, v] : j.items())
        out->json[k] = v;
    out->json["displays"] = nlohmann::json::array({j});
    if (port.empty() && service != 1)
        fail(out, "status: no device");
    else if (!answered)
        fail(out, "status: the device does not answer");
}

}  // namespace

const Subcommand kStatusCommand = {"status", "status",
     "Tells how the display stands, without changing anything: the device (its port and what\n"
     "identifies it, or why none was found), its service (running or not, its socket and pid,\n"
     "whether the device answers it), the settings kept for the display, and the device's answer\n"
     "to a version request now (through the service when one runs; 3 s, or --timeout). With no\n"
     "display chosen and several there, a block for each (\"displays\" in --json). Exits 0 when\n"
     "the device answers (every one of them, with several), else 1.",
     true, declare_none, run_status};

const Subcommand kVersionCommand = {"version", "version", "Prints the device's identity string.", true, declare_none, run_version};

// The default code in this text is written by hand, while declare_ack takes it from kCmdAck, so
// the two must be kept in step.
const Subcommand kAckCommand = {"ack", "ack [CODE]",
     "Sends a frame that is only answered (default code 254). An answer shows that the device\n"
     "is there and deciphers this build's frames.",
     true, declare_ack, run_ack};

const Subcommand kRotateCommand = {"rotate", "rotate 0|90|180|270 [--raw]",
     "Turns the following pictures clockwise. With --raw the number is the device's code\n"
     "(0..255): 1 = 90, 2 = 180, 3 = 270, every other code upright. Without degrees, the\n"
     "configuration file's rotation.",
     true, declare_rotate, run_rotate};

const Subcommand kBrightnessCommand = {"brightness", "brightness 0..100",
     "Sets and remembers the backlight level; without a level, the configuration file's.", true, declare_level,
     run_brightness};

const Subcommand kFpsCommand = {"fps", "fps 0..255", "Sets the frame rate the device logs; the device never paces pictures.", true,
     declare_rate, run_fps};

// The block size here is plain text too; the limit applied is kPayloadLen in run_upload.
const Subcommand kUploadCommand = {"upload", "upload LOCAL REMOTE",
     "Sends the regular file LOCAL for the device to store at REMOTE (e.g. /usr/data/boot.jpg,\n"
     "the boot logo). Files larger than the 101888-byte block, folders and devices are refused\n"
     "before anything is sent; LOCAL is read to its end, so a file of /proc or /sys (whose size\n"
     "says 0) sends what it holds. The device answers every upload alike, also one it could not\n"
     "store (a missing folder, say): lcdctl reports what it sent, not that it was stored.",
     true, declare_upload, run_upload};

const Subcommand kDiscardCommand = {"discard", "discard", "Sends a payload block that the device reads and throws away; no reply comes.", true,
     declare_none, run_discard};

const Subcommand kFanCommand = {"fan", "fan", "Prints the fan controller's last group and position.", true, declare_none, run_fan};

// The order given for SECONDS, and the 60, mirror the choice of wait_ms in run_reboot.
const Subcommand kRebootCommand = {"reboot", "reboot [--wait [SECONDS]]",
     "Reboots the device. Its answer may not come when it goes down at once; that is not an error.\n"
     "With --wait, returns once the device has gone away and answers again, within SECONDS\n"
     "(default the global --wait, else 60).",
     true, declare_reboot, run_reboot};

const Subcommand kHaltCommand = {"halt", "halt", "Halts the device. As for reboot, a missing answer is not an error.", true, declare_none,
     run_halt};

const Subcommand kVideoCommand = {"video", "video", "Starts the video test; the backlight stops following the USB connection.", true,
     declare_none, run_video};

const Subcommand kServeCommand = {"serve", "serve [--pages THEME [--fps N]]",
     "Runs the service that owns the device's port until Ctrl-C or SIGTERM, one line per event.\n"
     "Other lcdctl calls go through it (so `lcdctl show x.jpg` works during a stream), one\n"
     "command at a time; whenever the device comes back after a reboot or a replug it is given\n"
     "back its rotation, backlight and last picture, kept on disk for the next start too. It\n"
     "waits for a device that is not there. Every 3 s it asks the device the state of its\n"
     "application (which the device does not log): when that shows a restart the link did not\n"
     "show (the application started again behind the open port), it gives the device back its\n"
     "rotation, backlight and last picture and logs one line saying when and what it gave. A\n"
     "device without that query is given them again every 30 s instead (the picture when no\n"
     "client sent one for 30 s): within 30 s of such a restart it shows again what it showed.\n"
     "One service serves one display: each listens on a\n"
     "Unix socket of its own that only this user can open, named for the display (its USB ids\n"
     "and serial, a simulator's folder) in $XDG_RUNTIME_DIR/lcdctl/ (without it, in a private\n"
     "folder $TMPDIR/lcdctl-UID-XXXXXX made by the first service and named in\n"
     "$XDG_STATE_HOME/lcdctl/service-folder.HOST), or --socket PATH; lcdctl\n"
     "finds the one for the port it uses, or with no port the only one running. Settings are\n"
     "kept per display too, so a display back under another /dev/ttyACMn finds them again.\n"
     "It takes 32 clients at once; one that has sent nothing for 10 s gives its place to a new\n"
     "client when all are taken (one that never sent a command first). It keeps the custom\n"
     "values that lcdctl set gives it, in memory until it stops, for the pages drawn through it\n"
     "(see lcdctl help set).\n"
     "  --pages THEME    the service shows the pages of THEME itself (see lcdctl help pages),\n"
     "                   else of $LCDCTL_SERVE_PAGES when set; after a restart the device gets a\n"
     "                   page drawn then, not the last picture. Other pictures show between pages.\n"
     "  --fps N          pages per second, above 0 up to 30 (default 2)",
     true, declare_serve, run_serve};

const Subcommand kListCommand = {"list", "list [--all]",
     "Lists every device lcdctl could talk to, numbered: running simulators with their ports,\n"
     "and USB serial ports (/dev/ttyACM*) with vendor, product and serial number; for each its\n"
     "identity (a USB display's ids and serial, a simulator's folder), a simulator's serial\n"
     "(lcdsim --serial), and whether lcdctl serve serves it. --device takes the serial, the\n"
     "identity or the number. Without --port or --device lcdctl takes a simulator in\n"
     "./lcdsim-root or ., else the only one listed. Only this user's own simulators are\n"
     "listed: their folder, lcdsim.pid and serial this user's and writable by no one else, the\n"
     "pid this user's lcdsim running there, host-port a link to a pseudo-terminal of this\n"
     "user's. Others are shown as skipped, with the reason (\"skipped\" in --json); those that\n"
     "run as other users are counted in one line, and shown one by one with --all. --port\n"
     "takes any port as it is.",
     false, declare_list, run_list};
