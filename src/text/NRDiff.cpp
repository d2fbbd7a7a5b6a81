// The word diff (tokens, longest-common-subsequence alignment) and the change marks drawn
// from it.
#include "NRText.h"

#include <QStringView>
#include <QTextCursor>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <new>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------
// Character classes

bool isCJK(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3005 && c <= 0x3007)
        || (c >= 0x3021 && c <= 0x3029) || (c >= 0x3038 && c <= 0x303B)
        || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3130 && c <= 0x318F)
        || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF)
        || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF)
        || (c >= 0x1100 && c <= 0x11FF) || (c >= 0xF900 && c <= 0xFAFF)
        || (c >= 0x20000 && c <= 0x2FFFF);
}

bool isWordChar(char16_t u)
{
    const QChar c(u);
    return c.isLetter() || c.isMark() || c.isDigit() || u == u'_' || u == u'\'' || u == 0x2019;
}

enum : quint8 {
    SpaceUnit = 1,  // in the white-space-and-newline set
    WordUnit = 2,   // a word character that is not a surrogate
    CJKUnit = 4,    // a CJK character of the Basic Multilingual Plane
};

// One byte of classes per code unit, built once (thread-safe static) and read-only after:
// the tokeniser asks about every unit of every paragraph, and Unicode property lookups are
// several times slower than a table.
const std::array<quint8, 0x10000> &unitClasses()
{
    static const std::array<quint8, 0x10000> table = [] {
        std::array<quint8, 0x10000> t{};
        for (char32_t u = 0; u < 0x10000; ++u) {
            quint8 k = 0;
            const bool surrogate = u >= 0xD800 && u <= 0xDFFF;
            if (QChar(char16_t(u)).isSpace())
                k |= SpaceUnit;
            if (!surrogate && isWordChar(char16_t(u)))
                k |= WordUnit;
            if (isCJK(u))
                k |= CJKUnit;
            t[u] = k;
        }
        return t;
    }();
    return table;
}

// One-unit ASCII tokens (single spaces and punctuation are about half of all tokens) are
// views of this static table: no allocation, and no reference count to keep.
struct AsciiUnits {
    char16_t units[128];
    constexpr AsciiUnits() : units()
    {
        for (int c = 0; c < 128; ++c)
            units[c] = char16_t(c);
    }
};
constexpr AsciiUnits asciiUnits;

QString asciiToken(char16_t c)
{
    return QString::fromRawData(reinterpret_cast<const QChar *>(asciiUnits.units + c), 1);
}

// Appends ops, merging a run of one kind into a single op; empty tokens add nothing.
// A run is gathered as index ranges of the token lists and its text joined once at the
// end, with its size known, rather than grown token by token.
class OpBuilder {
public:
    void push(qint32 kind, const QStringList &list, qsizetype index)
    {
        if (list[index].isEmpty())
            return;
        if (!segments.empty() && kind != pendingKind)
            flush();
        pendingKind = kind;
        if (!segments.empty()) {
            Segment &last = segments.back();
            if (last.list == &list && last.to == index) {
                ++last.to;
                return;
            }
        }
        segments.push_back({&list, index, index + 1});
    }
    QList<NROp> finish()
    {
        if (!segments.empty())
            flush();
        return std::move(ops);
    }

private:
    struct Segment {
        const QStringList *list;
        qsizetype from, to;
    };
    void flush()
    {
        qsizetype size = 0;
        for (const Segment &s : segments)
            for (qsizetype k = s.from; k < s.to; ++k)
                size += (*s.list)[k].size();
        QString text;
        text.reserve(size);
        for (const Segment &s : segments)
            for (qsizetype k = s.from; k < s.to; ++k)
                text += (*s.list)[k];
        ops.append(NROp::op(pendingKind, text));
        segments.clear();
    }
    QList<NROp> ops;
    std::vector<Segment> segments;
    qint32 pendingKind = NROp::Kept;
};

