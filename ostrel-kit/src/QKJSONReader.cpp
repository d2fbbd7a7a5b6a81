// The JSON reader: bytes to QKValue, with the first problem named.
#include "QKJSON.h"
#include "QKJSONArena.h"
#include "QKJSONNumber.h"
#include "QKJSONString.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// A parse records one of these at its first failure. None means no failure so far, and fail()
// relies on that to keep later problems from replacing the first.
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

// The fixed text for each problem. Unexpected is only half a message here, because errorText()
// adds the byte that was met.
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

// readValue counts scalars as well as containers: 64 nested arrays pass when the innermost is
// empty, but a number inside the innermost would be the 65th level and fails. The limit also
// bounds the recursion through readArray and readObject.
constexpr int maxDepth = 64;

using namespace qkjsonread;

// The arena of the parse running on this thread, if any: the elements of the short arrays
// it reads are cut from the same slabs as the containers' headers.
thread_local HeaderArena *parseArena = nullptr;
constexpr size_t slabElementsLimit = 256; // bytes: up to eight values

// Points parseArena at one parse's arena and puts the former pointer back on every way out,
// exceptions included, so no later allocation on this thread reaches an arena that is gone.
struct ParseArenaScope {
    HeaderArena *saved;
    explicit ParseArenaScope(HeaderArena *arena) : saved(parseArena) { parseArena = arena; }
    ~ParseArenaScope() { parseArena = saved; }
};

// QString's code-unit order, inline: keys are short, and keys taken from the reader's
// cache often share their data, which settles the comparison at once.
inline int compareKeys(const QString &a, const QString &b)
{
    // Equal data pointers skip the character loop but not the length comparison. A key that is a
    // prefix of another sorts first, so "ab" comes before "abc".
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

} // namespace

// The reader: one per parse. A friend of QKValue so that it can build values in place.
class QKJSONReader {
public:
    QKJSONReader(const char *begin, const char *stop) : p(begin), end(stop)
    {
        // Large documents repeat the same few keys thousands of times; remembering the
        // strings made for them saves a conversion and an allocation for each repeat.
        if (stop - begin >= 4096) {
            // From 4096 bytes the cache has 256 slots, from 65536 bytes 1024. keyShift is then 56
            // or 54, which leaves just the top 8 or 10 bits of a 64-bit hash, so a slot index is
            // in range without a further check.
            const int bits = stop - begin >= 65536 ? 10 : 8;
            keyCache.resize(size_t(1) << bits);
            keyShift = 64 - bits;
        }
    }

    // Reads one value and requires that nothing but white space follows. On failure out may
    // already hold a value, as with "1 2", where the 1 was read before the text after it was
    // found.
    bool readDocument(QKValue &out)
    {
        // Must be in place before the first value is read, since qkElementsAllocate looks at
        // parseArena for each block.
        ParseArenaScope scope(&arena);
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
        // The byte is shown as the character with that code, so the first byte of a multi-byte
        // UTF-8 sequence appears as a single Latin-1 character.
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
        // No key has this length, so an unused slot matches nothing, not even the empty key, whose
        // w0 and w1 are zero too.
        size_t length = size_t(-1);
        QString key;
    };

    const char *p;
    const char *end;
    int depth = 0;
    Problem problem = Problem::None;
    uint8_t unexpectedByte = 0;
    // One stack serves all open arrays: each owns the elements from its base upward and removes
    // them when it closes, so an enclosing array finds its own elements untouched.
    std::vector<QKValue> values;         // elements of the arrays being read
    std::vector<QKDict::Entry> entries;  // entries of the objects being read
    std::vector<uint32_t> order;         // scratch for sorting an object's entries
    std::string buffer;                  // a string with escapes, as UTF-8
    std::vector<KeySlot> keyCache;       // empty for small documents
    // Its destructor only retires the current slab. Containers already handed out, or still on the
    // stacks after a failure, keep their slab alive until they are released.
    HeaderArena arena;                   // where the containers' headers come from
    int keyShift = 0;                    // a 64-bit hash shifted right by this is a slot

