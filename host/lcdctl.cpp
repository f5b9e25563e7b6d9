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

namespace {

struct Options {
    std::string port;
    int timeout_ms = 20000;
    LinkSettings link = default_link_settings();
};

struct Sub {
    const char *usage;
    const char *help;
};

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
        {"reboot", {"reboot", "Reboots the device."}},
        {"halt", {"halt", "Halts the device."}},
        {"video", {"video", "Starts the video test; the backlight stops following the USB connection."}},
        {"stream",
         {"stream [DIR | --pattern] [--frames N | --seconds S]",
          "Sends the pictures of DIR in name order (again and again), or a generated animation,\n"
          "each after the device acknowledged the one before, for N pictures (default 100) or S\n"
          "seconds. Shows frames, pictures per second and elapsed time on a terminal and ends with\n"
          "a summary line: what the link and the device achieve end to end."}},
        {"screenshot",
         {"screenshot ROOT OUT.png",
          "Writes the screen of a simulated device's root folder as a PNG, with the backlight\n"
          "level applied as a person would see it."}},
    };
    return subs;
}

const char *const usage_head =
    "usage: lcdctl [--port PATH] [--timeout SECONDS] [--key KEY] [--marker XX,YY] COMMAND [ARGS]\n"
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

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "lcdctl: %s\n", what.c_str());
    exit(1);
}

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

long int_arg(const std::vector<std::string> &args, size_t i, long lo, long hi, const char *what)
{
    if (i >= args.size())
        die(std::string("missing ") + what + " (see lcdctl help " + args[0] + ")");
    long v;
    if (!parse_int(args[i], lo, hi, &v))
        die(std::string("bad ") + what + ": " + args[i]);
    return v;
}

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

std::string default_port()
{
    for (const char *p : {"lcdsim-root/host-port", "host-port"}) {
        struct stat st;
        if (stat(p, &st) == 0)
            return p;
    }
    return "/dev/ttyACM0";
}

int open_port(const Options &o)
{
    std::string err;
    int fd = host_port_open(o.port, &err);
    if (fd < 0)
        die("no device: " + err);
    return fd;
}

uint32_t fresh_tag()
{
    static uint32_t n = static_cast<uint32_t>(getpid()) * 2654435761u;
    return ++n;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int stream(const Options &o, const std::vector<std::string> &args)
{
    std::string dir;
    bool pattern = false;
    long frames = -1, seconds = -1;
    for (size_t i = 1; i < args.size(); i++) {
        if (args[i] == "--pattern")
            pattern = true;
        else if (args[i] == "--frames")
            frames = int_arg(args, ++i, 1, 100000000, "frame count");
        else if (args[i] == "--seconds")
            seconds = int_arg(args, ++i, 1, 86400, "seconds");
        else if (dir.empty() && args[i][0] != '-')
            dir = args[i];
        else
            die("stream: unexpected " + args[i] + " (see lcdctl help stream)");
    }
    if (pattern == !dir.empty())
        die("stream: give a folder of pictures or --pattern (see lcdctl help stream)");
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
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            std::vector<unsigned char> jpeg;
            std::string note;
            if (!picture_for_screen(dir + "/" + n, &jpeg, &note, &err))
                die("stream: " + err);
            pictures.push_back(std::move(jpeg));
        }
        if (pictures.empty())
            die("stream: no pictures in " + dir);
    }

    int fd = open_port(o);
    bool tty = isatty(1);
    auto t0 = std::chrono::steady_clock::now();
    long sent = 0;
    size_t bytes = 0;
    while ((frames < 0 || sent < frames) && (seconds < 0 || seconds_since(t0) < seconds)) {
        const std::vector<unsigned char> &jpeg = pictures[static_cast<size_t>(sent) % pictures.size()];
        Reply r;
        if (host_transact(fd, o.link, kCmdShowImage, fresh_tag(), image_args(static_cast<int32_t>(jpeg.size())), &jpeg,
                          o.timeout_ms, &r, &err) != 0 ||
            r.status != kStatusOk) {
            if (tty)
                printf("\n");
            close(fd);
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
    close(fd);
    double el = seconds_since(t0);
    if (tty)
        printf("\n");
    printf("stream: %ld pictures in %.2f s: %.2f pictures/s (%.0f KiB of JPEG per second, %zu pictures in the set)\n",
           sent, el, el > 0 ? sent / el : 0.0, el > 0 ? bytes / 1024.0 / el : 0.0, pictures.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::vector<std::string> args;
    bool help = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc)
                die(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--port") {
            o.port = value("--port");
        } else if (a == "--timeout") {
            long s;
            if (!parse_int(value("--timeout"), 1, 3600, &s))
                die("bad --timeout (seconds, 1..3600)");
            o.timeout_ms = static_cast<int>(s * 1000);
        } else if (a == "--key") {
            if (!parse_link_key(value("--key"), &o.link))
                die("--key needs exactly 8 characters");
        } else if (a == "--marker") {
            if (!parse_link_marker(value("--marker"), &o.link))
                die("--marker needs two hex bytes, e.g. 5a,a5");
        } else if (a.size() > 1 && a[0] == '-' && args.empty()) {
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
        return 2;
    }
    if (o.port.empty())
        o.port = default_port();

    const std::string &cmd = args[0];
    if (subcommands().count(cmd) == 0)
        die("unknown command " + cmd + " (see --help)");
    if (cmd == "stream")
        return stream(o, args);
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
    std::vector<unsigned char> fargs, payload;
    std::string note;
    if (cmd == "version") {
        code = kCmdVersion;
    } else if (cmd == "ack") {
        code = args.size() > 1 ? static_cast<int>(int_arg(args, 1, 0, 255, "code")) : kCmdAck;
    } else if (cmd == "rotate") {
        code = kCmdRotation;
        long v = int_arg(args, 1, 0, 270, "rotation");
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
    } else if (cmd == "halt") {
        code = kCmdHalt;
    } else if (cmd == "video") {
        code = kCmdVideoTest;
    }

    int fd = open_port(o);
    Reply r;
    std::string err;
    int rc = host_transact(fd, o.link, code, fresh_tag(), fargs, &payload, o.timeout_ms, &r, &err);
    close(fd);
    if (rc != 0)
        die(cmd + ": " + err);
    if (code == kCmdDiscard) {
        printf("discard: block sent (no reply expected)\n");
        return 0;
    }
    if (r.status != kStatusOk)
        die(cmd + ": status " + std::to_string(r.status));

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
