#pragma once
// The exact text behind an editable text pane.
//
// A Qt text document keeps lines in blocks: CR, CR LF, LF, U+2029 (and the two frame
// marks U+FDD0, U+FDD1) all become one block break, so the document cannot give a draft back
// as it was written. This object keeps the draft's exact text beside the document and
// applies each edit of the document to it, so that an edit changes only the characters the
// user edited: a CR LF the user did not touch stays a CR LF, a NUL or a lone surrogate stays
// as it was. Every unit of the text is one position of the document except CR LF, which is
// one break; the mapping between both follows from that alone.
//
// A break the user types takes the kind of the break before it when that is CR LF or CR,
// else LF. Undo of a deletion gives back the very characters deleted (the last few removed
// pieces are remembered by what they looked like in the document).
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTextBlockFormat>
#include <QTextCharFormat>

#include <functional>
#include <vector>

class QTextEdit;

class NRSourceText : public QObject {
    Q_OBJECT
public:
    // Follows edit's document from now on; edit must outlive this object's use (it is the
    // parent).
    explicit NRSourceText(QTextEdit *edit);

    // The exact text.
    const QString &text() const { return exact; }

    // What the user's edits since the last takeEdit changed: units [at, at + removed) of
    // the text as it was then became added units. at < 0 when that is not known (the
    // program changed the text meanwhile); {0, 0, 0} when nothing changed.
    struct Edit {
        qsizetype at = -1;
        qsizetype removed = 0;
        qsizetype added = 0;
    };
    Edit takeEdit();

    // Replaces the whole text as the program's own change; clearUndo forgets the pane's
    // undo history (a different draft is shown). The insertion point goes to the end.
    void setText(const QString &text, bool clearUndo);
    // Replaces characters [pos, pos + len) of the exact text (clamped) by with, as the
    // program's own change: the rest of the document, the insertion point and the undo
    // history of the rest stay. A range that ends inside a CR LF is widened to the pair.
    void replace(qsizetype pos, qsizetype len, const QString &with);
    // Replaces the whole text as an edit of the user's: undoable, and reported through
    // edited like typing. Answers false when the pane is read-only.
    bool putText(const QString &text);
    // Replaces characters [pos, pos + len) of the exact text (clamped) by with, as an edit
    // of the user's: one undoable step, reported through edited; the rest of the document
    // and its undo history stay. A range that ends inside a CR LF is widened to the pair.
    // Answers false when the pane is read-only. A change the document cannot show (a CR LF
    // becoming a LF) reaches the text but leaves nothing to undo.
    bool putText(qsizetype pos, qsizetype len, const QString &with);
    // Gives every character and block the formats (the text stays as it is). Not undoable
    // by itself: used right after setText, which clears the history when asked.
    void applyFormats(const QTextCharFormat &chars, const QTextBlockFormat &block);

    // Document position of an exact index, and back (clamped to the text).
    qsizetype documentPosition(qsizetype index) const;
    qsizetype exactIndex(qsizetype position) const;

    // What a text looks like in the document: one U+2029 for each break.
    static QString displayOf(const QString &text);

signals:
    // After each edit the user made (not for the program's own changes).
    void edited();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Clamps the range [pos, pos + len) to the text, sets end, and widens the range and with
    // alike so that the edit neither splits nor makes a CR LF.
    void widen(qsizetype &pos, qsizetype len, qsizetype &end, QString &with) const;
    // A removed piece: where it stood in the document, how it looked there, what it was.
    struct Piece {
        qsizetype from;
        QString shown;
        QString text;
    };

    void contentsChange(int from, int removed, int added);
    void rescan();
    // The document's raw text at positions [from, to).
    QString documentText(qsizetype from, qsizetype to) const;
    // What the document shows of the exact text at positions [from, to) (see displayOf),
    // and how many positions it has: worked out from the exact text, so that no second
    // copy of the draft is kept up to date on every keystroke. While an edit is followed,
    // the text is still the one from before it.
    QString displayed(qsizetype from, qsizetype to) const;
    qsizetype displaySize() const;
    // The CR LF pairs after units [start, end) of the text became added units.
    void repair(qsizetype start, qsizetype end, qsizetype added);
    QString breakFor(qsizetype exactPos) const;
    // Makes next the exact text as an edit of the user's (see putText): the whole document
    // replaced, or only the stretch that differs on screen.
    bool putExact(const QString &next, bool onlyDifference);
    // Keeps a piece whose exact form the document cannot show (a few, newest last).
    void remember(qsizetype from, const QString &shown, const QString &text);

    QTextEdit *edit;
    QString exact;
    std::vector<qsizetype> pairs;     // exact indices of the CR of each CR LF, ascending
    bool own = false;                 // the program is changing the document
    bool userEdit = false;            // a user edit waits to be reported
    QList<Piece> removedPieces;
    // The user's edits since the last takeEdit, as the units kept at both ends.
    bool editKnown = false;
    bool edits = false;
    qsizetype editBase = 0;           // the text's length at the last takeEdit
    qsizetype keptFront = 0, keptBack = 0;
};
