#include "NRWindow.h"

#include "Defaults.h"
#include "NRDraftList.h"
#include "NROllama.h"
#include "NRSourceText.h"
#include "NRStore.h"
#include "NRViews.h"
#include "QKClock.h"
#include "QKControls.h"
#include "QKNotificationCenter.h"
#include "QKUtil.h"
#include "QKWork.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFontDatabase>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <cmath>
#include <memory>

namespace {

// White panes with black text under any theme, so that the marks stay readable.
void paintWhite(QTextEdit *edit)
{
    QPalette pal = edit->palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Text, Qt::black);
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Highlight, QColor(181, 213, 255));
    pal.setColor(QPalette::HighlightedText, Qt::black);
    edit->setPalette(pal);
    edit->viewport()->setAutoFillBackground(true);
}

// The screen's available height, against which window frames count from the bottom.
int screenHeight()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().height() : 0;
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
    abortCurrent();
    // The panes send events while they are taken apart; they are no longer ours to look at.
    if (out)
        out->viewport()->removeEventFilter(this);
    if (win)
        win->removeEventFilter(this);
    delete win;
}

const NRBaseAttributes &NRWindow::baseAttributes()
{
    static const NRBaseAttributes attrs = [] {
        NRBaseAttributes a;
        if (QFontDatabase::families().contains(QStringLiteral("Geneva"))) {
            a.font = QFont(QStringLiteral("Geneva"));
            a.font.setPixelSize(12);
        } else {
            a.font = QKSystemFont(12);
        }
        a.chars.setFont(a.font);
        a.chars.setForeground(QColor(Qt::black));
        a.block.setLineHeight(18, QTextBlockFormat::FixedHeight);
        return a;
    }();
    return attrs;
}

