// Draft commands and menus: new, delete after asking, the copy commands, clear, accept,
// the options button, menu item enabling and the list's context menu.
#include "NRWindow.h"

#include "NRCheckLoop.h"
#include "NRDraftList.h"
#include "NRSourceText.h"
#include "NRStore.h"
#include "NRStoreKeys.h"
#include "NRText.h"
#include "QKClock.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

using namespace NRStoreKeys;

namespace {
bool blank(const QKDictRef &d)
{
    return !d || d->qkString(kText).trimmed().isEmpty();
}
}

void NRWindow::newDraft()
{
    const QKDictRef d = selectedDraft();
    if (!store->isLoaded()) {
        QApplication::beep();
        return;
    }
    show();
    // The empty draft at hand serves rather than another one beside it.
    if (d && blank(d)) {
        src->setFocus(Qt::OtherFocusReason);
        return;
    }
    const QKDictRef fresh = store->newDraft();
    if (fresh)
        selectDraft(fresh->qkString(kId), true);
}

void NRWindow::deleteDraft()
{
    if (selected.isNull()) {
        QApplication::beep();
        return;
    }
    deleteDraftWithId(selected);
}

void NRWindow::deleteRow(const QString &id) { deleteDraftWithId(id); }

void NRWindow::deleteDraftWithId(const QString &id)
{
    const QKDictRef d = store->draftWithId(id);
    if (!d)
        return;
    QString title = NRDraftTitle(d);
    if (title.isNull())
        title = QStringLiteral("Untitled");
    const QString message =
        QStringLiteral("The draft and its checked text go%1.%2%3")
            .arg(store->isLocal() ? QString() : QStringLiteral(" from every desk sharing this node"),
                 loop->isChecking(id)
                     ? QStringLiteral(" It is still being checked \u2014 the check in flight is lost.")
                     : QString(),
                 id == selected ? QStringLiteral(" The window moves to another draft, or starts a fresh one.")
                                  : QString());
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete \u201C%1\u201D?").arg(title),
                    QStringLiteral("Delete \u201C%1\u201D?").arg(title), QMessageBox::NoButton, win);
    box.setObjectName(QStringLiteral("confirmDelete"));
    box.setInformativeText(message);
    QPushButton *yes = box.addButton(QStringLiteral("Delete"), QMessageBox::AcceptRole);
    QPushButton *no = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Return keeps the draft: a key pressed a moment too late must not delete it. Delete is
    // chosen on purpose, by a click or by moving to it.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    if (box.clickedButton() != yes)
        return;

    // The dialog ran the event loop: a reload may have replaced the record, or another
    // client deleted the draft. The answer is about the draft of this id as it is now.
    const QKDictRef now = store->draftWithId(id);
    const bool gone = !now || NRStore::isTombstone(now);
    const bool shown = id == selected;
    if (gone && !shown)
        return;
    const int r = rowOf(id);
    if (loop->checkingId() == id)
        loop->abortCurrent();
    loop->forget(id);
    if (shown)
        selected = QString();
    if (!gone) {
        QString text = now->qkString(kText);
        if (text.isEmpty() && shown)
            text = heldWords;
        keepForUndo(now, text, shown);
        // The store announces the change before this returns: refresh has run and
        // normally selected the first row already.
        store->deleteDraft(now);
    }
    if (!selected.isNull())
        return;
    const int count = list->rowCount();
    if (count == 0) {
        newDraft();
        return;
    }
    const int at = r >= count ? count - 1 : (r < 0 ? 0 : r);
    selectDraft(list->at(at)->qkString(kId), true);
}