// Numbers tokens so that equal tokens get equal numbers: an open-addressing table over
// views of the caller's strings (cheaper than a general hash map for a few hundred short
// tokens, which is the common case).
class TokenNumbers {
public:
    explicit TokenNumbers(qsizetype expected)
    {
        qsizetype size = 16;
        while (size < 2 * expected)
            size *= 2;
        entries.assign(size_t(size), Slot{});
        mask = size_t(size - 1);
    }
    // The number of token, given the next free number when add is true and the token is
    // new, or -1 when it is new and add is false.
    int number(QStringView token, bool add)
    {
        const quint32 h = hash(token);
        for (size_t at = h & mask;; at = (at + 1) & mask) {
            Slot &slot = entries[at];
            if (slot.id < 0) {
                if (!add)
                    return -1;
                slot = Slot{token, h, count};
                return count++;
            }
            if (slot.hash == h && slot.token == token)
                return slot.id;
        }
    }
    int size() const { return count; }

private:
    static quint32 hash(QStringView s)
    {
        quint32 h = 2166136261u; // FNV-1a over code units
        for (QChar c : s)
            h = (h ^ c.unicode()) * 16777619u;
        return h ^ (h >> 15);
    }
    struct Slot {
        QStringView token;
        quint32 hash = 0;
        int id = -1;
    };
    std::vector<Slot> entries;
    size_t mask = 0;
    int count = 0;
};

} // namespace

// ---------------------------------------------------------------------------------------
// Tokens

NROp NROp::op(qint32 k, const QString &t)
{
    NROp o;
    o.opKind = k;
    o.opText = t;
    return o;
}

QStringList NRTokens(const QString &s)
{
    const auto &classes = unitClasses();
    const qsizetype n = s.size();
    const char16_t *u = reinterpret_cast<const char16_t *>(s.utf16());
    QStringList tokens;
    tokens.reserve(n / 3 + 1);
    qsizetype i = 0;
    while (i < n) {
        const char16_t c = u[i];
        const quint8 k = classes[c];
        qsizetype end = i + 1;
        if (k & SpaceUnit) {
            while (end < n && (classes[u[end]] & SpaceUnit))
                ++end;
        } else if (QChar::isHighSurrogate(c) && end < n && QChar::isLowSurrogate(u[end])) {
            // A character outside the Basic Multilingual Plane is a token of its own, CJK
            // or not: its units are never word characters.
            ++end;
        } else if ((k & (WordUnit | CJKUnit)) == WordUnit) {
            while (end < n && (classes[u[end]] & (WordUnit | CJKUnit)) == WordUnit)
                ++end;
        }
        if (end == i + 1 && c < 128)
            tokens.append(asciiToken(c));
        else
            tokens.append(QString(s.constData() + i, end - i));
        i = end;
    }
    return tokens;
}

// ---------------------------------------------------------------------------------------
// Diff

namespace {

// The longest-common-subsequence table of two middle parts, kept as bit vectors.
//
// T[i][j], the length of the longest common subsequence of a[i..] and b[j..], is what the
// walk below consults. Rather than filling every cell one after another, we run the
// bit-parallel recurrence (Allison and Dix, Hyyrö) over the reversed lists: row r holds one
// bit per column k of reversed b, and the number of zero bits below k is the common
// subsequence length of the last r tokens of a and the last k tokens of b, which is
// T[rows - r][cols - k]. The values are the very same as in the cell-by-cell table, so the
// alignment and its tie-breaks do not change; a row costs a handful of word operations per
// 64 cells, which keeps the largest table allowed well under a frame.
class LcsTable {
public:
    // Answers false when memory runs out.
    bool build(const std::vector<quint16> &ida, const std::vector<quint16> &idb, int alphabet)
    {
        rows = qsizetype(ida.size());
        cols = qsizetype(idb.size());
        words = (cols + 63) / 64;
        // One match mask per token of a: the columns of reversed b holding that token.
        std::unique_ptr<quint64[]> masks(new (std::nothrow) quint64[size_t(alphabet) * size_t(words)]());
        bits.reset(new (std::nothrow) quint64[size_t(rows + 1) * size_t(words)]);
        if (!masks || !bits)
            return false;
        for (qsizetype k = 0; k < cols; ++k) {
            const quint16 id = idb[size_t(cols - 1 - k)];
            if (id < alphabet)
                masks[size_t(id) * words + k / 64] |= quint64(1) << (k % 64);
        }
        std::fill(bits.get(), bits.get() + words, ~quint64(0));
        for (qsizetype r = 1; r <= rows; ++r) {
            const quint64 *match = masks.get() + size_t(ida[size_t(rows - r)]) * words;
            const quint64 *prev = bits.get() + size_t(r - 1) * words;
            quint64 *cur = bits.get() + size_t(r) * words;
            quint64 carry = 0;
            for (qsizetype w = 0; w < words; ++w) {
                const quint64 v = prev[w];
                const quint64 u = v & match[w];
                const quint64 s1 = v + u;
                const quint64 s2 = s1 + carry;
                carry = quint64(s1 < v) | quint64(s2 < s1);
                cur[w] = s2 | (v & ~match[w]);
            }
        }
        return true;
    }

