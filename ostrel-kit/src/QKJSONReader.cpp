// The JSON reader: bytes to QKValue, with the first problem named.
#include "QKDecimal.h"
#include "QKJSON.h"
#include "QKUtf8.h"

#include <algorithm>
#include <atomic>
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

enum class Problem : uint8_t {
    None,
    EndsEarly,
    TooDeep,
    Unexpected,
    BadNumber,
    ArrayNotClosed,
    KeyNotString,
    MissesColon,
    ObjectNotClosed,
    StringNotEnd,
    BadEscape,
    BadUEscape,
    NotUtf8,
    TextAfter,
};

const char *phrase(Problem p)
{
    switch (p) {
    case Problem::None:
        break;
    case Problem::EndsEarly:
        return "the text ends early";
    case Problem::TooDeep:
        return "too deep";
    case Problem::Unexpected:
        return "unexpected";
    case Problem::BadNumber:
        return "a bad number";
    case Problem::ArrayNotClosed:
        return "an array is not closed";
    case Problem::KeyNotString:
        return "an object key is not a string";
    case Problem::MissesColon:
        return "an object misses a colon";
    case Problem::ObjectNotClosed:
        return "an object is not closed";
    case Problem::StringNotEnd:
        return "a string does not end";
    case Problem::BadEscape:
        return "a bad escape";
    case Problem::BadUEscape:
        return "a bad \\u escape";
    case Problem::NotUtf8:
        return "a string is not UTF-8";
    case Problem::TextAfter:
        return "text after the value";
    }
    return "not JSON";
}

constexpr int maxDepth = 64;
constexpr size_t maxNumberLength = 63;
constexpr size_t maxIntegerLength = 18;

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
constexpr ByteClasses classes;

const QString &emptyString()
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
bool decodeUtf8(const char *begin, const char *stop, QString &out)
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

constexpr uint64_t tens[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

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

// QString's code-unit order, inline: keys are short, and keys taken from the reader's
// cache often share their data, which settles the comparison at once.
inline int compareKeys(const QString &a, const QString &b)
{
    const QChar *x = a.constData();
    const QChar *y = b.constData();
    const qsizetype na = a.size(), nb = b.size();
    if (x != y) {
        const qsizetype n = na < nb ? na : nb;
        for (qsizetype i = 0; i < n; ++i)
            if (x[i] != y[i])
                return x[i].unicode() < y[i].unicode() ? -1 : 1;
    }
    return na < nb ? -1 : na > nb ? 1 : 0;
}

void appendUtf8(std::string &buf, char32_t cp)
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

// The headers of the containers one parse makes (each a shared_ptr's control block with
// its QKArray or QKDict, some fifty bytes) are cut from larger slabs instead of being
// allocated one by one: a document of many small arrays spent half its time in malloc and
// free. Every header keeps its own reference count, so a container is destroyed, its
// elements freed, as soon as its last holder lets go; only the slab's memory waits until
// the last header cut from it is gone. Headers may be released on any thread.
class HeaderSlab {
public:
    static constexpr size_t size = 8192;

    // A new slab, held by the reader that cuts from it until it calls retire().
    static HeaderSlab *create()
    {
        void *memory = std::malloc(size);
        if (!memory)
            throw std::bad_alloc();
        return new (memory) HeaderSlab;
    }

    // Room for n bytes (a multiple of 8), or null when the slab is full.
    void *cut(size_t n)
    {
        const size_t need = sizeof(HeaderSlab *) + n;
        if (used + need > size)
            return nullptr;
        char *at = reinterpret_cast<char *>(this) + used;
        used += need;
        ++count;
        *reinterpret_cast<HeaderSlab **>(at) = this;
        return at + sizeof(HeaderSlab *);
    }

    // The reader is done cutting: from now on the last release frees the slab.
    void retire()
    {
        if (live.fetch_add(count - readerHold, std::memory_order_acq_rel) == readerHold - count)
            destroy();
    }

    static void release(void *header)
    {
        HeaderSlab *slab = *(reinterpret_cast<HeaderSlab **>(header) - 1);
        if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1)
            slab->destroy();
    }

private:
    // While the reader cuts, live counts down from this by the headers already released.
    static constexpr long readerHold = long(1) << 40;
    std::atomic<long> live{readerHold};
    long count = 0;                             // headers cut; touched by the reader only
    size_t used = (sizeof(std::atomic<long>) + 2 * sizeof(long) + 15) & ~size_t(15); // past this header

    void destroy()
    {
        this->~HeaderSlab();
        std::free(this);
    }
};

