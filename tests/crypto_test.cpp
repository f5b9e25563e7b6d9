// The frame cipher: padding and its stripping, refused arguments, published DES answers, and a
// cross-check of every mode against the openssl command line.
#include "crypto.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "link_settings.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes from_hex(const std::string &hex)
{
    Bytes b;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    // Digits are paired only after the spaces are gone, so constants can be grouped by block. A
    // digit left without a partner is dropped: "01 2" gives the single byte 0x01.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        b.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
    return b;
}

std::string to_hex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

Bytes pattern(int n, unsigned seed = 1)
{
    Bytes b(n);
    for (int i = 0; i < n; i++) {
        // A linear congruential step whose unsigned overflow simply wraps, so a given seed yields
        // the same bytes on every run and a failure can be repeated. The byte comes from bits 16
        // to 23, as the low bits of such a generator repeat with a short period.
        seed = seed * 1103515245u + 12345u;
        b[i] = (unsigned char)(seed >> 16);
    }
    return b;
}

// Outcome of one cipher call. data is filled only when rc is 0, so a refused call compares equal
// to an empty buffer and rc has to be checked first.
struct Result {
    int rc;
    Bytes data;
};

Result encode(unsigned mode, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    unsigned char *out = nullptr;
    int len = (int)in.size();
    // An empty iv vector stands for a null pointer, which is how the tests call the ECB modes. len
    // goes in as the plain length and comes back as the cipher length, padding included.
    int rc = des_encode(mode, key.data(), (int)key.size(), iv.empty() ? nullptr : iv.data(),
                        in.data(), &out, &len);
    Result r{rc, {}};
    if (rc == 0)
        r.data.assign(out, out + len);
    // The cipher allocates the output and the caller frees it; after a refusal out is null, which
    // free accepts.
    free(out);
    return r;
}

Result decode(unsigned mode, const Bytes &key, const Bytes &iv, const Bytes &in)
{
    unsigned char sentinel;
    // Starting from a non-null pointer makes the null check below meaningful: a decoder that
    // returned early without touching *out would leave the address of sentinel here and fail the
    // test.
    unsigned char *out = &sentinel;
    int len = (int)in.size();
    int rc = des_decode(mode, key.data(), (int)key.size(), iv.empty() ? nullptr : iv.data(),
                        in.data(), &out, &len);
    Result r{rc, {}};
    if (rc == 0) {
        r.data.assign(out, out + len);
        free(out);
    } else {
        EXPECT_EQ(out, nullptr) << "a failed decode must leave *out null";
        EXPECT_EQ(len, 0) << "a failed decode must leave *len 0";
    }
    return r;
}

// Ciphertext of a plain text that is already a multiple of 8, with no padding of its own:
// a padded encoding starts with exactly these blocks in every mode.
Bytes raw_cipher(unsigned mode, const Bytes &key, const Bytes &iv, const Bytes &plain)
{
    Result r = encode(mode, key, iv, plain);
    // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions that
    // return void.
    EXPECT_EQ(r.rc, 0);
    // Cuts off the block of padding: 16 plain bytes encode to 24, and the first 16 are kept. When
    // the result is decoded, the last byte of plain itself is taken as the padding count, which
    // lets a test choose any count, even an invalid one.
    r.data.resize(plain.size());
    return r.data;
}

const Bytes fips_key = from_hex("0123456789abcdef");
const Bytes fips_iv = from_hex("1234567890abcdef");
// The three 8-byte parts differ, so using them in the wrong order, or one of them twice, changes
// the ciphertext.
const Bytes key24 = from_hex("0123456789abcdef 23456789abcdef01 456789abcdef0123");
const Bytes iv8 = from_hex("fedcba9876543210");

// Modes 0 and 1 are single DES in ECB and CBC, and modes 2 and 3 are triple DES in the same order;
// this picks a key of full length for each.
Bytes key_for(unsigned mode)
{
    return mode < 2 ? fips_key : key24;
}

} // namespace