void NRWindow::build()
{
    const QString test = Defaults::string(QStringLiteral("NRTestFrame"));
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
        const QStringList parts = test.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() >= 4)
            win->setGeometry(QKFrame(screenHeight(), parts[0].toInt(), parts[1].toInt(),
                                     std::max(parts[2].toInt(), 520), std::max(parts[3].toInt(), 360)));
    } else {
        saveFrames = true;
        restoreFrame();
    }
    const int W = win->width(), H = win->height();
    content->resize(W, H);

    // Status bar.
    statusBar = new NRStatusBar(content);
    statusBar->setGeometry(QKFrame(H, 0, 0, W, 20));
    state = QKLabel(statusBar, QKFrame(20, 8, 3, W - 388, 14), QStringLiteral("Ready"), 10, false,
                   QKLabelLines::TruncateTail);
    sync = QKLabel(statusBar, QKFrame(20, W - 380, 3, 150, 14), QString(), 10, false,
                   QKLabelLines::TruncateTail);
    sync->setAlignment(Qt::AlignRight | Qt::AlignTop);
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
    modelButton->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; text-align: right; background: transparent; color: %1; }")
                                   .arg(NRBlue().name()));
    connect(modelButton, &QPushButton::clicked, this, [this] { showOptions(); });
    statusBar->setViews(state, sync, modelButton);

    // Split view.
    split = new QSplitter(Qt::Horizontal, content);
    split->setGeometry(QKFrame(H, 0, 20, W, H - 20));
    split->setHandleWidth(9);
    split->setChildrenCollapsible(false);
    const int sh = H - 20;

    if (cw < 100 || cw > W - 280)
        cw = 160;
    const int listWidth = int(cw);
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
    table->menuForRow = [this](int row) { return menuForRow(row); };
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });
    auto *newBar = new NRLayoutView(left);
    newBar->setGeometry(QKFrame(sh, 0, 0, listWidth, 36));
    newButton = QKButton(newBar, QKFrame(36, int(std::floor(n / 2.0)), 2, 110, 32),
                         QStringLiteral("New Draft"), this, &NRWindow::newDraft);
    newButton->setFont(QKSystemFont(11));
    newBar->onResize = [this](QWidget *bar) {
        // Equal margins left and right: the button stays centred.
        newButton->setGeometry(QKFrame(bar->height(), int(std::floor((bar->width() - 110) / 2.0)),
                                       2, 110, 32));
    };
    left->onResize = [this, newBar](QWidget *pane) {
        const int w = pane->width(), h = pane->height();
        table->setGeometry(QKFrame(h, 0, 36, w, h - 36));
        newBar->setGeometry(QKFrame(h, 0, 0, w, 36));
        splitViewDidResizeSubviews();
    };

    // Right pane: the draft, the checked text, the buttons.
    fields = new NRFieldsView();
    fields->resize(W - listWidth - 9, sh);
    fields->setMinimumWidth(280 - 9);
    src = QKTextArea(fields, QKFrame(100, 0, 0, 100, 100), 12);
    src->document()->setDocumentMargin(5);
    paintWhite(src);
    source = new NRSourceText(src);
    source->changed = [this] { textDidChange(); };
    out = QKTextArea(fields, QKFrame(100, 0, 0, 100, 100), 12);
    out->setReadOnly(true);
    out->setUndoRedoEnabled(false);
    out->setAcceptRichText(true);
    out->document()->setDocumentMargin(5);
    out->viewport()->installEventFilter(this);
    out->document()->documentLayout()->registerHandler(NRCaretCell::type, new NRCaretCell(out));
    paintWhite(out);
    auto *buttonBar = new NRLayoutView(fields);
    buttonBar->setGeometry(QKFrame(100, 0, 0, 100, 32));
    clearButton = QKButton(buttonBar, QKFrame(32, 0, 0, 82, 32), QStringLiteral("Clear"), this, &NRWindow::clear);
    copyButton = QKButton(buttonBar, QKFrame(32, 100 - 176, 0, 82, 32), QStringLiteral("Copy"), this,
                          &NRWindow::copyChecked);
    acceptButton = QKButton(buttonBar, QKFrame(32, 100 - 82, 0, 82, 32), QStringLiteral("Accept"), this,
                            &NRWindow::accept);
    buttonBar->onResize = [this](QWidget *bar) {
        const int b = bar->width(), h = bar->height();
        clearButton->setGeometry(QKFrame(h, 0, 0, 82, 32));
        copyButton->setGeometry(QKFrame(h, b - 176, 0, 82, 32));
        acceptButton->setGeometry(QKFrame(h, b - 82, 0, 82, 32));
    };
    fields->setTop(src, out, buttonBar);
    fields->resizeSubviews();

    split->addWidget(left);
    split->addWidget(fields);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({listWidth, W - listWidth - 9});
    connect(split, &QSplitter::splitterMoved, this, [this] { splitViewDidResizeSubviews(); });

    contentView->onResize = [this](QWidget *view) {
        const int w = view->width(), h = view->height();
        statusBar->setGeometry(QKFrame(h, 0, 0, w, 20));
        split->setGeometry(QKFrame(h, 0, 20, w, h - 20));
    };

    streamRange = NRRange();
    backendKey = keyNow();

    const NRBaseAttributes &a = baseAttributes();
    src->setFont(a.font);
    src->document()->setDefaultFont(a.font);
    source->applyFormats(a.chars, a.block);
    src->setCurrentCharFormat(a.chars);
    out->setFont(a.font);
    out->document()->setDefaultFont(a.font);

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
    if (!(ok[0] && ok[1] && ok[2] && ok[3]))
        return;
    win->setGeometry(QKFrame(screenHeight(), v[0], v[1], std::max(v[2], 520), std::max(v[3], 360)));
}

void NRWindow::saveFrame()
{
    if (!saveFrames)
        return;
    const QRect g = win->geometry();
    const int y = screenHeight() - g.y() - g.height();
    Defaults::setString(QStringLiteral("Scrivet"),
                        QStringLiteral("%1 %2 %3 %4").arg(g.x()).arg(y).arg(g.width()).arg(g.height()));
}

bool NRWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == win) {
        switch (event->type()) {
        case QEvent::Close:
            windowWillClose();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (win->isVisible())
                saveFrame();
            break;
        default:
            break;
        }
    } else if (out && watched == out->viewport()) {
        if (event->type() == QEvent::ToolTip)
            return toolTipEvent(event);
        if (event->type() == QEvent::ContextMenu) {
            auto *e = static_cast<QContextMenuEvent *>(event);
            const std::unique_ptr<QMenu> menu(menuForChange(e->pos()));
            menu->exec(e->globalPos());
            return true;
        }
        if (event->type() == QEvent::Resize)
            tipsDirty = true; // lines wrap anew
    }
    return QObject::eventFilter(watched, event);
}

// ---- Showing and closing ------------------------------------------------------------------

void NRWindow::show()
{
    win->show();
    win->raise();
    win->activateWindow();
    if (!selectedId.isNull())
        src->setFocus(Qt::OtherFocusReason);
}

void NRWindow::windowWillClose()
{
    store->discardIfEmptyDraft(selectedDraft());
    store->flush();
}

// ---- Divider ------------------------------------------------------------------------------

void NRWindow::splitViewDidResizeSubviews()
{
    if (!listPane || !split || split->count() < 2)
        return;
    Defaults::setValue(QStringLiteral("ColumnWidth"), double(listPane->width()));
}

