// lcdctl: speaks the device's command protocol over a serial port, one command per call (or a
// stream of pictures), and prints the reply in readable form.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "link.h"
#include "picture.h"
#include "screenshot.h"
#include "serve.h"
#include "session.h"

namespace {

// What the global options set. The explicit flags tell a given value from a default, even an equal
// one: stream --reconnect shortens the timeout only when timeout_explicit is false, and
// port_explicit stays false when main fills port from default_port.
struct Options {
    std::string port;
    bool port_explicit = false;
    int timeout_ms = 20000;
    bool timeout_explicit = false;
    int wait_ms = 0;
    bool wait_explicit = false;
    std::string socket;
    bool use_service = true;
    LinkSettings link = default_link_settings();
};

struct Sub {
    const char *usage;
    const char *help;
};

// Decides which commands exist: main refuses a name that is not a key here. A new command needs an
// entry here and a branch in main, since a name with an entry alone would fall through to the
// default code, kCmdAck. The map's order is also the order of the list in usage.
const std::map<std::string, Sub> &subcommands()
{
    static const std::map<std::string, Sub> subs = {
        {"version", {"version", "Prints the device's identity string."}},
        {"ack", {"ack [CODE]", "Sends a frame that is only acknowledged (default code 254)."}},
        {"rotate",
         {"rotate 0|90|180|270|CODE",
          "Turns the following pictures clockwise. Values other than 0, 90, 180 and 270 are sent\n"
          "as raw codes: 1 = 90, 2 = 180, 3 = 270, every other code upright."}},
        {"brightness", {"brightness 0..100", "Sets and remembers the backlight level (above 100 counts as 100)."}},
        {"fps", {"fps N", "Sets the frame rate the device logs (0..255); pictures are never paced."}},
        {"show",
         {"show FILE",
          "Shows a picture. A 400x400 JPEG that fits the 101888-byte block is sent as it stands;\n"
          "a PNG or a JPEG of another size is scaled to 400x400 and encoded, lowering the quality\n"
          "until it fits."}},
        {"upload",
         {"upload LOCAL REMOTE",
          "Stores the file LOCAL on the device at REMOTE (e.g. /usr/data/boot.jpg, the boot logo).\n"
          "Files larger than the 101888-byte block are refused before anything is sent."}},
        {"discard", {"discard", "Sends a payload block that the device reads and throws away; no reply comes."}},
        {"fan", {"fan", "Prints the fan controller's last group and position."}},
        {"reboot",
         {"reboot [--wait [SECONDS]]",
          "Reboots the device. With --wait, returns once the device has gone away and answers\n"
          "again (within SECONDS, default the global --wait or 60)."}},
        {"halt", {"halt", "Halts the device."}},
        {"video", {"video", "Starts the video test; the backlight stops following the USB connection."}},
        {"stream",
         {"stream [DIR | --pattern] [--frames N | --seconds S] [--reconnect]",
          "Sends the pictures of DIR in name order (again and again), or a generated animation,\n"
          "each after the device acknowledged the one before, for N pictures (default 100) or S\n"
          "seconds. Shows frames, pictures per second and elapsed time on a terminal and ends with\n"
          "a summary line: what the link and the device achieve end to end.\n"
          "With --reconnect a device that restarts or whose port vanishes is waited for (without\n"
          "limit, or --wait SECONDS each time), given back the rotation and backlight last set\n"
          "through lcdctl, and the stream goes on with the picture it was sending. A picture\n"
          "unanswered for 5 s (or --timeout) counts as the device gone."}},
        {"serve",
         {"serve",
          "Runs the service that owns the device's port: other lcdctl calls go through it (so\n"
          "`lcdctl show x.jpg` works during a stream), and whenever the device comes back after\n"
          "a reboot or a replug it is given back its rotation, backlight and last picture. Listens\n"
          "on a Unix socket only this user can open: --socket PATH, default\n"
          "$XDG_RUNTIME_DIR/lcdctl.sock. Runs until Ctrl-C or SIGTERM; one line per event."}},
        {"screenshot",
         {"screenshot ROOT OUT.png",
          "Writes the screen of a simulated device's root folder as a PNG, with the backlight\n"
          "level applied as a person would see it."}},
    };
    return subs;
}

const char *const usage_head =
    "usage: lcdctl [--port PATH] [--timeout SECONDS] [--wait SECONDS] [--key KEY] [--marker XX,YY] COMMAND [ARGS]\n"
    "\n"
    "Speaks the display device's command protocol over a serial port.\n"
    "\n"
    "commands (lcdctl help COMMAND for more):\n";

const char *const usage_tail =
    "\n"
    "options:\n"
    "  --port PATH          serial port of the device (default: the simulator's port when one\n"
    "                       runs in ./lcdsim-root or in the current folder, else /dev/ttyACM0)\n"
    "  --timeout SECONDS    how long to wait for each reply (default 20)\n"
    "  --wait SECONDS       wait up to SECONDS for the port to appear, for the device to\n"
    "                       answer and for another lcdctl using the port to finish (default:\n"
    "                       no waiting; a port in use fails at once, naming its user)\n"
    "  --socket PATH        the socket of lcdctl serve (default $XDG_RUNTIME_DIR/lcdctl.sock);\n"
    "                       commands go through a service running there, for its device\n"
    "  --no-service         open the port even when a service runs\n"
    "  --key KEY            link key of another build (8 characters)\n"
    "  --marker XX,YY       frame marker bytes of another build, in hex\n"
    "  --help               this text\n"
    "\n"
    "Exit status 0 when the device answered with status 200, 1 with a one-line reason otherwise.\n";

void usage(FILE *f)
{
    fputs(usage_head, f);
    for (const auto &[name, sub] : subcommands())
        fprintf(f, "  %s\n", sub.usage);
    fputs(usage_tail, f);
}

// Ends the process through exit, which runs no destructors of local objects, so a caller with an
// open session must call close_session first.
[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "lcdctl: %s\n", what.c_str());
    exit(1);
}

