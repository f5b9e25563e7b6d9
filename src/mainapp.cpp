// The resident application. main brings the device up in a fixed order and then serves the
// host link for the rest of the process's life: one 512-byte enciphered command frame at a
// time, some followed by a raw payload block, each answered (but one) by a 511-byte reply in
// the clear once its action has finished. A silent or broken link is closed and reopened.
//
// Nothing the host sends may crash the loop or desynchronise it: every length taken from a
// frame is checked before it is used, and the commands that carry a payload block always read
// the whole block, so the next frame is read from where the host put it.
#include "mainapp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "app_state.h"
#include "crypto.h"
#include "device_paths.h"
#include "disp.h"
#include "link_settings.h"
#include "root_path.h"
#include "tty.h"
#include "usb_state.h"
#include "util.h"
#include "version.h"

std::atomic<int> test_h264{0};
std::atomic<int> group{0};
std::atomic<int> position{0};

static const char *version_info = "";     // identity string, built once at start-up
static int tty_fd = -1;                   // host link, owned by the main thread
static int tty_fd_fan = -1;               // fan controller link, owned by the fan link thread
static int test_pic_show = 0;             // the test picture has been shown; fan link thread
static unsigned char *r_buf = nullptr;    // receive buffer of tty_buf_len bytes, main thread
static unsigned char *reply = nullptr;    // reply buffer of cmd_len bytes, main thread

static int32_t get_be32(const unsigned char *p)
{
    uint32_t v = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return static_cast<int32_t>(v);
}

static void run_shell(const char *cmd)
{
    int rc = system(cmd);
    (void)rc;
}

// Reads the payload block that follows the current frame into r_buf. Returns how many of its
// bytes arrived: payload_len when it came whole.
static int read_payload()
{
    int got = 0;
    uart_read(tty_fd, r_buf, payload_len, &got);
    return got;
}

int init_tty()
{
    tty_fd = uart_open(HOST_TTY_PATH);
    if (tty_fd < 0) {
        fprintf(stderr, "open uart failed!\n");
        return -1;
    }
    if (r_buf == nullptr) {
        fprintf(stderr, "error malloc.\n");
        return -1;
    }
    if (uart_config(tty_fd, 115200, 'N', 8, 'N', 1) != 0) {
        fprintf(stderr, "configure failed!\n");
        return -1;
    }
    printf("init_tty done!\n");
    return 0;
}

void setVersion()
{
    std::string why;
    int fd = device_open(VERSION_FILE_PATH, O_RDWR | O_CREAT, 0644, &why);
    if (fd < 0) {
        if (!why.empty())
            printf("%s\n", printable_text(why.c_str()).c_str());
        printf("setVersion open version err");
        return;
    }
    static const char version[] = "1.2";
    ssize_t n = pwrite(fd, version, sizeof version, 0);
    (void)n;
    close(fd);
}

int init_fan_tty()
{
    tty_fd_fan = uart_open(FAN_TTY_PATH);
    if (tty_fd_fan < 0) {
        fprintf(stderr, "open tty_fd_fan failed!\n");
        return -1;
    }
    if (uart_config(tty_fd_fan, 2400, 'N', 8, 'N', 1) != 0) {
        fprintf(stderr, "configure failed!\n");
        return -1;
    }
    printf("init_fan_tty done!\n");
    return 0;
}

void *fan_tty_thread(void *)
{
    for (;;) {
        if (init_fan_tty() != 0)
            return nullptr;
        unsigned char byte;
        while (uart_read(tty_fd_fan, &byte, 1) == 1) {
            position = byte & 0x0f;
            group = byte >> 4;
            if (test_pic_show == 0 && (byte >> 4) == 15) {
                show_jpg_local(TEST_PICTURE_PATH);
                test_pic_show = 1;
            }
        }
        uart_close(tty_fd_fan);
        tty_fd_fan = -1;
    }
}

void *usb_state_thread(void *)
{
    usb_watch watch;
    for (;;) {
        sleep(1);
        int s = get_usb_state();
        if (test_h264)
            continue;
        switch (usb_watch_step(&watch, s)) {
        case usb_light:
            active_brightness();
            break;
        case usb_darken:
            inactive_brightness();
            break;
        case usb_none:
            break;
        }
    }
}

