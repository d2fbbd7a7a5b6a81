#pragma once
// Doubles to and from decimal digits, exactly, for the numbers JSON documents hold in the
// thousands (coordinates, prices, measurements). Both directions work in 128- and 192-bit
// integer arithmetic over a small table of powers of five, and both decline (return false or
// null) whenever the answer would need more than they can prove: the caller then asks the
// C++ library, which is exact everywhere but several times slower.
#include <cstdint>
#include <cstring>

namespace qkdecimal {

using u128 = unsigned __int128;

// Powers of five between 5^-maxPower and 5^maxPower as R * 2^exponent, R normalized to
// [2^127, 2^128). Non-negative powers are exact; a negative power is rounded up, so that
// R * 2^exponent is at most one unit of R above the true value.
constexpr int maxPower = 54;
struct Power {
    u128 r;
    int exponent;
};
struct PowerTable {
    Power p[2 * maxPower + 1] = {};
    constexpr PowerTable()
    {
        u128 five = 1;
        for (int n = 0; n <= maxPower; ++n) {
            int bits = 0;
            for (u128 x = five; x; x >>= 1)
                ++bits;
            p[maxPower + n] = {five << (128 - bits), bits - 128};
            if (n > 0) {
                // 2^(127 + bits) / 5^n lies in (2^127, 2^128): long division bit by bit.
                const int k = 127 + bits;
                u128 rest = 0, quotient = 0;
                for (int i = k; i >= 0; --i) {
                    rest = (rest << 1) | (i == k ? 1 : 0);
                    quotient <<= 1;
                    if (rest >= five) {
                        rest -= five;
                        quotient |= 1;
                    }
                }
                p[maxPower - n] = {quotient + (rest ? 1 : 0), -k};
            }
            five *= 5;
        }
    }
};
inline constexpr PowerTable powers;

// Exact powers of ten as doubles (10^22 is the last one a double holds exactly).
inline constexpr double exactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The double nearest to digits * 10^exponent (negated when negative), rounded as strtod
// rounds. False when it cannot tell for sure: a tie or near-tie, or a result outside the
// normal range or the table.
inline bool toDouble(uint64_t digits, int exponent, bool negative, double *out)
{
    if (digits == 0) {
        *out = negative ? -0.0 : 0.0;
        return true;
    }
    // Both operands exact and one rounding: the classic fast path.
    if (digits <= (uint64_t(1) << 53) && exponent >= -22 && exponent <= 22) {
        double d = double(digits);
        d = exponent < 0 ? d / exactTens[-exponent] : d * exactTens[exponent];
        *out = negative ? -d : d;
        return true;
    }
    if (exponent < -maxPower || exponent > maxPower)
        return false;
    const Power &power = powers.p[maxPower + exponent];
    const int lz = __builtin_clzll(digits);
    const uint64_t w = digits << lz;
    // x = w * r, 192 bits in three words.
    const u128 low = u128(w) * uint64_t(power.r);
    const u128 high = u128(w) * uint64_t(power.r >> 64) + (low >> 64);
    const uint64_t x2 = uint64_t(high >> 64), x1 = uint64_t(high);
    const int top = 190 + int(x2 >> 63); // the highest set bit of x
    const int cut = top - 52 - 128;                 // bits of x2 below the 53 kept
    uint64_t mantissa = x2 >> cut;
    const uint64_t rest = x2 & ((uint64_t(1) << cut) - 1);
    const uint64_t half = uint64_t(1) << (cut - 1);
    // The true product lies in (x - w, x] for a rounded-up negative power and is x itself
    // for an exact one; w < 2^64, so only the lowest word is uncertain. Unsure: an exact
    // tie, or a product within that uncertainty of a tie or of a multiple of the last kept
    // bit. Otherwise the bits below the mantissa decide, without a branch (which way they
    // go is as good as random, and a mispredicted branch cost more than the rest).
    const bool unsure = x1 == 0 && (exponent >= 0 ? rest == half && uint64_t(low) == 0
                                                  : rest == half || rest == 0);
    if (unsure)
        return false;
    int binary = top - 52 + power.exponent + exponent - lz; // value = mantissa * 2^binary
    mantissa += uint64_t(rest >= half);
    if (mantissa == (uint64_t(1) << 53)) {
        mantissa >>= 1;
        ++binary;
    }
    const int biased = binary + 52 + 1023;
    if (biased < 1 || biased > 2046)
        return false;
    const uint64_t bits = (negative ? uint64_t(1) << 63 : 0) | (uint64_t(biased) << 52) |
                          (mantissa & ((uint64_t(1) << 52) - 1));
    std::memcpy(out, &bits, sizeof bits);
    return true;
}

// Writes d as printf's "%.17g" does and returns the end, or null when d is not in the range
// the exact arithmetic covers (zero, subnormals, below 1e-39 or from 1e17 up) or its
// seventeenth digit is a tie; nothing useful is written then. Needs 32 bytes at out.
inline char *write17(char *out, double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    const int biased = int((bits >> 52) & 0x7FF);
    if (biased == 0 || biased == 0x7FF)
        return nullptr;
    const uint64_t m = (bits & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52);
    const int e = biased - 1075; // d = ±m * 2^e
    // floor(log10(d)) is this or one more.
    int decimal = ((e + 52) * 78913) >> 18;
    const int n = 16 - decimal; // scale by 10^n to get 17 or 18 digits before the point
    if (n < 0 || n > maxPower)
        return nullptr;
    // m * 10^n * 2^e = m * 5^n * 2^(e + n), with 5^n exact: no error at all.
    const Power &power = powers.p[maxPower + n];
    const u128 low = u128(m) * uint64_t(power.r);
    const u128 high = u128(m) * uint64_t(power.r >> 64) + (low >> 64);
    // The scaled value is (high * 2^64 + low) / 2^s; the normalization keeps s near 126.
    const int s = -(e + n + power.exponent);
    if (s <= 65 || s >= 192)
        return nullptr;
    const int t = s - 64;
    const uint64_t low64 = uint64_t(low);
    const u128 whole = high >> t;
    if (whole >> 64)
        return nullptr;
    uint64_t q = uint64_t(whole);
    // The fraction below q: above one half, exactly one half, or exactly zero.
    const u128 r = high & ((u128(1) << t) - 1), h = u128(1) << (t - 1);
    bool above = r > h || (r == h && low64 != 0);
    bool tie = r == h && low64 == 0;
    const bool zero = r == 0 && low64 == 0;
    // q holds 17 or 18 digits; with 18, fold the last into the rounding.
    constexpr uint64_t e16 = 10000000000000000ull, e17 = 100000000000000000ull;
    if (q >= e17) {
        const unsigned last = unsigned(q % 10);
        q /= 10;
        ++decimal;
        if (last > 5 || (last == 5 && !zero)) {
            above = true;
            tie = false;
        } else if (last == 5) {
            tie = true;
        } else {
            above = false; // below one half whatever the fraction was
            tie = false;
        }
    }
    if (tie)
        return nullptr;
    if (above && ++q == e17) {
        q = e16;
        ++decimal;
    }
    if (q < e16)
        return nullptr; // the estimate of the exponent was off; leave it to the library
    // Seventeen digits, then the trailing zeros dropped.
    char digits[17];
    {
        uint64_t v = q;
        for (int i = 16; i >= 0; --i) {
            digits[i] = char('0' + v % 10);
            v /= 10;
        }
    }
    int count = 17;
    while (count > 1 && digits[count - 1] == '0')
        --count;
    char *p = out;
    if (bits >> 63)
        *p++ = '-';
    if (decimal < -4 || decimal >= 17) {
        *p++ = digits[0];
        if (count > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, size_t(count - 1));
            p += count - 1;
        }
        *p++ = 'e';
        int x = decimal;
        *p++ = x < 0 ? '-' : '+';
        if (x < 0)
            x = -x;
        if (x >= 100)
            *p++ = char('0' + x / 100);
        *p++ = char('0' + x / 10 % 10);
        *p++ = char('0' + x % 10);
    } else if (decimal >= 0) {
        const int intDigits = decimal + 1;
        if (count <= intDigits) {
            std::memcpy(p, digits, size_t(count));
            p += count;
            for (int i = count; i < intDigits; ++i)
                *p++ = '0';
        } else {
            std::memcpy(p, digits, size_t(intDigits));
            p += intDigits;
            *p++ = '.';
            std::memcpy(p, digits + intDigits, size_t(count - intDigits));
            p += count - intDigits;
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int i = -1; i > decimal; --i)
            *p++ = '0';
        std::memcpy(p, digits, size_t(count));
        p += count;
    }
    return p;
}

} // namespace qkdecimal
