// Pages per second that `lcdctl serve --pages THEME --fps N` delivers, against the rate asked:
// a device that acknowledges everything counts the pictures it is given over a window, after
// the first seconds. Usage: serve_pages_rate LCDCTL THEME FPS [SECONDS]
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "device/link.h"
#include "pty_pair.h"

// Stands in for the device on one end of a pseudo-terminal and runs lcdctl as a child on the
// other. A thread reads, deciphers and answers frames while the main thread samples the shared
// picture counter at both ends of the window; the atomic stop flag ends the thread.
int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: serve_pages_rate LCDCTL THEME FPS [SECONDS]\n");
        return 2;
    }
    const double fps = atof(argv[3]);
    const int seconds = argc > 4 ? atoi(argv[4]) : 30;
    PtyPair line;
    if (!pty_open(&line))
        return 1;
    std::atomic<long> pictures{0};
    std::atomic<bool> stop{false};
    std::thread device([&] {
        const LinkSettings link = default_link_settings();
        std::vector<unsigned char> frame(kFrameLen), block(kPayloadLen);
        while (!stop) {
            pollfd p{line.master, POLLIN, 0};
            // The 100 ms limit brings an idle loop back to test stop, so that join can return.
            if (poll(&p, 1, 100) != 1 || fd_read_exact(line.master, frame.data(), frame.size(), 2000) != frame.size())
                continue;
            unsigned char *plain = nullptr;
            int len = kFrameLen;
            if (des_decode(1, link.key, 8, link.key, frame.data(), &plain, &len) != 0)
                continue;
            std::vector<unsigned char> f(plain, plain + len);
            free(plain);
            // A short plaintext is padded with zeros, so the fixed offsets read below exist.
            f.resize(kPlainLen, 0);
            // The payload must be taken off the line before the next frame, or its bytes would be
            // read as frames. A picture therefore counts only once its whole block is in.
            if (command_has_payload(f[0]) && fd_read_exact(line.master, block.data(), block.size(), 5000) != block.size())
                continue;
            if (f[0] == kCmdShowImage)
                pictures++;
            if (f[0] == kCmdDiscard)
                continue;
            std::vector<unsigned char> reply(kReplyLen, 0);
            reply[0] = f[0];
            reply[1] = kStatusOk;
            // Bytes 4 to 7 of the frame go back as bytes 2 to 5 of the reply.
            memcpy(reply.data() + 2, f.data() + 4, 4);
            fd_write_all(line.master, reply.data(), reply.size(), 5000);
        }
    });
    const std::string run = "/tmp/serve_pages_rate." + std::to_string(getpid());
    pid_t pid = fork();
    if (pid == 0) {
        mkdir(run.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        setenv("XDG_STATE_HOME", run.c_str(), 1);
        // Only stdout is silenced, so lcdctl's errors still show.
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(127);
        execl(argv[1], argv[1], "--port", line.path.c_str(), "serve", "--pages", argv[2], "--fps", argv[3], nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long before = pictures;
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long got = pictures - before;
    // The window is measured, since a sleep may overrun.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // The thread keeps answering until lcdctl has exited, and is joined before the descriptor it
    // reads is closed.
    stop = true;
    device.join();
    pty_close(&line);
    // With FPS 10, 295 pages in 30 s give 9.833 pages/s, 98.33 %.
    const double rate = got / s;
    printf("serve --pages %s --fps %s: %ld pages in %.2f s, %.3f pages/s, %.2f %% of the rate asked\n", argv[2],
           argv[3], got, s, rate, 100 * rate / fps);
    return 0;
}
