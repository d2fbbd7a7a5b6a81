#pragma once
// The checked pane under the draft: the shown draft as it will read once corrected, every
// checked paragraph with its changes marked (or plain with marks off), every paragraph still
// waiting in grey, a paragraph too long to check in grey under a note that says so, and the answer of the check in flight streaming in behind a blue caret.
// Hovering a marked change shows what it replaced; the current change of a review is
// highlighted, and a right click on a change offers to accept or reject it.
//
// A render rebuilds only the paragraphs that changed since the last one and keeps the
// scroll position; streamed text is written in place. The pane keeps the word diffs it drew
// by paragraph. Main thread only.
#include "NRCorrections.h"

#include <QList>
#include <QPair>
#include <QRectF>
#include <QString>
#include <QTextEdit>

#include <functional>
#include <optional>
#include <limits>

class NRStore;

// A run of characters of a pane (UTF-16 code units); location NRNotFound when not shown.
inline constexpr qsizetype NRNotFound = -1;
struct NRRange {
    qsizetype location = NRNotFound;
    qsizetype length = 0;
};

// Which change a review command means, told by what it applies to rather than by where it
// stood, so that after any edit it is found again or is gone.
struct NRChangeRef {
    QString draftId;           // null: none
    QString para;
    QString fixed;
    int occurrence = 0;
    int index = 0;
    int piece = -1;            // where it was last seen (only to choose the next one)
    bool operator==(const NRChangeRef &o) const = default;
};

class NRCheckedPane : public QTextEdit {
    Q_OBJECT
public:
    // Marked runs beyond this many get no tooltip.
    static constexpr int tipsLimit = 400;

    // What the pane shows.
    struct Content {
        QString draftId;        // the shown draft; null when none is shown
        QString text;           // its text as written
        QString streamingPara;  // the paragraph a check of it is in flight for; null: none
        QString partial;        // that check's answer so far
        // The one edit that made text of the text of the last render, when known: the
        // units [editAt, editAt + removed) of that text became added units. A keystroke
        // then costs the paragraphs around it, not the draft. editAt < 0: not known (the
        // whole text is looked at, as after a change of the corrections).
        qsizetype editAt = -1;
        qsizetype removed = 0;
        qsizetype added = 0;
    };
    // What a render found in the shown text.
    struct Counts {
        int done = 0;           // checkable paragraphs with a correction
        int pending = 0;        // checkable paragraphs without one, the streaming one included
        int tooLong = 0;        // paragraphs too long to check (NRMaxParagraph), left as written
        int changes = 0;        // the changes the corrections make
        bool plain = false;     // some correction is shown without marks (diff too large)
    };

    // An empty pane at frame (0, 0, 100, 100) in parent, reading corrections and the marks
    // switch from store (which must outlive it).
    NRCheckedPane(NRStore *store, QWidget *parent);

    // Shows content: the placeholder "The checked version appears here as you type." in
    // grey for a blank text, else its pieces (only those that differ from what is shown
    // are drawn anew); the scroll position stays, the tooltips and the current change's
    // highlight follow. Answers what it counted.
    Counts render(const Content &content);
    // Draws the text at percent from now on (the window's zoom, see NRZoomPane): laid out
    // anew, the tooltips placed where the marks now are; what the pane shows stays.
    void zoomTo(int percent);
    // Writes partial (the whole answer so far) in place of the streamed text before the
    // caret; false, changing nothing, when the pane does not show a stream (render then).
    bool stream(const QString &partial);
    // Forgets the diffs it drew: all of them (settings changed), or the paragraph's (its
    // correction changed).
    void forgetDiffs();
    void forgetDiff(const QString &para);
    // The diff the pane draws for para against fixed (see NRCachedDiff).
    std::optional<QList<NROp>> diffOf(const QString &para, const QString &fixed);

    // A paragraph or a separator as the pane shows it: units [at, at + units) of the shown
    // text, positions [start, start + length) of the pane.
    struct Span {
        qsizetype at = 0;
        qsizetype units = 0;
        int start = 0;
        int length = 0;
    };
    // The piece holding a unit of the shown text, or the one at a position of the pane;
    // nullopt when the pane shows no text.
    std::optional<Span> spanOfUnit(qsizetype unit) const;
    std::optional<Span> spanAtPosition(int position) const;

    // ---- Tooltips ---------------------------------------------------------------------------

    // Registers a rectangle (document coordinates) for each marked run, at most tipsLimit.
    // A render or a zoom only notes that the marks moved: the rectangles are placed when
    // first asked for (a hover, tips), so that a keystroke in a long draft does not lay out
    // the blocks down to the last marked run.
    void placeTips();
    // The tooltip at a point of the viewport, or a null QString.
    QString stringForToolTip(const QPoint &viewportPoint);
    // The rectangles and texts of the marked runs, placed first when the marks moved.
    const QList<QPair<QRectF, QString>> &tips();
    // The streamed text's place, or (NRNotFound, 0).
    const NRRange &streamRange() const { return streamAt; }