// The reader's slabs: the one being cut from, replaced when full.
class HeaderArena {
public:
    ~HeaderArena()
    {
        if (slab)
            slab->retire();
    }
    void *cut(size_t n)
    {
        n = (n + 7) & ~size_t(7);
        if (slab) {
            if (void *at = slab->cut(n))
                return at;
            slab->retire();
        }
        slab = HeaderSlab::create();
        return slab->cut(n);
    }

private:
    HeaderSlab *slab = nullptr;
};

// For std::allocate_shared: takes the control block from the reader's arena. Release needs
// no arena, so the copy kept in the control block may outlive the reader.
template <class T>
struct HeaderAllocator {
    using value_type = T;
    HeaderArena *arena;
    explicit HeaderAllocator(HeaderArena *a) : arena(a) {}
    template <class U>
    HeaderAllocator(const HeaderAllocator<U> &o) : arena(o.arena)
    {
    }
    T *allocate(size_t n) { return static_cast<T *>(arena->cut(n * sizeof(T))); }
    void deallocate(T *p, size_t) { HeaderSlab::release(p); }
    template <class U>
    bool operator==(const HeaderAllocator<U> &) const
    {
        return true;
    }
};

} // namespace

// The reader: one per parse. A friend of QKValue so that it can build values in place.
class QKJSONReader {
public:
    QKJSONReader(const char *begin, const char *stop) : p(begin), end(stop)
    {
        // Large documents repeat the same few keys thousands of times; remembering the
        // strings made for them saves a conversion and an allocation for each repeat.
        if (stop - begin >= 4096) {
            const int bits = stop - begin >= 65536 ? 10 : 8;
            keyCache.resize(size_t(1) << bits);
            keyShift = 64 - bits;
        }
    }

    bool readDocument(QKValue &out)
    {
        if (end - p >= 3 && uint8_t(p[0]) == 0xEF && uint8_t(p[1]) == 0xBB && uint8_t(p[2]) == 0xBF)
            p += 3;
        if (!readValue(out))
            return false;
        skipSpace();
        if (p != end)
            return fail(Problem::TextAfter);
        return true;
    }

    QString errorText() const
    {
        if (problem == Problem::Unexpected)
            return QStringLiteral("unexpected '") + QChar(ushort(unexpectedByte)) + QLatin1Char('\'');
        return QString::fromLatin1(phrase(problem));
    }

private:
    // A remembered key: short keys by their bytes in w0 and w1 (bytes is null), longer
    // ones by a pointer into the document.
    struct KeySlot {
        uint64_t w0 = 0;
        uint64_t w1 = 0;
        const char *bytes = nullptr;
        size_t length = size_t(-1);
        QString key;
    };

    const char *p;
    const char *end;
    int depth = 0;
    Problem problem = Problem::None;
    uint8_t unexpectedByte = 0;
    std::vector<QKValue> values;         // elements of the arrays being read
    std::vector<QKDict::Entry> entries;  // entries of the objects being read
    std::vector<uint32_t> order;         // scratch for sorting an object's entries
    std::string buffer;                  // a string with escapes, as UTF-8
    std::vector<KeySlot> keyCache;       // empty for small documents
    HeaderArena arena;                   // where the containers' headers come from
    int keyShift = 0;                    // a 64-bit hash shifted right by this is a slot

    bool fail(Problem what)
    {
        if (problem == Problem::None)
            problem = what;
        return false;
    }
    bool failUnexpected()
    {
        if (problem == Problem::None)
            unexpectedByte = uint8_t(*p);
        return fail(Problem::Unexpected);
    }

