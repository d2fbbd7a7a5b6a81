// Finding, replacing and zooming as a writer does it, with the keys of the menus: the find
// bar under the draft, each replacement one step to undo and sent on like typing, and the
// zoom of both panes that no undo or check ever sees and the next launch remembers.
#include "Keychain.h"
#include "NRApp.h"
#include "NRFindBar.h"
#include "NRStoreKeys.h"
#include "QKJSON.h"
#include "dark_palette.h"
#include "window_fixture.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QWheelEvent>

using namespace NRStoreKeys;

// Failures show texts as texts.
static void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

const QString zoomKey = QStringLiteral("TextZoom");

// The distance from one line to the next in a pane whose first two lines are blocks of
// one line each.
qreal linePitch(QTextEdit *pane)
{
    QTextDocument *doc = pane->document();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    const QTextBlock first = doc->firstBlock();
    return layout->blockBoundingRect(first.next()).y() - layout->blockBoundingRect(first).y();
}

} // namespace

TEST(FindIn, ForwardBackwardAndRound)
{
    const QString text = QStringLiteral("The cat. the Cat sat. THE end.");
    struct Case {
        const char *name;
        QString needle;
        qsizetype from;
        bool forward;
        Qt::CaseSensitivity cs;
        qsizetype at;
        bool wrapped;
    } cases[] = {
        {"at the start", QStringLiteral("the"), 0, true, Qt::CaseInsensitive, 0, false},
        {"after a match", QStringLiteral("the"), 3, true, Qt::CaseInsensitive, 9, false},
        {"round the end", QStringLiteral("the"), 23, true, Qt::CaseInsensitive, 0, true},
        {"from the very end", QStringLiteral("the"), 30, true, Qt::CaseInsensitive, 0, true},
        {"matching case", QStringLiteral("the"), 10, true, Qt::CaseSensitive, 9, true},
        {"back before a match", QStringLiteral("the"), 9, false, Qt::CaseInsensitive, 0, false},
        {"back round the start", QStringLiteral("the"), 0, false, Qt::CaseInsensitive, 22, true},
        {"back from inside one", QStringLiteral("the"), 23, false, Qt::CaseInsensitive, 22, false},
        {"none", QStringLiteral("dog"), 0, true, Qt::CaseInsensitive, -1, false},
        {"empty needle", QString(), 0, true, Qt::CaseInsensitive, -1, false},
        {"past the end clamped", QStringLiteral("end"), 99, false, Qt::CaseInsensitive, 26, false},
    };
    for (const Case &k : cases) {
        const NRFound f = NRFindIn(text, k.needle, k.from, k.forward, k.cs);
        EXPECT_EQ(f.at, k.at) << k.name;
        EXPECT_EQ(f.wrapped, k.wrapped) << k.name;
    }
    EXPECT_EQ(NRFindAll(QStringLiteral("aaaa"), QStringLiteral("aa"), Qt::CaseSensitive), (QList<qsizetype>{0, 2}));
    EXPECT_EQ(NRFindAll(text, QStringLiteral("the"), Qt::CaseInsensitive), (QList<qsizetype>{0, 9, 22}));
    EXPECT_TRUE(NRFindAll(text, QString(), Qt::CaseInsensitive).isEmpty());
}

class ViewTest : public WindowTest {
protected:
    int64_t clock = 1700000000000LL;
    std::unique_ptr<NRApp> app;

