// The JSON that lcdctl set --json and lcdctl pages --values FILE read: both shapes, removal, times
// to live, and what is refused with its reason.
#include <gtest/gtest.h>

#include "device/custom_values_json.h"

namespace {

TEST(CustomValuesJson, AnObjectOrAListOfValues)
{
    std::vector<CustomValue> v;
    std::string why;
    ASSERT_TRUE(custom_values_from_json(R"({"custom.room": 21.5, "custom.build": "green", "custom.old": null,
                                            "custom.n": "12"})",
                                        &v, &why))
        << why;
    // The object lists room, build, old, n, but the values come out sorted by name: build, n, old,
    // room. The indexes below rely on that.
    ASSERT_EQ(v.size(), 4u);  // by name
    EXPECT_EQ(v[0].name, "custom.build");
    EXPECT_TRUE(v[0].is_text);
    EXPECT_EQ(v[0].text, "green");
    EXPECT_EQ(v[1].name, "custom.n");
    EXPECT_TRUE(v[1].is_text) << "a JSON string is a text, even of digits";
    EXPECT_TRUE(v[2].unset);
    EXPECT_EQ(v[3].number, 21.5);
    // 0 means that no time to live was given. A null ttl in the list form below gives the same.
    EXPECT_EQ(v[3].ttl, 0);

    ASSERT_TRUE(custom_values_from_json(R"([{"name": "custom.q", "value": 3, "ttl": 30},
                                            {"name": "custom.t", "value": "x", "ttl": null},
                                            {"name": "custom.q", "value": null}])",
                                        &v, &why))
        << why;
    // The same vector is passed again and holds 3 values, not 7, so a call replaces what was
    // there. Both entries for custom.q are kept, first the 3 with its ttl and then the removal, so
    // whoever applies them must keep their order.
    ASSERT_EQ(v.size(), 3u);  // in order: the last word on a name is the one that stays
    EXPECT_EQ(v[0].ttl, 30);
    EXPECT_EQ(v[1].ttl, 0);
    EXPECT_TRUE(v[2].unset);
}

TEST(CustomValuesJson, RefusesWhatIsNotSuchJsonSayingWhy)
{
    std::string many = "{";
    // The loop includes the maximum itself, so it makes one value too many: custom.v0 to
    // custom.v256 are 257.
    for (size_t i = 0; i <= kCustomValuesMax; i++)
        many += std::string(i ? "," : "") + "\"custom.v" + std::to_string(i) + "\": 1";
    many += "}";
    // Each reason is a part of the message, not all of it. In the case with two lines the JSON is
    // valid, as it holds the escape \n, and the control character appears only once the string is
    // parsed. A ttl of 0.5 is a number and so passes the check of its type, to be refused by the
    // range.
    const struct {
        std::string text, why;
    } cases[] = {
        {"{\"custom.a\": 1", "not JSON"},
        {"", "not JSON"},
        {"12", "an object of NAME: VALUE or a list"},
        {"{\"custom.a\": [1]}", "custom.a: a value is a number, a text or null"},
        {"{\"custom.a\": true}", "custom.a: a value is a number, a text or null"},
        {"{\"room\": 1}", "a custom value's name is custom.NAME"},
        {"{\"custom.a\": \"two\\nlines\"}", "control character"},
        {"[{\"name\": \"custom.a\"}]", "each of a list is {\"name\": NAME, \"value\": VALUE}"},
        {"[{\"name\": 3, \"value\": 1}]", "each of a list is"},
        {"[{\"name\": \"custom.a\", \"value\": 1, \"ttl\": \"soon\"}]", "custom.a: a ttl is a number of seconds"},
        {"[{\"name\": \"custom.a\", \"value\": 1, \"ttl\": 0.5}]", "custom.a: a time to live is 1..604800 seconds"},
        {"[{\"name\": \"custom.a\", \"value\": 1, \"colour\": 1}]", "\"colour\" is not name, value or ttl"},
        {many, "at most 256 values at once"},
    };
    for (const auto &c : cases) {
        // Both are new for each case, so a reason left from the case before cannot satisfy the
        // search.
        std::vector<CustomValue> v;
        std::string why;
        // Only the first 60 characters are shown, as the case with too many values runs to
        // thousands.
        EXPECT_FALSE(custom_values_from_json(c.text, &v, &why)) << c.text.substr(0, 60);
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text.substr(0, 60) << ": " << why;
    }
}

}  // namespace