TEST(DesEncode, MatchesPublishedAnswers)
{
    // Exactly 24 characters, trailing space included, so the text fills the three published blocks
    // and the padding falls entirely into a fourth.
    const std::string now = "Now is the time for all ";
    const Bytes plain(now.begin(), now.end());
    const std::string ecb = "3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53";
    const std::string cbc = "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6";
    Bytes kkk = fips_key;
    kkk.insert(kkk.end(), fips_key.begin(), fips_key.end());
    kkk.insert(kkk.end(), fips_key.begin(), fips_key.end());
    // Triple DES with K1 = K2 = K3 collapses to single DES, which pins the EDE order.
    struct Case {
        unsigned mode;
        Bytes key;
        std::string expect;
    } cases[] = {{0, fips_key, ecb}, {1, fips_key, cbc}, {2, kkk, ecb}, {3, kkk, cbc}};
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        // A fresh copy for each case: CBC chaining that wrote its running block back through the
        // pointer would show up in the comparison with fips_iv below.
        Bytes iv = fips_iv;
        unsigned char *out = nullptr;
        int len = (int)plain.size();
        ASSERT_EQ(des_encode(c.mode, c.key.data(), (int)c.key.size(), iv.data(), plain.data(),
                             &out, &len), 0);
        ASSERT_EQ(len, 32) << "24 bytes gain a whole block of padding";
        // Only the first 24 bytes have published values. The fourth block encrypts the padding,
        // which the published text does not have.
        EXPECT_EQ(to_hex(Bytes(out, out + 24)), to_hex(from_hex(c.expect)));
        EXPECT_EQ(iv, fips_iv) << "the caller's vector must not change";
        free(out);
    }
}

// Decrypts the encoding block by block with an unpadded decode of each block's raw form,
// which shows the padding the encoder appended.
TEST(DesEncode, PadsWithCountBytes)
{
    // The lengths cover empty input, both sides of a block boundary and whole multiples of 8,
    // where a full extra block must be added.
    for (int n : {0, 1, 7, 8, 13, 16, 23, 40}) {
        SCOPED_TRACE("length " + std::to_string(n));
        Bytes in = pattern(n, 7);
        Result enc = encode(0, fips_key, {}, in);
        ASSERT_EQ(enc.rc, 0);
        // Between 1 and 8, never 0: length 13 gets 3 bytes and becomes 16, while length 16 gets 8
        // and becomes 24.
        int pad = 8 - n % 8;
        ASSERT_EQ((int)enc.data.size(), n + pad);

        // Append a block that decodes to all zeros so the decoder keeps every byte.
        Bytes zero_block = raw_cipher(0, fips_key, {}, Bytes(8, 0));
        Bytes probe = enc.data;
        // This works because mode 0 is ECB, where each block decodes on its own. In CBC the added
        // block would be XORed with the ciphertext block before it and would no longer end in the
        // 0 that tells the decoder to strip nothing.
        probe.insert(probe.end(), zero_block.begin(), zero_block.end());
        Result dec = decode(0, fips_key, {}, probe);
        ASSERT_EQ(dec.rc, 0);
        // For n = 13 that is 13 bytes of input, 3 of padding and the 8 zeros, 24 in all.
        ASSERT_EQ((int)dec.data.size(), n + pad + 8);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), dec.data.begin()));
        for (int i = n; i < n + pad; i++)
            EXPECT_EQ(dec.data[i], pad) << "pad byte " << i;
    }
}

