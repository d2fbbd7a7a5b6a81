// Reviewing one change at a time, as a user meets it: F8 and Shift+F8 move the current
// change, the Draft menu's keys accept or reject it, the checked pane's context menu does
// the same for the change under the pointer, Ctrl+Z takes each step back. The store is the
// real one in local mode; the model server is the scripted one.
#include "Keychain.h"
#include "NRApp.h"
#include "NRStoreKeys.h"
#include "QKJSON.h"
#include "model_control.h"
#include "window_fixture.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScrollBar>

using namespace NRStoreKeys;

// Failures show texts as texts.
static void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// One paragraph and the correction the cache holds for it, with what each change does
// when taken alone.
struct Para {
    const char *name;
    QString text;
    QString fixed;
    QStringList tips;       // the marks' tooltips, in order: one per change
    QStringList accepted;   // the paragraph after accepting change k alone
    QStringList rejected;   // the correction after rejecting change k alone
};

QList<Para> paragraphs()
{
    const QString crlf = QStringLiteral("\r\n");
    return {
        {"replacement", QStringLiteral("Teh cat sat."), QStringLiteral("The cat sat."),
         {QStringLiteral("was: Teh")}, {QStringLiteral("The cat sat.")}, {QStringLiteral("Teh cat sat.")}},
        {"insertion", QStringLiteral("She went home."), QStringLiteral("She went straight home."),
         {QStringLiteral("added")}, {QStringLiteral("She went straight home.")}, {QStringLiteral("She went home.")}},
        {"deletion", QStringLiteral("It was was late."), QStringLiteral("It was late."),
         {QStringLiteral("removed")}, {QStringLiteral("It was late.")}, {QStringLiteral("It was was late.")}},
        {"several changes", QStringLiteral("I has an apple and a orange."), QStringLiteral("I have an apple and an orange."),
         {QStringLiteral("was: has"), QStringLiteral("was: a")},
         {QStringLiteral("I have an apple and a orange."), QStringLiteral("I has an apple and an orange.")},
         {QStringLiteral("I has an apple and an orange."), QStringLiteral("I have an apple and a orange.")}},
        // A change is everything between two kept words: never half of one taken.
        {"two words side by side", QStringLiteral("I has a apple."), QStringLiteral("I have an apple."),
         {QStringLiteral("was: has a")}, {QStringLiteral("I have an apple.")}, {QStringLiteral("I has a apple.")}},
        {"one word by two", QStringLiteral("I have alot of leters."), QStringLiteral("I have a lot of letters."),
         {QStringLiteral("was: alot"), QStringLiteral("was: leters")},
         {QStringLiteral("I have a lot of leters."), QStringLiteral("I have alot of letters.")},
         {QStringLiteral("I have alot of letters."), QStringLiteral("I have a lot of leters.")}},
        {"two words by one", QStringLiteral("We can not go to day."), QStringLiteral("We cannot go today."),
         {QStringLiteral("was: can not"), QStringLiteral("was: to day")},
         {QStringLiteral("We cannot go to day."), QStringLiteral("We can not go today.")},
         {QStringLiteral("We can not go today."), QStringLiteral("We cannot go to day.")}},
        {"a split word beside another change", QStringLiteral("Thanks alot realy."), QStringLiteral("Thanks a lot really."),
         {QStringLiteral("was: alot realy")}, {QStringLiteral("Thanks a lot really.")}, {QStringLiteral("Thanks alot realy.")}},
        {"next to punctuation and white space", QStringLiteral("Hello ,world"), QStringLiteral("Hello, world."),
         {QStringLiteral("was: ,"), QStringLiteral("added")},
         {QStringLiteral("Hello, world"), QStringLiteral("Hello ,world.")},
         {QStringLiteral("Hello ,world."), QStringLiteral("Hello, world")}},
        {"CR LF inside", QStringLiteral("Frist line") + crlf + QStringLiteral("second line"),
         QStringLiteral("First line") + crlf + QStringLiteral("second line."),
         {QStringLiteral("was: Frist"), QStringLiteral("added")},
         {QStringLiteral("First line") + crlf + QStringLiteral("second line"),
          QStringLiteral("Frist line") + crlf + QStringLiteral("second line.")},
         {QStringLiteral("Frist line") + crlf + QStringLiteral("second line."),
          QStringLiteral("First line") + crlf + QStringLiteral("second line")}},
        {"emoji", QStringLiteral("Thanks \U0001F64F for teh help \U0001F44D"),
         QStringLiteral("Thanks \U0001F64F for the help \U0001F44F!"),
         {QStringLiteral("was: teh"), QStringLiteral("was: \U0001F44D")},
         {QStringLiteral("Thanks \U0001F64F for the help \U0001F44D"),
          QStringLiteral("Thanks \U0001F64F for teh help \U0001F44F!")},
         {QStringLiteral("Thanks \U0001F64F for teh help \U0001F44F!"),
          QStringLiteral("Thanks \U0001F64F for the help \U0001F44D")}},
        // Over four million token pairs to compare: shown plain, nothing to review.
        {"a diff too large to mark", QStringLiteral("a ").repeated(1100), QStringLiteral("b ").repeated(1100), {}, {}, {}},
    };
}

