#pragma once
// The proofreading text engine: cutting a draft into paragraphs, the two prompts sent to
// the model, tidying the model's answer, the word diff and the change marks drawn from it.
// Every function takes any QString (lone surrogates, NUL, CR, huge texts) without failing;
// positions and lengths are UTF-16 code units. Plain functions with no state but read-only
// character tables, safe on any thread. No widgets: the styled text is QtGui formats only.
#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextCharFormat>

#include <optional>

class QTextCursor;

// ---------------------------------------------------------------------------------------
// Paragraphs

// A paragraph longer than this many UTF-16 code units is never sent to the model: it is
// left as written and said to be too long, while the rest of its text is checked.
inline constexpr qsizetype NRMaxParagraph = 20000;

// One piece of a split text: a paragraph, or the blank-line separator between two.
// Immutable once made; copies share the text.
class NRPara {
public:
    NRPara() = default;
    // A piece holding a copy of t; s is true for a separator.
    static NRPara para(const QString &t, bool s);

    const QString &text() const { return paraText; }
    bool isSep() const { return sep; }
    // True for a paragraph piece with something besides white space; never for a separator.
    bool isCheckable() const;
    // True for a checkable paragraph longer than NRMaxParagraph: never checked.
    bool isTooLong() const { return !sep && paraText.size() > NRMaxParagraph && isCheckable(); }

    bool operator==(const NRPara &o) const { return sep == o.sep && paraText == o.paraText; }

private:
    QString paraText;
    bool sep = false;
};

// Cuts text into paragraph, separator, paragraph, ... pieces whose texts join back into the
// text exactly. Always at least one piece; the empty text gives one empty paragraph.
// Only U+000A breaks lines: a run of two or more line feeds, with only spaces and tabs
// between them, is a separator.
QList<NRPara> NRSplitParas(const QString &text);

// True when text, split as above, holds a paragraph piece exactly equal to para
// (code-unit comparison, separators skipped). The empty para matches an empty first or
// last piece.
bool NRHasPara(const QString &text, const QString &para);
// Where the first such piece starts, or -1 when there is none.
qsizetype NRFindPara(const QString &text, const QString &para);
// True when units [at, at + para.size()) of text are a paragraph piece equal to para, as
// NRSplitParas cuts text. Reads only that piece and the blank runs at its ends: it tells
// whether a paragraph is still where it stood after an edit without a pass over the text.
bool NRIsParaAt(QStringView text, QStringView para, qsizetype at);

// One edit of a text: units [at, at + removed) became added units; at < 0 when not known.
struct NRTextEdit {
    qsizetype at = -1;
    qsizetype removed = 0;
    qsizetype added = 0;
};

// s without leading and trailing white space and line breaks (QChar::isSpace per code
// unit: Unicode spaces, tabs, LF, CR, U+2028/9, U+0085). The empty string stays empty.
QString trimmed(const QString &s);
// True when trimmed(s) is empty; reads only as far as the first unit that is not blank.
bool NRIsBlank(QStringView s);

// The words of s: runs of letters, digits and marks, an apostrophe between two letters
// staying inside its word ("don't" is one). 0 for empty text or text without letters.
qsizetype NRWordCount(const QString &s);

// ---------------------------------------------------------------------------------------
// Common ends

// What two sequences share at their ends: the length of their longest common prefix, and
// that of the longest common suffix of what follows it (the two never overlap), so that
// [prefix, size - suffix) of each is the smallest stretch in which they differ.
struct NRCommonEnds {
    qsizetype prefix = 0;
    qsizetype suffix = 0;
};

// The common ends of a and b: strings, string views, lists or vectors (anything with size()
// and operator[]), elements compared with same. An empty sequence on either side gives
// {0, 0}; two equal sequences give their whole length as the prefix and 0 as the suffix.
template <class A, class B, class Same>
NRCommonEnds NRCommonEndsOf(const A &a, const B &b, Same same)
{
    const qsizetype na = qsizetype(a.size()), nb = qsizetype(b.size());
    const qsizetype n = na < nb ? na : nb;
    NRCommonEnds ends;
    while (ends.prefix < n && same(a[ends.prefix], b[ends.prefix]))
        ++ends.prefix;
    while (ends.suffix < n - ends.prefix && same(a[na - 1 - ends.suffix], b[nb - 1 - ends.suffix]))
        ++ends.suffix;
    return ends;
}

// The same with the elements' own ==.
template <class A, class B>
NRCommonEnds NRCommonEndsOf(const A &a, const B &b)
{
    return NRCommonEndsOf(a, b, [](const auto &x, const auto &y) { return x == y; });
}

// ---------------------------------------------------------------------------------------
// Prompts

