#pragma once
// The main window's controller: the list of drafts on the left, the draft in the source pane
// and its checked version below it on the right, the checking loop that keeps every
// paragraph of every draft checked, the display of the checked text and the draft commands.
//
// One controller for the program, made by the application on the main thread; it lives as
// long as the process (closing the window only hides it). Everything here runs on the main
// thread; the only other thread is the check queue's worker, which talks back through the
// check request's callbacks (posted to the main thread).
//
// The source is split by concern: NRWindow.cpp (construction, list, selection, refresh,
// divider), NRWindowLoop.cpp (the checking loop), NRWindowDisplay.cpp (the checked pane,
// status bar, tooltips), NRWindowCommands.cpp (draft commands and menus), NRWindowReview.cpp
// (reviewing single changes).
#include "NRChatJob.h"
#include "NRText.h"
#include "QKValue.h"

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QTextBlockFormat>
#include <QTextCharFormat>

#include <functional>

class NRDraftList;
class NRDraftsTable;
class NRFieldsView;
class NRSourceText;
class NRStatusBar;
class NRStore;
class QKWork;
class QLabel;
class QMainWindow;
class QMenu;
class QPushButton;
class QSplitter;
class QTextEdit;
class QTimer;
class QWidget;

// The text attributes of both panes: Geneva 12 where installed (else the 12-point system
// font), lines exactly 18 points high, black.
struct NRBaseAttributes {
    QFont font;
    QTextCharFormat chars;  // font and black foreground
    QTextBlockFormat block; // the fixed 18-point line height
};

// A run of characters of a pane (UTF-16 code units); location NRNotFound when not shown.
inline constexpr qsizetype NRNotFound = -1;
struct NRRange {
    qsizetype location = NRNotFound;
    qsizetype length = 0;
};

// One change of the shown draft: a maximal run of word-diff ops that are not kept, in a
// paragraph that has a correction. Positions are UTF-16 code units.
struct NRChange {
    int piece = -1;            // index of its paragraph among the draft's split pieces
    qsizetype paraStart = 0;   // where that paragraph starts in the draft's text
    QString para;              // the paragraph as written
    QString fixed;             // its cached correction
    int occurrence = 0;        // earlier pieces of the draft with the very same text
    int index = 0;             // the change's number within the paragraph, from 0
    qsizetype at = 0;          // where its removed text starts in para
    qsizetype fixedAt = 0;     // where its added text starts in fixed
    QString removed;           // the words the correction drops (may be empty)
    QString added;             // the words the correction puts there (may be empty)
    qsizetype paneAt = -1;     // its place in the checked pane's document; -1 not shown
    qsizetype paneLength = 0;
};

