#pragma once
// Strings of JSON text, for the reader: finding a string's end, the hex digits of Unicode
// escapes, and a string's UTF-8 bytes decoded into a QString (ASCII 16 bytes at a time).
#include "QKUtf8.h"

#include <QString>

#include <cstdint>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qkjsonread {

inline const QString &emptyString()
{
    // Empty but not null, and shared, so empty strings cost no allocation.
    static const QString empty = QString::fromLatin1("", 0);
    return empty;
}

inline int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Four hex digits at p (the caller made sure they are there), or -1.
inline int hex4(const char *p)
{
    int a = hexValue(uint8_t(p[0])), b = hexValue(uint8_t(p[1])), c = hexValue(uint8_t(p[2])),
        d = hexValue(uint8_t(p[3]));
    if ((a | b | c | d) < 0)
        return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
}

// The first double quote or backslash in [p, end), or end.
inline const char *findQuoteOrBackslash(const char *p, const char *end)
{
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
        if (m)
            return p + __builtin_ctz(unsigned(m));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\')
        ++p;
    return p;
}

// Decodes well-formed UTF-8 (no overlong forms, no encoded surrogates, nothing above
// U+10FFFF) into out. Returns false when the bytes are not UTF-8.
inline bool decodeUtf8(const char *begin, const char *stop, QString &out)
{
    const qsizetype n = stop - begin;
    if (n == 0) {
        out = emptyString();
        return true;
    }
    // Every byte gives at most one UTF-16 unit, so n units always suffice.
    QString s(n, Qt::Uninitialized);
    char16_t *const first = reinterpret_cast<char16_t *>(s.data());
    char16_t *d = first;
    const auto *p = reinterpret_cast<const unsigned char *>(begin);
    const auto *end = reinterpret_cast<const unsigned char *>(stop);
    while (p < end) {
#ifdef __SSE2__
        const __m128i zero = _mm_setzero_si128();
        while (end - p >= 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            if (_mm_movemask_epi8(x))
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d), _mm_unpacklo_epi8(x, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 8), _mm_unpackhi_epi8(x, zero));
            p += 16;
            d += 16;
        }
        if (p == end)
            break;
#endif
        // A stretch byte by byte: up to the next 16-byte boundary of ASCII or beyond.
        const unsigned char *stretch = end - p > 16 ? p + 16 : end;
        while (p < stretch) {
            unsigned c = *p;
            if (c < 0x80) {
                *d++ = char16_t(c);
                ++p;
                continue;
            }
            char32_t cp;
            const int len = qkUtf8Sequence(p, end, &cp);
            if (len == 0)
                return false;
            p += len;
            if (cp < 0x10000) {
                *d++ = char16_t(cp);
            } else {
                cp -= 0x10000;
                *d++ = char16_t(0xD800 + (cp >> 10));
                *d++ = char16_t(0xDC00 + (cp & 0x3FF));
            }
        }
    }
    s.resize(d - first);
    out = std::move(s);
    return true;
}

inline void appendUtf8(std::string &buf, char32_t cp)
{
    if (cp < 0x80) {
        buf.push_back(char(cp));
    } else if (cp < 0x800) {
        char b[2] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
        buf.append(b, 2);
    } else if (cp < 0x10000) {
        char b[3] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
        buf.append(b, 3);
    } else {
        char b[4] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)),
                     char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
        buf.append(b, 4);
    }
}

} // namespace qkjsonread
