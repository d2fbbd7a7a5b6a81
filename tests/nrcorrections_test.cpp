// A draft's text against the cache of corrections: counts, the corrected text, the diffs
// kept by paragraph, and the single changes with their marks' places.
#include "NRCorrections.h"

#include <gtest/gtest.h>

void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A cache of corrections as a lookup.
NRFixedFor lookup(const QHash<QString, QString> &cache)
{
    return [cache](const QString &p) { return cache.value(p); };
}

} // namespace

TEST(NRCorrections, CountsAndTheCorrectedText)
{
    const QHash<QString, QString> cache = {{QStringLiteral("Teh one."), QStringLiteral("The one.")},
                                           {QStringLiteral("Fine."), QStringLiteral("Fine.")}};
    struct Case {
        const char *name;
        QString text;
        int pending, checked;
        QString corrected;
    } cases[] = {
        {"null", QString(), 0, 0, QStringLiteral("")},
        {"blank", QStringLiteral(" \n\n\t"), 0, 0, QStringLiteral(" \n\n\t")},
        {"one checked, one pending", QStringLiteral("Teh one.\n\nOther"), 1, 1, QStringLiteral("The one.\n\nOther")},
        {"separators and blanks kept exactly", QStringLiteral("Fine.\n \n\nTeh one.\r\n"), 1, 1,
         QStringLiteral("Fine.\n \n\nTeh one.\r\n")},
        {"the same paragraph twice", QStringLiteral("Teh one.\n\nTeh one."), 0, 2, QStringLiteral("The one.\n\nThe one.")},
        {"a paragraph too long to check is not pending", QStringLiteral("Teh one.\n\n") + QString(NRMaxParagraph + 1, u'w'),
         0, 1, QStringLiteral("The one.\n\n") + QString(NRMaxParagraph + 1, u'w')},
        {"one at the limit is", QString(NRMaxParagraph, u'w'), 1, 0, QString(NRMaxParagraph, u'w')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NRPendingCount(c.text, lookup(cache)), c.pending);
        EXPECT_EQ(NRCheckedCount(c.text, lookup(cache)), c.checked);
        const QString corrected = NRCorrectedText(c.text, lookup(cache));
        EXPECT_EQ(corrected, c.corrected);
        EXPECT_FALSE(corrected.isNull());
    }
}

TEST(NRCachedDiff, KeptByParagraphAndMadeAgainForAnotherCorrection)
{
    NRDiffCache cache;
    const QString para = QStringLiteral("I has a apple.");
    const auto first = NRCachedDiff(cache, para, QStringLiteral("I have an apple."));
    ASSERT_TRUE(first);
    EXPECT_EQ(cache.size(), 1);
    // An entry of its own is used again: a marker op put in its place comes back.
    const QList<NROp> marked = {NROp::op(NROp::Kept, QStringLiteral("I have an apple."))};
    cache.insert(para, marked);
    EXPECT_EQ(NRCachedDiff(cache, para, QStringLiteral("I have an apple.")), marked);
    // Another correction of the same paragraph: made again, and stored.
    const auto second = NRCachedDiff(cache, para, QStringLiteral("I has an apple."));
    ASSERT_TRUE(second);
    QString rebuilt;
    for (const NROp &op : *second)
        if (op.kind() != NROp::Removed)
            rebuilt += op.text();
    EXPECT_EQ(rebuilt, QStringLiteral("I has an apple."));
    EXPECT_EQ(cache.value(para), second);
    // A paragraph equal to its correction is one kept run.
    EXPECT_EQ(NRCachedDiff(cache, QStringLiteral("Fine."), QStringLiteral("Fine.")),
              (QList<NROp>{NROp::op(NROp::Kept, QStringLiteral("Fine."))}));
    // A diff too large is remembered as such and not tried again.
    const QString hugeA = QStringLiteral("a ").repeated(2100), hugeB = QStringLiteral("b ").repeated(2100);
    EXPECT_FALSE(NRCachedDiff(cache, hugeA, hugeB));
    ASSERT_TRUE(cache.contains(hugeA));
    EXPECT_FALSE(cache.value(hugeA).has_value());
    EXPECT_FALSE(NRCachedDiff(cache, hugeA, QStringLiteral("anything")));
    // Past the limit the cache is emptied and holds the newest entry alone.
    cache.clear();
    for (int i = 0; i <= NRDiffCacheLimit; ++i)
        NRCachedDiff(cache, QStringLiteral("p%1").arg(i), QStringLiteral("p%1").arg(i));
    EXPECT_EQ(cache.size(), 1);
    EXPECT_TRUE(cache.contains(QStringLiteral("p%1").arg(NRDiffCacheLimit)));
}