    void SetUp() override
    {
        Keychain::useMemoryBackend();
        WindowTest::SetUp();
        Defaults::remove(zoomKey);
        // A model at an address where nothing listens; the pause after typing never ends
        // by itself, so nothing is sent while a test looks.
        NROllama::shared()->setBase(QStringLiteral("http://127.0.0.1:9"));
        NROllama::shared()->setModel(QStringLiteral("llama3.2:3b"));
        QKClock::setNowMs([this] { return clock; });
        QKClock::setTimerMs([](double seconds) { return seconds <= NRCheckLoop::pause ? 24 * 3600 * 1000 : 10; });
    }
    void TearDown() override
    {
        if (w)
            loop().abortCurrent();
        app.reset();
        WindowTest::TearDown();
        NROllama::shared()->setBase(QString());
        Defaults::remove(zoomKey);
    }
    void openWithMenus()
    {
        store->start();
        w = std::make_unique<NRWindow>(store.get(), nullptr);
        app = std::make_unique<NRApp>();
        app->setExitHook([] {});
        app->useWindow(w.get());
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
        w->window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w->window()));
    }
    // A new draft holding text, shown with the insertion point at its start.
    QKDictRef showNew(const QString &text)
    {
        clock += 1000;
        QKDictRef d = store->newDraft();
        store->setText(text, d);
        w->selectDraft(id(d), true);
        src()->moveCursor(QTextCursor::Start);
        return d;
    }
    NRFindBar *bar() const { return NRWindowSeam::findBar(*w); }
    // Keys go where the keyboard is, as they do for the writer.
    static void press(QKeyCombination k)
    {
        QWidget *to = QApplication::focusWidget();
        ASSERT_NE(to, nullptr);
        QTest::keyClick(to, k.key(), k.keyboardModifiers());
    }
    // Where the draft's selection starts in its exact text, and the words it holds.
    qsizetype selectedAt() const { return source().exactIndex(src()->textCursor().selectionStart()); }
    QString selectedWords() const
    {
        const QTextCursor c = src()->textCursor();
        const qsizetype a = source().exactIndex(c.selectionStart()), b = source().exactIndex(c.selectionEnd());
        return paneText().mid(a, b - a);
    }
    QString draftText() const { return w->selectedDraft()->qkString(kText); }
    // The text the store's file keeps for the draft with this id.
    QString savedText(const QString &draftId)
    {
        store->flush();
        store->waitForWrites();
        QFile f(store->cachePath(kDraftsFile));
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("(no file)");
        const QKValue doc = QKJSON::parse(f.readAll(), nullptr);
        const QKArrayRef drafts = doc.dict() ? doc.dict()->qkArray(kDrafts) : nullptr;
        for (const QKValue &v : drafts ? drafts->values() : QKArray::Values{}) {
            const QKDict *r = v.dictPtr();
            if (r && r->qkString(kId) == draftId)
                return r->qkString(kText);
        }
        return QStringLiteral("(no draft)");
    }
    // The checked pane's colour of the text at the start of the paragraph that begins with
    // words.
    QColor checkedColour(const QString &words) const
    {
        const int at = int(checkedText().indexOf(words));
        QTextCursor c(out()->document());
        c.setPosition(at + 1);
        return c.charFormat().foreground().color();
    }
};

