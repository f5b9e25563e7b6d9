// The service's message framing: what a client sends and the service reads.
#include <gtest/gtest.h>

#include "device/serve.h"

namespace {

TEST(ServeFraming, EveryPrefixOfAMessageIsIncompleteAndTheWholeIsTaken)
{
    // The fields are chosen for framing trouble: an empty one must come back as an empty string,
    // zero and 0xff bytes must pass as plain data, and colons and commas inside a field must not
    // be taken for separators.
    const std::vector<std::vector<std::string>> messages = {
        {"lcdctl/1", "status"},
        {"lcdctl/1", "hello", ""},
        // The largest request there is: a command with its longest fields.
        {"lcdctl/1", "command", "101", std::string(kPlainLen - 8, '\0'), std::string(kPayloadLen, '\xff'), "86400000",
         "3600000"},
        {"lcdctl/1", "error", "gone", "a reason, with: colons and, commas"},
    };
    for (const auto &fields : messages) {
        SCOPED_TRACE(fields[1]);
        const std::string msg = serve_encode(fields);
        std::vector<std::string> got;
        size_t used = 0;
        std::string why;
        // The loop stops one byte short of the whole, so it also covers the cut just before the
        // final comma, and n = 0 covers a read that brought nothing.
        for (size_t n = 0; n < msg.size(); n++)
            ASSERT_EQ(serve_parse(msg.data(), n, &got, &used, &why), ParseResult::incomplete) << n << " bytes";
        // A following message stays where it is.
        const std::string two = msg + serve_encode({"lcdctl/1", "status"});
        ASSERT_EQ(serve_parse(two.data(), two.size(), &got, &used, &why), ParseResult::complete) << why;
        EXPECT_EQ(got, fields);
        EXPECT_EQ(used, msg.size());
    }
}

TEST(ServeFraming, MalformedMessagesAreRefusedAtOnce)
{
    // The lengths are counted so that one thing is wrong per case. "8:lcdctl/1," takes 11 bytes
    // and "6:status," takes 9, hence the 20. With 7 in place of 6, the field swallows its own
    // comma and needs a 21st byte. "999999999" is refused without its colon, since more digits
    // could only make it larger.
    const struct {
        std::string bytes;
        const char *why;
    } cases[] = {
        {"x", "a length must come first"},
        {":", "a length must come first"},
        {"05:", "a length has no leading zeros"},
        {"12;", "':' must follow a length"},
        {"999999999", "a length above 131072"},
        {"131073:", "a length above 131072"},
        {"20:8:lcdctl/1,6:status,;", "',' must end a netstring"},
        {"20:8:lcdctl/1,6:status;,", "',' must end a netstring"},
        {"20:8:lcdctl/1,7:status,,", "a field runs past the end of its message"},
        {"20:8:lcdctl/2,6:status,,", "not an lcdctl/1 message"},
        {"11:8:lcdctl/1,,", "a message needs its version and an operation"},
        {"0:,", "a message needs its version and an operation"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<std::string> got;
        size_t used = 0;
        std::string why;
        EXPECT_EQ(serve_parse(c.bytes.data(), c.bytes.size(), &got, &used, &why), ParseResult::invalid);
        EXPECT_EQ(why, c.why);
    }
}

}  // namespace
