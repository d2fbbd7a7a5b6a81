// Finding and replacing in the draft through the find bar, and the panes' zoom.
#include "NRWindow.h"

#include "Defaults.h"
#include "NRFindBar.h"
#include "NRSourceText.h"

#include <QApplication>
#include <QTextCursor>
#include <QTextEdit>

#include <algorithm>

namespace {
const QString zoomKey = QStringLiteral("TextZoom");
}

// ---- Finding --------------------------------------------------------------------------------

void NRWindow::find() { openFindBar(false, true); }

void NRWindow::replace() { openFindBar(true, true); }

void NRWindow::openFindBar(bool withReplace, bool focus)
{
    // A selection within one line is what the writer means to find; one over several
    // lines is not a text the find field can hold.
    QString seed;
    const QTextCursor c = src->textCursor();
    if (focus && c.hasSelection() && !c.selectedText().contains(QChar::ParagraphSeparator)) {
        const qsizetype from = source->exactIndex(c.selectionStart());
        seed = source->text().mid(from, source->exactIndex(c.selectionEnd()) - from);
    }
    // Find Next with the bar open keeps the replacement row; Find opens without it.
    findBar->open(withReplace, seed, focus);
}

void NRWindow::findBarClosed()
{
    src->setFocus(Qt::OtherFocusReason);
}

void NRWindow::selectInDraft(qsizetype at, qsizetype length)
{
    QTextCursor c(src->document());
    c.setPosition(int(source->documentPosition(at)));
    c.setPosition(int(source->documentPosition(at + length)), QTextCursor::KeepAnchor);
    src->setTextCursor(c);
    src->ensureCursorVisible();
}

bool NRWindow::findInDraft(bool forward)
{
    if (findBar->isHidden())
        openFindBar(findBar->replacing(), findBar->needle().isEmpty());
    const QString needle = findBar->needle();
    if (needle.isEmpty())
        return false;
    const QTextCursor c = src->textCursor();
    const qsizetype from = source->exactIndex(forward ? c.selectionEnd() : c.selectionStart());
    const NRFound found = NRFindIn(source->text(), needle, from, forward, findBar->caseSensitivity());
    if (found.at < 0) {
        findBar->setNote(QStringLiteral("Not found"), true);
        return false;
    }
    selectInDraft(found.at, needle.size());
    findBar->setNote(!found.wrapped ? QString()
                     : forward      ? QStringLiteral("Continued from the top")
                                    : QStringLiteral("Continued from the bottom"),
                     false);
    return true;
}

void NRWindow::findNext() { findInDraft(true); }

void NRWindow::findPrevious() { findInDraft(false); }

void NRWindow::replaceNext()
{
    const QString needle = findBar->needle();
    if (needle.isEmpty()) {
        openFindBar(true, true);
        return;
    }
    // The first Replace finds a match; the next one replaces it, as the writer has seen it.
    const QTextCursor c = src->textCursor();
    const qsizetype from = source->exactIndex(c.selectionStart());
    const qsizetype to = source->exactIndex(c.selectionEnd());
    if (to - from == needle.size()
        && QStringView(source->text()).mid(from, to - from).compare(needle, findBar->caseSensitivity()) == 0) {
        const QString with = findBar->replacement();
        if (!source->putText(from, to - from, with)) {
            QApplication::beep();
            return;
        }
        selectInDraft(from + with.size(), 0);
    }
    findInDraft(true);
}

void NRWindow::replaceAll()
{
    const QString needle = findBar->needle();
    if (needle.isEmpty()) {
        openFindBar(true, true);
        return;
    }
    const QString &text = source->text();
    const QList<qsizetype> at = NRFindAll(text, needle, findBar->caseSensitivity());
    if (at.isEmpty()) {
        findBar->setNote(QStringLiteral("Not found"), true);
        return;
    }
    // One edit from the first match to the end of the last: one step to undo, and the
    // draft goes to the store and the loop as typing does.
    const QString with = findBar->replacement();
    const qsizetype first = at.first(), end = at.last() + needle.size();
    QString replaced;
    qsizetype k = first;
    for (const qsizetype a : at) {
        replaced += QStringView(text).mid(k, a - k);
        replaced += with;
        k = a + needle.size();
    }
    if (!source->putText(first, end - first, replaced)) {
        QApplication::beep();
        return;
    }
    selectInDraft(first + replaced.size(), 0);
    findBar->setNote(at.size() == 1 ? QStringLiteral("1 replaced") : QStringLiteral("%1 replaced").arg(at.size()),
                     false);
}

// ---- Zoom -----------------------------------------------------------------------------------

void NRWindow::zoomIn() { setZoom(NRZoomStep(zoomPercent, true)); }

void NRWindow::zoomOut() { setZoom(NRZoomStep(zoomPercent, false)); }

void NRWindow::actualSize() { setZoom(100); }

void NRWindow::setZoom(int percent)
{
    percent = std::clamp(percent, NRZoomMin, NRZoomMax);
    if (percent == zoomPercent)
        return;
    zoomPercent = percent;
    Defaults::setValue(zoomKey, percent);
    applyZoom();
}

void NRWindow::applyZoom()
{
    // The size is the panes' own font, which no edit records: undo, the draft and the
    // checks know nothing of it.
    NRZoomPane(src, zoomPercent);
    src->ensureCursorVisible();
    pane->zoomTo(zoomPercent);
}

int NRWindow::rememberedZoom()
{
    bool ok = false;
    const int percent = Defaults::value(zoomKey).toInt(&ok);
    return ok ? std::clamp(percent, NRZoomMin, NRZoomMax) : 100;
}
