// The application shell on the offscreen platform: the quit path and its wait for the desk,
// the other roads out of the program, and the menu bar.
#include "Keychain.h"
#include "NRApp.h"
#include "NRIxo.h"
#include "NROllama.h"
#include "NRPrefs.h"
#include "NRWindow.h"
#include "NRWindowSeam.h"
#include "QKPreferences.h"
#include "NRStore.h"
#include "QKClock.h"
#include "QKFiles.h"
#include "QKWork.h"
#include "desk_control.h"
#include "testsupport.h"
#include "writer_hold.h"

#include <QAction>
#include <QApplication>
#include <QHash>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// One desk daemon for the whole program: the shared store is made once per process.
class Shell : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Keychain::useMemoryBackend();
        // A quit tick of 0.25 s becomes 10 ms: 41 ticks stay well under a second.
        QKClock::setTimerMs([](double seconds) { return std::max(1, int(seconds * 40.0)); });
        deskPort = startPythonPeer(desk(), QStringLiteral("desk_daemon.py"), {});
        ASSERT_GT(deskPort, 0);
        NRIxo::shared()->setBase(QStringLiteral("http://127.0.0.1:%1").arg(deskPort));
        NRStore::shared()->start();
        ASSERT_TRUE(pumpUntil([] { return NRStore::shared()->isLoaded(); }, 20.0));
    }
    static void TearDownTestSuite()
    {
        deskControl(deskPort, R"({"op":"release"})");
        desk().stop();
    }
    static ChildProcess &desk()
    {
        static ChildProcess c;
        return c;
    }
    void SetUp() override
    {
        deskControl(deskPort, R"({"op":"clear"})");
        deskControl(deskPort, R"({"op":"release"})");
        ASSERT_TRUE(pumpUntil([] { return !NRStore::shared()->isBusy(); }, 20.0));
        app.setExitHook([this] { ++exits; });
    }

    // An edit whose save the daemon holds until released: the store stays busy.
    void editWithSaveHeld()
    {
        deskControl(deskPort, R"({"op":"fault","kind":"hold","method":"PUT","path":"/v1/apps/nerith/data/drafts.json","count":-1})");
        NRStore *store = NRStore::shared();
        store->setText(QStringLiteral("An edit on its way %1").arg(QKClock::nowMs()), store->newDraft());
        ASSERT_TRUE(store->isBusy());
    }

    static int deskPort;
    NRApp app;
    int exits = 0;
};
int Shell::deskPort = -1;

TEST_F(Shell, QuitWithNothingPendingQuitsAtOnce)
{
    app.terminate();
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(app.isTerminating());
    EXPECT_FALSE(app.isQuitWaiting());
}

TEST_F(Shell, QuitWaitsForASaveOnItsWayThenQuits)
{
    editWithSaveHeld();
    app.terminate();
    EXPECT_EQ(exits, 0);
    ASSERT_TRUE(app.isQuitWaiting());
    // While waiting the program keeps working; a second quit does not start another wait.
    ASSERT_TRUE(pumpUntil([&] { return app.quitTicks() >= 3; }, 10.0));
    app.terminate();
    EXPECT_EQ(exits, 0);
    const int waited = app.quitTicks();

    deskControl(deskPort, R"({"op":"clear"})");
    deskControl(deskPort, R"({"op":"release"})");
    ASSERT_TRUE(pumpUntil([&] { return exits > 0; }, 10.0));
    EXPECT_EQ(exits, 1);
    EXPECT_LT(app.quitTicks(), 41);
    EXPECT_GE(app.quitTicks(), waited);
    EXPECT_FALSE(NRStore::shared()->isBusy());
    EXPECT_FALSE(app.isQuitWaiting());
    ASSERT_TRUE(drainWork(QKWork::api(), QKWork::sharedThreads));
    EXPECT_EQ(exits, 1);
}

TEST_F(Shell, QuitGivesUpOnTheFortyFirstTick)
{
    editWithSaveHeld();
    app.terminate();
    ASSERT_TRUE(pumpUntil([&] { return exits > 0; }, 20.0));
    EXPECT_EQ(app.quitTicks(), 41);
    EXPECT_TRUE(NRStore::shared()->isBusy());
    // The held save keeps its thread; the others take the drain's jobs.
    ASSERT_TRUE(drainWork(QKWork::api(), QKWork::sharedThreads - deskCount(deskPort, QStringLiteral("held"))));
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(app.quitTicks(), 41);
}

