#include "base/outside_text.h"

#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at p (at most left bytes), or 0 when the byte at
// p does not start one: overlong forms, surrogates and code points past U+10FFFF are not
// well-formed. The same rule as the device's own log text.
size_t utf8_sequence(const unsigned char *p, size_t left)
{
    unsigned char b = p[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (b >= 0xc2 && b <= 0xdf)
        n = 2;
    else if (b >= 0xe0 && b <= 0xef)
        n = 3, lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
    else if (b >= 0xf0 && b <= 0xf4)
        n = 4, lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
    else
        return 0;
    if (left < n || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return n;
}

// Appends piece to *out unless that would pass limit; then ends *out with the mark and says so.
bool append_within(std::string *out, std::string_view piece, size_t limit, size_t whole)
{
    if (out->size() + piece.size() <= limit) {
        out->append(piece);
        return true;
    }
    *out += "\xe2\x80\xa6 (" + std::to_string(whole) + " bytes)";
    return false;
}

}  // namespace

std::string outside_text(std::string_view s, size_t limit)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    std::string out;
    out.reserve(s.size() < limit ? s.size() : limit);
    for (size_t i = 0; i < s.size();) {
        unsigned char b = p[i];
        if (b >= 0x80) {
            size_t n = utf8_sequence(p + i, s.size() - i);
            // U+0080..U+009F are C1 controls, which some terminals obey (U+009B is CSI).
            if (n > 0 && !(b == 0xc2 && p[i + 1] <= 0x9f)) {
                if (!append_within(&out, s.substr(i, n), limit, s.size()))
                    return out;
                i += n;
                continue;
            }
        }
        char esc[5];
        if (b == '\\')
            std::snprintf(esc, sizeof esc, "\\\\");
        else if (b == '\n')
            std::snprintf(esc, sizeof esc, "\\n");
        else if (b == '\t')
            std::snprintf(esc, sizeof esc, "\\t");
        else if (b < 0x20 || b >= 0x7f)
            std::snprintf(esc, sizeof esc, "\\x%02x", b);
        else
            esc[0] = static_cast<char>(b), esc[1] = '\0';
        if (!append_within(&out, esc, limit, s.size()))
            return out;
        i++;
    }
    return out;
}

std::string outside_json(std::string_view s, size_t limit)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data());
    std::string out;
    out.reserve(s.size() < limit ? s.size() : limit);
    for (size_t i = 0; i < s.size();) {
        size_t n = p[i] < 0x80 ? 1 : utf8_sequence(p + i, s.size() - i);
        std::string_view piece = n > 0 ? s.substr(i, n) : std::string_view("\xef\xbf\xbd");
        if (!append_within(&out, piece, limit, s.size()))
            return out;
        i += n > 0 ? n : 1;
    }
    return out;
}
