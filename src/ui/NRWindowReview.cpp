// Reviewing one change at a time: moving a current change through the shown draft,
// accepting it into the draft or rejecting it from the correction, from the Draft menu and
// from a context menu on the checked pane.
//
// A change is named by its paragraph's text, which occurrence of that text in the draft,
// the paragraph's correction and its number within the paragraph; positions are worked out
// anew from the text at hand whenever a command runs. So an edit made meanwhile, here or on
// another desk, leaves a command either acting on the same change where it now stands or
// doing nothing.
#include "NRWindow.h"

#include "NRSourceText.h"
#include "NRStore.h"
#include "NRViews.h"

#include <QAbstractTextDocumentLayout>
#include <QAbstractUndoItem>
#include <QApplication>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QPointer>
#include <QTimer>

namespace {

// Characters s takes in a text document: a CR LF is one block break there.
qsizetype docLength(const QString &s)
{
    qsizetype n = s.size();
    for (qsizetype i = 0; i + 1 < s.size(); ++i) {
        if (s[i] == u'\r' && s[i + 1] == u'\n') {
            --n;
            ++i;
        }
    }
    return n;
}

// A rejection on the source pane's undo history, so that Edit > Undo and Redo take it back
// and forth in turn with the edits around it.
class NRRejectUndo : public QAbstractUndoItem {
public:
    NRRejectUndo(NRWindow *window, const QString &para, const QString &before, const QString &after)
        : window(window), para(para), before(before), after(after)
    {
    }
    void undo() override { swap(after, before); }
    void redo() override { swap(before, after); }

private:
    void swap(const QString &from, const QString &to)
    {
        if (window)
            window->swapCorrection(para, from, to);
    }

    QPointer<NRWindow> window;
    QString para, before, after;
};

} // namespace

std::optional<QList<NROp>> NRWindow::opsFor(const QString &para, const QString &fixed) const
{
    if (para == fixed)
        return QList<NROp>{NROp::op(NROp::Kept, fixed)};
    // The pane's diffs are kept by paragraph alone; one made against another correction
    // of the same paragraph does not give this correction back, and is not used.
    const auto it = opsCache.constFind(para);
    if (it != opsCache.constEnd()) {
        if (!it->has_value())
            return std::nullopt;
        QString rebuilt;
        for (const NROp &op : **it) {
            if (op.kind() != NROp::Removed)
                rebuilt += op.text();
        }
        if (rebuilt == fixed)
            return *it;
    }
    return NRDiff(NRTokens(para), NRTokens(fixed));
}

QList<NRChange> NRWindow::changes() const
{
    QList<NRChange> out;
    if (!selectedDraft())
        return out;
    const QString &text = source->text();
    if (trimmed(text).isEmpty())
        return out;
    const QList<NRPara> paras = NRSplitParas(text);
    QHash<QString, int> seen;
    qsizetype start = 0;
    for (int i = 0; i < paras.size(); ++i) {
        const NRPara &p = paras[i];
        const QString &t = p.text();
        const qsizetype paraStart = start;
        start += t.size();
        if (!p.isCheckable())
            continue;
        const int occurrence = seen[t]++;
        const QString fixed = store->fixedFor(t);
        if (fixed.isNull())
            continue;
        const std::optional<QList<NROp>> ops = opsFor(t, fixed);
        if (!ops)
            continue;
        qsizetype pane = -1;
        if (!shownPlaceholder && i < shown.size() && shown[i].kind == ShownPiece::Corrected
            && shown[i].text == t && shown[i].fixed == fixed && !shown[i].plain)
            pane = shown[i].start;
        qsizetype at = 0, fixedAt = 0, paneOffset = 0;
        int index = 0;
        const qsizetype n = ops->size();
        for (qsizetype k = 0; k < n;) {
            const NROp &op = ops->at(k);
            if (op.kind() == NROp::Kept) {
                at += op.text().size();
                fixedAt += op.text().size();
                paneOffset += docLength(op.text());
                ++k;
                continue;
            }
            NRChange c;
            c.piece = i;
            c.paraStart = paraStart;
            c.para = t;
            c.fixed = fixed;
            c.occurrence = occurrence;
            c.index = index++;
            c.at = at;
            c.fixedAt = fixedAt;
            for (; k < n && ops->at(k).kind() != NROp::Kept; ++k) {
                if (ops->at(k).kind() == NROp::Removed)
                    c.removed += ops->at(k).text();
                else
                    c.added += ops->at(k).text();
            }
            // What the pane shows of it: the added words, or the struck-through removed
            // ones of a pure deletion while marks are on.
            const QString visible = shownMarks && c.added.isEmpty() ? c.removed : c.added;
            if (pane >= 0) {
                c.paneAt = pane + paneOffset;
                c.paneLength = docLength(visible);
            }
            paneOffset += docLength(visible);
            at += c.removed.size();
            fixedAt += c.added.size();
            out.append(c);
        }
    }
    return out;
}

