// Helpers shared by the text engine's tests.
#pragma once

#include "NRText.h"

#include <QRegularExpression>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <random>
#include <vector>

// Readable failures: gtest prints QStrings as UTF-8.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Reads up to the first NUL, so a text that holds U+0000 can't be passed through here; the tests
// build those from QChar(0).
inline QString S(const char16_t *s)
{
    return QString::fromUtf16(s);
}

inline QString repeated(const QString &piece, int times)
{
    return piece.repeated(times);
}

// Every property a split must have, whatever the input.
inline void expectSplitInvariants(const QString &text, const QList<NRPara> &pieces)
{
    // A failed ASSERT returns from this helper and not from the test that called it, so the long
    // random loops look at HasFailure() themselves.
    ASSERT_FALSE(pieces.isEmpty());
    // Paragraphs sit at even places and separators at odd ones: "One\n\nTwo" gives 3 pieces, empty
    // text gives 1 empty paragraph. The odd count also means that a separator at an odd k has a
    // piece on both sides, which the reads at k - 1 and k + 1 rely on.
    ASSERT_EQ(pieces.size() % 2, 1) << "odd length";
    QString joined;
    for (qsizetype k = 0; k < pieces.size(); ++k) {
        const NRPara &p = pieces[k];
        joined += p.text();
        EXPECT_EQ(p.isSep(), k % 2 == 1) << "alternation at " << k;
        if (p.isSep()) {
            const QString &t = p.text();
            ASSERT_GE(t.size(), 2);
            EXPECT_EQ(t.front(), u'\n');
            EXPECT_EQ(t.back(), u'\n');
            EXPECT_GE(t.count(u'\n'), 2);
            for (QChar c : t)
                EXPECT_TRUE(c == u'\n' || c == u' ' || c == u'\t') << "separator holds U+"
                                                                    << int(c.unicode());
            EXPECT_FALSE(p.isCheckable());
            // Separators are maximal: no line feed hides in the blanks around them.
            const QString &before = pieces[k - 1].text();
            qsizetype b = before.size();
            while (b > 0 && (before[b - 1] == u' ' || before[b - 1] == u'\t'))
                --b;
            EXPECT_FALSE(b > 0 && before[b - 1] == u'\n') << "line feed before separator " << k;
            const QString &after = pieces[k + 1].text();
            qsizetype a = 0;
            while (a < after.size() && (after[a] == u' ' || after[a] == u'\t'))
                ++a;
            EXPECT_FALSE(a < after.size() && after[a] == u'\n') << "line feed after separator " << k;
        } else {
            // The first and last paragraphs may be blank, as in "\n\nOne" or "One\n\n". A blank
            // one between two separators would mean that the two were one separator cut in half.
            if (k != 0 && k != pieces.size() - 1) {
                bool solid = false;
                for (QChar c : p.text())
                    solid = solid || !(c == u'\n' || c == u' ' || c == u'\t');
                EXPECT_TRUE(solid) << "inner paragraph " << k << " is blank";
            }
            // A paragraph never holds a blank line.
            static const QRegularExpression blankLine(QStringLiteral("\n[ \t]*\n"));
            EXPECT_FALSE(p.text().contains(blankLine)) << "paragraph " << k;
            EXPECT_TRUE(NRHasPara(text, p.text())) << "paragraph " << k;
        }
    }
    EXPECT_EQ(joined, text);
}

inline QStringList texts(const QList<NRPara> &pieces)
{
    QStringList out;
    for (const NRPara &p : pieces)
        out << p.text();
    return out;
}

// Every property a diff must have: the two texts come back, runs are merged, none is empty.
inline void expectDiffInvariants(const QStringList &a, const QStringList &b, const QList<NROp> &ops)
{
    QString first, second;
    for (qsizetype k = 0; k < ops.size(); ++k) {
        const NROp &op = ops[k];
        EXPECT_FALSE(op.text().isEmpty()) << "op " << k;
        EXPECT_TRUE(op.kind() >= -1 && op.kind() <= 1);
        if (k > 0) {
            EXPECT_NE(op.kind(), ops[k - 1].kind()) << "ops " << k - 1 << " and " << k;
        }
        if (op.kind() <= 0)
            first += op.text();
        if (op.kind() >= 0)
            second += op.text();
    }
    EXPECT_EQ(first, a.join(QString()));
    EXPECT_EQ(second, b.join(QString()));
}

