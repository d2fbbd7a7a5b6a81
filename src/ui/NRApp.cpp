#include "NRApp.h"

#include "NROllama.h"
#include "NRPrefs.h"
#include "NRStore.h"
#include "NRWindow.h"
#include "QKClock.h"
#include "QKFiles.h"
#include "QKHTTP.h"
#include "QKNotificationCenter.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSessionManager>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const QString appName = QStringLiteral("Ostrel Scrivet");

// Signals arrive on any thread at any moment; the handler only writes a byte, and the
// main loop reads it and quits the ordinary way.
int signalPipe[2] = {-1, -1};
NRApp *signalTarget = nullptr;
void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

QKeySequence keys(QKeyCombination combined) { return QKeySequence(combined); }
}

NRApp::NRApp(QObject *parent) : QObject(parent) {}

NRApp::~NRApp()
{
    if (signalTarget == this)
        signalTarget = nullptr;
    // The window owns the bar once it is on it; an unplaced bar is ours. The window and the
    // preferences live as long as the program: they go with the shell at its very end.
    if (bar && !bar->parent())
        delete bar;
    delete prefs;
    delete help;
}

QAction *NRApp::add(QMenu *menu, const QString &title, const QString &name, std::function<void()> fn)
{
    QAction *a = menu->addAction(title);
    a->setMenuRole(QAction::NoRole);
    a->setObjectName(name);
    if (fn)
        connect(a, &QAction::triggered, this, [fn = std::move(fn)] { fn(); });
    actions.insert(name, a);
    return a;
}

