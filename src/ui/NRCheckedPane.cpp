#include "NRCheckedPane.h"

#include "NRAccessible.h"
#include "NRPaneLayout.h"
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
    NRPaneLayout::install(this);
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

    const bool placeholder = NRIsBlank(text);
    const bool full = !partialRender || placeholder || shownPlaceholder || marks != shownMarks;
    if (full) {
        shown.clear();
        moved = Move();
    }
    const qsizetype oldN = shown.size();
    const qsizetype delta = text.size() - shownText.size();
    // The shown pieces [lo, hi) are those an edit may have touched: fresh are the pieces
    // of that stretch of the text now. The others stay as they are, moved when after it,
    // without a look at their text: a keystroke costs the paragraphs around it.
    qsizetype lo = 0, hi = oldN;
    QList<ShownPiece> fresh;
    if (!full && content.editAt >= 0 && content.draftId == shownDraft && oldN > 0
        && content.editAt + content.removed <= shownText.size() && delta == content.added - content.removed) {
        auto pieceAt = [&](qsizetype unit) { return pieceBefore([&](qsizetype k) { return unit < atOf(k); }); };
        // Paragraphs sit at even indices. One whole paragraph more on each side keeps the
        // stretch's ends where the edit cannot move them: a paragraph between two
        // separators holds a unit that is not blank on its first line, so the separator
        // before it ends where it did, and the one after it starts where it did.
        lo = std::max<qsizetype>(pieceAt(content.editAt) - 2, 0);
        lo -= lo % 2;
        qsizetype last = std::min<qsizetype>(pieceAt(content.editAt + content.removed) + 2, oldN - 1);
        last = std::min(last + last % 2, oldN - 1);
        hi = last + 1;
        fresh = piecesOf(text, atOf(lo), atOf(last) + shown[last].text.size() + delta, content);
    } else if (!placeholder) {
        fresh = piecesOf(text, 0, text.size(), content);
    }
    shownText = text;

    // Of those, the pieces that read the same at the start and at the end stay in the pane
    // as they are; only those between are drawn anew. A streaming piece is always drawn
    // anew.
    const NRCommonEnds ends = NRCommonEndsOf(
        std::span<const ShownPiece>(shown.cbegin() + lo, shown.cbegin() + hi), std::span<const ShownPiece>(fresh),
        [](const ShownPiece &x, const ShownPiece &y) {
            return x.kind == y.kind && x.kind != ShownPiece::Streaming && x.text == y.text
                   && (x.kind != ShownPiece::Corrected || x.fixed == y.fixed);
        });
    const qsizetype o0 = lo + ends.prefix, o1 = hi - ends.suffix;   // shown pieces drawn anew
    const qsizetype f0 = ends.prefix, f1 = fresh.size() - ends.suffix; // what replaces them
    const int from = full ? 0 : (o0 < oldN ? startOf(o0) : doc->characterCount() - 1);
    const int to = full ? doc->characterCount() - 1 : (o1 > o0 ? startOf(o1 - 1) + shown[o1 - 1].length : from);
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    c.removeSelectedText();
    if (full) {
        c.setBlockFormat(a.block);
        c.setCharFormat(a.chars);
    }

    if (placeholder)
        c.insertText(QStringLiteral("The checked version appears here as you type."), greyed);
    for (qsizetype i = f0; i < f1; ++i) {
        ShownPiece &piece = fresh[i];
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
    c.endEditBlock();
    // What the pieces add up to, kept by taking away those drawn over and adding those
    // drawn: a keystroke does not count the draft's paragraphs again.
    if (full)
        tally = Tally();
    for (qsizetype k = o0; k < o1; ++k)
        tally.add(shown[k], -1);
    for (qsizetype i = f0; i < f1; ++i)
        tally.add(fresh[i], 1);
    // The pieces after those drawn moved in the pane and in the text.
    move(o1, shift, delta);
    if (o1 - o0 == f1 - f0) {
        std::move(fresh.begin() + f0, fresh.begin() + f1, shown.begin() + o0);
    } else {
        shown.remove(o0, o1 - o0);
        shown.insert(o0, f1 - f0, ShownPiece());
        std::move(fresh.begin() + f0, fresh.begin() + f1, shown.begin() + o0);
        // (The pending move starts at o1 or after it, and moves along with the pieces.)
        if (moved.from <= oldN)
            moved.from += (f1 - f0) - (o1 - o0);
    }
    shownDraft = content.draftId;
    shownPlaceholder = placeholder;
    shownMarks = marks;

    // The first streaming piece: one before those drawn stays; else the first of those
    // drawn, else the one after them, moved. Only when the first one was drawn over and
    // none replaces it are the pieces after them looked at.
    const qsizetype drawnEnd = o0 + (f1 - f0);
    if (full || firstStreaming < 0 || firstStreaming >= o0) {
        const qsizetype before = full ? -1 : firstStreaming;
        firstStreaming = -1;
        for (qsizetype k = o0; k < drawnEnd && firstStreaming < 0; ++k) {
            if (shown[k].kind == ShownPiece::Streaming)
                firstStreaming = k;
        }
        if (firstStreaming < 0 && before >= o1) {
            firstStreaming = before + drawnEnd - o1;
        } else if (firstStreaming < 0 && before >= o0 && tally.streaming > 0) {
            for (qsizetype k = drawnEnd; k < shown.size() && firstStreaming < 0; ++k) {
                if (shown[k].kind == ShownPiece::Streaming)
                    firstStreaming = k;
            }
        }
    }
    // A stream kept in place (an edit elsewhere) is still written to.
    if (streamAt.location == NRNotFound && firstStreaming >= 0)
        streamAt = NRRange{startOf(firstStreaming), shown[firstStreaming].length - 1};
    Counts counts;
    counts.done = tally.done;
    counts.pending = tally.pending;
    counts.tooLong = tally.tooLong;
    counts.changes = tally.changes;
    counts.plain = tally.plain > 0;

    // The panes' layout has placed what changed and knows the scroll range already.
    verticalScrollBar()->setValue(scrolled);
    horizontalScrollBar()->setValue(scrolledX);
    tipsDirty = true;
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

void NRCheckedPane::Tally::add(const ShownPiece &piece, int sign)
{
    switch (piece.kind) {
    case ShownPiece::Corrected:
        done += sign;
        changes += sign * piece.changes;
        plain += piece.plain ? sign : 0;
        break;
    case ShownPiece::TooLong:
        tooLong += sign;
        break;
    case ShownPiece::Streaming:
        streaming += sign;
        pending += sign;
        break;
    case ShownPiece::Pending:
        pending += sign;
        break;
    case ShownPiece::AsWritten:
        break;
    }
}

// ---- Where the pieces stand ------------------------------------------------------------------

qsizetype NRCheckedPane::pieceBefore(const std::function<bool(qsizetype)> &after) const
{
    // The first piece after, less one: the pieces stand in order.
    qsizetype lo = 0, hi = shown.size();
    while (lo < hi) {
        const qsizetype mid = lo + (hi - lo) / 2;
        if (after(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo - 1;
}

void NRCheckedPane::move(qsizetype from, int start, qsizetype at)
{
    // One move stays pending: the pieces between it and the new one take the move that
    // reaches them, so that typing in one place moves nothing and typing elsewhere moves
    // only the pieces between both places.
    const qsizetype n = shown.size();
    ShownPiece *p = shown.data();
    if (moved.from >= n) {
        moved = Move{from, start, at};
    } else if (from < moved.from) {
        for (qsizetype k = from; k < moved.from; ++k) {
            p[k].start += start;
            p[k].at += at;
        }
        moved = Move{moved.from, moved.start + start, moved.at + at};
    } else {
        for (qsizetype k = moved.from; k < from; ++k) {
            p[k].start += moved.start;
            p[k].at += moved.at;
        }
        moved = Move{from, moved.start + start, moved.at + at};
    }
}

void NRCheckedPane::settle()
{
    ShownPiece *p = shown.data();
    for (qsizetype k = moved.from; k < shown.size(); ++k) {
        p[k].start += moved.start;
        p[k].at += moved.at;
    }
    moved = Move();
}

std::optional<NRCheckedPane::Span> NRCheckedPane::spanOfUnit(qsizetype unit) const
{
    if (shownPlaceholder || shown.isEmpty())
        return std::nullopt;
    const qsizetype k = std::max<qsizetype>(pieceBefore([&](qsizetype i) { return unit < atOf(i); }), 0);
    return Span{atOf(k), shown[k].text.size(), startOf(k), shown[k].length};
}

std::optional<NRCheckedPane::Span> NRCheckedPane::spanAtPosition(int position) const
{
    if (shownPlaceholder || shown.isEmpty())
        return std::nullopt;
    const qsizetype k = std::max<qsizetype>(pieceBefore([&](qsizetype i) { return position < startOf(i); }), 0);
    return Span{atOf(k), shown[k].text.size(), startOf(k), shown[k].length};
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
    tipsDirty = true;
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
    settle();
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
    // Only corrected paragraphs carry marks: the blocks of the others are not looked at, so
    // that a long draft with few marks costs its marked paragraphs.
    settle();
    for (const ShownPiece &p : shown) {
        if (tipRects.size() >= tipsLimit)
            break;
        if (p.kind != ShownPiece::Corrected || p.plain)
            continue;
        flush();
        const int end = p.start + p.length;
        for (QTextBlock b = doc->findBlock(p.start); b.isValid() && b.position() < end; b = b.next()) {
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                const QTextFragment frag = it.fragment();
                if (frag.position() >= end)
                    break;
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
    }
    flush();
}

const QList<QPair<QRectF, QString>> &NRCheckedPane::tips()
{
    // A render, text streamed in place or a new width moves the marks: placed again first.
    if (tipsDirty)
        placeTips();
    return tipRects;
}

QString NRCheckedPane::stringForToolTip(const QPoint &viewportPoint)
{
    const QPointF p(viewportPoint.x() + horizontalScrollBar()->value(),
                    viewportPoint.y() + verticalScrollBar()->value());
    for (const auto &t : tips()) {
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
    settle();
    QList<NRChange> list = NRChangesOf(
        shownText, [this](const QString &p) { return store->fixedFor(p); },
        [this](const QString &p, const QString &f) { return diffOf(p, f); }, shownMarks);
    for (NRChange &c : list) {
        if (!shownPlaceholder && c.piece < shown.size())
            placeChange(c, c.piece);
    }
    return list;
}

void NRCheckedPane::placeChange(NRChange &c, qsizetype k) const
{
    const ShownPiece &p = shown[k];
    if (p.kind == ShownPiece::Corrected && p.text == c.para && p.fixed == c.fixed && !p.plain) {
        c.paneAt = startOf(k) + c.markAt;
        c.paneLength = c.markLength;
    }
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

std::optional<NRChange> NRCheckedPane::currentChangeShown()
{
    if (review.draftId.isNull() || review.draftId != shownDraft || shownPlaceholder)
        return std::nullopt;
    // The pieces that are paragraphs to check stand in the order changes() counts the
    // occurrences of a text in.
    int occurrence = 0;
    for (qsizetype k = 0; k < shown.size(); ++k) {
        const ShownPiece &p = shown[k];
        if (p.kind == ShownPiece::AsWritten || p.text != review.para || occurrence++ < review.occurrence)
            continue;
        const QString fixed = store->fixedFor(p.text);
        if (fixed.isNull() || fixed != review.fixed)
            return std::nullopt;
        const QList<NRChange> own = NRChangesOf(
            p.text, [&fixed](const QString &) { return fixed; },
            [this](const QString &para, const QString &f) { return diffOf(para, f); }, shownMarks);
        if (review.index < 0 || review.index >= own.size())
            return std::nullopt;
        NRChange c = own[review.index];
        c.piece = int(k);
        c.paraStart = atOf(k);
        c.occurrence = review.occurrence;
        placeChange(c, k);
        return c;
    }
    return std::nullopt;
}

void NRCheckedPane::markCurrentChange()
{
    QList<QTextEdit::ExtraSelection> marks;
    if (!review.draftId.isNull()) {
        const std::optional<NRChange> current = currentChangeShown();
        if (!current) {
            review = NRChangeRef();
        } else if (current->paneAt >= 0 && current->paneLength > 0) {
            // The marks' own blue behind white letters: the current one stands out from
            // the pale marks around it and reads on any theme, the panes being white.
            QTextEdit::ExtraSelection sel;
            sel.cursor = QTextCursor(document());
            sel.cursor.setPosition(int(current->paneAt));
            sel.cursor.setPosition(int(current->paneAt + current->paneLength), QTextCursor::KeepAnchor);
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
