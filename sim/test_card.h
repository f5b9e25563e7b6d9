// The device root's pictures, drawn by our own code. The default logo is a 400 x 400 test card:
// colour ramps, an arrow with "UP" under it that points to the top edge, a coloured square in
// each corner (red top left, green top right, blue bottom left, white bottom right) and
// "400x400". The fan controller's test picture looks nothing like it: colour bars over a black
// band with "TEST PICTURE" and a checkerboard, so that a person sees which one is on screen.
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

// Fills rgb (400 * 400 * 3 bytes) with the fan controller's test picture.
void test_picture_pixels(unsigned char *rgb);

// Encodes the test picture as a JPEG into *jpeg. Returns 0, or -1 with *err.
int test_picture_jpeg(std::vector<unsigned char> *jpeg, std::string *err);

// Writes the test picture as a JPEG to path (replacing it). Returns 0, or -1 with *err.
int write_test_picture_jpeg(const std::string &path, std::string *err);
