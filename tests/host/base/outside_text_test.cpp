// Text from outside as lcdctl prints it: no control reaches a terminal, in text or in JSON, and
// what is valid text stays readable.
#include <gtest/gtest.h>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Set only when the header is found. Without the library the serialiser round trip at the end of
// the loop is compiled out, and the rest of the table still runs.
#define HAVE_JSON 1
#endif

#include "base/outside_text.h"

namespace {

// One input with both expected results. A cut result ends in the mark and the size of the input in
// bytes, not of the escaped text: two letters and two ESC give "(4 bytes)".
struct Case {
    const char *what;
    std::string in;
    // Counted in bytes of the output as escaped, with the mark and the size coming on top. At
    // limit 7, "ab" and one escape take 6 bytes, and a second escape would make 10, so it is left
    // out whole.
    size_t limit;
    std::string text;  // outside_text
    // Controls stay raw here, because the serialiser escapes them later. Only malformed bytes are
    // replaced.
    std::string json;  // outside_json
};

const std::string mark = "\xe2\x80\xa6";  // …
// U+FFFD, put in once for each malformed byte and not once per sequence: the two bytes of a
// truncated euro sign give two of them.
const std::string fffd = "\xef\xbf\xbd";

TEST(OutsideText, EscapesControlsAndMalformedBytesAndCutsLongText)
{
    const std::string long_ascii(300, 'a');
    const std::string euros = [] {
        std::string s;
        for (int i = 0; i < 100; i++)
            s += "\xe2\x82\xac";  // €
        return s;
    }();
    // Some literals are split in two because a hex escape takes every hex digit that follows: the
    // c after \x1b would become part of the number. The input with a NUL is built with its length,
    // 9, since it would otherwise end at the NUL.
    const Case cases[] = {
        {"plain", "tavo_2024091003_01", 256, "tavo_2024091003_01", "tavo_2024091003_01"},
        {"empty", "", 256, "", ""},
        {"C0: ESC c", "dev\x1b" "c", 256, "dev\\x1bc", "dev\x1b" "c"},
        {"C0: title and clear", "\x1b]0;owned\x07\x1b[2J", 256, "\\x1b]0;owned\\x07\\x1b[2J",
         "\x1b]0;owned\x07\x1b[2J"},
        {"newline, tab, CR, NUL", std::string("a\nb\tc\rd\0e", 9), 256, "a\\nb\\tc\\x0dd\\x00e",
         std::string("a\nb\tc\rd\0e", 9)},
        {"backslash", "a\\b", 256, "a\\\\b", "a\\b"},
        {"DEL", "a\x7f" "b", 256, "a\\x7fb", "a\x7f" "b"},
        {"C1 CSI as UTF-8", "/tmp/\xc2\x9b" "2J", 256, "/tmp/\\xc2\\x9b2J", "/tmp/\xc2\x9b" "2J"},
        {"C1 first and last", "\xc2\x80\xc2\x9f", 256, "\\xc2\\x80\\xc2\\x9f", "\xc2\x80\xc2\x9f"},
        {"U+00A0 is no control", "\xc2\xa0", 256, "\xc2\xa0", "\xc2\xa0"},
        {"raw C1 byte", "a\x9b" "b", 256, "a\\x9bb", "a" + fffd + "b"},
        {"lone continuation", "\x80", 256, "\\x80", fffd},
        {"truncated sequence", "\xe2\x82", 256, "\\xe2\\x82", fffd + fffd},
        {"truncated before ASCII", "\xe2\x82" "A", 256, "\\xe2\\x82A", fffd + fffd + "A"},
        {"overlong slash", "\xc0\xaf", 256, "\\xc0\\xaf", fffd + fffd},
        {"overlong three bytes", "\xe0\x80\xaf", 256, "\\xe0\\x80\\xaf", fffd + fffd + fffd},
        {"surrogate", "\xed\xa0\x80", 256, "\\xed\\xa0\\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 256, "\\xf4\\x90\\x80\\x80", fffd + fffd + fffd + fffd},
        {"F5 lead", "\xf5\x80\x80\x80", 256, "\\xf5\\x80\\x80\\x80", fffd + fffd + fffd + fffd},
        {"valid multi-byte kept", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", 256,
         "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"exactly the limit", std::string(8, 'a'), 8, std::string(8, 'a'), std::string(8, 'a')},
        {"one past the limit", std::string(9, 'a'), 8, std::string(8, 'a') + mark + " (9 bytes)",
         std::string(8, 'a') + mark + " (9 bytes)"},
        {"long ASCII", long_ascii, 256, std::string(256, 'a') + mark + " (300 bytes)",
         long_ascii},
        // 7 bytes allow two euro signs, never a part of the third.
        {"cut at a character", euros, 7, "\xe2\x82\xac\xe2\x82\xac" + mark + " (300 bytes)",
         "\xe2\x82\xac\xe2\x82\xac" + mark + " (300 bytes)"},
        // An escape is never cut in two.
        {"cut at an escape", "ab\x1b\x1b", 7, "ab\\x1b" + mark + " (4 bytes)", "ab\x1b\x1b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = outside_text(c.in, c.limit);
        EXPECT_EQ(text, c.text);
        // The bytes are read as unsigned, since where char is signed those of a valid multi-byte
        // character would be negative and fail the test for 0x20.
        for (unsigned char b : text)
            EXPECT_TRUE(b >= 0x20 && b != 0x7f) << static_cast<int>(b);
        // The loop above lets this pair through, as both bytes are past 0x7f, yet together they
        // are a C1 control (CSI), so it is looked for by itself.
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
        // A row with 256 gets 4096 here, which is why the 300 letters come out whole in JSON but
        // cut in text. Other limits are passed on as they are.
        std::string json = outside_json(c.in, c.limit == 256 ? 4096 : c.limit);
        EXPECT_EQ(json, c.json);
#ifdef HAVE_JSON
        // Valid for the serialiser (no throw), and with ensure_ascii nothing raw on a terminal.
        std::string dumped = nlohmann::json(json).dump(-1, ' ', true);
        for (unsigned char b : dumped)
            EXPECT_TRUE(b >= 0x20 && b < 0x7f) << static_cast<int>(b);
        // Parsing gives back the same string, so the escapes of the serialiser lose nothing of
        // what outside_json returned.
        EXPECT_EQ(nlohmann::json::parse(dumped).get<std::string>(), json);
#endif
    }
}

}  // namespace
