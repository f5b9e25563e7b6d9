// What the stand-ins of the vendor's display libraries can tell a test about themselves.
#pragma once

#include <stddef.h>

// Framebuffers opened by fb_open and not yet closed.
int fb_standin_open_count(void);
// Decoders opened by jpegd_decoder_open and not yet closed.
int jpegd_standin_open_count(void);
// Bytes of picture and working memory that the decoder keeps between pictures.
size_t jpegd_standin_retained_bytes(void *decoder);
// Scans of the last stream that the decoder read, up to where it stopped.
int jpegd_standin_scans_read(void *decoder);