    // T[i][j] for 0 <= i <= rows, 0 <= j <= cols.
    qsizetype at(qsizetype i, qsizetype j) const
    {
        const quint64 *row = bits.get() + size_t(rows - i) * words;
        const qsizetype k = cols - j;
        qsizetype ones = 0;
        const qsizetype full = k / 64;
        for (qsizetype w = 0; w < full; ++w)
            ones += std::popcount(row[w]);
        if (k % 64)
            ones += std::popcount(row[full] & ((quint64(1) << (k % 64)) - 1));
        return k - ones;
    }

private:
    qsizetype rows = 0, cols = 0, words = 0;
    std::unique_ptr<quint64[]> bits;
};

} // namespace

std::optional<QList<NROp>> NRDiff(const QStringList &a, const QStringList &b, QString *error)
{
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    qsizetype pre = 0;
    while (pre < n && pre < m && a[pre] == b[pre])
        ++pre;
    qsizetype suf = 0;
    while (suf < n - pre && suf < m - pre && a[n - 1 - suf] == b[m - 1 - suf])
        ++suf;
    const qsizetype rows = n - pre - suf; // middle of a
    const qsizetype cols = m - pre - suf; // middle of b

    // The bounds of a table of 16-bit counts; kept so that what is compared does not
    // depend on how the table is held.
    if (double(rows) * double(cols) > 4000000.0 || rows > 60000 || cols > 60000) {
        if (error)
            *error = QStringLiteral("the texts differ in too many words to compare");
        return std::nullopt;
    }

    // Number the middle tokens so that the table compares integers, not strings: the
    // tokens of a get 0, 1, ...; a token of b that a lacks gets a number no token of a has.
    constexpr quint16 absent = 0xFFFF;
    std::vector<quint16> ida(static_cast<size_t>(rows)), idb(static_cast<size_t>(cols));
    LcsTable table;
    if (rows > 0 && cols > 0) {
        TokenNumbers numbers(rows);
        for (qsizetype i = 0; i < rows; ++i)
            ida[size_t(i)] = quint16(numbers.number(a[pre + i], true));
        for (qsizetype j = 0; j < cols; ++j) {
            const int id = numbers.number(b[pre + j], false);
            idb[size_t(j)] = id < 0 ? absent : quint16(id);
        }
        if (!table.build(ida, idb, numbers.size())) {
            if (error)
                *error = QStringLiteral("not enough memory to compare the texts");
            return std::nullopt;
        }
    }

    OpBuilder out;
    for (qsizetype k = 0; k < pre; ++k)
        out.push(NROp::Kept, a, k);
    qsizetype i = 0, j = 0;
    while (i < rows && j < cols) {
        if (ida[size_t(i)] == idb[size_t(j)]) {
            out.push(NROp::Kept, a, pre + i);
            ++i;
            ++j;
        } else if (table.at(i + 1, j) < table.at(i, j + 1)) {
            // Where dropping and adding keep an equally long common part, drop first, so a
            // replaced word shows as its removal followed by its replacement.
            out.push(NROp::Added, b, pre + j);
            ++j;
        } else {
            out.push(NROp::Removed, a, pre + i);
            ++i;
        }
    }
    for (; i < rows; ++i)
        out.push(NROp::Removed, a, pre + i);
    for (; j < cols; ++j)
        out.push(NROp::Added, b, pre + j);
    for (qsizetype k = n - suf; k < n; ++k)
        out.push(NROp::Kept, a, k);
    return out.finish();
}

