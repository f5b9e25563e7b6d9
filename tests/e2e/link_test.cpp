// The host link as a host sees it: framing, replies, the commands that act now, bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "pty_pair.h"

namespace {

class Link : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { device_stop(&d, HasFailure()); }

    void start(const std::function<void(const std::string &)> &prepare = {})
    {
        std::string err;
        ASSERT_TRUE(device_start(&d, prepare, &err)) << err;
    }

    // A command that must be answered with status 200 for its own code and tag.
    Reply ok(int code, const std::vector<unsigned char> &args = {}, const std::vector<unsigned char> &payload = {})
    {
        uint32_t tag = device_send(&d, code, args, payload);
        Reply r;
        EXPECT_TRUE(device_reply(&d, &r, 10000)) << "no reply to " << code;
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.tag, tag);
        return r;
    }

    std::string path(const std::string &rel) const { return d.root + "/" + rel; }

    Device d;
};

std::vector<unsigned char> bytes_of(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
    return v;
}

TEST_F(Link, UnknownCodeIsAcknowledgedByteForByte)
{
    std::vector<unsigned char> args = {1, 2, 3, 4, 5};
    device_write(&d, make_frame(d.link, 7, 0xA1B2C3D4u, args));
    unsigned char buf[kReplyLen + 1];
    ASSERT_EQ(fd_read_exact(d.dr.host_master, buf, kReplyLen, 5000), size_t(kReplyLen));
    std::vector<unsigned char> want(kReplyLen, 0);
    want[0] = 7;
    want[1] = 200;
    want[2] = 0xA1;
    want[3] = 0xB2;
    want[4] = 0xC3;
    want[5] = 0xD4;
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + kReplyLen), want);
    EXPECT_TRUE(device_quiet(&d, 300)) << "more than 511 bytes came back";
}

TEST_F(Link, CommandsWithoutResultsAnswerEmpty)
{
    for (int code : std::vector<int>{kCmdAck, kCmdRotation, kCmdBrightness, kCmdFrameRate, 0, 99}) {
        SCOPED_TRACE(code);
        Reply r = ok(code, {1});
        EXPECT_EQ(r.results, std::vector<unsigned char>(503, 0));
    }
}

TEST_F(Link, WrongMarkerIsDroppedAndTheNextFrameAnswered)
{
    LinkSettings other = d.link;
    other.marker[1] ^= 0xff;
    device_write(&d, make_frame(other, kCmdAck, 77));
    EXPECT_TRUE(device_quiet(&d, 1000));
    ok(kCmdAck);
}

TEST_F(Link, FrameThatFailsDecryptionIsLoggedAndDropped)
{
    // The first 512 bytes of a longer CBC ciphertext decrypt to its first 512 plain bytes:
    // here a last byte of 0x77, which no padding allows.
    std::vector<unsigned char> plain(kFrameLen, 0x11);
    plain[kFrameLen - 1] = 0x77;
    std::vector<unsigned char> c = encrypt_frame(d.link, plain);
    c.resize(kFrameLen);
    device_write(&d, c);
    EXPECT_TRUE(device_wait_log(d, "=====================DES CBC DECODE ERROR==================\n", 10000));
    EXPECT_TRUE(device_quiet(&d, 500));

    LinkSettings other = d.link;
    memcpy(other.key, "otherkey", 8);  // not merely other parity bits, which DES ignores
    device_write(&d, make_frame(other, kCmdAck, 5));
    EXPECT_TRUE(device_quiet(&d, 1000)) << "a frame under another key was answered";
    ok(kCmdAck);
}

TEST_F(Link, DiscardConsumesItsBlockAndAnswersNothing)
{
    // A payload that holds a valid frame must not be taken for one.
    std::vector<unsigned char> payload = make_frame(d.link, kCmdAck, 9);
    device_send(&d, kCmdDiscard, {}, payload);
    EXPECT_TRUE(device_quiet(&d, 1500));
    ok(kCmdAck);
}

