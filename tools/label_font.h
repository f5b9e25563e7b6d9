// A 5 x 7 dot font for labels drawn into RGB pictures by our own tools.
#pragma once

#include <string>
#include <vector>

// Draws text (letters are drawn upper case; unknown characters as blanks) with its top left
// corner at (x, y), each dot scale x scale pixels, into rgb of width x height. Returns the
// width drawn.
int draw_label(std::vector<unsigned char> *rgb, int width, int height, int x, int y, const std::string &text,
               int scale, unsigned char r, unsigned char g, unsigned char b);
