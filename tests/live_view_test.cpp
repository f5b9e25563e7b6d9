// The live view's pieces with logic of their own: its address option and its reading of the
// host link's command stream for the rotation the host set.
#include <gtest/gtest.h>

#include "link.h"
#include "live_view.h"

namespace {

TEST(LiveViewAddress, ParsesPortAndAddressLoopbackByDefault)
{
    struct Case {
        const char *text;
        bool ok;
        const char *addr;
        int port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"127.0.0.1:9000", true, "127.0.0.1", 9000},
        {"0.0.0.0:9000", true, "0.0.0.0", 9000},
        {"[::1]:9000", true, "::1", 9000},
        {"localhost:80", true, "localhost", 80},
        {"", false, "", 0},
        {"65536", false, "", 0},
        {"-1", false, "", 0},
        {"80x", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":8080", false, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string addr, err;
        int port = -1;
        ASSERT_EQ(live_view_parse_address(c.text, &addr, &port, &err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(addr, c.addr);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_NE(err.find("--http"), std::string::npos) << err;
        }
    }
}

std::vector<unsigned char> frame(int code, const std::vector<unsigned char> &args = {})
{
    return make_frame(default_link_settings(), code, 7, args);
}

void append(std::vector<unsigned char> *stream, const std::vector<unsigned char> &bytes)
{
    stream->insert(stream->end(), bytes.begin(), bytes.end());
}

// A payload block that starts with what looks like a rotation frame: only a tap that passes
// over payload blocks leaves the rotation alone.
std::vector<unsigned char> payload_posing_as(int rotation)
{
    std::vector<unsigned char> block = frame(kCmdRotation, byte_arg(rotation));
    block.resize(kPayloadLen, 0x55);
    return block;
}

TEST(HostLinkTap, FollowsFramesAndPassesOverPayloadBlocksInAnyChunking)
{
    std::vector<unsigned char> stream;
    append(&stream, frame(kCmdRotation, byte_arg(1)));
    append(&stream, frame(kCmdShowImage, image_args(1000)));
    append(&stream, payload_posing_as(3));
    append(&stream, frame(kCmdUpload, upload_args("/media/test.jpg", 10)));
    append(&stream, payload_posing_as(3));
    append(&stream, frame(kCmdDiscard));
    append(&stream, payload_posing_as(3));
    append(&stream, frame(kCmdAck));
    std::vector<unsigned char> wrong_key = make_frame([] {
        LinkSettings s = default_link_settings();
        s.key[0] ^= 1;
        return s;
    }(), kCmdRotation, 1, byte_arg(3));
    append(&stream, wrong_key);
    size_t after_first = stream.size();
    append(&stream, frame(kCmdRotation, byte_arg(2)));

    for (size_t chunk : {size_t(1), size_t(7), size_t(512), size_t(4096), stream.size()}) {
        SCOPED_TRACE(chunk);
        HostLinkTap tap;
        for (size_t off = 0; off < after_first; off += chunk)
            tap.feed(stream.data() + off, std::min(chunk, after_first - off), 0);
        EXPECT_EQ(tap.rotation(), 1);
        tap.feed(stream.data() + after_first, stream.size() - after_first, 0);
        EXPECT_EQ(tap.rotation(), 2);
    }
}

TEST(HostLinkTap, APauseOfTwoSecondsStartsAFreshFrameAsTheDeviceDoes)
{
    std::vector<unsigned char> rotate = frame(kCmdRotation, byte_arg(3));
    std::vector<unsigned char> ack = frame(kCmdAck);
    std::vector<unsigned char> show = frame(kCmdShowImage, image_args(1000));
    struct Case {
        const char *what;
        std::vector<unsigned char> cut;  // sent, then the pause
        long long pause_ms;
        int rotation;                    // after a whole rotation frame follows
    } cases[] = {
        {"part of a frame, long pause", std::vector<unsigned char>(ack.begin(), ack.begin() + 200), 2000, 3},
        {"part of a frame, short pause", std::vector<unsigned char>(ack.begin(), ack.begin() + 200), 1999, 0},
        {"a cut payload block", [&] {
             std::vector<unsigned char> v = show;
             v.resize(v.size() + 5000, 0);
             return v;
         }(), 2500, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostLinkTap tap;
        tap.feed(c.cut.data(), c.cut.size(), 1000);
        tap.feed(rotate.data(), rotate.size(), 1000 + c.pause_ms);
        EXPECT_EQ(tap.rotation(), c.rotation);
    }
    HostLinkTap tap;
    tap.feed(rotate.data(), rotate.size(), 0);
    tap.reset();
    EXPECT_EQ(tap.rotation(), 0) << "a restarted device shows pictures upright";
}

}  // namespace
