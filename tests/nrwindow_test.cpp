// The main window as a user meets it: its views and sizes, the list of drafts in step with
// the store, selection, the divider, and the source pane giving back a draft's exact text.
#include "NRDraftList.h"
#include "NRViews.h"
#include "QKUtil.h"
#include "dark_palette.h"
#include "window_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTextBlock>
#include <QTextDocument>

namespace {

// Builds a real window over a store, drives it with keys, mouse clicks and store changes, and
// compares what the window shows with what the store holds. Drafts are mostly made before open(),
// and the one made last is then selected. Time comes from a single fake clock that the tests move
// by hand, so drafts differ in age without waiting. Source text is compared in three forms where
// it matters: the store's text, the pane's exact text and the raw text of its document, in which a
// CR LF pair takes one position.
const int64_t T0 = 1700000000000LL;

// Maps the widget's origin into the ancestor's coordinates, so that views at different depths can
// be compared in one table. The source pane sits at x = 12 inside a right pane at x = 169 and
// comes out at 181. QWidget::mapTo needs the second argument to be a real ancestor of the first.
QRect geometryIn(QWidget *w, QWidget *ancestor)
{
    return QRect(w->mapTo(ancestor, QPoint(0, 0)), w->size());
}

} // namespace

class WindowLayoutTest : public WindowTest {
protected:
    // Milliseconds, as QKClock counts them; the check loop's lastInput() is in seconds, so
    // comparisons with it divide by 1000.
    int64_t clock = T0;
    void SetUp() override
    {
        WindowTest::SetUp();
        // The lambda reads the member through this each time it is called, so adding to clock
        // moves the time at once, with nothing to install again.
        QKClock::setNowMs([this] { return clock; });
    }
    // Makes a draft one second younger than the one before. The clock has to move before draft()
    // runs, or two drafts would share a time and the choice of the newest, which open() selects,
    // would not be determined by the test.
    QKDictRef later(const QString &text)
    {
        clock += 1000;
        return draft(text);
    }
};

// The store starts out empty here, so the single row is one that the window made for itself. The
// three buttons are off because there is no text to copy, accept or clear.
TEST_F(WindowLayoutTest, FirstStartShowsOneEmptyUntitledDraft)
{
    open();
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(listModel()->rowCount(), 1);
    EXPECT_EQ(w->selectedId(), id(rows()[0]));
    EXPECT_EQ(listModel()->titleOfRow(0), "Untitled");
    EXPECT_EQ(listModel()->colourOfRow(0), grey(0.47));
    EXPECT_EQ(table()->currentIndex().row(), 0);
    EXPECT_EQ(paneText(), "");
    EXPECT_EQ(checkedText(), "The checked version appears here as you type.");
    EXPECT_EQ(state()->text(), "Ready");
    EXPECT_EQ(w->window()->windowTitle(), "Ostrel Scrivet \u2014 Untitled");
    EXPECT_FALSE(copyButton()->isEnabled());
    EXPECT_FALSE(acceptButton()->isEnabled());
    EXPECT_FALSE(clearButton()->isEnabled());
    // Some platforms used for test runs do not activate windows. No widget has the focus then,
    // which is accepted; focus on a widget other than the source pane is not.
    EXPECT_TRUE(src()->hasFocus() || !QApplication::focusWidget());
}

TEST_F(WindowLayoutTest, NothingIsMadeBeforeTheStoreHasLoaded)
{
    // Built by hand instead of through open(), because the state between the constructor and the
    // store's start() is what is being tested.
    w = std::make_unique<NRWindow>(store.get(), nullptr);
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_TRUE(w->selectedId().isNull());
    store->start(); // loads (nothing) and announces the change
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(w->selectedId(), id(rows()[0]));
}