QString countText(qsizetype n)
{
    if (n == 0)
        return QStringLiteral("No changes");
    return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("change") : QStringLiteral("changes"));
}

// The items of the next popup menu, which is then closed.
void readPopup(QStringList *items)
{
    onNextPopup([items](QMenu *menu) {
        for (QAction *a : menu->actions())
            *items << a->text();
        menu->close();
    });
}

const QKeyCombination nextKey(Qt::Key_F8);
const QKeyCombination previousKey(Qt::SHIFT | Qt::Key_F8);
const QKeyCombination acceptKey(Qt::CTRL | Qt::ALT | Qt::Key_Y);
const QKeyCombination rejectKey(Qt::CTRL | Qt::ALT | Qt::Key_N);
const QKeyCombination undoKey(Qt::CTRL | Qt::Key_Z);
const QKeyCombination redoKey(Qt::CTRL | Qt::SHIFT | Qt::Key_Z);

} // namespace

class ReviewTest : public WindowTest {
protected:
    int64_t clock = 1700000000000LL;
    std::unique_ptr<NRApp> app;

    void SetUp() override
    {
        Keychain::useMemoryBackend();
        WindowTest::SetUp();
        // A model is chosen, at an address where nothing listens: the corrections the
        // tests need are in the cache already.
        NROllama::shared()->setBase(QStringLiteral("http://127.0.0.1:9"));
        NROllama::shared()->setModel(QStringLiteral("llama3.2:3b"));
        QKClock::setNowMs([this] { return clock; });
        QKClock::setTimerMs([](double seconds) { return std::max(1, int(seconds * 100.0)); });
    }
    void TearDown() override
    {
        if (w)
            loop().abortCurrent();
        app.reset();
        WindowTest::TearDown();
        NROllama::shared()->setBase(QString());
    }
    // The window with the application's menu bar on it, so that keys reach the menu items.
    void openWithMenus()
    {
        store->start();
        w = std::make_unique<NRWindow>(store.get(), nullptr);
        app = std::make_unique<NRApp>();
        app->setExitHook([] {});
        app->useWindow(w.get());
        app->buildMenus();
        w->window()->setMenuBar(app->menuBar());
        qApp->installEventFilter(app.get());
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
        // A popup menu closed just now may still hold the keys: the menu's keys work in
        // the active window only.
        w->window()->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w->window()));
        return d;
    }
    void press(QKeyCombination k) { QTest::keyClick(src(), k.key(), k.keyboardModifiers()); }
    QString draftText() const { return w->selectedDraft()->qkString(kText); }
    QString status() const { return state()->text(); }
    QStringList marks() const
    {
        QStringList out;
        for (const auto &t : pane().tips())
            out << t.second;
        return out;
    }
    // The words selected in the source pane, exactly as the draft holds them.
    QString selectedWords() const
    {
        const QTextCursor c = src()->textCursor();
        const qsizetype a = source().exactIndex(c.selectionStart()), b = source().exactIndex(c.selectionEnd());
        return paneText().mid(a, b - a);
    }
    // The checked pane's highlighted text (the current change), or "" when none.
    QString highlighted() const
    {
        const auto sels = out()->extraSelections();
        return sels.isEmpty() ? QString(QLatin1String("")) : sels.first().cursor.selectedText();
    }
    // The correction the store's file keeps for para in the draft with this id.
    QString savedCorrection(const QString &draftId, const QString &para)
    {
        store->waitForWrites(); // the drafts file is written on the store's writer thread
        QFile f(store->cachePath(kDraftsFile));
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("(no file)");
        const QKValue doc = QKJSON::parse(f.readAll(), nullptr);
        const QKArrayRef drafts = doc.dict() ? doc.dict()->qkArray(kDrafts) : nullptr;
        for (const QKValue &v : drafts ? drafts->values() : QKArray::Values{}) {
            const QKDict *r = v.dictPtr();
            if (r && r->qkString(kId) == draftId) {
                const QKDictRef checked = r->qkDict(kChecked);
                return checked ? checked->qkString(para) : QString();
            }
        }
        return QStringLiteral("(no draft)");
    }
    // The change of the shown draft at index i, as the window finds it.
    NRChange change(int i) const { return w->changes().value(i); }
    // A point of change i on the checked pane's viewport: its middle, or near its lower
    // left corner (so that a menu opened there leaves the change in sight).
    QPoint pointOf(int i, bool corner = false) const
    {
        const NRChange c = change(i);
        const QRectF r = pane().paneRect(c.paneAt, c.paneAt + c.paneLength);
        const QPointF p = corner ? QPointF(r.left() + 2, r.bottom() - 2) : r.center();
        return p.toPoint() - QPoint(out()->horizontalScrollBar()->value(), out()->verticalScrollBar()->value());
    }
};

