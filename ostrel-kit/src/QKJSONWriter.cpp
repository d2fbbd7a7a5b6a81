// The JSON writer: QKValue to compact UTF-8 bytes.
#include "QKDecimal.h"
#include "QKJSON.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Turns a QKValue tree into compact JSON by walking it recursively and appending bytes to one
// growing buffer. The scalar and string writers share the cursor and limit with the container
// code, and each piece of output first reserves its worst-case size, then stores without further
// bounds checks. Bytes before the cursor are finished output; those between cursor and limit are
// scratch space. A writer serves one document: write the root value once, then call finish, which
// gives the buffer away. The text form decodes the finished bytes, so both public entry points
// produce the same JSON.
class Writer {
public:
    Writer()
    {
        out.resize(256);
        cur = out.data();
        limit = cur + out.size();
    }

    QByteArray finish()
    {
        // Trims the scratch space after the cursor. The move leaves cur and limit stale, so
        // nothing may be written afterwards.
        out.resize(cur - out.data());
        return std::move(out);
    }

    void write(const QKValue &v)
    {
        switch (v.type()) {
        // An absent value still writes null, so array positions and dictionary keys are kept.
        case QKValue::Type::None:
        case QKValue::Type::Null:
            put("null", 4);
            break;
        case QKValue::Type::Bool:
            if (v.boolValue())
                put("true", 4);
            else
                put("false", 5);
            break;
        case QKValue::Type::Long: {
            // A 64-bit integer needs at most 20 characters, sign included, so to_chars always has
            // room and its error code is not checked.
            reserve(24);
            cur = std::to_chars(cur, limit, v.longValue()).ptr;
            break;
        }
        case QKValue::Type::Double:
            writeDouble(v.doubleValue());
            break;
        case QKValue::Type::String:
            writeString(v.string());
            break;
        case QKValue::Type::Array: {
            const auto &items = v.arrayPtr()->values();
            reserve(2);
            *cur++ = '[';
            bool first = true;
            for (const QKValue &item : items) {
                if (!first) {
                    reserve(1);
                    *cur++ = ',';
                }
                first = false;
                write(item);
            }
            reserve(1);
            *cur++ = ']';
            break;
        }
        case QKValue::Type::Dict: {
            const auto &items = v.dictPtr()->entries();
            reserve(2);
            *cur++ = '{';
            bool first = true;
            for (const auto &entry : items) {
                if (!first) {
                    reserve(1);
                    *cur++ = ',';
                }
                first = false;
                // Keys take the same escaping path as string values, and entries come out in the
                // order entries() yields them.
                writeString(entry.first);
                reserve(1);
                *cur++ = ':';
                write(entry.second);
            }
            reserve(1);
            *cur++ = '}';
            break;
        }
        }
    }

private:
    QByteArray out;
    char *cur;
    char *limit;

    // Ensures n writable bytes at cur. Growth may move the buffer, so pointers into it taken
    // before this call must not be used after it.
    void reserve(size_t n)
    {
        if (size_t(limit - cur) >= n)
            return;
        const qsizetype used = cur - out.data();
        // Doubling keeps repeated appends cheap; a larger request gets its exact need plus 256.
        // With 250 of 256 bytes used, n = 10 grows to 512, while n = 1000 grows to 1506.
        qsizetype size = out.size() * 2;
        if (size < used + qsizetype(n))
            size = used + qsizetype(n) + 256;
        out.resize(size);
        cur = out.data() + used;
        limit = out.data() + size;
    }

    void put(const char *s, size_t n)
    {
        reserve(n);
        std::memcpy(cur, s, n);
        cur += n;
    }

    void writeDouble(double d)
    {
        if (!std::isfinite(d)) {
            // "%.17g" would give inf or nan, which no reader accepts.
            put("null", 4);
            return;
        }
        // write17 is given no limit, so this room must exist before the call. Seventeen digits
        // with sign, point and exponent fit easily.
        reserve(64);
        // Exactly printf's "%.17g" in the C locale, without its cost: the common range
        // exactly in integers, everything else by the library.
        if (char *end = qkdecimal::write17(cur, d)) {
            cur = end;
            return;
        }
        cur = std::to_chars(cur, limit, d, std::chars_format::general, 17).ptr;
    }

