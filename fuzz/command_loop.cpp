// One pass of the command loop on any plain frame and payload.
//
// Input: a control byte, then the plain frame, then the payload the host sends after it.
//   bits 0-3  frame length 504 + (value % 9), as des_decrypt hands it over; less when the
//             input ends sooner
//   bit 4     the payload is made up to a whole block with zeros, as a host sends it
//   bits 5-7  all set: bytes 2 and 3 stay as given; otherwise they become the frame marker
// The payload is queued on one end of a socket pair whose writing side is then shut, so a
// short block ends at once instead of after the link's 2 s gap; the device serves the frame on
// the other end. Checked after every frame: the reply is exactly what the protocol says (511
// bytes: code, 200, the request tag, zeros; none for 255 or a frame not served), the device
// took the payload block only for the commands that carry one, a shell command ran only for
// the codes that run one, an upload added at most one file (no temporary left behind), and
// nothing was written beside the device root.
//
// The device's shell commands never run here: `system` below stands in for the C library's
// while the device's code runs and checks that the command is one of the three the protocol
// runs (their stand-ins, beside the root, are not laid out for the fuzzer). `sync`, `fsync` and
// `fdatasync` do nothing: the fuzzer checks what is stored, not that it reached the disk, and a
// flush to the disk for every upload would make it crawl.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "device_paths.h"
#include "disp.h"
#include "fuzz_root.h"
#include "link_settings.h"
#include "mainapp.h"

static int shell_calls = 0;        // commands the device asked the shell to run
static bool confined = false;      // the kernel keeps writes inside the root
static bool in_device = false;     // the device's code is running

extern "C" int system(const char *cmd)
{
    if (!in_device) {
        // libFuzzer's own (-merge, -fork, -jobs, -minimize_crash).
        static auto real = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "system"));
        return real(cmd);
    }
    if (cmd == nullptr)
        return 0;
    if (strcmp(cmd, CMD_REBOOT) != 0 && strcmp(cmd, CMD_HALT) != 0 && strcmp(cmd, CMD_VIDEO_TEST) != 0)
        fuzz_fail("the device ran an unexpected shell command: %s", cmd);
    shell_calls++;
    return 0;
}

extern "C" void sync(void)
{
}

extern "C" int fsync(int)
{
    return 0;
}

extern "C" int fdatasync(int)
{
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_args(argc, argv);
    fuzz_root_make("command_loop");
    confined = fuzz_confine_writes();
    if (!confined)
        fprintf(stderr, "fuzz: Landlock is not available: uploads whose name holds \"..\" are skipped\n");
    fuzz_root_enter();
    if (init_disp() != 0)
        fuzz_fail("init_disp failed in the scratch root");
    fuzz_root_leave();
    return 0;
}

// The upload name as the device reads it from a frame, or "" when the lengths are refused.
static std::string upload_name(const unsigned char *plain, int plain_len)
{
    int32_t n = int32_t(uint32_t(plain[8]) << 24 | uint32_t(plain[9]) << 16 | uint32_t(plain[10]) << 8 | plain[11]);
    if (n < 0 || n > plain_len - 16)
        return std::string();
    return std::string(reinterpret_cast<const char *>(plain + 16), size_t(n));
}

static size_t pending(int fd)
{
    size_t n = 0;
    char buf[4096];
    ssize_t r;
    while ((r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        n += size_t(r);
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned ctl = data[0];
    data++;
    size--;
    size_t plain_len = 504 + (ctl & 0x0f) % 9;
    if (plain_len > size)
        plain_len = size;
    // A buffer of exactly the frame's length, so that a read past it is caught.
    std::vector<unsigned char> plain(data, data + plain_len);
    if (plain_len >= 4 && (ctl & 0xe0) != 0xe0) {
        plain[2] = FRAME_MARKER0;
        plain[3] = FRAME_MARKER1;
    }
    std::vector<unsigned char> payload(data + plain_len, data + size);
    if ((ctl & 0x10) && payload.size() < size_t(payload_len))
        payload.resize(payload_len, 0);

    bool served = plain_len >= 16 && plain[2] == FRAME_MARKER0 && plain[3] == FRAME_MARKER1;
    int code = served ? plain[0] : -1;
    if (code == 40 && !confined && upload_name(plain.data(), int(plain_len)).find("..") != std::string::npos)
        return 0;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        fuzz_fail("socketpair");
    int device = sv[0], host = sv[1];
    int buf = 1 << 20;
    setsockopt(host, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    size_t sent = 0;
    while (sent < payload.size()) {
        ssize_t w = send(host, payload.data() + sent, payload.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w <= 0)
            fuzz_fail("the payload does not fit the socket's buffer");
        sent += size_t(w);
    }
    shutdown(host, SHUT_WR);

    static unsigned runs = 0;
    if (++runs % 256 == 0) {
        de_init();
        fuzz_root_reset();
    }
    int calls_before = shell_calls;
    int entries_before = code == 40 ? fuzz_root_entries() : 0;
    fuzz_root_enter();
    in_device = true;
    int served_rc = serve_plain_frame(device, plain.data(), int(plain_len));
    in_device = false;
    fuzz_root_leave();
    if (served_rc != 0)
        fuzz_fail("serve_plain_frame could not allocate its buffers");

    bool has_block = code == 40 || code == 101 || code == 255;
    size_t left = pending(device);
    size_t want_left = has_block ? (payload.size() > size_t(payload_len) ? payload.size() - payload_len : 0)
                                 : payload.size();
    if (left != want_left)
        fuzz_fail("code %d: %zu payload bytes left unread, %zu expected", code, left, want_left);

    unsigned char reply[reply_len + 1];
    ssize_t got = 0, r;
    while (got < ssize_t(sizeof reply) &&
           (r = recv(host, reply + got, sizeof reply - size_t(got), MSG_DONTWAIT)) > 0)
        got += r;
    ssize_t want = served && code != 255 ? reply_len : 0;
    if (got != want)
        fuzz_fail("code %d: a reply of %zd bytes, %zd expected", code, got, want);
    if (want > 0) {
        if (reply[0] != code || reply[1] != 200 || memcmp(reply + 2, plain.data() + 4, 4) != 0)
            fuzz_fail("the reply header does not echo the code, status 200 and the tag");
        // Nothing fills results here (no identity string, no fan byte) but the application
        // state that 20 and 21 answer with.
        const int zero_to = code == 20 || code == 21 ? 8 : reply_len;
        for (int i = 6; i < zero_to; i++)
            if (reply[i] != 0)
                fuzz_fail("the reply holds a non-zero byte after its header");
    }
    std::string stray = fuzz_root_stray();
    if (!stray.empty())
        fuzz_fail("code %d: a file landed outside the device root: %s", code, stray.c_str());
    // An upload stores one file or none; a temporary left behind would show as a second.
    if (code == 40 && fuzz_root_entries() > entries_before + 1)
        fuzz_fail("an upload left more than one new file in the device root");
    bool runs_shell = code == 11 || code == 12 || code == 253;
    if (shell_calls - calls_before != (runs_shell ? 1 : 0))
        fuzz_fail("the shell ran for a code that runs none, or not for one that does");

    close(device);
    close(host);
    return 0;
}
