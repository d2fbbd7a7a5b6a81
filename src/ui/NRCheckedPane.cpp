#include "NRCheckedPane.h"

#include "NRAccessible.h"
#include "NRStore.h"
#include "NRViews.h"
#include "QKControls.h"
#include "QKUtil.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QLocale>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <memory>
#include <span>

NRCheckedPane::NRCheckedPane(NRStore *s, QWidget *parent) : QTextEdit(parent), store(s)
{
    QKSetUpTextArea(this, QKFrame(100, 0, 0, 100, 100), 12);
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setAcceptRichText(true);
    document()->setDocumentMargin(5);
    document()->documentLayout()->registerHandler(NRCaretCell::type, new NRCaretCell(this));
    paintWhite(this);
    const NRBaseAttributes &a = baseAttributes();
    setFont(a.font);
    document()->setDefaultFont(a.font);
}

// ---- Rendering ------------------------------------------------------------------------------

NRCheckedPane::Counts NRCheckedPane::render(const Content &content)
{
    const QString &text = content.text;
    const NRBaseAttributes &a = baseAttributes();
    const bool marks = store->marks();
    const int scrolled = verticalScrollBar()->value();
    const int scrolledX = horizontalScrollBar()->value();
    streamAt = NRRange();

    QTextCharFormat greyed = a.chars;
    greyed.setForeground(grey(0.53));
    QTextDocument *doc = document();
    QTextCursor c(doc);
    c.beginEditBlock();

    const bool placeholder = std::all_of(text.cbegin(), text.cend(), [](QChar ch) { return ch.isSpace(); });
    const bool full = !partialRender || placeholder || shownPlaceholder || marks != shownMarks;
    const QList<ShownPiece> none;
    const QList<ShownPiece> &old = full ? none : shown;
    const qsizetype oldN = old.size();
    const qsizetype oldText = shownText.size();
    // Pieces [keepA, oldN - keepB) of the old ones are those an edit may have touched: the
    // others are taken over as they are, without a look at their text.
    qsizetype keepA = 0, keepB = 0;
    QList<ShownPiece> next;
    if (!full && content.editAt >= 0 && content.draftId == shownDraft && oldN > 0
        && content.editAt + content.removed <= oldText
        && text.size() == oldText - content.removed + content.added) {
        auto pieceAt = [&](qsizetype unit) {
            const auto it = std::upper_bound(old.cbegin(), old.cend(), unit,
                                             [](qsizetype u, const ShownPiece &p) { return u < p.at; });
            return qsizetype(it - old.cbegin()) - 1;
        };
        // Paragraphs sit at even indices. Taking one whole piece more on each side keeps
        // the stretch's ends at boundaries the edit cannot move: a paragraph between two
        // separators holds a unit that is not blank, and there a separator always ends.
        qsizetype a = std::max<qsizetype>(pieceAt(content.editAt) - 2, 0);
        a -= a % 2;
        qsizetype b = std::min<qsizetype>(pieceAt(content.editAt + content.removed) + 2, oldN - 1);
        b += b % 2;
        b = std::min(b, oldN - 1);
        const qsizetype delta = content.added - content.removed;
        const qsizetype from = old[a].at, to = old[b].at + old[b].text.size() + delta;
        const QList<ShownPiece> middle = piecesOf(text, from, to, content);
        next.reserve(a + middle.size() + (oldN - 1 - b));
        next.append(old.mid(0, a));
        next.append(middle);
        for (qsizetype k = b + 1; k < oldN; ++k) {
            next.append(old[k]);
            next.back().at += delta;
        }
        keepA = a;
        keepB = oldN - 1 - b;
    } else if (!placeholder) {
        next = piecesOf(text, 0, text.size(), content);
    }
    shownText = text;
    const qsizetype newN = next.size();

    // The pieces that read the same at the start and at the end stay in the pane as they
    // are; only those between are drawn anew. A streaming piece is always drawn anew.
    const NRCommonEnds inner = NRCommonEndsOf(
        std::span<const ShownPiece>(old.cbegin() + keepA, old.cend() - keepB),
        std::span<const ShownPiece>(next.cbegin() + keepA, next.cend() - keepB),
        [](const ShownPiece &x, const ShownPiece &y) {
            return x.kind == y.kind && x.kind != ShownPiece::Streaming && x.text == y.text
                   && (x.kind != ShownPiece::Corrected || x.fixed == y.fixed);
        });
    const qsizetype pre = keepA + inner.prefix, suf = keepB + inner.suffix;
    const int from = full ? 0 : (pre < oldN ? old[pre].start : doc->characterCount() - 1);
    const int to = full ? doc->characterCount() - 1
                        : (oldN - suf > pre ? old[oldN - suf - 1].start + old[oldN - suf - 1].length : from);
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    c.removeSelectedText();
    if (full) {
        c.setBlockFormat(a.block);
        c.setCharFormat(a.chars);
    }

    if (placeholder)
        c.insertText(QStringLiteral("The checked version appears here as you type."), greyed);
    for (qsizetype i = 0; i < pre; ++i)
        next[i] = old[i];
    for (qsizetype i = pre; i < newN - suf; ++i) {
        ShownPiece &piece = next[i];
        piece.start = c.position();
        switch (piece.kind) {
        case ShownPiece::AsWritten:
            c.insertText(piece.text, a.chars);
            break;
        case ShownPiece::Corrected: {
            const std::optional<QList<NROp>> ops = diffOf(piece.text, piece.fixed);
            if (!ops) {
                c.insertText(piece.fixed, a.chars);
                piece.plain = true;
            } else {
                NRRenderOps(*ops, marks, a.chars, &piece.changes).insertInto(c);
            }
            break;
        }
        case ShownPiece::Streaming: {
            streamAt.location = c.position();
            c.insertText(content.partial, a.chars);
            streamAt.length = c.position() - streamAt.location;
            QTextCharFormat caret = a.chars;
            caret.setObjectType(NRCaretCell::type);
            c.insertText(QString(QChar::ObjectReplacementCharacter), caret);
            break;
        }
        case ShownPiece::Pending:
            c.insertText(piece.text, greyed);
            break;
        case ShownPiece::TooLong: {
            // Said in place, where the writer looks for the paragraph's check.
            QTextCharFormat note = a.chars;
            note.setForeground(QColor::fromRgbF(0.8f, 0.2f, 0.2f, 1.0f));
            note.setFontItalic(true);
            c.insertText(QStringLiteral("Too long to check \u2014 %1 characters at most")
                             .arg(QLocale(QLocale::English).toString(int(NRMaxParagraph))),
                         note);
            c.insertText(QStringLiteral("\n"), greyed);
            c.insertText(piece.text, greyed);
            break;
        }
        }
        piece.length = c.position() - piece.start;
    }
    const int shift = c.position() - to;
    for (qsizetype k = 0; k < suf; ++k) {
        const qsizetype at = next[newN - 1 - k].at;
        next[newN - 1 - k] = old[oldN - 1 - k];
        next[newN - 1 - k].start += shift;
        next[newN - 1 - k].at = at;
    }
    c.endEditBlock();
    shownDraft = content.draftId;
    shown = std::move(next);
    shownPlaceholder = placeholder;
    shownMarks = marks;

    Counts counts;
    for (const ShownPiece &piece : shown) {
        // A stream kept in place (an edit elsewhere) is still written to.
        if (piece.kind == ShownPiece::Streaming && streamAt.location == NRNotFound)
            streamAt = NRRange{piece.start, piece.length - 1};
        if (piece.kind == ShownPiece::Corrected) {
            ++counts.done;
            counts.changes += piece.changes;
            counts.plain = counts.plain || piece.plain;
        } else if (piece.kind == ShownPiece::TooLong) {
            ++counts.tooLong;
        } else if (piece.kind != ShownPiece::AsWritten) {
            ++counts.pending;
        }
    }

    // Lay the whole text out now, so that the scroll range and the tooltips are known.
    doc->documentLayout()->blockBoundingRect(doc->lastBlock());
    verticalScrollBar()->setValue(scrolled);
    horizontalScrollBar()->setValue(scrolledX);
    placeTips();
    markCurrentChange();
    describe(counts);
    return counts;
}