void NRApp::buildMenus()
{
    if (bar)
        return;
    bar = new QMenuBar();
    bar->setObjectName(QStringLiteral("MainMenu"));
    bar->setNativeMenuBar(false);

    // The menus of a Linux desktop program: Quit under File, Preferences under Edit, About
    // under Help; each title and item has its access key (Alt+letter, then the letter).
    QMenu *file = bar->addMenu(QStringLiteral("&File"));
    add(file, QStringLiteral("&New Draft"), QStringLiteral("newDraft:"),
        [this] { toWindow(QStringLiteral("newDraft:"), &NRWindow::newDraft); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_N));
    add(file, QStringLiteral("&Open\u2026"), QStringLiteral("openDocument:"),
        [this] { toWindow(QStringLiteral("openDocument:"), &NRWindow::openDocument); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_O));
    add(file, QStringLiteral("Save Draft &As\u2026"), QStringLiteral("saveDraftAs:"),
        [this] { toWindow(QStringLiteral("saveDraftAs:"), &NRWindow::saveDraftAs); })
        ->setShortcut(keys(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    file->addSeparator();
    add(file, QStringLiteral("&Close"), QStringLiteral("performClose:"), [this] {
        if (windowOpen())
            mainWindow->window()->close();
    })->setShortcut(keys(Qt::CTRL | Qt::Key_W));
    add(file, QStringLiteral("&Quit"), QStringLiteral("terminate:"),
        [this] { terminate(); })->setShortcut(keys(Qt::CTRL | Qt::Key_Q));

    QMenu *edit = bar->addMenu(QStringLiteral("&Edit"));
    add(edit, QStringLiteral("&Undo"), QStringLiteral("undo:"), [this] {
        // Right after a delete, the step to take back is the delete, whatever has the keyboard.
        if (windowOpen() && mainWindow->canUndoDelete())
            mainWindow->undoDelete();
        else
            toFocus("undo");
    })->setShortcut(keys(Qt::CTRL | Qt::Key_Z));
    add(edit, QStringLiteral("&Redo"), QStringLiteral("redo:"), [this] { toFocus("redo"); })
        ->setShortcut(keys(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    edit->addSeparator();
    add(edit, QStringLiteral("Cu&t"), QStringLiteral("cut:"), [this] { toFocus("cut"); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_X));
    add(edit, QStringLiteral("&Copy"), QStringLiteral("copy:"), [this] { toFocus("copy"); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_C));
    add(edit, QStringLiteral("&Paste"), QStringLiteral("paste:"), [this] { toFocus("paste"); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_V));
    add(edit, QStringLiteral("Select &All"), QStringLiteral("selectAll:"), [this] { toFocus("selectAll"); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_A));
    edit->addSeparator();
    // Finding as in Linux editors: F3 and Ctrl+G go on to the next match, with Shift back.
    add(edit, QStringLiteral("&Find\u2026"), QStringLiteral("find:"),
        [this] { toWindow(QStringLiteral("find:"), &NRWindow::find); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_F));
    add(edit, QStringLiteral("Find &Next"), QStringLiteral("findNext:"),
        [this] { toWindow(QStringLiteral("findNext:"), &NRWindow::findNext); })
        ->setShortcuts({keys(Qt::Key_F3), keys(Qt::CTRL | Qt::Key_G)});
    add(edit, QStringLiteral("Find Pre&vious"), QStringLiteral("findPrevious:"),
        [this] { toWindow(QStringLiteral("findPrevious:"), &NRWindow::findPrevious); })
        ->setShortcuts({keys(Qt::SHIFT | Qt::Key_F3), keys(Qt::CTRL | Qt::SHIFT | Qt::Key_G)});
    add(edit, QStringLiteral("Rep&lace\u2026"), QStringLiteral("replace:"),
        [this] { toWindow(QStringLiteral("replace:"), &NRWindow::replace); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_H));
    edit->addSeparator();
    add(edit, QStringLiteral("Pr&eferences\u2026"), QStringLiteral("showPreferences:"),
        [this] { showPreferences(); })->setShortcut(keys(Qt::CTRL | Qt::Key_Comma));

    // Both panes' text size; Ctrl+= is Ctrl++ without Shift, and Ctrl with the wheel over
    // either pane does the same.
    QMenu *view = bar->addMenu(QStringLiteral("&View"));
    add(view, QStringLiteral("Zoom &In"), QStringLiteral("zoomIn:"),
        [this] { toWindow(QStringLiteral("zoomIn:"), &NRWindow::zoomIn); })
        ->setShortcuts({keys(Qt::CTRL | Qt::Key_Plus), keys(Qt::CTRL | Qt::Key_Equal)});
    add(view, QStringLiteral("Zoom &Out"), QStringLiteral("zoomOut:"),
        [this] { toWindow(QStringLiteral("zoomOut:"), &NRWindow::zoomOut); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_Minus));
    add(view, QStringLiteral("&Actual Size"), QStringLiteral("actualSize:"),
        [this] { toWindow(QStringLiteral("actualSize:"), &NRWindow::actualSize); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_0));

    QMenu *draft = bar->addMenu(QStringLiteral("&Draft"));
    add(draft, QStringLiteral("C&heck Now"), QStringLiteral("checkNow:"),
        [this] { toWindow(QStringLiteral("checkNow:"), &NRWindow::checkNow); })
        ->setShortcuts({keys(Qt::CTRL | Qt::Key_Return), keys(Qt::CTRL | Qt::Key_Enter)});
    draft->addSeparator();
    add(draft, QStringLiteral("&Accept Checked Text"), QStringLiteral("accept:"),
        [this] { toWindow(QStringLiteral("accept:"), &NRWindow::accept); })
        ->setShortcuts({keys(Qt::CTRL | Qt::SHIFT | Qt::Key_Return),
                        keys(Qt::CTRL | Qt::SHIFT | Qt::Key_Enter)});
    add(draft, QStringLiteral("C&opy Checked Text"), QStringLiteral("copyChecked:"),
        [this] { toWindow(QStringLiteral("copyChecked:"), &NRWindow::copyChecked); })
        ->setShortcut(keys(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    add(draft, QStringLiteral("C&lear"), QStringLiteral("clear:"),
        [this] { toWindow(QStringLiteral("clear:"), &NRWindow::clear); });
    draft->addSeparator();
    // One change at a time: the keys of "next problem" in Linux editors and IDEs to move,
    // and Y or N (as a yes or no) to take or leave it.
    add(draft, QStringLiteral("&Next Change"), QStringLiteral("nextChange:"),
        [this] { toWindow(QStringLiteral("nextChange:"), &NRWindow::nextChange); })
        ->setShortcut(keys(Qt::Key_F8));
    add(draft, QStringLiteral("&Previous Change"), QStringLiteral("previousChange:"),
        [this] { toWindow(QStringLiteral("previousChange:"), &NRWindow::previousChange); })
        ->setShortcut(keys(Qt::SHIFT | Qt::Key_F8));
    add(draft, QStringLiteral("Accept &This Change"), QStringLiteral("acceptChange:"),
        [this] { toWindow(QStringLiteral("acceptChange:"), &NRWindow::acceptChange); })
        ->setShortcut(keys(Qt::CTRL | Qt::ALT | Qt::Key_Y));
    add(draft, QStringLiteral("&Reject This Change"), QStringLiteral("rejectChange:"),
        [this] { toWindow(QStringLiteral("rejectChange:"), &NRWindow::rejectChange); })
        ->setShortcut(keys(Qt::CTRL | Qt::ALT | Qt::Key_N));
    draft->addSeparator();
    // Ctrl+Backspace and Ctrl+Delete delete a word in every text field of these desktops;
    // with Shift, no editor uses the key, and a word typed too fast cannot reach it.
    add(draft, QStringLiteral("&Delete Draft\u2026"), QStringLiteral("deleteDraft:"),
        [this] { toWindow(QStringLiteral("deleteDraft:"), &NRWindow::deleteDraft); })
        ->setShortcut(keys(Qt::CTRL | Qt::SHIFT | Qt::Key_Backspace));

    QMenu *window = bar->addMenu(QStringLiteral("&Window"));
    add(window, QStringLiteral("Mi&nimize"), QStringLiteral("performMiniaturize:"), [this] {
        if (windowOpen())
            mainWindow->window()->showMinimized();
    })->setShortcut(keys(Qt::CTRL | Qt::Key_M));
    add(window, QStringLiteral("Ma&ximize"), QStringLiteral("performZoom:"), [this] {
        if (!windowOpen())
            return;
        QWidget *w = mainWindow->window();
        w->isMaximized() ? w->showNormal() : w->showMaximized();
    });
    window->addSeparator();
    add(window, QStringLiteral("N&erith"), QStringLiteral("showScrivet:"), [this] { showScrivet(); })
        ->setShortcut(keys(Qt::CTRL | Qt::Key_1));

    QMenu *helpMenu = bar->addMenu(QStringLiteral("&Help"));
    add(helpMenu, QStringLiteral("&Using ") + appName, QStringLiteral("showHelp:"), [this] { showHelp(); })
        ->setShortcut(keys(Qt::Key_F1));
    helpMenu->addSeparator();
    add(helpMenu, QStringLiteral("&About ") + appName, QStringLiteral("orderFrontStandardAboutPanel:"),
        [this] { showAbout(); });

    // The program's own keys work from each of its windows (the preferences too); the
    // editing and window keys stay with the window that has the focus.
    for (const char *name : {"newDraft:", "openDocument:", "terminate:", "showPreferences:", "showScrivet:", "showHelp:"})
        actions.value(QString::fromLatin1(name))->setShortcutContext(Qt::ApplicationShortcut);

    for (QMenu *m : {file, edit, view, draft, window, helpMenu}) {
        m->setObjectName(QString(m->title()).remove(QLatin1Char('&')));
        connect(m, &QMenu::aboutToShow, this, &NRApp::validateMenus);
    }
    validateMenus();
}

bool NRApp::windowOpen() const
{
    return mainWindow && mainWindow->window() && mainWindow->window()->isVisible();
}

void NRApp::validateMenus()
{
    static const QStringList windowItems = {
        QStringLiteral("newDraft:"), QStringLiteral("openDocument:"), QStringLiteral("saveDraftAs:"),
        QStringLiteral("checkNow:"), QStringLiteral("accept:"),
        QStringLiteral("copyChecked:"), QStringLiteral("clear:"), QStringLiteral("deleteDraft:"),
        QStringLiteral("nextChange:"), QStringLiteral("previousChange:"), QStringLiteral("acceptChange:"),
        QStringLiteral("rejectChange:"), QStringLiteral("performClose:"), QStringLiteral("performMiniaturize:"),
        QStringLiteral("performZoom:"), QStringLiteral("find:"), QStringLiteral("findNext:"),
        QStringLiteral("findPrevious:"), QStringLiteral("replace:"), QStringLiteral("zoomIn:"),
        QStringLiteral("zoomOut:"), QStringLiteral("actualSize:")};
    const bool open = windowOpen();
    for (const QString &name : windowItems) {
        if (QAction *a = actions.value(name))
            a->setEnabled(open && mainWindow->validateMenuItem(name));
    }
}

void NRApp::toWindow(const QString &name, void (NRWindow::*command)())
{
    // A key can arrive between a menu's validation and now; ask again.
    if (!windowOpen() || !mainWindow->validateMenuItem(name)) {
        QApplication::beep();
        return;
    }
    (mainWindow->*command)();
}

void NRApp::toFocus(const char *slot)
{
    // The editing commands go to whatever has the keyboard; when that cannot take them
    // (the list, a button), to the draft's own text, where an accepted correction can be
    // undone.
    QWidget *target = QApplication::focusWidget();
    auto takes = [slot](QWidget *w) {
        return w && w->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(
                        (QByteArray(slot) + "()").constData())) >= 0;
    };
    if (!takes(target) && windowOpen()) {
        target = nullptr;
        for (QTextEdit *t : mainWindow->window()->findChildren<QTextEdit *>()) {
            if (!t->isReadOnly() && t->isVisible()) {
                target = t;
                break;
            }
        }
    }
    if (!takes(target)) {
        QApplication::beep();
        return;
    }
    QMetaObject::invokeMethod(target, slot);
}

QString NRApp::usageText()
{
    // The README's "Using it" section, down to the next section of its level.
    QByteArray data;
    const QString path = qkResourcePath(QStringLiteral("README"), QStringLiteral("md"));
    if (path.isNull() || !qkReadFile(path, &data, nullptr))
        return QString();
    const QString readme = QString::fromUtf8(data);
    const qsizetype from = readme.indexOf(QLatin1String("\n## Using it"));
    if (from < 0)
        return QString();
    const qsizetype to = readme.indexOf(QLatin1String("\n## "), from + 1);
    return readme.mid(from + 1, to < 0 ? -1 : to - from - 1).trimmed();
}

QWidget *NRApp::helpWindow() const
{
    return help;
}

void NRApp::showHelp()
{
    if (!help) {
        help = new QTextBrowser();
        help->setObjectName(QStringLiteral("help"));
        help->setWindowTitle(QStringLiteral("Using ") + appName);
        help->setOpenExternalLinks(true);
        help->resize(620, 560);
        auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), help);
        connect(escape, &QShortcut::activated, help, &QWidget::close);
    }
    const QString usage = usageText();
    if (usage.isEmpty())
        help->setPlainText(QStringLiteral("The guide to %1 (README.md) is not installed with the program.").arg(appName));
    else
        help->setMarkdown(usage);
    help->show();
    help->raise();
    help->activateWindow();
}

void NRApp::showAbout()
{
    QWidget *parent = windowOpen() ? mainWindow->window() : nullptr;
    auto *box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About ") + appName,
                                QStringLiteral("<b>%1</b>").arg(appName.toHtmlEscaped()),
                                QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("about"));
    box->setInformativeText(QStringLiteral("Version %1\nA proofreader that checks each changed "
                                           "paragraph with a language model.")
                                .arg(QCoreApplication::applicationVersion()));
    box->setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// ---- Launch ----------------------------------------------------------------------------

void NRApp::applicationDidFinishLaunching()
{
    const QString anchors = qkResourcePath(QStringLiteral("cacert"), QStringLiteral("pem"));
    if (!anchors.isNull()) {
        QString error;
        if (!QKHTTP::setUpWithAnchors(anchors, &error))
            qkSyslog(QStringLiteral("Ostrel Scrivet: %1").arg(error));
    }
    NRStore::shared()->start();
    showScrivet();
    if (NROllama::shared()->base().isEmpty())
        showPreferences();
}

bool NRApp::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    if (!hasVisibleWindows)
        showScrivet();
    return true;
}

void NRApp::useWindow(NRWindow *window)
{
    mainWindow = window;
    if (!mainWindow)
        return;
    mainWindow->setShowPreferencesHook([this] { showPreferences(); });
    buildMenus();
    QWidget *w = mainWindow->window();
    if (auto *main = qobject_cast<QMainWindow *>(w))
        main->setMenuBar(bar);
    else if (w && w->layout())
        w->layout()->setMenuBar(bar);
    // F10 opens the first menu, as on other Linux desktop programs.
    auto *f10 = new QAction(w);
    f10->setShortcut(keys(Qt::Key_F10));
    connect(f10, &QAction::triggered, this, [this] {
        if (!bar->actions().isEmpty())
            bar->setActiveAction(bar->actions().first());
    });
    w->addAction(f10);
    qApp->installEventFilter(this);
}

void NRApp::showScrivet()
{
    if (!mainWindow)
        useWindow(new NRWindow(this));
    mainWindow->show();
    if (QWidget *w = mainWindow->window()) {
        // A window brought back by another launch must also come out of the task bar, or
        // back onto the screen when something took it off.
        if (w->isMinimized())
            w->showNormal();
        else if (w->windowHandle() && !w->windowHandle()->isExposed()) {
            w->hide();
            w->show();
        }
        w->raise();
        w->activateWindow();
    }
    validateMenus();
}

void NRApp::showPreferences()
{
    if (!prefs)
        prefs = new NRPrefs([this] { backendMayHaveChanged(); });
    prefs->show();
}

void NRApp::backendMayHaveChanged()
{
    QKNotificationCenter::post(NRStoreStateNotification, NRStore::shared());
}

// ---- Quit ------------------------------------------------------------------------------

NRApp::TerminateReply NRApp::applicationShouldTerminate()
{
    NRStore *store = NRStore::shared();
    store->flush();
    if (!store->isBusy())
        return TerminateNow;
    quitWaited = 0;
    quitTimer = new QTimer(this);
    quitTimer->setInterval(QKClock::timerMs(0.25));
    connect(quitTimer, &QTimer::timeout, this, &NRApp::quitTick);
    quitTimer->start();
    return TerminateLater;
}

void NRApp::quitTick()
{
    NRStore *store = NRStore::shared();
    store->flush();
    quitWaited += 1;
    if (quitWaited > 40 || !store->isBusy()) {
        if (quitTimer) {
            quitTimer->stop();
            quitTimer->deleteLater();
            quitTimer = nullptr;
        }
        replyToApplicationShouldTerminate(true);
    }
}

void NRApp::applicationWillTerminate()
{
    // The drafts and pending files are written on the store's writer thread: the last
    // keystroke is on disk before the process ends.
    NRStore::shared()->waitForWrites();
    QKHTTP::closeIdle();
}

void NRApp::terminate()
{
    if (waiting || terminating)
        return;
    if (quittingHook)
        quittingHook();
    switch (applicationShouldTerminate()) {
    case TerminateNow:
        replyToApplicationShouldTerminate(true);
        break;
    case TerminateLater:
        waiting = true;
        break;
    case TerminateCancel:
        break;
    }
}

void NRApp::replyToApplicationShouldTerminate(bool shouldTerminate)
{
    waiting = false;
    if (!shouldTerminate)
        return;
    terminating = true;
    applicationWillTerminate();
    if (exitHook)
        exitHook();
    else
        QCoreApplication::exit(0);
}

void NRApp::installQuitRoutes()
{
    // Closing the window ends the program the same way Quit does; on these desktops there
    // is no Dock icon to bring a hidden window back.
    qApp->setQuitOnLastWindowClosed(false);
    connect(qApp, &QGuiApplication::lastWindowClosed, this, &NRApp::terminate, Qt::UniqueConnection);
    // Logging out: the session may end the process soon after, so the pending save goes
    // now; the files already hold every edit.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [](QSessionManager &) {
        NRStore::shared()->flush();
        NRStore::shared()->waitForWrites();
    });

    // The signals reach whichever shell installed the routes last (the program has one).
    signalTarget = this;
    static bool handlersInstalled = false;
    if (handlersInstalled)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    handlersInstalled = true;
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char bytes[16];
        [[maybe_unused]] ssize_t n = ::read(signalPipe[0], bytes, sizeof bytes);
        if (signalTarget)
            signalTarget->terminate();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(s, &sa, nullptr);
}

