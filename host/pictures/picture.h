// Pictures for the device's screen, prepared on the host: whatever the user has (PNG, JPEG, GIF,
// BMP, WebP of any size and orientation) becomes a 400 x 400 baseline JPEG that fits the
// 101888-byte payload block and that the device's decoder takes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

constexpr int kScreenSide = 400;

// How a picture of another shape is brought to the square screen.
enum class FitMode { fit, fill, stretch };  // letterbox, crop to fill, scale each side

struct PictureOptions {
    FitMode mode = FitMode::fit;
    unsigned char background[3] = {0, 0, 0};  // RGB of the bars around a fitted picture
};

// Loads a picture as prepare_picture does (fitted) and gives it as 400 x 400 RGB. Returns true,
// or false with the reason in *err.
bool load_picture_rgb(const std::string &path, std::vector<unsigned char> *rgb, std::string *err);

// Encodes 400 x 400 RGB as a JPEG of at most limit bytes, lowering the quality from 90 until it
// fits. Returns the quality used, or -1 (with *err) when even the lowest does not fit.
int encode_fitting_jpeg(const std::vector<unsigned char> &rgb, size_t limit, std::vector<unsigned char> *jpeg,
                        std::string *err);

// Scales RGB of w x h to dw x dh by averaging the source area under each destination pixel.
std::vector<unsigned char> scale_rgb(const std::vector<unsigned char> &rgb, int w, int h, int dw, int dh);

// A generated frame of an animation: colour bands that move with frame, and a moving bar.
std::vector<unsigned char> pattern_frame_rgb(int frame);

// A picture ready for the screen: a JPEG the device's decoder takes, and what it came from.
struct ScreenPicture {
    std::string source;               // the file, or what made the picture
    std::string format;               // the source's format: "JPEG", "PNG", "GIF", "BMP", "WebP"
    int width = 0, height = 0;        // the source's size, upright
    std::vector<unsigned char> jpeg;  // what goes to the device: 400 x 400, at most kPayloadLen
    int quality = 0;                  // the JPEG quality used, 0 when the file is sent as it stands
    int delay_ms = 0;                 // an animation frame's delay, 0 for a still picture
    std::string note;                 // what was done, for a person
    std::string warning;              // what a person should know, on a file's first frame only:
                                      // "PATH: its colour profile is damaged; ..."
};

// Prepares the picture in path (its first frame) for the screen; path "-" is standard input
// (read to its end, as bounded as a file; a terminal is refused), named "standard input". A
// picture with an embedded ICC colour profile (Adobe RGB, a phone's Display P3) has its colours
// converted from it to sRGB, the screen's; one without stays as it is, and one whose profile is
// damaged is shown as stored, with a warning. Returns true, or false with a reason that names
// the file and, when known, its format in *err.
bool prepare_picture(const std::string &path, const PictureOptions &opts, ScreenPicture *p, std::string *err);

// As prepare_picture, but every frame of an animation, each with its delay.
bool prepare_frames(const std::string &path, const PictureOptions &opts, std::vector<ScreenPicture> *frames,
                    std::string *err);

// Parses a colour: a name (black, white, grey, red, green, blue) or #RRGGBB. Returns false with
// *err for anything else.
bool parse_colour(const std::string &text, unsigned char rgb[3], std::string *err);

// The format of a file by its first bytes, whatever it is called: "JPEG", "PNG", "GIF", "BMP",
// "WebP" (*readable true), "TIFF", "PDF", "HEIF or MP4" (*readable false), or nullptr.
const char *sniff_format(std::string_view d, bool *readable);

// Whether the device's decoder takes jpeg (the same library and pixel format as its stand-in,
// any warning a refusal) and it is 400 x 400. Returns true, or false with the reason in *why.
bool device_decodes(const std::vector<unsigned char> &jpeg, std::string *why);