QList<NRCheckedPane::ShownPiece> NRCheckedPane::piecesOf(const QString &text, qsizetype from, qsizetype to,
                                                         const Content &content) const
{
    const QList<NRPara> paras = NRSplitParas(from == 0 && to == text.size() ? text : text.mid(from, to - from));
    QList<ShownPiece> out;
    out.reserve(paras.size());
    qsizetype at = from;
    for (const NRPara &p : paras) {
        ShownPiece piece;
        piece.text = p.text();
        piece.at = at;
        at += p.text().size();
        if (p.isCheckable()) {
            piece.fixed = store->fixedFor(p.text());
            if (!piece.fixed.isNull())
                piece.kind = ShownPiece::Corrected;
            else if (p.isTooLong())
                piece.kind = ShownPiece::TooLong;
            else if (!content.streamingPara.isNull() && content.streamingPara == p.text())
                piece.kind = ShownPiece::Streaming;
            else
                piece.kind = ShownPiece::Pending;
        }
        out.append(piece);
    }
    return out;
}

void NRCheckedPane::describe(const Counts &counts)
{
    // The marks and the grey of waiting paragraphs are only seen: a screen reader gets them
    // in words. Worked out only while one listens.
    if (!NRScreenReaderListens())
        return;
    QList<NRSpokenChange> spoken;
    for (const NRChange &change : changes())
        spoken.append({change.removed, change.added});
    const bool checking = std::any_of(shown.cbegin(), shown.cend(), [](const ShownPiece &p) {
        return p.kind == ShownPiece::Streaming;
    });
    setAccessibleDescription(NRDescribeCheckedText(spoken, counts.pending - (checking ? 1 : 0), checking));
}