// The copy editor's instruction, and the preamble before the author's own instructions.
extern const char NRSystemText[];
extern const char NROwnText[];

// The system message: the copy editor's instruction, followed by the author's own
// instructions (trimmed, at most 2000 code units, cut back to a character boundary so a
// surrogate pair is never split) when there are any. A null or blank ownPrompt gives the
// instruction alone.
QString NRSystemPrompt(const QString &ownPrompt);

// The user message carrying one paragraph, untouched: "Passage:\n<para>\nCorrected:".
QString NRAsk(const QString &para);

// ---------------------------------------------------------------------------------------
// Answer tidying

// Reduces the model's whole answer to the corrected paragraph (drops a code fence, a closed
// reasoning block, one "Corrected:" label, quotation marks the paragraph does not have) and
// gives it the leading and trailing white space of orig, the paragraph as sent.
// Answers a null QString when nothing usable is left; a non-null answer is never empty.
QString NRTidy(const QString &orig, const QString &fixed);

// ---------------------------------------------------------------------------------------
// Word diff

// One run of a word diff: text the correction removed, kept, or added. Immutable.
class NROp {
public:
    enum Kind : qint32 { Removed = -1, Kept = 0, Added = 1 };

    NROp() = default;
    // An op of kind k (-1 removed, 0 kept, 1 added) holding a copy of t.
    static NROp op(qint32 k, const QString &t);

    qint32 kind() const { return opKind; }
    const QString &text() const { return opText; }

    bool operator==(const NROp &o) const { return opKind == o.opKind && opText == o.opText; }

private:
    qint32 opKind = Kept;
    QString opText;
};

// Cuts s into tokens: runs of white space, words (letters, marks, digits, _ ' U+2019),
// single CJK characters, and single other characters (punctuation, symbols, emoji, a lone
// surrogate). The tokens join back into s; the empty string gives an empty list.
QStringList NRTokens(const QString &s);

// Aligns two token lists (the paragraph's, then the correction's) by their longest common
// subsequence and answers the kept, removed and added runs in text order: kept + removed
// texts give a, kept + added give b, no two neighbours share a kind, no op is empty.
// Two empty lists give an empty list. Answers nullopt, with a reason in *error when error
// is not null, when the differing middle parts are too large to compare (more than
// 4,000,000 token pairs, or more than 60,000 tokens on one side) or the table cannot be
// allocated.
std::optional<QList<NROp>> NRDiff(const QStringList &a, const QStringList &b,
                                  QString *error = nullptr);

// ---------------------------------------------------------------------------------------
// Change marks

// The colours of the marks: blue underline of added text, its pale blue background, the
// red of removed text. Each call answers a new colour.
QColor NRBlue();
QColor NRPaleBlue();
QColor NRRed();

// Qt draws a strike-through line in the text's own colour; the colour meant for the line is
// kept in the format under this property as well, for a view that draws its own.
inline constexpr int NRStrikeColorProperty = QTextFormat::UserProperty + 1;

// Styled text a Qt text view takes as it is: runs of text, each with its character format
// (background, underline style and colour, strike-through, foreground, tooltip).
struct NRStyledRun {
    QString text;
    QTextCharFormat format;
};

class NRStyledText {
public:
    // Appends text in format; empty text adds nothing. A run in the same format as the last
    // one extends it.
    void append(const QString &text, const QTextCharFormat &format);
    const QList<NRStyledRun> &runs() const { return styledRuns; }
    bool isEmpty() const { return styledRuns.isEmpty(); }
    // The visible characters, runs joined.
    QString toPlainText() const;
    // Inserts every run at the cursor with its format (line feeds become block breaks).
    void insertInto(QTextCursor &cursor) const;

private:
    QList<NRStyledRun> styledRuns;
};

// Whether ops[k] is kept text inside a change rather than between two: a kept op that
// holds no letter or digit (spaces, punctuation) with changed ops on both sides. A change
// is everything between two kept words, so one word replaced by several ("alot" by
// "a lot") is one change, never two halves. False for other ops and out of range.
bool NRKeptInsideChange(const QList<NROp> &ops, qsizetype k);

// Turns the diff of one paragraph into styled text. Kept text gets base. Each change (a run
// of non-kept ops with the kept text inside it, NRKeptInsideChange) counts once; with marks
// on, its added text (kept text inside it included) is shown pale blue with a blue
// underline and the tooltip "was: <removed>" (or "added"; the removed text trimmed when kept
// text is inside the change), and a change that only removes
// shows the removed text red and struck through with the tooltip "removed"; with marks off
// only the added text is shown, in base. *changes (when not null) gets the count.
// An empty list gives empty text and a count of 0.
NRStyledText NRRenderOps(const QList<NROp> &ops, bool marks, const QTextCharFormat &base,
                         int *changes);
