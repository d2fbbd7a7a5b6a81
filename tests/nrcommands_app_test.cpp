// The commands from the application's menu bar, and the word keys in the real application.
#include "nrcommands_fixture.h"

// The window inside the application: the menu bar's keys reach the commands, and the draft
// items are off while the window is closed.
class AppWindowTest : public ::testing::Test {};

TEST_F(AppWindowTest, MenusFollowTheWindow)
{
    Keychain::useMemoryBackend();
    NRStore::shared()->start();
    NRApp app;
    app.setExitHook([] {});
    app.buildMenus();
    app.showScrivet();
    NRWindow *w = app.scrivet();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    EXPECT_EQ(w->window()->menuBar(), app.menuBar());
    QTest::keyClicks(NRWindowSeam::src(*w), QStringLiteral("Some words"));
    app.validateMenus();
    for (const char *name : {"newDraft:", "deleteDraft:", "clear:", "checkNow:"})
        EXPECT_TRUE(app.action(QString::fromLatin1(name))->isEnabled()) << name;
    EXPECT_FALSE(app.action(QStringLiteral("accept:"))->isEnabled());

    // Ctrl+N makes a new draft.
    w->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w->window()));
    QTest::keyClick(NRWindowSeam::src(*w), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(NRWindowSeam::source(*w).text(), QString());
    EXPECT_EQ(NRWindowSeam::list(*w).rowCount(), 2);
    QTest::keyClicks(NRWindowSeam::src(*w), QStringLiteral("More"));

    w->window()->close();
    ASSERT_TRUE(pumpUntil([&] { return !w->window()->isVisible(); }, 5.0));
    app.validateMenus();
    for (const char *name : {"newDraft:", "deleteDraft:", "clear:", "checkNow:", "accept:", "copyChecked:"})
        EXPECT_FALSE(app.action(QString::fromLatin1(name))->isEnabled()) << name;
    EXPECT_TRUE(app.action(QStringLiteral("showScrivet:"))->isEnabled());

    // Brought back, it is the same window with the same drafts.
    app.applicationShouldHandleReopen(false);
    EXPECT_TRUE(w->window()->isVisible());
    EXPECT_EQ(app.scrivet(), w);
    EXPECT_EQ(NRWindowSeam::list(*w).rowCount(), 2);
}

TEST_F(AppWindowTest, WordKeysEditTheTextAndDeleteDraftAsksWithCancelFirst)
{
    Keychain::useMemoryBackend();
    NRStore *store = NRStore::shared();
    store->start();
    NRApp app;
    app.setExitHook([] {});
    app.buildMenus();
    app.showScrivet();
    NRWindow *w = app.scrivet();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    w->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w->window()));
    QTextEdit *src = NRWindowSeam::src(*w);
    w->newDraft();
    const QString mine = w->selectedId();
    QTest::keyClicks(src, QStringLiteral("Some words here"));

    const auto deleteKeys = [&] { QTest::keyClick(src, Qt::Key_Backspace, Qt::ControlModifier | Qt::ShiftModifier); };
    struct Case {
        const char *name;
        std::function<void()> keys; // pressed in the draft
        Qt::Key onAlert;            // pressed on the confirmation; 0: none may show
        QString text;               // the draft's text afterwards; null: the draft is gone
    };
    const Case cases[] = {
        {"Ctrl+Backspace deletes the word before the caret",
         [&] { QTest::keyClick(src, Qt::Key_Backspace, Qt::ControlModifier); }, Qt::Key(0),
         QStringLiteral("Some words ")},
        {"Ctrl+Delete deletes the word after it",
         [&] {
             QTest::keyClick(src, Qt::Key_Home, Qt::ControlModifier);
             QTest::keyClick(src, Qt::Key_Delete, Qt::ControlModifier);
         },
         Qt::Key(0), QStringLiteral("words ")},
        {"Ctrl+Shift+Backspace asks; Return keeps the draft", deleteKeys, Qt::Key_Return, QStringLiteral("words ")},
        {"Ctrl+Shift+Backspace asks; Escape keeps the draft", deleteKeys, Qt::Key_Escape, QStringLiteral("words ")},
        {"Ctrl+Shift+Backspace asks; Space on the focused button keeps the draft", deleteKeys, Qt::Key_Space,
         QStringLiteral("words ")},
        {"Tab to Delete and Space deletes it", deleteKeys, Qt::Key_Tab, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(w->selectedId(), mine);
        // The menu's keys work in the active window; a closed alert may leave none active.
        w->window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w->window()));
        src->setFocus();
        Alert alert;
        QPointer<QTimer> poll = onNextAlert(&alert, [key = c.onAlert](QMessageBox *box) {
            QWidget *at = box->focusWidget() ? box->focusWidget() : box;
            if (key == Qt::Key_Tab) {
                // Moving to Delete first: the button with the keyboard is the one pressed.
                for (int i = 0; i < 4 && !(qobject_cast<QAbstractButton *>(at)
                                           && qobject_cast<QAbstractButton *>(at)->text() == QStringLiteral("Delete"));
                     ++i) {
                    QTest::keyClick(at, Qt::Key_Tab);
                    at = box->focusWidget();
                }
                QTest::keyClick(at, Qt::Key_Space);
            } else if (key) {
                QTest::keyClick(at, key);
            }
            if (box->isVisible())
                box->reject();
        });
        c.keys();
        EXPECT_EQ(alert.seen, c.onAlert != Qt::Key(0));
        delete poll.data();
        const QKDictRef d = store->draftWithId(mine);
        if (c.text.isNull()) {
            EXPECT_TRUE(!d || NRStore::isTombstone(d));
            EXPECT_NE(w->selectedId(), mine);
        } else {
            ASSERT_TRUE(d && !NRStore::isTombstone(d));
            EXPECT_EQ(d->qkString(QStringLiteral("text")), c.text);
            EXPECT_EQ(NRWindowSeam::source(*w).text(), c.text);
        }
    }

    // Ctrl+Z right after the delete brings the draft back, wherever the keyboard is.
    w->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w->window()));
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w->window(), Qt::Key_Z,
                    Qt::ControlModifier);
    EXPECT_EQ(w->selectedId(), mine);
    EXPECT_EQ(NRWindowSeam::source(*w).text(), QStringLiteral("words "));
    const QKDictRef back = store->draftWithId(mine);
    ASSERT_TRUE(back && !NRStore::isTombstone(back));
    EXPECT_EQ(back->qkString(QStringLiteral("text")), QStringLiteral("words "));
}
