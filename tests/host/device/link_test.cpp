// host_transact against a device played on the far end of a pseudo-terminal: what an earlier
// program left on the line (a reply it never read, whole or cut by the flush) is skipped, and
// the reply to this request is taken wherever in the bytes it begins.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "device/link.h"
#include "pty_pair.h"

namespace {

constexpr uint32_t kTag = 0x12345678;

// A reply frame: code, status 200, tag, results filled with fill.
std::vector<unsigned char> reply_frame(int code, uint32_t tag, unsigned char fill)
{
    std::vector<unsigned char> f(kReplyLen, fill);
    f[0] = static_cast<unsigned char>(code);
    f[1] = kStatusOk;
    for (int i = 0; i < 4; i++)
        f[2 + i] = static_cast<unsigned char>(tag >> (24 - 8 * i));
    return f;
}

struct LinkOnPty : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(pty_open(&line));
        std::string err;
        fd = host_port_open(line.path, &err);
        ASSERT_GE(fd, 0) << err;
    }
    void TearDown() override
    {
        if (device.joinable())
            device.join();
        if (fd >= 0)
            close(fd);
        pty_close(&line);
    }
    // The device: takes the request's bytes, then answers with what (in writes of the sizes in
    // pieces, the rest in one).
    void answer(size_t request_len, std::vector<unsigned char> what, std::vector<size_t> pieces = {})
    {
        device = std::thread([this, request_len, what, pieces] {
            std::vector<unsigned char> got(request_len);
            taken = fd_read_exact(line.master, got.data(), got.size(), 5000);
            size_t at = 0;
            for (size_t n : pieces) {
                fd_write_all(line.master, what.data() + at, n, 5000);
                at += n;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            fd_write_all(line.master, what.data() + at, what.size() - at, 5000);
        });
    }
    PtyPair line;
    int fd = -1;
    std::thread device;
    size_t taken = 0;
};

TEST_F(LinkOnPty, RepliesForOtherRequestsBeforeThisOneAreSkipped)
{
    const std::vector<unsigned char> ours = reply_frame(kCmdVersion, kTag, 'v');
    const std::vector<unsigned char> stale_show = reply_frame(kCmdShowImage, 99, 0);
    const std::vector<unsigned char> stale_same_code = reply_frame(kCmdVersion, kTag - 1, 'x');
    struct Case {
        const char *name;
        std::vector<unsigned char> before;  // what comes ahead of this request's reply
        std::vector<size_t> pieces;         // how the device writes it all
    } cases[] = {
        {"nothing", {}, {}},
        {"a picture's reply", stale_show, {}},
        {"a version reply of another tag", stale_same_code, {}},
        {"two replies, in separate writes", [&] {
             std::vector<unsigned char> v = stale_show;
             v.insert(v.end(), stale_same_code.begin(), stale_same_code.end());
             return v;
         }(), {kReplyLen, kReplyLen}},
        // What a flush in the middle of a reply leaves: its tail.
        {"the tail of a reply", std::vector<unsigned char>(stale_show.end() - 200, stale_show.end()), {200}},
        // This reply's code and tag cut between two reads of a whole frame's length.
        {"a tail that cuts this reply's header", std::vector<unsigned char>(stale_show.end() - 508, stale_show.end()),
         {511, 2}},
    };
    const LinkSettings link = default_link_settings();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> what = c.before;
        what.insert(what.end(), ours.begin(), ours.end());
        answer(kFrameLen, what, c.pieces);
        Reply r;
        std::string err;
        ASSERT_EQ(host_transact(fd, link, kCmdVersion, kTag, {}, nullptr, 5000, &r, &err), kTransactOk) << err;
        device.join();
        EXPECT_EQ(taken, static_cast<size_t>(kFrameLen));
        EXPECT_EQ(r.code, kCmdVersion);
        EXPECT_EQ(r.tag, kTag);
        EXPECT_EQ(reply_text(r), std::string(kReplyLen - 8, 'v'));
    }
}