void NRWindow::keepForUndo(const QKDictRef &d, const QString &text, bool shown)
{
    QKDictRef record = d->copy();
    record->set(kText, text.isNull() ? QString(QLatin1String("")) : text);
    // The corrections as they are now: the cache may let them go before the undo.
    QKDictRef checked = QKDict::make();
    for (const NRPara &p : NRSplitParas(text)) {
        const QString fixed = p.isCheckable() ? store->fixedFor(p.text()) : QString();
        if (!fixed.isNull())
            checked->set(p.text(), fixed);
    }
    record->set(kChecked, checked);
    deleted = Deleted{record, shown};
    noteShown = true;
    state->setCursor(Qt::PointingHandCursor);
    state->setToolTip(QStringLiteral("Brings the draft back (Ctrl+Z)"));
    if (!noteTimer) {
        noteTimer = new QTimer(this);
        noteTimer->setSingleShot(true);
        connect(noteTimer, &QTimer::timeout, this, [this] {
            noteShown = false;
            state->unsetCursor();
            state->setToolTip(QString());
            render();
        });
    }
    noteTimer->start(QKClock::timerMs(10.0));
}

void NRWindow::forgetDeleted()
{
    deleted.reset();
    if (!noteShown)
        return;
    noteTimer->stop();
    noteShown = false;
    state->unsetCursor();
    state->setToolTip(QString());
}

void NRWindow::undoDelete()
{
    if (!deleted) {
        QApplication::beep();
        return;
    }
    const Deleted back = *deleted;
    forgetDeleted();
    const QString id = back.record->qkString(kId);
    // The store brings a draft back when an edit reaches a record of it that is no
    // longer listed: the tombstone gives way, on every desk, to a version made after it.
    store->adoptChecked(back.record);
    store->setText(back.record->qkString(kText), back.record);
    if (back.shown || selected.isNull())
        selectDraft(id, true);
    else
        render();
}

void NRWindow::leaveDraft(const QKDictRef &d)
{
    if (!d->qkString(kText).isEmpty())
        return;
    if (trimmed(heldWords).isEmpty()) {
        // A new draft that never held words: nothing of the writer's goes with it.
        store->discardIfEmptyDraft(d);
        return;
    }
    const QString id = d->qkString(kId);
    if (loop->checkingId() == id)
        loop->abortCurrent();
    loop->forget(id);
    keepForUndo(d, heldWords, true);
    store->deleteDraft(d);
}

void NRWindow::copyChecked()
{
    const QKDictRef d = selectedDraft();
    if (!d || loop->checkedCount(d) <= 0) {
        QApplication::beep();
        return;
    }
    copyString(loop->correctedTextOf(d));
    // The clipboard shows nothing of itself: the status bar says it worked, for a moment.
    copiedShown = true;
    if (!copiedTimer) {
        copiedTimer = new QTimer(this);
        copiedTimer->setSingleShot(true);
        connect(copiedTimer, &QTimer::timeout, this, [this] {
            copiedShown = false;
            render();
        });
    }
    copiedTimer->start(QKClock::timerMs(2));
    render();
}

void NRWindow::copyRowText(const QString &id)
{
    const QKDictRef d = store->draftWithId(id);
    if (!d)
        return;
    const QString text = d->qkString(kText);
    copyString(text.isNull() ? QString(QLatin1String("")) : text);
}

void NRWindow::copyRowChecked(const QString &id)
{
    const QKDictRef d = store->draftWithId(id);
    if (d)
        copyString(loop->correctedTextOf(d));
}

void NRWindow::copyString(const QString &s)
{
    QApplication::clipboard()->setText(s, QClipboard::Clipboard);
}

void NRWindow::clear()
{
    if (!selectedDraft()) {
        QApplication::beep();
        return;
    }
    putText(QString(QLatin1String("")));
    loop->clearError();
    loop->cancelPause();
    render();
}

void NRWindow::putText(const QString &s)
{
    // An undoable edit like typing: the source pane reports it, and the store gets the text.
    // The new text takes the formats of the text it replaces, which are the base ones;
    // formatting it again here would add a second step to undo.
    source->putText(s);
}

void NRWindow::accept()
{
    const QKDictRef d = selectedDraft();
    if (!d || loop->checkedCount(d) == 0) {
        QApplication::beep();
        return;
    }
    // Accepted paragraphs are correct as they stand: they are never sent again.
    for (const NRPara &p : NRSplitParas(d->qkString(kText))) {
        if (!p.isCheckable())
            continue;
        const QString fixed = store->fixedFor(p.text());
        if (!fixed.isNull() && store->fixedFor(fixed).isNull())
            store->remember(fixed, fixed);
    }
    putText(loop->correctedTextOf(d));
    src->moveCursor(QTextCursor::End);
    checkAfterEdit();
}