// The last keystroke before quitting is on disk when the program ends, even when the disk
// is slower than the quit: here the daemon never takes the save and the pending file is
// the edit's only home.
TEST_F(Shell, QuitRightAfterAKeystrokeLeavesItOnDisk)
{
    editWithSaveHeld();
    NRStore *store = NRStore::shared();
    const QKDictRef d = store->drafts().front();
    const QString pending = store->cachePath(QStringLiteral("pending.json"));
    QByteArray atExit;
    app.setExitHook([&] {
        ++exits;
        qkReadFile(pending, &atExit, nullptr);
    });
    QTemporaryDir scratch;
    WriterHold hold(scratch.filePath(QStringLiteral("held.json")));
    const QString typed = QStringLiteral("the very last keystroke %1").arg(QKClock::nowMs());
    store->setText(typed, d);
    app.terminate();
    hold.releaseAfter(1.0); // past the 41 ticks of the quit wait
    ASSERT_TRUE(pumpUntil([&] { return exits > 0; }, 20.0));
    EXPECT_TRUE(atExit.contains(typed.toUtf8())) << atExit.left(300).toStdString();
}

TEST_F(Shell, OtherRoadsOutTakeTheSamePath)
{
    struct Road {
        const char *name;
        std::function<void()> take;
    };
    const Road roads[] = {
        {"SIGTERM", [] { ::raise(SIGTERM); }},
        {"SIGHUP (the terminal or session went away)", [] { ::raise(SIGHUP); }},
        {"the last window closed", [] { emit qApp->lastWindowClosed(); }},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.name);
        NRApp shell;
        int shellExits = 0;
        shell.setExitHook([&] { ++shellExits; });
        shell.installQuitRoutes();
        editWithSaveHeld();
        road.take();
        ASSERT_TRUE(pumpUntil([&] { return shell.isQuitWaiting(); }, 10.0)) << "no quit began";
        ASSERT_TRUE(pumpUntil([&] { return shell.quitTicks() >= 3; }, 10.0)) << "the quit does not wait";
        EXPECT_EQ(shellExits, 0) << "quit before the save was answered";
        deskControl(deskPort, R"({"op":"clear"})");
        deskControl(deskPort, R"({"op":"release"})");
        ASSERT_TRUE(pumpUntil([&] { return shellExits > 0; }, 10.0));
        EXPECT_FALSE(NRStore::shared()->isBusy());
    }
}

