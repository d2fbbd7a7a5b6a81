// Finding a paragraph where it stood without reading the whole text: the local test must
// agree with the split of the whole text for every text, every place and every length.
#include "NRText.h"

#include <gtest/gtest.h>

namespace {

// Every text of up to maxLen units over the units that decide where paragraphs end: a
// letter, a space, a tab and a line feed (and a CR, which breaks nothing).
QStringList allTexts(int maxLen)
{
    const char16_t units[] = {u'a', u' ', u'\t', u'\n', u'\r'};
    QStringList out = {QString()};
    QStringList last = out;
    for (int len = 1; len <= maxLen; ++len) {
        QStringList next;
        for (const QString &t : last) {
            for (char16_t u : units)
                next.append(t + QChar(u));
        }
        out += next;
        last = next;
    }
    return out;
}

} // namespace

TEST(NRParas, ParaAtAgreesWithTheWholeSplit)
{
    for (const QString &text : allTexts(7)) {
        // The paragraph pieces of the whole text, by where they start.
        QHash<qsizetype, qsizetype> pieces;
        qsizetype at = 0;
        qsizetype firstEmpty = -1;
        for (const NRPara &p : NRSplitParas(text)) {
            if (!p.isSep()) {
                pieces.insert(at, p.text().size());
                if (p.text().isEmpty() && firstEmpty < 0)
                    firstEmpty = at;
            }
            at += p.text().size();
        }
        for (qsizetype from = -1; from <= text.size() + 1; ++from) {
            for (qsizetype len = 0; from >= 0 && from + len <= text.size(); ++len) {
                const QString para = text.mid(from, len);
                const bool piece = pieces.value(from, -1) == len;
                ASSERT_EQ(NRIsParaAt(text, para, from), piece)
                    << "text \"" << text.toStdString() << "\" at " << from << " length " << len;
            }
            // A place outside the text, or a para that is not what stands there, is no piece.
            EXPECT_FALSE(NRIsParaAt(text, QStringLiteral("b"), from));
        }
        // The first piece equal to each piece, as the whole split finds it.
        for (auto it = pieces.cbegin(); it != pieces.cend(); ++it) {
            const QString para = text.mid(it.key(), it.value());
            qsizetype first = -1;
            for (auto jt = pieces.cbegin(); jt != pieces.cend(); ++jt) {
                if (text.mid(jt.key(), jt.value()) == para && (first < 0 || jt.key() < first))
                    first = jt.key();
            }
            ASSERT_EQ(NRFindPara(text, para), first) << "text \"" << text.toStdString() << "\"";
            EXPECT_TRUE(NRHasPara(text, para));
        }
        EXPECT_EQ(NRFindPara(text, QStringLiteral("b")), -1);
        EXPECT_EQ(NRFindPara(text, QString()), firstEmpty);
    }
}
