/*
 * Builds the main window and ties its parts together: the list of drafts, the draft being typed,
 * its checked text, the find bar and the status bar. The id in selected names the shown draft.
 * Typing goes from source through textDidChange to the store and the loop; the loop's signals and
 * the store's notifications come back through render, refresh, stateChanged and their neighbours.
 * Status, buttons, title and dots are worked out anew in render. The methods that fill in text or
 * rows themselves raise filling meanwhile, so that the signals this sets off are not taken for the
 * user's typing or clicks.
 */
#include "NRWindow.h"

#include "Defaults.h"
#include "NRAccessible.h"
#include "NRCheckLoop.h"
#include "NRDraftList.h"
#include "NRFindBar.h"
#include "NROllama.h"
#include "NRPaneLayout.h"
#include "NRScrollSync.h"
#include "NRSourceText.h"
#include "NRStore.h"
#include "NRText.h"
#include "QKClock.h"
#include "QKControls.h"
#include "QKNotificationCenter.h"
#include "QKUtil.h"

#include <QApplication>
#include <QEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The screen's available height, against which window frames count from the bottom.
int screenHeight()
{
    // Storing and restoring a frame must use the same height, or the window would move up or down
    // by the difference. Without a screen the height is 0.
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().height() : 0;
}

QColor errorColour()
{
    return QColor::fromRgbF(0.8f, 0.2f, 0.2f, 1.0f);
}

// A text the label cuts shows whole in its tooltip.
void tipWhenCut(QWidget *label, const QString &text)
{
    // Measured in the label's own font against its width at this moment, so call it after the
    // text, font or width has changed.
    const bool cut = QFontMetrics(label->font()).horizontalAdvance(text) > label->width();
    // A text that fits clears the tooltip an earlier, longer one left behind.
    label->setToolTip(cut ? text : QString());
}

void setStatus(QLabel *label, const QString &text, const QColor &colour)
{
    label->setText(text);
    tipWhenCut(label, text);
    // Only the text colour is replaced, in a copy of the label's palette; the other colours stay
    // as they are.
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
}

} // namespace

// ---- Construction -------------------------------------------------------------------------

NRWindow::NRWindow(QObject *parent) : NRWindow(NRStore::shared(), parent) {}

NRWindow::NRWindow(NRStore *s, QObject *parent) : QObject(parent), store(s)
{
    build();
}

NRWindow::~NRWindow()
{
    // The loop says nothing more to a window being taken apart.
    loop->abortCurrent();
    // The loop is a child of this object and outlives the widgets deleted below, so a signal still
    // connected could reach render after they are gone.
    disconnect(loop, nullptr, this, nullptr);
    if (win)
        win->removeEventFilter(this);
    // The window was made without a parent, so it is deleted by hand; the widgets inside it go
    // with it.
    delete win;
}