// ---- List ---------------------------------------------------------------------------------

QKDictRef NRWindow::selectedDraft() const
{
    return selectedId.isNull() ? nullptr : store->draftWithId(selectedId);
}

int NRWindow::rowOf(const QString &id) const
{
    if (id.isNull())
        return -1;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i] && rows[i]->qkString(QStringLiteral("id")) == id)
            return int(i);
    }
    return -1;
}

QString NRWindow::titleOfRow(int row) const
{
    if (row < 0 || row >= rows.size())
        return QStringLiteral("Untitled");
    const QString t = NRDraftTitle(rows[row]);
    const QString title = t.isNull() ? QStringLiteral("Untitled") : t;
    // A version the sync kept aside when two computers edited the draft at once: the
    // writer merges it by hand, so it must not pass for an ordinary draft.
    if (isConflictCopy(row))
        return QStringLiteral("(conflict copy) ") + title;
    return title;
}

bool NRWindow::isConflictCopy(int row) const
{
    return row >= 0 && row < rows.size() && rows[row]
           && !rows[row]->qkString(QStringLiteral("conflictOf")).isEmpty();
}

int NRWindow::dotOfRow(int row) const
{
    const QString id = (row >= 0 && row < rows.size() && rows[row]) ? rows[row]->qkString(QStringLiteral("id")) : QString();
    if (id.isNull() || id == selectedId)
        return 0;
    if (current && currentId == id)
        return 1;
    if (unseen.contains(id))
        return 2;
    return 0;
}

QColor NRWindow::colourOfRow(int row) const
{
    const bool titled = row >= 0 && row < rows.size() && !NRDraftTitle(rows[row]).isNull();
    return titled ? QColor(Qt::black) : grey(0.47);
}

void NRWindow::reloadRows()
{
    const QList<QKDictRef> before = rows;
    rows = store->drafts();
    // Rows coming and going move the view's selection by itself; that is not the user's.
    const bool was = filling;
    filling = true;
    list->follow(before, rows);
    filling = was;
}

void NRWindow::selectRowOfSelected()
{
    const int r = rowOf(selectedId);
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
    const int r = sel.isEmpty() ? -1 : sel.first().row();
    if (r < 0 || r >= rows.size())
        return;
    selectDraft(rows[r]->qkString(QStringLiteral("id")), true);
}

void NRWindow::selectDraft(const QString &id, bool focus)
{
    const QKDictRef d = store->draftWithId(id);
    if (!d)
        return;
    if (id != selectedId) {
        const QKDictRef prev = selectedDraft();
        const QString text = d->qkString(QStringLiteral("text"));
        selectedId = id;
        if (prev && prev != d)
            store->discardIfEmptyDraft(prev);
        filling = true;
        source->setText(text.isNull() ? QStringLiteral("") : text, true);
        source->applyFormats(baseAttributes().chars, baseAttributes().block);
        src->document()->clearUndoRedoStacks();
        reloadRows();
        selectRowOfSelected();
        filling = false;
    }
    unseen.remove(id);
    lastErr.clear();
    lastInput = 0;
    render();
    if (focus)
        src->setFocus(Qt::OtherFocusReason);
    kick();
}

void NRWindow::refresh()
{
    reloadRows();
    if (const QKDictRef d = selectedDraft()) {
        QString text = d->qkString(QStringLiteral("text"));
        if (text.isNull())
            text = QStringLiteral("");
        const QString &pane = source->text();
        if (text != pane) {
            // The smallest replacement keeps the insertion point and the undo history of
            // everything the other side did not change.
            const qsizetype n = std::min(text.size(), pane.size());
            qsizetype pre = 0;
            while (pre < n && text[pre] == pane[pre])
                ++pre;
            qsizetype suf = 0;
            while (suf < n - pre && text[text.size() - 1 - suf] == pane[pane.size() - 1 - suf])
                ++suf;
            filling = true;
            source->replace(pre, pane.size() - pre - suf, text.mid(pre, text.size() - pre - suf));
            filling = false;
            lastInput = QKClock::nowMs() / 1000.0;
        }
        selectRowOfSelected();
    } else if (!rows.isEmpty()) {
        selectDraft(rows.first()->qkString(QStringLiteral("id")), false);
    } else if (store->isLoaded()) {
        // There is always a draft to type in.
        if (const QKDictRef fresh = store->newDraft())
            selectDraft(fresh->qkString(QStringLiteral("id")), false);
    }
    refreshLoop();
}

void NRWindow::storeChanged()
{
    refresh();
}
