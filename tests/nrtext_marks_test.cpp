// The text engine's change marks, its handling of bad input, and randomised properties.
#include "nrtext_fixture.h"

// ---------------------------------------------------------------------------------------
// Change marks

TEST(NRColours, Components)
{
    // The tolerance is smaller than one step of an 8-bit component, 1/255 or about 0.0039, so a
    // colour that is off by a single step still fails.
    EXPECT_NEAR(NRBlue().redF(), 0.2, 1e-3);
    EXPECT_NEAR(NRBlue().greenF(), 0.2, 1e-3);
    EXPECT_NEAR(NRBlue().blueF(), 0.6, 1e-3);
    EXPECT_NEAR(NRPaleBlue().redF(), 0.8, 1e-3);
    EXPECT_NEAR(NRPaleBlue().blueF(), 1.0, 1e-3);
    EXPECT_NEAR(NRRed().redF(), 179 / 255.0, 1e-3);
    EXPECT_NEAR(NRRed().greenF(), 65 / 255.0, 1e-3);
    EXPECT_NEAR(NRRed().blueF(), 60 / 255.0, 1e-3);
    for (const QColor &c : {NRBlue(), NRPaleBlue(), NRRed()})
        EXPECT_EQ(c.alphaF(), 1.0);
}

namespace {

enum class Look { Plain, Added, Removed };

struct MarkRun {
    QString text;
    Look look;
    QString tooltip;
};

// Checks each styled run against what it should look like, the base attributes included.
void expectRuns(const NRStyledText &styled, const std::vector<MarkRun> &want, const QTextCharFormat &base)
{
    // The sizes must agree before the loop, which indexes the styled runs by the expected count
    // and would read past the end of a shorter list.
    ASSERT_EQ(styled.runs().size(), qsizetype(want.size())) << styled.toPlainText().toStdString();
    for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        const NRStyledRun &run = styled.runs()[qsizetype(k)];
        const QTextCharFormat &f = run.format;
        EXPECT_EQ(run.text, want[k].text);
        EXPECT_EQ(f.fontPointSize(), base.fontPointSize()) << "base attributes kept";
        EXPECT_EQ(f.toolTip(), want[k].tooltip);
        switch (want[k].look) {
        case Look::Plain:
            // Compares whole formats, so a stray property on an unchanged run shows up even if it
            // is none of those looked at below.
            EXPECT_EQ(f, base);
            break;
        case Look::Added:
            EXPECT_EQ(f.background().color(), NRPaleBlue());
            EXPECT_EQ(f.underlineStyle(), QTextCharFormat::SingleUnderline);
            EXPECT_EQ(f.underlineColor(), NRBlue());
            EXPECT_FALSE(f.fontStrikeOut());
            EXPECT_EQ(f.foreground(), base.foreground());
            break;
        case Look::Removed:
            EXPECT_EQ(f.foreground().color(), NRRed());
            EXPECT_TRUE(f.fontStrikeOut());
            // QTextCharFormat has a colour for its underline but none for its strike-out, so that
            // colour travels in a custom property and is read back with colorProperty().
            EXPECT_EQ(f.colorProperty(NRStrikeColorProperty), NRRed());
            EXPECT_EQ(f.underlineStyle(), QTextCharFormat::NoUnderline);
            // Asks for the property itself, because background() returns an empty brush when
            // nothing is set and reading its colour would not tell the two apart.
            EXPECT_FALSE(f.hasProperty(QTextFormat::BackgroundBrush));
            break;
        }
    }
}

} // namespace

