#pragma once
// Number tokens of JSON text, for the reader: the plain ones (at most 19 digits, which is
// nearly all) in one pass eight digits at a time, converted exactly with QKDecimal; the
// rest scanned as one token and converted as the C library does.
#include "QKDecimal.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qkjsonread {

inline constexpr size_t maxNumberLength = 63;
inline constexpr size_t maxIntegerLength = 18;

// Byte classes for the reader: white space, and the bytes a number token runs over.
enum : uint8_t { cOther = 0, cSpace = 1, cDigit = 2, cSign = 3, cFraction = 4 };
struct ByteClasses {
    uint8_t c[256] = {};
    constexpr ByteClasses()
    {
        c[uint8_t(' ')] = c[uint8_t('\t')] = c[uint8_t('\n')] = c[uint8_t('\r')] = cSpace;
        for (int i = '0'; i <= '9'; ++i)
            c[i] = cDigit;
        c[uint8_t('+')] = c[uint8_t('-')] = cSign;
        c[uint8_t('.')] = c[uint8_t('e')] = c[uint8_t('E')] = cFraction;
    }
};
inline constexpr ByteClasses classes;

// The number of digit bytes at the start of the eight bytes in x (the first byte lowest).
// Borrows and carries run only from a byte that is not a digit to later ones, so the first
// byte flagged is the first one that is not a digit.
inline int leadingDigits(uint64_t x)
{
    const uint64_t notDigit = ((x + 0x4646464646464646ull) | (x - 0x3030303030303030ull)) & 0x8080808080808080ull;
    return notDigit ? __builtin_ctzll(notDigit) >> 3 : 8;
}