// The decoder reads the last plain byte as a count from 0 to 8 and removes that many bytes without
// looking at their values. A count above 8 is refused, and so is a result with no bytes left. The
// table gives the plain bytes as they stand after decryption, and each row runs in all four modes.
TEST(DesDecode, StripsOnlyByTheLastByte)
{
    struct Case {
        const char *name;
        std::string plain_hex;
        int keep;  // -1: refused
    } cases[] = {
        {"last byte 0 keeps everything", "0102030405060708 0102030405060700", 16},
        {"8 drops a block whose other bytes are not 8", "0102030405060708 0102030405060708", 8},
        {"3 drops three whatever they hold", "0102030405060708 aabbccddeeff0003", 13},
        {"single block, 7 leaves one byte", "4100000000000007", 1},
        {"single block, 8 leaves nothing and fails", "4142434445464708", -1},
        {"9 is refused", "0102030405060708 0102030405060709", -1},
        {"0xff is refused", "0102030405060708 01020304050607ff", -1},
    };
    for (unsigned mode = 0; mode < 4; mode++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(mode));
            Bytes plain = from_hex(c.plain_hex);
            Bytes iv = iv8;
            // raw_cipher keeps the encoder's own padding out, so the row's final byte is the one
            // the decoder sees. In the third row it is 3, and 16 - 3 leaves 13 bytes.
            Result r = decode(mode, key_for(mode), iv, raw_cipher(mode, key_for(mode), iv8, plain));
            if (c.keep < 0) {
                EXPECT_EQ(r.rc, 1);
            } else {
                ASSERT_EQ(r.rc, 0);
                EXPECT_EQ(r.data, Bytes(plain.begin(), plain.begin() + c.keep));
            }
            EXPECT_EQ(iv, iv8);
        }
    }
}

TEST(DesDecode, RefusesLengthsThatAreNotWholeBlocks)
{
    for (unsigned mode = 0; mode < 4; mode++) {
        // The first 512 bytes would decode, so only the length check can refuse the buffer.
        Result enc = encode(mode, key_for(mode), iv8, pattern(600));
        ASSERT_EQ(enc.rc, 0);
        // 0, -8 and INT_MIN all leave no remainder when divided by 8, so a test for whole blocks
        // alone would let them through; they need a separate check for a positive length. 511 and
        // 513 sit on either side of a valid length, and both stay inside the 608 bytes that 600
        // encode to.
        for (int n : {0, 1, 7, 9, 511, 513, -8, INT_MIN}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " length " + std::to_string(n));
            unsigned char sentinel;
            unsigned char *out = &sentinel;
            int len = n;
            EXPECT_EQ(des_decode(mode, key_for(mode).data(), (int)key_for(mode).size(), iv8.data(),
                                 enc.data.data(), &out, &len), 1);
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(len, 0);
        }
    }
}