TEST_F(ReviewTest, EachChangeAcceptedOrRejectedAloneAndUndone)
{
    openWithMenus();
    for (const Para &p : paragraphs()) {
        for (const bool accepting : {true, false}) {
            const qsizetype n = std::max(p.tips.size(), qsizetype(1));
            for (qsizetype k = 0; k < n; ++k) {
                SCOPED_TRACE(QStringLiteral("%1, %2 change %3").arg(QString::fromLatin1(p.name), accepting ? "accepting" : "rejecting").arg(k).toStdString());
                store->remember(p.text, p.fixed);
                const QKDictRef d = showNew(p.text);
                EXPECT_EQ(marks(), p.tips);
                EXPECT_EQ(status(), p.tips.isEmpty() ? QStringLiteral("Checked") : countText(p.tips.size()));
                if (p.tips.isEmpty()) {
                    // Nothing to act on: the items are off and the keys change nothing.
                    app->validateMenus();
                    for (const char *a : {"nextChange:", "previousChange:", "acceptChange:", "rejectChange:"})
                        EXPECT_FALSE(app->action(QString::fromLatin1(a))->isEnabled()) << a;
                    for (QKeyCombination key : {nextKey, acceptKey, rejectKey})
                        press(key);
                    EXPECT_EQ(draftText(), p.text);
                    EXPECT_EQ(store->fixedFor(p.text), p.fixed);
                    continue;
                }
                for (qsizetype i = 0; i <= k; ++i)
                    press(nextKey);
                const NRChange c = change(int(k));
                ASSERT_EQ(w->changeIndex(w->changes(), pane().currentChange()), k);
                EXPECT_EQ(selectedWords(), c.removed);
                EXPECT_EQ(highlighted(), QString(c.added.isEmpty() ? c.removed : c.added).replace(QStringLiteral("\r\n"), QChar(QChar::ParagraphSeparator)));

                press(accepting ? acceptKey : rejectKey);
                QStringList left = p.tips;
                left.removeAt(k);
                const QString text = accepting ? p.accepted[k] : p.text;
                const QString fixed = accepting ? p.fixed : p.rejected[k];
                EXPECT_EQ(draftText(), text);
                EXPECT_EQ(paneText(), text);
                EXPECT_EQ(store->fixedFor(text), fixed);
                EXPECT_EQ(savedCorrection(id(d), text), fixed);
                EXPECT_EQ(marks(), left);
                EXPECT_EQ(status(), countText(left.size()));
                // The next change is current; none once the last is gone.
                if (left.isEmpty()) {
                    EXPECT_EQ(pane().currentChange(), NRChangeRef());
                    EXPECT_EQ(highlighted(), QString());
                } else {
                    EXPECT_GE(w->changeIndex(w->changes(), pane().currentChange()), 0);
                }

                press(undoKey);
                EXPECT_EQ(draftText(), p.text);
                EXPECT_EQ(store->fixedFor(p.text), p.fixed);
                EXPECT_EQ(marks(), p.tips);
                EXPECT_EQ(status(), countText(p.tips.size()));
                press(redoKey);
                EXPECT_EQ(draftText(), text);
                EXPECT_EQ(store->fixedFor(text), fixed);
                EXPECT_EQ(marks(), left);
            }
        }
    }
}

