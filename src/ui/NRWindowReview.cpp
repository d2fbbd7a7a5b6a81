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

#include "NRCheckLoop.h"
#include "NRSourceText.h"
#include "NRStore.h"

#include <QAbstractUndoItem>
#include <QApplication>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QPointer>

namespace {

// A rejection on the source pane's undo history, so that Edit > Undo and Redo take it back
// and forth in turn with the edits around it.
class NRRejectUndo : public QAbstractUndoItem {
public:
    NRRejectUndo(NRWindow *w, const QString &paragraph, const QString &was, const QString &now)
        : window(w), para(paragraph), before(was), after(now)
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

QList<NRChange> NRWindow::changes() const
{
    if (!selectedDraft())
        return {};
    return pane->changes();
}

int NRWindow::changeIndex(const QList<NRChange> &all, const NRChangeRef &ref) const
{
    return pane->changeIndex(all, ref);
}

void NRWindow::showChange(const NRChange &c, bool scroll)
{
    pane->setCurrentChange(c);
    const qsizetype a = c.paraStart + c.at, b = a + c.removed.size();
    QTextCursor sel(src->document());
    sel.setPosition(int(source->documentPosition(a)));
    sel.setPosition(int(source->documentPosition(b)), QTextCursor::KeepAnchor);
    src->setTextCursor(sel);
    if (!scroll)
        return;
    src->ensureCursorVisible();
    pane->scrollToChange(c);
}

void NRWindow::nextChange()
{
    const QList<NRChange> all = changes();
    if (all.isEmpty()) {
        QApplication::beep();
        return;
    }
    const qsizetype n = all.size();
    const int i = changeIndex(all, pane->currentChange());
    qsizetype j = 0;
    if (i >= 0) {
        j = (i + 1) % n;
    } else {
        const qsizetype caret = source->exactIndex(src->textCursor().selectionStart());
        while (j < n && all[j].paraStart + all[j].at < caret)
            ++j;
        if (j == n)
            j = 0;
    }
    showChange(all[j], true);
}

void NRWindow::previousChange()
{
    const QList<NRChange> all = changes();
    if (all.isEmpty()) {
        QApplication::beep();
        return;
    }
    const qsizetype n = all.size();
    const int i = changeIndex(all, pane->currentChange());
    qsizetype j = n - 1;
    if (i >= 0) {
        j = (i + n - 1) % n;
    } else {
        const qsizetype caret = source->exactIndex(src->textCursor().selectionStart());
        while (j >= 0 && all[j].paraStart + all[j].at >= caret)
            --j;
        if (j < 0)
            j = n - 1;
    }
    showChange(all[j], true);
}

void NRWindow::reviewed(const NRChange &done)
{
    // The change now in the place of the one acted on, else the next one, wrapping.
    const QList<NRChange> all = changes();
    if (all.isEmpty()) {
        pane->clearCurrentChange();
        pane->markCurrentChange();
    } else {
        auto next = all.begin();
        while (next != all.end() && !(next->piece > done.piece || (next->piece == done.piece && next->index >= done.index)))
            ++next;
        showChange(next != all.end() ? *next : all.first(), true);
    }
    src->setFocus(Qt::OtherFocusReason);
}

bool NRWindow::changeToActOn(const NRChangeRef &ref, NRChange *out)
{
    const QList<NRChange> all = changes();
    const int i = changeIndex(all, ref);
    if (i < 0) {
        QApplication::beep();
        pane->markCurrentChange();
        return false;
    }
    *out = all[i];
    return true;
}

void NRWindow::recorrect(const QString &para, const QString &fixed)
{
    store->remember(para, fixed);
    pane->forgetDiff(para);
}

bool NRWindow::leavesTheOtherChanges(const NRChange &c, const QString &para, const QString &fixed) const
{
    NRDiffCache diffs;
    return NRReviewLeavesTheOtherChanges(c, para, fixed, [&diffs](const QString &p, const QString &f) {
        return NRCachedDiff(diffs, p, f);
    });
}

void NRWindow::acceptChange() { acceptChange(pane->currentChange()); }

void NRWindow::acceptChange(const NRChangeRef &ref)
{
    NRChange c;
    if (!changeToActOn(ref, &c))
        return;
    // The paragraph as it reads with this change taken keeps the correction: it is not
    // sent again, and its other changes stay marked. Unless the correction no longer
    // matches what the step left; then the paragraph is checked again.
    const QString taken = NRParaWithChange(c);
    if (leavesTheOtherChanges(c, taken, c.fixed))
        recorrect(taken, c.fixed);
    pane->clearCurrentChange();
    source->putText(c.paraStart + c.at, c.removed.size(), c.added);
    checkAfterEdit();
    reviewed(c);
}

void NRWindow::rejectChange() { rejectChange(pane->currentChange()); }

void NRWindow::rejectChange(const NRChangeRef &ref)
{
    NRChange c;
    if (!changeToActOn(ref, &c))
        return;
    const QString kept = NRFixedWithoutChange(c);
    pane->clearCurrentChange();
    if (!leavesTheOtherChanges(c, c.para, kept)) {
        // Kept as it is, the paragraph would pass for reviewed with a correction that no
        // longer matches it: it is checked again instead.
        store->forget(c.para);
        pane->forgetDiff(c.para);
        store->touch(selectedDraft());
        checkAfterEdit();
        reviewed(c);
        return;
    }
    recorrect(c.para, kept);
    src->document()->appendUndoItem(new NRRejectUndo(this, c.para, c.fixed, kept));
    // The draft is saved with the rewritten correction, which goes wherever the draft goes.
    store->touch(selectedDraft());
    render();
    reviewed(c);
}

void NRWindow::swapCorrection(const QString &para, const QString &from, const QString &to)
{
    // The cache moved on meanwhile (settings changed, the paragraph checked anew): what
    // it holds now is newer than either side of this step.
    if (store->fixedFor(para) != from)
        return;
    recorrect(para, to);
    store->touch(selectedDraft());
    render();
}
