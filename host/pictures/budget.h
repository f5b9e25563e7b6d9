// The one budget of memory and time for preparing pictures (show, stream and its look-ahead,
// the service's pictures) and for the images of themes:
// - lcdctl's peak stays under kPeakBytes whatever the files and however many cores prepare
//   ahead: every decode holds a reservation of what its header says it costs from one share of
//   kPreparingBytes for the whole process (not one per core). A picture that needs more than
//   is free waits, in the order asked, for those being decoded. One that needs more than
//   kMostPictureBytes is refused before anything is decoded: by the pixels its format may have
//   (the callers' limits), and here for a JPEG that keeps all its coefficients.
// - A picture costs at most about kCpuSeconds of CPU on a PC, bounded by what is decoded, not
//   by a clock: at most kMostScans scans of a JPEG (each a pass over all its coefficients, as
//   the device's decoder counts them), at most kMostDecodedPixels pixels over the frames of an
//   animation (frames decoded x canvas), and the PNG chunks beside the picture bounded in count
//   and in bytes, inflated ones included.
// The libraries give no means for most of this (libvips' loaders take no scan, chunk or frame
// limit), so each file's header is read here first, in linear time over its bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace budget {

constexpr size_t kPeakBytes = size_t(512) << 20;         // lcdctl's peak
constexpr size_t kPreparingBytes = size_t(320) << 20;    // all pictures being decoded at once
constexpr size_t kMostPictureBytes = size_t(256) << 20;  // one picture being decoded
constexpr double kCpuSeconds = 10;                       // one picture, on a PC
constexpr int kMostScans = 64;                           // of a JPEG: the device's decoder's bound
constexpr long long kMostDecodedPixels = 1LL << 29;      // over an animation's frames: 537 Mpixels
constexpr int kMostPngChunks = 1000;                     // beside the picture's data (IDAT)
constexpr size_t kMostPngChunkBytes = size_t(16) << 20;  // their bytes together, as inflated

}  // namespace budget

// What decoding a file costs, from its header.
struct PictureCost {
    long long width = 0, height = 0;  // the picture's (an animation's canvas)
    int frames = 1;                   // in the file
    int scans = 0;                    // JPEG
    int components = 0;               // JPEG
    bool progressive = false;         // JPEG: progressive or of several scans (coefficients kept)
    bool arithmetic = false;          // JPEG
    size_t bytes = 0;                 // memory while it is decoded
};

// Reads the header of data, a file of format ("JPEG", "PNG", "GIF", "WebP", "BMP") decoded with
// frames_decoded of its frames (1 for a still picture or an animation's first frame) by
// libvips, or at full size into 4 bytes a pixel when full_size (a theme's image). Returns true
// with *cost, or false with a one-line reason that names what is wrong or what is too much:
// "a damaged PNG picture (its tEXt chunk claims 1073741823 bytes, 16 are left in the file)".
bool picture_cost(const char *format, std::string_view data, int frames_decoded, bool full_size, PictureCost *cost,
                  std::string *why);

// A share of budget::kPreparingBytes held while one picture is decoded: taken in the order
// asked, each waiting until its bytes are free. Any thread.
class BudgetShare {
public:
    explicit BudgetShare(size_t bytes);
    ~BudgetShare();
    BudgetShare(const BudgetShare &) = delete;
    BudgetShare &operator=(const BudgetShare &) = delete;

private:
    size_t bytes_;
};

// For tests: the bytes of the share held now, and the most held at once since the start.
size_t budget_share_held();
size_t budget_share_most_held();
