// Command frame cipher: whole-buffer DES and triple-DES with block padding, over mbed TLS.
//
// Modes: 0 DES-ECB, 1 DES-CBC, 2 3DES-ECB, 3 3DES-CBC. DES keys are 8 bytes used as they are;
// triple-DES keys are 8, 16 or 24 bytes, zero-filled to 24 and run as K1, K2, K3 (so a 16-byte
// key has an all-zero K3). The vector (8 bytes) is read in the CBC modes only and never changed.
// Padding appends p bytes of value p, p = 8 - len % 8 (1..8); decoding strips the count in
// the last byte (0..8 accepted, 9 or more refused) without looking at the other pad bytes.
#pragma once

// Pads and enciphers *len bytes of in. Returns 0 with *out a new buffer of the padded
// length in *len (the caller frees it), or 1 for a refused mode or key length.
int des_encode(unsigned int mode, const unsigned char *key, int key_len, const unsigned char *iv,
               const unsigned char *in, unsigned char **out, int *len);

// Deciphers *len bytes of in and strips the padding. Returns 0 with *out a new buffer holding
// *len (at least 1) plain bytes (the caller frees it), or 1 with *out null and *len 0.
int des_decode(unsigned int mode, const unsigned char *key, int key_len, const unsigned char *iv,
               const unsigned char *in, unsigned char **out, int *len);

// The plain text of a command frame of len bytes under the link key (DES-CBC, the key doubling
// as vector): a new buffer the caller frees, of len minus the padding count, or null after
// logging the decode error line. Sets *plain_len to its length when plain_len is not null.
unsigned char *des_decrypt(const unsigned char *frame, int len, int *plain_len = nullptr);
