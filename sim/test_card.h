// The device root's default logo: a 400 x 400 test card drawn by our own code. Colour ramps,
// an arrow with "UP" under it that points to the top edge, a coloured square in each corner
// (red top left, green top right, blue bottom left, white bottom right) and "400x400".
#pragma once

#include <string>
#include <vector>

// Fills rgb (400 * 400 * 3 bytes, R G B, top row first) with the test card.
void test_card_pixels(unsigned char *rgb);

// Encodes the test card as a JPEG (quality 90, well below 101888 bytes) into *jpeg.
// Returns 0, or -1 with the reason in *err.
int test_card_jpeg(std::vector<unsigned char> *jpeg, std::string *err);

// Writes the JPEG test card to path (replacing it). Returns 0, or -1 with the reason in *err.
int write_test_card_jpeg(const std::string &path, std::string *err);