void NRWindow::build()
{
    const QString test = Defaults::string(QStringLiteral("NRTestFrame"));
    // A missing or unreadable value becomes 0 here, which the range check further down turns into
    // the default width.
    double cw = Defaults::value(QStringLiteral("ColumnWidth")).toDouble();

    win = new QMainWindow();
    win->setWindowTitle(QStringLiteral("Ostrel Scrivet"));
    auto *contentView = new NRLayoutView();
    content = contentView;
    content->setMinimumSize(520, 360);
    win->setCentralWidget(content);
    win->setGeometry(QKFrame(screenHeight(), 120, 100, 760, 560));
    win->installEventFilter(this);
    if (!test.isEmpty()) {
        // Fewer than four numbers leave the frame set above. A part that is no number counts as 0,
        // and width and height are raised to the content's minimum.
        const QStringList parts = test.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() >= 4)
            win->setGeometry(QKFrame(screenHeight(), parts[0].toInt(), parts[1].toInt(),
                                     std::max(parts[2].toInt(), 520), std::max(parts[3].toInt(), 360)));
    } else {
        // Saving is switched on only on this branch, so a run with a test frame does not read the
        // stored frame here either.
        saveFrames = true;
        restoreFrame();
    }
    // Taken after the frame is settled: the first positions of the status bar, the split view and
    // both panes are computed from these two.
    const int W = win->width(), H = win->height();
    content->resize(W, H);

    // Status bar.
    statusBar = new NRStatusBar(content);
    statusBar->setGeometry(QKFrame(H, 0, 0, W, 20));
    state = QKLabel(statusBar, QKFrame(20, 8, 3, W - 388, 14), QStringLiteral("Ready"), 10, false,
                   QKLabelLines::TruncateTail);
    // The status bar is filled from the right. With W = 760 this label covers 380 to 530 and the
    // model button 534 to 744, which leaves 16 points to the edge.
    sync = QKLabel(statusBar, QKFrame(20, W - 380, 3, 150, 14), QString(), 10, false,
                   QKLabelLines::TruncateTail);
    sync->setAlignment(Qt::AlignRight | Qt::AlignTop);
    state->installEventFilter(this); // the note after a delete is clicked to undo it
    {
        QPalette pal = sync->palette();
        pal.setColor(QPalette::WindowText, grey(1 / 3.0));
        sync->setPalette(pal);
        pal = state->palette();
        pal.setColor(QPalette::WindowText, Qt::black);
        state->setPalette(pal);
    }
    modelButton = new QPushButton(statusBar);
    modelButton->setGeometry(QKFrame(20, W - 226, 1, 210, 18));
    modelButton->setFlat(true);
    modelButton->setFocusPolicy(Qt::NoFocus);
    modelButton->setCursor(Qt::PointingHandCursor);
    modelButton->setToolTip(QStringLiteral("Options\u2026"));
    // The single arg fills both places marked %1, the text colour and the focus border.
    modelButton->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; text-align: right; background: transparent; color: %1; }"
                                              "QPushButton:focus { border: 1px solid %1; }")
                                   .arg(NRBlue().name()));
    connect(modelButton, &QPushButton::clicked, this, [this] { showOptions(); });
    words = QKLabel(statusBar, QKFrame(20, W - 464, 3, 80, 14), QString(), 10, false,
                    QKLabelLines::TruncateTail);
    words->setAlignment(Qt::AlignRight | Qt::AlignTop);
    words->setObjectName(QStringLiteral("words"));
    {
        QPalette pal = words->palette();
        pal.setColor(QPalette::WindowText, grey(1 / 3.0));
        words->setPalette(pal);
    }
    statusBar->setViews(state, sync, modelButton, words);

    // Split view.
    split = new QSplitter(Qt::Horizontal, content);
    split->setGeometry(QKFrame(H, 0, 20, W, H - 20));
    split->setHandleWidth(9);
    split->setChildrenCollapsible(false);
    const int sh = H - 20;

    // The list needs 100 points and the right-hand side 280 with the handle. With W = 760 a stored
    // width from 100 to 480 is kept; 600, or the 0 of a missing value, becomes 160.
    if (cw < 100 || cw > W - 280)
        cw = 160;
    const int listWidth = int(cw);
    // The room left beside the 110-point button, halved for its left margin: a list 160 wide
    // leaves 50, so the button starts at 25. At 100 wide the result is -5, and the button
    // overhangs equally on both sides.
    const int n = listWidth - 110;

    // Left pane: the list over the "New Draft" bar.
    auto *left = new NRLayoutView();
    listPane = left;
    left->resize(listWidth, sh);
    left->setMinimumWidth(100);
    table = new NRDraftsTable(left);
    table->setGeometry(QKFrame(sh, 0, 36, listWidth, sh - 36));
    list = new NRDraftList(this);
    table->setModel(list);
    table->setItemDelegate(new NRDraftCell(table));
    table->setMenuForRow([this](int row) { return menuForRow(row); });
    // The selection model exists only once setModel has run. Setting another model later would
    // bring a new selection model, and this connection would have to be made again.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });
    auto *newBar = new NRLayoutView(left);
    newBar->setGeometry(QKFrame(sh, 0, 0, listWidth, 36));
    newButton = QKButton(newBar, QKFrame(36, int(std::floor(n / 2.0)), 2, 110, 32),
                         QStringLiteral("New Draft"), this, &NRWindow::newDraft);
    newButton->setFont(QKSystemFont(11));
    newBar->setOnResize([this](QWidget *bar) {
        // Equal margins left and right: the button stays centred.
        newButton->setGeometry(QKFrame(bar->height(), int(std::floor((bar->width() - 110) / 2.0)),
                                       2, 110, 32));
    });
    // Runs for a moved divider as well as a resized window, so the column width is stored in both
    // cases. The table takes what the 36-point bar leaves.
    left->setOnResize([this, newBar](QWidget *leftPane) {
        const int w = leftPane->width(), h = leftPane->height();
        table->setGeometry(QKFrame(h, 0, 36, w, h - 36));
        newBar->setGeometry(QKFrame(h, 0, 0, w, 36));
        splitViewDidResizeSubviews();
    });

    // Right pane: the draft, the checked text, the buttons.
    fields = new NRFieldsView();
    fields->resize(W - listWidth - 9, sh);
    fields->setMinimumWidth(280 - 9);
    // The frames of 100 here and in the button bar are provisional; resizeSubviews gives the real
    // ones once setTop has recorded the views.
    src = QKTextArea(fields, QKFrame(100, 0, 0, 100, 100), 12);
    NRPaneLayout::install(src);
    src->document()->setDocumentMargin(5);
    paintWhite(src);
    source = new NRSourceText(src);
    // The draft is filtered in two places: key presses arrive at the text edit itself, wheel and
    // drag events at its viewport, which is added below.
    src->installEventFilter(this);
    // Files dropped anywhere on the window open as drafts.
    win->setAcceptDrops(true);
    table->setAcceptDrops(true);
    for (QWidget *target : {table->viewport(), src->viewport()})
        target->installEventFilter(this);
    connect(source, &NRSourceText::edited, this, &NRWindow::textDidChange);
    pane = new NRCheckedPane(store, fields);
    pane->viewport()->installEventFilter(this);
    scrollSync = new NRScrollSync(src, source, pane, this);
    connect(pane, &NRCheckedPane::changeChosen, this, [this](const NRChange &c) { showChange(c, false); });
    connect(pane, &NRCheckedPane::acceptRequested, this, [this](const NRChangeRef &ref) { acceptChange(ref); });
    connect(pane, &NRCheckedPane::rejectRequested, this, [this](const NRChangeRef &ref) { rejectChange(ref); });
    findBar = new NRFindBar(fields);
    fields->setBar(findBar);
    connect(findBar, &NRFindBar::heightChanged, fields, &NRFieldsView::resizeSubviews);
    connect(findBar, &NRFindBar::findNext, this, &NRWindow::findNext);
    connect(findBar, &NRFindBar::findPrevious, this, &NRWindow::findPrevious);
    connect(findBar, &NRFindBar::replaceOne, this, &NRWindow::replaceNext);
    connect(findBar, &NRFindBar::replaceAll, this, &NRWindow::replaceAll);
    connect(findBar, &NRFindBar::closed, this, &NRWindow::findBarClosed);
    // Ctrl+Tab out of the draft reaches the find bar when it is shown.
    findBar->setTabOrderAfter(src);
    auto *buttonBar = new NRLayoutView(fields);
    buttonBar->setGeometry(QKFrame(100, 0, 0, 100, 32));
    clearButton = QKButton(buttonBar, QKFrame(32, 0, 0, 82, 32), QStringLiteral("Clear"), this, &NRWindow::clear);
    copyButton = QKButton(buttonBar, QKFrame(32, 100 - 176, 0, 82, 32), QStringLiteral("Copy"), this,
                          &NRWindow::copyChecked);
    acceptButton = QKButton(buttonBar, QKFrame(32, 100 - 82, 0, 82, 32), QStringLiteral("Accept"), this,
                            &NRWindow::accept);
    buttonBar->setOnResize([this](QWidget *bar) {
        const int b = bar->width(), h = bar->height();
        clearButton->setGeometry(QKFrame(h, 0, 0, 82, 32));
        copyButton->setGeometry(QKFrame(h, b - 176, 0, 82, 32));
        acceptButton->setGeometry(QKFrame(h, b - 82, 0, 82, 32));
    });
    fields->setTop(src, pane, buttonBar);
    fields->resizeSubviews();
    NRNameWindowControls({.drafts = table, .newDraft = newButton, .source = src, .checked = pane,
                          .clear = clearButton, .copy = copyButton, .accept = acceptButton,
                          .status = state, .sync = sync, .model = modelButton});
    NRWhenScreenReaderListens(this, [this] { render(); });

    split->addWidget(left);
    split->addWidget(fields);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // The three widths make up the whole: with W = 760 and a list of 160, the right-hand pane gets
    // 591 and the handle 9.
    split->setSizes({listWidth, W - listWidth - 9});
    connect(split, &QSplitter::splitterMoved, this, [this] { splitViewDidResizeSubviews(); });

    // Resizing the splitter resizes its panes in turn, and their own layout code does the rest.
    // Only the two outer parts are placed here.
    contentView->setOnResize([this](QWidget *view) {
        const int w = view->width(), h = view->height();
        statusBar->setGeometry(QKFrame(h, 0, 0, w, 20));
        split->setGeometry(QKFrame(h, 0, 20, w, h - 20));
    });

    // The loop checks the shown draft first, then the list's drafts in order.
    loop = new NRCheckLoop(store, this);
    // Both are functions rather than values, so the loop can ask for the selection and the rows as
    // they are at that moment.
    loop->setView([this] { return selected; }, [this] { return list->rows(); });
    connect(loop, &NRCheckLoop::changed, this, &NRWindow::render);
    connect(loop, &NRCheckLoop::streamed, this, &NRWindow::streamed);
    connect(loop, &NRCheckLoop::settingsApplied, this, &NRWindow::stateChanged);

    const NRBaseAttributes &a = baseAttributes();
    zoomPercent = rememberedZoom();
    applyZoom();
    source->applyFormats(a.chars, a.block);
    // Formats applied to the text do not cover what is typed next into an empty draft; the current
    // format does.
    src->setCurrentCharFormat(a.chars);

    // A notification without an object concerns every store; one that names another store is
    // ignored. The three observers below follow the same rule.
    QKNotificationCenter::observe(NRStoreChangedNotification, this, [this](const QKNotification &note) {
        if (!note.object || note.object == store)
            storeChanged();
    });
    QKNotificationCenter::observe(NRStoreStateNotification, this, [this](const QKNotification &note) {
        if (!note.object || note.object == store)
            stateChanged();
    });
    QKNotificationCenter::observe(NRConfigChangedNotification, this, [this](const QKNotification &note) {
        if (!note.object || note.object == store)
            configChanged();
    });
    QKNotificationCenter::observe(NRCacheClearedNotification, this, [this](const QKNotification &note) {
        if (!note.object || note.object == store)
            cacheCleared();
    });

    // These come last because they use what was built above: refresh may select a draft, which
    // fills the text, informs the loop and renders everything.
    stateChanged();
    refresh();
}

