// Whole-buffer DES and triple-DES over mbed TLS's block primitives. Encoding and decoding share
// one routine for the mode split, the key layout and the vector copy, so the two directions
// cannot drift apart. Contexts live for one call; mbed TLS wipes them when they are freed.
#include "crypto.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mbedtls/des.h>

#include "link_settings.h"

static_assert(sizeof(LINK_KEY) == 9, "the link key is 8 characters");

static const int des_block = 8;  // DES block, vector and single key size in bytes

// Checks the mode, the key (and its length for triple DES) and, in the CBC modes, the vector.
static bool des_args_ok(unsigned int mode, const unsigned char *key, int key_len,
                        const unsigned char *iv)
{
    if (mode > 3 || key == nullptr)
        return false;
    if ((mode == 1 || mode == 3) && iv == nullptr)
        return false;
    if (mode >= 2 && key_len != 8 && key_len != 16 && key_len != 24)
        return false;
    return true;
}

// Runs the cipher of an accepted mode over len bytes (a multiple of 8) from in to out.
// Returns 0, or 1 if mbed TLS refuses. The caller's vector is only read.
static int des_run(unsigned int mode, const unsigned char *key, int key_len,
                   const unsigned char *iv, bool encrypt, const unsigned char *in,
                   unsigned char *out, size_t len)
{
    unsigned char vec[des_block];
    if (mode == 1 || mode == 3)
        memcpy(vec, iv, sizeof vec);
    int dir = encrypt ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT;
    int rc;

    if (mode <= 1) {
        mbedtls_des_context ctx;
        mbedtls_des_init(&ctx);
        rc = encrypt ? mbedtls_des_setkey_enc(&ctx, key) : mbedtls_des_setkey_dec(&ctx, key);
        if (rc == 0 && mode == 1)
            rc = mbedtls_des_crypt_cbc(&ctx, dir, len, vec, in, out);
        for (size_t off = 0; rc == 0 && mode == 0 && off < len; off += des_block)
            rc = mbedtls_des_crypt_ecb(&ctx, in + off, out + off);
        mbedtls_des_free(&ctx);
    } else {
        // Three independent keys, zero-filled: a 16-byte key runs with an all-zero K3.
        unsigned char key3[3 * des_block] = {0};
        memcpy(key3, key, key_len);
        mbedtls_des3_context ctx;
        mbedtls_des3_init(&ctx);
        rc = encrypt ? mbedtls_des3_set3key_enc(&ctx, key3) : mbedtls_des3_set3key_dec(&ctx, key3);
        if (rc == 0 && mode == 3)
            rc = mbedtls_des3_crypt_cbc(&ctx, dir, len, vec, in, out);
        for (size_t off = 0; rc == 0 && mode == 2 && off < len; off += des_block)
            rc = mbedtls_des3_crypt_ecb(&ctx, in + off, out + off);
        mbedtls_des3_free(&ctx);
        memset(key3, 0, sizeof key3);
    }
    return rc == 0 ? 0 : 1;
}

int des_encode(unsigned int mode, const unsigned char *key, int key_len, const unsigned char *iv,
               const unsigned char *in, unsigned char **out, int *len)
{
    if (out == nullptr || len == nullptr)
        return 1;
    *out = nullptr;
    if ((in == nullptr && *len != 0) || *len < 0 || *len > INT_MAX - des_block ||
        !des_args_ok(mode, key, key_len, iv))
        return 1;

    int n = *len;
    int pad = des_block - n % des_block;
    size_t padded = (size_t)n + (size_t)pad;
    unsigned char *work = (unsigned char *)calloc(padded, 1);
    unsigned char *res = (unsigned char *)malloc(padded);
    if (work == nullptr || res == nullptr) {
        free(work);
        free(res);
        return 1;
    }
    if (n > 0)
        memcpy(work, in, (size_t)n);
    memset(work + n, pad, (size_t)pad);

    int rc = des_run(mode, key, key_len, iv, true, work, res, padded);
    free(work);
    if (rc != 0) {
        free(res);
        return 1;
    }
    *out = res;
    *len = (int)padded;
    return 0;
}

int des_decode(unsigned int mode, const unsigned char *key, int key_len, const unsigned char *iv,
               const unsigned char *in, unsigned char **out, int *len)
{
    if (out == nullptr || len == nullptr)
        return 1;
    *out = nullptr;
    int n = *len;
    *len = 0;
    if (n <= 0 || n % des_block != 0 || in == nullptr || !des_args_ok(mode, key, key_len, iv))
        return 1;

    unsigned char *work = (unsigned char *)malloc((size_t)n);
    if (work == nullptr)
        return 1;
    if (des_run(mode, key, key_len, iv, false, in, work, (size_t)n) != 0) {
        free(work);
        return 1;
    }

    // Only the count byte is trusted; the bytes before it are not compared with it.
    int pad = work[n - 1];
    int count = n - pad;
    if (pad > des_block || count < 1) {
        free(work);
        return 1;
    }
    unsigned char *res = (unsigned char *)malloc((size_t)count);
    if (res != nullptr)
        memcpy(res, work, (size_t)count);
    free(work);
    if (res == nullptr)
        return 1;
    *out = res;
    *len = count;
    return 0;
}

unsigned char *des_decrypt(const unsigned char *frame, int len, int *plain_len)
{
    const unsigned char *link_key = (const unsigned char *)LINK_KEY;
    unsigned char *plain = nullptr;
    int n = len;
    if (des_decode(1, link_key, des_block, link_key, frame, &plain, &n) != 0) {
        fputs("=====================DES CBC DECODE ERROR==================\n", stdout);
        plain = nullptr;
        n = 0;
    }
    if (plain_len != nullptr)
        *plain_len = n;
    return plain;
}
