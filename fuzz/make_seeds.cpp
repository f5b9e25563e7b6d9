// Writes the seed corpora kept in fuzz/corpus/: a few small inputs per target that reach its
// main paths. Run by hand when a target's input layout changes:
//   build/fuzz/fuzz/make_seeds fuzz/corpus
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <vector>

#include "crypto.h"
#include "link_settings.h"

using Bytes = std::vector<unsigned char>;

static std::string out_dir;

// Any failure to store a seed ends the program with status 1, so a run never goes on past a seed
// it could not write.
static void put(const std::string &target, const std::string &name, const Bytes &b)
{
    std::string dir = out_dir + "/" + target;
    // The result is ignored because the folder usually exists from an earlier run; if it really
    // cannot be made, the fopen below fails and reports it.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    // The result of fclose counts too, since buffered bytes may reach the disk only then.
    if (f == nullptr || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

// A w x h picture of colour bands, encoded with the given subsampling and flags.
static Bytes jpeg(int w, int h, int subsamp, int flags = 0, int quality = 40)
{
    Bytes rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = &rgb[(size_t(y) * w + x) * 3];
            // Dividing by w - 1 makes the ramp end at exactly 255 in the last column; the inner
            // test avoids a division by zero for a picture one pixel wide.
            p[0] = (unsigned char)(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = (unsigned char)(y * 255 / (h > 1 ? h - 1 : 1));
            // Squares of 50 pixels: at x = 60, y = 10 the sum is 1 + 0, odd, so blue is 200; at x
            // = 60, y = 60 it is 2, so blue is 30.
            p[2] = (unsigned char)((x / 50 + y / 50) % 2 ? 200 : 30);
        }
    tjhandle tj = tjInitCompress();
    // A null buffer makes TurboJPEG allocate the output itself, so it must be released with tjFree
    // once copied.
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, subsamp, quality, flags) != 0) {
        fprintf(stderr, "make_seeds: %s\n", tjGetErrorStr2(tj));
        exit(1);
    }
    Bytes out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

// Stores v most significant byte first, the order in which command_loop reads the name length: 300
// becomes 00 00 01 2c. The caller must already have sized b to at least at + 4 bytes.
static void be32(Bytes &b, size_t at, int v)
{
    for (int k = 0; k < 4; k++)
        b[at + k] = (unsigned char)((unsigned(v) >> (24 - 8 * k)) & 0xff);
}

// Control byte (frame of 512 bytes; payload padded when pad), plain frame, payload.
static Bytes frame(int code, bool pad, const Bytes &args = {}, const Bytes &payload = {})
{
    Bytes b(1 + 512, 0);
    // The low bits hold 8 because command_loop computes 504 + 8 % 9 = 512, exactly the frame laid
    // out here; another value would move the boundary between frame and payload.
    b[0] = (unsigned char)(8 | (pad ? 0x10 : 0));
    b[1] = (unsigned char)code;
    // Every index is one more than the offset in the plain frame, because the control byte comes
    // first: b[3] is plain byte 2.
    b[3] = FRAME_MARKER0;
    b[4] = FRAME_MARKER1;
    // The request tag, plain bytes 4 to 7, is non-zero so that its echo in the reply differs from
    // the zeros around it.
    b[5] = 0x12, b[6] = 0x34, b[7] = 0x56, b[8] = 0x78;
    // Arguments start at plain byte 8, which leaves room for at most 504 of them.
    for (size_t k = 0; k < args.size(); k++)
        b[9 + k] = args[k];
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The arguments are the name's length, the content's length, then the name without a terminator.
// "/usr/data/note.txt" has 18 characters, so its arguments take 26 bytes and the name starts at
// plain byte 16.
static Bytes upload(const std::string &name, const std::string &content)
{
    Bytes args(8 + name.size());
    be32(args, 0, int(name.size()));
    be32(args, 4, int(content.size()));
    for (size_t k = 0; k < name.size(); k++)
        args[8 + k] = (unsigned char)name[k];
    return frame(40, true, args, Bytes(content.begin(), content.end()));
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    out_dir = argv[1];
    mkdir(out_dir.c_str(), 0755);

    // frame_cipher: mode byte, key length byte, 24 key bytes, 8 vector bytes, data.
    auto cipher = [](int mode, int key_sel, const Bytes &text) {
        Bytes b = {(unsigned char)mode, (unsigned char)key_sel};
        // Fills the 24 key bytes and 8 vector bytes with a fixed pattern, so that every run writes
        // the same seeds.
        for (int k = 0; k < 32; k++)
            b.push_back((unsigned char)(k * 37 + 11));
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    // The second argument selects the key length as 8 * (1 + value % 3): 0, 1 and 2 give 8, 16 and
    // 24 bytes.
    put("frame_cipher", "des_ecb_1", cipher(0, 0, {'x'}));
    put("frame_cipher", "des_cbc_13", cipher(1, 0, Bytes(13, 'a')));
    put("frame_cipher", "3des_ecb_k16_16", cipher(2, 1, Bytes(16, 0x08)));
    put("frame_cipher", "3des_cbc_k24_40", cipher(3, 2, Bytes(40, 0x00)));
    // A real command frame under the link key, so that des_decrypt succeeds.
    Bytes plain(504, 0);
    plain[0] = 254, plain[2] = FRAME_MARKER0, plain[3] = FRAME_MARKER1;
    unsigned char *enc = nullptr;
    // Carries the input length in and the encoded length out: 504 is a multiple of 8, so a whole
    // block of padding is added and it becomes 512.
    int len = int(plain.size());
    const unsigned char *key = (const unsigned char *)LINK_KEY;
    // The link key serves as both key and vector, matching what frame_cipher expects of
    // des_decrypt.
    if (des_encode(1, key, 8, key, plain.data(), &enc, &len) != 0)
        return 1;
    put("frame_cipher", "link_frame", cipher(1, 0, Bytes(enc, enc + len)));
    free(enc);

    // command_loop: one frame per kind of command.
    put("command_loop", "version", frame(10, false));
    put("command_loop", "reboot", frame(11, false));
    put("command_loop", "rotation", frame(13, false, {1}));
    put("command_loop", "backlight", frame(14, false, {150}));
    put("command_loop", "frame_rate", frame(15, false, {7}));
    put("command_loop", "upload_absolute", upload("/usr/data/note.txt", "hello"));
    put("command_loop", "upload_relative", upload("media/test.jpg", "x"));
    put("command_loop", "upload_kernel", upload("/sys/class/udc/13500000.otg/soft_connect", "disconnect"));
    put("command_loop", "upload_watcher", upload("/usr/data/watcher/mainapp", "garbage"));
    Bytes pic = jpeg(400, 400, TJSAMP_420, 0, 10);
    Bytes show(4);
    be32(show, 0, int(pic.size()));
    put("command_loop", "show_image", frame(101, true, show, pic));
    put("command_loop", "fan_state", frame(201, false));
    put("command_loop", "video_test", frame(253, false));
    put("command_loop", "discard_short", frame(255, false, {}, Bytes(300, 0xee)));
    Bytes wrong = frame(7, false);
    // Setting bits 5 to 7 makes command_loop keep the marker bytes as given; otherwise it would
    // overwrite the wrong one made below.
    wrong[0] |= 0xe0;
    // Inverting every bit guarantees a byte that differs from FRAME_MARKER1.
    wrong[4] ^= 0xff;
    put("command_loop", "wrong_marker", wrong);

    // show_jpg: rotation code, size byte, stream.
    auto picture = [](int code, int cut, const Bytes &s) {
        Bytes b = {(unsigned char)code, (unsigned char)cut};
        b.insert(b.end(), s.begin(), s.end());
        return b;
    };
    put("show_jpg", "exact_420_turn1", picture(1, 0, jpeg(400, 400, TJSAMP_420, 0, 10)));
    put("show_jpg", "small_444_turn2", picture(2, 0, jpeg(24, 16, TJSAMP_444)));
    put("show_jpg", "large_422_turn3", picture(3, 0, jpeg(1000, 120, TJSAMP_422, 0, 10)));
    put("show_jpg", "gray_progressive", picture(0, 0, jpeg(64, 400, TJSAMP_GRAY, TJFLAG_PROGRESSIVE)));
    // 128 passes on 128/255 of the stream, about half: 1000 bytes would be cut to 501.
    put("show_jpg", "cut_stream", picture(0, 128, jpeg(40, 40, TJSAMP_420)));
    return 0;
}
