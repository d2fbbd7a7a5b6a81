#pragma once
// The main window: the list of drafts on the left, the draft in the source pane and its
// checked version below it on the right, the status bar, and the draft commands.
//
// The window composes the parts that hold their own state: the draft list model
// (NRDraftList), the source pane's exact text (NRSourceText), the checked pane
// (NRCheckedPane) and the checking loop (NRCheckLoop). It keeps the selection, hands each
// part what it needs and redraws when the loop says so. Its own source is split by
// concern: NRWindow.cpp (construction, list, selection, refresh, status bar),
// NRWindowCommands.cpp (draft commands and menus), NRWindowReview.cpp (reviewing single
// changes), NRWindowFiles.cpp (opening and saving files), NRWindowView.cpp (finding in the
// draft and the panes' zoom).
//
// One window for the program, made by the application on the main thread; it lives as
// long as the process (closing the window only hides it). Everything here runs on the main
// thread. Tests reach its parts through NRWindowSeam.h.
#include "NRCheckedPane.h"
#include "NRViews.h"
#include "QKValue.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class NRCheckLoop;
class NRDraftList;
class NRDraftsTable;
class NRFieldsView;
class NRFindBar;
class NRScrollSync;
class NRSourceText;
class NRStatusBar;
class NRStore;
class QLabel;
class QMainWindow;
class QMenu;
class QPushButton;
class QSplitter;
class QTextEdit;
class QTimer;
class QWidget;

class NRWindow : public QObject {
    Q_OBJECT
public:
    // Builds the window over the program's store (NRStore::shared()) and fills it; the window
    // is not shown yet.
    explicit NRWindow(QObject *parent = nullptr);
    // The same over a store of the caller's (tests); the store must outlive the window.
    NRWindow(NRStore *store, QObject *parent);
    ~NRWindow() override;

    // ---- Window, list and selection (NRWindow.cpp) ------------------------------------

    // The document window.
    QMainWindow *window() const { return win; }
    // Shows the window, raised and active; the source pane takes the focus when a draft is
    // selected.
    void show();
    // The text attributes of both panes (see NRViews.h).
    static const NRBaseAttributes &baseAttributes() { return ::baseAttributes(); }
    // The id of the shown draft; null when none is selected.
    const QString &selectedId() const { return selected; }
    // The record of selectedId, looked up anew (may be a tombstone); null when none.
    QKDictRef selectedDraft() const;
    // The list's row of the first record with this id, or -1 (also for a null id).
    int rowOf(const QString &id) const;
    // The list's selection moved (by the user): shows that draft.
    void tableViewSelectionDidChange();
    // Shows the draft with this id (an unknown id is ignored); focus moves the keyboard
    // focus into the source pane.
    void selectDraft(const QString &id, bool focus);
    // Brings the list and the source pane in step with the store; makes a first empty draft
    // when the loaded store has none.
    void refresh();
    // The store changed: refresh.
    void storeChanged();
    // The window is closing (it only hides): an empty draft goes, the store flushes.
    void windowWillClose();
    // The divider: the list keeps its width as the window is resized, at least 100 wide
    // and leaving the panes 280; its width is remembered under "ColumnWidth".
    void splitViewDidResizeSubviews();
    // Redraws the checked pane (only the pieces that changed since the last render), the
    // status text, the title, the buttons and the list's dots.
    void render();
    // The store's status or the model settings changed: the status bar's right side, and
    // the loop compares its settings.
    void stateChanged();
    // Menu "Check Now".
    void checkNow();

    // ---- Draft commands and menus (NRWindowCommands.cpp) ------------------------------

    void newDraft();
    void deleteDraft();
    void deleteRow(const QString &id);
    void deleteDraftWithId(const QString &id);
    void copyChecked();
    void copyRowText(const QString &id);
    void copyRowChecked(const QString &id);
    void copyString(const QString &s);
    void clear();
    // Whether a deleted draft can be brought back: after a delete (by the command, or of a
    // draft that held words and was emptied and left) until the user edits a draft.
    bool canUndoDelete() const { return bool(deleted); }
    // Edit > Undo right after a delete, or a click on the status line's note: the draft
    // comes back with the words it held and their corrections, shown when it was shown.
    // Beeps when there is nothing to bring back.
    void undoDelete();
    void accept();
    void putText(const QString &s);
    // Opens the preferences through the hook the application set (nothing without one).
    void showOptions();
    void setShowPreferencesHook(std::function<void()> hook) { showPreferencesHook = std::move(hook); }
    // The list's context menu for a row (-1: below the rows); the caller owns it.
    QMenu *menuForRow(int row);
    // Whether a menu command applies now: "accept:", "copyChecked:", "clear:",
    // "deleteDraft:", "newDraft:", "nextChange:", "previousChange:", "acceptChange:",
    // "rejectChange:", the find commands (a draft is shown) and the zoom commands (not at
    // that end of the range); any other action is enabled.
    bool validateMenuItem(const QString &action) const;