NRChangeRef NRWindow::refOf(const NRChange &c) const
{
    NRChangeRef r;
    r.draftId = selectedId;
    r.para = c.para;
    r.fixed = c.fixed;
    r.occurrence = c.occurrence;
    r.index = c.index;
    r.piece = c.piece;
    return r;
}

int NRWindow::changeIndex(const QList<NRChange> &list, const NRChangeRef &ref) const
{
    if (ref.draftId.isNull() || ref.draftId != selectedId)
        return -1;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const NRChange &c = list[i];
        if (c.index == ref.index && c.occurrence == ref.occurrence && c.para == ref.para && c.fixed == ref.fixed)
            return int(i);
    }
    return -1;
}

QRectF NRWindow::paneRect(qsizetype from, qsizetype to) const
{
    QRectF rect;
    QTextDocument *doc = out->document();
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

void NRWindow::markCurrentChange()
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
            sel.cursor = QTextCursor(out->document());
            sel.cursor.setPosition(int(list[i].paneAt));
            sel.cursor.setPosition(int(list[i].paneAt + list[i].paneLength), QTextCursor::KeepAnchor);
            sel.format.setBackground(NRBlue());
            sel.format.setForeground(QColor(Qt::white));
            marks.append(sel);
        }
    }
    if (!marks.isEmpty() || !out->extraSelections().isEmpty())
        out->setExtraSelections(marks);
}

void NRWindow::showChange(const NRChange &c, bool scroll)
{
    review = refOf(c);
    markCurrentChange();
    const qsizetype a = c.paraStart + c.at, b = a + c.removed.size();
    QTextCursor sel(src->document());
    sel.setPosition(int(source->documentPosition(a)));
    sel.setPosition(int(source->documentPosition(b)), QTextCursor::KeepAnchor);
    src->setTextCursor(sel);
    if (!scroll)
        return;
    src->ensureCursorVisible();
    if (c.paneAt < 0)
        return;
    // The change comes into view a third of the way down when it is out of sight; the pane
    // stays where it is when it can be seen already.
    QRectF r = paneRect(c.paneAt, c.paneAt + c.paneLength);
    if (r.isNull()) {
        QTextCursor at(out->document());
        at.setPosition(int(c.paneAt));
        r = out->cursorRect(at).translated(out->horizontalScrollBar()->value(), out->verticalScrollBar()->value());
    }
    QScrollBar *bar = out->verticalScrollBar();
    const int top = bar->value(), height = out->viewport()->height();
    if (r.top() < top || r.bottom() > top + height)
        bar->setValue(int(r.top()) - height / 3);
}

void NRWindow::nextChange()
{
    const QList<NRChange> list = changes();
    if (list.isEmpty()) {
        QApplication::beep();
        return;
    }
    const qsizetype n = list.size();
    const int i = changeIndex(list, review);
    qsizetype j = 0;
    if (i >= 0) {
        j = (i + 1) % n;
    } else {
        const qsizetype caret = source->exactIndex(src->textCursor().selectionStart());
        while (j < n && list[j].paraStart + list[j].at < caret)
            ++j;
        if (j == n)
            j = 0;
    }
    showChange(list[j], true);
}

