// The proofreading text engine: paragraphs, prompts, answer tidying, tokens and the word diff.
#include "nrtext_fixture.h"


// ---------------------------------------------------------------------------------------
// Paragraphs

TEST(NRSplitParas, TableOfCuts)
{
    struct Case {
        const char *name;
        const char16_t *text;
        std::vector<const char16_t *> pieces;
    };
    // A separator runs from a line feed to the last line feed that follows it across nothing but
    // spaces and tabs. In "One\n \t\n  Two" it is "\n \t\n", and the two spaces after it are the
    // indentation of "Two". Blanks before the first line feed stay with the paragraph before.
    // Another character ends the search: in "One\r\n\r\nTwo" the CR after the first line feed
    // does, so the text is a single paragraph. Without a second line feed, as in "One\n   ", there
    // is no cut.
    const std::vector<Case> cases = {
        {"empty text", u"", {u""}},
        {"single line feed stays inside", u"One\nTwo", {u"One\nTwo"}},
        {"blank line", u"One\n\nTwo", {u"One", u"\n\n", u"Two"}},
        {"blanks inside the separator, indentation after it", u"One\n \t\n  Two",
         {u"One", u"\n \t\n", u"  Two"}},
        {"four line feeds", u"One\n\n\n\nTwo", {u"One", u"\n\n\n\n", u"Two"}},
        {"trailing blanks stay with the paragraph", u"One  \n\nTwo", {u"One  ", u"\n\n", u"Two"}},
        {"ends in a blank line", u"One\n\n", {u"One", u"\n\n", u""}},
        {"starts with a blank line", u"\n\nOne", {u"", u"\n\n", u"One"}},
        {"final line feed", u"One\n", {u"One\n"}},
        {"CR LF never separates", u"One\r\n\r\nTwo", {u"One\r\n\r\nTwo"}},
        {"U+2028 never separates", u"One\u2028\u2028Two", {u"One\u2028\u2028Two"}},
        {"form feed ends the look-ahead", u"One\n\f\nTwo", {u"One\n\f\nTwo"}},
        {"only line feeds", u"\n\n\n", {u"", u"\n\n\n", u""}},
        {"lone line feed", u"\n", {u"\n"}},
        {"blanks after the last line feed of the text", u"One\n\n  ", {u"One", u"\n\n", u"  "}},
        {"three paragraphs", u"A\n\nB\n\n\nC", {u"A", u"\n\n", u"B", u"\n\n\n", u"C"}},
        {"line feed then spaces only", u"One\n   ", {u"One\n   "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = S(c.text);
        const auto pieces = NRSplitParas(text);
        QStringList want;
        for (const char16_t *p : c.pieces)
            want << S(p);
        EXPECT_EQ(texts(pieces), want);
        expectSplitInvariants(text, pieces);
    }
}

TEST(NRPara, Checkability)
{
    struct Case {
        const char *name;
        QString text;
        bool sep;
        bool checkable;
    };
    // A paragraph is checkable if it isn't a separator and holds at least one character that is
    // not white space. White space follows Unicode here: U+00A0 and U+2028 count, the zero-width
    // space does not. Whether a piece is a separator is set by the caller and not worked out from
    // the text.
    const std::vector<Case> cases = {
        {"empty paragraph", QString(), false, false},
        {"word with spaces around", S(u" One "), false, true},
        {"spaces and a line feed", S(u"  \n"), false, false},
        {"lone CR", S(u"\r"), false, false},
        {"no-break space", S(u"\u00a0"), false, false},
        {"line separator", S(u"\u2028"), false, false},
        {"zero-width space is not white space", S(u"\u200b"), false, true},
        {"separator never", S(u"\n\n"), true, false},
        {"separator with a letter still never", S(u"x"), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const NRPara p = NRPara::para(c.text, c.sep);
        EXPECT_EQ(p.text(), c.text);
        EXPECT_EQ(p.isSep(), c.sep);
        EXPECT_EQ(p.isCheckable(), c.checkable);
    }
}

TEST(NRPara, KeepsItsOwnCopy)
{
    QString t = QStringLiteral("One");
    const NRPara p = NRPara::para(t, false);
    // Qt strings share their data until one is written to. This write gives t data of its own; a
    // paragraph that kept just a reference to t would now read "Xne".
    t[0] = u'X';
    EXPECT_EQ(p.text(), QStringLiteral("One"));
}

TEST(NRHasPara, ExactParagraphsOnly)
{
    struct Case {
        const char *name;
        const char16_t *text;
        const char16_t *para;
        bool present;
    };
    // Looks for a whole piece that is equal, not for a substring. "One" is inside "One\nTwo", but
    // that text is one piece, so it isn't found. The empty string is present just where the split
    // leaves an empty piece, as after the final blank line of "One\n\n".
    const std::vector<Case> cases = {
        {"second paragraph", u"One\n\nTwo", u"Two", true},
        {"first paragraph", u"One\n\nTwo", u"One", true},
        {"no trimming", u"One\n\nTwo", u" Two", false},
        {"separator is not a paragraph", u"One\n\nTwo", u"\n\n", false},
        {"case matters", u"One\n\nTwo", u"two", false},
        {"line inside a paragraph", u"One\nTwo", u"One", false},
        {"whole multi-line paragraph", u"One\nTwo\n\nThree", u"One\nTwo", true},
        {"indentation belongs to the paragraph", u"One\n\n  Two", u"  Two", true},
        {"empty last piece", u"One\n\n", u"", true},
        {"empty text holds the empty paragraph", u"", u"", true},
        {"no empty piece", u"One\n\nTwo", u"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NRHasPara(S(c.text), S(c.para)), c.present);
    }
}

TEST(Trimmed, WhiteSpaceAndNewlines)
{
    struct Case {
        const char *name;
        const char16_t *in;
        const char16_t *out;
    };
    // The same Unicode view of white space as in the checkability table, taken off both ends and
    // left alone inside. U+200B and U+FEFF are format characters and stay.
    const std::vector<Case> cases = {
        {"empty", u"", u""},
        {"blanks only", u" \t\r\n", u""},
        {"both ends", u"\n  a b \t", u"a b"},
        {"unicode separators", u"\u2028\u2029\u00a0\u3000x\u0085", u"x"},
        {"zero-width space and BOM are kept", u"\u200bx\ufeff", u"\u200bx\ufeff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimmed(S(c.in)), S(c.out));
    }
}

// The smallest differing stretch of two sequences, as the window's edits, the list's rows
// and the source pane's changes find it.
TEST(NRCommonEnds, TableOfSequences)
{
    struct Case {
        const char *name;
        const char16_t *a;
        const char16_t *b;
        qsizetype prefix, suffix;
    };
    // The prefix takes as much as it can and the suffix gets what remains. For "Hello world" and
    // "Hello big world" the prefix is "Hello ", 6 long; the suffix stops at "world", 5, since the
    // space in front of it is already taken. Equal texts are therefore all prefix, with suffix 0.
    // The ends count single characters, so a CR LF pair may be parted: the middle of "a\r\nb" is
    // the "\n" alone.
    const std::vector<Case> cases = {
        {"both empty", u"", u"", 0, 0},
        {"one empty", u"abc", u"", 0, 0},
        {"equal", u"abc", u"abc", 3, 0},
        {"insert in the middle", u"Hello world", u"Hello big world", 6, 5},
        {"delete at the start", u"xabc", u"abc", 0, 3},
        {"append", u"abc", u"abcd", 3, 0},
        {"replace in the middle", u"a1b", u"a22b", 1, 1},
        // The suffix never overlaps the prefix: "aa" into "aaa" is an insert after both.
        {"repeated letters", u"aa", u"aaa", 2, 0},
        {"repeated letters, shorter", u"aaa", u"a", 1, 0},
        {"a CR LF pair split", u"a\r\nb", u"a\rb", 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const NRCommonEnds e = NRCommonEndsOf(S(c.a), S(c.b));
        EXPECT_EQ(e.prefix, c.prefix);
        EXPECT_EQ(e.suffix, c.suffix);
        // Both sides put back together from the ends and their own middles.
        const QString a = S(c.a), b = S(c.b);
        // Ends that overlapped would repeat characters here: prefix 2 and suffix 2 on "aa" would
        // give "aaaa".
        EXPECT_EQ(a.left(e.prefix) + a.mid(e.prefix, a.size() - e.prefix - e.suffix) + a.right(e.suffix), a);
        EXPECT_EQ(b.left(e.prefix), a.left(e.prefix));
        EXPECT_EQ(b.right(e.suffix), a.right(e.suffix));
    }
    // Any sequence, with any comparison: records by identity in a list and a vector.
    const auto x = std::make_shared<int>(1), y = std::make_shared<int>(1), z = std::make_shared<int>(2);
    // x and y are different objects with the same value. Compared as pointers, y stands alone in
    // the middle, with x in front and z behind. The two containers need not be of one type.
    const QList<std::shared_ptr<int>> before{x, y, z};
    const std::vector<std::shared_ptr<int>> after{x, z};
    const NRCommonEnds rows = NRCommonEndsOf(before, after);
    EXPECT_EQ(rows.prefix, 1);
    EXPECT_EQ(rows.suffix, 1);
    // By value x and y are equal, yet the second places hold 1 and 2, so the prefix still ends at
    // 1 and the numbers are the same.
    const NRCommonEnds byValue =
        NRCommonEndsOf(before, after, [](const auto &p, const auto &q) { return *p == *q; });
    EXPECT_EQ(byValue.prefix, 1);
    EXPECT_EQ(byValue.suffix, 1);
}

// ---------------------------------------------------------------------------------------
// Prompts

TEST(NRSystemPrompt, InstructionAlone)
{
    const QString system = QString::fromLatin1(NRSystemText);
    // The exact length catches an accidental edit of the instruction; the prompt size bound in the
    // bad input test adds up the same 980 and the 210 below.
    EXPECT_EQ(system.size(), 980);
    EXPECT_TRUE(system.endsWith(QStringLiteral("we don't like it there.")));
    EXPECT_EQ(system.count(u'\n'), 8);
    EXPECT_TRUE(system.contains(QStringLiteral("unchanged.\n\nExample.\nPassage: ")));
    EXPECT_EQ(QString::fromLatin1(NROwnText).size(), 210);
    // Null, empty and blank input count alike as no instructions, and the text that would
    // introduce them is left out too.
    for (const QString &own : {QString(), QStringLiteral(""), S(u"  \n\t\u2028 ")})
        EXPECT_EQ(NRSystemPrompt(own), system);
}

TEST(NRSystemPrompt, AuthorsInstructions)
{
    const QString head = QString::fromLatin1(NRSystemText) + QStringLiteral("\n\n")
        + QString::fromLatin1(NROwnText) + QStringLiteral("\n");
    const QString a2000 = repeated(QStringLiteral("a"), 2000);
    const QString b500 = repeated(QStringLiteral("b"), 500);
    const QChar high(0xD83D), low(0xDE00); // U+1F600
    // A pair straddling the cut: 1999 letters, then the pair at 1999 and 2000.
    const QString straddling = repeated(QStringLiteral("c"), 1999) + high + low + QStringLiteral("tail");
    // A lone high surrogate at the cut is no pair to protect.
    const QString loneAtCut = repeated(QStringLiteral("d"), 1999) + high + QStringLiteral("zz");
    struct Case {
        const char *name;
        QString own;
        QString appended;
    };
    // White space at the ends goes first, then the text is cut to 2000 UTF-16 units, and nothing
    // is trimmed after that, so 1999 letters and " f" keep the space. If the cut would fall inside
    // a surrogate pair, at 1999 and 2000, the whole pair goes and 1999 units remain; a pair at
    // 1998 and 1999 fits. A lone high surrogate as the last unit is kept.
    const std::vector<Case> cases = {
        {"surrounding blank lines go", S(u"\n\n  Use British spelling.  \n"), S(u"Use British spelling.")},
        {"inner line breaks stay", S(u"One.\n\nTwo."), S(u"One.\n\nTwo.")},
        {"exactly 2000 stays whole", a2000, a2000},
        {"2500 are cut to 2000", a2000 + b500, a2000},
        {"cut text is not trimmed again", repeated(QStringLiteral("e"), 1999) + QStringLiteral(" f"),
         repeated(QStringLiteral("e"), 1999) + QStringLiteral(" ")},
        {"a surrogate pair is not split", straddling, repeated(QStringLiteral("c"), 1999)},
        {"a pair ending at the cut stays", repeated(QStringLiteral("c"), 1998) + high + low + QStringLiteral("x"),
         repeated(QStringLiteral("c"), 1998) + high + low},
        {"lone surrogate at the cut", loneAtCut, repeated(QStringLiteral("d"), 1999) + high},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NRSystemPrompt(c.own), head + c.appended);
    }
}

TEST(NRAsk, CarriesTheParagraphUntouched)
{
    // The paragraph goes in as it is, with inner line breaks and indentation; an empty one still
    // leaves its line, hence the two line feeds in a row in the last check.
    EXPECT_EQ(NRAsk(S(u"Hello\nworld")), S(u"Passage:\nHello\nworld\nCorrected:"));
    EXPECT_EQ(NRAsk(S(u"   indented")), S(u"Passage:\n   indented\nCorrected:"));
    EXPECT_EQ(NRAsk(QString()), S(u"Passage:\n\nCorrected:"));
}

// ---------------------------------------------------------------------------------------
// Answer tidying

TEST(NRTidy, TableOfAnswers)
{
    struct Case {
        const char *name;
        const char16_t *orig;
        const char16_t *answer;
        const char16_t *result; // nullptr: nothing usable
    };
    // The cases fix the order of the steps. The fence is looked for before the reasoning block
    // goes, so a fence behind the block stays. The label comes after the block and the quotes
    // after the label, so a quoted "Corrected: Fine." loses its quotes and keeps the label. A step
    // isn't repeated: one label of two remains. Quotes stay if the original opens with one itself.
    // Last, the original's outer white space is put around the result: "  Hello world\n" gets back
    // its two spaces and its line feed.
    const std::vector<Case> cases = {
        {"paragraph's white space restored", u"  Hello world\n", u"Hello world", u"  Hello world\n"},
        {"answer's own white space goes", u"Hi", u"\n\n  Hi there \n", u"Hi there"},
        {"fence with a language tag", u"x", u"```text\nFixed text.\n```", u"Fixed text."},
        {"fence keeps inner lines", u"x", u"```\nOne\nTwo\n```", u"One\nTwo"},
        {"fence on one line stays", u"x", u"```Fixed```", u"```Fixed```"},
        {"fence too short", u"x", u"``````", u"``````"},
        {"upper-case reasoning block", u"x", u"<THINK>hmm</Think>\n\nThe text.", u"The text."},
        {"unclosed reasoning stays", u"x", u"<think>hmm... The text.", u"<think>hmm... The text."},
        {"fence after reasoning stays", u"x", u"<think>a</think>```\nB\n```", u"```\nB\n```"},
        {"label", u"x", u"Corrected: Fine.", u"Fine."},
        {"long label, any case", u"x", u"corrected passage: Fine.", u"Fine."},
        {"one label of two", u"x", u"Corrected: Corrected: Fine.", u"Corrected: Fine."},
        {"label after reasoning", u"x", u"<think>a</think> CORRECTED:\nFine.", u"Fine."},
        {"curly quotes go", u"Fine.", u"\u201cFine.\u201d", u"Fine."},
        {"straight quotes go", u" Fine.", u"\"Fine.\"", u" Fine."},
        {"author's straight quotes stay", u"\"Fine,\" she said", u"\"Fine.\"", u"\"Fine.\""},
        {"author's curly quotes stay", u"  \u201cFine\u201d", u"\u201cFine.\u201d", u"  \u201cFine.\u201d"},
        {"label inside quotes stays", u"x", u"\"Corrected: Fine.\"", u"Corrected: Fine."},
        {"one quote character is too short", u"x", u"\"", u"\""},
        {"CR LF becomes LF, a lone CR stays", u"x", u"One\r\nTwo\rThree", u"One\nTwo\rThree"},
        {"blank answer", u"x", u" \n\t ", nullptr},
        {"empty answer", u"x", u"", nullptr},
        {"only reasoning", u"x", u"<think>nothing</think>", nullptr},
        {"only a label", u"x", u"Corrected:", nullptr},
        {"only quotes", u"x", u"\u201c\u201d", nullptr},
        {"only a fence", u"x", u"```md\n```", nullptr},
        {"quotes around blanks are text", u"x", u"\" \"", u" "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString got = NRTidy(S(c.orig), S(c.answer));
        // EXPECT_EQ takes a null QString and an empty one as equal, so the two outcomes have to be
        // told apart with isNull().
        if (!c.result) {
            EXPECT_TRUE(got.isNull()) << got.toStdString();
        } else {
            EXPECT_FALSE(got.isNull());
            EXPECT_EQ(got, S(c.result));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Tokens

TEST(NRTokens, TableOfTokens)
{
    const QChar high(0xD83D), low(0xDE00); // U+1F600, an emoji
    const QChar extB1(0xD840), extB2(0xDC00); // U+20000, a CJK ideograph
    struct Case {
        const char *name;
        QString text;
        QStringList tokens;
    };
    // Letters, digits, combining marks, underscores and apostrophes inside a word form one token,
    // and so does a run of white space. Other characters stand alone, CJK ideographs, kana and
    // Hangul syllables among them; text written without spaces would otherwise be one long token.
    // A surrogate pair counts as one character and stays whole, while a lone half, or a pair in
    // reverse order, gives a token for each half.
    const std::vector<Case> cases = {
        {"empty", QString(), {}},
        {"sentence", S(u"I has a apple."), {"I", " ", "has", " ", "a", " ", "apple", "."}},
        {"ASCII apostrophe", S(u"don't"), {"don't"}},
        {"curly apostrophe", S(u"don\u2019t"), {S(u"don\u2019t")}},
        {"underscore joins, hyphen splits", S(u"a_b-c"), {"a_b", "-", "c"}},
        {"white space run", S(u"  "), {"  "}},
        {"line feed and space", S(u"\n x"), {"\n ", "x"}},
        {"CR LF and U+2028 are white space", S(u"a\r\n\u2028b"), {"a", S(u"\r\n\u2028"), "b"}},
        {"digits and marks", S(u"e\u0301t\u00e9 42x"), {S(u"e\u0301t\u00e9"), " ", "42x"}},
        {"four CJK characters", S(u"\u6f22\u5b57\u304b\u306a"), {S(u"\u6f22"), S(u"\u5b57"), S(u"\u304b"), S(u"\u306a")}},
        {"Latin next to CJK", S(u"abc\u6f22def"), {"abc", S(u"\u6f22"), "def"}},
        {"Hangul syllables", S(u"\ud55c\uae00"), {S(u"\ud55c"), S(u"\uae00")}},
        {"emoji is one token", QString("a") + high + low + "b", {"a", QString(high) + low, "b"}},
        {"supplementary ideograph", QString(extB1) + extB2 + "x", {QString(extB1) + extB2, "x"}},
        {"lone high surrogate", QString("ab") + high + "cd", {"ab", QString(high), "cd"}},
        {"lone low surrogate", QString("ab") + low, {"ab", QString(low)}},
        {"reversed pair is two tokens", QString(low) + high, {QString(low), QString(high)}},
        {"punctuation one by one", S(u"?!\u2014"), {"?", "!", S(u"\u2014")}},
        {"NUL and U+FFFC", QString("a") + QChar(0) + QChar(0xFFFC), {"a", QString(QChar(0)), QString(QChar(0xFFFC))}},
        {"ideographic space", S(u"\u6f22\u3000\u5b57"), {S(u"\u6f22"), S(u"\u3000"), S(u"\u5b57")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NRTokens(c.text), c.tokens);
    }
}

// ---------------------------------------------------------------------------------------
// Diff

TEST(NRDiff, TableOfDiffs)
{
    struct Case {
        const char *name;
        const char16_t *a;
        const char16_t *b;
        const char16_t *ops;
    };
    // Written in the form describe() gives. Shared ends are taken off first: "don't stop" and "do
    // not stop" share " stop", which leaves "don't" against "do", " " and "not", so the space
    // inside "do not" belongs to the addition. For "the the cat" the prefix is "the ", the suffix
    // "cat", and the second "the " is what was removed. In a replacement the removal comes before
    // the addition.
    const std::vector<Case> cases = {
        {"replaced word", u"teh cat", u"the cat", u"R[teh]A[the]K[ cat]"},
        {"two replacements", u"I has a apple.", u"I have an apple.",
         u"K[I ]R[has]A[have]K[ ]R[a]A[an]K[ apple.]"},
        {"repeated word", u"the the cat", u"the cat", u"K[the ]R[the ]K[cat]"},
        {"one word becomes two", u"don't stop", u"do not stop", u"R[don't]A[do not]K[ stop]"},
        {"tokens compare whole", u"x", u"xy", u"R[x]A[xy]"},
        {"equal texts", u"same text", u"same text", u"K[same text]"},
        {"case matters", u"Word", u"word", u"R[Word]A[word]"},
        {"added at the end", u"a b", u"a b c", u"K[a b]A[ c]"},
        {"removed at the start", u"so a b", u"a b", u"R[so ]K[a b]"},
        {"nothing in common: removals first", u"a b", u"c", u"R[a b]A[c]"},
        {"white space runs compare whole", u"a  b", u"a b", u"K[a]R[  ]A[ ]K[b]"},
        {"removed from empty", u"abc", u"", u"R[abc]"},
        {"added to empty", u"", u"abc", u"A[abc]"},
        {"CJK character by character", u"\u6f22\u5b57\u304b", u"\u6f22\u5909\u304b",
         u"K[\u6f22]R[\u5b57]A[\u5909]K[\u304b]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<NROp> got = diffOf(S(c.a), S(c.b));
        EXPECT_EQ(describe(got), S(c.ops));
        expectDiffInvariants(NRTokens(S(c.a)), NRTokens(S(c.b)), got);
    }
    // Nothing to compare is a valid diff with no ops; a result without a value means too large.
    const auto none = NRDiff(QStringList(), QStringList());
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
}

TEST(NRDiff, SizeLimits)
{
    // Numbered tokens are all different, and lists with different prefixes share none, so no pair
    // between "start" and "end" can match.
    auto numbered = [](const QString &prefix, int count) {
        QStringList out;
        out.reserve(count);
        for (int k = 0; k < count; ++k)
            out << prefix + QString::number(k);
        return out;
    };
    // Shared first and last tokens are stripped before the limit is applied.
    const QStringList a2000 = QStringList{"start"} + numbered("a", 2000) + QStringList{"end"};
    const QStringList b2000 = QStringList{"start"} + numbered("b", 2000) + QStringList{"end"};
    // Without the shared ends this is 2000 times 2001, or 4,002,000 pairs, just above the
    // 4,000,000 that still pass.
    const QStringList b2001 = QStringList{"start"} + numbered("b", 2001) + QStringList{"end"};

    const auto full = NRDiff(a2000, b2000);
    ASSERT_TRUE(full.has_value()) << "exactly 4,000,000 pairs are compared";
    ASSERT_EQ(full->size(), 4);
    EXPECT_EQ(describe({full->at(0)}), "K[start]");
    EXPECT_EQ(full->at(1).kind(), NROp::Removed);
    EXPECT_EQ(full->at(2).kind(), NROp::Added);
    EXPECT_EQ(describe({full->at(3)}), "K[end]");

    QString why;
    // Too large in both orders, and the reason is optional: the second call passes no string for
    // it.
    EXPECT_FALSE(NRDiff(b2001, a2000, &why).has_value());
    EXPECT_FALSE(why.isEmpty());
    EXPECT_FALSE(NRDiff(a2000, b2001).has_value());

    // With one side empty there are no pairs, so the product can't refuse such a list; a separate
    // limit on the number of tokens does, between 60000 and 60001.
    const QStringList many = numbered("w", 60000);
    const auto removed = NRDiff(many, QStringList());
    ASSERT_TRUE(removed.has_value());
    ASSERT_EQ(removed->size(), 1);
    EXPECT_EQ(removed->at(0).kind(), NROp::Removed);
    EXPECT_EQ(removed->at(0).text(), many.join(QString()));
    const auto added = NRDiff(QStringList(), many);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->size(), 1);

    const QStringList tooMany = numbered("w", 60001);
    EXPECT_FALSE(NRDiff(tooMany, QStringList()).has_value());
    EXPECT_FALSE(NRDiff(QStringList(), tooMany).has_value());
    // Equal long lists are all prefix: no table at all.
    const auto same = NRDiff(tooMany, tooMany);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->size(), 1);
}

TEST(NRDiff, EmptyTokensAddNoOps)
{
    // Token lists from elsewhere may hold empty strings; the result still has no empty op.
    const auto got = NRDiff({"a", "", "b"}, {"a", "c", "", "b"});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(describe(*got), "K[a]A[c]K[b]");
}