TEST_F(Shell, MenuBarCarriesTheKeysOfTheCommands)
{
    app.buildMenus();
    struct Item {
        const char *action;
        QString title;
        QKeySequence key;
    };
    const Item items[] = {
        {"orderFrontStandardAboutPanel:", QStringLiteral("&About Ostrel Scrivet"), {}},
        {"showPreferences:", QStringLiteral("Pr&eferences\u2026"), QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {"terminate:", QStringLiteral("&Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q)},
        {"newDraft:", QStringLiteral("&New Draft"), QKeySequence(Qt::CTRL | Qt::Key_N)},
        {"openDocument:", QStringLiteral("&Open\u2026"), QKeySequence(Qt::CTRL | Qt::Key_O)},
        {"saveDraftAs:", QStringLiteral("Save Draft &As\u2026"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)},
        {"performClose:", QStringLiteral("&Close"), QKeySequence(Qt::CTRL | Qt::Key_W)},
        {"undo:", QStringLiteral("&Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z)},
        {"redo:", QStringLiteral("&Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z)},
        {"selectAll:", QStringLiteral("Select &All"), QKeySequence(Qt::CTRL | Qt::Key_A)},
        {"checkNow:", QStringLiteral("C&heck Now"), QKeySequence(Qt::CTRL | Qt::Key_Return)},
        {"accept:", QStringLiteral("&Accept Checked Text"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return)},
        {"copyChecked:", QStringLiteral("C&opy Checked Text"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C)},
        {"clear:", QStringLiteral("C&lear"), {}},
        {"nextChange:", QStringLiteral("&Next Change"), QKeySequence(Qt::Key_F8)},
        {"previousChange:", QStringLiteral("&Previous Change"), QKeySequence(Qt::SHIFT | Qt::Key_F8)},
        {"acceptChange:", QStringLiteral("Accept &This Change"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Y)},
        {"rejectChange:", QStringLiteral("&Reject This Change"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_N)},
        {"deleteDraft:", QStringLiteral("&Delete Draft\u2026"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backspace)},
        {"performMiniaturize:", QStringLiteral("Mi&nimize"), QKeySequence(Qt::CTRL | Qt::Key_M)},
        {"showScrivet:", QStringLiteral("N&erith"), QKeySequence(Qt::CTRL | Qt::Key_1)},
        {"find:", QStringLiteral("&Find\u2026"), QKeySequence(Qt::CTRL | Qt::Key_F)},
        {"findNext:", QStringLiteral("Find &Next"), QKeySequence(Qt::Key_F3)},
        {"findPrevious:", QStringLiteral("Find Pre&vious"), QKeySequence(Qt::SHIFT | Qt::Key_F3)},
        {"replace:", QStringLiteral("Rep&lace\u2026"), QKeySequence(Qt::CTRL | Qt::Key_H)},
        {"zoomIn:", QStringLiteral("Zoom &In"), QKeySequence(Qt::CTRL | Qt::Key_Plus)},
        {"zoomOut:", QStringLiteral("Zoom &Out"), QKeySequence(Qt::CTRL | Qt::Key_Minus)},
        {"actualSize:", QStringLiteral("&Actual Size"), QKeySequence(Qt::CTRL | Qt::Key_0)},
    };
    for (const Item &item : items) {
        SCOPED_TRACE(item.action);
        QAction *a = app.action(QString::fromLatin1(item.action));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(), item.title);
        EXPECT_EQ(a->shortcut(), item.key);
    }
    // No key is taken twice anywhere on the menus.
    QHash<QKeySequence, QString> owner;
    for (QAction *top : app.menuBar()->actions()) {
        for (QAction *a : top->menu() ? top->menu()->actions() : QList<QAction *>{}) {
            for (const QKeySequence &k : a->shortcuts()) {
                EXPECT_FALSE(owner.contains(k)) << qPrintable(k.toString()) << " on " << qPrintable(a->text())
                                                << " and " << qPrintable(owner.value(k));
                owner.insert(k, a->text());
            }
        }
    }
    QStringList titles;
    for (QAction *top : app.menuBar()->actions())
        titles << top->text();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("&File"), QStringLiteral("&Edit"), QStringLiteral("&View"),
                                   QStringLiteral("&Draft"), QStringLiteral("&Window"), QStringLiteral("&Help")}));
    // The About item names the program and its version.
    app.action(QStringLiteral("orderFrontStandardAboutPanel:"))->trigger();
    QWidget *about = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("about") && w->isVisible())
                about = w;
        return about != nullptr;
    }, 5.0));
    const QString shown = about->findChildren<QWidget *>().isEmpty() ? QString() : about->property("text").toString()
                          + QStringLiteral(" ") + about->property("informativeText").toString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Ostrel Scrivet"))) << qPrintable(shown);
    EXPECT_TRUE(shown.contains(QStringLiteral("Version 1."))) << qPrintable(shown);
    about->close();
}

TEST_F(Shell, PreferencesOpenInFrontOnFirstLaunchWithoutAModelAddressAndFromTheirCommands)
{
    NROllama *ollama = NROllama::shared();
    const QString before = ollama->base();
    ollama->setBase(QString());
    ASSERT_TRUE(ollama->base().isEmpty());
    app.applicationDidFinishLaunching();
    ASSERT_NE(app.scrivet(), nullptr);
    ASSERT_NE(app.preferences(), nullptr) << "no preferences on a first launch without an address";
    QWidget *prefsWindow = app.preferences()->preferences()->window();
    QWidget *main = app.scrivet()->window();
    EXPECT_TRUE(main->isVisible());
    EXPECT_TRUE(prefsWindow->isVisible());
    // In front of the main window: the one that has the focus.
    EXPECT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == prefsWindow; }, 5.0));

    // Closed, they come back from the menu's key and from the model button.
    prefsWindow->close();
    ASSERT_TRUE(pumpUntil([&] { return !prefsWindow->isVisible(); }, 5.0));
    main->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == main; }, 5.0));
    QTest::keyClick(main, Qt::Key_Comma, Qt::ControlModifier);
    EXPECT_TRUE(pumpUntil([&] { return prefsWindow->isVisible(); }, 5.0)) << "Ctrl+, did not open them";
    prefsWindow->close();
    ASSERT_TRUE(pumpUntil([&] { return !prefsWindow->isVisible(); }, 5.0));
    QTest::mouseClick(NRWindowSeam::modelButton(*app.scrivet()), Qt::LeftButton);
    EXPECT_TRUE(pumpUntil([&] { return prefsWindow->isVisible(); }, 5.0)) << "the model button did not open them";
    prefsWindow->close();

    ollama->setBase(before);
}

} // namespace