// Which change a review command means, told by what it applies to rather than by where
// it stood, so that after any edit it is found again or is gone.
struct NRChangeRef {
    QString draftId;           // null: none
    QString para;
    QString fixed;
    int occurrence = 0;
    int index = 0;
    int piece = -1;            // where it was last seen (only to choose the next one)
    bool operator==(const NRChangeRef &o) const = default;
};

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
    // Built on first use and kept for the process.
    static const NRBaseAttributes &baseAttributes();
    // The record of selectedId, looked up anew (may be a tombstone); null when none.
    QKDictRef selectedDraft() const;
    // Index in rows of the first record with this id, or -1 (also for a null id).
    int rowOf(const QString &id) const;
    // The row's title, "Untitled" for a draft without one or a row out of range; a conflict
    // copy's begins with "(conflict copy) ".
    QString titleOfRow(int row) const;
    // Whether row shows a conflict copy: a version kept aside when the draft was edited in
    // two places at once.
    bool isConflictCopy(int row) const;
    // The row's dot: 0 none, 1 a check of that draft is in flight, 2 finished while unseen.
    int dotOfRow(int row) const;
    // The row's text colour when not highlighted: black, or grey for an untitled draft.
    QColor colourOfRow(int row) const;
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

    // ---- The checking loop (NRWindowLoop.cpp) -----------------------------------------

    // The settings the cached corrections depend on: "base|model|effort|prompt".
    QString keyNow() const;
    // The user edited the source pane: the store gets the text, the pause restarts.
    void textDidChange();
    // The typing pause ended.
    void debounced();
    // Stops the pending debounce, if any: a check is asked for now or not at all.
    void cancelDebounce();
    // Starts a check unless one is in flight.
    void kick();
    // Starts the check of the next pending paragraph when the pause is over, nothing is in
    // flight and checking is possible.
    void pass();
    // The next pending paragraph, the shown draft first, then the list's order; false when
    // every checkable paragraph of every draft short enough is checked.
    bool nextPara(QKDictRef *draft, QString *text) const;
    // A streamed piece of the check in flight (pieces of other jobs are ignored).
    void delta(const NRChatPiece &piece);
    // The check ended (a job that is no longer current is ignored).
    void answered(const QKJobRef &job);
    // Cancels the check in flight, if any; renders nothing.
    void abortCurrent();
    // Menu "Check Now": no pause, the error forgotten, then kick.
    void checkNow();
    // The shared settings changed (instructions or marks).
    void configChanged();
    // The store's cache of corrections was emptied: everything is checked anew.
    void cacheCleared();
    // The model settings changed: the cache is emptied and everything re-checked.
    void backendChanged();
    // Checkable paragraphs of d without / with a cached correction (0 for null d).
    int pendingCount(const QKDictRef &d) const;
    int checkedCount(const QKDictRef &d) const;
    // d's text with every checked paragraph replaced by its correction ("" for null d).
    QString correctedTextOf(const QKDictRef &d) const;

    // ---- The checked pane and the status bar (NRWindowDisplay.cpp) --------------------

    // Rebuilds the checked pane (only the pieces that changed since the last render), the
    // status text, the title and the buttons.
    void render();
    // The store's status or the model settings changed: the status bar's right side.
    void stateChanged();
    // Registers the tooltip rectangles of the marked runs in the checked pane.
    void placeTips();
    // The tooltip for a point of the checked pane's viewport, or a null QString.
    QString stringForToolTip(const QPoint &viewportPoint);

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
    void accept();
    void putText(const QString &s);
    // Calls showPreferencesHook (nothing when it is empty).
    void showOptions();
    // The list's context menu for a row (-1: below the rows); the caller owns it.
    QMenu *menuForRow(int row);
    // Whether a menu command applies now: "accept:", "copyChecked:", "clear:",
    // "deleteDraft:", "newDraft:", "nextChange:", "previousChange:", "acceptChange:",
    // "rejectChange:"; any other action is enabled.
    bool validateMenuItem(const QString &action) const;

    // ---- Reviewing single changes (NRWindowReview.cpp) ------------------------------------

    // The changes of the shown draft in text order (none for no draft, a paragraph without
    // a correction or one whose diff is too large to mark).
    QList<NRChange> changes() const;
    // The index in list (changes of the shown draft) of the change ref names, or -1 when
    // it is no longer there or ref is of another draft.
    int changeIndex(const QList<NRChange> &list, const NRChangeRef &ref) const;
    // The change ref names, into *out; when it is gone, beeps, leaves the marks as they
    // are now and answers false.
    bool changeToActOn(const NRChangeRef &ref, NRChange *out);
    // The ref that names c in the shown draft.
    NRChangeRef refOf(const NRChange &c) const;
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
    // The bounding box of characters [from, to) of the checked pane, in document
    // coordinates; empty for an empty range.
    QRectF paneRect(qsizetype from, qsizetype to) const;
    // The change under a point of the checked pane's viewport, or -1.
    int changeAt(const QList<NRChange> &list, const QPoint &viewportPoint) const;
    // The checked pane's context menu for a point of its viewport: on a change, that
    // change becomes current and the menu offers to accept or reject it; elsewhere the
    // pane's own menu. The caller owns it.
    QMenu *menuForChange(const QPoint &viewportPoint);
    // Puts to back for paragraph para when the cache holds from for it (undo and redo of a
    // rejection); nothing otherwise.
    void swapCorrection(const QString &para, const QString &from, const QString &to);

    // Set by the application: opens the preferences.
    std::function<void()> showPreferencesHook;

    // ---- State --------------------------------------------------------------------------
    // Public so tests can arrange and inspect it; only the window's own operations change
    // it, on the main thread.

    NRStore *store;
    QMainWindow *win = nullptr;
    QWidget *content = nullptr;
    QSplitter *split = nullptr;
    QWidget *listPane = nullptr;
    NRDraftsTable *table = nullptr;
    NRDraftList *list = nullptr;
    NRFieldsView *fields = nullptr;
    QTextEdit *src = nullptr;
    NRSourceText *source = nullptr;    // the exact text behind src
    QTextEdit *out = nullptr;
    QPushButton *newButton = nullptr;
    QPushButton *clearButton = nullptr;
    QPushButton *copyButton = nullptr;
    QPushButton *acceptButton = nullptr;
    QPushButton *modelButton = nullptr;
    NRStatusBar *statusBar = nullptr;
    QLabel *state = nullptr;
    QLabel *sync = nullptr;

    QList<QKDictRef> rows;             // the store's drafts as last read: the list's rows
    QString selectedId;                // null when no draft is selected
    QSet<QString> unseen;              // drafts finished while not shown
    QHash<QString, std::optional<QList<NROp>>> opsCache; // diffs by paragraph; nullopt: too large
    NRChatJobRef current;              // the check in flight
    QString currentId;                 // draft of the last started check
    QString currentText;               // paragraph of the last started check
    QString partial;                   // streamed answer so far
    NRRange streamRange;               // streamed text's place in the checked pane
    QTimer *debounce = nullptr;        // the pending typing pause
    double lastInput = 0;              // seconds (QKClock::nowMs) of the last edit; 0: no pause
    QString lastErr;                   // why the last check failed
    QString backendKey;                // keyNow of the cached corrections
    NRChangeRef review;                // the current change; draftId null when none
    QList<QPair<QRectF, QString>> tips; // tooltip rectangles (document coordinates) and texts
    bool tipsDirty = false;            // the pane's text moved since tips were placed

    // What the checked pane shows, piece by piece of the draft, so that a render replaces
    // only the pieces that changed.
    struct ShownPiece {
        enum Kind { AsWritten, Corrected, Streaming, Pending };
        Kind kind = AsWritten;
        QString text;        // the piece as written
        QString fixed;       // its correction (Corrected)
        int changes = 0;     // Corrected: the changes its marks show
        bool plain = false;  // Corrected: shown without a diff
        int start = 0;       // document position in the checked pane
        int length = 0;      // document length
    };
    QList<ShownPiece> shown;
    bool shownPlaceholder = true;      // the pane shows the placeholder (or nothing yet), not pieces
    bool shownMarks = true;            // the marks switch the pieces were drawn with
    bool partialRender = true;         // false: every render rebuilds the whole pane
    bool filling = false;              // the window itself changes the text or selection
    bool errorShown = false;           // the status text is in the error colour
    bool saveFrames = false;           // the window frame is remembered under "Scrivet"

    static constexpr int opsCacheLimit = 2500;
    static constexpr int tipsLimit = 400;
    static constexpr qsizetype checkLimit = 20000;
    static constexpr double pause = 0.7;

    // The process-wide check queue, one thread, made by the first check.
    static QKWork *checkQueue();

protected:
    // The window's close and frame changes, and the checked pane's tooltip requests.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    // Shows the tooltip of the registered rectangle under the event's point, or none.
    bool toolTipEvent(QEvent *event);
    // rows = the store's drafts; the list model follows with the smallest row changes.
    void reloadRows();
    // Selects the row of selectedId when it differs from the list's (filling around it).
    void selectRowOfSelected();
    // Starts (or restarts) the typing pause timer with the given seconds.
    void schedule(double seconds);
    // The loop's part of refresh: prune unseen, abort an unneeded check, render, kick.
    void refreshLoop();
    // The diff of a paragraph and its correction as the pane shows it (through opsCache);
    // nullopt when too large to compare.
    std::optional<QList<NROp>> opsFor(const QString &para, const QString &fixed) const;
    // Highlights the current change in the checked pane, or nothing once it is gone.
    void markCurrentChange();
    // After an accept or reject in piece `piece` at change `index`: the change now in its
    // place, else the next one, wrapping; none when the draft has no change left.
    void moveOn(int piece, int index);
    void restoreFrame();
    void saveFrame();
};
