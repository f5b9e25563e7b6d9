// What the stand-ins of the vendor's display libraries can tell a test about themselves.
#pragma once

// Framebuffers opened by fb_open and not yet closed.
int fb_standin_open_count(void);
// Decoders opened by jpegd_decoder_open and not yet closed.
int jpegd_standin_open_count(void);
