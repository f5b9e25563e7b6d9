// The colours lcdctl's options name, parsed without the imaging libraries: lcdctl checks its
// arguments before it loads them.
#include "pictures/picture.h"

#include <cstring>
#include <string>

#include "base/outside_text.h"

// Names match exactly, so "Red" is refused, while hex digits may be in either case. On failure rgb
// keeps its old values and only *err is set.
bool parse_colour(const std::string &text, unsigned char rgb[3], std::string *err)
{
    static const struct {
        const char *name;
        unsigned char rgb[3];
    } names[] = {{"black", {0, 0, 0}},     {"white", {255, 255, 255}}, {"grey", {128, 128, 128}},
                 {"gray", {128, 128, 128}}, {"red", {255, 0, 0}},       {"green", {0, 128, 0}},
                 {"blue", {0, 0, 255}}};
    for (const auto &n : names)
        if (text == n.name) {
            memcpy(rgb, n.rgb, 3);
            return true;
        }
    // Checking length and digits first means std::stoi below cannot throw or accept a sign or
    // space.
    if (text.size() == 7 && text[0] == '#' && text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos) {
        // Pairs start at 1, 3 and 5: "#1E90ff" gives 30, 144, 255.
        for (int i = 0; i < 3; i++)
            rgb[i] = static_cast<unsigned char>(std::stoi(text.substr(1 + 2 * i, 2), nullptr, 16));
        return true;
    }
    *err = outside_text(text) + " is not a colour (a name such as black or white, or #RRGGBB)";
    return false;
}