// Every frame of the default window, read off the layout the window was designed with
// (top-left origin, 760 × 560 content).
TEST_F(WindowLayoutTest, DefaultSizes)
{
    later("First draft");
    open();
    QWidget *c = content();
    ASSERT_EQ(c->size(), QSize(760, 560));
    // The frames add up. Across: 160 for the list and 9 for the divider put the right pane at 169,
    // and its margins of 12 leave 591 - 24 = 567. Down: 12 + 234 + 8 + 234 + 8 + 32 + 12 = 540,
    // and the status bar's 20 make 560. A change to one gap therefore moves several rows of this
    // table.
    struct Case {
        const char *name;
        QWidget *view;
        QRect frame;
    } cases[] = {
        {"status bar", statusBar(), QRect(0, 540, 760, 20)},
        {"state", state(), QRect(8, 543, 288, 14)},
        {"words", NRWindowSeam::words(*w), QRect(296, 543, 80, 14)},
        {"sync", sync(), QRect(380, 543, 150, 14)},
        {"model button", modelButton(), QRect(534, 541, 210, 18)},
        {"split", split(), QRect(0, 0, 760, 540)},
        {"list pane", listPane(), QRect(0, 0, 160, 540)},
        {"list", table(), QRect(0, 0, 160, 504)},
        {"new draft", newButton(), QRect(25, 506, 110, 32)},
        {"right pane", fields(), QRect(169, 0, 591, 540)},
        {"source", src(), QRect(181, 12, 567, 234)},
        {"checked", out(), QRect(181, 254, 567, 234)},
        {"clear", clearButton(), QRect(181, 496, 82, 32)},
        {"copy", copyButton(), QRect(572, 496, 82, 32)},
        {"accept", acceptButton(), QRect(666, 496, 82, 32)},
    };
    for (const Case &k : cases)
        EXPECT_EQ(geometryIn(k.view, c), k.frame) << k.name;
    EXPECT_EQ(w->window()->minimumSize(), QSize(520, 360));
    EXPECT_EQ(modelButton()->toolTip(), "Options\u2026");
    EXPECT_EQ(table()->visualRect(listModel()->index(0)).height(), 18);

    // Both panes stay white with black text whatever the theme says.
    for (QTextEdit *pane : {src(), static_cast<QTextEdit *>(out())}) {
        EXPECT_EQ(pane->palette().color(QPalette::Base), QColor(Qt::white));
        EXPECT_EQ(pane->palette().color(QPalette::Text), QColor(Qt::black));
    }
    const QTextBlockFormat line = src()->document()->firstBlock().blockFormat();
    // With the FixedHeight type the 18 is an absolute height; under the proportional type the same
    // number would be a percentage.
    EXPECT_EQ(line.lineHeightType(), int(QTextBlockFormat::FixedHeight));
    EXPECT_EQ(line.lineHeight(), 18);
}

// Both limits belong to the range: 100 and 480 are kept. A width outside it is not moved to the
// nearest limit but dropped for 160, so 99 and 481 give 160, just as a missing value or a string
// does.
TEST_F(WindowLayoutTest, ColumnWidthWithinLimitsElse160)
{
    struct Case {
        QVariant saved;
        int width;
    } cases[] = {{QVariant(), 160}, {80.0, 160}, {99.0, 160}, {100.0, 100}, {200.0, 200},
                 {480.0, 480}, {481.0, 160}, {QStringLiteral("wide"), 160}};
    // Started once, ahead of the loop, so that each window finds the store loaded and can lay
    // itself out in its constructor and show().
    store->start();
    for (const Case &k : cases) {
        // An invalid QVariant stands for a setting that was never written. The key has to be
        // removed for it, since the previous case may have left a value.
        if (k.saved.isValid())
            Defaults::setValue(QStringLiteral("ColumnWidth"), k.saved);
        else
            Defaults::remove(QStringLiteral("ColumnWidth"));
        w = std::make_unique<NRWindow>(store.get(), nullptr);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
        EXPECT_EQ(listPane()->width(), k.width) << k.saved.toString().toStdString();
        EXPECT_EQ(fields()->x(), k.width + 9);
        // The button is centred in the list even where it is wider: at 100 the result is (100 -
        // 110) / 2 = -5, half of the overhang on each side. The last term would turn C++'s
        // rounding toward zero into rounding down for an odd negative difference; for the widths
        // used here it is 0.
        EXPECT_EQ(newButton()->x(), (k.width - 110) / 2 - ((k.width - 110) % 2 < 0 ? 1 : 0));
        // The window goes before the next case writes its setting, so a width is read by a new
        // window and not by one already on screen.
        w.reset();
    }
}