TEST_F(ReviewTest, TheWholeDraftOneChangeAtATime)
{
    QStringList texts;
    for (const Para &p : paragraphs()) {
        if (p.tips.isEmpty())
            continue;
        texts << p.text;
        store->remember(p.text, p.fixed);
    }
    openWithMenus();
    const QString draft = texts.join(QStringLiteral("\n\n"));
    int total = 0;
    for (const Para &p : paragraphs())
        total += int(p.tips.size());

    // F8 walks every change in text order and wraps; Shift+F8 goes back.
    showNew(draft);
    QList<int> walked, inOrder;
    for (int i = 0; i < total; ++i) {
        press(nextKey);
        walked << w->changeIndex(w->changes(), pane().currentChange());
        inOrder << i;
    }
    EXPECT_EQ(walked, inOrder);
    press(nextKey);
    EXPECT_EQ(w->changeIndex(w->changes(), pane().currentChange()), 0) << "Next wraps to the first change";
    press(previousKey);
    EXPECT_EQ(w->changeIndex(w->changes(), pane().currentChange()), total - 1) << "Previous wraps to the last";

    // Accepting every change one by one gives what Accept gives.
    const QString accepted = loop().correctedTextOf(w->selectedDraft());
    src()->moveCursor(QTextCursor::Start);
    NRWindowSeam::review(pane()) = NRChangeRef();
    press(nextKey);
    int steps = 0;
    while (w->validateMenuItem(QStringLiteral("acceptChange:")) && steps++ < 3 * total)
        press(acceptKey);
    EXPECT_EQ(steps, total);
    EXPECT_EQ(draftText(), accepted);
    EXPECT_EQ(status(), QStringLiteral("No changes"));
    EXPECT_FALSE(w->validateMenuItem(QStringLiteral("nextChange:")));

    // Rejecting every change leaves the draft as written and nothing to change; undoing
    // every rejection brings each correction back.
    const QKDictRef d = showNew(draft);
    press(nextKey);
    steps = 0;
    while (w->validateMenuItem(QStringLiteral("rejectChange:")) && steps++ < 3 * total)
        press(rejectKey);
    EXPECT_EQ(steps, total);
    EXPECT_EQ(draftText(), draft);
    EXPECT_EQ(status(), QStringLiteral("No changes"));
    for (const QString &t : texts)
        EXPECT_EQ(savedCorrection(id(d), t), t);
    for (int i = 0; i < total; ++i)
        press(undoKey);
    EXPECT_EQ(status(), countText(total));
    for (const Para &p : paragraphs()) {
        if (!p.tips.isEmpty()) {
            EXPECT_EQ(store->fixedFor(p.text), p.fixed) << p.name;
        }
    }
}

TEST_F(ReviewTest, NoCheckForParagraphsChangedThisWay)
{
    ModelServer model;
    ASSERT_TRUE(model.start());
    ASSERT_TRUE(model.reset());
    NROllama::shared()->setBase(model.url());
    NROllama::shared()->setModel(QStringLiteral("llama3.2:3b"));
    store->remember(QStringLiteral("I has an apple and a orange."), QStringLiteral("I have an apple and an orange."));
    store->remember(QStringLiteral("Teh cat sat."), QStringLiteral("The cat sat."));
    openWithMenus();
    showNew(QStringLiteral("I has an apple and a orange.\n\nTeh cat sat."));
    press(nextKey);
    press(acceptKey);  // "has" becomes "have"
    press(rejectKey);  // "a" stays
    press(acceptKey);  // "Teh" becomes "The"
    EXPECT_EQ(draftText(), QStringLiteral("I have an apple and a orange.\n\nThe cat sat."));
    EXPECT_EQ(status(), QStringLiteral("No changes"));
    w->checkNow();
    // A check would start right here: nothing is left to check.
    EXPECT_FALSE(loop().job());
    // A paragraph typed now is the only one the model hears of.
    src()->moveCursor(QTextCursor::End);
    QTest::keyClick(src(), Qt::Key_Return);
    QTest::keyClick(src(), Qt::Key_Return);
    QTest::keyClicks(src(), QStringLiteral("A new line"));
    clock += 1000; // the typing pause is over
    // The loop is idle: no check in flight, no typing pause pending.
    ASSERT_TRUE(pumpUntil([&] { return !model.requests().isEmpty() && !loop().job() && !loop().isWaiting(); }, 10.0));
    QStringList asked;
    for (const ModelRequest &r : model.requests()) {
        const QKValue body = QKJSON::parse(r.body, nullptr);
        const QKArrayRef messages = body.dict() ? body.dict()->qkArray(QStringLiteral("messages")) : nullptr;
        if (r.path == QStringLiteral("/api/chat") && messages && !messages->values().empty())
            asked << messages->values().back().dictPtr()->qkString(QStringLiteral("content"));
    }
    EXPECT_EQ(asked, QStringList{NRAsk(QStringLiteral("A new line"))});
    model.stop();
}

