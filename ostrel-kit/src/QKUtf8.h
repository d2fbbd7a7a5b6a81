#pragma once
// UTF-8 as the kit accepts it: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF. One rule for every reader (JSON strings, HTTP lines and bodies); each keeps its
// own fast path over ASCII and asks this for everything else.
#include <cstddef>
#include <cstdint>
#include <cstring>

// The multi-byte sequence starting at p (whose first byte is 0x80 or above), before end: its
// length (2 to 4) with the code point in *cp, or 0 when it is not well-formed UTF-8.
inline int qkUtf8Sequence(const unsigned char *p, const unsigned char *end, char32_t *cp)
{
    const unsigned c = *p;
    if (c < 0xC2 || c > 0xF4)
        return 0; // a continuation byte, an overlong two-byte lead, or past U+10FFFF
    if (c < 0xE0) {
        if (end - p < 2 || (p[1] & 0xC0) != 0x80)
            return 0;
        *cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (c < 0xF0) {
        if (end - p < 3)
            return 0;
        const unsigned c1 = p[1], c2 = p[2];
        if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80)
            return 0;
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))
            return 0; // overlong, or a surrogate
        *cp = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
        return 3;
    }
    if (end - p < 4)
        return 0;
    const unsigned c1 = p[1], c2 = p[2], c3 = p[3];
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80)
        return 0;
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
        return 0; // overlong, or above U+10FFFF
    *cp = ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F);
    return 4;
}

// Whether the n bytes at s are well-formed UTF-8.
inline bool qkIsValidUtf8(const char *s, size_t n)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const auto *end = p + n;
    while (p < end) {
        // ASCII runs, eight bytes at a time.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ULL)
                break;
            p += 8;
        }
        if (p >= end)
            break;
        if (*p < 0x80) {
            ++p;
            continue;
        }
        char32_t cp;
        const int len = qkUtf8Sequence(p, end, &cp);
        if (len == 0)
            return false;
        p += len;
    }
    return true;
}
