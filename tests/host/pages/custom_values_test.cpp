// The store of custom values: which names and values it takes, its bounds, times to live by a
// fixed clock, what it puts into a sample, the fields of the service's messages, and the rate of
// updates a client may make.
#include <gtest/gtest.h>

#include <cmath>

#include "device/custom_values.h"
#include "pages/sources.h"

namespace {

// A ttl of 0, the default, stands for no time limit: the store reports it back as 0 and keeps the
// value however far the clock moves.
CustomValue number(const std::string &name, double v, double ttl = 0)
{
    CustomValue c;
    c.name = name;
    c.number = v;
    c.ttl = ttl;
    return c;
}

// Sets is_text so that the text field counts as the value; number keeps its default, which the
// round trip through the service's fields compares as well.
CustomValue text(const std::string &name, const std::string &t, double ttl = 0)
{
    CustomValue c;
    c.name = name;
    c.is_text = true;
    c.text = t;
    c.ttl = ttl;
    return c;
}

// A removal is an update like the others and travels in the same list, but carries just a name:
// neither a number nor a text is set.
CustomValue unset(const std::string &name)
{
    CustomValue c;
    c.name = name;
    c.unset = true;
    return c;
}

// Each row goes to custom_update_valid by itself, without a store, so the outcome depends on the
// name, value and time to live alone and not on what is already held.
TEST(CustomValues, TakesTheNamesAndValuesOfItsRulesOnly)
{
    struct Case {
        CustomValue v;
        bool ok;
    };
    // "custom." takes 7 characters, so kCustomNameMax - 7 letters after it give a name of exactly
    // the greatest length; the row that adds one more "a" is the first length refused.
    const std::string longest = "custom." + std::string(kCustomNameMax - 7, 'a');
    const Case cases[] = {
        {number("custom.room", 21.5), true},
        {number("custom.Build_2.queue-length", 3), true},
        {number(longest, 1), true},
        {number(longest + "a", 1), false},
        {number("custom.", 1), false},
        {number("room", 1), false},
        {number("temp.room", 1), false},
        {number("custom.a..b", 1), false},
        {number("custom.a.", 1), false},
        {number("custom.-a", 1), false},
        {number("custom.a b", 1), false},
        {number("custom.a@avg60", 1), false},  // @ names a window over a source
        {number("custom.é", 1), false},
        {number("custom.x", NAN), false},
        {number("custom.x", INFINITY), false},
        {number("custom.x", 1, 0.5), false},
        {number("custom.x", 1, kCustomTtlMax), true},
        {number("custom.x", 1, kCustomTtlMax + 1), false},
        {text("custom.x", "grün ✓"), true},
        {text("custom.x", std::string(kCustomTextMax, 'x')), true},
        {text("custom.x", std::string(kCustomTextMax + 1, 'x')), false},
        {text("custom.x", ""), false},
        {text("custom.x", "two\nlines"), false},
        {text("custom.x", "bell\x07"), false},
        {text("custom.x", "del\x7f"), false},
        {text("custom.x", "c1 \xc2\x85"), false},
        {text("custom.x", "bad \xff"), false},
        {text("custom.x", "overlong \xc0\xaf"), false},
        {text("custom.x", "cut \xe2\x9c"), false},
        {unset("custom.x"), true},
        {unset("x"), false},
    };
    for (const Case &c : cases) {
        // Declared afresh for each row, so a reason left by an earlier refusal cannot satisfy the
        // check that this refusal gave one.
        std::string why;
        EXPECT_EQ(custom_update_valid(c.v, &why), c.ok) << c.v.name << " " << c.v.text << ": " << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
        }
    }
}

// The reading is stricter than strtod, which would accept 0x10, inf and nan, skip a leading blank
// and stop quietly at trailing characters. Here such arguments stay texts, as does 1e999, which is
// too large for a double.
TEST(CustomValues, AValueFromTheCommandLineIsANumberWhenItReadsAsADecimalOne)
{
    for (const char *n : {"21.5", "-3", "+4", "1e3", "0.0", ".5"}) {
        CustomValue v = custom_value_from_arg("custom.x", n);
        EXPECT_FALSE(v.is_text) << n;
        // Compared exactly: the number must be the very double strtod gives for the same argument.
        EXPECT_EQ(v.number, strtod(n, nullptr)) << n;
    }
    for (const char *t : {"ok", "0x10", "inf", "nan", "1e999", " 1", "1 ", "1,5", "3 tasks", "-", "e"}) {
        CustomValue v = custom_value_from_arg("custom.x", t);
        EXPECT_TRUE(v.is_text) << t;
        EXPECT_EQ(v.text, t);
    }
}