TEST_F(WindowLayoutTest, TestFramePlacesTheWindowAndNothingIsSaved)
{
    Defaults::setString(QStringLiteral("NRTestFrame"), QStringLiteral("40 60 700 420"));
    open();
    // QKFrame takes the height of the available screen area besides the four numbers of the
    // setting, so the expected frame has to be worked out on the machine that runs the test.
    const int sh = QGuiApplication::primaryScreen()->availableGeometry().height();
    EXPECT_EQ(w->window()->geometry(), QKFrame(sh, 40, 60, 700, 420));
    // Both a resize and a move, since either could be the occasion for saving the frame. The
    // events are processed before the check, to give a save that waits for them its chance to
    // happen.
    w->window()->resize(720, 430);
    w->window()->move(50, 50);
    QApplication::processEvents();
    EXPECT_TRUE(Defaults::string(QStringLiteral("Scrivet")).isNull());

    // Without it the frame is remembered and comes back.
    Defaults::remove(QStringLiteral("NRTestFrame"));
    w = std::make_unique<NRWindow>(store.get(), nullptr);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    w->window()->resize(700, 500);
    QApplication::processEvents();
    // The whole frame is taken from the window, because its position was chosen by the platform
    // and not by this test.
    const QRect saved = w->window()->geometry();
    EXPECT_FALSE(Defaults::string(QStringLiteral("Scrivet")).isNull());
    // The new window is constructed while the old one still exists, as the assignment destroys the
    // old one afterwards. The frame must therefore have been saved by the resize, not on closing.
    w = std::make_unique<NRWindow>(store.get(), nullptr);
    EXPECT_EQ(w->window()->geometry(), saved);
}

// The divider as the user drags it, and the list's width as the window is resized.
TEST_F(WindowLayoutTest, DividerLimitsAndResizing)
{
    open();
    // Handle 0 of a QSplitter is hidden and has no use; handle 1 is the one between the first and
    // the second widget.
    QSplitterHandle *handle = split()->handle(1);
    // Drags the divider so that its left edge lands on toX (the list's new width).
    auto drag = [&](int toX) {
        // A splitter keeps the distance between the grabbed point and the handle's edge. Pressing
        // in the middle and adding the same start.x() to the target makes the left edge, not the
        // middle, land on toX.
        const QPoint start(handle->width() / 2, handle->height() / 2);
        QTest::mousePress(handle, Qt::LeftButton, {}, start);
        const QPoint target = handle->mapFrom(split(), QPoint(toX + start.x(), handle->y() + start.y()));
        QTest::mouseMove(handle, target);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, target);
        QApplication::processEvents();
    };
    // Pulled almost to the window's edge, the list stops at its minimum of 100 and does not
    // collapse.
    drag(5);
    EXPECT_EQ(listPane()->width(), 100);
    EXPECT_EQ(Defaults::value(QStringLiteral("ColumnWidth")).toDouble(), 100.0);
    // The 280 kept on the right include the divider: with the list at 480, the fields get 760 -
    // 480 - 9 = 271.
    drag(755);
    EXPECT_EQ(listPane()->width(), 760 - 280);
    EXPECT_EQ(Defaults::value(QStringLiteral("ColumnWidth")).toDouble(), 480.0);
    drag(300);
    EXPECT_EQ(listPane()->width(), 300);

    // Wider: the list keeps its width. Narrower: the panes keep 280, then the list gives.
    w->window()->resize(1000, 560);
    QApplication::processEvents();
    EXPECT_EQ(listPane()->width(), 300);
    EXPECT_EQ(fields()->width(), 1000 - 300 - 9);
    // Keeping 300 for the list would leave 260 beside it, 20 too few, so the list shrinks to 280.
    w->window()->resize(560, 560);
    QApplication::processEvents();
    EXPECT_EQ(listPane()->width(), 560 - 280);
    // 520 is the window's minimum width. Even there the list gets 240, so the two limits, 100 on
    // the left and 280 on the right, do not collide.
    w->window()->resize(520, 560);
    QApplication::processEvents();
    EXPECT_EQ(listPane()->width(), 520 - 280);
    EXPECT_GE(listPane()->width(), 100);
}

