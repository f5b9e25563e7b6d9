// show_jpg_buffer on any stream, size and rotation.
//
// Input: the rotation code, a size byte (0: the whole stream; 255: a negative size; else
// that many 255ths of the stream), then the stream. The stream is copied into a buffer of
// exactly the size passed, so that a read past it is caught. Checked after each picture: the
// display is open after a shown picture and released after a refused one, and never holds
// more than one framebuffer and one decoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "disp.h"
#include "fuzz_root.h"
#include "standin/standin.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_args(argc, argv);
    fuzz_root_make("show_jpg");
    fuzz_confine_writes();
    fuzz_root_enter();
    if (init_disp() != 0)
        fuzz_fail("init_disp failed in the scratch root");
    fuzz_root_leave();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int code = data[0];
    int cut = data[1];
    int len = int(size - 2);
    int pass = cut == 0 ? len : cut == 255 ? -len - 1 : int(int64_t(len) * cut / 255);
    std::vector<unsigned char> stream(data + 2, data + 2 + (pass >= 0 ? pass : len));

    set_rotation(code);
    fuzz_root_enter();
    int rc = show_jpg_buffer(stream.empty() ? nullptr : stream.data(), pass);
    fuzz_root_leave();

    int fbs = fb_standin_open_count(), decoders = jpegd_standin_open_count();
    int want = rc == 0 ? 1 : 0;
    if ((rc != 0 && rc != -1) || fbs != want || decoders != want)
        fuzz_fail("show_jpg_buffer returned %d with %d framebuffers and %d decoders open", rc, fbs, decoders);
    return 0;
}
