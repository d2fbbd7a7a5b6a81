// The checked pane: every paragraph of the shown draft corrected and marked, pending ones in
// grey, the streamed answer with its caret; the status line, the title, the buttons and the
// tooltips of the marks.
#include "NRWindow.h"

#include "NRDraftList.h"
#include "NROllama.h"
#include "NRSourceText.h"
#include "NRStore.h"
#include "NRViews.h"
#include "QKControls.h"

#include <QAbstractTextDocumentLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolTip>

namespace {

// Turns the shown draft into a list of pieces, one per paragraph, and keeps the checked pane's
// document in step with it. render() compares the new list with the one kept in shown and rewrites
// only the stretch that differs. From the finished pieces it then derives the tooltips, the
// buttons, the status line and the title. Each piece's start and length are positions in the
// pane's document, so whatever edits that document must keep them true. placeTips() depends on
// that text being laid out, and stringForToolTip() calls it again when tipsDirty says the marks
// have moved.
QColor errorColour()
{
    return QColor::fromRgbF(0.8f, 0.2f, 0.2f, 1.0f);
}

// The label draws its text in the palette's WindowText role, so the colour goes through a changed
// copy of its palette that is set back.
void setStatus(QLabel *label, const QString &text, const QColor &colour)
{
    label->setText(text);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

} // namespace

void NRWindow::render()
{
    const QKDictRef d = selectedDraft();
    const QString &text = source->text();
    const NRBaseAttributes &a = baseAttributes();
    const bool marks = store->marks();
    int done = 0, pending = 0, changes = 0;
    bool plain = false;
    // Rewriting the text can move the scroll bars, so both values are kept here and put back after
    // the layout.
    const int scrolled = out->verticalScrollBar()->value();
    const int scrolledX = out->horizontalScrollBar()->value();
    // Forgotten until a streaming piece is drawn below; delta() must not write to a range left
    // from an earlier rendering.
    streamRange = NRRange();

    QTextCharFormat greyed = a.chars;
    greyed.setForeground(grey(0.53));
    QTextDocument *doc = out->document();
    QTextCursor c(doc);
    c.beginEditBlock();

    const bool placeholder = trimmed(text).isEmpty();
    QList<ShownPiece> next;
    if (!placeholder) {
        const QList<NRPara> paras = NRSplitParas(text);
        next.reserve(paras.size());
        for (const NRPara &p : paras) {
            ShownPiece piece;
            piece.text = p.text();
            if (p.isCheckable()) {
                // A cached correction wins over a running job, and a null one means the paragraph
                // has none yet. A paragraph that is not checkable skips this and keeps the kind a
                // new piece starts with.
                piece.fixed = store->fixedFor(p.text());
                if (!piece.fixed.isNull())
                    piece.kind = ShownPiece::Corrected;
                else if (current && currentId == selectedId && currentText == p.text())
                    piece.kind = ShownPiece::Streaming;
                else
                    piece.kind = ShownPiece::Pending;
            }
            next.append(piece);
        }
    }

    // The pieces that read the same at the start and at the end stay in the pane as they
    // are; only those between are drawn anew. A streaming piece is always drawn anew.
    const bool full = !partialRender || placeholder || shownPlaceholder || marks != shownMarks;
    // With oldN at 0 both matching loops below stop at once, so a full redraw takes the same path
    // as a partial one.
    const qsizetype oldN = full ? 0 : shown.size(), newN = next.size();
    auto same = [](const ShownPiece &x, const ShownPiece &y) {
        return x.kind == y.kind && x.kind != ShownPiece::Streaming && x.text == y.text
               && (x.kind != ShownPiece::Corrected || x.fixed == y.fixed);
    };
    qsizetype pre = 0;
    while (pre < oldN && pre < newN && same(shown[pre], next[pre]))
        ++pre;
    // The suffix may only use what the prefix left over, so no piece is counted twice. With old
    // pieces A, A and new piece A, pre is 1 and newN - pre is 0, so suf stays 0 and the second A
    // is removed.
    qsizetype suf = 0;
    while (suf < oldN - pre && suf < newN - pre && same(shown[oldN - 1 - suf], next[newN - 1 - suf]))
        ++suf;
    // characterCount() includes the final block separator that a QTextDocument always has, so the
    // last usable position is one less. When no old piece has to go, to equals from and the new
    // pieces are simply inserted there.
    const int from = full ? 0 : (pre < oldN ? shown[pre].start : doc->characterCount() - 1);
    const int to = full ? doc->characterCount() - 1
                        : (oldN - suf > pre ? shown[oldN - suf - 1].start + shown[oldN - suf - 1].length : from);
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    c.removeSelectedText();
    // The document is empty at this point, and the formats left from the old text are replaced
    // with the base ones.
    if (full) {
        c.setBlockFormat(a.block);
        c.setCharFormat(a.chars);
    }

    if (placeholder)
        c.insertText(QStringLiteral("The checked version appears here as you type."), greyed);
    // Kept pieces are copied whole, not just their positions: their changes and plain values still
    // count towards the status below.
    for (qsizetype i = 0; i < pre; ++i)
        next[i] = shown[i];
    for (qsizetype i = pre; i < newN - suf; ++i) {
        ShownPiece &piece = next[i];
        piece.start = c.position();
        switch (piece.kind) {
        case ShownPiece::AsWritten:
            c.insertText(piece.text, a.chars);
            break;
        case ShownPiece::Corrected: {
            auto it = opsCache.constFind(piece.text);
            // Diffs are kept by paragraph alone: one made against another correction of
            // the paragraph (rejected changes, undone, cached anew) is made again.
            if (it != opsCache.constEnd() && it->has_value()) {
                // Joining every op that is not Removed must give the correction the diff was made
                // for. Kept "a ", removed "teh" and inserted "the" rebuild "a the"; if piece.fixed
                // reads otherwise, the entry is treated as not found.
                QString rebuilt;
                for (const NROp &op : **it) {
                    if (op.kind() != NROp::Removed)
                        rebuilt += op.text();
                }
                if (rebuilt != piece.fixed)
                    it = opsCache.constEnd();
            }
            if (it == opsCache.constEnd()) {
                std::optional<QList<NROp>> ops;
                if (piece.text == piece.fixed)
                    ops = QList<NROp>{NROp::op(NROp::Kept, piece.fixed)};
                else
                    ops = NRDiff(NRTokens(piece.text), NRTokens(piece.fixed));
                it = opsCache.insert(piece.text, ops);
                // Past the limit the whole cache is dropped. clear() invalidates the iterator, so
                // the new diff is put back and it is used from there on.
                if (opsCache.size() > opsCacheLimit) {
                    opsCache.clear();
                    it = opsCache.insert(piece.text, ops);
                }
            }
            // No diff could be had for this pair, so the correction is shown whole and unmarked,
            // and plain records that its changes are not counted.
            if (!it->has_value()) {
                c.insertText(piece.fixed, a.chars);
                piece.plain = true;
            } else {
                NRRenderOps(**it, marks, a.chars, &piece.changes).insertInto(c);
            }
            break;
        }
        case ShownPiece::Streaming: {
            // The range covers the streamed text but not the caret object after it, so delta() can
            // replace the one and leave the other. The piece's own length includes both.
            streamRange.location = c.position();
            c.insertText(partial, a.chars);
            streamRange.length = c.position() - streamRange.location;
            QTextCharFormat caret = a.chars;
            caret.setObjectType(NRCaretCell::type);
            c.insertText(QString(QChar::ObjectReplacementCharacter), caret);
            break;
        }
        case ShownPiece::Pending:
            c.insertText(piece.text, greyed);
            break;
        }
        piece.length = c.position() - piece.start;
    }
    // The insertion ended at c.position() where the old stretch ended at to, and the difference is
    // how far the kept tail moved. Replacing positions 10 to 15 with 8 characters ends at 18, so
    // each tail piece starts 3 later.
    const int shift = c.position() - to;
    for (qsizetype k = 0; k < suf; ++k) {
        next[newN - 1 - k] = shown[oldN - 1 - k];
        next[newN - 1 - k].start += shift;
    }
    c.endEditBlock();
    shown = std::move(next);
    shownPlaceholder = placeholder;
    shownMarks = marks;

    // Counted over all pieces, kept and redrawn alike; a piece shown as written is neither done
    // nor pending.
    for (const ShownPiece &piece : shown) {
        if (piece.kind == ShownPiece::Corrected) {
            ++done;
            changes += piece.changes;
            plain = plain || piece.plain;
        } else if (piece.kind != ShownPiece::AsWritten) {
            ++pending;
        }
    }

    // Lay the whole text out now, so that the scroll range and the tooltips are known.
    doc->documentLayout()->blockBoundingRect(doc->lastBlock());
    // A value beyond the new scroll range is clamped by the bar itself.
    out->verticalScrollBar()->setValue(scrolled);
    out->horizontalScrollBar()->setValue(scrolledX);
    placeTips();
    markCurrentChange();

    copyButton->setEnabled(done > 0);
    acceptButton->setEnabled(done > 0 && d);
    clearButton->setEnabled(!text.isEmpty() && d);

    const QString blocked = NROllama::shared()->blocked();
    QString status;
    // Assumed until the last branch clears it. An error from the last job comes before a blocked
    // model, which comes before a text that is too long, and a blocked model is reported only when
    // there is text to check.
    errorShown = true;
    if (!lastErr.isNull())
        status = lastErr;
    else if (!blocked.isNull() && !trimmed(text).isEmpty())
        status = blocked;
    else if (text.size() > checkLimit)
        status = QStringLiteral("Too long to check \u2014 20,000 characters at most");
    else {
        errorShown = false;
        // Pending work hides the result. One plain paragraph turns the result into "Checked",
        // because a total would leave its changes out.
        if (pending > 1)
            status = QStringLiteral("Checking\u2026 (%1 paragraphs)").arg(pending);
        else if (pending == 1)
            status = QStringLiteral("Checking\u2026");
        else if (done > 0 && plain)
            status = QStringLiteral("Checked");
        else if (done > 0 && changes > 0)
            status = QStringLiteral("%1 %2").arg(changes).arg(changes == 1 ? QStringLiteral("change")
                                                                          : QStringLiteral("changes"));
        else if (done > 0)
            status = QStringLiteral("No changes");
        else
            status = QStringLiteral("Ready");
    }
    setStatus(state, status, errorShown ? errorColour() : QColor(Qt::black));

    if (d) {
        const QString title = NRDraftTitle(d);
        win->setWindowTitle(QStringLiteral("Ostrel Scrivet \u2014 %1").arg(title.isNull() ? QStringLiteral("Untitled") : title));
    } else {
        win->setWindowTitle(QStringLiteral("Ostrel Scrivet"));
    }
    list->redraw();
}

void NRWindow::stateChanged()
{
    QFont f = QKSystemFont(10);
    f.setUnderline(true);
    modelButton->setFont(f);
    const QString label = NROllama::shared()->label();
    modelButton->setText(QFontMetrics(f).elidedText(label, Qt::ElideRight, modelButton->width()));
    modelButton->setProperty("fullTitle", label);
    sync->setText(store->status());
    // backendChanged() calls back into this method, but it stores the new key first, so the second
    // call finds the keys equal and stops.
    if (keyNow() != backendKey)
        backendChanged();
}

// Builds the list of rectangles and tips anew from the tooltips in the character formats, up to
// tipsLimit entries.
void NRWindow::placeTips()
{
    tips.clear();
    tipsDirty = false;
    QTextDocument *doc = out->document();
    if (doc->isEmpty())
        return;
    // A marked run is the stretch of text under one tooltip; it may cross line and block
    // ends, and gets one rectangle over all its pieces.
    QString tip;
    QRectF rect;
    // Ends the current run: it is stored if it had a tip and there is room, and the state is
    // cleared either way.
    auto flush = [&] {
        if (!tip.isEmpty() && tips.size() < tipsLimit)
            tips.append({rect, tip});
        tip.clear();
        rect = QRectF();
    };
    for (QTextBlock b = doc->begin(); b.isValid() && tips.size() < tipsLimit; b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            const QString t = frag.charFormat().toolTip();
            // Neighbouring fragments with the same tip stay in one run; an unmarked fragment has
            // an empty tip and so ends it.
            if (t != tip)
                flush();
            if (t.isEmpty() || tips.size() >= tipsLimit)
                continue;
            tip = t;
            const QRectF piece = paneRect(frag.position(), frag.position() + frag.length());
            if (!piece.isNull())
                rect = rect.isNull() ? piece : rect.united(piece);
        }
    }
    // The last run has no fragment after it to close it.
    flush();
}

QString NRWindow::stringForToolTip(const QPoint &viewportPoint)
{
    // Text streamed in place or a new width moves the marks: place them again first.
    if (tipsDirty)
        placeTips();
    // Adding the scroll values turns the viewport point into document coordinates, so scrolling
    // alone does not make the rectangles stale.
    const QPointF p(viewportPoint.x() + out->horizontalScrollBar()->value(),
                    viewportPoint.y() + out->verticalScrollBar()->value());
    for (const auto &t : tips) {
        if (t.first.contains(p))
            return t.second;
    }
    return QString();
}

// Returns true with or without a tip; a null string from stringForToolTip() hides a tip still on
// screen.
bool NRWindow::toolTipEvent(QEvent *event)
{
    auto *help = static_cast<QHelpEvent *>(event);
    const QString t = stringForToolTip(help->pos());
    if (t.isNull()) {
        QToolTip::hideText();
        event->ignore();
    } else {
        QToolTip::showText(help->globalPos(), t, out->viewport());
    }
    return true;
}
