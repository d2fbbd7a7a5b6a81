// Numbers in JSON text: read exactly as strtod reads them wherever they stand, and written
// exactly as printf writes them.
#include "QKJSON.h"
#include "qkjsontypename.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// A number at the end of a short text and one followed by more text are scanned by
// different code; both must read the same value or fail the same way.
TEST(QKJSONRead, NumbersReadTheSameWhereverTheyStand)
{
    const QByteArray tokens[] = {
        "0", "-", "-0", "123", "1.5", "1e3", "1.2.3", "1+2", "-012", "2.", "1e+", "1eE2", "0e+-1",
        "123456789012345678", "-12345678901234567", "1234567890123456789", "1234567890123456.5",
        "123456789012345678e1", "12345678901234567890123", "-65.613616999999977", "1.0000000000000000e+300",
        "4.9406564584124654e-324", "1e400", QByteArray(31, '7') + ".5", QByteArray(16, '9') + "e-3",
        QByteArray(63, '1'), QByteArray(64, '1'), "-" + QByteArray(62, '2'), "-" + QByteArray(63, '2'),
    };
    for (const QByteArray &token : tokens) {
        SCOPED_TRACE(token.toStdString());
        QString aloneError, insideError;
        QKValue alone = QKJSON::parse(token, &aloneError);
        QKValue inside = QKJSON::parse("[" + token + "  ,  0" + QByteArray(40, ' ') + "]", &insideError);
        if (alone.isNone()) {
            EXPECT_TRUE(inside.isNone());
            EXPECT_EQ(insideError, aloneError);
        } else {
            ASSERT_TRUE(inside.isArray()) << insideError.toStdString();
            EXPECT_EQ(typeName(inside.arrayPtr()->at(0).type()), std::string(typeName(alone.type())));
            EXPECT_EQ(QKJSON::dataWithObject(inside.arrayPtr()->at(0)), QKJSON::dataWithObject(alone));
        }
    }
}

// Doubles must read exactly as strtod reads them: the shortest forms, all 17 digits, the
// exact decimal midpoints between neighbouring doubles (where rounding is decided by the
// last digit), ties that round to even, powers of ten and short decimals.
TEST(QKJSONRead, DoublesReadAsStrtodReads)
{
    std::mt19937_64 random(20240612);
    std::vector<std::string> tokens = {"0.5", "1.25", "-0.0", "0.1", "2.5e-3", "9007199254740993.0",
                                       "9007199254740995.0", "1e22", "1e23", "1e-22", "4.35e-39", "1.7e16",
                                       "123456789012345678.5", "1797693134862315.7e293", "2.2250738585072014e-308"};
    char text[96];
    for (int i = 0; i < 60000; ++i) {
        double d;
        if (i % 3 == 0) {
            uint64_t bits = random();
            std::memcpy(&d, &bits, sizeof d);
        } else {
            // Magnitudes where documents have them, with all 53 bits in use.
            d = std::ldexp(double((random() >> 11) | (uint64_t(1) << 52)), int(random() % 200) - 150);
        }
        if (!std::isfinite(d))
            continue;
        for (const char *format : {"%.17g", "%.16g", "%.15g", "%.6g", "%.3f"}) {
            std::snprintf(text, sizeof text, format, d);
            if (std::strlen(text) <= 63)
                tokens.push_back(text);
        }
        // The midpoint between d and its upper neighbour, written out to 19 and 20 digits.
        const long double mid = (static_cast<long double>(d) + std::nextafter(d, HUGE_VAL)) / 2;
        for (const char *format : {"%.19Lg", "%.20Lg"}) {
            std::snprintf(text, sizeof text, format, mid);
            tokens.push_back(text);
        }
    }
    for (int k = -40; k <= 40; ++k)
        for (const char *form : {"1e%d", "9.999999999999999e%d", "5e%d"}) {
            std::snprintf(text, sizeof text, form, k);
            tokens.push_back(text);
        }
    for (const std::string &token : tokens) {
        const QKValue v = QKJSON::parse(QByteArray::fromStdString("[" + token + "]"));
        ASSERT_TRUE(v.isArray()) << token;
        const QKValue number = v.arrayPtr()->at(0);
        if (number.isLong())
            continue; // integral tokens of up to 18 bytes, read as integers
        ASSERT_TRUE(number.isDouble()) << token;
        const double expected = std::strtod(token.c_str(), nullptr), read = number.doubleValue();
        ASSERT_EQ(std::memcmp(&expected, &read, sizeof read), 0) << token << " read as " << read;
    }
}

// The writer's doubles must be exactly what printf's "%.17g" gives.
TEST(QKJSONWrite, DoublesMatchPrintf)
{
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> plain(-1e6, 1e6);
    char expected[64];
    for (int i = 0; i < 300000; ++i) {
        double d;
        if (i % 3 == 1) {
            uint64_t bits = random();
            std::memcpy(&d, &bits, sizeof d);
        } else if (i % 3 == 2) {
            // A 53-bit integer divided by a small power of two has up to 18 digits, and may
            // end in a 5 right after the 17th: a tie for the rounding.
            d = std::ldexp(double((random() >> 11) | (uint64_t(1) << 52)), -int(random() % 12));
        } else {
            d = std::round(plain(random) * 1000) / 1000;
        }
        if (i < 2000) // powers of ten and their neighbours, where the exponent changes
            d = std::nextafter(std::pow(10.0, i / 20 - 50), i % 2 ? HUGE_VAL : 0.0);
        if (!std::isfinite(d))
            continue;
        std::snprintf(expected, sizeof expected, "%.17g", d);
        ASSERT_EQ(QKJSON::dataWithObject(QKValue(d)).toStdString(), std::string(expected)) << "bits of " << d;
    }
}

} // namespace