// ---------------------------------------------------------------------------------------
// Change marks

QColor NRBlue()
{
    return QColor::fromRgbF(0.2f, 0.2f, 0.6f, 1.0f);
}

QColor NRPaleBlue()
{
    return QColor::fromRgbF(0.8f, 0.8f, 1.0f, 1.0f);
}

QColor NRRed()
{
    return QColor::fromRgbF(179.0f / 255.0f, 65.0f / 255.0f, 60.0f / 255.0f, 1.0f);
}

void NRStyledText::append(const QString &text, const QTextCharFormat &format)
{
    if (text.isEmpty())
        return;
    if (!styledRuns.isEmpty() && styledRuns.last().format == format)
        styledRuns.last().text += text;
    else
        styledRuns.append(NRStyledRun{text, format});
}

QString NRStyledText::toPlainText() const
{
    QString all;
    for (const NRStyledRun &run : styledRuns)
        all += run.text;
    return all;
}

void NRStyledText::insertInto(QTextCursor &cursor) const
{
    for (const NRStyledRun &run : styledRuns)
        cursor.insertText(run.text, run.format);
}

bool NRKeptInsideChange(const QList<NROp> &ops, qsizetype k)
{
    if (k <= 0 || k + 1 >= ops.size() || ops[k].kind() != NROp::Kept || ops[k - 1].kind() == NROp::Kept
        || ops[k + 1].kind() == NROp::Kept)
        return false;
    for (const QChar ch : ops[k].text())
        if (ch.isLetter() || ch.isMark() || ch.isDigit())
            return false;
    return true;
}

NRStyledText NRRenderOps(const QList<NROp> &ops, bool marks, const QTextCharFormat &base,
                         int *changes)
{
    NRStyledText out;
    int count = 0;
    qsizetype k = 0;
    const qsizetype n = ops.size();
    while (k < n) {
        if (ops[k].kind() == NROp::Kept) {
            out.append(ops[k].text(), base);
            ++k;
            continue;
        }
        QString del, ins;
        bool removes = false, adds = false, inside = false;
        for (; k < n && (ops[k].kind() != NROp::Kept || NRKeptInsideChange(ops, k)); ++k) {
            if (ops[k].kind() != NROp::Added)
                del += ops[k].text();
            if (ops[k].kind() != NROp::Removed)
                ins += ops[k].text();
            removes = removes || ops[k].kind() == NROp::Removed;
            adds = adds || ops[k].kind() == NROp::Added;
            inside = inside || ops[k].kind() == NROp::Kept;
        }
        // A change that holds kept text tells the words it replaces; white space at its
        // edges is the text around them.
        const QString was = inside ? del.trimmed() : del;
        ++count;
        if (!marks) {
            out.append(ins, base);
        } else if (adds) {
            QTextCharFormat f = base;
            f.setBackground(NRPaleBlue());
            f.setUnderlineStyle(QTextCharFormat::SingleUnderline);
            f.setUnderlineColor(NRBlue());
            f.setToolTip(!removes ? QStringLiteral("added") : QStringLiteral("was: ") + was);
            out.append(ins, f);
        } else {
            QTextCharFormat f = base;
            f.setForeground(NRRed());
            f.setFontStrikeOut(true);
            f.setProperty(NRStrikeColorProperty, NRRed());
            f.setToolTip(QStringLiteral("removed"));
            out.append(del, f);
        }
    }
    if (changes)
        *changes = count;
    return out;
}