// Each table row has one bad argument among good ones, so a refusal can be traced to that
// argument. Every row goes through both encode and decode. After the table come null buffers, null
// out-parameters and lengths that cannot be padded.
TEST(DesCrypto, RefusesBadArguments)
{
    const Bytes in = pattern(16);
    const Bytes k20 = pattern(20, 3);
    struct Case {
        const char *name;
        unsigned mode;
        const unsigned char *key;
        int key_len;
        const unsigned char *iv;
    } cases[] = {
        {"mode 4", 4, key24.data(), 24, iv8.data()},
        {"mode ~0", ~0u, key24.data(), 24, iv8.data()},
        {"3DES 20-byte key", 2, k20.data(), 20, iv8.data()},
        {"3DES-CBC 20-byte key", 3, k20.data(), 20, iv8.data()},
        {"3DES 7-byte key", 2, key24.data(), 7, iv8.data()},
        {"3DES 32-byte key", 3, key24.data(), 32, iv8.data()},
        {"3DES 0-byte key", 2, key24.data(), 0, iv8.data()},
        {"3DES negative key length", 2, key24.data(), -24, iv8.data()},
        {"null key", 0, nullptr, 8, iv8.data()},
        {"DES-CBC null vector", 1, fips_key.data(), 8, nullptr},
        {"3DES-CBC null vector", 3, key24.data(), 24, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char sentinel;
        unsigned char *out = &sentinel;
        int len = (int)in.size();
        EXPECT_EQ(des_encode(c.mode, c.key, c.key_len, c.iv, in.data(), &out, &len), 1);
        EXPECT_EQ(out, nullptr);

        // A valid ciphertext of 16 bytes, made with good arguments, so the length check passes and
        // the refusal must come from the row's mode, key or vector.
        Bytes cipher = raw_cipher(0, fips_key, {}, in);
        // Set again because the encode call above has already cleared out; without this the null
        // check after the decode would pass whatever the decoder did.
        out = &sentinel;
        len = (int)cipher.size();
        EXPECT_EQ(des_decode(c.mode, c.key, c.key_len, c.iv, cipher.data(), &out, &len), 1);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(len, 0);
    }

    unsigned char *out = nullptr;
    int len = 16;
    // A null input is refused only when there is something to read: with length 16 it fails, while
    // with length 0 it succeeds and yields one block of padding.
    EXPECT_EQ(des_encode(0, fips_key.data(), 8, nullptr, nullptr, &out, &len), 1);
    len = 0;
    EXPECT_EQ(des_encode(0, fips_key.data(), 8, nullptr, nullptr, &out, &len), 0)
        << "an empty input needs no buffer";
    EXPECT_EQ(len, 8);
    free(out);
    // The successful call above stored 8 in len, so it is set back to the real size of the input.
    len = 16;
    EXPECT_EQ(des_encode(0, fips_key.data(), 8, nullptr, in.data(), nullptr, &len), 1);
    EXPECT_EQ(des_encode(0, fips_key.data(), 8, nullptr, in.data(), &out, nullptr), 1);
    EXPECT_EQ(des_decode(0, fips_key.data(), 8, nullptr, in.data(), nullptr, &len), 1);
    EXPECT_EQ(des_decode(0, fips_key.data(), 8, nullptr, in.data(), &out, nullptr), 1);
    // The padded size must fit in an int. INT_MAX - 7 is 2147483640, a multiple of 8, so it would
    // gain 8 bytes and pass INT_MAX by one; INT_MAX itself would gain 1. The input holds just 16
    // bytes, so the refusal has to come before any of it is read at these lengths.
    for (int bad : {-1, INT_MIN, INT_MAX, INT_MAX - 7}) {
        len = bad;
        EXPECT_EQ(des_encode(0, fips_key.data(), 8, nullptr, in.data(), &out, &len), 1) << bad;
        EXPECT_EQ(out, nullptr);
    }
}

// Pins two leniencies that callers may meet: modes 0 and 1 use the first 8 key bytes whatever
// length is stated, and modes 0 and 2 accept a vector, or none, without any effect on the result.
TEST(DesCrypto, SingleDesIgnoresKeyLengthAndEcbIgnoresVector)
{
    const Bytes in = pattern(21);
    for (unsigned mode : {0u, 1u}) {
        Result ref = encode(mode, fips_key, fips_iv, in);
        ASSERT_EQ(ref.rc, 0);
        // Only the stated length changes; the pointer still leads to the 8 bytes of fips_key. The
        // same 0, 20 and negative lengths are refused by the triple DES modes.
        for (int key_len : {0, 20, -5}) {
            unsigned char *out = nullptr;
            int len = (int)in.size();
            ASSERT_EQ(des_encode(mode, fips_key.data(), key_len, fips_iv.data(), in.data(), &out,
                                 &len), 0) << "mode " << mode << " key length " << key_len;
            EXPECT_EQ(Bytes(out, out + len), ref.data);
            free(out);
        }
    }
    EXPECT_EQ(encode(0, fips_key, {}, in).data, encode(0, fips_key, fips_iv, in).data);
    EXPECT_EQ(encode(2, key24, {}, in).data, encode(2, key24, fips_iv, in).data);
}

// A triple DES key of 8 or 16 bytes is accepted and filled up to 24 with zeros. Both ends of a
// link must fill it the same way, so this is part of the format and not a detail to tidy up.
TEST(DesCrypto, ShortTripleDesKeysAreZeroFilled)
{
    const Bytes in = pattern(29);
    const Bytes k1(key24.begin(), key24.begin() + 8), k2(key24.begin() + 8, key24.begin() + 16);
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes &p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    const Bytes zero(8, 0);
    for (unsigned mode : {2u, 3u}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Result k16 = encode(mode, join({k1, k2}), iv8, in);
        ASSERT_EQ(k16.rc, 0);
        EXPECT_EQ(k16.data, encode(mode, join({k1, k2, zero}), iv8, in).data);
        // Two-key triple DES conventionally reuses the first key as the third. This guards against
        // that reading: the third part here is zeros, and the two give different ciphertext.
        EXPECT_NE(k16.data, encode(mode, join({k1, k2, k1}), iv8, in).data)
            << "a 16-byte key must not run as two-key triple DES";
        Result k8 = encode(mode, k1, iv8, in);
        ASSERT_EQ(k8.rc, 0);
        // With equal second and third parts, the decrypt and encrypt stages of EDE cancel out, so
        // an 8-byte key gives the same result as single DES under k1.
        EXPECT_EQ(k8.data, encode(mode, join({k1, zero, zero}), iv8, in).data);
    }
}

TEST(DesCrypto, EveryModeAndLengthRoundTrips)
{
    struct Setup {
        unsigned mode;
        int key_len;
    } setups[] = {{0, 8}, {1, 8}, {2, 8}, {2, 16}, {2, 24}, {3, 8}, {3, 16}, {3, 24}};
    for (const Setup &s : setups) {
        Bytes key(key24.begin(), key24.begin() + s.key_len);
        // Starts at 1 because an empty input does not round-trip: it encodes to one block of eight
        // 8s, which the decoder refuses since nothing is left after stripping.
        for (int n = 1; n <= 40; n++) {
            SCOPED_TRACE("mode " + std::to_string(s.mode) + " key " + std::to_string(s.key_len) +
                         " length " + std::to_string(n));
            Bytes in = pattern(n, (unsigned)n);
            Bytes iv = iv8;
            Result enc = encode(s.mode, key, iv, in);
            ASSERT_EQ(enc.rc, 0);
            // The next multiple of 8 strictly above n: 13 gives 16, and 16 gives 24.
            EXPECT_EQ(enc.data.size(), (size_t)(n + 8 - n % 8));
            // A round trip cannot reveal an error that encoder and decoder share; the published
            // answers and the openssl comparison cover that.
            Result dec = decode(s.mode, key, iv, enc.data);
            ASSERT_EQ(dec.rc, 0);
            EXPECT_EQ(dec.data, in);
            EXPECT_EQ(iv, iv8);
        }
    }
}

// The openssl command line, with its legacy provider for DES, as an independent implementation.
class DesOpensslTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "crypto_test.XXXXXX";
        // mkdtemp replaces the X characters in tmpl itself, so tmpl must be a writable array and
        // holds the real folder name only after the call. The folder is created in the working
        // directory.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string out;
        write(dir_ + "/probe", Bytes(8, 0));
        // Only the exit status matters here. Where openssl is absent or cannot load its legacy
        // provider, the test is skipped instead of failing, with the command's own message as the
        // reason.
        if (!run("openssl enc -des-ecb -provider legacy -provider default -K 0000000000000000 -in " +
                     dir_ + "/probe -out " + dir_ + "/probe.out",
                 &out))
            GTEST_SKIP() << "openssl with its legacy provider is not usable here: " << out;
    }
    void TearDown() override
    {
        // TearDown runs after a skipped or failed SetUp too. dir_ is set only once the folder
        // exists, so an empty value means there is nothing to remove.
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    static void write(const std::string &path, const Bytes &b)
    {
        std::ofstream f(path, std::ios::binary);
        f.write((const char *)b.data(), (std::streamsize)b.size());
    }
    static Bytes read(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Runs cmd through the shell; true if it exits 0. *out gets what it printed.
    static bool run(const std::string &cmd, std::string *out)
    {
        // Standard error is merged into the pipe, so the text returned in *out includes openssl's
        // complaints and can explain a skip or a failure.
        FILE *p = popen((cmd + " 2>&1").c_str(), "r");
        if (p == nullptr)
            return false;
        char buf[256];
        size_t n;
        // Reads to end of file before pclose, so that the command can finish writing and is not
        // cut off by a closed pipe.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out->append(buf, n);
        int status = pclose(p);
        // pclose returns a wait status, not an exit code. A shell that cannot find openssl exits
        // with 127, which counts as false here just like an error from openssl itself.
        return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // openssl's encryption (its PKCS padding is the same as ours) of plain.
    Bytes openssl_encrypt(const char *cipher, const Bytes &key, const Bytes *iv, const Bytes &plain)
    {
        std::string in = dir_ + "/plain", out = dir_ + "/cipher";
        write(in, plain);
        // -K passes the key bytes directly as hex. No password is involved, so openssl writes no
        // salt header and the output file holds nothing but cipher blocks, ready to compare with
        // ours.
        std::string cmd = std::string("openssl enc -") + cipher +
                          " -provider legacy -provider default -K " + to_hex(key);
        if (iv != nullptr)
            cmd += " -iv " + to_hex(*iv);
        cmd += " -in " + in + " -out " + out;
        std::string msg;
        EXPECT_TRUE(run(cmd, &msg)) << cmd << ": " << msg;
        return read(out);
    }

    std::string dir_;
};

// Compares both directions with openssl: our encoding must equal its output byte for byte, and our
// decoder must read its output back. Rows with short keys give openssl the same key with the zeros
// written out, which checks the filling rule from outside.
TEST_F(DesOpensslTest, AllModesAgree)
{
    const Bytes zero(8, 0);
    const Bytes k16(key24.begin(), key24.begin() + 16), k8(key24.begin(), key24.begin() + 8);
    Bytes k16z = k16, k8z = k8;
    k16z.insert(k16z.end(), zero.begin(), zero.end());
    k8z.insert(k8z.end(), zero.begin(), zero.end());
    k8z.insert(k8z.end(), zero.begin(), zero.end());
    struct Case {
        unsigned mode;
        const char *cipher;
        Bytes key;      // ours
        Bytes ssl_key;  // the same key as openssl needs it
    } cases[] = {
        {0, "des-ecb", fips_key, fips_key},
        {1, "des-cbc", fips_key, fips_key},
        {2, "des-ede3", key24, key24},
        {3, "des-ede3-cbc", key24, key24},
        {2, "des-ede3", k16, k16z},
        {3, "des-ede3-cbc", k16, k16z},
        {3, "des-ede3-cbc", k8, k8z},
    };
    for (const Case &c : cases) {
        for (int n : {1, 8, 13, 40, 504, 512}) {
            SCOPED_TRACE(std::string(c.cipher) + " key " + std::to_string(c.key.size()) +
                         " length " + std::to_string(n));
            // The seed depends on length and mode, so the cases do not share their bytes: length
            // 13 in mode 3 uses 13 * 31 + 3 = 406.
            Bytes plain = pattern(n, (unsigned)(n * 31 + c.mode));
            bool cbc = c.mode == 1 || c.mode == 3;
            Bytes theirs = openssl_encrypt(c.cipher, c.ssl_key, cbc ? &iv8 : nullptr, plain);
            Result ours = encode(c.mode, c.key, cbc ? iv8 : Bytes{}, plain);
            ASSERT_EQ(ours.rc, 0);
            EXPECT_EQ(to_hex(ours.data), to_hex(theirs));
            // Decodes openssl's ciphertext and not our own, so the decoder is tested even if the
            // encoder comparison above has failed.
            Result back = decode(c.mode, c.key, cbc ? iv8 : Bytes{}, theirs);
            ASSERT_EQ(back.rc, 0);
            EXPECT_EQ(back.data, plain);
        }
    }
}

// Tests des_decrypt, which takes no mode, key or vector: frames are built here with mode 1 and the
// link key, and must come back as plain text. The helper captures standard output around the call,
// because the error line is part of what is checked.
class DesDecryptTest : public testing::Test {
protected:
    // The first 8 bytes of LINK_KEY, copied through a pointer range, so the length does not depend
    // on a terminating zero.
    const Bytes link_key{(const unsigned char *)LINK_KEY, (const unsigned char *)LINK_KEY + 8};

    // Decrypts frame; returns the plain text (empty for null) and the printed output in *log.
    Bytes decrypt(const Bytes &frame, int len, std::string *log, bool *null_result,
                  int *plain_len)
    {
        testing::internal::CaptureStdout();
        unsigned char *plain = des_decrypt(frame.empty() ? nullptr : frame.data(), len, plain_len);
        *log = testing::internal::GetCapturedStdout();
        *null_result = plain == nullptr;
        Bytes b;
        // Without plain_len the size of the result is unknown, so nothing is copied and the caller
        // learns only through *null_result that a buffer came back.
        if (plain != nullptr && plain_len != nullptr)
            b.assign(plain, plain + *plain_len);
        free(plain);
        return b;
    }
};

TEST_F(DesDecryptTest, FramesUnderTheLinkKey)
{
    const Bytes body = pattern(504, 5);
    // The link key serves as both key and initial vector. 504 bytes of body gain 8 of padding,
    // which makes a frame of exactly 512.
    Result frame = encode(1, link_key, link_key, body);
    ASSERT_EQ(frame.rc, 0);
    ASSERT_EQ(frame.data.size(), 512u);

    std::string log;
    bool null_result;
    // -1 is no possible result, so the later check proves that the call has set the length.
    int plain_len = -1;
    EXPECT_EQ(decrypt(frame.data, 512, &log, &null_result, &plain_len), body);
    EXPECT_FALSE(null_result);
    EXPECT_EQ(plain_len, 504);
    EXPECT_EQ(log, "");

    // The count byte alone decides the length: 0 keeps all 512 bytes, 5 keeps 507.
    for (unsigned char last : {0, 5}) {
        Bytes plain = pattern(512, 9);
        plain[511] = last;
        // The chosen last byte must reach the decrypter as the count, so the frame is made without
        // padding of its own. With 5 the result is 512 - 5 = 507 bytes.
        Bytes raw = raw_cipher(1, link_key, link_key, plain);
        plain_len = -1;
        EXPECT_EQ(decrypt(raw, 512, &log, &null_result, &plain_len),
                  Bytes(plain.begin(), plain.end() - last));
        EXPECT_EQ(plain_len, 512 - last);
        EXPECT_EQ(log, "");
    }

    // Without the length out-parameter it still hands back the buffer.
    EXPECT_TRUE(decrypt(frame.data, 512, &log, &null_result, nullptr).empty());
    EXPECT_FALSE(null_result);
}

// Every kind of bad frame must end the same way: a null result, a length of 0 and one fixed line
// on standard output, whether the length, the pointer or the padding is at fault.
TEST_F(DesDecryptTest, BadFramesLogOneLineAndGiveNull)
{
    Bytes bad_pad = pattern(512, 11);
    // 0xff is above the largest count of 8, so decryption runs to the end and the refusal comes
    // from the padding check.
    bad_pad[511] = 0xff;
    Bytes bad_pad_frame = raw_cipher(1, link_key, link_key, bad_pad);
    Bytes good = encode(1, link_key, link_key, pattern(504)).data;
    Bytes one_block = encode(1, link_key, link_key, {}).data;  // eight 8s: empty after stripping

    struct Case {
        const char *name;
        Bytes frame;
        int len;
    } cases[] = {
        {"last plain byte 0xff", bad_pad_frame, 512},
        {"truncated to 511 bytes", good, 511},
        {"a single pad block", one_block, 8},
        {"no frame", {}, 512},
        {"zero length", good, 0},
        {"negative length", good, -512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        bool null_result = false;
        int plain_len = -1;
        decrypt(c.frame, c.len, &log, &null_result, &plain_len);
        EXPECT_TRUE(null_result);
        EXPECT_EQ(plain_len, 0);
        // An exact comparison, so a second line, or a changed number of equals signs, fails the
        // test as well.
        EXPECT_EQ(log, "=====================DES CBC DECODE ERROR==================\n");
    }
}