static void file_upload(const unsigned char *plain, int plain_len)
{
    int32_t name_len = get_be32(plain + 8);
    int32_t file_len = get_be32(plain + 12);
    printf("name_len: %d file_len: %d\n", name_len, file_len);

    if (name_len < 0 || name_len > plain_len - 16) {
        fprintf(stderr, "upload refused: name length %d outside 0..%d\n", name_len, plain_len - 16);
        read_payload();
        return;
    }
    if (file_len < 0 || file_len > payload_len) {
        fprintf(stderr, "upload refused: file length %d outside 0..%d\n", file_len, payload_len);
        read_payload();
        return;
    }

    char *name = static_cast<char *>(malloc(static_cast<size_t>(name_len) + 1));
    if (name == nullptr) {
        fprintf(stderr, "error malloc.\n");
        read_payload();
        return;
    }
    memcpy(name, plain + 16, static_cast<size_t>(name_len));
    name[name_len] = '\0';
    printf("save_small_file name: %s \n", printable_text(name).c_str());

    if (read_payload() == payload_len)
        store_upload(name, r_buf, file_len, tty_fd);
    else
        fprintf(stderr, "upload not stored: payload block incomplete\n");
    free(name);
}

// The tail of a picture's payload block (padding, mostly) is read by a helper thread of the
// command loop while the main thread decodes and shows the picture at its head: the link is
// slower than the decoder, and the two overlap. The main thread hands over one read at a time
// and waits for it before it replies, so the host still sees the reply after the whole block.
static std::mutex drain_lock;              // guards the four words below
// A read handed over, or finished. Never destroyed: the helper thread waits on it for good, and
// destroying a condition variable that a thread waits on blocks, so exit() would never return.
static std::condition_variable &drain_cond = *new std::condition_variable;
static int drain_fd = -1, drain_len = 0;   // the read handed over; drain_len > 0 while pending
static unsigned char *drain_buf = nullptr;
static int drain_got = 0;                  // bytes the finished read brought
static bool drain_busy = false;            // a read is handed over and not yet finished
static bool drain_started = false;         // the helper thread runs; main thread
#ifdef MAINAPP_SERIAL_PICTURES
static const bool serial_pictures = true;  // the benchmark's yardstick: block first, then picture
#else
static const bool serial_pictures = false;
#endif

static void *drain_thread(void *)
{
    std::unique_lock<std::mutex> hold(drain_lock);
    for (;;) {
        drain_cond.wait(hold, [] { return drain_len > 0; });
        int fd = drain_fd, len = drain_len;
        unsigned char *buf = drain_buf;
        hold.unlock();
        int got = 0;
        if (safe_read(fd, buf, len, &got) != len)
            fprintf(stderr, "safe read failed!\n");
        hold.lock();
        drain_got = got;
        drain_len = 0;
        drain_busy = false;
        drain_cond.notify_all();
    }
    return nullptr;
}

// Starts reading len bytes of the host link into buf on the helper thread. Returns 0, or -1
// when the thread cannot be started (the caller then reads them itself).
static int drain_begin(unsigned char *buf, int len)
{
    if (!drain_started) {
        pthread_t t;
        if (pthread_create(&t, nullptr, drain_thread, nullptr) != 0)
            return -1;
        pthread_detach(t);
        drain_started = true;
    }
    std::lock_guard<std::mutex> hold(drain_lock);
    drain_fd = tty_fd;
    drain_buf = buf;
    drain_got = 0;
    drain_busy = true;
    drain_len = len;
    drain_cond.notify_all();
    return 0;
}

// Waits for the read that drain_begin handed over; returns how many bytes it brought.
static int drain_end()
{
    std::unique_lock<std::mutex> hold(drain_lock);
    drain_cond.wait(hold, [] { return !drain_busy; });
    return drain_got;
}

static void show_image(const unsigned char *plain)
{
    int32_t size = get_be32(plain + 8);
    if (size < 0 || size > payload_len) {
        // The block comes whatever the length says.
        read_payload();
        fprintf(stderr, "image refused: length %d outside 0..%d\n", size, payload_len);
        return;
    }
    // Past what arrived, r_buf still holds an earlier transfer: a picture whose own bytes were
    // cut draws nothing. Once they are in, the picture is shown whatever becomes of the rest.
    if (uart_read(tty_fd, r_buf, size) != size) {
        fprintf(stderr, "image not shown: payload block incomplete\n");
        return;
    }
    int tail = payload_len - size;
    if (tail == 0 || serial_pictures || drain_begin(r_buf + size, tail) != 0) {
        if (tail > 0 && safe_read(tty_fd, r_buf + size, tail) != tail)
            fprintf(stderr, "safe read failed!\n");
        show_jpg_buffer(r_buf, size);
        return;
    }
    show_jpg_buffer(r_buf, size);
    drain_end();
}