TEST(CustomValues, HoldsValuesUntilTheirTimeToLiveAndMergesTheLiveOnesIntoASample)
{
    // The store's clock reads this variable by reference, so adding to now moves time on without
    // waiting. The steps used here are exact in binary, so a deadline can be hit precisely.
    double now = 1000;
    CustomValues store([&] { return now; });
    std::string why;
    ASSERT_TRUE(store.apply({number("custom.room", 21.5), text("custom.build", "green", 30),
                             number("custom.queue", 4, 10)},
                            &why))
        << why;
    Sample s;
    s.values["cpu.total"] = 5;
    s.texts["custom.room"] = "stale";  // a name is a number or a text, never both
    store.merge_into(&s.values, &s.texts);
    EXPECT_EQ(s.values.at("custom.room"), 21.5);
    EXPECT_EQ(s.texts.count("custom.room"), 0u);
    EXPECT_EQ(s.texts.at("custom.build"), "green");
    EXPECT_EQ(s.values.at("custom.queue"), 4);
    EXPECT_EQ(s.values.at("cpu.total"), 5);

    now += 9.5;
    // The clock is at 1009.5: of 30 seconds 20.5 are left, of 10 only 0.5. The entries come in
    // order of name, which the indexes below rely on: build, queue, room.
    std::vector<CustomValue> live = store.live();
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].name, "custom.build");
    EXPECT_DOUBLE_EQ(live[0].ttl, 20.5);
    EXPECT_EQ(live[1].name, "custom.queue");
    EXPECT_DOUBLE_EQ(live[1].ttl, 0.5);
    EXPECT_EQ(live[2].ttl, 0);  // none: it lasts

    // 1000 + 10 is exactly 1010, so a value is already gone at the moment its time ends. size()
    // leaves it out too: of three values two remain.
    now += 0.5;  // the queue's ten seconds are past
    Sample later;
    store.merge_into(&later.values, &later.texts);
    EXPECT_EQ(later.values.count("custom.queue"), 0u);
    EXPECT_EQ(later.values.count("custom.room"), 1u);
    EXPECT_EQ(store.size(), 2u);

    // Set again, a value takes the new time to live (none here); a text may become a number.
    ASSERT_TRUE(store.apply({number("custom.build", 1)}, &why));
    // Far past 1030, when the text's first time to live would have ended: the old deadline must
    // not outlive the new value.
    now += 1e6;
    Sample much_later;
    store.merge_into(&much_later.values, &much_later.texts);
    EXPECT_EQ(much_later.values.at("custom.build"), 1);
    EXPECT_EQ(much_later.texts.count("custom.build"), 0u);

    // Removing a name that is not held is no error; custom.room is what remains.
    ASSERT_TRUE(store.apply({unset("custom.build"), unset("custom.never_set")}, &why));
    EXPECT_EQ(store.size(), 1u);
}

TEST(CustomValues, TakesUpdatesAllOrNoneAndHoldsNoMoreThanItsBound)
{
    double now = 0;
    CustomValues store([&] { return now; });
    std::string why;
    std::vector<CustomValue> many;
    for (size_t i = 0; i < kCustomValuesMax; i++)
        many.push_back(number("custom.v" + std::to_string(i), static_cast<double>(i), i < 10 ? 5 : 0));
    ASSERT_TRUE(store.apply(many, &why)) << why;
    EXPECT_EQ(store.size(), kCustomValuesMax);

    // One more is refused, and so is the whole request it came in.
    EXPECT_FALSE(store.apply({number("custom.v0", -1), number("custom.one_more", 1)}, &why));
    // The reason names the update that found no room, not the first of the request. The 256 is
    // written out, so changing kCustomValuesMax means changing this text as well.
    EXPECT_NE(why.find("custom.one_more: 256 values are held"), std::string::npos) << why;
    Sample s;
    store.merge_into(&s.values, &s.texts);
    // Still 0, although the update to -1 stood first in the refused request and would have fitted
    // by itself: nothing may be stored before the whole request is known to fit.
    EXPECT_EQ(s.values.at("custom.v0"), 0);
    EXPECT_EQ(s.values.count("custom.one_more"), 0u);
    // A bad value refuses the request it came in, naming it.
    EXPECT_FALSE(store.apply({number("custom.v1", -1), text("custom.v2", "a\tb")}, &why));
    EXPECT_EQ(why.find("custom.v2: "), 0u) << why;
    // Removing one in the same request makes room; so do values past their time.
    EXPECT_TRUE(store.apply({unset("custom.v20"), number("custom.one_more", 1)}, &why)) << why;
    // The first ten values, custom.v0 to custom.v9, end at 5. That leaves 256 - 10 = 246, and the
    // two new ones make 248, which is the bound less 8. The store must drop ended values before it
    // checks for room, or this request would be refused.
    now = 5;
    EXPECT_TRUE(store.apply({number("custom.a", 1), number("custom.b", 2)}, &why)) << why;
    EXPECT_EQ(store.size(), kCustomValuesMax - 8);
}

