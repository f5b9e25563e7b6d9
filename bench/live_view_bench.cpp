// What the live view spends on one screen update (read the framebuffer with the backlight
// applied, encode the JPEG for the page) against the device's own decode of a picture, in one
// run. bench/ratios.py prints the ratios and the updates per second this leaves room for.
// And how long the page waits for its state beside other local users' requests without the
// secret, each polling the screen again as soon as it is answered.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "live_view.h"
#include "pictures/screenshot.h"
#include "test_card.h"

namespace {

std::vector<unsigned char> card_jpeg;  // the test card, as the host would send it
std::string root;                      // a device root holding the test card in dev/fb0

bool prepare(benchmark::State &state)
{
    if (!root.empty())
        return true;
    std::string err;
    if (test_card_jpeg(&card_jpeg, &err) != 0) {
        state.SkipWithError(err.c_str());
        return false;
    }
    char dir[] = "bench-live-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return false;
    }
    std::string r = dir;
    std::vector<unsigned char> bgra(400 * 400 * 4);
    tjhandle tj = tjInitDecompress();
    tjDecompress2(tj, card_jpeg.data(), card_jpeg.size(), bgra.data(), 400, 0, 400, TJPF_BGRA, 0);
    tjDestroy(tj);
    mkdir((r + "/dev").c_str(), 0755);
    mkdir((r + "/sys").c_str(), 0755);
    FILE *fb = fopen((r + "/dev/fb0").c_str(), "wb");
    if (fb == nullptr || fwrite(bgra.data(), 1, bgra.size(), fb) != bgra.size()) {
        state.SkipWithError("cannot write the framebuffer file");
        return false;
    }
    fclose(fb);
    root = r;
    return true;
}

void BM_decode_only(benchmark::State &state)
{
    if (!prepare(state))
        return;
    std::vector<unsigned char> bgra(400 * 400 * 4);
    tjhandle tj = tjInitDecompress();
    for (auto _ : state)
        tjDecompress2(tj, card_jpeg.data(), card_jpeg.size(), bgra.data(), 400, 0, 400, TJPF_BGRA, 0);
    tjDestroy(tj);
}
BENCHMARK(BM_decode_only);

void BM_screen_read(benchmark::State &state)
{
    if (!prepare(state))
        return;
    std::vector<unsigned char> rgb;
    std::string err;
    for (auto _ : state)
        if (screen_rgb(root, &rgb, &err) != 0) {
            state.SkipWithError(err.c_str());
            break;
        }
}
BENCHMARK(BM_screen_read);

void BM_live_view_update(benchmark::State &state)
{
    if (!prepare(state))
        return;
    std::vector<unsigned char> rgb, jpeg;
    std::string err;
    for (auto _ : state) {
        if (screen_rgb(root, &rgb, &err) != 0 || !live_view_encode_jpeg(rgb, &jpeg)) {
            state.SkipWithError("screen read or encode failed");
            break;
        }
    }
    state.counters["jpeg_bytes"] = double(jpeg.size());
}
BENCHMARK(BM_live_view_update);

// One request to the live view on port, sent whole; the answer up to its close (or 5 s).
std::string http_exchange(int port, const std::string &request)
{
    std::string answer;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 5000) > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            answer.append(buf, static_cast<size_t>(n));
        }
    }
    if (fd >= 0)
        close(fd);
    return answer;
}

// The page's GET /state (with its cookie) beside state.range(0) clients without the secret
// that each poll the screen again as soon as they are answered.
void BM_state_beside_polls(benchmark::State &state)
{
    if (!prepare(state))
        return;
    std::string url, err;
    LiveViewFiles files{root, root + "/mainapp.log", root + "/lcdsim.ctl", root + "/live-view.secret"};
    if (live_view_start(files, "127.0.0.1", 0, &url, &err) != 0) {
        state.SkipWithError(err.c_str());
        return;
    }
    int port = atoi(url.c_str() + url.rfind(':') + 1);
    std::string secret = url.substr(url.find("?secret=") + 8);
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string poll_req = "GET /screen.jpg?after=999999999 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    std::string page = "GET /state HTTP/1.1\r\n" + host + "Cookie: lcdsim_view_" + std::to_string(port) + "=" +
                       secret + "\r\nConnection: close\r\n\r\n";
    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < state.range(0); i++)
        pollers.emplace_back([&] {
            while (!stop)
                http_exchange(port, poll_req);
        });
    long long failed = 0;
    for (auto _ : state)
        failed += http_exchange(port, page).rfind("HTTP/1.1 200", 0) != 0;
    stop = true;
    for (std::thread &t : pollers)
        t.join();
    live_view_stop();
    state.counters["not_answered"] = double(failed);
}
BENCHMARK(BM_state_beside_polls)->Arg(0)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!root.empty()) {
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            return 1;
    }
    return 0;
}