// Accepts the whole string or nothing, and leaves *out alone on failure. Base 0 lets strtol take
// hex and octal too: 0x10 is 16 and 010 is 8. errno is cleared first because strtol never resets
// it, and a leftover error would refuse a good number.
bool parse_int(const std::string &s, long lo, long hi, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (s.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Gives argument i as a number within lo..hi or ends the program, so callers need no check of
// their own. i may lie past the end, which is how a missing value shows; args[0] must be the
// command's name, used in that message.
long int_arg(const std::vector<std::string> &args, size_t i, long lo, long hi, const char *what)
{
    if (i >= args.size())
        die(std::string("missing ") + what + " (see lcdctl help " + args[0] + ")");
    long v;
    if (!parse_int(args[i], lo, hi, &v))
        die(std::string("bad ") + what + ": " + args[i]);
    return v;
}

// Ends the program when the file cannot be opened or exceeds kPayloadLen. It is called before the
// session is opened, so an oversized file never involves the port.
std::vector<unsigned char> read_local(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die(path + ": " + strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (s.size() > static_cast<size_t>(kPayloadLen))
        die(path + ": " + std::to_string(s.size()) + " bytes, larger than the " + std::to_string(kPayloadLen) +
            "-byte block");
    return std::vector<unsigned char>(s.begin(), s.end());
}

// Maps degrees to the codes the device takes; other values pass through, so 0 and 1 are both sent
// unchanged. 90 and 180 are always read as degrees and cannot be sent as raw codes.
int rotation_code(long v)
{
    switch (v) {
    case 90:
        return 1;
    case 180:
        return 2;
    case 270:
        return 3;
    default:
        return static_cast<int>(v);
    }
}

// Looks only for a port file's existence, in lcdsim-root before the current folder. The last
// resort is returned without a look at whether it exists.
std::string default_port()
{
    for (const char *p : {"lcdsim-root/host-port", "host-port"}) {
        struct stat st;
        if (stat(p, &st) == 0)
            return p;
    }
    return "/dev/ttyACM0";
}

SessionOptions session_options(const Options &o, const std::string &cmd)
{
    SessionOptions so;
    so.port = o.port;
    so.port_explicit = o.port_explicit;
    so.link = o.link;
    so.timeout_ms = o.timeout_ms;
    so.wait_ms = o.wait_ms;
    so.socket = o.socket;
    so.use_service = o.use_service;
    // cmd is captured by value because the notice may be called after this function's arguments
    // are gone.
    so.notice = [cmd](const std::string &line) { fprintf(stderr, "lcdctl: %s: %s\n", cmd.c_str(), line.c_str()); };
    return so;
}

// Returns only when session_open succeeded. The text for a busy port is printed as it is, since
// the port is there and the prefix "no device" would mislead.
void open_session(const SessionOptions &so, Session *s)
{
    std::string err;
    if (session_open(so, s, &err) != 0)
        die(s->port_busy ? err : "no device: " + err);
}

// A failure here is only a warning: the command's own result is already settled, so it must not
// change the exit status.
void close_session(Session *s)
{
    std::string err;
    if (session_close(s, &err) != 0)
        fprintf(stderr, "lcdctl: the settings were not kept: %s\n", err.c_str());
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs in three stages: read the arguments, prepare every picture in memory, then open the session
// and send one picture per exchange until a limit is reached. Bad input therefore ends the run
// before the device is involved. Returns 0; every failure leaves through die.
int stream(const Options &o, const std::vector<std::string> &args)
{
    std::string dir;
    bool pattern = false, reconnect = false;
    long frames = -1, seconds = -1;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--pattern")
            pattern = true;
        else if (args[i] == "--reconnect")
            reconnect = true;
        else if (args[i] == "--frames")
            frames = int_arg(args, ++i, 1, 100000000, "frame count");
        else if (args[i] == "--seconds")
            seconds = int_arg(args, ++i, 1, 86400, "seconds");
        else if (dir.empty() && args[i][0] != '-')
            dir = args[i];
        else
            die("stream: unexpected " + args[i] + " (see lcdctl help stream)");
    }
    // True when both sources are given and when neither is, as exactly one is needed.
    if (pattern == !dir.empty())
        die("stream: give a folder of pictures or --pattern (see lcdctl help stream)");
    // The default count applies only without any limit. With --frames and --seconds both given,
    // the one reached first ends the run; an unset one stays -1 and is ignored.
    if (frames < 0 && seconds < 0)
        frames = 100;

    // Pictures are prepared before the clock starts, so the figure is the link's and the device's.
    std::vector<std::vector<unsigned char>> pictures;
    std::string err;
    if (pattern) {
        for (int f = 0; f < 48; f++) {
            std::vector<unsigned char> jpeg;
            if (encode_fitting_jpeg(pattern_frame_rgb(f), kPayloadLen, &jpeg, &err) < 0)
                die("stream: " + err);
            pictures.push_back(std::move(jpeg));
        }
    } else {
        DIR *d = opendir(dir.c_str());
        if (d == nullptr)
            die(dir + ": " + strerror(errno));
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        // readdir has no fixed order; the sort gives the name order that the help promises. It
        // goes by text, so 10.jpg comes before 2.jpg.
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            std::vector<unsigned char> jpeg;
            std::string note;
            if (!picture_for_screen(dir + "/" + n, &jpeg, &note, &err))
                die("stream: " + err);
            pictures.push_back(std::move(jpeg));
        }
        // An empty set must not reach the sending loop, which takes a remainder by its size.
        if (pictures.empty())
            die("stream: no pictures in " + dir);
    }

    SessionOptions so = session_options(o, "stream");
    so.reconnect = reconnect;
    // With reconnect the timeout also decides how soon a silent device counts as gone, so it drops
    // from 20 s to 5 s unless the user chose one.
    if (reconnect && !o.timeout_explicit)
        so.timeout_ms = 5000;
    Session session;
    open_session(so, &session);
    bool tty = isatty(1);
    // Started after the session is open, so that connecting does not lower the figures.
    auto t0 = std::chrono::steady_clock::now();
    long sent = 0;
    size_t bytes = 0;
    // Both limits are checked before a picture is sent, so an exchange under way when the seconds
    // run out is still finished and counted.
    while ((frames < 0 || sent < frames) && (seconds < 0 || seconds_since(t0) < seconds)) {
        // sent grows only after an acknowledged picture, so it is also the index of the next one:
        // with 3 pictures, sent = 4 picks index 1.
        const std::vector<unsigned char> &jpeg = pictures[static_cast<size_t>(sent) % pictures.size()];
        Reply r;
        if (session_command(&session, kCmdShowImage, image_args(static_cast<int32_t>(jpeg.size())), &jpeg, &r, &err) != 0 ||
            r.status != kStatusOk) {
            if (tty)
                printf("\n");
            // close_session keeps its own err, so the reason for the failed picture survives for
            // the message below.
            close_session(&session);
            die("stream: picture " + std::to_string(sent + 1) + ": " + (err.empty() ? "bad status" : err));
        }
        sent++;
        bytes += jpeg.size();
        if (tty) {
            double el = seconds_since(t0);
            printf("\rframes %ld  %.1f pictures/s  %.1f s elapsed ", sent, el > 0 ? sent / el : 0.0, el);
            fflush(stdout);
        }
    }
    int reconnects = session.reconnects;
    close_session(&session);
    double el = seconds_since(t0);
    if (tty)
        printf("\n");
    std::string again = reconnects == 0 ? "" : ", the device came back " + std::to_string(reconnects) + " time" + (reconnects == 1 ? "" : "s");
    // The guards avoid a division by zero. 100 pictures of 20480 bytes each in 4 s give 25.00
    // pictures/s and 500 KiB per second.
    printf("stream: %ld pictures in %.2f s: %.2f pictures/s (%.0f KiB of JPEG per second, %zu pictures in the set%s)\n",
           sent, el, el > 0 ? sent / el : 0.0, el > 0 ? bytes / 1024.0 / el : 0.0, pictures.size(), again.c_str());
    return 0;
}

}  // namespace

// Sorts the words into global options and args, answers help, then dispatches: stream, serve and
// screenshot return from their own branches, and the other commands share one path that sets code,
// fargs and payload, makes a single exchange and prints the reply. On that path arguments and
// local files are checked before the session is opened.
int main(int argc, char **argv)
{
    Options o;
    std::vector<std::string> args;
    bool help = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next word as the option's value and advances i past it, which works because i
        // is captured by reference. The value may itself start with a dash.
        auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc)
                die(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--port") {
            o.port = value("--port");
            o.port_explicit = true;
        } else if (a == "--wait" && !(args.size() == 1 && args[0] == "reboot")) {
            // Directly after reboot, --wait belongs to that command and goes to args, as its
            // seconds are optional. Elsewhere it is the global option: --wait 30 reboot --wait
            // uses it in both ways.
            long s;
            if (!parse_int(value("--wait"), 0, 86400, &s))
                die("bad --wait (seconds, 0..86400)");
            // The upper bound keeps the product in an int: 86400 s is 86400000 ms.
            o.wait_ms = static_cast<int>(s * 1000);
            o.wait_explicit = true;
        } else if (a == "--socket") {
            o.socket = value("--socket");
        } else if (a == "--no-service") {
            o.use_service = false;
        } else if (a == "--timeout") {
            long s;
            if (!parse_int(value("--timeout"), 1, 3600, &s))
                die("bad --timeout (seconds, 1..3600)");
            o.timeout_ms = static_cast<int>(s * 1000);
            o.timeout_explicit = true;
        } else if (a == "--key") {
            if (!parse_link_key(value("--key"), &o.link))
                die("--key needs exactly 8 characters");
        } else if (a == "--marker") {
            if (!parse_link_marker(value("--marker"), &o.link))
                die("--marker needs two hex bytes, e.g. 5a,a5");
        } else if (a.size() > 1 && a[0] == '-' && args.empty()) {
            // Only words before the command are refused here. After it they go to args, so that
            // stream gets its own --frames. A lone dash is an ordinary argument.
            die("unknown option " + a + " (see --help)");
        } else {
            args.push_back(a);
        }
    }
    if (!args.empty() && args[0] == "help") {
        args.erase(args.begin());
        help = true;
    }
    if (help) {
        if (args.empty()) {
            usage(stdout);
            return 0;
        }
        auto it = subcommands().find(args[0]);
        if (it == subcommands().end())
            die("unknown command " + args[0] + " (see --help)");
        printf("usage: lcdctl [options] %s\n\n%s\n", it->second.usage, it->second.help);
        return 0;
    }
    if (args.empty()) {
        usage(stderr);
        // Status 2 sets a missing command apart from the 1 that die returns.
        return 2;
    }
    // port_explicit is not set here, so the session can tell this guess from a port the user
    // named.
    if (o.port.empty())
        o.port = default_port();

    const std::string &cmd = args[0];
    if (subcommands().count(cmd) == 0)
        die("unknown command " + cmd + " (see --help)");
    if (cmd == "stream")
        return stream(o, args);
    if (cmd == "serve") {
        if (args.size() != 1)
            die("usage: lcdctl serve (see lcdctl help serve)");
        ServeOptions so;
        so.port = o.port;
        so.socket = o.socket;
        so.link = o.link;
        so.timeout_ms = o.timeout_ms;
        // Line buffering lets each event line through at once even when stdout is a pipe or a
        // file; it has to be set before the first output.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        std::string err;
        if (serve_run(so, &err) != 0)
            die("serve: " + err);
        return 0;
    }
    if (cmd == "screenshot") {
        if (args.size() != 3)
            die("usage: lcdctl screenshot ROOT OUT.png");
        std::string err;
        if (framebuffer_screenshot(args[1], args[2], &err) != 0)
            die("screenshot: " + err);
        printf("screenshot: %s\n", args[2].c_str());
        return 0;
    }

    int code = kCmdAck;
    int reboot_wait_ms = 0;
    std::vector<unsigned char> fargs, payload;
    std::string note;
    if (cmd == "version") {
        code = kCmdVersion;
    } else if (cmd == "ack") {
        code = args.size() > 1 ? static_cast<int>(int_arg(args, 1, 0, 255, "code")) : kCmdAck;
    } else if (cmd == "rotate") {
        code = kCmdRotation;
        long v = int_arg(args, 1, 0, 270, "rotation");
        // int_arg lets 0..270 through so that 270 passes; 256..269 are neither a supported angle
        // nor a value that fits one byte.
        if (v > 255 && v != 270)
            die("bad rotation: " + args[1] + " (0, 90, 180, 270 or a raw code 0..255)");
        fargs = byte_arg(rotation_code(v));
    } else if (cmd == "brightness") {
        code = kCmdBrightness;
        fargs = byte_arg(static_cast<int>(int_arg(args, 1, 0, 255, "level")));
    } else if (cmd == "fps") {
        code = kCmdFrameRate;
        fargs = byte_arg(static_cast<int>(int_arg(args, 1, 0, 255, "frame rate")));
    } else if (cmd == "show") {
        if (args.size() != 2)
            die("usage: lcdctl show FILE");
        std::string err;
        if (!picture_for_screen(args[1], &payload, &note, &err))
            die("show: " + err);
        code = kCmdShowImage;
        fargs = image_args(static_cast<int32_t>(payload.size()));
    } else if (cmd == "upload") {
        if (args.size() != 3)
            die("usage: lcdctl upload LOCAL REMOTE");
        // The name's length is bounded by kPlainLen, as it travels in the command's arguments and
        // not in the payload block.
        if (args[2].empty() || args[2].size() > static_cast<size_t>(kPlainLen - 16))
            die("remote name must have 1 to " + std::to_string(kPlainLen - 16) + " bytes");
        code = kCmdUpload;
        payload = read_local(args[1]);
        fargs = upload_args(args[2], static_cast<int32_t>(payload.size()));
    } else if (cmd == "discard") {
        code = kCmdDiscard;
    } else if (cmd == "fan") {
        code = kCmdFanState;
    } else if (cmd == "reboot") {
        code = kCmdReboot;
        if (args.size() > 1 && args[1] != "--wait")
            die("usage: lcdctl reboot [--wait [SECONDS]]");
        if (args.size() > 1) {
            // Seconds given after the command win over the global --wait, and that wins over 60 s:
            // reboot --wait 90 waits 90000 ms, --wait 30 reboot --wait waits 30000 ms, and a
            // global --wait 0 leaves 60000 ms.
            reboot_wait_ms = o.wait_explicit && o.wait_ms > 0 ? o.wait_ms : 60000;
            if (args.size() > 2)
                reboot_wait_ms = static_cast<int>(int_arg(args, 2, 1, 86400, "seconds to wait")) * 1000;
            if (args.size() > 3)
                die("usage: lcdctl reboot [--wait [SECONDS]]");
        }
    } else if (cmd == "halt") {
        code = kCmdHalt;
    } else if (cmd == "video") {
        code = kCmdVideoTest;
    }

    Session session;
    open_session(session_options(o, cmd), &session);
    Reply r;
    std::string err;
    int rc = session_command(&session, code, fargs, &payload, &r, &err);
    // Started once the exchange is over, so the time printed for reboot leaves out opening the
    // port and the command itself.
    auto t0 = std::chrono::steady_clock::now();
    // The wait needs the session still open, and makes sense only when the device accepted the
    // reboot.
    if (rc == 0 && code == kCmdReboot && reboot_wait_ms > 0 && r.status == kStatusOk &&
        session_wait_restart(&session, reboot_wait_ms, &err) != 0) {
        close_session(&session);
        die("reboot: " + err);
    }
    // Closed before rc is judged, since die would skip it.
    close_session(&session);
    if (rc != 0)
        die(cmd + ": " + err);
    if (code == kCmdReboot && reboot_wait_ms > 0 && r.status == kStatusOk) {
        printf("reboot: ok, the device answers again after %.1f s\n", seconds_since(t0));
        return 0;
    }
    // Has to come before the status test: no reply arrives, so r holds no status to judge.
    if (code == kCmdDiscard) {
        printf("discard: block sent (no reply expected)\n");
        return 0;
    }
    if (r.status != kStatusOk)
        die(cmd + ": status " + std::to_string(r.status));

    // The device has accepted the command from here on; commands with nothing to add to that share
    // the last line.
    if (code == kCmdVersion)
        printf("version: %s\n", reply_text(r).c_str());
    else if (code == kCmdFanState)
        printf("fan: group %d position %d\n", r.results[0], r.results[1]);
    else if (code == kCmdShowImage)
        printf("show: ok, %zu bytes (%s)\n", payload.size(), note.c_str());
    else if (code == kCmdUpload)
        printf("upload: ok, %zu bytes to %s\n", payload.size(), args[2].c_str());
    else
        printf("%s: ok\n", cmd.c_str());
    return 0;
}