void NRCheckedPane::zoomTo(int percent)
{
    NRZoomPane(this, percent);
    placeTips();
}

bool NRCheckedPane::stream(const QString &partial)
{
    QTextDocument *doc = document();
    if (streamAt.location == NRNotFound || doc->characterCount() - 1 < streamAt.location + streamAt.length)
        return false;
    // In place: the caret right after the streamed text stays behind it.
    QTextCursor c(doc);
    c.setPosition(int(streamAt.location));
    c.setPosition(int(streamAt.location + streamAt.length), QTextCursor::KeepAnchor);
    c.insertText(partial, baseAttributes().chars);
    const qsizetype grown = c.position() - streamAt.location - streamAt.length;
    streamAt.length += grown;
    tipsDirty = true;
    // The pieces after the streamed one moved by as much.
    for (ShownPiece &piece : shown) {
        if (piece.kind == ShownPiece::Streaming)
            piece.length += int(grown);
        else if (piece.start > streamAt.location)
            piece.start += int(grown);
    }
    return true;
}

void NRCheckedPane::forgetDiffs()
{
    diffs.clear();
}

void NRCheckedPane::forgetDiff(const QString &para)
{
    diffs.remove(para);
}

std::optional<QList<NROp>> NRCheckedPane::diffOf(const QString &para, const QString &fixed)
{
    return NRCachedDiff(diffs, para, fixed);
}

// ---- Tooltips -------------------------------------------------------------------------------

void NRCheckedPane::placeTips()
{
    tipRects.clear();
    tipsDirty = false;
    QTextDocument *doc = document();
    if (doc->isEmpty())
        return;
    // A marked run is the stretch of text under one tooltip; it may cross line and block
    // ends, and gets one rectangle over all its pieces.
    QString tip;
    QRectF rect;
    auto flush = [&] {
        if (!tip.isEmpty() && tipRects.size() < tipsLimit)
            tipRects.append({rect, tip});
        tip.clear();
        rect = QRectF();
    };
    for (QTextBlock b = doc->begin(); b.isValid() && tipRects.size() < tipsLimit; b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            const QString t = frag.charFormat().toolTip();
            if (t != tip)
                flush();
            if (t.isEmpty() || tipRects.size() >= tipsLimit)
                continue;
            tip = t;
            const QRectF piece = paneRect(frag.position(), frag.position() + frag.length());
            if (!piece.isNull())
                rect = rect.isNull() ? piece : rect.united(piece);
        }
    }
    flush();
}

QString NRCheckedPane::stringForToolTip(const QPoint &viewportPoint)
{
    // Text streamed in place or a new width moves the marks: place them again first.
    if (tipsDirty)
        placeTips();
    const QPointF p(viewportPoint.x() + horizontalScrollBar()->value(),
                    viewportPoint.y() + verticalScrollBar()->value());
    for (const auto &t : tipRects) {
        if (t.first.contains(p))
            return t.second;
    }
    return QString();
}

bool NRCheckedPane::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const QString t = stringForToolTip(help->pos());
        if (t.isNull()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), t, viewport());
        }
        return true;
    }
    if (event->type() == QEvent::Resize)
        tipsDirty = true; // lines wrap anew
    return QTextEdit::viewportEvent(event);
}

// ---- The one-change review --------------------------------------------------------------------

QList<NRChange> NRCheckedPane::changes()
{
    if (shownDraft.isNull())
        return {};
    QList<NRChange> list = NRChangesOf(
        shownText, [this](const QString &p) { return store->fixedFor(p); },
        [this](const QString &p, const QString &f) { return diffOf(p, f); }, shownMarks);
    for (NRChange &c : list) {
        // Placed where the pane shows the paragraph with its marks.
        const qsizetype i = c.piece;
        if (!shownPlaceholder && i < shown.size() && shown[i].kind == ShownPiece::Corrected
            && shown[i].text == c.para && shown[i].fixed == c.fixed && !shown[i].plain) {
            c.paneAt = shown[i].start + c.markAt;
            c.paneLength = c.markLength;
        }
    }
    return list;
}

NRChangeRef NRCheckedPane::refOf(const NRChange &c) const
{
    NRChangeRef r;
    r.draftId = shownDraft;
    r.para = c.para;
    r.fixed = c.fixed;
    r.occurrence = c.occurrence;
    r.index = c.index;
    r.piece = c.piece;
    return r;
}

