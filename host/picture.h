// Pictures for the device's screen, prepared on the host: whatever the user has (a JPEG of any
// size, a PNG) becomes a 400 x 400 JPEG that fits the 101888-byte payload block.
#pragma once

#include <string>
#include <vector>

constexpr int kScreenSide = 400;

// Loads a JPEG or PNG file as 400 x 400 RGB (scaled with area averaging when its size
// differs). Returns true, or false with the reason in *err.
bool load_picture_rgb(const std::string &path, std::vector<unsigned char> *rgb, std::string *err);

// Encodes 400 x 400 RGB as a JPEG of at most limit bytes, lowering the quality from 90 until it
// fits. Returns the quality used, or -1 (with *err) when even the lowest does not fit.
int encode_fitting_jpeg(const std::vector<unsigned char> &rgb, size_t limit, std::vector<unsigned char> *jpeg,
                        std::string *err);

// What `show` sends for a file: the file itself when it is a 400 x 400 JPEG that fits the
// block, otherwise the picture scaled and re-encoded to fit. *note says which was done.
bool picture_for_screen(const std::string &path, std::vector<unsigned char> *jpeg, std::string *note,
                        std::string *err);

// Scales RGB of w x h to dw x dh by averaging the source area under each destination pixel.
std::vector<unsigned char> scale_rgb(const std::vector<unsigned char> &rgb, int w, int h, int dw, int dh);

// A generated frame of an animation: colour bands that move with frame, and a moving bar.
std::vector<unsigned char> pattern_frame_rgb(int frame);