TEST_F(WindowLayoutTest, RightPaneTooSmallIsLeftAlone)
{
    NRFieldsView pane;
    // Declared after the pane on purpose: locals are destroyed in reverse order, so these children
    // detach from their parent first. The other way round the pane would try to delete objects
    // that live on the stack.
    QWidget top(&pane), bottom(&pane), buttons(&pane);
    pane.setTop(&top, &bottom, &buttons);
    // Margins, gaps and the button row take 12 + 8 + 8 + 32 + 12 = 72. A height of 92 leaves 20,
    // split 10 and 10; 93 leaves 21, and the odd pixel goes to the upper view. At 81 just 9 would
    // be left, and nothing is laid out.
    struct Case {
        int height;
        bool laidOut;
        int topHeight, bottomHeight;
    } cases[] = {{81, false, 0, 0}, {92, true, 10, 10}, {93, true, 11, 10}, {540, true, 234, 234}};
    for (const Case &k : cases) {
        // A frame that the layout cannot produce, set anew for each height, so that views left
        // alone can be told from views laid out.
        const QRect marker(1, 2, 3, 4);
        for (QWidget *v : {&top, &bottom, &buttons})
            v->setGeometry(marker);
        pane.resize(300, k.height);
        // Called directly because the pane is never shown, and Qt holds back the resize event of a
        // hidden widget until it is.
        pane.resizeSubviews();
        if (!k.laidOut) {
            EXPECT_EQ(bottom.geometry(), marker) << k.height;
            continue;
        }
        EXPECT_EQ(top.geometry(), QRect(12, 12, 276, k.topHeight)) << k.height;
        EXPECT_EQ(bottom.geometry(), QRect(12, 12 + k.topHeight + 8, 276, k.bottomHeight)) << k.height;
        EXPECT_EQ(buttons.geometry(), QRect(12, k.height - 44, 276, 32)) << k.height;
    }
}

// ---- The list and the store -------------------------------------------------------------