TEST_F(LinkOnPty, OnlyOtherRequestsRepliesOrABrokenReplyFailWithinTheTimeout)
{
    const std::vector<unsigned char> ours = reply_frame(kCmdShowImage, kTag, 0);
    struct Case {
        const char *name;
        std::vector<unsigned char> what;
        int want;
        const char *said;
    } cases[] = {
        {"silence", {}, kTransactNoReply, "no reply within 300 ms"},
        {"another request's reply", reply_frame(kCmdShowImage, 7, 0), kTransactFailed,
         "no reply within 300 ms, only one for another request (code 101, tag 7)"},
        {"the first half of this reply", std::vector<unsigned char>(ours.begin(), ours.begin() + 300), kTransactFailed,
         "short reply: 300 of 511 bytes"},
    };
    const LinkSettings link = default_link_settings();
    const std::vector<unsigned char> picture(1000, 0xab);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer(kFrameLen + kPayloadLen, c.what);
        Reply r;
        std::string err;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(host_transact(fd, link, kCmdShowImage, kTag, image_args(1000), &picture, 300, &r, &err), c.want);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(err, c.said);
        device.join();
        EXPECT_EQ(taken, static_cast<size_t>(kFrameLen + kPayloadLen));
    }
}

// A program killed in the middle of a picture's block leaves the device reading it: the next
// request's frame ends that block and is answered as it. After the skipped reply and a silence the
// frame is sent once more; a reboot, which may go unanswered, is not.
TEST_F(LinkOnPty, AFrameTakenIntoAnEarlierBlockIsSentOnceMore)
{
    const LinkSettings link = default_link_settings();
    for (int code : {static_cast<int>(kCmdVersion), static_cast<int>(kCmdReboot)}) {
        SCOPED_TRACE(code);
        size_t frames = 0;
        device = std::thread([&] {
            std::vector<unsigned char> got(kFrameLen);
            if (fd_read_exact(line.master, got.data(), got.size(), 5000) != got.size())
                return;
            frames++;
            std::vector<unsigned char> stale = reply_frame(kCmdShowImage, 99, 0);
            fd_write_all(line.master, stale.data(), stale.size(), 5000);
            if (fd_read_exact(line.master, got.data(), got.size(), 3000) != got.size())
                return;
            frames++;
            std::vector<unsigned char> ours = reply_frame(code, kTag, 'v');
            fd_write_all(line.master, ours.data(), ours.size(), 5000);
        });
        Reply r;
        std::string err;
        int rc = host_transact(fd, link, code, kTag, {}, nullptr, 2700, &r, &err);
        device.join();
        if (code == kCmdVersion) {
            EXPECT_EQ(rc, kTransactOk) << err;
            EXPECT_EQ(frames, 2u);
            EXPECT_EQ(r.tag, kTag);
        } else {
            EXPECT_EQ(rc, kTransactFailed);
            EXPECT_EQ(frames, 1u) << "a reboot was sent twice";
            EXPECT_EQ(err, "no reply within 2700 ms, only one for another request (code 101, tag 99)");
        }
    }
}

// SIGTERM while a picture is on the wire: the block goes out whole and its reply is read before
// the program ends by the signal, so nothing of the exchange is left for the next one.
TEST_F(LinkOnPty, ASignalDuringAnExchangeEndsTheProgramOnceItIsOver)
{
    const std::vector<unsigned char> picture(kPayloadLen, 0x5a);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        close(done[0]);
        link_hold_signals();
        Reply r;
        std::string err;
        int rc = host_transact(fd, default_link_settings(), kCmdShowImage, kTag, image_args(kPayloadLen), &picture,
                               10000, &r, &err);
        // Reached only if the signal did not end the program.
        if (write(done[1], &rc, sizeof rc) < 0) {
        }
        _exit(0);
    }
    close(done[1]);
    // The device takes the frame and half the block, is signalled, then takes the rest and
    // answers a while later.
    std::vector<unsigned char> got(kFrameLen + kPayloadLen);
    size_t half = fd_read_exact(line.master, got.data(), got.size() / 2, 5000);
    ASSERT_EQ(half, got.size() / 2);
    ASSERT_EQ(kill(child, SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t rest = fd_read_exact(line.master, got.data() + half, got.size() - half, 5000);
    EXPECT_EQ(half + rest, got.size()) << "the block was cut";
    EXPECT_TRUE(std::all_of(got.begin() + kFrameLen, got.end(), [](unsigned char b) { return b == 0x5a; }));
    std::vector<unsigned char> reply = reply_frame(kCmdShowImage, kTag, 0);
    ASSERT_EQ(fd_write_all(line.master, reply.data(), reply.size(), 5000), reply.size());
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << "status " << st;
    int rc = 1;
    EXPECT_EQ(read(done[0], &rc, sizeof rc), 0) << "the exchange ended " << rc << " and the program went on";
    close(done[0]);
    // Nothing of the exchange is left on the line.
    unsigned char extra;
    EXPECT_EQ(fd_read_exact(line.master, &extra, 1, 100), 0u);
}

}  // namespace
