// The window as a writer on a Linux desktop drives it with the keyboard: the menus' access
// keys and F10, Alt keys that type nothing, the list walked with the arrow keys, and the
// program's keys from the preferences, which Escape closes.
#include "Keychain.h"
#include "NRApp.h"
#include "NRPrefs.h"
#include "QKPreferences.h"
#include "window_fixture.h"

#include <QAction>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>
#include <QHelpEvent>
#include <QTextBrowser>
#include <QToolTip>
#include <QMenuBar>
#include <QSignalSpy>

namespace {

class DesktopTest : public WindowTest {
protected:
    int64_t clock = 1700000000000LL;
    std::unique_ptr<NRApp> app;
    int exits = 0;

    void SetUp() override
    {
        Keychain::useMemoryBackend();
        WindowTest::SetUp();
        QKClock::setNowMs([this] { return clock; });
        QKClock::setTimerMs([](double seconds) { return std::max(1, int(seconds * 100.0)); });
    }
    void TearDown() override
    {
        NROllama::shared()->setBase(QString());
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
        app.reset();
        WindowTest::TearDown();
    }
    QKDictRef later(const QString &text)
    {
        clock += 60000;
        return draft(text);
    }
    // The window with the application's menu bar on it, active.
    void openWithMenus()
    {
        store->start();
        w = std::make_unique<NRWindow>(store.get(), nullptr);
        app = std::make_unique<NRApp>();
        app->setExitHook([this] { ++exits; });
        app->useWindow(w.get());
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
        activate(w->window());
    }
    int rowOf(const QKDictRef &d) const { return w->rowOf(id(d)); }
    static void activate(QWidget *window)
    {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
    // The title of the open menu without its access key mark; empty when none is open.
    static QString openMenu()
    {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        return menu ? menu->title().remove(QLatin1Char('&')) : QString();
    }
};

TEST_F(DesktopTest, AccessKeysAndF10OpenTheMenus)
{
    later(QStringLiteral("Some words"));
    openWithMenus();
    // Every menu and item has an access key, none taken twice within one menu.
    for (QAction *top : app->menuBar()->actions()) {
        SCOPED_TRACE(qPrintable(top->text()));
        EXPECT_FALSE(QKeySequence::mnemonic(top->text()).isEmpty());
        QSet<QKeySequence> seen;
        for (QAction *a : top->menu()->actions()) {
            if (a->isSeparator())
                continue;
            const QKeySequence k = QKeySequence::mnemonic(a->text());
            EXPECT_FALSE(k.isEmpty()) << qPrintable(a->text());
            EXPECT_FALSE(seen.contains(k)) << qPrintable(a->text());
            seen.insert(k);
        }
    }
    struct Case {
        QKeyCombination key;
        const char *menu;
    };
    const Case cases[] = {
        {Qt::ALT | Qt::Key_F, "File"}, {Qt::ALT | Qt::Key_E, "Edit"},   {Qt::ALT | Qt::Key_V, "View"},
        {Qt::ALT | Qt::Key_D, "Draft"},
        {Qt::ALT | Qt::Key_W, "Window"}, {Qt::ALT | Qt::Key_H, "Help"}, {QKeyCombination(Qt::Key_F10), "File"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.menu);
        src()->setFocus();
        QTest::keyClick(src(), c.key.key(), c.key.keyboardModifiers());
        ASSERT_TRUE(pumpUntil([] { return !openMenu().isEmpty(); }, 5.0));
        EXPECT_EQ(openMenu(), QString::fromLatin1(c.menu));
        QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
        ASSERT_TRUE(pumpUntil([] { return openMenu().isEmpty(); }, 5.0));
        activate(w->window());
    }
    EXPECT_EQ(paneText(), QStringLiteral("Some words"));

    // An item's own access key, inside its open menu, runs it: Alt+F, N makes a draft.
    const int before = int(rows().size());
    QTest::keyClick(src(), Qt::Key_F, Qt::AltModifier);
    ASSERT_TRUE(pumpUntil([] { return openMenu() == QStringLiteral("File"); }, 5.0));
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_N);
    EXPECT_TRUE(pumpUntil([&] { return int(rows().size()) == before + 1; }, 5.0));
}

TEST_F(DesktopTest, AltKeysThatOpenNoMenuTypeNothing)
{
    const QKDictRef d = later(QStringLiteral("midword"));
    openWithMenus();
    src()->setFocus();
    QTextCursor c = src()->textCursor();
    c.setPosition(3);
    src()->setTextCursor(c);
    QSignalSpy edits(&source(), &NRSourceText::edited);
    // Letters, digits and punctuation with Alt or Alt+Shift, in the middle of a word.
    const QKeyCombination keys[] = {
        Qt::ALT | Qt::Key_Q,           Qt::ALT | Qt::SHIFT | Qt::Key_Q, Qt::ALT | Qt::Key_1,
        Qt::ALT | Qt::Key_Period,      Qt::ALT | Qt::SHIFT | Qt::Key_Z, Qt::ALT | Qt::Key_Space,
        Qt::ALT | Qt::SHIFT | Qt::Key_1,
    };
    for (const QKeyCombination k : keys)
        QTest::keyClick(src(), k.key(), k.keyboardModifiers());
    EXPECT_EQ(paneText(), QStringLiteral("midword"));
    EXPECT_EQ(d->qkString(QStringLiteral("text")), QStringLiteral("midword"));
    EXPECT_EQ(edits.count(), 0) << "the paragraph would be sent again";
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    // Plain typing and Tab still type.
    QTest::keyClick(src(), Qt::Key_Tab);
    QTest::keyClicks(src(), QStringLiteral("x"));
    EXPECT_EQ(paneText(), QStringLiteral("mid\txword"));
    // Ctrl+Tab leaves the draft.
    QTest::keyClick(src(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_FALSE(src()->hasFocus());
}

TEST_F(DesktopTest, TheListWalksWithTheArrowKeysAfterAClick)
{
    const QKDictRef oldest = later(QStringLiteral("Third"));
    const QKDictRef middle = later(QStringLiteral("Second"));
    const QKDictRef newest = later(QStringLiteral("First"));
    openWithMenus();
    ASSERT_EQ(rows().size(), 3);
    const QRect first = table()->visualRect(listModel()->index(0));
    QTest::mouseClick(table()->viewport(), Qt::LeftButton, {}, first.center());
    EXPECT_EQ(w->selectedId(), id(newest));
    EXPECT_TRUE(table()->hasFocus());
    struct Step {
        Qt::Key key;
        QKDictRef shown;
    };
    const Step steps[] = {{Qt::Key_Down, middle}, {Qt::Key_Down, oldest}, {Qt::Key_Up, middle},
                          {Qt::Key_Home, newest}, {Qt::Key_End, oldest}};
    for (const Step &s : steps) {
        QTest::keyClick(table(), s.key);
        EXPECT_EQ(w->selectedId(), id(s.shown)) << QKeySequence(s.key).toString().toStdString();
        EXPECT_EQ(paneText(), s.shown->qkString(QStringLiteral("text")));
        EXPECT_TRUE(table()->hasFocus());
    }
}

TEST_F(DesktopTest, TheProgramsKeysWorkFromThePreferencesAndEscapeClosesThem)
{
    later(QStringLiteral("Written"));
    openWithMenus();
    app->showPreferences();
    QWidget *prefs = app->preferences()->preferences()->window();
    activate(prefs);
    auto inPrefs = [&] {
        QWidget *f = QApplication::focusWidget();
        return f && f->window() == prefs ? f : prefs;
    };

    // Ctrl+N makes a draft and brings the main window forward.
    const int before = int(rows().size());
    QTest::keyClick(inPrefs(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(int(rows().size()), before + 1);
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == w->window(); }, 5.0));

    // Escape closes them, from any of their fields; Ctrl+, opens them again.
    activate(prefs);
    QTest::keyClick(inPrefs(), Qt::Key_Escape);
    EXPECT_FALSE(prefs->isVisible());
    activate(w->window());
    QTest::keyClick(src(), Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_TRUE(prefs->isVisible());
    activate(prefs);

    // Ctrl+Q quits from them.
    QTest::keyClick(inPrefs(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(exits, 1);
}

TEST_F(DesktopTest, WhatHappensIsShown)
{
    const QKDictRef checked = later(QStringLiteral("Helo world."));
    store->remember(QStringLiteral("Helo world."), QStringLiteral("Hello, world."));
    const QString longTitle = QStringLiteral("A title far too long to fit into the narrow list of drafts on the left");
    const QKDictRef longOne = later(longTitle);
    store->remember(longTitle, longTitle);
    // A model is chosen where nothing listens: the correction is in the cache already.
    NROllama::shared()->setBase(QStringLiteral("http://127.0.0.1:9"));
    NROllama::shared()->setModel(QStringLiteral("llama3.2:3b"));
    openWithMenus();
    w->selectDraft(id(checked), true);
    const QString before = state()->text();

    // Copy Checked Text says so in the status bar, for a moment.
    QTest::keyClick(src(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Hello, world."));
    EXPECT_EQ(state()->text(), QStringLiteral("Copied"));
    ASSERT_TRUE(pumpUntil([&] { return state()->text() != QStringLiteral("Copied"); }, 5.0));
    EXPECT_EQ(state()->text(), before);

    // A status text the bar cuts shows whole in its tooltip; a short one has none.
    EXPECT_TRUE(state()->toolTip().isEmpty());
    NRCheckLoopSeam::lastErr(loop()) =
        QStringLiteral("Offline: cannot connect to 127.0.0.1:11434 (connection refused), is the server running?");
    w->render();
    EXPECT_EQ(state()->toolTip(), loop().lastError());

    // The word count of the shown draft: at once when shown, after a pause when typing.
    EXPECT_EQ(NRWindowSeam::words(*w)->text(), QStringLiteral("2 words"));
    src()->moveCursor(QTextCursor::End);
    QTest::keyClicks(src(), QStringLiteral(" Don't stop"));
    EXPECT_EQ(NRWindowSeam::words(*w)->text(), QStringLiteral("2 words")) << "counted on a keystroke";
    EXPECT_TRUE(pumpUntil([&] { return NRWindowSeam::words(*w)->text() == QStringLiteral("4 words"); }, 5.0));
    w->selectDraft(id(longOne), false);
    EXPECT_EQ(NRWindowSeam::words(*w)->text(), QStringLiteral("16 words"));

    // The list's tooltips: a cut title whole, and what a dot means.
    const int longRow = rowOf(longOne), otherRow = rowOf(checked);
    const QString title = listModel()->titleOfRow(longRow);
    listModel()->setDots(id(longOne), QString(), {});
    EXPECT_EQ(table()->toolTipOfRow(longRow), title);
    EXPECT_EQ(table()->toolTipOfRow(otherRow), QString());
    listModel()->setDots(id(longOne), QString(), {id(checked)});
    EXPECT_EQ(table()->toolTipOfRow(otherRow),
              QStringLiteral("Checked while you were in another draft \u2014 not looked at yet"));
    listModel()->setDots(id(longOne), id(checked), {});
    EXPECT_EQ(table()->toolTipOfRow(otherRow), QStringLiteral("Being checked now"));
    // Shown by hovering.
    const QRect r = table()->visualRect(listModel()->index(longRow));
    QHelpEvent hover(QEvent::ToolTip, r.center(), table()->viewport()->mapToGlobal(r.center()));
    QApplication::sendEvent(table()->viewport(), &hover);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), title);
    QToolTip::hideText();

    // Help > Using Ostrel Scrivet shows the README's usage section; F1 too.
    QTest::keyClick(src(), Qt::Key_F1);
    ASSERT_NE(app->helpWindow(), nullptr);
    EXPECT_TRUE(app->helpWindow()->isVisible());
    const QString help = static_cast<QTextBrowser *>(app->helpWindow())->toPlainText();
    EXPECT_TRUE(help.startsWith(QStringLiteral("Using it"))) << qPrintable(help.left(80));
    EXPECT_TRUE(help.contains(QStringLiteral("F10"))) << "the keys are listed";
    activate(app->helpWindow());
    QTest::keyClick(app->helpWindow(), Qt::Key_Escape);
    EXPECT_FALSE(app->helpWindow()->isVisible());
}

// The file dialog that is open now answered with path; false when none opened.
bool answerFileDialog(const QString &path)
{
    QFileDialog *dialog = nullptr;
    if (!pumpUntil([&] { return (dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) != nullptr; }, 5.0))
        return false;
    dialog->selectFile(path);
    QMetaObject::invokeMethod(dialog, "accept");
    return pumpUntil([&] { return !QApplication::activeModalWidget(); }, 5.0);
}

TEST_F(DesktopTest, FilesOpenAsDraftsAndDraftsSaveAsFiles)
{
    QTemporaryDir files;
    auto write = [&](const char *name, const QByteArray &bytes) {
        const QString path = files.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    };
    const QString notes = write("notes.md", "# Notes\r\n\r\nSome w\xc3\xb6rds.\r\n");
    const QString binary = write("picture.png", QByteArray("\x89PNG\r\n\x1a\n\0\0\0", 12));
    const QString latin1 = write("old.txt", "Caf\xe9 au lait\n");
    later(QStringLiteral("Written"));
    openWithMenus();

    // Ctrl+O: the file becomes a new draft, shown, its text exactly as in the file.
    const int before = int(rows().size());
    QTest::keyClick(src(), Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(answerFileDialog(notes));
    ASSERT_EQ(int(rows().size()), before + 1);
    EXPECT_EQ(paneText(), QStringLiteral("# Notes\r\n\r\nSome w\u00f6rds.\r\n"));
    EXPECT_EQ(w->selectedDraft()->qkString(QStringLiteral("text")), paneText());

    // Ctrl+Shift+S: the draft as it is, line ends and all, in a new file; the draft stays.
    const QString saved = files.filePath(QStringLiteral("copy.md"));
    QTest::keyClick(src(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(answerFileDialog(saved));
    QFile copy(saved);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("# Notes\r\n\r\nSome w\xc3\xb6rds.\r\n"));
    EXPECT_EQ(int(rows().size()), before + 1);

    // Files that are not UTF-8 text are refused with the reason, and nothing changes.
    struct Refused {
        QString path;
        const char *reason;
    };
    for (const Refused &r : {Refused{binary, "binary"}, Refused{latin1, "UTF-8"}, Refused{files.path(), "folder"}}) {
        SCOPED_TRACE(r.reason);
        const QString shown = w->selectedId();
        w->openFiles({r.path});
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->text().contains(QFileInfo(r.path).fileName())) << qPrintable(box->text());
        EXPECT_TRUE(box->informativeText().contains(QString::fromLatin1(r.reason), Qt::CaseInsensitive))
            << qPrintable(box->informativeText());
        QTest::keyClick(box, Qt::Key_Return);
        ASSERT_TRUE(pumpUntil([] { return !QApplication::activeModalWidget(); }, 5.0));
        EXPECT_EQ(int(rows().size()), before + 1);
        EXPECT_EQ(w->selectedId(), shown);
    }

    // A file dropped on the list or on the draft opens the same way.
    for (QWidget *target : {table()->viewport(), static_cast<QWidget *>(src()->viewport())}) {
        const int n = int(rows().size());
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(notes)});
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        EXPECT_EQ(int(rows().size()), n + 1);
        EXPECT_EQ(paneText(), QStringLiteral("# Notes\r\n\r\nSome w\u00f6rds.\r\n"));
    }
}

} // namespace
