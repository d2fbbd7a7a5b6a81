#pragma once
// The application: the menu bar, the launch sequence, reopening the window, and the quit
// path that waits a little for drafts still on their way to the desk daemon.
//
// Created once by main and never destroyed. Everything runs on the main thread.
//
// Every road out of the program goes through terminate(): the Quit item, closing the last
// window, SIGTERM/SIGINT/SIGHUP and the end of the desktop session. Edits reach the local
// files as they are made, so none is lost on any of them; the wait only gives the daemon
// its copy before the process ends.
//
// Left out of the menus because Linux desktops have no such service: Services, Hide Ostrel
// Scrivet, Hide Others, Show All and Bring All to Front.
#include <QHash>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

class NRPrefs;
class NRWindow;
class QAction;
class QMenu;
class QMenuBar;
class QTextBrowser;
class QTimer;

class NRApp : public QObject {
    Q_OBJECT
public:
    // What a quit request gets for an answer.
    enum TerminateReply { TerminateCancel, TerminateNow, TerminateLater };

    explicit NRApp(QObject *parent = nullptr);
    ~NRApp() override;

    // The window and the preferences: made on first show, kept for the life of the process
    // (null before).
    NRWindow *scrivet() const { return mainWindow; }
    NRPrefs *preferences() const { return prefs; }
    // Makes w (made elsewhere, kept by the caller) the window the menus act on, in place of
    // one showScrivet would make, and puts the menu bar on it. Null: nothing.
    void useWindow(NRWindow *w);
    // Whether a quit waits for the store, and the ticks it has waited so far.
    bool isQuitWaiting() const { return quitTimer != nullptr; }
    int32_t quitTicks() const { return quitWaited; }

    // Builds the menu bar; it goes onto the main window when that is made.
    void buildMenus();
    // Trust anchors, the store's start, the window, and the preferences when no model
    // server address is set. A missing anchor file is skipped; one that cannot be read is
    // logged and the program goes on.
    void applicationDidFinishLaunching();
    // Another launch asked for the program: shows the window when none is visible.
    // Always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // Flushes the store; Now when it is not busy, else starts the quit wait and answers
    // Later.
    TerminateReply applicationShouldTerminate();
    // One tick of the quit wait: flush again; at the 41st tick or once the store is idle,
    // the wait ends and the program terminates.
    void quitTick();
    // Closes the pooled idle connections.
    void applicationWillTerminate();
    void showScrivet();
    void showPreferences();
    // Help > Using Ostrel Scrivet: a window with the README's usage section as installed
    // with the program (a line saying it is missing when it is not there).
    void showHelp();
    QWidget *helpWindow() const;
    // The README's "Using it" section as Markdown; empty when the file or section is missing.
    static QString usageText();
    // Posts the store's state notification so the window compares its settings again.
    void backendMayHaveChanged();

    // ---- Platform glue ----------------------------------------------------------------

    // The one quit path (see above). A second request while a wait runs is ignored.
    void terminate();
    // Ends a quit that answered Later: true terminates, false keeps running.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    // True from the moment a quit was granted.
    bool isTerminating() const { return terminating; }
    // Routes closing the last window, the end of the session and SIGTERM, SIGINT and SIGHUP
    // to terminate(); the signals go to the shell that asked last.
    void installQuitRoutes();
    // Enables each item as the window's validateMenuItem says; the draft items are off
    // while the window is closed. Runs before a menu opens and before a shortcut is tried.
    void validateMenus();

    // The menu bar (null before buildMenus), and one of its items by action name
    // ("newDraft:", "terminate:", …; null for an unknown name).
    QMenuBar *menuBar() const { return bar; }
    QAction *action(const QString &name) const { return actions.value(name); }

    // Runs when a quit begins (the single-instance listener stops here), and when it is
    // granted, instead of leaving the event loop (tests). Empty: nothing / QCoreApplication::exit(0).
    void setQuittingHook(std::function<void()> hook) { quittingHook = std::move(hook); }
    void setExitHook(std::function<void()> hook) { exitHook = std::move(hook); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QAction *add(QMenu *menu, const QString &title, const QString &name, std::function<void()> fn);
    void toWindow(const QString &name, void (NRWindow::*command)());
    void toFocus(const char *slot);
    void showAbout();
    bool windowOpen() const;

    NRWindow *mainWindow = nullptr;
    NRPrefs *prefs = nullptr;
    QTextBrowser *help = nullptr;
    QTimer *quitTimer = nullptr;       // runs only while a quit waits for the store
    int32_t quitWaited = 0;            // quit ticks so far
    std::function<void()> quittingHook;
    std::function<void()> exitHook;
    QMenuBar *bar = nullptr;
    QHash<QString, QAction *> actions;
    bool terminating = false;
    bool waiting = false;
};