TEST_F(Link, UploadStoresExactlyTheFileLength)
{
    std::vector<unsigned char> data = bytes_of(30000, 1);
    std::vector<unsigned char> payload = data;
    payload.resize(kPayloadLen, 0xEE);  // what lies beyond L is not stored
    ok(kCmdUpload, upload_args("/usr/data/boot.jpg", 30000), payload);
    EXPECT_EQ(read_file(path("usr/data/boot.jpg")), std::string(data.begin(), data.end()));
    EXPECT_TRUE(device_wait_log(d, "name_len: 18 file_len: 30000\n", 10000));
    EXPECT_TRUE(device_wait_log(d, "save_small_file name: /usr/data/boot.jpg \n", 10000));

    // A relative name is used as it stands, under the working directory.
    ok(kCmdUpload, upload_args("note.txt", 5), {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(read_file(path("note.txt")), "hello");

    // The largest file and an empty one.
    std::vector<unsigned char> big = bytes_of(kPayloadLen, 3);
    ok(kCmdUpload, upload_args("/media/out.h264", kPayloadLen), big);
    EXPECT_EQ(read_file(path("media/out.h264")), std::string(big.begin(), big.end()));
    ok(kCmdUpload, upload_args("/media/out.h264", 0), big);
    EXPECT_EQ(read_file(path("media/out.h264")), "");
}

TEST_F(Link, UploadReplacesAFileKeepingItsModeAndNeverWritesThroughALink)
{
    write_file(path("usr/data/keep.bin"), "old contents");
    chmod(path("usr/data/keep.bin").c_str(), 0640);
    ok(kCmdUpload, upload_args("/usr/data/keep.bin", 3), {'n', 'e', 'w'});
    EXPECT_EQ(read_file(path("usr/data/keep.bin")), "new");
    struct stat st;
    ASSERT_EQ(stat(path("usr/data/keep.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    write_file(path("media/target.bin"), "before");
    ASSERT_EQ(symlink("../../media/target.bin", path("usr/data/alias.bin").c_str()), 0);
    // Under a device root no name is followed through a link, not even one that stays inside
    // it: the store is refused and acknowledged, the link and its target stay as they were.
    ok(kCmdUpload, upload_args("/usr/data/alias.bin", 5), {'a', 'f', 't', 'e', 'r'});
    EXPECT_TRUE(device_wait_log(d, "upload refused: /usr/data/alias.bin", 10000));
    struct stat lst;
    ASSERT_EQ(lstat(path("usr/data/alias.bin").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(read_file(path("media/target.bin")), "before");

    // No temporary is left behind.
    DIR *dir = opendir(path("usr/data").c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (dirent *e = readdir(dir))
        names.push_back(e->d_name);
    closedir(dir);
    for (const std::string &n : names)
        EXPECT_EQ(n.find(".part"), std::string::npos) << n;
}

TEST_F(Link, UploadWithAnEmptyNameFailsTheStoreAndIsAcknowledged)
{
    ok(kCmdUpload, upload_args("", 4), {1, 2, 3, 4});
    EXPECT_TRUE(device_wait_log(d, "name_len: 0 file_len: 4\n", 10000));
    EXPECT_TRUE(device_wait_log(d, "save_small_file name:  \n", 10000));
    EXPECT_TRUE(device_wait_log(d, "errno:2  No such file or directory\n", 10000));
    ok(kCmdAck);
}

struct Bound {
    const char *what;
    int code;
    std::vector<unsigned char> args;
    const char *line;
};

TEST_F(Link, OutOfBoundsFramesAreRefusedAndKeepTheFraming)
{
    auto upload = [](int32_t n, int32_t l) {
        std::vector<unsigned char> a;
        put_be32(&a, n);
        put_be32(&a, l);
        a.insert(a.end(), {'/', 'm', 'e', 'd', 'i', 'a', '/', 'x'});
        return a;
    };
    const Bound cases[] = {
        {"negative name length", kCmdUpload, upload(-1, 8), "upload refused: name length -1 outside 0..488\n"},
        {"name past the frame", kCmdUpload, upload(489, 8), "upload refused: name length 489 outside 0..488\n"},
        {"huge name length", kCmdUpload, upload(0x7fffffff, 8), "upload refused: name length 2147483647 outside 0..488\n"},
        {"negative file length", kCmdUpload, upload(8, -1), "upload refused: file length -1 outside 0..101888\n"},
        {"file past the block", kCmdUpload, upload(8, kPayloadLen + 1), "upload refused: file length 101889 outside 0..101888\n"},
        {"negative image length", kCmdShowImage, image_args(-5), "image refused: length -5 outside 0..101888\n"},
        {"image past the block", kCmdShowImage, image_args(kPayloadLen + 1), "image refused: length 101889 outside 0..101888\n"},
    };
    for (const Bound &c : cases) {
        SCOPED_TRACE(c.what);
        // The payload holds a frame of its own: read as a frame, it would be answered.
        ok(c.code, c.args, make_frame(d.link, kCmdAck, 4242));
        EXPECT_TRUE(device_wait_log(d, c.line, 10000)) << device_stderr(d);
        EXPECT_EQ(access(path("media/x").c_str(), F_OK), -1) << "a refused upload stored a file";
        ok(kCmdAck);
    }
}

TEST_F(Link, IncompleteUploadLeavesTheFileAsItWas)
{
    write_file(path("usr/data/boot.jpg"), "the old logo");
    std::vector<unsigned char> part = make_frame(d.link, kCmdUpload, 31, upload_args("/usr/data/boot.jpg", 2000));
    std::vector<unsigned char> half(kPayloadLen / 2, 0x55);
    part.insert(part.end(), half.begin(), half.end());
    device_write(&d, part);
    Reply r;
    ASSERT_TRUE(device_reply(&d, &r, 10000)) << "an incomplete upload was not acknowledged";
    EXPECT_EQ(r.code, kCmdUpload);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.tag, 31u);
    EXPECT_EQ(read_file(path("usr/data/boot.jpg")), "the old logo");
    EXPECT_TRUE(device_wait_log(d, "have read 50944 bytes data.\n", 10000)) << device_stderr(d);
    ok(kCmdAck);
}

TEST_F(Link, RebootHaltAndVideoTestRunTheDeviceCommands)
{
    ok(kCmdReboot);
    EXPECT_EQ(device_root_calls(d.root), "reboot\n");
    ok(kCmdHalt);
    EXPECT_EQ(device_root_calls(d.root), "reboot\nhalt\n");
    ok(kCmdVideoTest);
    // The tool runs in the background; its record may come a moment after the reply.
    wait_until([&] { return count_of(device_root_calls(d.root), "cmd_h264") > 0; }, 15000);
    EXPECT_EQ(device_root_calls(d.root),
              "reboot\nhalt\ncmd_h264_direct_decode infile=./media/out.h264 width=400 height=400\n");
}

TEST_F(Link, StartUpWritesTheBootMarker)
{
    struct stat st;
    ASSERT_EQ(stat(path("usr/data/boot.sign").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    std::string out = device_stdout(d);
    EXPECT_EQ(out.find("main start!\n"), 0u) << out;
    EXPECT_NE(out.find("init_tty done!\n"), std::string::npos);
}

// An idle link is closed and reopened every 15 s; with standard input closed the host link
// is descriptor 0, which closing must not trip over.
TEST(LinkIdle, IdleLinkIsReopenedEvenOnDescriptorZero)
{
    Device d;
    d.stdin_closed = true;
    std::string err;
    ASSERT_TRUE(device_start(&d, {}, &err)) << err;
    ASSERT_TRUE(device_wait_log(d, "init_tty done!\n", 25000, 2)) << device_stdout(d) << device_stderr(d);
    std::string all = device_stdout(d);
    std::string errs = device_stderr(d);
    EXPECT_GE(count_of(errs, "time over!\n"), 1) << errs;
    size_t a = all.find("init_tty done!\n"), b = all.find("uart_read null \n"), c = all.rfind("init_tty done!\n");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_TRUE(device_running(&d)) << "mainapp ended";

    Reply r;
    ASSERT_TRUE(device_command(&d, kCmdAck, &r));
    EXPECT_EQ(r.status, 200);
    device_stop(&d, ::testing::Test::HasFailure());
}

}  // namespace

namespace {

// Frames of every other code with random arguments, garbage that fails to decipher, and short
// bursts: the device answers what it should and is still there at the end.
TEST_F(Link, RandomFramesNeverUpsetTheDevice)
{
    std::mt19937 rng(1234);
    auto byte = [&rng] { return static_cast<unsigned char>(rng() & 0xff); };
    for (int i = 0; i < 300; i++) {
        // Half of them the codes that act, the others any byte at all.
        static const int acting[] = {kCmdVersion, kCmdRotation, kCmdBrightness, kCmdFrameRate,
                                     kCmdShowImage, kCmdFanState, kCmdAck, kCmdDiscard};
        int code = (i % 2) ? acting[rng() % (sizeof acting / sizeof *acting)] : byte();
        // Uploads name their own paths and reboot/halt run commands: covered elsewhere.
        if (code == kCmdUpload || code == kCmdReboot || code == kCmdHalt || code == kCmdVideoTest)
            code = kCmdAck;
        std::vector<unsigned char> args(rng() % 500);
        for (unsigned char &b : args)
            b = byte();
        if (i % 10 == 9) {
            // Not a frame under this key at all.
            std::vector<unsigned char> junk(kFrameLen);
            for (unsigned char &b : junk)
                b = byte();
            device_write(&d, junk);
            continue;
        }
        std::vector<unsigned char> payload;
        if (command_has_payload(code)) {
            payload.resize(rng() % kPayloadLen);
            for (unsigned char &b : payload)
                b = byte();
        }
        uint32_t tag = device_send(&d, code, args, payload);
        if (code == kCmdDiscard)
            continue;
        Reply r;
        ASSERT_TRUE(device_reply(&d, &r, 10000)) << "no reply to frame " << i << " (code " << code << ")";
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.tag, tag);
    }
    ok(kCmdAck);
    EXPECT_TRUE(device_running(&d));
}

}  // namespace