    // ---- Files (NRWindowFiles.cpp) -------------------------------------------------------

    // File > Open…: a file dialog; each chosen file becomes a new draft (openFiles).
    void openDocument();
    // File > Save Draft As…: a file dialog, then saveDraftTo; a failure is told in an
    // alert. Beeps without a shown draft.
    void saveDraftAs();
    // Makes a new draft of the UTF-8 text in path and shows it: null on success, else why
    // not (unreadable, a folder, binary, not UTF-8), with nothing changed.
    QString openFile(const QString &path);
    // Writes the shown draft's exact text (UTF-8, line ends as they are) to path, whole or
    // not at all: null on success, else why not. The draft is not tied to the file.
    QString saveDraftTo(const QString &path) const;
    // Opens each of paths as openFile does; those that failed are told in one alert.
    void openFiles(const QStringList &paths);

    // ---- Finding and zoom (NRWindowView.cpp) --------------------------------------------

    // Edit > Find… (Ctrl+F) and Replace… (Ctrl+H): the find bar under the draft, without or
    // with its replacement row, the keyboard in its find field, which takes the draft's
    // selection when that is a part of one line.
    void find();
    void replace();
    // Find Next (F3, Ctrl+G) and Find Previous (Shift+F3, Ctrl+Shift+G): selects the next
    // match after the draft's selection (the previous one before it), going round the end
    // of the draft with a note in the bar; "Not found" there when there is none. Opens the
    // bar when it is closed; with nothing to find, only that.
    void findNext();
    void findPrevious();
    // Replace: when the draft's selection is a match, it becomes the replacement as one
    // undoable edit like typing; then the next match is selected.
    void replaceNext();
    // Replace All: every match in the draft, as one undoable edit like typing; the bar
    // tells how many. Nothing to find: only opens the bar.
    void replaceAll();
    // The find bar is closed: the draft gets the keyboard back.
    void findBarClosed();

    // View > Zoom In (Ctrl++ and Ctrl+=), Zoom Out (Ctrl+-), Actual Size (Ctrl+0): both
    // panes' text size, from NRZoomMin to NRZoomMax percent, remembered under "TextZoom".
    // Neither the draft nor its undo history changes, and nothing is sent again.
    void zoomIn();
    void zoomOut();
    void actualSize();
    // The zoom in percent, and setting it (clamped to the range).
    int zoom() const { return zoomPercent; }
    void setZoom(int percent);

    // ---- Reviewing single changes (NRWindowReview.cpp) ----------------------------------

    // The changes of the shown draft in text order (none without a shown draft).
    QList<NRChange> changes() const;
    // The index in list of the change ref names, or -1 when it is gone or of another draft.
    int changeIndex(const QList<NRChange> &list, const NRChangeRef &ref) const;
    // Draft > "Next Change" / "Previous Change": the current change moves on through the
    // shown draft, wrapping (from the insertion point when there is no current change);
    // it is highlighted, scrolled into view and its words selected in the source pane.
    // Beeps when the draft has no change.
    void nextChange();
    void previousChange();
    // "Accept This Change": the change goes into the draft as an undoable edit, its
    // paragraph keeps the correction, and the next change becomes current. Beeps and does
    // nothing when there is no current change or it is gone.
    void acceptChange();
    void acceptChange(const NRChangeRef &ref);
    // "Reject This Change": the paragraph's correction is rewritten with the change undone
    // (undoable from the source pane), and the next change becomes current. Beeps and
    // does nothing when the change is gone.
    void rejectChange();
    void rejectChange(const NRChangeRef &ref);
    // Makes the change current: highlighted in the checked pane and selected in the source
    // pane; scroll brings both into view.
    void showChange(const NRChange &c, bool scroll);
    // Puts to back for paragraph para when the cache holds from for it (undo and redo of a
    // rejection); nothing otherwise.
    void swapCorrection(const QString &para, const QString &from, const QString &to);

protected:
    // The window's close and frame changes.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend struct NRWindowSeam; // tests (NRWindowSeam.h)

    // Opens the find bar (see find), the keyboard in it when focus.
    void openFindBar(bool withReplace, bool focus);
    // Selects characters [at, at + length) of the draft's exact text and shows them.
    void selectInDraft(qsizetype at, qsizetype length);
    // Searches from the draft's selection (see findNext); false when nothing was found.
    bool findInDraft(bool forward);
    // Both panes take the zoom's font; the checked pane places its tooltips anew.
    void applyZoom();
    // The zoom remembered from the last run, within the range; 100 when none or unreadable.
    static int rememberedZoom();