    // Keeps the first problem and returns false, so a caller can return its result directly. Outer
    // levels may call it again while unwinding without hiding the real cause.
    bool fail(Problem what)
    {
        if (problem == Problem::None)
            problem = what;
        return false;
    }
    bool failUnexpected()
    {
        // Stored under the same condition as the problem itself, so the byte and the problem
        // belong together. p must be before end here.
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
        // skipSpace has already seen that this byte is white space.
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
            // After the inversion a set bit marks a byte that is not white space, and the lowest
            // one tells how far to go: four spaces and then a quote give a lowest set bit of 4, so
            // p moves by 4.
            unsigned m = unsigned(_mm_movemask_epi8(w)) ^ 0xFFFFu;
            if (m) {
                p += __builtin_ctz(m);
                return;
            }
            p += 16;
        }
#endif
        // Takes the last bytes, fewer than 16, which a full load would read past the end of the
        // document.
        while (p < end && classes.c[uint8_t(*p)] == cSpace)
            ++p;
    }

    // Constructs the string over v's raw storage without destroying what was there, so v must be a
    // fresh value that owns nothing yet.
    static void setString(QKValue &v, QString &&s)
    {
        new (v.raw) QString(std::move(s));
        v.t = QKValue::Type::String;
    }
    // Needs a fresh v, as setString does. The pointer no longer shows what it holds, so type must
    // name the container that was really made; the control block still destroys it as its own
    // type.
    static void setContainer(QKValue &v, QKValue::Type type, std::shared_ptr<void> &&ptr)
    {
        new (v.raw) std::shared_ptr<void>(std::move(ptr));
        v.t = type;
    }

    // Reads one value of any kind at p into out, which must be fresh, and leaves p just after it.
    // On false a problem is recorded and the parse is over, which is why the failing returns need
    // not restore depth.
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
            // Only the letters are compared. What follows is left to the caller: "truex" alone
            // fails as text after the value, and "[truex]" as an array that is not closed.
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
            // A misspelt literal or an unknown first byte gets here with no problem recorded and p
            // still on that byte, so "[1,]" reports unexpected ']'. The other readers have
            // recorded their own problem, and p may then no longer be readable.
            if (problem == Problem::None)
                failUnexpected();
            return false;
        }
        --depth;
        return true;
    }

    bool readNumber(QKValue &out)
    {
        qkjsonread::Number n;
        // p is undefined after a failure here; recording the problem at once keeps readValue from
        // looking at the byte under it.
        if (!qkjsonread::readNumber(p, end, n))
            return fail(Problem::BadNumber);
        if (n.integral) {
            out.t = QKValue::Type::Long;
            out.l = n.l;
        } else {
            out.t = QKValue::Type::Double;
            out.d = n.d;
        }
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
            // The load takes 16 bytes from the document whatever the key's length, hence the test
            // that as many remain.
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(start));
            unsigned m = unsigned(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')))));
            // If a backslash comes first, the raw bytes are not the key's text, so such a key goes
            // on to the general path below.
            if (m && start[__builtin_ctz(m)] == '"') {
                const unsigned length = unsigned(__builtin_ctz(m));
                uint64_t w0, w1;
                std::memcpy(&w0, start, 8);
                std::memcpy(&w1, start + 8, 8);
                // Clears the bytes from the closing quote on, which differ from one occurrence to
                // the next. For "id" the mask is 0xFFFF and keeps two bytes. Splitting at 8 keeps
                // each shift at 56 or less, as a shift by 64 would be undefined; a length of 8
                // gives a zero mask for w1.
                if (length < 8) {
                    w0 &= (uint64_t(1) << (8 * length)) - 1;
                    w1 = 0;
                } else {
                    w1 &= (uint64_t(1) << (8 * (length - 8))) - 1;
                }
                uint64_t h = (w0 ^ (w1 * 0x9E3779B97F4A7C15ull) ^ length) * 0xFF51AFD7ED558CCDull;
                KeySlot &slot = keyCache[size_t(h >> keyShift)];
                // A null bytes field marks a slot filled on this path. A hit needs no UTF-8 check,
                // since the same bytes passed it when the slot was filled.
                if (!slot.bytes && slot.length == length && slot.w0 == w0 && slot.w1 == w1) {
                    out = QString(slot.key); // copy-construct and move: both inline
                    p = start + length + 1;
                    return true;
                }
                // On a miss the key is decoded first and then takes over the slot, whatever was
                // there. Two keys that share a slot thus cost repeated conversions but never give
                // a wrong key.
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
        // Caches only closed keys without escapes and of at most 64 bytes; finishString handles
        // the others and reports a missing quote. Short keys with fewer than 16 bytes left in the
        // document come through here too.
        if (keyCache.empty() || q == end || *q != '"' || length > 64)
            return finishString(out, start, q);
        uint32_t h = 2166136261u;
        for (const char *c = start; c < q; ++c)
            h = (h ^ uint8_t(*c)) * 16777619u;
        // The hash has 32 bits, so shifting it by 54 or 56 directly would always give slot 0. The
        // multiplication spreads it into the upper bits that the shift keeps.
        KeySlot &slot = keyCache[size_t((uint64_t(h) * 0x9E3779B97F4A7C15ull) >> keyShift)];
        if (slot.bytes && slot.length == length && std::memcmp(slot.bytes, start, length) == 0) {
            out = QString(slot.key);
            p = q + 1;
            return true;
        }
        if (!finishString(out, start, q))
            return false;
        // Not a copy: the slot points into the caller's data, which has to stay in place until the
        // parse ends. A non-null pointer also keeps the short-key path from matching this slot.
        slot.bytes = start;
        slot.length = length;
        slot.key = QString(out);
        return true;
    }

    // start: the first byte after the opening quote; q: the first quote or backslash.
    bool finishString(QString &out, const char *start, const char *q)
    {
        // Without escapes the bytes are decoded straight from the document, with no copy through
        // buffer.
        if (q < end && *q == '"') {
            p = q + 1;
            if (!decodeUtf8(start, q, out))
                return fail(Problem::NotUtf8);
            return true;
        }
        // From here the text is collected in buffer: plain runs are copied whole and escapes added
        // in decoded form. If q is end, the loop's first test reports the missing quote.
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
                // The byte at p is neither a quote nor a backslash, so next lies beyond p and each
                // round makes progress.
                const char *next = findQuoteOrBackslash(p, end);
                buffer.append(p, next);
                p = next;
                continue;
            }
            // A backslash as the document's last byte has nothing to escape, so the string counts
            // as not ended.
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
                        // p stays before whatever follows, so a second escape that is no low
                        // surrogate is read by itself in the next round.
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

    // Reads an array with p at its '['. Elements gather on values and move into the array at the
    // closing bracket, when their number is known.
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
        // In [1,[2,3],4] the outer base is 0 and the inner one 1. The inner array takes 2 and 3
        // and shrinks the stack back to one element, then is pushed itself, so the outer array
        // ends with three.
        const size_t base = values.size();
        for (;;) {
            if (startsContainer()) {
                // Reading it pushes onto values, so it cannot be read in place.
                QKValue v;
                if (!readValue(v))
                    return false;
                values.push_back(std::move(v));
            } else if (!readValue(values.emplace_back())) {
                // A scalar pushes nothing onto values, so the reference from emplace_back stays
                // valid while it is read.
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
        // Reserving the exact count gives one allocation and keeps the block of a short array
        // small enough for a slab.
        items.reserve(values.size() - base);
        items.insert(items.end(), std::make_move_iterator(values.begin() + ptrdiff_t(base)),
                     std::make_move_iterator(values.end()));
        // Drops the emptied elements but keeps the vector's capacity for the arrays that follow.
        values.erase(values.begin() + ptrdiff_t(base), values.end());
        setContainer(out, QKValue::Type::Array, std::move(array));
        return true;
    }

    // Works like readArray, with p at the '{' and pairs gathered on entries, except that
    // moveEntries puts them in order at the end.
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
            // Also catches a comma before the closing brace: {"a":1,} fails here because '}' does
            // not start a key.
            if (p == end || *p != '"')
                return fail(Problem::KeyNotString);
            QString key;
            bool keyRead = readKey(key);
            skipSpace();
            // A failed key has already recorded its own problem, which fail() keeps; the missing
            // colon is reported only when the key was read.
            if (!keyRead || p == end || *p != ':')
                return fail(Problem::MissesColon);
            ++p;
            if (startsContainer()) {
                // A nested object pushes onto entries and may move the vector's storage, so the
                // value is built apart and joined with its key afterwards.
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
        // Strictly ascending is required, so a repeated key also takes the sorting path, where
        // duplicates are dropped.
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
                // Looks only at entries not yet moved out: the current one and the next in order.
                // Comparing with the previous one would read a key already moved away.
                if (i + 1 < n && compareKeys(e[order[i]].first, e[order[i + 1]].first) == 0)
                    continue;
                dict.appendUnsorted(std::move(e[order[i]].first), std::move(e[order[i]].second));
            }
        }
        entries.erase(entries.begin() + ptrdiff_t(base), entries.end());
    }
};

