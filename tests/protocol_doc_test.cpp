// The worked example of docs/protocol.md is what host programmers copy: it must be the frame
// this code sends and the device deciphers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto.h"
#include "device/link.h"

namespace {

// SOURCE_DIR is a string literal joined to the path at compile time, so the document is found
// whatever the working directory is. A file that cannot be opened gives an empty string, which
// SetUp turns into a failure.
std::string protocol_doc()
{
    std::ifstream in(SOURCE_DIR "/docs/protocol.md");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The bytes of the fenced block that follows the line `label`: hex bytes separated by blanks,
// and lines "... N x HH" for N bytes of HH. Sets *why and returns nothing on a malformed block.
std::vector<unsigned char> hex_block(const std::string &doc, const std::string &label, std::string *why)
{
    std::vector<unsigned char> out;
    // The label has to fill a whole line: "Plain frame:" inside a sentence does not match, because
    // a line break is required on both sides.
    size_t at = doc.find("\n" + label + "\n");
    if (at == std::string::npos) {
        *why = "no line \"" + label + "\"";
        return {};
    }
    size_t open = doc.find("```\n", at);
    // The search starts after the three backticks and line break of the opening fence, so that
    // fence is not taken for the closing one. With open at 10 and close at 20, the body is the 6
    // characters from 14.
    size_t close = open == std::string::npos ? open : doc.find("\n```", open + 4);
    if (close == std::string::npos) {
        *why = "no fenced block after \"" + label + "\"";
        return {};
    }
    std::istringstream lines(doc.substr(open + 4, close - open - 4));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string w;
        words >> w;
        if (w == "...") {
            // n starts at 0, so a run line without a readable count fails the check below instead
            // of adding bytes. "... 3 x 00" appends three zero bytes.
            long n = 0;
            std::string x, hh;
            words >> n >> x >> hh;
            if (n <= 0 || x != "x" || hh.size() != 2) {
                *why = "bad run line: " + line;
                return {};
            }
            out.insert(out.end(), static_cast<size_t>(n), static_cast<unsigned char>(strtol(hh.c_str(), nullptr, 16)));
            continue;
        }
        // w is cleared before the next read because an extraction at the end of the line leaves
        // the string as it was; the last byte would otherwise be read again without end. A blank
        // line gives an empty w and adds nothing.
        for (; !w.empty(); w.clear(), words >> w) {
            char *end = nullptr;
            long v = strtol(w.c_str(), &end, 16);
            // Length and end pointer are both needed: "5a5" parses as hex but is too long, and
            // "5g" has two characters but stops at the g.
            if (w.size() != 2 || *end != '\0') {
                *why = "not a hex byte: \"" + w + "\" in " + line;
                return {};
            }
            out.push_back(static_cast<unsigned char>(v));
        }
    }
    return out;
}

class ProtocolDoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        doc = protocol_doc();
        ASSERT_FALSE(doc.empty()) << SOURCE_DIR "/docs/protocol.md is missing";
        ASSERT_TRUE(parse_link_key("devlink1", &dev));
        ASSERT_TRUE(parse_link_marker("5a,a5", &dev));
    }

    // A malformed block is reported here without ending the test, since ASSERT macros cannot be
    // used in a function that returns a value. The caller then gets an empty vector.
    std::vector<unsigned char> block(const std::string &label)
    {
        std::string why;
        std::vector<unsigned char> b = hex_block(doc, label, &why);
        EXPECT_TRUE(why.empty()) << why;
        return b;
    }

    std::string doc;
    LinkSettings dev;  // the development settings the example is written for
};

TEST_F(ProtocolDoc, WorkedExampleIsTheFrameTheHostSends)
{
    std::vector<unsigned char> plain = block("Plain frame:");
    std::vector<unsigned char> wire = block("Enciphered frame:");
    ASSERT_EQ(plain.size(), size_t(kPlainLen));
    ASSERT_EQ(wire.size(), size_t(kFrameLen));
    EXPECT_EQ(plain, make_plain_frame(dev, kCmdVersion, 0x01020304u, {}));
    EXPECT_EQ(wire, make_frame(dev, kCmdVersion, 0x01020304u));
}

TEST_F(ProtocolDoc, WorkedExampleDeciphersOnTheDevice)
{
    std::vector<unsigned char> plain = block("Plain frame:");
    std::vector<unsigned char> wire = block("Enciphered frame:");
    // The size must be settled first, because kFrameLen, not wire.size(), is the length handed to
    // the decipher calls.
    ASSERT_EQ(wire.size(), size_t(kFrameLen));

    // The example is enciphered under the development settings, whatever this build uses.
    unsigned char *out = nullptr;
    int len = kFrameLen;
    ASSERT_EQ(des_decode(1, dev.key, 8, dev.key, wire.data(), &out, &len), 0);
    EXPECT_EQ(std::vector<unsigned char>(out, out + len), plain);
    free(out);

    LinkSettings built = default_link_settings();
    // des_decrypt takes no key, so it can be held to the example only when the built-in key equals
    // the development key. The skip returns at once, after the check with the explicit key has
    // run.
    if (memcmp(built.key, dev.key, 8) != 0)
        GTEST_SKIP() << "this build has its own link key; the device's own decipher is not checked";
    int plain_len = 0;
    unsigned char *p = des_decrypt(wire.data(), kFrameLen, &plain_len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(p, p + plain_len), plain);
    free(p);
}

TEST_F(ProtocolDoc, WorkedReplyAnswersTheExample)
{
    std::vector<unsigned char> reply = block("Reply frame:");
    Reply r;
    // A refused reply ends the test here, before the fields of r and the fixed positions 6 and 7
    // are read.
    ASSERT_TRUE(parse_reply(reply.data(), reply.size(), &r)) << reply.size() << " bytes";
    EXPECT_EQ(r.code, kCmdVersion);
    EXPECT_EQ(r.status, kStatusOk);
    EXPECT_EQ(r.tag, 0x01020304u);
    EXPECT_EQ(reply[6], 0);
    EXPECT_EQ(reply[7], 0);
    std::string id = reply_text(r);
    EXPECT_EQ(id.size(), 18u) << id;
    EXPECT_NE(doc.find("`" + id + "`"), std::string::npos) << "the text names another identity than " << id;
}

}  // namespace