void NRWindow::previousChange()
{
    const QList<NRChange> list = changes();
    if (list.isEmpty()) {
        QApplication::beep();
        return;
    }
    const qsizetype n = list.size();
    const int i = changeIndex(list, review);
    qsizetype j = n - 1;
    if (i >= 0) {
        j = (i + n - 1) % n;
    } else {
        const qsizetype caret = source->exactIndex(src->textCursor().selectionStart());
        while (j >= 0 && list[j].paraStart + list[j].at >= caret)
            --j;
        if (j < 0)
            j = n - 1;
    }
    showChange(list[j], true);
}

void NRWindow::moveOn(int piece, int index)
{
    const QList<NRChange> list = changes();
    if (list.isEmpty()) {
        review = NRChangeRef();
        markCurrentChange();
        return;
    }
    for (const NRChange &c : list) {
        if (c.piece > piece || (c.piece == piece && c.index >= index)) {
            showChange(c, true);
            return;
        }
    }
    showChange(list.first(), true);
}

bool NRWindow::changeToActOn(const NRChangeRef &ref, NRChange *out)
{
    const QList<NRChange> list = changes();
    const int i = changeIndex(list, ref);
    if (i < 0) {
        QApplication::beep();
        markCurrentChange();
        return false;
    }
    *out = list[i];
    return true;
}

void NRWindow::acceptChange() { acceptChange(review); }

void NRWindow::acceptChange(const NRChangeRef &ref)
{
    NRChange c;
    if (!changeToActOn(ref, &c))
        return;
    // The paragraph as it reads with this change taken keeps the correction: it is not
    // sent again, and its other changes stay marked.
    QString taken = c.para;
    taken.replace(c.at, c.removed.size(), c.added);
    store->remember(taken, c.fixed);
    opsCache.remove(taken);
    review = NRChangeRef();
    source->putText(c.paraStart + c.at, c.removed.size(), c.added);
    lastInput = 0;
    cancelDebounce();
    render();
    kick();
    moveOn(c.piece, c.index);
    src->setFocus(Qt::OtherFocusReason);
}

void NRWindow::rejectChange() { rejectChange(review); }

void NRWindow::rejectChange(const NRChangeRef &ref)
{
    NRChange c;
    if (!changeToActOn(ref, &c))
        return;
    QString kept = c.fixed;
    kept.replace(c.fixedAt, c.added.size(), c.removed);
    store->remember(c.para, kept);
    opsCache.remove(c.para);
    src->document()->appendUndoItem(new NRRejectUndo(this, c.para, c.fixed, kept));
    // The draft is saved with the rewritten correction, which goes wherever the draft goes.
    store->touch(selectedDraft());
    review = NRChangeRef();
    render();
    moveOn(c.piece, c.index);
    src->setFocus(Qt::OtherFocusReason);
}

void NRWindow::swapCorrection(const QString &para, const QString &from, const QString &to)
{
    // The cache moved on meanwhile (settings changed, the paragraph checked anew): what
    // it holds now is newer than either side of this step.
    if (store->fixedFor(para) != from)
        return;
    store->remember(para, to);
    opsCache.remove(para);
    store->touch(selectedDraft());
    render();
}

int NRWindow::changeAt(const QList<NRChange> &list, const QPoint &viewportPoint) const
{
    const QPointF p(viewportPoint.x() + out->horizontalScrollBar()->value(),
                    viewportPoint.y() + out->verticalScrollBar()->value());
    for (qsizetype i = 0; i < list.size(); ++i) {
        const NRChange &c = list[i];
        if (c.paneAt >= 0 && c.paneLength > 0 && paneRect(c.paneAt, c.paneAt + c.paneLength).contains(p))
            return int(i);
    }
    return -1;
}

QMenu *NRWindow::menuForChange(const QPoint &viewportPoint)
{
    const QList<NRChange> list = changes();
    const int i = changeAt(list, viewportPoint);
    if (i < 0)
        return out->createStandardContextMenu();
    showChange(list[i], false);
    const NRChangeRef ref = review;
    auto *menu = new QMenu(QStringLiteral("Change"));
    connect(menu->addAction(QStringLiteral("Accept This Change")), &QAction::triggered, this,
            [this, ref] { acceptChange(ref); });
    connect(menu->addAction(QStringLiteral("Reject This Change")), &QAction::triggered, this,
            [this, ref] { rejectChange(ref); });
    return menu;
}