// Carries out one command. Returns 0 when a reply is due, -1 when none is sent.
static int do_command(const unsigned char *plain, int plain_len)
{
    switch (plain[0]) {
    case 11:
        run_shell(CMD_REBOOT);
        break;
    case 12:
        run_shell(CMD_HALT);
        break;
    case 10:
        memcpy(reply + 8, version_info, strlen(version_info));
        break;
    case 13:
        set_rotation(plain[8]);
        break;
    case 14:
        set_brightness(plain[8], 0);
        break;
    case 15:
        set_framerate(plain[8]);
        break;
    case 40:
        file_upload(plain, plain_len);
        break;
    case 101:
        show_image(plain);
        break;
    case 20:
        app_state_fill(reply + app_state_offset);
        break;
    case 21:
        if (plain_len >= app_state_offset + 32)
            app_state_confirm(plain + app_state_offset);
        app_state_fill(reply + app_state_offset);
        break;
    case 201:
        reply[8] = static_cast<unsigned char>(group.load());
        reply[9] = static_cast<unsigned char>(position.load());
        break;
    case 253: {
        // One video tool at a time: on the board each is a decoder process of its own.
        static background_job video;
        test_h264 = 1;
        background_start(&video, CMD_VIDEO_TEST);
        break;
    }
    case 255:
        read_payload();
        return -1;
    default:
        // 254 and every unknown code: acknowledged.
        break;
    }
    return 0;
}

static void serve_command(const unsigned char *plain, int plain_len)
{
    memset(reply, 0, cmd_len);
    if (do_command(plain, plain_len) == 0) {
        reply[0] = plain[0];
        reply[1] = 200;
        memcpy(reply + 2, plain + 4, 4);
        if (safe_write(tty_fd, reply, reply_len) == reply_len)
            app_state_answered();
    }
}

int serve_plain_frame(int link_fd, const unsigned char *plain, int plain_len)
{
    if (r_buf == nullptr)
        r_buf = static_cast<unsigned char *>(malloc(tty_buf_len));
    if (reply == nullptr)
        reply = static_cast<unsigned char *>(malloc(cmd_len));
    if (r_buf == nullptr || reply == nullptr)
        return -1;
    tty_fd = link_fd;
    if (plain_len >= 16 && plain[2] == FRAME_MARKER0 && plain[3] == FRAME_MARKER1)
        serve_command(plain, plain_len);
    tty_fd = -1;
    return 0;
}

static int link_loop()
{
    for (;;) {
        if (init_tty() != 0)
            return -1;
        for (;;) {
            if (uart_read(tty_fd, r_buf, cmd_len) != cmd_len) {
                printf("uart_read null \n");
                uart_close(tty_fd);
                tty_fd = -1;
                break;
            }
            int plain_len = 0;
            unsigned char *plain = des_decrypt(r_buf, cmd_len, &plain_len);
            if (plain == nullptr)
                continue;
            if (plain_len < 16 || plain[2] != FRAME_MARKER0 || plain[3] != FRAME_MARKER1) {
                free(plain);
                continue;
            }
            serve_command(plain, plain_len);
            free(plain);
        }
    }
}

#ifndef MAINAPP_NO_MAIN
int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("main start!\n");
    version_info = check_dev_version();
    if (init_disp() != 0)
        return -1;
    setVersion();
    showLogo();

    int sign = device_open(BOOT_SIGN_PATH, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (sign >= 0)
        close(sign);
    app_state_open();
    device_storage_init();

    reply = static_cast<unsigned char *>(malloc(cmd_len));
    if (reply == nullptr) {
        fprintf(stderr, "error malloc.\n");
        return -1;
    }
    pthread_t usb_thread, fan_thread;
    pthread_create(&usb_thread, nullptr, usb_state_thread, nullptr);
    pthread_create(&fan_thread, nullptr, fan_tty_thread, nullptr);

    r_buf = static_cast<unsigned char *>(malloc(tty_buf_len));
    return link_loop();
}
#endif
