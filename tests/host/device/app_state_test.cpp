// The application state a device reports (commands 20 and 21): every field at its offset, the
// zero reply of a device that does not know the command, and the watcher's line read within its
// bounds and made printable.
#include <gtest/gtest.h>

#include "device/link.h"

namespace {

// Results as a reply carries them from frame offset 8: the state's fields at their offsets.
struct StateBytes {
    std::vector<unsigned char> r = std::vector<unsigned char>(kReplyLen - 8, 0);
    unsigned char &at(int frame_offset) { return r[static_cast<size_t>(frame_offset - 8)]; }
    void digest(int frame_offset, unsigned char seed)
    {
        for (int i = 0; i < kDigestLen; i++)
            at(frame_offset + i) = static_cast<unsigned char>(seed + i);
    }
    void line(const std::string &text)
    {
        for (size_t i = 0; i < text.size(); i++)
            at(80 + static_cast<int>(i)) = static_cast<unsigned char>(text[i]);
    }
};

TEST(AppState, EveryFieldAtItsOffset)
{
    struct Case {
        int trial, outcome;
    } cases[] = {{0, 0}, {1, 1}, {2, 0}, {2, 1}, {1, 2}, {1, 3}, {0, 3}, {7, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE("trial " + std::to_string(c.trial) + " outcome " + std::to_string(c.outcome));
        StateBytes b;
        b.digest(8, 0x10);
        b.at(40) = static_cast<unsigned char>(c.trial);
        b.at(41) = static_cast<unsigned char>(c.outcome);
        b.at(42) = 0x01, b.at(43) = 0x02, b.at(44) = 0x03, b.at(45) = 0x04;
        b.at(46) = 2;
        b.at(47) = 3;
        b.digest(48, 0xa0);
        b.line("mainapp update refused: cannot write /usr/data/mainapp.new");
        AppState st;
        ASSERT_TRUE(parse_app_state(b.r, &st));
        EXPECT_TRUE(st.known);
        EXPECT_EQ(digest_hex(st.running), "101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f");
        EXPECT_EQ(st.trial, c.trial);
        EXPECT_EQ(st.outcome, c.outcome);
        EXPECT_EQ(st.starts, 0x01020304u);
        EXPECT_EQ(st.failed_starts, 2);
        EXPECT_EQ(st.trial_boots, 3);
        EXPECT_EQ(digest_hex(st.good), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
        EXPECT_EQ(st.line, "mainapp update refused: cannot write /usr/data/mainapp.new");
    }
}

TEST(AppState, AZeroReplyIsADeviceThatDoesNotKnowTheCommand)
{
    StateBytes b;
    AppState st;
    ASSERT_TRUE(parse_app_state(b.r, &st));
    EXPECT_FALSE(st.known);
    EXPECT_TRUE(digest_zero(st.running));
    EXPECT_TRUE(digest_zero(st.good));
    EXPECT_EQ(st.line, "");
    // Any one byte of the state makes it a state; bytes after it do not.
    for (int off : {8, 39, 40, 41, 45, 47, 79, 80, 239}) {
        StateBytes one;
        one.at(off) = 1;
        ASSERT_TRUE(parse_app_state(one.r, &st));
        EXPECT_TRUE(st.known) << "offset " << off;
    }
    StateBytes beyond;
    beyond.at(240) = 'x';
    beyond.at(kReplyLen - 1) = 'y';
    ASSERT_TRUE(parse_app_state(beyond.r, &st));
    EXPECT_FALSE(st.known);
}

TEST(AppState, TheLineStaysInItsBoundsAndPrintsAsOneLine)
{
    struct Case {
        const char *name;
        std::string bytes;  // from offset 80
        std::string want;
    } cases[] = {
        {"zero-padded", "mainapp rolled back", "mainapp rolled back"},
        {"cut at its first zero", std::string("first\0second", 12), "first"},
        {"all 160 bytes, none zero", std::string(160, 'a'), std::string(160, 'a')},
        {"control bytes and a newline", "a\nb\x1b[2Jc\x7f", "a\\x0ab\\x1b[2Jc\\x7f"},
        {"bytes that are not ASCII", "caf\xc3\xa9", "caf\\xc3\\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StateBytes b;
        b.line(c.bytes);
        b.at(240) = 'X';  // the byte after the line's last is never part of it
        AppState st;
        ASSERT_TRUE(parse_app_state(b.r, &st));
        EXPECT_EQ(st.line, c.want);
    }
    // A reply cut before the end of the line is refused, not read past its end.
    for (size_t n : {size_t(0), size_t(31), size_t(72), size_t(231)}) {
        std::vector<unsigned char> cut(n, 'z');
        AppState st;
        st.trial = 9;
        EXPECT_FALSE(parse_app_state(cut, &st)) << n;
        EXPECT_FALSE(st.known);
        EXPECT_EQ(st.trial, 0);
    }
    std::vector<unsigned char> exact(232, 'z');
    AppState st;
    ASSERT_TRUE(parse_app_state(exact, &st));
    EXPECT_EQ(st.line, std::string(160, 'z'));
}

TEST(AppState, ConfirmArgumentsAreTheRawDigest)
{
    const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::vector<unsigned char> a = confirm_app_args(hex);
    ASSERT_EQ(a.size(), size_t(kDigestLen));
    EXPECT_EQ(a[0], 0xba);
    EXPECT_EQ(a[31], 0xad);
    EXPECT_EQ(digest_hex(a.data()), hex);
    EXPECT_TRUE(confirm_app_args(hex.substr(1)).empty());
    EXPECT_TRUE(confirm_app_args("zz" + hex.substr(2)).empty());
}

}  // namespace
