// TurboJPEG loaded when a picture first needs it rather than when the program starts: lcdctl's
// commands that show nothing never pay for loading and binding it. In a program that already
// has it (linked in, or loaded by libvips), loading it again only finds it.
#pragma once

#include <string>
#include <turbojpeg.h>

struct TurboJpeg {
    decltype(&tjInitDecompress) init_decompress;
    decltype(&tjInitCompress) init_compress;
    decltype(&tjDecompressHeader3) decompress_header;
    decltype(&tjDecompress2) decompress;
    decltype(&tjCompress2) compress;
    decltype(&tjGetErrorStr2) error_text;
    decltype(&tjFree) free;
    decltype(&tjDestroy) destroy;
};

// The library's calls, or nullptr with the reason in *why when it cannot be loaded. Any thread;
// loaded once per process.
const TurboJpeg *turbojpeg(std::string *why);