    // ---- The one-change review ---------------------------------------------------------------

    // The changes of the shown draft in text order, placed in the pane (none without a
    // draft, for a paragraph without a correction, or one whose diff is too large to mark).
    QList<NRChange> changes();
    // The index in list of the change ref names, or -1 when it is no longer there or ref
    // is of another draft.
    int changeIndex(const QList<NRChange> &list, const NRChangeRef &ref) const;
    // The ref that names c in the shown draft.
    NRChangeRef refOf(const NRChange &c) const;
    // The current change (draftId null: none).
    const NRChangeRef &currentChange() const { return review; }
    // Makes c current and highlights it.
    void setCurrentChange(const NRChange &c);
    // No change is current; the highlight goes with the next markCurrentChange.
    void clearCurrentChange() { review = NRChangeRef(); }
    // Highlights the current change, or forgets it once it is gone.
    void markCurrentChange();
    // The current change as changes() lists it, found from the shown pieces and its own
    // paragraph alone (typing during a review does not work out every change of a long
    // draft); nullopt when there is none or it is gone.
    std::optional<NRChange> currentChangeShown();
    // Brings c into view a third of the way down when it is out of sight.
    void scrollToChange(const NRChange &c);
    // The bounding box of document positions [from, to), in document coordinates; empty
    // for an empty range.
    QRectF paneRect(qsizetype from, qsizetype to) const;
    // The change of list under a point of the viewport, or -1.
    int changeAt(const QList<NRChange> &list, const QPoint &viewportPoint) const;

signals:
    // A right click chose c: the window makes it current.
    void changeChosen(const NRChange &c);
    // The chosen change's menu items.
    void acceptRequested(const NRChangeRef &ref);
    void rejectRequested(const NRChangeRef &ref);

protected:
    // Tooltips of the marks, the change menu, and new widths (marks wrap anew).
    bool viewportEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    friend struct NRWindowSeam; // tests (NRWindowSeam.h)

    // Tells a screen reader what the marks show: the changes in words, what still waits.
    void describe(const Counts &counts);

    // One piece of the shown draft as the pane shows it.
    struct ShownPiece {
        enum Kind { AsWritten, Corrected, Streaming, Pending, TooLong };
        Kind kind = AsWritten;
        QString text;        // the piece as written
        QString fixed;       // its correction (Corrected)
        int changes = 0;     // Corrected: the changes its marks show
        bool plain = false;  // Corrected: shown without a diff
        int start = 0;       // document position in the pane
        int length = 0;      // document length
        qsizetype at = 0;    // where it stands in the text as written
    };

    // The pieces of text[from, to) (a stretch that starts and ends at piece boundaries), as
    // the pane shows them.
    QList<ShownPiece> piecesOf(const QString &text, qsizetype from, qsizetype to, const Content &content) const;

    NRStore *store;
    NRDiffCache diffs;                  // diffs by paragraph; nullopt: too large
    QList<QPair<QRectF, QString>> tipRects; // tooltip rectangles (document coordinates) and texts
    bool tipsDirty = false;             // the marks moved since the tips were placed
    NRRange streamAt;                   // the streamed text's place
    NRChangeRef review;                 // the current change; draftId null when none
    QString shownDraft;                 // the draft the pieces are of; null: none
    QString shownText;                  // its text as written
    QList<ShownPiece> shown;
    // What the shown pieces add up to (see Counts), and how many are streaming.
    struct Tally {
        int done = 0, pending = 0, tooLong = 0, changes = 0, plain = 0, streaming = 0;
        // Counts piece in (sign 1) or out (sign -1).
        void add(const ShownPiece &piece, int sign);
    };
    Tally tally;
    qsizetype firstStreaming = -1;      // the first streaming piece of shown; -1: none
    // The pieces from index from on stand start further in the pane and at further in the
    // text than they say: an edit before many pieces moves them without a pass over them.
    struct Move {
        qsizetype from = std::numeric_limits<qsizetype>::max();
        int start = 0;
        qsizetype at = 0;
    };
    Move moved;
    int startOf(qsizetype k) const { return shown[k].start + (k >= moved.from ? moved.start : 0); }
    qsizetype atOf(qsizetype k) const { return shown[k].at + (k >= moved.from ? moved.at : 0); }
    // The last piece for which after is false (-1: none), after being false and then true
    // along the pieces.
    qsizetype pieceBefore(const std::function<bool(qsizetype)> &after) const;
    // Moves the pieces from index from on.
    void move(qsizetype from, int start, qsizetype at);
    // Writes the pending move into the pieces.
    void settle();
    // Places c (a change of piece k) where the pane shows that paragraph with its marks;
    // paneAt stays -1 when it is shown otherwise.
    void placeChange(NRChange &c, qsizetype k) const;
    bool shownPlaceholder = true;       // the pane shows the placeholder (or nothing yet)
    bool shownMarks = true;             // the marks switch the pieces were drawn with
    bool partialRender = true;          // false: every render rebuilds the whole pane
};