inline QList<NROp> diffOf(const QString &a, const QString &b)
{
    const auto ops = NRDiff(NRTokens(a), NRTokens(b));
    // ASSERT needs a function that returns void, so a refused diff is recorded as a failure and
    // the caller goes on with an empty list.
    EXPECT_TRUE(ops.has_value());
    return ops.value_or(QList<NROp>());
}

// Ops written as "K[I ]R[has]A[have]": compact enough to read a table of diffs.
inline QString describe(const QList<NROp> &ops)
{
    QString out;
    for (const NROp &op : ops)
        out += QString(op.kind() < 0 ? u'R' : op.kind() > 0 ? u'A' : u'K') + u'[' + op.text() + u']';
    return out;
}

// The alignment computed the plain way, one table cell after another, to hold the engine's
// faster table to: both must give the very same ops.
inline QString referenceDiff(const QStringList &a, const QStringList &b)
{
    const qsizetype n = a.size(), m = b.size();
    qsizetype pre = 0, suf = 0;
    while (pre < n && pre < m && a[pre] == b[pre])
        ++pre;
    // The bound leaves out what the prefix took, so no token counts twice: one "x" against two
    // gives prefix 1 and suffix 0.
    while (suf < n - pre && suf < m - pre && a[n - 1 - suf] == b[m - 1 - suf])
        ++suf;
    const qsizetype rows = n - pre - suf, cols = m - pre - suf;
    // Cell (i, j) holds the length of the longest common subsequence of what is left of a from i
    // and of b from j, the shared ends aside. The extra row and column stay 0 for an empty rest.
    // The table is filled from its last cell backwards because a cell reads its neighbours at i +
    // 1 and j + 1.
    std::vector<quint16> t(size_t((rows + 1) * (cols + 1)), 0);
    auto at = [&](qsizetype i, qsizetype j) -> quint16 & { return t[size_t(i * (cols + 1) + j)]; };
    for (qsizetype i = rows - 1; i >= 0; --i)
        for (qsizetype j = cols - 1; j >= 0; --j)
            at(i, j) = a[pre + i] == b[pre + j] ? quint16(at(i + 1, j + 1) + 1)
                                                : std::max(at(i + 1, j), at(i, j + 1));
    QList<NROp> ops;
    // Joins neighbours of one kind into a single op. An empty token is not skipped and could make
    // an empty op, so the lists compared must hold none.
    auto push = [&](int kind, const QString &text) {
        if (!ops.isEmpty() && ops.last().kind() == kind)
            ops.last() = NROp::op(kind, ops.last().text() + text);
        else
            ops << NROp::op(kind, text);
    };
    for (qsizetype k = 0; k < pre; ++k)
        push(0, a[k]);
    qsizetype i = 0, j = 0;
    while (i < rows || j < cols) {
        if (i < rows && j < cols && a[pre + i] == b[pre + j]) {
            push(0, a[pre + i++]);
            ++j;
        } else if (i < rows && j < cols) {
            // An addition goes first only if skipping a token of b keeps strictly more matches. On
            // a tie the removal wins, so "a b" against "c", with no match anywhere, gives R[a
            // b]A[c].
            if (at(i + 1, j) < at(i, j + 1))
                push(1, b[pre + j++]);
            else
                push(-1, a[pre + i++]);
        } else if (i < rows) {
            push(-1, a[pre + i++]);
        } else {
            push(1, b[pre + j++]);
        }
    }
    for (qsizetype k = n - suf; k < n; ++k)
        push(0, a[k]);
    return describe(ops);
}

inline QList<NROp> ops(std::initializer_list<std::pair<int, const char16_t *>> list)
{
    QList<NROp> out;
    for (const auto &[kind, text] : list)
        out << NROp::op(kind, S(text));
    return out;
}

} // namespace