// Each change with where it stands in the paragraph, in its correction and in the pane's
// marks, with marks on and off; what taking it or undoing it gives.
TEST(NRChangesOf, PlacesAndWhatTakingOrUndoingGives)
{
    const QString crlf = QStringLiteral("\r\n");
    const QHash<QString, QString> cache = {
        {QStringLiteral("I has a apple."), QStringLiteral("I have an apple.")},
        {QStringLiteral("It was was late."), QStringLiteral("It was late.")},
        {QStringLiteral("Frist") + crlf + QStringLiteral("line"), QStringLiteral("First") + crlf + QStringLiteral("line.")},
        {QStringLiteral("Fine."), QStringLiteral("Fine.")},
    };
    NRDiffCache diffs;
    const NRDiffOf diffOf = [&diffs](const QString &p, const QString &f) { return NRCachedDiff(diffs, p, f); };
    const QString text = QStringLiteral("I has a apple.\n\nFine.\n\nIt was was late.\n\nFrist") + crlf
                         + QStringLiteral("line\n\nI has a apple.");
    struct Want {
        int piece, occurrence, index;
        qsizetype paraStart, at, fixedAt;
        const char *removed, *added;
        qsizetype markOn, lengthOn, markOff, lengthOff;
        QString taken, undone;
    } wants[] = {
        // Two words side by side: one change, the space between them inside it.
        {0, 0, 0, 0, 2, 2, "has a", "have an", 2, 7, 2, 7, QStringLiteral("I have an apple."), QStringLiteral("I has a apple.")},
        // A change that only removes shows the removed words with marks on, nothing without.
        {4, 0, 0, 23, 7, 7, "was ", "", 7, 4, 7, 0, QStringLiteral("It was late."), QStringLiteral("It was was late.")},
        // A CR LF before a change counts one position in the pane.
        {6, 0, 0, 41, 0, 0, "Frist", "First", 0, 5, 0, 5, QStringLiteral("First") + crlf + QStringLiteral("line"),
         QStringLiteral("Frist") + crlf + QStringLiteral("line.")},
        {6, 0, 1, 41, 11, 11, "", ".", 10, 1, 10, 1, QStringLiteral("Frist") + crlf + QStringLiteral("line."),
         QStringLiteral("First") + crlf + QStringLiteral("line")},
        {8, 1, 0, 54, 2, 2, "has a", "have an", 2, 7, 2, 7, QStringLiteral("I have an apple."), QStringLiteral("I has a apple.")},
    };
    for (const bool marks : {true, false}) {
        const QList<NRChange> list = NRChangesOf(text, lookup(cache), diffOf, marks);
        ASSERT_EQ(list.size(), qsizetype(std::size(wants))) << marks;
        for (qsizetype i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "change " << i << (marks ? " marks on" : " marks off"));
            const NRChange &c = list[i];
            const Want &w = wants[i];
            EXPECT_EQ(c.piece, w.piece);
            EXPECT_EQ(c.occurrence, w.occurrence);
            EXPECT_EQ(c.index, w.index);
            EXPECT_EQ(c.paraStart, w.paraStart);
            EXPECT_EQ(text.mid(c.paraStart, c.para.size()), c.para);
            EXPECT_EQ(c.at, w.at);
            EXPECT_EQ(c.fixedAt, w.fixedAt);
            EXPECT_EQ(c.removed, QString::fromLatin1(w.removed));
            EXPECT_EQ(c.added, QString::fromLatin1(w.added));
            EXPECT_EQ(c.markAt, marks ? w.markOn : w.markOff);
            EXPECT_EQ(c.markLength, marks ? w.lengthOn : w.lengthOff);
            EXPECT_EQ(c.paneAt, -1);
            EXPECT_EQ(NRParaWithChange(c), w.taken);
            EXPECT_EQ(NRFixedWithoutChange(c), w.undone);
        }
    }
    // Blank text, no corrections, or a diff that cannot be had: no changes.
    EXPECT_TRUE(NRChangesOf(QStringLiteral(" \n\n "), lookup(cache), diffOf, true).isEmpty());
    EXPECT_TRUE(NRChangesOf(QStringLiteral("Unchecked."), lookup(cache), diffOf, true).isEmpty());
    EXPECT_TRUE(NRChangesOf(QStringLiteral("I has a apple."), lookup(cache),
                            [](const QString &, const QString &) { return std::optional<QList<NROp>>(); }, true)
                    .isEmpty());
}

TEST(NRDocumentLength, ACrLfIsOneBreak)
{
    struct Case {
        QString s;
        qsizetype length;
    } cases[] = {{QString(), 0},
                 {QStringLiteral("abc"), 3},
                 {QStringLiteral("a\r\nb"), 3},
                 {QStringLiteral("\r\r\n\n"), 3},
                 {QStringLiteral("\n\r"), 2}};
    for (const Case &c : cases)
        EXPECT_EQ(NRDocumentLength(c.s), c.length) << c.s.toStdString();
}

// A step of the review keeps a paragraph as reviewed only when what it left still holds the
// other changes, each whole; half of a change (as a diff split in two would give) never is.
TEST(NRReviewLeavesTheOtherChanges, WholeChangesOnly)
{
    NRDiffCache diffs;
    const NRDiffOf diffOf = [&diffs](const QString &p, const QString &f) { return NRCachedDiff(diffs, p, f); };
    const auto changesOf = [&](const QString &para, const QString &fixed) {
        return NRChangesOf(para, [fixed](const QString &) { return fixed; }, diffOf, true);
    };
    const QList<NRChange> split = changesOf(QStringLiteral("Thanks alot realy."), QStringLiteral("Thanks a lot really."));
    ASSERT_EQ(split.size(), 1);
    // What "alot" to "a" alone would be: the first half of the change.
    NRChange half = split[0];
    half.removed = QStringLiteral("alot");
    half.added = QStringLiteral("a");
    const QList<NRChange> several = changesOf(QStringLiteral("I has an apple and a orange."),
                                              QStringLiteral("I have an apple and an orange."));
    ASSERT_EQ(several.size(), 2);
    struct Case {
        const char *name;
        NRChange change;
        bool accepting;
        bool kept;
    };
    const Case cases[] = {
        {"a whole change accepted", split[0], true, true},
        {"a whole change rejected", split[0], false, true},
        {"one of several accepted", several[1], true, true},
        {"one of several rejected", several[0], false, true},
        {"half a change accepted", half, true, false},
        {"half a change rejected", half, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString para = c.accepting ? NRParaWithChange(c.change) : c.change.para;
        const QString fixed = c.accepting ? c.change.fixed : NRFixedWithoutChange(c.change);
        EXPECT_EQ(NRReviewLeavesTheOtherChanges(c.change, para, fixed, diffOf), c.kept);
    }
}
