// lcdctl: sends one command to the device over a serial port and prints the reply.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "link.h"

namespace {

struct Options {
    std::string port = "/dev/ttyACM0";
    int timeout_ms = 20000;
    LinkSettings link = default_link_settings();
};

const char *const usage_text =
    "usage: lcdctl [--port PATH] [--timeout SECONDS] [--key KEY] [--marker XX,YY] COMMAND [ARGS]\n"
    "\n"
    "Sends one command to the display device and prints its reply.\n"
    "\n"
    "commands:\n"
    "  version              the device's identity string\n"
    "  ack [CODE]           a frame that is only acknowledged (default code 254)\n"
    "  rotate N             rotation: 0, 90, 180, 270 degrees clockwise; other values 1..255\n"
    "                       are sent as raw codes (1 = 90, 2 = 180, 3 = 270, others upright)\n"
    "  brightness N         backlight level 0..100 (higher values are taken as 100)\n"
    "  fps N                frame rate 0..255\n"
    "  show FILE.jpg        shows a JPEG picture (at most 101888 bytes)\n"
    "  upload LOCAL REMOTE  stores the file LOCAL on the device at REMOTE (at most 101888 bytes)\n"
    "  discard              sends a payload block the device throws away (no reply)\n"
    "  fan                  the fan controller's group and position\n"
    "  reboot               reboots the device\n"
    "  halt                 halts the device\n"
    "  video                starts the video test\n"
    "\n"
    "options:\n"
    "  --port PATH          serial port of the device (default /dev/ttyACM0)\n"
    "  --timeout SECONDS    how long to wait for the reply (default 20)\n"
    "  --key KEY            link key of another build (8 characters)\n"
    "  --marker XX,YY       frame marker bytes of another build, in hex\n"
    "  --help               this text\n";

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "lcdctl: %s\n", what.c_str());
    exit(1);
}

bool parse_int(const char *s, long lo, long hi, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

long int_arg(const std::vector<std::string> &args, size_t i, long lo, long hi, const char *what)
{
    if (i >= args.size())
        die(std::string("missing ") + what + " (see --help)");
    long v;
    if (!parse_int(args[i].c_str(), lo, hi, &v))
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
        return static_cast<int>(v);  // 0 and raw codes
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc)
                die(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            return 0;
        } else if (a == "--port") {
            o.port = value("--port");
        } else if (a == "--timeout") {
            long s;
            if (!parse_int(value("--timeout").c_str(), 1, 3600, &s))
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
    if (args.empty()) {
        fputs(usage_text, stderr);
        return 2;
    }

    const std::string &cmd = args[0];
    int code;
    std::vector<unsigned char> fargs, payload;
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
        if (args.size() < 2)
            die("missing FILE (see --help)");
        code = kCmdShowImage;
        payload = read_local(args[1]);
        fargs = image_args(static_cast<int32_t>(payload.size()));
    } else if (cmd == "upload") {
        if (args.size() < 3)
            die("usage: upload LOCAL REMOTE");
        if (args[2].size() > static_cast<size_t>(kPlainLen - 16))
            die("remote name longer than " + std::to_string(kPlainLen - 16) + " bytes");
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
    } else {
        die("unknown command " + cmd + " (see --help)");
    }

    std::string err;
    int fd = host_port_open(o.port, &err);
    if (fd < 0)
        die("no device: " + err);
    uint32_t tag = static_cast<uint32_t>(getpid()) * 2654435761u;
    Reply r;
    int rc = host_transact(fd, o.link, code, tag, fargs, &payload, o.timeout_ms, &r, &err);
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
    else
        printf("%s: ok (code %d, status %d)\n", cmd.c_str(), r.code, r.status);
    return 0;
}
