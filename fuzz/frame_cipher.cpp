// The frame cipher on any input.
//
// Input: a mode byte (252..255 are taken as they are, refused modes; others modulo 4), a key
// length byte (240..255 give 1..16 bytes, others 8, 16 or 24), 24 key bytes, 8 vector bytes,
// then the data. Checked: des_decode and des_decrypt keep their result contract on any
// ciphertext, des_decrypt is DES-CBC under the link key, triple DES treats a short key as
// zero-filled to 24 bytes, the vector is never changed, refused arguments are refused in
// both directions, and encoding then decoding gives the data back in every mode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto.h"
#include "fuzz_root.h"
#include "link_settings.h"

namespace {

struct Result {
    int rc;
    std::vector<unsigned char> bytes;
    bool operator==(const Result &o) const { return rc == o.rc && bytes == o.bytes; }
};

[[noreturn]] void fail(const char *what, unsigned mode, int key_len, size_t n)
{
    fuzz_fail("%s (mode %u, key length %d, %zu bytes)", what, mode, key_len, n);
}

bool args_ok(unsigned mode, int key_len)
{
    return mode <= 1 || (mode <= 3 && (key_len == 8 || key_len == 16 || key_len == 24));
}

// Runs des_encode or des_decode and checks the result contract of both.
Result run(bool encode, unsigned mode, const unsigned char *key, int key_len, const unsigned char *iv,
           const unsigned char *in, size_t n)
{
    unsigned char iv_copy[8];
    memcpy(iv_copy, iv, 8);
    unsigned char *out = reinterpret_cast<unsigned char *>(1);
    int len = int(n);
    int rc = (encode ? des_encode : des_decode)(mode, key, key_len, iv, in, &out, &len);
    if (memcmp(iv_copy, iv, 8) != 0)
        fail("the caller's vector was changed", mode, key_len, n);
    Result r{rc, {}};
    if (rc != 0) {
        if (rc != 1 || out != nullptr || (!encode && len != 0))
            fail("a failure that is not 1 with a null result", mode, key_len, n);
        return r;
    }
    if (out == nullptr)
        fail("success without a result", mode, key_len, n);
    if (encode ? len != int(n + 8 - n % 8) : (len < 1 || size_t(len) > n || size_t(len) + 8 < n))
        fail("a result length outside the padding's range", mode, key_len, n);
    r.bytes.assign(out, out + len);
    free(out);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_args(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const size_t head = 2 + 24 + 8;
    unsigned char buf[head] = {0};
    memcpy(buf, data, size < head ? size : head);
    const uint8_t *in = size > head ? data + head : nullptr;
    size_t n = size > head ? size - head : 0;
    if (n > 4096)
        return 0;
    // Exactly n bytes of data, so that a read past them is caught; never a null pointer.
    std::vector<unsigned char> text(in, in + n);
    const unsigned char *txt = n > 0 ? text.data() : buf;

    unsigned mode = buf[0] >= 252 ? buf[0] : buf[0] % 4u;
    int key_len = buf[1] >= 240 ? buf[1] - 239 : 8 * (1 + buf[1] % 3);
    const unsigned char *key = buf + 2, *iv = buf + 26;

    Result dec = run(false, mode, key, key_len, iv, txt, n);
    if (dec.rc == 0 && (!args_ok(mode, key_len) || n % 8 != 0))
        fail("refused arguments decoded", mode, key_len, n);
    if (dec.rc == 0 && dec.bytes != run(false, mode, key, key_len, iv, txt, n).bytes)
        fail("two decodings differ", mode, key_len, n);
    if (mode >= 2 && mode <= 3 && key_len < 24 && args_ok(mode, key_len)) {
        unsigned char key24[24] = {0};
        memcpy(key24, key, size_t(key_len));
        if (!(dec == run(false, mode, key24, 24, iv, txt, n)))
            fail("a short triple-DES key is not its zero-filled 24 bytes", mode, key_len, n);
    }

    const unsigned char *link_key = reinterpret_cast<const unsigned char *>(LINK_KEY);
    int plain_len = -1;
    unsigned char *plain = des_decrypt(txt, int(n), &plain_len);
    Result frame{plain != nullptr ? 0 : 1, {}};
    if (plain != nullptr)
        frame.bytes.assign(plain, plain + plain_len);
    else if (plain_len != 0)
        fail("des_decrypt failed with a non-zero length", 1, 8, n);
    free(plain);
    if (!(frame == run(false, 1, link_key, 8, link_key, txt, n)))
        fail("des_decrypt is not DES-CBC under the link key", 1, 8, n);

    if ((run(true, mode, key, key_len, iv, txt, n).rc == 0) != args_ok(mode, key_len))
        fail("des_encode refused accepted arguments or accepted refused ones", mode, key_len, n);
    for (unsigned m = 0; m < 4; m++) {
        int kl = m < 2 || args_ok(m, key_len) ? key_len : 24;
        Result enc = run(true, m, key, kl, iv, txt, n);
        if (enc.rc != 0)
            fail("des_encode refused", m, kl, n);
        Result back = run(false, m, key, kl, iv, enc.bytes.data(), enc.bytes.size());
        // An empty text pads to one block that decodes to nothing, which is a failure.
        if (n == 0 ? back.rc != 1 : back.rc != 0 || back.bytes != text)
            fail("decoding the encoding does not give the data back", m, kl, n);
    }
    return 0;
}