TEST_F(WindowLayoutTest, RemoteInsertReplacesOnlyTheChangedCharacters)
{
    const QKDictRef d = later("Hello world");
    open();
    // Typing comes first so that there is an undo history to lose, and so that the store is known
    // to follow the keys before it is changed from the other side.
    QTest::keyClick(src(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(src(), " again");
    ASSERT_EQ(store->draftWithId(id(d))->qkString("text"), "Hello world again");
    // Position 3 lies before the insertion, which happens at 6. A pane that set the whole text
    // again would be likely to lose it.
    QTextCursor caret = src()->textCursor();
    caret.setPosition(3);
    src()->setTextCursor(caret);
    ASSERT_GT(src()->document()->availableUndoSteps(), 0);
    // A block handle compares equal to the first block later on just if the document kept that
    // block; refilling the document would replace it.
    QTextBlock first = src()->document()->firstBlock();

    // Another client inserts a word in the middle.
    clock += 5000;
    // The draft is changed in the store and then announced, without going through the pane. The
    // clock has moved by five seconds, so the lastInput() expected below cannot be left over from
    // the typing.
    store->setText(QStringLiteral("Hello big world again"), d);
    store->changed(id(d));

    EXPECT_EQ(paneText(), "Hello big world again");
    EXPECT_EQ(src()->toPlainText(), "Hello big world again");
    EXPECT_EQ(src()->textCursor().position(), 3) << "the insertion point stays";
    EXPECT_EQ(src()->document()->firstBlock(), first);
    EXPECT_DOUBLE_EQ(loop().lastInput(), clock / 1000.0) << "the loop waits as after typing";
    // The history went with the other side's change: undo takes nothing of theirs, and
    // nothing of the text it no longer fits.
    EXPECT_EQ(src()->document()->availableUndoSteps(), 0);
    QTest::keyClick(src(), Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(src(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(paneText(), "Hello big world again");
    EXPECT_EQ(store->draftWithId(id(d))->qkString("text"), "Hello big world again");
}

TEST_F(WindowLayoutTest, RemoteChangeToAnotherDraftLeavesThePaneAlone)
{
    const QKDictRef other = later("Other draft");
    const QKDictRef shown = later("Shown draft");
    open();
    ASSERT_EQ(w->selectedId(), id(shown));
    // Gives the shown draft an undo step, which a needless refill of the pane would throw away.
    QTest::keyClicks(src(), "x");
    const int undoSteps = src()->document()->availableUndoSteps();
    const QString before = paneText();

    store->setText(QStringLiteral("Renamed elsewhere\nbody"), other);
    store->changed(id(other));

    EXPECT_EQ(paneText(), before);
    EXPECT_EQ(src()->document()->availableUndoSteps(), undoSteps);
    // The row is looked up again by id after the change, because a changed draft may have moved in
    // the list.
    EXPECT_EQ(listModel()->titleOfRow(w->rowOf(id(other))), "Renamed elsewhere");
    EXPECT_EQ(listModel()->data(listModel()->index(w->rowOf(id(other))), Qt::DisplayRole).toString(),
              "Renamed elsewhere");
    EXPECT_EQ(table()->currentIndex().row(), w->rowOf(id(shown)));
}

TEST_F(WindowLayoutTest, AConflictCopyIsNamedAsOneInTheList)
{
    const QKDictRef original = later("Chapter one");
    const QKDictRef copy = later("Chapter one");
    // Written straight into the draft before the window exists, so no change has to be announced.
    // The mark alone makes the difference, as both drafts have the same text.
    copy->set(QStringLiteral("conflictOf"), id(original));
    open();
    const QModelIndex o = listModel()->index(w->rowOf(id(original)));
    const QModelIndex c = listModel()->index(w->rowOf(id(copy)));
    EXPECT_EQ(listModel()->data(o, Qt::DisplayRole).toString(), "Chapter one");
    EXPECT_FALSE(listModel()->data(o, Qt::ToolTipRole).isValid());
    EXPECT_EQ(listModel()->data(c, Qt::DisplayRole).toString(), "(conflict copy) Chapter one");
    EXPECT_TRUE(listModel()->data(c, Qt::ToolTipRole).toString().contains("two places at once"));
}

TEST_F(WindowLayoutTest, ClickingARowShowsItAndAnEmptyDraftLeftBehindGoes)
{
    const QKDictRef kept = later("Kept draft");
    // Moved by hand because later() makes a draft with text, and this one has to stay empty. Being
    // the newest, it is selected at the start.
    clock += 1000;
    const QKDictRef empty = store->newDraft();
    open();
    ASSERT_EQ(w->selectedId(), id(empty));
    ASSERT_EQ(rows().size(), 2);

    // visualRect() is in the coordinates of the table's viewport, so the click has to go to the
    // viewport and not to the table.
    const QRect row = table()->visualRect(listModel()->index(w->rowOf(id(kept))));
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, row.center());

    EXPECT_EQ(w->selectedId(), id(kept));
    EXPECT_EQ(paneText(), "Kept draft");
    ASSERT_EQ(rows().size(), 1);
    EXPECT_EQ(listModel()->rowCount(), 1);
    EXPECT_EQ(table()->currentIndex().row(), 0);
    EXPECT_TRUE(store->draftWithId(id(empty)) == nullptr);
    EXPECT_EQ(w->window()->windowTitle(), "Ostrel Scrivet \u2014 Kept draft");
    EXPECT_FALSE(src()->document()->isUndoAvailable()) << "another draft's history is gone";
    // An unknown id changes nothing.
    w->selectDraft(QStringLiteral("nosuchdraft"), true);
    EXPECT_EQ(w->selectedId(), id(kept));
}

// ---- The exact text --------------------------------------------------------------------

// Drafts holding characters a text document turns into line breaks (or cannot show), edited
// through keys: only what the keys touch changes, in the pane and in the store.
TEST_F(WindowLayoutTest, SourcePaneGivesBackTheExactText)
{
    // A break is edited as a unit whatever its length. In "a CR LF b", End and Left put the caret
    // before b, and one Backspace removes both characters. In "a CR X LF b", deleting X leaves CR
    // and LF side by side; they become one pair, so the document loses two positions, not one.
    // Return adds the kind of break the draft already has, and LF where it has none.
    struct Case {
        const char *name;
        QString text;
        QStringList keys; // "t:" types text; others name keys
        QString expected;
    } cases[] = {
        {"typing after CR LF lines", QStringLiteral("one\r\ntwo\r\n"), {"end", "t:x"},
         QStringLiteral("one\r\ntwo\r\nx")},
        {"Return in a CR LF draft", QStringLiteral("a\r\nb"), {"end", "enter", "t:c"},
         QStringLiteral("a\r\nb\r\nc")},
        {"Return after a lone CR", QStringLiteral("a\r"), {"end", "enter"}, QStringLiteral("a\r\r")},
        {"Return in a plain draft", QStringLiteral("a"), {"end", "enter"}, QStringLiteral("a\n")},
        {"backspace removes a whole CR LF", QStringLiteral("a\r\nb"), {"end", "left", "bs"},
         QStringLiteral("ab")},
        {"undo gives the CR LF back", QStringLiteral("a\r\nb"), {"end", "left", "bs", "undo"},
         QStringLiteral("a\r\nb")},
        {"undo of a selection typed over", QStringLiteral("p\u2029q\rr"),
         {"home", "right", "sright", "sright", "sright", "t:Z", "undo"}, QStringLiteral("p\u2029q\rr")},
        {"odd characters untouched",
         QStringLiteral("x\ry\u2028z\u2029\t") + QChar(0) + QStringLiteral("w") + QChar(0xD800) + QChar(0xFDD0) + QStringLiteral("v"),
         {"home", "right", "t:1", "end", "t:!"},
         QStringLiteral("x1\ry\u2028z\u2029\t") + QChar(0) + QStringLiteral("w") + QChar(0xD800) + QChar(0xFDD0) + QStringLiteral("v!")},
        {"shift-return is a line separator", QStringLiteral("ab"), {"end", "senter"},
         QStringLiteral("ab\u2028")},
        {"typing over a CR", QStringLiteral("a\rb\nc"), {"home", "right", "sright", "sright", "t:Z"},
         QStringLiteral("aZ\nc")},
        {"CR and LF that meet become one break", QStringLiteral("a\rX\nb"), {"home", "right", "right", "del"},
         QStringLiteral("a\r\nb")},
        {"tab typed", QStringLiteral("a\r\n"), {"end", "tab"}, QStringLiteral("a\r\n\t")},
    };
    for (const Case &k : cases) {
        clock += 1000;
        const QKDictRef d = store->newDraft();
        store->setText(k.text, d);
        // One window serves all the cases. It is opened once the first draft exists, and later
        // drafts are made under the open window and selected by id.
        if (!w)
            open();
        w->selectDraft(id(d), true);
        ASSERT_EQ(w->selectedId(), id(d)) << k.name;
        // Selecting a draft must not change it. Without these checks, text altered on the way into
        // the pane could be taken for an effect of the keys.
        ASSERT_EQ(store->draftWithId(id(d))->qkString("text"), k.text) << k.name;
        ASSERT_EQ(src()->document()->toRawText(), NRSourceText::displayOf(k.text)) << k.name;
        ASSERT_EQ(paneText(), k.text) << k.name;
        for (const QString &key : k.keys) {
            // Tested ahead of the names, so typed text can be a word such as "end" without being
            // read as a key.
            if (key.startsWith(QLatin1String("t:")))
                QTest::keyClicks(src(), key.mid(2));
            else if (key == "end")
                QTest::keyClick(src(), Qt::Key_End, Qt::ControlModifier);
            else if (key == "home")
                QTest::keyClick(src(), Qt::Key_Home, Qt::ControlModifier);
            else if (key == "left")
                QTest::keyClick(src(), Qt::Key_Left);
            else if (key == "right")
                QTest::keyClick(src(), Qt::Key_Right);
            else if (key == "sright")
                QTest::keyClick(src(), Qt::Key_Right, Qt::ShiftModifier);
            else if (key == "bs")
                QTest::keyClick(src(), Qt::Key_Backspace);
            else if (key == "del")
                QTest::keyClick(src(), Qt::Key_Delete);
            else if (key == "enter")
                QTest::keyClick(src(), Qt::Key_Return);
            else if (key == "senter")
                QTest::keyClick(src(), Qt::Key_Return, Qt::ShiftModifier);
            else if (key == "tab")
                QTest::keyClick(src(), Qt::Key_Tab);
            else if (key == "undo")
                QTest::keyClick(src(), Qt::Key_Z, Qt::ControlModifier);
            else
                FAIL() << "unknown key " << key.toStdString();
        }
        EXPECT_EQ(paneText(), k.expected) << k.name;
        EXPECT_EQ(store->draftWithId(id(d))->qkString("text"), k.expected) << k.name;
        EXPECT_EQ(src()->document()->toRawText(), NRSourceText::displayOf(k.expected)) << k.name;
    }
}

// The mapping between the exact text and document positions, over every kind of break.
TEST(SourceText, PositionsMapBothWays)
{
    QTextEdit edit;
    NRSourceText s(&edit);
    const QString text = QStringLiteral("a\r\nb\rc\r\n\r\nd\ne");
    s.setText(text, true);
    ASSERT_EQ(edit.document()->toRawText(), NRSourceText::displayOf(text));
    // Each CR LF before an index puts the index one further ahead of the position: 3 maps to 2
    // after one pair, 8 to 6 after two and 10 to 7 after three. The lone CR and the lone LF count
    // as one on both sides.
    struct Case {
        qsizetype index, position;
    } cases[] = {{0, 0}, {1, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {8, 6}, {10, 7}, {11, 8}, {12, 9}, {13, 10}};
    for (const Case &k : cases) {
        EXPECT_EQ(s.documentPosition(k.index), k.position) << k.index;
        EXPECT_EQ(s.exactIndex(k.position), k.index) << k.position;
    }
    for (qsizetype inside : {2, 7, 9})
        EXPECT_EQ(s.documentPosition(inside), s.documentPosition(inside - 1)) << "inside a pair: its start";

    // The program's own replacements change what they are asked to, nothing else, even
    // where they split or make a CR LF; the document follows.
    struct Edit {
        qsizetype pos, len;
        const char *with;
    } edits[] = {{2, 0, "\n"}, {1, 2, ""}, {4, 1, "x\r"}, {0, 0, "\n"}, {6, 0, "\r\n"}, {3, 100, "\r"}};
    // A plain string receives the same edits and serves as the model. The last edit asks for 100
    // characters from index 3 on, more than there are, and so replaces the rest, leaving LF, a,
    // LF, CR.
    QString expected = s.text();
    for (const Edit &e : edits) {
        s.replace(e.pos, e.len, QString::fromLatin1(e.with));
        expected.replace(e.pos, std::min(e.len, expected.size() - e.pos), QString::fromLatin1(e.with));
        EXPECT_EQ(s.text(), expected) << e.pos;
        EXPECT_EQ(edit.document()->toRawText(), NRSourceText::displayOf(expected)) << e.pos;
    }
}

// ---- Screenshots ------------------------------------------------------------------------

// The window with a few drafts, under a light and a dark desktop palette, written to
// build/screenshots/ (run again with QT_SCALE_FACTOR=2 for the 2x images).
TEST_F(WindowLayoutTest, Screenshots)
{
    later("   \n"); // blank: untitled
    const QKDictRef done = later("Notes from the meeting\nWe agreed on the dates.");
    later("My first draft\nIt has two lines.");
    const QString scale = QStringLiteral("@%1x").arg(qApp->devicePixelRatio());
    const QPalette original = QApplication::palette();
    struct Case {
        const char *name;
        bool dark;
    } cases[] = {{"window_list", false}, {"window_list_dark", true}};
    for (const Case &k : cases) {
        // Set before the window is built, so that its views are made under the palette being
        // tested.
        if (k.dark)
            QApplication::setPalette(darkPalette());
        if (!store->isLoaded())
            store->start();
        w = std::make_unique<NRWindow>(store.get(), nullptr);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
        // The mark is put into the loop's set from outside, which announces nothing; render()
        // brings it into the list.
        NRCheckLoopSeam::unseen(loop()).insert(id(done));
        w->render();
        QTest::keyClick(src(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(src(), " And a third.");
        QApplication::processEvents();
        const QString path = screenshot(QString::fromLatin1(k.name) + scale);
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
        // The panes stay white under the dark palette.
        const QImage img = src()->viewport()->grab().toImage();
        // A point near the lower right corner, away from the few lines of text, shows the pane's
        // background.
        EXPECT_EQ(QColor(img.pixel(img.width() - 3, img.height() - 3)), QColor(Qt::white)) << k.name;
        w.reset();
        QApplication::setPalette(original);
    }
}
