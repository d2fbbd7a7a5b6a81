#include "qkcrypto.h"

#include <bearssl.h>
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

namespace {
const char digits[] = "0123456789abcdef";
const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a base64 character, or -1 for anything else ("=" included).
int b64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// libsodium picks its implementations on initialisation; once per process is enough.
void ensureSodium()
{
    static const int ready = sodium_init();
    (void)ready;
}
}

int qk_random(void *out, size_t len)
{
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    auto *bytes = static_cast<unsigned char *>(out);
    size_t got = 0;
    int status = 0;
    while (got < len) {
        const ssize_t n = read(fd, bytes + got, len - got);
        if (n <= 0) {
            status = -1;
            break;
        }
        got += size_t(n);
    }
    close(fd);
    return status;
}

void qk_hex(const void *in, size_t len, char *out)
{
    const auto *bytes = static_cast<const unsigned char *>(in);
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    out[2 * len] = '\0';
}

size_t qk_base64_len(size_t len) { return 4 * ((len + 2) / 3); }

void qk_base64_encode(const void *in, size_t len, char *out)
{
    const auto *bytes = static_cast<const unsigned char *>(in);
    size_t i = 0;
    char *o = out;
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        *o++ = b64[(v >> 18) & 63];
        *o++ = b64[(v >> 12) & 63];
        *o++ = b64[(v >> 6) & 63];
        *o++ = b64[v & 63];
    }
    if (len - i == 1) {
        const uint32_t v = uint32_t(bytes[i]) << 16;
        *o++ = b64[(v >> 18) & 63];
        *o++ = b64[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (len - i == 2) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        *o++ = b64[(v >> 18) & 63];
        *o++ = b64[(v >> 12) & 63];
        *o++ = b64[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = '\0';
}

long qk_base64_decode(const char *in, void *out)
{
    size_t n = 0;
    while (in[n])
        ++n;
    if (n % 4 != 0)
        return -1;
    auto *o = static_cast<unsigned char *>(out);
    long written = 0;
    for (size_t g = 0; g < n; g += 4) {
        const char *c = in + g;
        const int v1 = b64Value(c[0]), v2 = b64Value(c[1]);
        const int v3 = b64Value(c[2]), v4 = b64Value(c[3]);
        const bool pad3 = c[2] == '=', pad4 = c[3] == '=';
        if (v1 < 0 || v2 < 0 || (v3 < 0 && !pad3) || (v4 < 0 && !pad4))
            return -1;
        if (pad3 && !pad4)
            return -1;
        if (pad4 && g + 4 != n)
            return -1;
        o[written++] = (unsigned char)(v1 << 2 | v2 >> 4);
        if (!pad3)
            o[written++] = (unsigned char)((v2 & 15) << 4 | v3 >> 2);
        if (!pad4)
            o[written++] = (unsigned char)((v3 & 3) << 6 | v4);
    }
    return written;
}

void qk_sha256(const void *data, size_t len, uint8_t out[32])
{
    br_sha256_context ctx;
    br_sha256_init(&ctx);
    br_sha256_update(&ctx, data, len);
    br_sha256_out(&ctx, out);
}

void qk_ed25519_keypair(const uint8_t seed[32], uint8_t pk[32], uint8_t sk[64])
{
    ensureSodium();
    crypto_sign_seed_keypair(pk, sk, seed);
}

void qk_ed25519_sign(uint8_t sig[64], const uint8_t sk[64], const void *msg, size_t len)
{
    ensureSodium();
    crypto_sign_detached(sig, nullptr, static_cast<const unsigned char *>(msg), len, sk);
}

int qk_ed25519_verify(const uint8_t sig[64], const uint8_t pk[32], const void *msg, size_t len)
{
    ensureSodium();
    return crypto_sign_verify_detached(sig, static_cast<const unsigned char *>(msg), len, pk) == 0
        ? 0 : -1;
}