// Each block has one pointer-sized word in front of it that tells qkElementsFree where it came
// from. Outside a parse, or above the limit, the block comes from the heap.
void *qkElementsAllocate(size_t bytes)
{
    if (parseArena && bytes <= slabElementsLimit)
        return parseArena->cut(bytes);
    // A heap block starts with a null where a slab's block has its slab.
    void *block = bytes <= SIZE_MAX - sizeof(void *) ? std::malloc(bytes + sizeof(void *)) : nullptr;
    // Covers both a failed malloc and a size so large that adding the front word would overflow.
    if (!block)
        throw std::bad_alloc();
    *static_cast<void **>(block) = nullptr;
    return static_cast<void **>(block) + 1;
}

// Decides by the word in front of the block and not by parseArena, so a block may be freed after
// its parse has ended or on another thread.
void qkElementsFree(void *p) noexcept
{
    if (!p)
        return;
    void **header = static_cast<void **>(p) - 1;
    // A slab's block only gives up its hold, and the slab goes with its last one. A heap block is
    // freed from the front word, where malloc's block begins.
    if (*header)
        HeaderSlab::release(p);
    else
        std::free(header);
}

QKValue QKJSON::parse(QByteArrayView data, QString *error)
{
    QKJSONReader reader(data.data(), data.data() + data.size());
    QKValue value;
    if (reader.readDocument(value))
        return value;
    if (error)
        *error = reader.errorText();
    // Whatever was read before the failure is dropped, so the caller never sees part of a
    // document.
    return QKValue();
}