TEST(NRRenderOps, MarksOnAndOff)
{
    QTextCharFormat base;
    // Values unlike the defaults, so a mark that started from a fresh format and lost the base
    // would be noticed.
    base.setFontPointSize(13);
    base.setForeground(QColor(10, 20, 30));
    const Look P = Look::Plain, A = Look::Added, R = Look::Removed;
    struct Case {
        const char *name;
        QList<NROp> ops;
        std::vector<MarkRun> marked;
        // With marks on, a removed stretch without a replacement stays visible, so the marked runs
        // can hold more text than this string: "the the cat" against "the cat".
        QString unmarked;
        int changes;
    };
    const std::vector<Case> cases = {
        {"no ops", {}, {}, "", 0},
        {"kept only", ops({{0, u"All fine."}}), {{"All fine.", P, ""}}, "All fine.", 0},
        {"replacement", ops({{-1, u"teh"}, {1, u"the"}, {0, u" cat"}}),
         {{"the", A, "was: teh"}, {" cat", P, ""}}, "the cat", 1},
        {"two replacements apart",
         ops({{0, u"I "}, {-1, u"has"}, {1, u"have"}, {0, u" one "}, {-1, u"a"}, {1, u"an"}, {0, u" apple."}}),
         {{"I ", P, ""}, {"have", A, "was: has"}, {" one ", P, ""}, {"an", A, "was: a"}, {" apple.", P, ""}},
         "I have one an apple.", 2},
        {"two replacements side by side are one change",
         ops({{0, u"I "}, {-1, u"has"}, {1, u"have"}, {0, u" "}, {-1, u"a"}, {1, u"an"}, {0, u" apple."}}),
         {{"I ", P, ""}, {"have an", A, "was: has a"}, {" apple.", P, ""}}, "I have an apple.", 1},
        {"one word split in two is one change",
         ops({{0, u"I have "}, {-1, u"alot"}, {1, u"a"}, {0, u" "}, {1, u"lot "}, {0, u"of it."}}),
         {{"I have ", P, ""}, {"a lot ", A, "was: alot"}, {"of it.", P, ""}}, "I have a lot of it.", 1},
        {"punctuation between is inside the change",
         ops({{0, u"Hello"}, {-1, u" "}, {0, u","}, {1, u" "}, {0, u"world"}}),
         {{"Hello", P, ""}, {", ", A, "was: ,"}, {"world", P, ""}}, "Hello, world", 1},
        {"removals around a space show removed",
         ops({{0, u"I "}, {-1, u"very"}, {0, u" "}, {-1, u"much "}, {0, u"like it."}}),
         {{"I ", P, ""}, {"very much ", R, "removed"}, {"like it.", P, ""}}, "I  like it.", 1},
        {"pure removal", ops({{0, u"the "}, {-1, u"the "}, {0, u"cat"}}),
         {{"the ", P, ""}, {"the ", R, "removed"}, {"cat", P, ""}}, "the cat", 1},
        {"pure addition", ops({{1, u"very "}}), {{"very ", A, "added"}}, "very ", 1},
        {"removed white space told as it was", ops({{-1, u"  "}, {1, u" "}}), {{" ", A, "was:   "}}, " ", 1},
        {"alternating run is one change", ops({{-1, u"a"}, {1, u"b"}, {-1, u"c"}, {1, u"d"}, {0, u"."}}),
         {{"bd", A, "was: ac"}, {".", P, ""}}, "bd.", 1},
        {"addition before removal in one run", ops({{1, u"x"}, {-1, u"y"}}), {{"x", A, "was: y"}}, "x", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a count no rendering gives, so a call that failed to write the result can't
        // pass, not even where 0 is expected.
        int changes = -1;
        const NRStyledText marked = NRRenderOps(c.ops, true, base, &changes);
        EXPECT_EQ(changes, c.changes);
        expectRuns(marked, c.marked, base);

        int plainChanges = -1;
        const NRStyledText plain = NRRenderOps(c.ops, false, base, &plainChanges);
        EXPECT_EQ(plainChanges, c.changes) << "the count ignores the marks switch";
        EXPECT_EQ(plain.toPlainText(), c.unmarked);
        for (const NRStyledRun &run : plain.runs())
            EXPECT_EQ(run.format, base);
    }
    NRRenderOps(ops({{1, u"x"}}), true, base, nullptr); // no count wanted
}

TEST(NRRenderOps, TextViewTakesItAsItIs)
{
    QTextCharFormat base;
    base.setFontPointSize(11);
    QTextDocument doc;
    QTextCursor cursor(&doc);
    NRRenderOps(diffOf("I has a apple.", "I have an apple."), true, base, nullptr).insertInto(cursor);
    EXPECT_EQ(doc.toPlainText(), "I have an apple.");
    // charFormat() describes the character before the cursor: position 4 is the "a" of "have", and
    // position 1 further down is the unchanged "I".
    QTextCursor probe(&doc);
    probe.setPosition(4); // inside "have an", one change
    EXPECT_EQ(probe.charFormat().toolTip(), "was: has a");
    EXPECT_EQ(probe.charFormat().underlineColor(), NRBlue());
    probe.setPosition(1);
    EXPECT_TRUE(probe.charFormat().toolTip().isEmpty());
}

// ---------------------------------------------------------------------------------------
// Bad input and randomised properties

namespace {

QList<QString> badInputs()
{
    // A string literal can't name half a surrogate pair, so lone and reversed halves are put
    // together from single QChars.
    const QChar high(0xD800), low(0xDC00);
    QString huge;
    huge.reserve(60000);
    const QString words = S(u"Word  don't\n\n\ta\u2028b\r\n\u6f22\u3000c\n \n");
    while (huge.size() < 60000)
        huge += words;
    // The loop overshoots by part of a copy; the cut makes the length exactly 60000. As a token
    // has at least one code unit, no input here has more tokens than the 60000 that NRDiff accepts
    // when the other side is empty.
    huge.truncate(60000);
    return {
        QString(),
        QString(high),
        QString(low),
        QString(low) + high,
        QStringLiteral("a\n\n") + high + QStringLiteral("\n\n") + low,
        QString(QChar(0)),
        QStringLiteral("a") + QChar(0) + QStringLiteral("\n\n") + QChar(0) + QStringLiteral("b"),
        S(u"\r"),
        S(u"One\r\n\r\nTwo\r\n"),
        S(u"\u2028\u2029\u2028"),
        S(u"\ufffc\n\n\ufffc"),
        S(u"\"\u201c\u201d\""),
        S(u"```\n```"),
        S(u"<think>"),
        huge,
        repeated(S(u"\n"), 60000),
        repeated(S(u" "), 60000),
        repeated(S(u"\u6f22"), 60000),
        repeated(QString(high), 60000),
        repeated(QString(high) + low, 30000),
    };
}

} // namespace

TEST(BadInput, EveryFunctionCopes)
{
    QTextCharFormat base;
    for (const QString &text : badInputs()) {
        SCOPED_TRACE(text.left(20).toStdString());
        const auto pieces = NRSplitParas(text);
        expectSplitInvariants(text, pieces);
        for (const NRPara &p : pieces) {
            if (p.isCheckable()) {
                EXPECT_FALSE(trimmed(p.text()).isEmpty());
            }
        }

        const QStringList tokens = NRTokens(text);
        EXPECT_EQ(tokens.join(QString()), text);
        for (const QString &t : tokens)
            EXPECT_FALSE(t.isEmpty());

        const QString prompt = NRSystemPrompt(text);
        EXPECT_TRUE(prompt.startsWith(QString::fromLatin1(NRSystemText)));
        // The longest prompt: 980 for the instruction, 2 line feeds, 210 for the text that
        // introduces the author's own instructions, 1 line feed and at most 2000 of those, 3193 in
        // all.
        EXPECT_LE(prompt.size(), 980 + 2 + 210 + 1 + 2000);
        EXPECT_TRUE(NRAsk(text).contains(text));

        const QString tidy = NRTidy(text, text);
        // A null result means nothing usable, so an empty string that is not null would fit
        // neither outcome.
        EXPECT_TRUE(tidy.isNull() || !tidy.isEmpty());
        NRTidy(QStringLiteral("x"), text);
        NRTidy(text, QStringLiteral("y"));

        // Against a shortened copy: either a diff that gives both texts back, or too large.
        const QString other = text.left(text.size() / 2) + QStringLiteral(" extra");
        const QStringList otherTokens = NRTokens(other);
        const auto diff = NRDiff(tokens, otherTokens);
        if (diff) {
            expectDiffInvariants(tokens, otherTokens, *diff);
            int changes = -1;
            const NRStyledText shown = NRRenderOps(*diff, false, base, &changes);
            EXPECT_EQ(shown.toPlainText(), other);
            EXPECT_GE(changes, 0);
        }
    }
}

TEST(Properties, RandomSplitsJoinBack)
{
    // Fixed seed: the same texts on every run.
    std::mt19937 rng(20240611);
    // Line feeds have 3 of the 20 places and spaces 2, so blank lines come up often. The surrogate
    // halves are separate entries and can land alone, reversed or as a proper pair.
    const QList<QString> alphabet = {
        "\n", "\n", "\n", " ", " ", "\t", "\r", "a", "b", "Word", ".", "\"",
        QString(QChar(0xD800)), QString(QChar(0xDC00)), QString(QChar(0)), S(u"\u2028"), S(u"\ufffc"),
        S(u"\u00a0"), S(u"\u6f22"), S(u"\f"),
    };
    std::uniform_int_distribution<int> pick(0, int(alphabet.size()) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    for (int round = 0; round < 3000; ++round) {
        QString text;
        for (int k = length(rng); k > 0; --k)
            text += alphabet[pick(rng)];
        SCOPED_TRACE(round);
        expectSplitInvariants(text, NRSplitParas(text));
        // One failing text is enough; without the break thousands of rounds could each add their
        // own report.
        if (HasFailure())
            break;
    }
}

TEST(Properties, RandomDiffsGiveBothTextsBack)
{
    std::mt19937 rng(7);
    const QStringList vocabulary = {"the", "cat", "sat", " ", " ", " ", "  ", ",", ".", "on",
                                    "mat", "\n", S(u"\u6f22"), "don't", "a"};
    std::uniform_int_distribution<int> word(0, int(vocabulary.size()) - 1);
    std::uniform_int_distribution<int> length(0, 60);
    std::uniform_int_distribution<int> edits(0, 6);
    for (int round = 0; round < 2000; ++round) {
        QString first;
        for (int k = length(rng); k > 0; --k)
            first += vocabulary[word(rng)];
        // The second text is the first with a few words replaced, dropped or inserted, the
        // way a correction differs from its paragraph; now and then a wholly new text.
        QStringList tokens = NRTokens(first);
        if (round % 10 == 0) {
            tokens.clear();
            for (int k = length(rng); k > 0; --k)
                tokens << vocabulary[word(rng)];
        }
        for (int e = edits(rng); e > 0; --e) {
            // An empty list gets 0, which avoids a remainder by zero and is still a valid place to
            // insert.
            const int at = tokens.isEmpty() ? 0 : int(rng() % tokens.size());
            switch (rng() % 3) {
            case 0:
                if (!tokens.isEmpty())
                    tokens[at] = vocabulary[word(rng)];
                break;
            case 1:
                if (!tokens.isEmpty())
                    tokens.removeAt(at);
                break;
            default:
                tokens.insert(at, vocabulary[word(rng)]);
            }
        }
        const QString second = tokens.join(QString());
        // Split again from the joined text, because edits can fuse neighbours: dropping the " "
        // between "cat" and "sat" leaves "catsat", a single token.
        const QStringList a = NRTokens(first), b = NRTokens(second);
        SCOPED_TRACE(first.toStdString() + " | " + second.toStdString());
        const auto ops = NRDiff(a, b);
        // At most 60 tokens against 66, or 3960 pairs, so the size limit can't be the reason for a
        // missing result.
        ASSERT_TRUE(ops.has_value());
        expectDiffInvariants(a, b, *ops);
        // Giving both texts back isn't enough, as removing everything and adding everything would
        // do that too. This pins the alignment itself and how ties are broken.
        EXPECT_EQ(describe(*ops), referenceDiff(a, b));
        if (a == b) {
            EXPECT_LE(ops->size(), 1);
        }
        if (HasFailure())
            break;
    }
}

TEST(Properties, LongListsAlignAsTheCellByCellTable)
{
    // Few distinct tokens and hundreds of them: many equal pairs, ties everywhere, and
    // tables many 64-column words wide, where carries run from word to word.
    std::mt19937 rng(11);
    const QStringList vocabulary = {"a", "b", " ", "c"};
    for (int round = 0; round < 60; ++round) {
        // Up to 200 tokens in the first 30 rounds, then up to 700, which is 11 words of 64 columns
        // and, at 490,000 pairs, below the size limit.
        std::uniform_int_distribution<int> length(0, round < 30 ? 200 : 700);
        std::uniform_int_distribution<int> word(0, 1 + round % 3);
        // Tokens go in unjoined: through NRTokens two neighbouring "a" would become one token "aa"
        // and the lists would lose many of their ties.
        QStringList a, b;
        for (int k = length(rng); k > 0; --k)
            a << vocabulary[word(rng)];
        for (int k = length(rng); k > 0; --k)
            b << vocabulary[word(rng)];
        SCOPED_TRACE(round);
        const auto ops = NRDiff(a, b);
        ASSERT_TRUE(ops.has_value());
        expectDiffInvariants(a, b, *ops);
        EXPECT_EQ(describe(*ops), referenceDiff(a, b));
        if (HasFailure())
            break;
    }
}
