#pragma once
// A draft's text against the cache of corrected paragraphs: how many of its paragraphs are
// checked or still pending, the text as it reads once corrected, the word diffs the checked
// pane draws (kept by paragraph), and the single changes a user accepts or rejects one at a
// time. Plain functions over a lookup of corrections the caller passes in; no widgets, no
// state of their own.
#include "NRText.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// The cached correction of a paragraph, or a null QString when there is none (the store's
// fixedFor, in the program).
using NRFixedFor = std::function<QString(const QString &para)>;

// ---------------------------------------------------------------------------------------
// Counts and the corrected text

// The checkable paragraphs of text without a correction / with one. A null or empty text
// has none (0).
int NRPendingCount(const QString &text, const NRFixedFor &fixedFor);
int NRCheckedCount(const QString &text, const NRFixedFor &fixedFor);

// text with every checkable paragraph that has a correction replaced by it; separators and
// every other paragraph come out exactly as they are. A null text gives "" (not null).
QString NRCorrectedText(const QString &text, const NRFixedFor &fixedFor);

// ---------------------------------------------------------------------------------------
// Diffs kept by paragraph

// Word diffs of paragraphs against their corrections, by the paragraph's exact text: the
// ops, or nullopt where the diff was too large to compute.
using NRDiffCache = QHash<QString, std::optional<QList<NROp>>>;
// A cache that would hold more entries than this is emptied whole.
inline constexpr int NRDiffCacheLimit = 2500;

// The diff of para against its correction fixed, through cache: an entry whose kept and
// added texts give fixed back is used (a nullopt entry as well: that diff is not tried
// again); otherwise the diff is made (a single kept op when para equals fixed; NRDiff of
// both token lists else, nullopt when too large) and stored, emptying the cache first when
// it is full. Empty texts are diffed like any other.
std::optional<QList<NROp>> NRCachedDiff(NRDiffCache &cache, const QString &para, const QString &fixed);

// ---------------------------------------------------------------------------------------
// Single changes

// One change of a draft: everything between two kept words of a paragraph that has a
// correction (a maximal run of diff ops that are not kept, with the kept spaces and
// punctuation inside it, NRKeptInsideChange). Positions are UTF-16 code units unless said
// otherwise.
struct NRChange {
    int piece = -1;            // index of its paragraph among the text's split pieces
    qsizetype paraStart = 0;   // where that paragraph starts in the text
    QString para;              // the paragraph as written
    QString fixed;             // its cached correction
    int occurrence = 0;        // earlier checkable pieces of the text with the very same text
    int index = 0;             // the change's number within the paragraph, from 0
    qsizetype at = 0;          // where its removed text starts in para
    qsizetype fixedAt = 0;     // where its added text starts in fixed
    QString removed;           // the text of para it spans (may be empty)
    QString added;             // the text of fixed it puts there (may be empty)
    // Where its mark stands in the paragraph as NRRenderOps draws it, in text-document
    // positions (a CR LF is one): the added words, or with marks on the struck-through
    // removed ones of a change that only removes.
    qsizetype markAt = 0;
    qsizetype markLength = 0;
    // Where a view shows the mark in its whole document; -1 until a view places it.
    qsizetype paneAt = -1;
    qsizetype paneLength = 0;
};

// The diff a paragraph's changes come from (NRCachedDiff over a cache, in the program);
// nullopt when it is too large, which leaves that paragraph without changes.
using NRDiffOf = std::function<std::optional<QList<NROp>>(const QString &para, const QString &fixed)>;

// The changes of text in text order, their marks placed as drawn with marks on or off. A
// blank text (white space only) and a text without corrections have none.
QList<NRChange> NRChangesOf(const QString &text, const NRFixedFor &fixedFor, const NRDiffOf &diffOf,
                            bool marks);

// The paragraph as written with change c taken (its removed words replaced by its added
// ones), and the correction with c undone (its added words replaced by the removed ones).
QString NRParaWithChange(const NRChange &c);
QString NRFixedWithoutChange(const NRChange &c);

// Whether a paragraph and its correction after acting on change c (para and fixed: what the
// accept or reject left) still hold exactly the other changes of c's paragraph, each whole.
// False when the step left text the correction no longer matches, such as half of a change:
// that paragraph is to be checked again, not kept as reviewed.
bool NRReviewLeavesTheOtherChanges(const NRChange &c, const QString &para, const QString &fixed,
                                   const NRDiffOf &diffOf);

// Characters s takes in a text document, where a CR LF is one block break.
qsizetype NRDocumentLength(const QString &s);
