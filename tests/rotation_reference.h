// The rotation codes as defined, pixel by pixel: the reference the fast copies and the screen
// are held against. 400 x 400 pictures of 4 bytes per pixel.
#pragma once

#include <cstring>

namespace rotation_reference {

constexpr int N = 400;
constexpr int ROW = N * 4;

// Destination pixel (i, j) shows source pixel (*si, *sj).
inline void source_of(int code, int i, int j, int *si, int *sj)
{
    switch (code) {
    case 1:
        *si = N - 1 - j;
        *sj = i;
        break;
    case 2:
        *si = N - 1 - i;
        *sj = N - 1 - j;
        break;
    case 3:
        *si = j;
        *sj = N - 1 - i;
        break;
    default:
        *si = i;
        *sj = j;
        break;
    }
}

// d = s turned by code, one pixel at a time.
inline void rotate(int code, const unsigned char *s, unsigned char *d)
{
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            int si, sj;
            source_of(code, i, j, &si, &sj);
            std::memcpy(d + i * ROW + 4 * j, s + si * ROW + 4 * sj, 4);
        }
}

}  // namespace rotation_reference