int NRCheckedPane::changeIndex(const QList<NRChange> &list, const NRChangeRef &ref) const
{
    if (ref.draftId.isNull() || ref.draftId != shownDraft)
        return -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const NRChange &c = list[i];
        if (c.index == ref.index && c.occurrence == ref.occurrence && c.para == ref.para && c.fixed == ref.fixed)
            return int(i);
    }
    return -1;
}

void NRCheckedPane::setCurrentChange(const NRChange &c)
{
    review = refOf(c);
    markCurrentChange();
}

void NRCheckedPane::markCurrentChange()
{
    QList<QTextEdit::ExtraSelection> marks;
    if (!review.draftId.isNull()) {
        const QList<NRChange> list = changes();
        const int i = changeIndex(list, review);
        if (i < 0) {
            review = NRChangeRef();
        } else if (list[i].paneAt >= 0 && list[i].paneLength > 0) {
            // The marks' own blue behind white letters: the current one stands out from
            // the pale marks around it and reads on any theme, the panes being white.
            QTextEdit::ExtraSelection sel;
            sel.cursor = QTextCursor(document());
            sel.cursor.setPosition(int(list[i].paneAt));
            sel.cursor.setPosition(int(list[i].paneAt + list[i].paneLength), QTextCursor::KeepAnchor);
            sel.format.setBackground(NRBlue());
            sel.format.setForeground(QColor(Qt::white));
            marks.append(sel);
        }
    }
    if (!marks.isEmpty() || !extraSelections().isEmpty())
        setExtraSelections(marks);
}

void NRCheckedPane::scrollToChange(const NRChange &c)
{
    if (c.paneAt < 0)
        return;
    // The change comes into view a third of the way down when it is out of sight; the pane
    // stays where it is when it can be seen already.
    QRectF r = paneRect(c.paneAt, c.paneAt + c.paneLength);
    if (r.isNull()) {
        QTextCursor at(document());
        at.setPosition(int(c.paneAt));
        r = cursorRect(at).translated(horizontalScrollBar()->value(), verticalScrollBar()->value());
    }
    QScrollBar *bar = verticalScrollBar();
    const int top = bar->value(), height = viewport()->height();
    if (r.top() < top || r.bottom() > top + height)
        bar->setValue(int(r.top()) - height / 3);
}

QRectF NRCheckedPane::paneRect(qsizetype from, qsizetype to) const
{
    QRectF rect;
    QTextDocument *doc = document();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    for (QTextBlock b = doc->findBlock(int(from)); b.isValid() && b.position() < to; b = b.next()) {
        const QPointF origin = layout->blockBoundingRect(b).topLeft();
        const QTextLayout *tl = b.layout();
        const int start = int(std::max<qsizetype>(from - b.position(), 0));
        const int end = int(std::min<qsizetype>(to - b.position(), b.length() - 1));
        for (int i = 0; tl && i < tl->lineCount(); ++i) {
            const QTextLine line = tl->lineAt(i);
            const int ls = line.textStart(), le = ls + line.textLength();
            if (le <= start || ls >= end)
                continue;
            const qreal x1 = line.cursorToX(std::max(start, ls));
            const qreal x2 = line.cursorToX(std::min(end, le));
            const QRectF piece(origin.x() + std::min(x1, x2), origin.y() + line.y(), std::abs(x2 - x1),
                               line.height());
            rect = rect.isNull() ? piece : rect.united(piece);
        }
    }
    return rect;
}

int NRCheckedPane::changeAt(const QList<NRChange> &list, const QPoint &viewportPoint) const
{
    const QPointF p(viewportPoint.x() + horizontalScrollBar()->value(),
                    viewportPoint.y() + verticalScrollBar()->value());
    for (qsizetype i = 0; i < list.size(); ++i) {
        const NRChange &c = list[i];
        if (c.paneAt >= 0 && c.paneLength > 0 && paneRect(c.paneAt, c.paneAt + c.paneLength).contains(p))
            return int(i);
    }
    return -1;
}

void NRCheckedPane::contextMenuEvent(QContextMenuEvent *event)
{
    // On a change: that change becomes current and the menu offers to accept or reject it;
    // elsewhere the pane's own menu.
    const QList<NRChange> list = changes();
    const int i = changeAt(list, event->pos());
    std::unique_ptr<QMenu> menu;
    if (i < 0) {
        menu.reset(createStandardContextMenu());
    } else {
        const NRChangeRef ref = refOf(list[i]);
        emit changeChosen(list[i]);
        menu = std::make_unique<QMenu>(QStringLiteral("Change"));
        connect(menu->addAction(QStringLiteral("Accept This Change")), &QAction::triggered, this,
                [this, ref] { emit acceptRequested(ref); });
        connect(menu->addAction(QStringLiteral("Reject This Change")), &QAction::triggered, this,
                [this, ref] { emit rejectRequested(ref); });
    }
    menu->exec(event->globalPos());
    event->accept();
}