// ---- Window frame ---------------------------------------------------------------------------

void NRWindow::restoreFrame()
{
    const QStringList parts = Defaults::string(QStringLiteral("Scrivet")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.size() < 4)
        return;
    bool ok[4];
    int v[4];
    for (int i = 0; i < 4; ++i)
        v[i] = parts[i].toInt(&ok[i]);
    // One unreadable part rejects the whole frame, so that no zero slips in as a position: "120 x
    // 760 560" leaves the window where build put it.
    if (!(ok[0] && ok[1] && ok[2] && ok[3]))
        return;
    win->setGeometry(QKFrame(screenHeight(), v[0], v[1], std::max(v[2], 520), std::max(v[3], 360)));
}

void NRWindow::saveFrame()
{
    if (!saveFrames)
        return;
    const QRect g = win->geometry();
    // Turns Qt's top-left position into the bottom-left one that QKFrame takes, so that
    // restoreFrame can read it back. With 1000 points available, a window at 340 from the top and
    // 560 high is stored with 100.
    const int y = screenHeight() - g.y() - g.height();
    Defaults::setString(QStringLiteral("Scrivet"),
                        QStringLiteral("%1 %2 %3 %4").arg(g.x()).arg(y).arg(g.width()).arg(g.height()));
}

bool NRWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true ends the event here. The draft's viewport is filtered too, so drags over the
    // text still pass through this test.
    if (watched != src && fileDrag(event))
        return true;
    if (event->type() == QEvent::Wheel && (watched == src->viewport() || watched == pane->viewport())) {
        // Ctrl with the wheel zooms both panes together, a step a notch.
        const auto *wheel = static_cast<QWheelEvent *>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            // A wheel notch is 120, but touchpads send smaller amounts, so they are added up.
            // Three times 50 gives 150: one step, and 30 carried over. Turning back must first use
            // up that rest.
            wheelZoom += wheel->angleDelta().y();
            for (; wheelZoom >= 120; wheelZoom -= 120)
                zoomIn();
            for (; wheelZoom <= -120; wheelZoom += 120)
                zoomOut();
            // Consumed even when no step was reached yet, or the pane would scroll while the zoom
            // is being gathered.
            return true;
        }
    }
    // Only while the delete note shows is the label a button; otherwise the click passes through.
    if (watched == state && event->type() == QEvent::MouseButtonRelease && noteShown) {
        undoDelete();
        return true;
    }
    if (watched == src && event->type() == QEvent::KeyPress) {
        // Alt and Alt+Shift with a letter are the menus' access keys: one that opens no menu
        // types nothing either (AltGr, which types characters, is not Alt here).
        const auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        // Keys that carry no text, such as the arrows or Alt by itself, are let through, as are
        // combinations with Ctrl or Meta.
        if ((mods & Qt::AltModifier) && !(mods & (Qt::ControlModifier | Qt::MetaModifier))
            && !key->text().isEmpty())
            return true;
    }
    if (watched == win) {
        // Nothing here is consumed: the window still handles the event after the filter has seen
        // it. Closing therefore discards and flushes first, then hides.
        switch (event->type()) {
        case QEvent::Close:
            windowWillClose();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            // Frames set while the window is still hidden, as during build, are not stored as the
            // user's choice.
            if (win->isVisible())
                saveFrame();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

// ---- Showing and closing ------------------------------------------------------------------

void NRWindow::show()
{
    win->show();
    win->raise();
    win->activateWindow();
    // The draft selected during build did not take the focus, so it is given here, once the window
    // is up.
    if (!selected.isNull())
        src->setFocus(Qt::OtherFocusReason);
}

void NRWindow::windowWillClose()
{
    // No note can offer an undo now: an emptied draft that held words stays.
    if (trimmed(heldWords).isEmpty())
        store->discardIfEmptyDraft(selectedDraft());
    // After the discard, so that a removed draft is already gone when the store flushes.
    store->flush();
}

// ---- Divider ------------------------------------------------------------------------------

void NRWindow::splitViewDidResizeSubviews()
{
    // While build adds the panes one by one, their widths are not yet the user's choice and must
    // not overwrite the stored one.
    if (!listPane || !split || split->count() < 2)
        return;
    Defaults::setValue(QStringLiteral("ColumnWidth"), double(listPane->width()));
}

// ---- List and selection ---------------------------------------------------------------------

QKDictRef NRWindow::selectedDraft() const
{
    // Also null when the selected draft has since left the store, so callers must test the result
    // even with an id set.
    return selected.isNull() ? nullptr : store->draftWithId(selected);
}

int NRWindow::rowOf(const QString &id) const
{
    return list->rowOf(id);
}

void NRWindow::reloadRows()
{
    // Rows coming and going move the view's selection by itself; that is not the user's.
    const bool was = filling;
    filling = true;
    // The earlier value of filling is put back rather than false: selectDraft calls this with the
    // flag already raised and still needs it afterwards.
    list->setRows(store->drafts());
    filling = was;
}

void NRWindow::selectRowOfSelected()
{
    const int r = rowOf(selected);
    // A draft without a row leaves the view's selection alone, and so does one whose row is
    // already current.
    if (r < 0 || r == table->currentIndex().row())
        return;
    const bool was = filling;
    filling = true;
    table->setCurrentIndex(list->index(r));
    filling = was;
}

void NRWindow::tableViewSelectionDidChange()
{
    if (filling)
        return;
    const QModelIndexList sel = table->selectionModel()->selectedRows();
    const QKDictRef d = list->at(sel.isEmpty() ? -1 : sel.first().row());
    // A click or a key in the list leaves the focus there, so that the arrow keys, Home and
    // End go on walking the list.
    if (d)
        selectDraft(d->qkString(QStringLiteral("id")), !table->hasFocus());
}

void NRWindow::selectDraft(const QString &id, bool focus)
{
    const QKDictRef d = store->draftWithId(id);
    if (!d)
        return;
    if (id != selected) {
        const QKDictRef prev = selectedDraft();
        const QString text = d->qkString(QStringLiteral("text"));
        // The selection moves on before the old draft is left, so that anything leaveDraft sets
        // off finds the new one selected. During that call heldWords still has the old draft's
        // words; it is replaced only afterwards.
        selected = id;
        if (prev && prev != d)
            leaveDraft(prev);
        heldWords = text;
        // Without the flag, textDidChange would take the filled-in text for typing and write it to
        // the store.
        filling = true;
        source->setText(text.isNull() ? QStringLiteral("") : text, true);
        source->applyFormats(baseAttributes().chars, baseAttributes().block);
        // Otherwise Undo could bring the previous draft's text into this one.
        src->document()->clearUndoRedoStacks();
        reloadRows();
        selectRowOfSelected();
        filling = false;
        findBar->setNote(QString(), false); // it told of the other draft
    }
    // This part also runs for a draft that is already shown. The loop is told before render, which
    // reads its state for the status and the dots.
    loop->shown(id);
    countWords();
    render();
    if (focus)
        src->setFocus(Qt::OtherFocusReason);
    loop->kick();
}

void NRWindow::refresh()
{
    // The rows come first, since the selection and the fallback to the first row below depend on
    // them. The fallback applies when nothing is selected or the selected draft is gone, and it
    // does not take the focus.
    reloadRows();
    if (const QKDictRef d = selectedDraft()) {
        QString text = d->qkString(QStringLiteral("text"));
        if (text.isNull())
            text = QStringLiteral("");
        const QString &shown = source->text();
        if (text != shown) {
            // The smallest replacement keeps the insertion point where the other side did
            // not write. The undo history goes: its steps name positions in the text as it
            // was, so undoing one after another writer's change would either take that
            // writer's words away or edit the wrong characters. Kept out of the history
            // instead, the change would shift the text under every step recorded before it.
            const NRCommonEnds ends = NRCommonEndsOf(text, shown);
            // Example: shown is "a red cat" and the store has "a blue cat". With a common start of
            // 2 and a common end of 4, the 3 characters from position 2 give way to the 4 of
            // "blue".
            const qsizetype pre = ends.prefix, suf = ends.suffix;
            filling = true;
            source->replace(pre, shown.size() - pre - suf, text.mid(pre, text.size() - pre - suf));
            src->document()->clearUndoRedoStacks();
            filling = false;
            // A draft emptied by the other side keeps its last words here, and windowWillClose
            // then does not discard it.
            if (!NRIsBlank(text))
                heldWords = text;
            loop->changedElsewhere();
            countWords();
        }
        selectRowOfSelected();
    } else if (const QKDictRef first = list->at(0)) {
        selectDraft(first->qkString(QStringLiteral("id")), false);
    } else if (store->isLoaded()) {
        // There is always a draft to type in.
        if (const QKDictRef fresh = store->newDraft())
            selectDraft(fresh->qkString(QStringLiteral("id")), false);
    }
    loop->storeChanged();
}

void NRWindow::storeChanged()
{
    refresh();
}

// ---- Typing and the loop --------------------------------------------------------------------

void NRWindow::textDidChange()
{
    // Changes made by selectDraft and refresh stop here; without a selected draft there is nothing
    // to store to.
    if (filling || selected.isNull())
        return;
    const QKDictRef d = selectedDraft();
    const QString &text = source->text();
    // An edit is the next step: Edit > Undo now belongs to the text again.
    forgetDeleted();
    // Holds the last text that was not blank. After "abc" is deleted it is still "abc", which
    // tells an emptied draft from one never written in.
    if (!NRIsBlank(text))
        heldWords = text;
    store->setText(text, d);
    // What this keystroke changed since the last render: the loop and the checked pane look
    // only around it.
    const NRSourceText::Edit edit = source->takeEdit();
    // Kept in a member because render needs the same edit after the loop has had it.
    typed = NRTextEdit{edit.at, edit.removed, edit.added};
    loop->edited(d ? d->qkString(QStringLiteral("id")) : QString(), text, typed);
    // Counting is a pass over the whole draft: once typing pauses, not on every key.
    if (!wordTimer) {
        wordTimer = new QTimer(this);
        wordTimer->setSingleShot(true);
        connect(wordTimer, &QTimer::timeout, this, &NRWindow::countWords);
    }
    // Starting a running timer sets it back, so the count comes half a second after the last key.
    wordTimer->start(QKClock::timerMs(0.5));
    reloadRows();
    selectRowOfSelected();
    // Raised only around this call, so that a render from the loop or the store looks at the whole
    // text instead of an old edit.
    typing = true;
    render();
    typing = false;
}

void NRWindow::countWords()
{
    // A direct count, as after switching drafts, makes a waiting one needless.
    if (wordTimer)
        wordTimer->stop();
    const qsizetype n = NRWordCount(source->text());
    words->setText(n == 1 ? QStringLiteral("1 word") : QStringLiteral("%1 words").arg(QLocale().toString(n)));
}

void NRWindow::streamed()
{
    // The quick way: the pane takes the new partial text by itself. A full render follows when the
    // pane cannot, or when the loop is checking another draft.
    if (loop->checkingId() == selected && pane->stream(loop->partial()))
        return;
    render();
}

void NRWindow::checkNow()
{
    loop->checkNow();
}

void NRWindow::configChanged()
{
    // Before the loop is told, because its changed signal leads to render, which must not draw
    // from the old diffs. The same order holds in cacheCleared.
    pane->forgetDiffs();
    loop->configChanged();
}

void NRWindow::cacheCleared()
{
    pane->forgetDiffs();
    loop->cacheCleared();
}

// ---- The checked pane and the status bar ------------------------------------------------------

void NRWindow::render()
{
    // Collects what the pane needs, lets it render, and derives buttons and status from the counts
    // it returns. The draft may be missing, hence the tests of d below.
    const QKDictRef d = selectedDraft();
    const QString &text = source->text();
    NRCheckedPane::Content shown;
    shown.draftId = d ? selected : QString();
    shown.text = text;
    // Typing redraws only the paragraphs around the edit the keystroke took; anything else
    // looks at them all (corrections come and go), and what changed meanwhile is taken.
    if (typing) {
        shown.editAt = typed.at;
        shown.removed = typed.removed;
        shown.added = typed.added;
    } else {
        source->takeEdit();
    }
    if (loop->isChecking(selected)) {
        shown.streamingPara = loop->checkingText();
        shown.partial = loop->partial();
    }
    const NRCheckedPane::Counts n = pane->render(shown);
    if (typing)
        scrollSync->showCaret();

    // Copying needs only finished text. Accept and Clear act on the draft, so they need one as
    // well.
    copyButton->setEnabled(n.done > 0);
    acceptButton->setEnabled(n.done > 0 && d);
    clearButton->setEnabled(!text.isEmpty() && d);

    const QString blocked = NROllama::shared()->blocked();
    QString status;
    // Assumed until a branch below clears it, so that loop errors, a blocked model and overlong
    // paragraphs show in red. The first matching branch wins.
    errorShown = true;
    if (noteShown) {
        // For a while after a delete: a click here, or Edit > Undo, brings the draft back.
        errorShown = false;
        status = QStringLiteral("Draft deleted \u2014 Undo");
    } else if (copiedShown) {
        // The answer to the writer's own command comes first, for its moment.
        errorShown = false;
        status = QStringLiteral("Copied");
    } else if (!loop->lastError().isNull()) {
        status = loop->lastError();
        if (loop->retryAt() > 0) {
            // The wait is counted down once a second until the loop tries again.
            const int left = std::max(1, int(std::ceil(loop->retryAt() - QKClock::nowMs() / 1000.0)));
            // The error text goes in last, so that a percent sign with a digit inside it is not
            // taken for a place to fill.
            status = QStringLiteral("Trying again in %1 s \u2014 %2").arg(left).arg(status);
            if (!retryTick) {
                retryTick = new QTimer(this);
                retryTick->setSingleShot(true);
                connect(retryTick, &QTimer::timeout, this, &NRWindow::render);
            }
            // One single-shot timer, started anew by each render while the wait lasts. Several
            // renders within a second set it back instead of adding ticks, and it ends by itself
            // once there is no wait.
            retryTick->start(QKClock::timerMs(1));
        }
    }
    else if (!blocked.isNull() && !NRIsBlank(text))
        status = blocked;
    else if (n.tooLong > 0 && n.pending == 0)
        status = QStringLiteral("%1 too long to check \u2014 %2 characters at most")
                     .arg(n.tooLong == 1 ? QStringLiteral("A paragraph") : QStringLiteral("%1 paragraphs").arg(n.tooLong),
                          QLocale(QLocale::English).toString(int(NRMaxParagraph)));
    else {
        // Overlong paragraphs are reported above only when nothing is pending: with one too long
        // and two pending, this branch says that 2 paragraphs are being checked. Nothing done and
        // nothing pending gives "Ready".
        errorShown = false;
        if (loop->waitingForModel() && n.pending > 0)
            status = QStringLiteral("Waiting for the model to load\u2026");
        else if (n.pending > 1)
            status = QStringLiteral("Checking\u2026 (%1 paragraphs)").arg(n.pending);
        else if (n.pending == 1)
            status = QStringLiteral("Checking\u2026");
        else if (n.done > 0 && n.plain)
            status = QStringLiteral("Checked");
        else if (n.done > 0 && n.changes > 0)
            status = QStringLiteral("%1 %2").arg(n.changes).arg(n.changes == 1 ? QStringLiteral("change")
                                                                              : QStringLiteral("changes"));
        else if (n.done > 0)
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
    // Without a job the id is left empty, so that the draft checked last does not keep its green
    // dot.
    list->setDots(selected, loop->job() ? loop->checkingId() : QString(), loop->unseen());
}

void NRWindow::stateChanged()
{
    QFont f = QKSystemFont(10);
    f.setUnderline(true);
    modelButton->setFont(f);
    const QString label = NROllama::shared()->label();
    // The button's width does not grow with the label, so the text is cut to fit, measured in the
    // underlined font just set.
    modelButton->setText(QFontMetrics(f).elidedText(label, Qt::ElideRight, modelButton->width()));
    // The uncut label, for whoever needs it when the button's own text is shortened.
    modelButton->setProperty("fullTitle", label);
    sync->setText(store->status());
    tipWhenCut(sync, sync->text());
    if (QFontMetrics(f).horizontalAdvance(label) > modelButton->width())
        modelButton->setToolTip(label + QStringLiteral("\nOptions\u2026"));
    else
        modelButton->setToolTip(QStringLiteral("Options\u2026"));
    // The loop's settingsApplied signal is connected to this method, so compareSettings must not
    // emit it when nothing differs, or the two would call each other without end.
    loop->compareSettings();
}