    void skipSpace()
    {
        if (p < end && classes.c[uint8_t(*p)] == cSpace)
            skipSpaceRun();
    }
    // Pretty-printed documents hold long runs of indentation; take them 16 bytes a time.
    void skipSpaceRun()
    {
        ++p;
#ifdef __SSE2__
        const __m128i space = _mm_set1_epi8(' ');
        const __m128i tab = _mm_set1_epi8('\t');
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i cr = _mm_set1_epi8('\r');
        while (end - p >= 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            __m128i w = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, space), _mm_cmpeq_epi8(x, tab)),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, lf), _mm_cmpeq_epi8(x, cr)));
            unsigned m = unsigned(_mm_movemask_epi8(w)) ^ 0xFFFFu;
            if (m) {
                p += __builtin_ctz(m);
                return;
            }
            p += 16;
        }
#endif
        while (p < end && classes.c[uint8_t(*p)] == cSpace)
            ++p;
    }

    static void setString(QKValue &v, QString &&s)
    {
        new (v.raw) QString(std::move(s));
        v.t = QKValue::Type::String;
    }
    static void setContainer(QKValue &v, QKValue::Type type, std::shared_ptr<void> &&ptr)
    {
        new (v.raw) std::shared_ptr<void>(std::move(ptr));
        v.t = type;
    }

    bool readValue(QKValue &out)
    {
        skipSpace();
        if (p == end)
            return fail(Problem::EndsEarly);
        if (++depth > maxDepth)
            return fail(Problem::TooDeep);
        bool ok;
        switch (*p) {
        case '"': {
            QString s;
            ok = readString(s);
            if (ok)
                setString(out, std::move(s));
            break;
        }
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            ok = readNumber(out);
            break;
        case '[':
            ok = readArray(out);
            break;
        case '{':
            ok = readObject(out);
            break;
        case 't':
            ok = end - p >= 4 && std::memcmp(p, "true", 4) == 0;
            if (ok) {
                out.t = QKValue::Type::Bool;
                out.b = true;
                p += 4;
            }
            break;
        case 'f':
            ok = end - p >= 5 && std::memcmp(p, "false", 5) == 0;
            if (ok) {
                out.t = QKValue::Type::Bool;
                out.b = false;
                p += 5;
            }
            break;
        case 'n':
            ok = end - p >= 4 && std::memcmp(p, "null", 4) == 0;
            if (ok) {
                out.t = QKValue::Type::Null;
                p += 4;
            }
            break;
        default:
            ok = false;
        }
        if (!ok) {
            if (problem == Problem::None)
                failUnexpected();
            return false;
        }
        --depth;
        return true;
    }

    bool readNumber(QKValue &out)
    {
        const char *start = p;
        // Most numbers are plain and end at a byte that cannot continue the token; those
        // are read in one pass. Anything else is scanned and converted as the library does.
        PlainNumber plain;
        if (readPlainNumber(p, end, plain) &&
            (plain.stop == end || classes.c[uint8_t(*plain.stop)] < cDigit)) {
            const size_t length = size_t(plain.stop - start);
            if (plain.integral && length <= maxIntegerLength) {
                out.t = QKValue::Type::Long;
                out.l = plain.negative ? -int64_t(plain.digits) : int64_t(plain.digits);
                p = plain.stop;
                return true;
            }
            if (length <= maxNumberLength &&
                qkdecimal::toDouble(plain.digits, plain.exponent, plain.negative, &out.d)) {
                out.t = QKValue::Type::Double;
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
            return fail(Problem::BadNumber);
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
            out.t = QKValue::Type::Long;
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
        out.t = QKValue::Type::Double;
        out.d = d;
        return true;
    }

    // p at the opening quote.
    bool readString(QString &out)
    {
        const char *start = ++p;
        const char *q = findQuoteOrBackslash(p, end);
        return finishString(out, start, q);
    }

    // An object key: like a string, but repeated keys of a large document come from the
    // cache.
    bool readKey(QString &out)
    {
        const char *start = ++p;
#ifdef __SSE2__
        // Keys of up to 15 bytes: found, hashed and compared as two machine words.
        if (!keyCache.empty() && end - start >= 16) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(start));
            unsigned m = unsigned(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')))));
            if (m && start[__builtin_ctz(m)] == '"') {
                const unsigned length = unsigned(__builtin_ctz(m));
                uint64_t w0, w1;
                std::memcpy(&w0, start, 8);
                std::memcpy(&w1, start + 8, 8);
                if (length < 8) {
                    w0 &= (uint64_t(1) << (8 * length)) - 1;
                    w1 = 0;
                } else {
                    w1 &= (uint64_t(1) << (8 * (length - 8))) - 1;
                }
                uint64_t h = (w0 ^ (w1 * 0x9E3779B97F4A7C15ull) ^ length) * 0xFF51AFD7ED558CCDull;
                KeySlot &slot = keyCache[size_t(h >> keyShift)];
                if (!slot.bytes && slot.length == length && slot.w0 == w0 && slot.w1 == w1) {
                    out = QString(slot.key); // copy-construct and move: both inline
                    p = start + length + 1;
                    return true;
                }
                if (!finishString(out, start, start + length))
                    return false;
                slot.bytes = nullptr;
                slot.length = length;
                slot.w0 = w0;
                slot.w1 = w1;
                slot.key = QString(out);
                return true;
            }
        }
#endif
        const char *q = findQuoteOrBackslash(p, end);
        const size_t length = size_t(q - start);
        if (keyCache.empty() || q == end || *q != '"' || length > 64)
            return finishString(out, start, q);
        uint32_t h = 2166136261u;
        for (const char *c = start; c < q; ++c)
            h = (h ^ uint8_t(*c)) * 16777619u;
        KeySlot &slot = keyCache[size_t((uint64_t(h) * 0x9E3779B97F4A7C15ull) >> keyShift)];
        if (slot.bytes && slot.length == length && std::memcmp(slot.bytes, start, length) == 0) {
            out = QString(slot.key);
            p = q + 1;
            return true;
        }
        if (!finishString(out, start, q))
            return false;
        slot.bytes = start;
        slot.length = length;
        slot.key = QString(out);
        return true;
    }

    // start: the first byte after the opening quote; q: the first quote or backslash.
    bool finishString(QString &out, const char *start, const char *q)
    {
        if (q < end && *q == '"') {
            p = q + 1;
            if (!decodeUtf8(start, q, out))
                return fail(Problem::NotUtf8);
            return true;
        }
        buffer.assign(start, q);
        p = q;
        for (;;) {
            if (p == end)
                return fail(Problem::StringNotEnd);
            char c = *p;
            if (c == '"') {
                ++p;
                if (!decodeUtf8(buffer.data(), buffer.data() + buffer.size(), out))
                    return fail(Problem::NotUtf8);
                return true;
            }
            if (c != '\\') {
                const char *next = findQuoteOrBackslash(p, end);
                buffer.append(p, next);
                p = next;
                continue;
            }
            if (++p == end)
                return fail(Problem::StringNotEnd);
            switch (*p++) {
            case 'b':
                buffer.push_back('\b');
                break;
            case 'f':
                buffer.push_back('\f');
                break;
            case 'n':
                buffer.push_back('\n');
                break;
            case 'r':
                buffer.push_back('\r');
                break;
            case 't':
                buffer.push_back('\t');
                break;
            case '"':
                buffer.push_back('"');
                break;
            case '/':
                buffer.push_back('/');
                break;
            case '\\':
                buffer.push_back('\\');
                break;
            case 'u': {
                if (end - p < 4)
                    return fail(Problem::BadUEscape);
                int code = hex4(p);
                if (code < 0)
                    return fail(Problem::BadUEscape);
                p += 4;
                char32_t cp = char32_t(code);
                if (code >= 0xD800 && code <= 0xDBFF) {
                    int low = -1;
                    if (end - p >= 6 && p[0] == '\\' && p[1] == 'u')
                        low = hex4(p + 2);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((char32_t(code) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
                        p += 6;
                    } else {
                        cp = 0xFFFD; // an unpaired high surrogate
                    }
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    cp = 0xFFFD; // a lone low surrogate
                }
                appendUtf8(buffer, cp);
                break;
            }
            default:
                return fail(Problem::BadEscape);
            }
        }
    }

    // Whether the next value (after white space) is an array or an object. Scalars are
    // read straight into their place on the stacks, which saves a copy per value.
    bool startsContainer()
    {
        skipSpace();
        return p < end && (*p == '[' || *p == '{');
    }

    bool readArray(QKValue &out)
    {
        ++p;
        skipSpace();
        auto array = std::allocate_shared<QKArray>(HeaderAllocator<QKArray>(&arena));
        if (p < end && *p == ']') {
            ++p;
            setContainer(out, QKValue::Type::Array, std::move(array));
            return true;
        }
        const size_t base = values.size();
        for (;;) {
            if (startsContainer()) {
                // Reading it pushes onto values, so it cannot be read in place.
                QKValue v;
                if (!readValue(v))
                    return false;
                values.push_back(std::move(v));
            } else if (!readValue(values.emplace_back())) {
                return false;
            }
            skipSpace();
            if (p == end)
                return fail(Problem::ArrayNotClosed);
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == ']') {
                ++p;
                break;
            }
            return fail(Problem::ArrayNotClosed);
        }
        auto &items = array->values();
        items.reserve(values.size() - base);
        items.insert(items.end(), std::make_move_iterator(values.begin() + ptrdiff_t(base)),
                     std::make_move_iterator(values.end()));
        values.erase(values.begin() + ptrdiff_t(base), values.end());
        setContainer(out, QKValue::Type::Array, std::move(array));
        return true;
    }

    bool readObject(QKValue &out)
    {
        ++p;
        skipSpace();
        auto dict = std::allocate_shared<QKDict>(HeaderAllocator<QKDict>(&arena));
        if (p < end && *p == '}') {
            ++p;
            setContainer(out, QKValue::Type::Dict, std::move(dict));
            return true;
        }
        const size_t base = entries.size();
        for (;;) {
            skipSpace();
            if (p == end || *p != '"')
                return fail(Problem::KeyNotString);
            QString key;
            bool keyRead = readKey(key);
            skipSpace();
            if (!keyRead || p == end || *p != ':')
                return fail(Problem::MissesColon);
            ++p;
            if (startsContainer()) {
                QKValue v;
                if (!readValue(v))
                    return false;
                entries.emplace_back(std::move(key), std::move(v));
            } else if (!readValue(entries.emplace_back(std::move(key), QKValue()).second)) {
                return false;
            }
            skipSpace();
            if (p == end)
                return fail(Problem::ObjectNotClosed);
            if (*p == ',') {
                ++p;
                continue;
            }
            if (*p == '}') {
                ++p;
                break;
            }
            return fail(Problem::ObjectNotClosed);
        }
        moveEntries(*dict, base);
        setContainer(out, QKValue::Type::Dict, std::move(dict));
        return true;
    }

    // Moves entries[base...] into dict in ascending key order; of a repeated key the last
    // one read is kept.
    void moveEntries(QKDict &dict, size_t base)
    {
        const size_t n = entries.size() - base;
        QKDict::Entry *e = entries.data() + base;
        bool sorted = true;
        for (size_t i = 1; i < n && sorted; ++i)
            sorted = compareKeys(e[i - 1].first, e[i].first) < 0;
        dict.reserve(int(n));
        if (sorted) {
            for (size_t i = 0; i < n; ++i)
                dict.appendUnsorted(std::move(e[i].first), std::move(e[i].second));
        } else {
            order.resize(n);
            for (size_t i = 0; i < n; ++i)
                order[i] = uint32_t(i);
            // Equal keys stay in reading order, so the last of a run is the one to keep.
            std::sort(order.begin(), order.end(), [e](uint32_t a, uint32_t b) {
                int c = compareKeys(e[a].first, e[b].first);
                return c < 0 || (c == 0 && a < b);
            });
            for (size_t i = 0; i < n; ++i) {
                if (i + 1 < n && compareKeys(e[order[i]].first, e[order[i + 1]].first) == 0)
                    continue;
                dict.appendUnsorted(std::move(e[order[i]].first), std::move(e[order[i]].second));
            }
        }
        entries.erase(entries.begin() + ptrdiff_t(base), entries.end());
    }
};

QKValue QKJSON::parse(QByteArrayView data, QString *error)
{
    QKJSONReader reader(data.data(), data.data() + data.size());
    QKValue value;
    if (reader.readDocument(value))
        return value;
    if (error)
        *error = reader.errorText();
    return QKValue();
}
