// Files: a text or Markdown file opened as a new draft (from the menu or dropped on the
// window), and a draft's text saved to a file. The drafts stay the program's own records; a
// saved file is a copy and is not followed afterwards.
#include "NRWindow.h"

#include "NRCheckInput.h"
#include "NRDraftList.h"
#include "NRSourceText.h"
#include "NRStore.h"
#include "NRStoreKeys.h"
#include "QKFiles.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QStandardPaths>
#include <QUrl>

using namespace NRStoreKeys;

namespace {
// Moves text between files and drafts. Files chosen in the open dialog or dropped on the window
// both reach openFiles(), which hands each path to openFile() and gathers the failures into one
// message; saving goes from the dialog's signal to saveDraftTo(). openFile() and saveDraftTo()
// return a null string on success and otherwise the reason, worded to be shown by tellFileError().
// The dialogs and the message box are opened without blocking and delete themselves when closed,
// so the work happens in their signals. Both dialogs start in the folder last used by either.
const QString nameFilters = QStringLiteral("Text and Markdown (*.txt *.text *.md *.markdown);;All files (*)");

// The local files among the URLs of a drag; empty when it carries none.
QStringList localFiles(const QMimeData *mime)
{
    QStringList out;
    if (!mime || !mime->hasUrls())
        return out;
    for (const QUrl &u : mime->urls()) {
        // URLs that are not local files are passed over, so a mixed drag still yields its files.
        if (u.isLocalFile())
            out << u.toLocalFile();
    }
    return out;
}

// A file name made from a draft's title: characters no file name should hold become spaces.
QString fileNameFor(const QString &title)
{
    QString name = title.isEmpty() ? QStringLiteral("Untitled") : title;
    for (QChar &c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    // simplified() trims the ends and folds runs of spaces, so "a/b: c" becomes "a b c.txt". The
    // cut to 80 characters comes before the extension is added, which therefore stays whole.
    return name.simplified().left(80) + QStringLiteral(".txt");
}
} // namespace

QString NRWindow::openFile(const QString &path)
{
    if (!store->isLoaded())
        return QStringLiteral("the drafts are not loaded yet");
    QString error;
    const std::optional<NRCheckInput> in = NRCheckInput::read(path, &error);
    if (!in)
        return error;
    // The draft is made only after the file has been read, so a file that cannot be read leaves no
    // empty draft behind.
    const QKDictRef d = store->newDraft();
    if (!d)
        return QStringLiteral("no new draft could be made");
    // The text goes in before the draft is selected, so the selection finds it already filled.
    store->setText(in->text(), d);
    selectDraft(d->qkString(kId), true);
    return QString();
}

// Writes the draft as typed, not the corrected version, encoded as UTF-8.
QString NRWindow::saveDraftTo(const QString &path) const
{
    if (selected.isNull())
        return QStringLiteral("no draft is shown");
    QString error;
    // The exact text, line ends as they are.
    if (!qkWriteFileAtomically(path, source->text().toUtf8(), &error))
        return error.isEmpty() ? QStringLiteral("cannot write") : error;
    return QString();
}

void NRWindow::openDocument()
{
    auto *dialog = new QFileDialog(win, QStringLiteral("Open as a New Draft"), lastFolder(), nameFilters);
    dialog->setObjectName(QStringLiteral("openDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // With the window as the connection's context, the handler is not run once the window is gone.
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList &files) { openFiles(files); });
    dialog->open();
}

void NRWindow::saveDraftAs()
{
    const QKDictRef d = selectedDraft();
    if (!d) {
        QApplication::beep();
        return;
    }
    auto *dialog = new QFileDialog(win, QStringLiteral("Save Draft As"), lastFolder(), nameFilters);
    dialog->setObjectName(QStringLiteral("saveDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(fileNameFor(NRDraftTitle(d)));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) {
        // Remembered before the write, so the next dialog starts in the chosen folder even if
        // saving fails.
        rememberFolder(path);
        const QString error = saveDraftTo(path);
        if (!error.isNull())
            tellFileError(QStringLiteral("The draft could not be saved as \u201C%1\u201D.").arg(QFileInfo(path).fileName()),
                          error);
    });
    dialog->open();
}

// A failure does not stop the rest. Each file that opens is selected in turn, so the last one to
// succeed is the draft left showing.
void NRWindow::openFiles(const QStringList &paths)
{
    QStringList failed;
    QString reasons;
    for (const QString &path : paths) {
        rememberFolder(path);
        const QString error = openFile(path);
        if (!error.isNull()) {
            failed << QFileInfo(path).fileName();
            reasons += QStringLiteral("%1: %2\n").arg(QFileInfo(path).fileName(), error);
        }
    }
    // With one failure the name is already in the headline, so section() cuts it from the reason:
    // "a.txt: cannot write" leaves "cannot write". With several, the whole list is shown, one line
    // per file.
    if (failed.size() == 1)
        tellFileError(QStringLiteral("\u201C%1\u201D cannot be opened as a draft.").arg(failed.first()),
                      reasons.section(QStringLiteral(": "), 1).trimmed());
    else if (!failed.isEmpty())
        tellFileError(QStringLiteral("%1 files cannot be opened as drafts.").arg(failed.size()), reasons.trimmed());
}

void NRWindow::tellFileError(const QString &what, const QString &why)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ostrel Scrivet"), what, QMessageBox::Ok, win);
    box->setObjectName(QStringLiteral("fileError"));
    QString reason = why;
    // Reasons come as bare phrases and are made into sentences: "no draft is shown" becomes "No
    // draft is shown." The check keeps an empty reason from being indexed.
    if (!reason.isEmpty())
        reason[0] = reason[0].toUpper();
    box->setInformativeText(reason + (reason.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".")));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// The documents folder serves until a file has been opened or saved.
QString NRWindow::lastFolder() const
{
    return folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) : folder;
}

void NRWindow::rememberFolder(const QString &path)
{
    // absolutePath() gives the directory that holds the file: "/a/b.txt" gives "/a".
    folder = QFileInfo(path).absolutePath();
}

// Returns true only for drag events that carry local files; false leaves the event unhandled.
bool NRWindow::fileDrag(QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (localFiles(drag->mimeData()).isEmpty())
            return false;
        // The action is set to copy and then accepted as set, so the drag's source is not told to
        // move its files.
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        const QStringList files = localFiles(drop->mimeData());
        if (files.isEmpty())
            return false;
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        openFiles(files);
        return true;
    }
    default:
        return false;
    }
}
