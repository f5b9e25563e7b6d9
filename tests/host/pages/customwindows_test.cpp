// Custom values in the pages' samples: put in through Sampler::add_values before the windows are
// taken, so that a window over a custom number works as over any other source.
#include <gtest/gtest.h>

#include "device/custom_values.h"
#include "pages/sources.h"

namespace {

TEST(CustomValuesInPages, AWindowTakesACustomNumberAsAnyOther)
{
    double t = 100;
    SourceRoots roots;
    roots.proc = roots.sys = "/nonexistent";
    roots.monotonic = [&] { return t; };
    roots.clock = [] { return time_t(0); };
    CustomValues store([&] { return t; });
    Sampler sampler(roots, source_needs({"custom.room@max60", "custom.state"}));
    sampler.add_values([&](Sample *s) { store.merge_into(&s->values, &s->texts); });
    auto set = [&](double v) {
        CustomValue c;
        c.name = "custom.room";
        c.number = v;
        std::string why;
        ASSERT_TRUE(store.apply({c}, &why)) << why;
    };
    CustomValue state;
    state.name = "custom.state";
    state.is_text = true;
    state.text = "ok";
    state.ttl = 15;
    std::string why;
    ASSERT_TRUE(store.apply({state}, &why)) << why;

    set(30);
    sampler.sample();
    t += 10;
    set(20);
    Sample s = sampler.sample();
    EXPECT_EQ(s.values.at("custom.room"), 20);
    EXPECT_EQ(s.values.at("custom.room@max60"), 30);
    EXPECT_EQ(s.texts.at("custom.state"), "ok");
    t += 100;  // both readings are out of the window; the text is past its time
    set(10);
    s = sampler.sample();
    EXPECT_EQ(s.values.at("custom.room@max60"), 10);
    EXPECT_EQ(s.texts.count("custom.state"), 0u);
}

}  // namespace