TEST_F(ViewTest, FindGoesRoundTheDraftBothWays)
{
    openWithMenus();
    // CR LF breaks: the draft's exact indices run ahead of the pane's positions.
    showNew(QStringLiteral("The cat.\r\nthe Cat sat.\r\nTHE end."));
    press(Qt::CTRL | Qt::Key_F);
    ASSERT_TRUE(bar()->isVisible());
    ASSERT_TRUE(bar()->findField()->hasFocus());
    EXPECT_FALSE(bar()->replacing());
    // The draft gives the bar its room: the bar sits right under it.
    EXPECT_EQ(bar()->geometry().top(), src()->geometry().bottom() + 1 + 4);
    QTest::keyClicks(bar()->findField(), QStringLiteral("the"));

    struct Step {
        QKeyCombination key;
        qsizetype at;
        const char *note;
    } steps[] = {
        {QKeyCombination(Qt::Key_Return), 0, ""},
        {QKeyCombination(Qt::Key_Return), 10, ""},
        {QKeyCombination(Qt::Key_F3), 24, ""},
        {Qt::CTRL | Qt::Key_G, 0, "Continued from the top"},
        {Qt::SHIFT | Qt::Key_Return, 24, "Continued from the bottom"},
        {Qt::SHIFT | Qt::Key_F3, 10, ""},
        {Qt::CTRL | Qt::SHIFT | Qt::Key_G, 0, ""},
        {QKeyCombination(Qt::Key_Enter), 10, ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(QKeySequence(s.key).toString().toStdString());
        press(s.key);
        EXPECT_EQ(selectedAt(), s.at);
        EXPECT_EQ(selectedWords().toLower(), QStringLiteral("the"));
        EXPECT_EQ(bar()->note(), QString::fromUtf8(s.note));
        EXPECT_TRUE(bar()->findField()->hasFocus()) << "the keyboard stays in the bar";
    }

    // Match case (its access key): only the lower-case one, found again and again.
    press(Qt::ALT | Qt::Key_C);
    EXPECT_TRUE(pumpUntil([&] { return bar()->matchCaseBox()->isChecked(); }, 5.0));
    bar()->findField()->setFocus();
    press(QKeyCombination(Qt::Key_Return));
    EXPECT_EQ(selectedAt(), 10);
    EXPECT_EQ(bar()->note(), QStringLiteral("Continued from the top"));

    // Nothing to find: said, and the selection stays.
    bar()->findField()->selectAll();
    QTest::keyClicks(bar()->findField(), QStringLiteral("dog"));
    EXPECT_EQ(bar()->note(), QString()) << "a changed text to find clears the note";
    press(QKeyCombination(Qt::Key_Return));
    EXPECT_EQ(bar()->note(), QStringLiteral("Not found"));
    EXPECT_EQ(selectedAt(), 10);

    // Escape closes the bar and gives the draft the keyboard, the match still selected;
    // nothing of this reached the draft.
    press(QKeyCombination(Qt::Key_Escape));
    EXPECT_FALSE(bar()->isVisible());
    EXPECT_TRUE(src()->hasFocus());
    EXPECT_EQ(selectedWords(), QStringLiteral("the"));
    EXPECT_EQ(paneText(), QStringLiteral("The cat.\r\nthe Cat sat.\r\nTHE end."));
    EXPECT_EQ(src()->geometry().bottom(), out()->geometry().top() - 8 - 1) << "the draft has its room back";

    // F3 from the draft with the bar closed searches on and shows the bar for its note;
    // Ctrl+F takes a selection within a line as the text to find.
    press(QKeyCombination(Qt::Key_F3));
    EXPECT_TRUE(bar()->isVisible());
    EXPECT_TRUE(src()->hasFocus());
    EXPECT_EQ(bar()->note(), QStringLiteral("Not found"));
    src()->moveCursor(QTextCursor::Start);
    src()->moveCursor(QTextCursor::NextWord, QTextCursor::KeepAnchor);
    press(Qt::CTRL | Qt::Key_F);
    EXPECT_EQ(bar()->needle(), QStringLiteral("The "));
    EXPECT_TRUE(bar()->findField()->hasFocus());
}

TEST_F(ViewTest, EachReplacementIsOneStepToUndo)
{
    openWithMenus();
    const QKDictRef d = showNew(QStringLiteral("teh cat and teh dog\r\nand Teh bird"));
    press(Qt::CTRL | Qt::Key_H);
    ASSERT_TRUE(bar()->replacing());
    QTest::keyClicks(bar()->findField(), QStringLiteral("teh"));
    press(QKeyCombination(Qt::Key_Tab));
    ASSERT_TRUE(bar()->replaceField()->hasFocus());
    QTest::keyClicks(bar()->replaceField(), QStringLiteral("the"));

    // The first Return finds, each next one replaces what was found and finds on.
    struct Step {
        QString text;
        qsizetype selected;
    } steps[] = {
        {QStringLiteral("teh cat and teh dog\r\nand Teh bird"), 0},
        {QStringLiteral("the cat and teh dog\r\nand Teh bird"), 12},
        {QStringLiteral("the cat and the dog\r\nand Teh bird"), 25},
        {QStringLiteral("the cat and the dog\r\nand the bird"), 28},
    };
    for (const Step &s : steps) {
        press(QKeyCombination(Qt::Key_Return));
        EXPECT_EQ(paneText(), s.text);
        EXPECT_EQ(d->qkString(kText), s.text) << "the store has every replacement";
        EXPECT_EQ(selectedAt(), s.selected);
    }
    EXPECT_EQ(bar()->note(), QStringLiteral("Not found"));

    // Ctrl+Z in the draft takes the replacements back one at a time; Ctrl+Shift+Z redoes.
    src()->setFocus();
    const QString undone[] = {QStringLiteral("the cat and the dog\r\nand Teh bird"),
                              QStringLiteral("the cat and teh dog\r\nand Teh bird"),
                              QStringLiteral("teh cat and teh dog\r\nand Teh bird")};
    for (const QString &t : undone) {
        press(Qt::CTRL | Qt::Key_Z);
        EXPECT_EQ(paneText(), t);
        EXPECT_EQ(draftText(), t);
    }
    press(Qt::CTRL | Qt::SHIFT | Qt::Key_Z);
    EXPECT_EQ(paneText(), undone[1]);
}

TEST_F(ViewTest, ReplaceAllIsOneStepAndGoesOnLikeTyping)
{
    openWithMenus();
    // A CR LF inside the first paragraph stays one.
    const QString before = QStringLiteral("I saw teh cat.\r\nIt sat.\n\nIt was fine.\n\nTeh end, teh last.");
    const QString after = QStringLiteral("I saw the cat.\r\nIt sat.\n\nIt was fine.\n\nthe end, the last.");
    for (const char *para : {"I saw teh cat.\r\nIt sat.", "It was fine.", "Teh end, teh last."})
        store->remember(QString::fromLatin1(para), QString::fromLatin1(para));
    const QKDictRef d = showNew(before);
    ASSERT_EQ(checkedColour(QStringLiteral("I saw")), QColor(Qt::black)) << "checked before";
    ASSERT_EQ(checkedColour(QStringLiteral("It was")), QColor(Qt::black)) << "checked before";
    QSignalSpy edits(&source(), &NRSourceText::edited);

    press(Qt::CTRL | Qt::Key_H);
    QTest::keyClicks(bar()->findField(), QStringLiteral("teh"));
    bar()->replaceField()->setFocus();
    QTest::keyClicks(bar()->replaceField(), QStringLiteral("the"));
    clock += 5000;
    press(Qt::ALT | Qt::Key_A); // the button's access key clicks it a moment later
    ASSERT_TRUE(pumpUntil([&] { return !bar()->note().isEmpty(); }, 5.0));
    EXPECT_EQ(bar()->note(), QStringLiteral("3 replaced"));
    EXPECT_EQ(paneText(), after);
    // One edit, handled as typing is: in the store and its file, the typing pause running,
    // the changed paragraphs waiting for their check and the unchanged one as it was.
    EXPECT_EQ(edits.count(), 1);
    EXPECT_EQ(d->qkString(kText), after);
    EXPECT_EQ(savedText(id(d)), after);
    EXPECT_EQ(loop().lastInput(), clock / 1000.0) << "the typing pause starts now";
    EXPECT_EQ(checkedColour(QStringLiteral("I saw")), grey(0.53));
    EXPECT_EQ(checkedColour(QStringLiteral("the end")), grey(0.53));
    EXPECT_EQ(checkedColour(QStringLiteral("It was")), QColor(Qt::black));

    // One Ctrl+Z takes all three back, line ends as they were.
    src()->setFocus();
    press(Qt::CTRL | Qt::Key_Z);
    EXPECT_EQ(paneText(), before);
    EXPECT_EQ(d->qkString(kText), before);
    EXPECT_EQ(savedText(id(d)), before);
    EXPECT_FALSE(src()->document()->isUndoAvailable());

    // Nothing to replace: said, nothing changes.
    bar()->findField()->setText(QStringLiteral("zebra"));
    press(Qt::ALT | Qt::Key_A);
    ASSERT_TRUE(pumpUntil([&] { return bar()->note() == QStringLiteral("Not found"); }, 5.0));
    EXPECT_EQ(paneText(), before);
}

TEST_F(ViewTest, ZoomSizesBothPanesAndIsNoEdit)
{
    openWithMenus();
    // Checked already: nothing streams while the panes are measured.
    store->remember(QStringLiteral("One"), QStringLiteral("One"));
    store->remember(QStringLiteral("Two"), QStringLiteral("Two"));
    const QKDictRef d = showNew(QStringLiteral("One\n\nTwo"));
    const int64_t updated = NRStore::stamp(d, kUpdated);
    clock += 5000;
    const double input = loop().lastInput();
    QSignalSpy edits(&source(), &NRSourceText::edited);
    EXPECT_EQ(w->zoom(), 100);
    EXPECT_EQ(linePitch(src()), 18.0);
    EXPECT_EQ(linePitch(out()), 18.0);

    struct Step {
        QKeyCombination key;
        int zoom;
    } steps[] = {
        {Qt::CTRL | Qt::Key_Plus, 110}, {Qt::CTRL | Qt::Key_Equal, 125}, {Qt::CTRL | Qt::Key_Equal, 150},
        {Qt::CTRL | Qt::Key_Minus, 125}, {Qt::CTRL | Qt::Key_0, 100}, {Qt::CTRL | Qt::Key_Minus, 90},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(QKeySequence(s.key).toString().toStdString());
        press(s.key);
        EXPECT_EQ(w->zoom(), s.zoom);
        const int px = int(std::lround(12 * s.zoom / 100.0));
        for (QTextEdit *pane : {src(), static_cast<QTextEdit *>(out())}) {
            EXPECT_EQ(pane->document()->defaultFont().pixelSize(), px);
            EXPECT_NEAR(linePitch(pane), 18.0 * s.zoom / 100.0, 0.5);
        }
        EXPECT_EQ(linePitch(src()), linePitch(out()));
    }
    // None of it is an edit: nothing to undo, nothing sent, the draft untouched.
    EXPECT_FALSE(src()->document()->isUndoAvailable());
    EXPECT_EQ(edits.count(), 0);
    EXPECT_EQ(loop().lastInput(), input);
    EXPECT_EQ(NRStore::stamp(d, kUpdated), updated);

    // The ends of the range hold.
    for (int i = 0; i < 12; ++i)
        press(Qt::CTRL | Qt::Key_Minus);
    EXPECT_EQ(w->zoom(), NRZoomMin);
    for (int i = 0; i < 14; ++i)
        press(Qt::CTRL | Qt::Key_Plus);
    EXPECT_EQ(w->zoom(), NRZoomMax);

    // Ctrl with the wheel over either pane, a step a notch.
    press(Qt::CTRL | Qt::Key_0);
    const QPoint at = out()->viewport()->rect().center();
    QWheelEvent notch(at, out()->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(out()->viewport(), &notch);
    EXPECT_EQ(w->zoom(), 110);
    EXPECT_EQ(src()->document()->defaultFont().pixelSize(), 13);

    // Typing at one zoom and undoing at another: the text takes no size of its own, so what
    // comes back is drawn at the zoom of now.
    src()->moveCursor(QTextCursor::End);
    QTest::keyClicks(src(), QStringLiteral(" three"));
    press(Qt::CTRL | Qt::Key_Plus);
    press(Qt::CTRL | Qt::Key_Z);
    EXPECT_EQ(paneText(), QStringLiteral("One\n\nTwo"));
    press(Qt::CTRL | Qt::SHIFT | Qt::Key_Z);
    EXPECT_EQ(paneText(), QStringLiteral("One\n\nTwo three"));
    QTextCursor c(src()->document());
    c.movePosition(QTextCursor::End);
    EXPECT_FALSE(c.charFormat().hasProperty(QTextFormat::FontPixelSize));
    EXPECT_EQ(w->zoom(), 125);
}

TEST_F(ViewTest, ZoomIsRememberedForTheNextWindow)
{
    openWithMenus();
    showNew(QStringLiteral("One\nTwo"));
    press(Qt::CTRL | Qt::Key_Plus);
    press(Qt::CTRL | Qt::Key_Plus);
    ASSERT_EQ(w->zoom(), 125);
    app.reset();
    w.reset();
    struct Case {
        QVariant saved;
        int zoom;
    } cases[] = {{QVariant(), 125}, {QStringLiteral("wide"), 100}, {10, NRZoomMin}, {1000, NRZoomMax}, {175, 175}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.saved.toString().toStdString());
        if (k.saved.isValid())
            Defaults::setValue(zoomKey, k.saved);
        w = std::make_unique<NRWindow>(store.get(), nullptr);
        EXPECT_EQ(w->zoom(), k.zoom);
        const int px = int(std::lround(12 * k.zoom / 100.0));
        EXPECT_EQ(src()->document()->defaultFont().pixelSize(), px);
        EXPECT_EQ(out()->document()->defaultFont().pixelSize(), px);
        w.reset();
    }
}

// The find bar with its replacement row and a note, over panes at 150 %, under a light and
// a dark desktop palette, written to build/screenshots/.
TEST_F(ViewTest, Screenshots)
{
    const QString scale = QStringLiteral("@%1x").arg(qApp->devicePixelRatio());
    const QPalette original = QApplication::palette();
    store->remember(QStringLiteral("We recieve the files on Monday."), QStringLiteral("We receive the files on Monday."));
    store->remember(QStringLiteral("The files come late."), QStringLiteral("The files come late."));
    for (const bool dark : {false, true}) {
        if (dark)
            QApplication::setPalette(darkPalette());
        if (!store->isLoaded())
            store->start();
        openWithMenus();
        showNew(QStringLiteral("We recieve the files on Monday.\n\nThe files come late."));
        press(Qt::CTRL | Qt::Key_H);
        QTest::keyClicks(bar()->findField(), QStringLiteral("files"));
        bar()->replaceField()->setText(QStringLiteral("papers"));
        press(QKeyCombination(Qt::Key_Return));
        press(QKeyCombination(Qt::Key_Return));
        press(QKeyCombination(Qt::Key_Return));
        ASSERT_EQ(bar()->note(), QStringLiteral("Continued from the top"));
        for (int i = 0; i < 3; ++i)
            press(Qt::CTRL | Qt::Key_Plus);
        ASSERT_EQ(w->zoom(), 150);
        QApplication::processEvents();
        const QString path = screenshot(QStringLiteral("view_find_zoom%1%2").arg(dark ? "_dark" : "", scale));
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
        // Everything of the bar is inside the window's right-hand pane.
        EXPECT_TRUE(fields()->rect().contains(bar()->geometry()));
        for (QWidget *child : bar()->findChildren<QWidget *>()) {
            if (child->isVisible() && child->parentWidget() == bar()) {
                EXPECT_TRUE(bar()->rect().contains(child->geometry())) << child->metaObject()->className();
            }
        }
        if (!dark) {
            // At the window's smallest the bar's controls give up width, never overlap.
            w->window()->resize(w->window()->minimumSize());
            QApplication::processEvents();
            screenshot(QStringLiteral("view_find_narrow%1").arg(scale));
            const QList<QWidget *> shown = {bar()->findField(), bar()->replaceField(), bar()->matchCaseBox()};
            for (QWidget *a : shown)
                for (QWidget *b : shown)
                    if (a != b) {
                        EXPECT_FALSE(a->geometry().intersects(b->geometry()));
                    }
        }
        loop().abortCurrent();
        app.reset();
        w.reset();
        Defaults::remove(zoomKey);
        Defaults::remove(QStringLiteral("Scrivet")); // the frame the narrow one left
        QApplication::setPalette(original);
    }
}