TEST_F(ReviewTest, AnEditFromElsewhereMeanwhile)
{
    const QString first = QStringLiteral("Teh cat sat."), second = QStringLiteral("I has a apple.");
    const QString draft = first + QStringLiteral("\n\n") + second;
    struct Case {
        const char *name;
        QString remote;     // the draft's text as another desk saved it
        bool fromMenu;      // the command comes from the context menu opened before the edit
        QString accepted;   // the text after Accept This Change
        QString rejected;   // the correction of the first paragraph after Reject This Change
    };
    const Case cases[] = {
        {"a paragraph added before: the change is where it went", QStringLiteral("New start.\n\n") + draft, false,
         QStringLiteral("New start.\n\nThe cat sat.\n\n") + second, first},
        {"the same, with the menu open", QStringLiteral("New start.\n\n") + draft, true,
         QStringLiteral("New start.\n\nThe cat sat.\n\n") + second, first},
        {"the paragraph itself edited: nothing", QStringLiteral("Teh cat sat down.\n\n") + second, false,
         QStringLiteral("Teh cat sat down.\n\n") + second, QStringLiteral("The cat sat.")},
        {"the same, with the menu open", QStringLiteral("Teh cat sat down.\n\n") + second, true,
         QStringLiteral("Teh cat sat down.\n\n") + second, QStringLiteral("The cat sat.")},
        {"the paragraph gone: nothing", second, true, second, QStringLiteral("The cat sat.")},
    };
    openWithMenus();
    for (const Case &c : cases) {
        for (const bool accepting : {true, false}) {
            SCOPED_TRACE(QStringLiteral("%1, %2").arg(QString::fromLatin1(c.name), accepting ? "accept" : "reject").toStdString());
            store->remember(first, QStringLiteral("The cat sat."));
            store->remember(second, QStringLiteral("I have an apple."));
            const QKDictRef d = showNew(draft);
            press(nextKey);
            ASSERT_EQ(w->changeIndex(w->changes(), pane().currentChange()), 0);
            auto remoteEdit = [&] {
                store->setText(c.remote, d);
                store->changed(id(d));
            };
            if (c.fromMenu) {
                bool shown = false;
                onNextPopup([&](QMenu *menu) {
                    shown = true;
                    remoteEdit();
                    menu->actions().at(accepting ? 0 : 1)->trigger();
                    menu->close();
                });
                QContextMenuEvent event(QContextMenuEvent::Mouse, pointOf(0), out()->viewport()->mapToGlobal(pointOf(0)));
                QApplication::sendEvent(out()->viewport(), &event);
                ASSERT_TRUE(shown);
            } else {
                remoteEdit();
                press(accepting ? acceptKey : rejectKey);
            }
            EXPECT_EQ(draftText(), accepting ? c.accepted : c.remote);
            EXPECT_EQ(paneText(), draftText());
            EXPECT_EQ(store->fixedFor(first), accepting ? QStringLiteral("The cat sat.") : c.rejected);
            EXPECT_EQ(store->fixedFor(second), QStringLiteral("I have an apple.")) << "another change was taken";
        }
    }
}