    void writeString(const QString &s)
    {
        static const char hex[] = "0123456789abcdef";
        // constData, not utf16: the latter may reallocate a null string in place, which
        // is a write to a string that other threads may be reading.
        const char16_t *u = reinterpret_cast<const char16_t *>(s.constData());
        const char16_t *e = u + s.size();
        // Six bytes per unit at most (\u001f), and the two quotes.
        reserve(size_t(s.size()) * 6 + 2);
        // Works on a local cursor; cur moves only once the closing quote is written. No reserve
        // may happen in between, as it would leave d pointing into the old buffer.
        char *d = cur;
        *d++ = '"';
        while (u < e) {
#ifdef __SSE2__
            const __m128i below = _mm_set1_epi16(0x1F);
            const __m128i above = _mm_set1_epi16(0x80);
            const __m128i quote = _mm_set1_epi16('"');
            const __m128i backslash = _mm_set1_epi16('\\');
            while (e - u >= 8) {
                __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u));
                // Signed compares: units from 0x8000 up are negative and fail the first.
                __m128i plain = _mm_and_si128(_mm_cmpgt_epi16(x, below), _mm_cmplt_epi16(x, above));
                __m128i special = _mm_or_si128(_mm_cmpeq_epi16(x, quote), _mm_cmpeq_epi16(x, backslash));
                // The mask has two bits per unit, so 0xFFFF means all eight are plain ASCII.
                // Otherwise the code below handles one unit and the outer loop tries a block again
                // from the next.
                if (_mm_movemask_epi8(_mm_andnot_si128(special, plain)) != 0xFFFF)
                    break;
                // Every unit is below 0x80 here, so narrowing loses nothing; the low half holds
                // the eight bytes.
                _mm_storel_epi64(reinterpret_cast<__m128i *>(d), _mm_packus_epi16(x, x));
                d += 8;
                u += 8;
            }
            // Whole blocks may have used up the string, and the single-unit step below would then
            // read past its end.
            if (u == e)
                break;
#endif
            char16_t c = *u++;
            if (c < 0x80) {
                if (c >= 0x20 && c != '"' && c != '\\') {
                    *d++ = char(c);
                    continue;
                }
                *d++ = '\\';
                switch (c) {
                case '\n':
                    *d++ = 'n';
                    break;
                case '\r':
                    *d++ = 'r';
                    break;
                case '\t':
                    *d++ = 't';
                    break;
                case '"':
                    *d++ = '"';
                    break;
                case '\\':
                    *d++ = '\\';
                    break;
                default:
                    // Every other control character, U+0000 included, as \u00xx.
                    d[0] = 'u';
                    d[1] = '0';
                    d[2] = '0';
                    d[3] = hex[c >> 4];
                    d[4] = hex[c & 15];
                    d += 5;
                }
            } else if (c < 0x800) {
                // Two bytes: U+00E9 becomes C3 A9.
                d[0] = char(0xC0 | (c >> 6));
                d[1] = char(0x80 | (c & 0x3F));
                d += 2;
            } else if (c >= 0xD800 && c <= 0xDFFF) {
                if (c <= 0xDBFF && u < e && *u >= 0xDC00 && *u <= 0xDFFF) {
                    // Joins the pair and consumes its second unit: D83D DE00 gives 0x10000 +
                    // 0xF400 + 0x200 = U+1F600, written as F0 9F 98 80.
                    char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(*u++) - 0xDC00);
                    d[0] = char(0xF0 | (cp >> 18));
                    d[1] = char(0x80 | ((cp >> 12) & 0x3F));
                    d[2] = char(0x80 | ((cp >> 6) & 0x3F));
                    d[3] = char(0x80 | (cp & 0x3F));
                    d += 4;
                } else {
                    // An unpaired surrogate has no UTF-8 form; write U+FFFD instead.
                    d[0] = char(0xEF);
                    d[1] = char(0xBF);
                    d[2] = char(0xBD);
                    d += 3;
                }
            } else {
                // Three bytes: U+20AC becomes E2 82 AC.
                d[0] = char(0xE0 | (c >> 12));
                d[1] = char(0x80 | ((c >> 6) & 0x3F));
                d[2] = char(0x80 | (c & 0x3F));
                d += 3;
            }
        }
        *d++ = '"';
        cur = d;
    }
};

} // namespace

QByteArray QKJSON::dataWithObject(const QKValue &value)
{
    Writer writer;
    writer.write(value);
    return writer.finish();
}

QString QKJSON::stringify(const QKValue &value)
{
    // Going through UTF-8 means unpaired surrogates appear as U+FFFD here too.
    return QString::fromUtf8(dataWithObject(value));
}
