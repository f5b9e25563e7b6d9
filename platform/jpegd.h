// The board's hardware JPEG decoder operations, as the display code relies on them.
//
// The board links the vendor's libraries; the host and emulated builds link our stand-in
// (platform/standin/jpegd_standin.cpp), which decodes with libjpeg-turbo.
#pragma once

#include <stdint.h>

// Output format code 12: 4 bytes per pixel in the byte order B, G, R, A with A = 255, rows of
// width * 4 bytes without padding, the top row first.
#define JPEGD_FORMAT_BGRA 12

// A decode request: six 32-bit words on the board. The input address is pointer-sized, so it
// is the vendor's 32-bit word there and holds a full pointer on a 64-bit host.
struct jpegd_config {
    uint32_t length;     // bytes of JPEG stream at input
    uint32_t width;      // requested output width in pixels
    uint32_t height;     // requested output height in pixels
    uint32_t format;     // output format code (JPEGD_FORMAT_BGRA)
    uintptr_t input;     // address of the JPEG stream; only read
    uint32_t reserved;   // stays zero
};

// A decode result: six words filled by the decoder. The picture address is pointer-sized like
// the input address above; the other words are the decoder's own.
struct jpegd_output {
    uintptr_t picture;   // address of the decoded picture, width * height * 4 bytes
    uint32_t unread[5];
};

#ifdef __cplusplus
extern "C" {
#endif

// Opens a decoder. Returns a non-null handle, or null on failure. Released by
// jpegd_decoder_close.
void *jpegd_decoder_open(void);
// Decodes config->length bytes at config->input into a picture of the requested size and format
// (a stream of another size is scaled). Returns 0 with output->picture set, or non-zero when
// the stream is refused. The picture belongs to the decoder and is lent to the caller until
// jpegd_decoder_put; the decoder lends one picture at a time.
int jpegd_decoder_get(void *decoder, struct jpegd_config *config, struct jpegd_output *output);
// Gives the picture of output back to the decoder. Returns 0, or non-zero if it was not lent.
int jpegd_decoder_put(void *decoder, struct jpegd_output *output);
// Releases the decoder and its pictures. Returns 0.
int jpegd_decoder_close(void *decoder);

#ifdef __cplusplus
}
#endif
