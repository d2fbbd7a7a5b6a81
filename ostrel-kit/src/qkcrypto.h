#pragma once
// Plain functions over byte buffers: random bytes from the operating system, lower-case
// hexadecimal, base64 (RFC 4648, padded, no line breaks), SHA-256 and Ed25519. They keep
// no state, allocate nothing and may be called from any thread. Output buffers of the
// stated size are the caller's duty; only qk_random, qk_base64_decode and
// qk_ed25519_verify can fail, and they say so by -1.
#include <cstddef>
#include <cstdint>

// Fills out with len bytes from /dev/urandom. 0 when all len bytes arrived (len 0 too),
// -1 when the device cannot be opened or a read fails, ends early or is interrupted.
int qk_random(void *out, size_t len);

// Writes 2 * len lower-case hex digits and a NUL to out (just the NUL for len 0).
void qk_hex(const void *in, size_t len, char *out);

// The length of the base64 text for len bytes, without the NUL: 4 * ((len + 2) / 3).
size_t qk_base64_len(size_t len);
// Writes the padded base64 text of in and a NUL to out, which has room for
// qk_base64_len(len) + 1 characters. 0 bytes give the empty text.
void qk_base64_encode(const void *in, size_t len, char *out);
// Decodes the NUL-terminated base64 text in into out, which has room for
// 3 * strlen(in) / 4 bytes. Answers the number of bytes written (0 for the empty text),
// or -1 when in is not padded base64 of the standard alphabet (white space, a length
// that is not a multiple of 4, misplaced "="); out may then hold part of the result.
long qk_base64_decode(const char *in, void *out);

// Writes the 32-byte SHA-256 digest of len bytes of data to out.
void qk_sha256(const void *data, size_t len, uint8_t out[32]);

// Derives the Ed25519 key pair of a 32-byte seed: a 32-byte public key and a 64-byte
// secret key (the seed followed by the public key). The seed is only read.
void qk_ed25519_keypair(const uint8_t seed[32], uint8_t pk[32], uint8_t sk[64]);
// Writes the 64-byte Ed25519 signature of len bytes of msg made with secret key sk.
void qk_ed25519_sign(uint8_t sig[64], const uint8_t sk[64], const void *msg, size_t len);
// 0 when sig is a valid signature of msg by public key pk, -1 otherwise.
int qk_ed25519_verify(const uint8_t sig[64], const uint8_t pk[32], const void *msg, size_t len);