TEST(CustomValues, GoThroughTheServicesFieldsAsTheyAre)
{
    // The text holds colons, commas and blanks, which must not be taken for separators, and the
    // numbers need many digits or a large exponent.
    std::vector<CustomValue> sent = {number("custom.pi", 3.141592653589793, 12.25), text("custom.t", "a:b,c 1:x,"),
                                     unset("custom.gone"), number("custom.big", -1.5e300)};
    std::vector<std::string> fields = {"lcdctl/1", "set"};
    for (const std::string &f : custom_fields(sent))
        fields.push_back(f);
    std::vector<CustomValue> got;
    std::string why;
    // Reading starts at index 2, past the two leading fields; from there each value takes four:
    // name, kind, value and time to live.
    ASSERT_TRUE(custom_from_fields(fields, 2, &got, &why)) << why;
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(got[i].name, sent[i].name);
        EXPECT_EQ(got[i].is_text, sent[i].is_text);
        EXPECT_EQ(got[i].unset, sent[i].unset);
        EXPECT_EQ(got[i].text, sent[i].text);
        // Exact, so the written form must carry enough digits to give back the same double, while
        // the time to live may be off by up to a millisecond.
        EXPECT_EQ(got[i].number, sent[i].number);
        EXPECT_NEAR(got[i].ttl, sent[i].ttl, 0.001);
    }
    // In order: a group without its time to live, an unknown kind, characters after the number, an
    // empty number, a negative time to live and one that is no number.
    const std::vector<std::vector<std::string>> bad = {
        {"lcdctl/1", "set", "custom.x", "number", "1"},
        {"lcdctl/1", "set", "custom.x", "float", "1", "0"},
        {"lcdctl/1", "set", "custom.x", "number", "1x", "0"},
        {"lcdctl/1", "set", "custom.x", "number", "", "0"},
        {"lcdctl/1", "set", "custom.x", "number", "1", "-1"},
        {"lcdctl/1", "set", "custom.x", "number", "1", "soon"},
    };
    for (const auto &b : bad)
        EXPECT_FALSE(custom_from_fields(b, 2, &got, &why)) << b[3] << " " << b[4] << " " << b.back();
    std::vector<std::string> too_many = {"lcdctl/1", "set"};
    // The <= makes 257 groups, one over the bound. Each is well formed by itself, so it is their
    // being together that is refused.
    for (size_t i = 0; i <= kCustomValuesMax; i++)
        for (const char *f : {"custom.x", "number", "1", "0"})
            too_many.push_back(f);
    EXPECT_FALSE(custom_from_fields(too_many, 2, &got, &why));
}

TEST(CustomValues, AClientsUpdatesAreBoundedByARateAfterABurstOfAWholeStore)
{
    CustomUpdateRate rate;
    // A new client starts with a full allowance of 256, enough to set a whole store at once. The
    // second argument is the time in seconds.
    EXPECT_TRUE(rate.take(kCustomValuesMax, 100));
    EXPECT_FALSE(rate.take(1, 100));
    EXPECT_FALSE(rate.take(60, 101));  // 50 came back in a second: 60 are refused whole
    // The 60 refused at the same moment cost nothing, so the 50 regained are still there to take.
    EXPECT_TRUE(rate.take(50, 101));
    EXPECT_FALSE(rate.take(1, 101));
    EXPECT_TRUE(rate.take(25, 101.5));
    // Idle for long, the bucket is full again but no fuller.
    EXPECT_TRUE(rate.take(kCustomValuesMax, 1000));
    // 898.5 seconds at 50 a second would bring back far more than 256, but the allowance stops at
    // 256, which the call before used up.
    EXPECT_FALSE(rate.take(1, 1000));
}

// Unlike apply, replace has no all-or-none rule: the unfit text and the removal are left out while
// the other two values are held.
TEST(CustomValues, AStoreReplacedByAnotherOnesValuesHoldsThoseAlone)
{
    double now = 50;
    CustomValues store([&] { return now; });
    std::string why;
    ASSERT_TRUE(store.apply({number("custom.old", 1)}, &why));
    // An update with 0.5 seconds to live is refused as too short, but here the ttl is what remains
    // of a value set earlier, so replace must accept less.
    CustomValue soon = number("custom.soon", 2, 0.25);  // fetched with a quarter of a second left
    store.replace({soon, text("custom.t", "x"), text("custom.bad", "a\nb"), unset("custom.u")});
    std::vector<CustomValue> live = store.live();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].name, "custom.soon");
    EXPECT_EQ(live[1].name, "custom.t");
    // At 50.25 custom.soon has just ended and custom.t, which has no time limit, is left.
    now += 0.25;
    EXPECT_EQ(store.size(), 1u);
    store.replace({});
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