    void build();
    // The user edited the source pane: the store gets the text, the loop restarts its pause.
    void textDidChange();
    // The status bar's word count of the shown draft, now.
    void countWords();
    // The store's notifications of shared settings and of an emptied cache.
    void configChanged();
    void cacheCleared();
    // A streamed piece: written in place when the pane shows the stream, else a render.
    void streamed();
    // The list takes the store's drafts with the smallest row changes.
    void reloadRows();
    // Selects the row of the selected draft when it differs from the list's (filling
    // around it).
    void selectRowOfSelected();
    // After the program's own edit of the shown draft: no pause, a render, a check.
    void checkAfterEdit();
    // Whether para with its correction fixed, what acting on c left, holds exactly the
    // other changes of c's paragraph (NRReviewLeavesTheOtherChanges).
    bool leavesTheOtherChanges(const NRChange &c, const QString &para, const QString &fixed) const;
    // The cache takes fixed as para's correction; the pane draws it anew.
    void recorrect(const QString &para, const QString &fixed);
    // The change ref names, into *out; when it is gone, beeps, leaves the marks as they
    // are now and answers false.
    bool changeToActOn(const NRChangeRef &ref, NRChange *out);
    // After an accept or reject of c: the change now in its place, else the next one,
    // wrapping (none when the draft has no change left), and the focus in the draft.
    void reviewed(const NRChange &c);
    // A drag of local files over the window, the list or a pane: accepted, and dropped
    // files are opened as drafts. False for any other event or drag.
    bool fileDrag(QEvent *event);
    void tellFileError(const QString &what, const QString &why);
    // The folder the file dialogs start in: the last one used, else Documents.
    QString lastFolder() const;
    void rememberFolder(const QString &path);
    void restoreFrame();
    void saveFrame();
    // The shown draft is being left for another: an empty draft that never held words goes
    // without a word; one that held words goes as a delete that can be taken back.
    void leaveDraft(const QKDictRef &d);
    // Keeps what undoDelete needs of d before it is deleted: its record with words as its
    // text and the corrections of their paragraphs as they are now; shows the note.
    void keepForUndo(const QKDictRef &d, const QString &words, bool shown);
    // Hides the status line's note and forgets the delete (nothing to bring back).
    void forgetDeleted();

    NRStore *store;
    NRCheckLoop *loop = nullptr;
    QMainWindow *win = nullptr;
    QWidget *content = nullptr;
    QSplitter *split = nullptr;
    QWidget *listPane = nullptr;
    NRDraftsTable *table = nullptr;
    NRDraftList *list = nullptr;
    NRFieldsView *fields = nullptr;
    QTextEdit *src = nullptr;
    NRSourceText *source = nullptr;    // the exact text behind src
    NRCheckedPane *pane = nullptr;
    NRScrollSync *scrollSync = nullptr; // the panes scroll together
    NRFindBar *findBar = nullptr;      // under the draft, hidden until asked for
    int zoomPercent = 100;             // both panes' text size
    int wheelZoom = 0;                 // Ctrl+wheel turned less than a notch so far
    QPushButton *newButton = nullptr;
    QPushButton *clearButton = nullptr;
    QPushButton *copyButton = nullptr;
    QPushButton *acceptButton = nullptr;
    QPushButton *modelButton = nullptr;
    NRStatusBar *statusBar = nullptr;
    QLabel *state = nullptr;
    QLabel *sync = nullptr;
    QTimer *retryTick = nullptr;       // counts down the wait before the loop tries again
    QTimer *copiedTimer = nullptr;     // ends the status bar's "Copied"
    QLabel *words = nullptr;           // the shown draft's word count
    QTimer *wordTimer = nullptr;       // counts the words once typing pauses
    bool copiedShown = false;          // the status bar says "Copied" for a moment

    // A deleted draft that undoDelete brings back.
    struct Deleted {
        QKDictRef record;              // a copy, with the words and corrections it had
        bool shown = false;            // it was the shown draft
    };
    std::optional<Deleted> deleted;
    bool noteShown = false;            // the status line says "Draft deleted — Undo"
    QTimer *noteTimer = nullptr;       // hides the note
    QString heldWords;                 // the last words the shown draft held; null: none

    QString selected;                  // the shown draft's id; null when none
    QString folder;                    // the folder of the last file opened or saved
    bool filling = false;              // the window itself changes the text or selection
    bool typing = false;               // the render is that of a keystroke
    NRTextEdit typed;                  // that keystroke's edit (see NRSourceText::takeEdit)
    bool errorShown = false;           // the status text is in the error colour
    bool saveFrames = false;           // the window frame is remembered under "Scrivet"
    std::function<void()> showPreferencesHook;
};