TEST_F(ReviewTest, ContextMenuOnAMarkedChange)
{
    const QString para = QStringLiteral("Their are many reasons too go, and I has an apple and a orange.");
    store->remember(para, QStringLiteral("There are many reasons to go, and I have an apple and an orange."));
    store->remember(QStringLiteral("Helo again."), QStringLiteral("Hello again."));
    store->remember(QStringLiteral("This line is fine."), QStringLiteral("This line is fine."));
    openWithMenus();
    showNew(QStringLiteral("Helo again.\n\n") + para + QStringLiteral("\n\nThis line is fine."));
    ASSERT_EQ(marks(), (QStringList{QStringLiteral("was: Helo"), QStringLiteral("was: Their"), QStringLiteral("was: too"),
                                    QStringLiteral("was: has"), QStringLiteral("was: a")}));
    press(nextKey);
    press(nextKey);

    // A right click on another change makes it current and offers it alone.
    QStringList items;
    QString current;
    onNextPopup([&](QMenu *menu) {
        for (QAction *a : menu->actions())
            items << a->text();
        current = highlighted();
        // The window and the menu over it, as the user sees them.
        QImage shot = w->window()->grab().toImage();
        QPainter painter(&shot);
        const QPoint at = menu->mapToGlobal(QPoint(0, 0)) - w->window()->mapToGlobal(QPoint(0, 0));
        painter.drawPixmap(at, menu->grab());
        painter.end();
        const QString folder = QStringLiteral(OSTREL_BINARY_DIR "/screenshots");
        QDir().mkpath(folder);
        shot.save(folder + QStringLiteral("/review-context-menu.png"));
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().at(1)).center());
    });
    const QPoint at = pointOf(3, true);
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, out()->viewport()->mapToGlobal(at));
    QApplication::sendEvent(out()->viewport(), &event);
    EXPECT_EQ(items, (QStringList{QStringLiteral("Accept This Change"), QStringLiteral("Reject This Change")}));
    EXPECT_EQ(current, QStringLiteral("have"));
    // Rejected: "has" stays, its mark goes, and the change after it is current.
    EXPECT_EQ(store->fixedFor(para), QStringLiteral("There are many reasons to go, and I has an apple and an orange."));
    EXPECT_EQ(highlighted(), QStringLiteral("an"));
    EXPECT_EQ(selectedWords(), QStringLiteral("a"));

    // Away from a change, the pane's own menu.
    items.clear();
    readPopup(&items);
    const QPoint blank(out()->viewport()->width() - 5, out()->viewport()->height() - 5);
    QContextMenuEvent elsewhere(QContextMenuEvent::Mouse, blank, out()->viewport()->mapToGlobal(blank));
    QApplication::sendEvent(out()->viewport(), &elsewhere);
    EXPECT_FALSE(items.contains(QStringLiteral("Accept This Change")));
    EXPECT_FALSE(items.isEmpty());
}

TEST_F(ReviewTest, TheCurrentChangeIsScrolledIntoView)
{
    QStringList lines;
    for (int i = 0; i < 60; ++i) {
        lines << QStringLiteral("Line %1 reads well.").arg(i);
        store->remember(lines.last(), lines.last());
    }
    lines << QStringLiteral("The end is neer.");
    store->remember(lines.last(), QStringLiteral("The end is near."));
    openWithMenus();
    showNew(lines.join(QStringLiteral("\n\n")));
    QScrollBar *bar = out()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(0);
    press(nextKey);
    const NRChange c = change(0);
    const QRectF r = pane().paneRect(c.paneAt, c.paneAt + c.paneLength);
    EXPECT_GE(r.top(), bar->value());
    EXPECT_LE(r.bottom(), bar->value() + out()->viewport()->height());
    EXPECT_EQ(selectedWords(), QStringLiteral("neer"));
    // The source pane shows the selected words as well.
    const QRect caret = src()->cursorRect();
    EXPECT_TRUE(src()->viewport()->rect().contains(caret)) << caret.y();
    // Typing elsewhere leaves the change current and highlighted where it now stands.
    src()->moveCursor(QTextCursor::Start);
    QTest::keyClicks(src(), QStringLiteral("Intro. "));
    EXPECT_EQ(highlighted(), QStringLiteral("near"));
    EXPECT_TRUE(w->validateMenuItem(QStringLiteral("acceptChange:")));
}
