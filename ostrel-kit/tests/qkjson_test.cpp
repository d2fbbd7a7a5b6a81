// The JSON reader and writer: documents read and refused, values written, round trips.
// Numbers have a file of their own (qkjson_numbers_test), the value type too (qkvalue_test).
#include "QKJSON.h"
#include "qkjsontypename.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// Builds the array up to the first NUL, as QByteArray does when given no length. Input that holds
// a NUL itself needs the overload below.
QByteArray bytes(const char *s) { return QByteArray(s); }
// Takes the length from the caller, so a NUL inside survives. The raw NUL case passes 5: two
// quotes, two letters and the NUL between them.
QByteArray bytes(const char *s, size_t n) { return QByteArray(s, qsizetype(n)); }

// Puts depth opening brackets before inner and as many closing ones after it, so nested(2, "1")
// gives "[[1]]". The value inside counts as one more level for the reader: 64 arrays around
// nothing parse and 63 around a number parse, but 64 around a number are too deep.
QByteArray nested(int depth, const char *inner)
{
    return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

// ---------------------------------------------------------------------------------------
// Reading: documents that parse, with the type of the top value and the writer's text of
// it (which shows the whole value, container contents and number types included).

struct Good {
    const char *name;
    QByteArray input;
    // Checked apart from the text because the text alone can hide it: a double read from "1e3" is
    // written "1000", just as an integer would be.
    QKValue::Type type;
    // What the writer makes of the value, not a copy of the input. White space goes, keys are
    // sorted, and doubles come out with 17 significant digits, trailing zeros dropped.
    QByteArray written;
};

// Parses each input, then checks the type of the result and the text the writer gives for it. A
// wrong value deep inside a container therefore shows up as a difference in the text, without any
// walk through the tree.
TEST(QKJSONRead, AcceptedDocuments)
{
    // Several rows sit right on a limit. An integer token has at most 18 bytes with its sign, so
    // 18 digits, or a minus and 17 digits, stay Long, while 19 digits become a Double and lose
    // their last digits. In the surrogate rows a high half with no partner turns into U+FFFD, and
    // reading goes on after it: of D800 D800 DC00 the first is replaced and the other two join to
    // U+10000.
    const Good cases[] = {
        {"integer", bytes("123"), QKValue::Type::Long, "123"},
        {"negative integer", bytes("-123"), QKValue::Type::Long, "-123"},
        {"fraction", bytes("1.5"), QKValue::Type::Double, "1.5"},
        {"exponent", bytes("1e3"), QKValue::Type::Double, "1000"},
        {"capital exponent", bytes("1E-2"), QKValue::Type::Double, "0.01"},
        {"18 digits are an integer", bytes("123456789012345678"), QKValue::Type::Long, "123456789012345678"},
        {"18 bytes with the sign", bytes("-12345678901234567"), QKValue::Type::Long, "-12345678901234567"},
        {"19 digits are a double", bytes("1234567890123456789"), QKValue::Type::Double, "1.2345678901234568e+18"},
        {"63-byte number", QByteArray(63, '1'), QKValue::Type::Double, "1.1111111111111112e+62"},
        {"surrounding white space", bytes(" \t\r\n 7 \t\r\n"), QKValue::Type::Long, "7"},
        {"byte-order mark before an object", bytes("\xEF\xBB\xBF{\"a\":1}"), QKValue::Type::Dict, "{\"a\":1}"},
        {"true", bytes("true"), QKValue::Type::Bool, "true"},
        {"false", bytes("false"), QKValue::Type::Bool, "false"},
        {"null", bytes("null"), QKValue::Type::Null, "null"},
        {"empty array", bytes("[ ]"), QKValue::Type::Array, "[]"},
        {"empty object", bytes("{ }"), QKValue::Type::Dict, "{}"},
        {"empty string", bytes("\"\""), QKValue::Type::String, "\"\""},
        {"mixed array", bytes("[1, 2.5 ,\"x\",true,null,[],{}]"), QKValue::Type::Array,
         "[1,2.5,\"x\",true,null,[],{}]"},
        {"object keys sorted", bytes("{\"b\":1,\"a\":2,\"B\":3}"), QKValue::Type::Dict, "{\"B\":3,\"a\":2,\"b\":1}"},
        {"repeated key keeps the last value", bytes("{\"a\":1,\"b\":0,\"a\":2}"), QKValue::Type::Dict,
         "{\"a\":2,\"b\":0}"},
        {"64 nested arrays around nothing", nested(64, ""), QKValue::Type::Array, nested(64, "")},
        {"63 nested arrays around a number", nested(63, "1"), QKValue::Type::Array, nested(63, "1")},
        // The number rule takes every byte of [0-9.eE+-] and converts its longest prefix.
        {"a second point is ignored", bytes("1.2.3"), QKValue::Type::Double, "1.2"},
        {"a lone minus is zero", bytes("[-]"), QKValue::Type::Array, "[0]"},
        {"a plus inside stops the integer", bytes("1+2"), QKValue::Type::Long, "1"},
        {"leading zeros", bytes("-012"), QKValue::Type::Long, "-12"},
        {"no integer part", bytes("-.5"), QKValue::Type::Double, "-0.5"},
        {"no fraction digits", bytes("2."), QKValue::Type::Double, "2"},
        {"no exponent digits", bytes("1e+"), QKValue::Type::Double, "1"},
        {"exponent overflow", bytes("1e400"), QKValue::Type::Double, "null"},
        {"exponent underflow", bytes("1e-400"), QKValue::Type::Double, "0"},
        {"negative zero", bytes("-0.0"), QKValue::Type::Double, "-0"},
        // Strings.
        {"raw tab kept", bytes("\"a\tb\""), QKValue::Type::String, "\"a\\tb\""},
        {"raw NUL kept", bytes("\"a\0b\"", 5), QKValue::Type::String, "\"a\\u0000b\""},
        {"short escapes", bytes("\"\\b\\f\\n\\r\\t\\\"\\/\\\\\""), QKValue::Type::String,
         "\"\\u0008\\u000c\\n\\r\\t\\\"/\\\\\""},
        {"u escape", bytes("\"\\u00e9\\u00C9\""), QKValue::Type::String, "\"\xC3\xA9\xC3\x89\""},
        {"escaped surrogate pair", bytes("\"\\uD83D\\uDE00\""), QKValue::Type::String, "\"\xF0\x9F\x98\x80\""},
        {"lone high surrogate then a letter", bytes("\"\\uD800a\""), QKValue::Type::String, "\"\xEF\xBF\xBD" "a\""},
        {"lone low surrogate", bytes("\"\\uDC00\""), QKValue::Type::String, "\"\xEF\xBF\xBD\""},
        {"high surrogate then a non-surrogate escape", bytes("\"\\uD800\\u0041\""), QKValue::Type::String,
         "\"\xEF\xBF\xBD" "A\""},
        {"two high surrogates then a low one", bytes("\"\\uD800\\uD800\\uDC00\""), QKValue::Type::String,
         "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
        {"raw UTF-8 of every length", bytes("\"a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""), QKValue::Type::String,
         "\"a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
        {"largest code point", bytes("\"\xF4\x8F\xBF\xBF\""), QKValue::Type::String, "\"\xF4\x8F\xBF\xBF\""},
        {"raw UTF-8 around an escape", bytes("\"\xC3\xA9\\n\xC3\xA9\""), QKValue::Type::String,
         "\"\xC3\xA9\\n\xC3\xA9\""},
        {"long ASCII string", "\"" + QByteArray(100, 'x') + "\"", QKValue::Type::String,
         "\"" + QByteArray(100, 'x') + "\""},
    };
    for (const Good &c : cases) {
        SCOPED_TRACE(c.name);
        // A marker text that no parse error uses: if it is still there afterwards, a successful
        // parse has left the caller's string alone.
        QString error = QStringLiteral("untouched");
        QKValue v = QKJSON::parse(c.input, &error);
        // One side is made a std::string so that the names are compared by their characters. Two
        // const char pointers would be compared as addresses.
        EXPECT_EQ(typeName(v.type()), std::string(typeName(c.type)));
        EXPECT_EQ(QKJSON::dataWithObject(v).toStdString(), c.written.toStdString());
        EXPECT_EQ(error, QStringLiteral("untouched"));
    }
}

// A document that must be refused, with the exact message expected. The texts are compared whole,
// so rewording a message in the reader means changing the rows here too.
struct Bad {
    const char *name;
    QByteArray input;
    QString error;
};

// Expects a value of type None and the right message for each input. None is not the same as JSON
// null, which parses successfully to the type Null, so isNone() tells failure from a document that
// says null.
TEST(QKJSONRead, RejectedDocuments)
{
    // Rows that differ by one step from an accepted document mark the limits: 64 digits fail where
    // 63 pass, and 64 arrays around a number fail where 63 pass. Where two complaints are
    // possible, the row fixes which one is given. 100000 open brackets are reported as too deep
    // and not as a text that ends early, and a key with a bad escape reports the escape, not a key
    // that is not a string.
    const Bad cases[] = {
        {"empty document", bytes(""), "the text ends early"},
        {"only white space", bytes(" \t\r\n"), "the text ends early"},
        {"only a byte-order mark", bytes("\xEF\xBB\xBF"), "the text ends early"},
        {"array cut after a comma", bytes("[1,"), "the text ends early"},
        {"object cut after a colon", bytes("{\"a\":"), "the text ends early"},
        {"64 nested arrays around a number", nested(64, "1"), "too deep"},
        {"very deep nesting", QByteArray(100000, '['), "too deep"},
        {"plus sign", bytes("+1"), "unexpected '+'"},
        {"trailing comma in an array", bytes("[1,]"), "unexpected ']'"},
        {"cut word", bytes("tru"), "unexpected 't'"},
        {"misspelt word in an array", bytes("[true,fals]"), "unexpected 'f'"},
        {"single quotes", bytes("['a']"), "unexpected '''"},
        {"a byte above ASCII", bytes("\xFF"), QStringLiteral("unexpected '\u00FF'")},
        {"64-byte number", QByteArray(64, '1'), "a bad number"},
        {"array without a comma", bytes("[1 2]"), "an array is not closed"},
        {"array not closed", bytes("[1"), "an array is not closed"},
        {"object with a comma before the brace", bytes("{\"a\":1,}"), "an object key is not a string"},
        {"object cut after the brace", bytes("{"), "an object key is not a string"},
        {"number as key", bytes("{1:2}"), "an object key is not a string"},
        {"key without a colon", bytes("{\"a\" 1}"), "an object misses a colon"},
        {"cut after a key", bytes("{\"a\""), "an object misses a colon"},
        {"bad key keeps its own error", bytes("{\"a\\x\":1}"), "a bad escape"},
        {"object not closed", bytes("{\"a\":1"), "an object is not closed"},
        {"object with a bad separator", bytes("{\"a\":1;}"), "an object is not closed"},
        {"string not ended", bytes("\"abc"), "a string does not end"},
        {"string ends in a backslash", bytes("\"ab\\"), "a string does not end"},
        {"long string not ended", "\"" + QByteArray(40, 'x') + "\\n" + QByteArray(40, 'x'), "a string does not end"},
        {"unknown escape", bytes("\"\\x\""), "a bad escape"},
        {"short u escape", bytes("\"\\u12\""), "a bad \\u escape"},
        {"u escape cut by the end", bytes("\"\\u12"), "a bad \\u escape"},
        {"u escape with a non-hex digit", bytes("\"\\u12G4\""), "a bad \\u escape"},
        {"invalid byte", bytes("\"\xFF\""), "a string is not UTF-8"},
        {"continuation byte alone", bytes("\"\x80\""), "a string is not UTF-8"},
        {"overlong slash", bytes("\"\xC0\xAF\""), "a string is not UTF-8"},
        {"overlong three bytes", bytes("\"\xE0\x80\xAF\""), "a string is not UTF-8"},
        {"encoded surrogate", bytes("\"\xED\xA0\x80\""), "a string is not UTF-8"},
        {"above U+10FFFF", bytes("\"\xF4\x90\x80\x80\""), "a string is not UTF-8"},
        {"truncated sequence", bytes("\"\xE6\x97\""), "a string is not UTF-8"},
        {"invalid byte in an escaped string", bytes("\"\\n\xFF\""), "a string is not UTF-8"},
        {"invalid byte in a key", bytes("{\"\xFF\":1}"), "a string is not UTF-8"},
        {"word followed by a letter", bytes("truex"), "text after the value"},
        {"two values", bytes("1 2"), "text after the value"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty, so the comparison below passes only if parse has filled it in.
        QString error;
        QKValue v = QKJSON::parse(c.input, &error);
        EXPECT_TRUE(v.isNone());
        EXPECT_EQ(error, c.error);
        // The error place is optional.
        EXPECT_TRUE(QKJSON::parse(c.input, nullptr).isNone());
    }
}

// Documents large enough to switch on the reader's key cache: many objects repeating a
// few keys, some of them long or escaped, in changing order.
TEST(QKJSONRead, LargeDocumentWithRepeatedKeys)
{
    // Builds one array of 3000 objects in two alternating shapes. They share most of their keys
    // but list them in a different order, so a key remembered from one object turns up at another
    // place in the next.
    QByteArray doc = "[";
    for (int i = 0; i < 3000; ++i) {
        if (i)
            doc += ",\n  ";
        // The odd objects spell the accented key with a u escape and the even ones with raw UTF-8
        // bytes. Both spellings must end up as the same key. The odd ones also give "id" twice,
        // with -1 last.
        if (i % 2)
            doc += "{\"name\":\"n" + QByteArray::number(i) + "\",\"id\":" + QByteArray::number(i) +
                   ",\"a key longer than sixteen bytes\":true,\"k\\u00e9y\":null,\"id\":-1}";
        else
            doc += "{\"a key longer than sixteen bytes\":false,\"id\":" + QByteArray::number(i) +
                   ",\"n\":1,\"name\":\"x\",\"k\xC3\xA9y\":1}";
    }
    doc += "]";
    QString error;
    QKValue v = QKJSON::parse(doc, &error);
    ASSERT_TRUE(v.isArray()) << error.toStdString();
    // An assertion that ends the test, since the lines below index into the array and would
    // otherwise reach past its end.
    ASSERT_EQ(v.arrayPtr()->size(), 3000);
    QKDictRef odd = v.arrayPtr()->at(1).dict();
    ASSERT_TRUE(odd);
    // Five members are written in an odd object, but "id" is there twice, so four remain.
    EXPECT_EQ(odd->size(), 4);
    // The second "id" wins over the first, which held the object's own number, 1.
    EXPECT_EQ(odd->qkLong(QStringLiteral("id")), -1);
    EXPECT_EQ(odd->qkString(QStringLiteral("name")), QStringLiteral("n1"));
    EXPECT_TRUE(odd->qkBool(QStringLiteral("a key longer than sixteen bytes")));
    EXPECT_TRUE(odd->value(QStringLiteral("k\u00e9y")).isNull());
    // An object near the end of the text, by which time its keys have been read many times over.
    // Its "id" equals its index, so a value taken from a neighbouring object would be noticed.
    QKDictRef even = v.arrayPtr()->at(2998).dict();
    ASSERT_TRUE(even);
    EXPECT_EQ(even->size(), 5);
    EXPECT_EQ(even->qkLong(QStringLiteral("id")), 2998);
    // Looks up the key that this object spelt in raw UTF-8, by the same QString that found the
    // escaped spelling in the odd object.
    EXPECT_EQ(even->qkLong(QStringLiteral("k\u00e9y")), 1);
    // Keys are kept in order, and each one equals the written key of its entry.
    const auto &entries = even->entries();
    // Comparing neighbours is enough to prove the whole order, and the strict "less than" also
    // rules out a key that is stored twice.
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_LT(entries[i - 1].first, entries[i].first);
}

// ---------------------------------------------------------------------------------------
// Writing.

QKDictRef dictOf(std::initializer_list<std::pair<QString, QKValue>> items)
{
    // Entries are set in the order given, not sorted first. The key order case hands in b, a, B
    // and so depends on the dictionary or the writer to sort them.
    auto d = QKDict::make();
    for (const auto &item : items)
        d->set(item.first, item.second);
    return d;
}

QKArrayRef arrayOf(std::initializer_list<QKValue> items)
{
    // Appends in the order given. The elements of an initializer_list are const, so they are
    // passed on as they are and cannot be moved out.
    auto a = QKArray::make();
    for (const auto &item : items)
        a->append(item);
    return a;
}

// A value and the bytes it must be written as. The values are built directly, without the reader,
// so a fault in reading cannot hide one in writing.
struct Written {
    const char *name;
    QKValue value;
    QByteArray expected;
};

// Writes every value twice, once as UTF-8 bytes and once as a QString, and holds both against the
// same expected bytes.
TEST(QKJSONWrite, Values)
{
    const double inf = std::numeric_limits<double>::infinity();
    const Written cases[] = {
        {"none", QKValue(), "null"},
        {"null", QKValue::null(), "null"},
        {"true", QKValue(true), "true"},
        {"false", QKValue(false), "false"},
        {"integer one is not true", QKValue(1), "1"},
        {"smallest integer", QKValue(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {"largest integer", QKValue(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {"double 0.1", QKValue(0.1), "0.10000000000000001"},
        {"double 2.0", QKValue(2.0), "2"},
        {"negative zero", QKValue(-0.0), "-0"},
        {"large double", QKValue(1e300), "1.0000000000000001e+300"},
        {"small double", QKValue(1e-7), "9.9999999999999995e-08"},
        {"largest double", QKValue(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
        {"smallest subnormal", QKValue(std::numeric_limits<double>::denorm_min()), "4.9406564584124654e-324"},
        {"infinity", QKValue(inf), "null"},
        {"minus infinity", QKValue(-inf), "null"},
        {"not a number", QKValue(std::nan("")), "null"},
        {"keys in code-unit order", QKValue(dictOf({{"b", QKValue(1)}, {"a", QKValue(2)}, {"B", QKValue(3)}})),
         "{\"B\":3,\"a\":2,\"b\":1}"},
        {"nested empty containers", QKValue(arrayOf({QKValue(QKArray::make()), QKValue(QKDict::make())})),
         "[[],{}]"},
        {"escapes", QKValue(QStringLiteral("a\nb\"c\u0001d\\e\rf\tg")),
         "\"a\\nb\\\"c\\u0001d\\\\e\\rf\\tg\""},
        {"other control characters", QKValue(QString::fromUtf8("\b\f\x1F", 3)), "\"\\u0008\\u000c\\u001f\""},
        {"U+0000 is kept", QKValue(QString(QChar(0)) + QStringLiteral("x")), "\"\\u0000x\""},
        {"slash and DEL stay plain", QKValue(QStringLiteral("a/b\x7F")), "\"a/b\x7F\""},
        {"non-ASCII as UTF-8", QKValue(QString::fromUtf8("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80")),
         "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
        {"unpaired surrogates", QKValue(QString(QChar(0xD800)) + QChar(0x41) + QChar(0xDC00)),
         "\"\xEF\xBF\xBD" "A\xEF\xBF\xBD\""},
        {"escape after a long plain run",
         QKValue(QStringLiteral("0123456789abcdefghijklmnopqrstuv\"") + QString(QChar(0xE9))),
         "\"0123456789abcdefghijklmnopqrstuv\\\"\xC3\xA9\""},
    };
    for (const Written &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QKJSON::dataWithObject(c.value).toStdString(), c.expected.toStdString());
        // The string form must be the byte form decoded, including the U+FFFD that stands in for
        // an unpaired surrogate.
        EXPECT_EQ(QKJSON::stringify(c.value), QString::fromUtf8(c.expected));
    }
}

// ---------------------------------------------------------------------------------------
// Round trips over random values.

class RandomValues {
public:
    // A fixed seed makes a build draw the same values on every run, so a round trip that fails
    // will fail again in the same place.
    explicit RandomValues(uint32_t seed) : random(seed) {}

    // doubles: whether numbers may be doubles (which can come back as integers);
    // loneSurrogates: whether string values may hold unpaired surrogates (written as
    // U+FFFD).
    QKValue value(int depth, bool doubles, bool loneSurrogates)
    {
        // With no depth left the remainder is at most 5, which shuts out the two container kinds.
        // Containers pass on depth - 1, so the recursion ends: starting from 5 there are at most
        // five containers inside one another, far below the reader's limit of 64.
        int kind = int(random() % (depth > 0 ? 8 : 6));
        switch (kind) {
        case 0:
            return QKValue::null();
        case 1:
            return QKValue(bool(random() & 1));
        // The remainder lies between 0 and 1099999999999999998, so taking away 99999999999999999
        // lands exactly on the two ends named below.
        case 2:
            // Integers whose decimal text has at most 18 bytes, sign included, stay
            // integers: from -99999999999999999 to 999999999999999999.
            return QKValue(int64_t(random64() % 1099999999999999999ull) - int64_t(99999999999999999ll));
        case 3:
            if (doubles)
                return QKValue(randomDouble());
            // The cast comes before the subtraction because random() is unsigned: a draw of 10
            // must give -40 and not wrap around to a huge number.
            return QKValue(int64_t(random() % 100) - 50);
        case 4:
        case 5:
            return QKValue(string(loneSurrogates));
        // Zero to five elements, so empty arrays come up as well.
        case 6: {
            auto a = QKArray::make();
            int n = int(random() % 6);
            for (int i = 0; i < n; ++i)
                a->append(value(depth - 1, doubles, loneSurrogates));
            return QKValue(a);
        }
        // Reached only by kind 7, and so only while depth is above 0.
        default: {
            auto d = QKDict::make();
            int n = int(random() % 6);
            for (int i = 0; i < n; ++i)
                // Keys hold no unpaired surrogates: written as U+FFFD they would sort
                // elsewhere, so the second writing would order the keys differently.
                d->set(string(false), value(depth - 1, doubles, loneSurrogates));
            return QKValue(d);
        }
        }
    }

private:
    // The one source of chance for all methods here. Each draw moves it on, so an extra draw
    // anywhere changes every value that comes after it.
    std::mt19937 random;

    // The generator gives 32 bits a call, so two calls fill 64. The first is widened before the
    // shift, which would otherwise push its bits out of a 32-bit type.
    uint64_t random64() { return (uint64_t(random()) << 32) | random(); }

    // Draws until the number is finite and not negative zero. Half of the draws are raw bit
    // patterns, which reach every exponent, and half are short decimals like those found in
    // documents.
    double randomDouble()
    {
        double d;
        do {
            if (random() % 2) {
                // About one pattern in 2048 has all exponent bits set, which means an infinity or
                // a NaN. The loop condition turns those away, as they would be written as null.
                uint64_t bits = (uint64_t(random()) << 32) | random();
                std::memcpy(&d, &bits, sizeof d);
            } else {
                // Thousandths from -1000 to 1000: a draw of 1001500 becomes 1500 / 1000.0 = 1.5.
                // Some come out whole, and those are read back as integers.
                d = double(int64_t(random() % 2000001) - 1000000) / 1000.0;
            }
            // Negative zero is written "-0", which reads back as the integer 0 and is
            // then written "0": the one double whose second writing differs.
        } while (!std::isfinite(d) || (d == 0 && std::signbit(d)));
        return d;
    }

    // Makes up to 39 picks. The string can be longer than that, because a four-byte character
    // takes two UTF-16 units.
    QString string(bool loneSurrogates)
    {
        QString s;
        int n = int(random() % 40);
        for (int i = 0; i < n; ++i) {
            switch (random() % 8) {
            case 0:
                s += QChar(char16_t(random() % 0x20)); // control characters, U+0000 included
                break;
            case 1:
                // The top is 0x80 + 0x77F = 0x7FF, the last code point that UTF-8 writes in two
                // bytes.
                s += QChar(char16_t(0x80 + random() % 0x780)); // two-byte forms
                break;
            case 2:
                // Ends at 0x803F, well below the surrogates at 0xD800, so this case cannot produce
                // an unpaired one.
                s += QChar(char16_t(0x3040 + random() % 0x5000)); // three-byte forms
                break;
            case 3: {
                // Runs from 0x10000 to 0x10FFFE, within the Unicode limit of 0x10FFFF, so each
                // draw is a valid character and becomes a surrogate pair in the QString.
                char32_t cp = 0x10000 + random() % 0xFFFFF; // four-byte forms
                s += QString::fromUcs4(&cp, 1);
                break;
            }
            case 4:
                if (loneSurrogates) {
                    // Any unit from 0xD800 to 0xDFFF. A high one may happen to be followed by a
                    // low one, and the two then form an ordinary character.
                    s += QChar(char16_t(0xD800 + random() % 0x800));
                    break;
                }
                [[fallthrough]];
            default:
                // The range ends at 0x7F, so DEL, which the writer leaves unescaped, is drawn too.
                s += QChar(char16_t(0x20 + random() % 0x60)); // printable ASCII, quote and backslash too
            }
        }
        return s;
    }
};

TEST(QKJSONRoundTrip, WriteReadWriteGivesTheSameBytes)
{
    RandomValues values(7);
    for (int i = 0; i < 3000; ++i) {
        QKValue v = values.value(5, true, true);
        QByteArray first = QKJSON::dataWithObject(v);
        QString error;
        QKValue back = QKJSON::parse(first, &error);
        ASSERT_FALSE(back.isNone()) << error.toStdString() << " reading " << first.toStdString();
        ASSERT_EQ(QKJSON::dataWithObject(back).toStdString(), first.toStdString());
    }
}

// Here the values themselves must be equal, so doubles and unpaired surrogates are switched off:
// both can come back as something else.
TEST(QKJSONRoundTrip, ReadingTheWriterGivesAnEqualValue)
{
    RandomValues values(11);
    for (int i = 0; i < 3000; ++i) {
        QKValue v = values.value(5, false, false);
        QByteArray text = QKJSON::dataWithObject(v);
        QKValue back = QKJSON::parse(text);
        ASSERT_TRUE(back == v) << text.toStdString();
    }
}

// The writer gives 2.0 as "2", and with no point or exponent the reader takes that for an integer.
// 0.1 keeps its point and stays a double.
TEST(QKJSONRoundTrip, IntegralDoubleComesBackAsInteger)
{
    QKValue back = QKJSON::parse(QKJSON::dataWithObject(QKValue(2.0)));
    EXPECT_TRUE(back.isLong());
    EXPECT_EQ(back.longValue(), 2);
    QKValue fraction = QKJSON::parse(QKJSON::dataWithObject(QKValue(0.1)));
    EXPECT_TRUE(fraction.isDouble());
    // Exact equality is right here, since 17 significant digits are enough to identify a double.
    EXPECT_EQ(fraction.doubleValue(), 0.1);
}

} // namespace
