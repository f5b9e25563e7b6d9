// JPEGs for the screen as the device's decoder takes them, checked with libjpeg-turbo alone:
// lcdctl shows a picture already made for the screen without loading libvips.
#pragma once

#include <string>
#include <vector>

#include "pictures/picture.h"

// Whether data, a JPEG of the screen's size whose EXIF orientation is orientation, goes to the
// device as it stands: plain baseline, YCbCr or grey, upright, within the block, decoded by the
// device's decoder. Returns true, or false with what must be done to it in *why_not.
bool jpeg_as_it_stands(const std::string &data, int orientation, std::string *why_not);

// The picture in path, when it is a JPEG that goes to the device as it stands and that nothing
// else would change (no embedded colour profile, its EXIF orientation plainly upright): *p as
// prepare_picture makes it. False for anything else, which prepare_picture then decides.
bool screen_jpeg_as_it_stands(const std::string &path, ScreenPicture *p);

// A plain baseline grey JPEG of the screen's size that the device shows as it stands, made
// without libvips: what lcdctl update sends to check a new application. Empty if the encoder
// fails. Any thread.
std::vector<unsigned char> check_picture_jpeg();