bool NRApp::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        // The keys of accepting and rejecting one change are letters with Ctrl+Alt, which
        // the draft's pane would type as letters while there is no change to act on.
        auto *w = qobject_cast<QWidget *>(watched);
        if (!w || !windowOpen() || w->window() != mainWindow->window())
            return false;
        const QKeySequence pressed(static_cast<QKeyEvent *>(event)->keyCombination());
        for (const char *name : {"acceptChange:", "rejectChange:"}) {
            QAction *a = actions.value(QString::fromLatin1(name));
            if (a && !a->isEnabled() && a->shortcuts().contains(pressed)) {
                QApplication::beep();
                return true;
            }
        }
        return false;
    }
    if (event->type() != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    // The text panes may claim keys the menu uses; the menu's own items come first, as long
    // as they apply. None of those keys is one the panes edit with: Ctrl+Backspace and
    // Ctrl+Delete stay word deletion there.
    auto *w = qobject_cast<QWidget *>(watched);
    if (w && prefs && w->window() == prefs->preferences()->window()) {
        // The program's keys reach the menu from the preferences too; enabled as they apply.
        validateMenus();
        return false;
    }
    if (!w || !windowOpen() || w->window() != mainWindow->window())
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    const QKeySequence pressed(key->keyCombination());
    if (mainWindow->canUndoDelete() && actions.value(QStringLiteral("undo:"))->shortcuts().contains(pressed))
        return true; // the draft's pane would undo its own typing, not the delete
    validateMenus();
    static const QStringList menuFirst = {
        QStringLiteral("newDraft:"), QStringLiteral("checkNow:"), QStringLiteral("accept:"),
        QStringLiteral("copyChecked:"), QStringLiteral("deleteDraft:"), QStringLiteral("nextChange:"),
        QStringLiteral("previousChange:"), QStringLiteral("acceptChange:"), QStringLiteral("rejectChange:"),
        QStringLiteral("terminate:"),
        QStringLiteral("showPreferences:"), QStringLiteral("performClose:"),
        QStringLiteral("performMiniaturize:"), QStringLiteral("showScrivet:")};
    for (const QString &name : menuFirst) {
        QAction *a = actions.value(name);
        if (a && a->isEnabled() && a->shortcuts().contains(pressed))
            return true; // not accepted: the shortcut goes to the menu item
    }
    return false;
}