void NRWindow::checkAfterEdit()
{
    loop->skipPause();
    render();
    loop->kick();
}

namespace {
// The first line of a draft's context menu: when it was made, in words.
QString startedText(int64_t createdMs)
{
    // English markers whatever the user's locale: the line is one of the program's own
    // English texts.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QDateTime made = QDateTime::fromMSecsSinceEpoch(createdMs).toLocalTime();
    const QDate today = QDateTime::fromMSecsSinceEpoch(QKClock::nowMs()).toLocalTime().date();
    const QString time = english.toString(made.time(), QStringLiteral("h:mm AP"));
    if (made.date() == today)
        return QStringLiteral("Started today, ") + time;
    const QString day = made.date().year() == today.year()
                            ? english.toString(made.date(), QStringLiteral("ddd, MMM d"))
                            : english.toString(made.date(), QStringLiteral("MMM d, yyyy"));
    return QStringLiteral("Started %1, %2").arg(day, time);
}
}

QMenu *NRWindow::menuForRow(int row)
{
    auto *menu = new QMenu(QStringLiteral("Draft"));
    const QKDictRef d = list->at(row);
    const QString id = d ? d->qkString(kId) : QString();
    if (d) {
        menu->addAction(startedText(NRStore::stamp(d, kCreated)))->setEnabled(false);
        menu->addSeparator();
    }
    connect(menu->addAction(QStringLiteral("New Draft")), &QAction::triggered, this, [this] { newDraft(); });
    if (!d)
        return menu;
    menu->addSeparator();
    QAction *copyText = menu->addAction(QStringLiteral("Copy Text"));
    copyText->setData(id);
    copyText->setEnabled(!blank(d));
    connect(copyText, &QAction::triggered, this, [this, id] { copyRowText(id); });
    QAction *copyFixed = menu->addAction(QStringLiteral("Copy Checked Text"));
    copyFixed->setData(id);
    copyFixed->setEnabled(loop->checkedCount(d) > 0);
    connect(copyFixed, &QAction::triggered, this, [this, id] { copyRowChecked(id); });
    menu->addSeparator();
    QAction *remove = menu->addAction(QStringLiteral("Delete\u2026"));
    remove->setData(id);
    connect(remove, &QAction::triggered, this, [this, id] { deleteRow(id); });
    return menu;
}

bool NRWindow::validateMenuItem(const QString &action) const
{
    if (action == QLatin1String("accept:") || action == QLatin1String("copyChecked:")) {
        const QKDictRef d = selectedDraft();
        return d && loop->checkedCount(d) > 0;
    }
    if (action == QLatin1String("clear:"))
        return selectedDraft() && !source->text().isEmpty();
    if (action == QLatin1String("deleteDraft:"))
        return bool(selectedDraft());
    if (action == QLatin1String("newDraft:") || action == QLatin1String("openDocument:"))
        return store->isLoaded();
    if (action == QLatin1String("saveDraftAs:") || action == QLatin1String("find:")
        || action == QLatin1String("replace:") || action == QLatin1String("findNext:")
        || action == QLatin1String("findPrevious:"))
        return bool(selectedDraft());
    if (action == QLatin1String("zoomIn:"))
        return zoomPercent < NRZoomMax;
    if (action == QLatin1String("zoomOut:"))
        return zoomPercent > NRZoomMin;
    if (action == QLatin1String("actualSize:"))
        return zoomPercent != 100;
    if (action == QLatin1String("nextChange:") || action == QLatin1String("previousChange:"))
        return !changes().isEmpty();
    if (action == QLatin1String("acceptChange:") || action == QLatin1String("rejectChange:"))
        return changeIndex(changes(), pane->currentChange()) >= 0;
    return true;
}

void NRWindow::showOptions()
{
    if (showPreferencesHook)
        showPreferencesHook();
}