// The value of eight ASCII digits, the first byte the most significant.
inline uint64_t eightDigits(uint64_t x)
{
    x -= 0x3030303030303030ull;
    x = x * 10 + (x >> 8);
    x = (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    return uint32_t(x);
}

inline constexpr uint64_t tens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Appends the run of digits at q to digits, eight at a time where the buffer (up to end)
// allows. False when that would make more than 19 digits in all.
inline bool appendDigits(const char *&q, const char *end, uint64_t &digits, int &count)
{
    while (end - q >= 8) {
        uint64_t x;
        std::memcpy(&x, q, 8);
        const int n = leadingDigits(x);
        if (n == 0)
            return true;
        if (count + n > 19)
            return false;
        if (n < 8)
            x = (x << (8 * (8 - n))) | (0x3030303030303030ull >> (8 * n));
        digits = digits * tens[n] + eightDigits(x);
        count += n;
        q += n;
        if (n < 8)
            return true;
    }
    while (q < end && unsigned(*q - '0') < 10) {
        if (count == 19)
            return false;
        digits = digits * 10 + unsigned(*q++ - '0');
        ++count;
    }
    return true;
}

// A number in JSON's own form, -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, with at most
// 19 digits (a leading "0." not counted): digits * 10^exponent, negated when negative.
struct PlainNumber {
    const char *stop;  // the first byte after it
    uint64_t digits;   // all digits of the integer part and the fraction
    int exponent;      // the power of ten that digits are scaled by
    bool negative;     // a minus sign in front
    bool integral;     // neither a fraction nor an exponent
};

// Reads a plain number at q (before end). False when what stands there is not one, or has
// more digits; the caller then takes the slow road, which reads such tokens as strtod does.
bool readPlainNumber(const char *q, const char *end, PlainNumber &n)
{
    n.negative = *q == '-';
    if (n.negative)
        ++q;
    if (q == end || unsigned(*q - '0') > 9)
        return false;
    n.digits = 0;
    n.exponent = 0;
    int count = 0;
    if (*q == '0')
        ++q;
    else if (!appendDigits(q, end, n.digits, count))
        return false;
    n.integral = true;
    if (q < end && *q == '.') {
        const char *first = ++q;
        if (!appendDigits(q, end, n.digits, count) || q == first)
            return false;
        n.exponent = int(first - q);
        n.integral = false;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        bool negativePower = false;
        if (q < end && (*q == '+' || *q == '-'))
            negativePower = *q++ == '-';
        const char *first = q;
        int power = 0;
        while (q < end && unsigned(*q - '0') < 10) {
            if (power < 100000)
                power = power * 10 + (*q - '0');
            ++q;
        }
        if (q == first)
            return false;
        n.exponent += negativePower ? -power : power;
        n.integral = false;
    }
    n.stop = q;
    return true;
}

// A number token's value: a 64-bit integer (integral, at most 18 characters) or a double.
struct Number {
    bool integral;
    int64_t l;
    double d;
};

// Reads the number token at p (a minus or a digit) and moves p past it. False when the
// token is longer than any number JSON text needs (a bad number); p is then undefined.
inline bool readNumber(const char *&p, const char *end, Number &out)
{
    const char *start = p;
    // Most numbers are plain and end at a byte that cannot continue the token; those
    // are read in one pass. Anything else is scanned and converted as the library does.
    PlainNumber plain;
    if (readPlainNumber(p, end, plain) &&
        (plain.stop == end || classes.c[uint8_t(*plain.stop)] < cDigit)) {
        const size_t length = size_t(plain.stop - start);
        if (plain.integral && length <= maxIntegerLength) {
            out.integral = true;
            out.l = plain.negative ? -int64_t(plain.digits) : int64_t(plain.digits);
            p = plain.stop;
            return true;
        }
        if (length <= maxNumberLength &&
            qkdecimal::toDouble(plain.digits, plain.exponent, plain.negative, &out.d)) {
            out.integral = false;
            p = plain.stop;
            return true;
        }
    }
    if (*p == '-')
        ++p;
    bool integral = true;
    bool scanned = false;
#ifdef __SSE2__
    // The whole run classified 16 bytes at a time: which bytes belong to it, and
    // whether a '.', 'e' or 'E' is among them.
    while (end - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
        __m128i fraction = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('.')),
                                        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('e')),
                                                     _mm_cmpeq_epi8(x, _mm_set1_epi8('E'))));
        __m128i sign = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
        unsigned inRun = unsigned(_mm_movemask_epi8(_mm_or_si128(digit, _mm_or_si128(fraction, sign))));
        unsigned fractionBytes = unsigned(_mm_movemask_epi8(fraction));
        if (inRun != 0xFFFF) {
            unsigned n = unsigned(__builtin_ctz(~inRun));
            if (fractionBytes & ((1u << n) - 1))
                integral = false;
            p += n;
            scanned = true;
            break;
        }
        if (fractionBytes)
            integral = false;
        p += 16;
    }
#endif
    while (!scanned && p < end) {
        uint8_t c = classes.c[uint8_t(*p)];
        if (c < cDigit)
            break;
        if (c == cFraction)
            integral = false;
        ++p;
    }
    const size_t length = size_t(p - start);
    if (length > maxNumberLength)
        return false;
    if (integral && length <= maxIntegerLength) {
        // The same as strtoll: an optional minus, then the leading digits; whatever
        // follows them in the token is ignored. 18 characters cannot overflow.
        const char *q = start;
        bool negative = *q == '-';
        if (negative)
            ++q;
        int64_t v = 0;
        while (q < p && unsigned(*q - '0') < 10)
            v = v * 10 + (*q++ - '0');
        out.integral = true;
        out.l = negative ? -v : v;
        return true;
    }
    // from_chars reads the same longest prefix as strtod and rounds the same way;
    // anything it declines (no digits, out of range) goes to strtod itself.
    double d;
    auto r = std::from_chars(start, p, d);
    if (r.ec != std::errc()) {
        char token[maxNumberLength + 1];
        std::memcpy(token, start, length);
        token[length] = 0;
        d = std::strtod(token, nullptr);
    }
    out.integral = false;
    out.d = d;
    return true;
}

} // namespace qkjsonread
