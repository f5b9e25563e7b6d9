// show_jpg_buffer on any stream, size and rotation.
//
// Input: the rotation code, a size byte (0: the whole stream; 255: a negative size; else
// that many 255ths of the stream), then the stream. The stream is copied into a buffer of
// exactly the size passed, so that a read past it is caught. Checked after each picture: the
// display is open after a shown picture and released after a refused one, and never holds
// more than one framebuffer and one decoder; a shown stream of the screen's own size is on
// the screen exactly as decoded and turned by the code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "device_paths.h"
#include "disp.h"
#include "fuzz_root.h"
#include "jpeg_util.h"
#include "rotation_reference.h"
#include "standin/standin.h"

// What the screen shows, read from the framebuffer's file.
static std::vector<unsigned char> screen()
{
    std::vector<unsigned char> fb(FRAME_BYTES);
    fuzz_root_enter();
    int fd = open(FB_PATH, O_RDONLY | O_CLOEXEC);
    fuzz_root_leave();
    if (fd < 0 || pread(fd, fb.data(), fb.size(), 0) != ssize_t(fb.size()))
        fuzz_fail("cannot read the framebuffer's file");
    close(fd);
    return fb;
}

static bool screen_sized(const std::vector<unsigned char> &jpeg)
{
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    bool ok = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace) == 0 &&
              w == FRAME_WIDTH && h == FRAME_HEIGHT;
    tjDestroy(tj);
    return ok;
}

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

    if (rc == 0 && screen_sized(stream)) {
        std::vector<unsigned char> decoded = bgra_of_jpeg(stream), turned(FRAME_BYTES);
        if (decoded.empty())
            fuzz_fail("a stream shown that TurboJPEG refuses");
        rotation_reference::rotate(code, decoded.data(), turned.data());
        if (screen() != turned)
            fuzz_fail("the screen does not show the picture decoded and turned by code %d", code);
    }
    return 0;
}
