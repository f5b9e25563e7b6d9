// A 5 x 7 dot font for the text our own pictures carry: the test card, the demo's labels.
#pragma once

#include <string>

// Draws text (letters without a glyph of their own upper case, unknown characters as blanks) with its top left
// corner at (x, y), each dot scale x scale pixels, into rgb of width x height. Returns the
// width drawn.
int draw_label(unsigned char *rgb, int width, int height, int x, int y, const std::string &text,
               int scale, unsigned char r, unsigned char g, unsigned char b);
