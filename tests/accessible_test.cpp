// What the window and the preferences offer a screen reader and a keyboard user: the checked
// pane's marks in words, the list's dots in words, and a focus chain that reaches every
// control. (tests/atspi_test.sh reads the same names over the accessibility bus.)
#include "NRAccessible.h"
#include "NRDraftList.h"
#include "NRPrefs.h"
#include "NRViews.h"
#include "QKPreferences.h"
#include "window_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

QString S(const char *s) { return QString::fromUtf8(s); }

TEST(SpokenChanges, OneChangeInWords)
{
    struct Case {
        const char *name, *removed, *added, *said;
    } cases[] = {
        {"replaced", "go", "goes", "replaced \u201cgo\u201d with \u201cgoes\u201d"},
        {"removed", "very ", "", "removed \u201cvery\u201d"},
        {"added", "", " the", "added \u201cthe\u201d"},
        {"spaces only", " ", "\n", ""},
        {"inner runs of spaces told once", "a  big\ncat", "cats", "replaced \u201ca big cat\u201d with \u201ccats\u201d"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NRSpeakChange({S(c.removed), S(c.added)}), S(c.said)) << c.name;
}

TEST(SpokenChanges, ThePaneDescribed)
{
    const QList<NRSpokenChange> two = {{S("go"), S("goes")}, {S("libary"), S("library")}};
    struct Case {
        const char *name;
        QList<NRSpokenChange> changes;
        int pending;
        bool checking;
        const char *said;
    } cases[] = {
        {"nothing", {}, 0, false, "No changes"},
        {"two changes", two, 0, false,
         "2 changes: replaced \u201cgo\u201d with \u201cgoes\u201d; replaced \u201clibary\u201d with \u201clibrary\u201d"},
        {"one change, one waiting", {two[0]}, 1, false,
         "1 change: replaced \u201cgo\u201d with \u201cgoes\u201d. 1 paragraph waits to be checked"},
        {"empty changes are not counted, checking", {{S(" "), S("")}}, 3, true,
         "No changes. 3 paragraphs wait to be checked. checking now"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NRDescribeCheckedText(c.changes, c.pending, c.checking), S(c.said)) << c.name;
}

// The name a screen reader announces for a widget (its own text, unless it was given one).
QString spokenName(QWidget *widget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QString();
}

class AccessibleWindow : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        // As when a screen reader listens: the window then keeps the pane's words up to date.
        NRActAsIfScreenReaderListens(true);
    }
    void TearDown() override
    {
        NRActAsIfScreenReaderListens(false);
        WindowTest::TearDown();
    }

    // Walks the focus chain from `start` with real key presses (Tab, and Ctrl+Tab out of a
    // text pane, where Tab types a tab) until it comes back; the widgets it met, in order.
    static QList<QWidget *> walkFocus(QWidget *start)
    {
        start->setFocus(Qt::TabFocusReason);
        QList<QWidget *> met;
        for (int i = 0; i < 40; ++i) {
            QWidget *now = QApplication::focusWidget();
            if (!now || met.contains(now))
                break;
            met.append(now);
            auto *text = qobject_cast<QTextEdit *>(now);
            QTest::keyClick(now, Qt::Key_Tab, text && !text->isReadOnly() ? Qt::ControlModifier : Qt::NoModifier);
        }
        return met;
    }
};

TEST_F(AccessibleWindow, TheCheckedPaneTellsItsChangesInWords)
{
    const QKDictRef d = draft(S("He go to the libary.\n\nA second one."));
    store->remember(S("He go to the libary."), S("He goes to the library."));
    open();
    w->selectDraft(id(d), true);
    w->render();
    EXPECT_EQ(out()->accessibleDescription(),
              S("2 changes: replaced \u201cgo\u201d with \u201cgoes\u201d; replaced \u201clibary\u201d with \u201clibrary\u201d. "
                "1 paragraph waits to be checked"));
    // Accepted, the text has nothing left to tell.
    w->accept();
    store->remember(S("A second one."), S("A second one."));
    w->render();
    EXPECT_EQ(out()->accessibleDescription(), S("No changes"));
}

TEST_F(AccessibleWindow, ListRowsSayWhatTheirDotsShow)
{
    const QKDictRef oldest = draft(S("Notes from the meeting"));
    const QKDictRef older = draft(S("A letter"));
    const QKDictRef newer = draft(S("My first draft"));
    open();
    // The letter being checked, the notes finished while another draft was shown.
    listModel()->setDots(id(newer), id(older), {id(oldest)});
    struct Case {
        const QKDictRef &draft;
        const char *said;
    } cases[] = {
        {oldest, "Notes from the meeting, checked, not seen yet"},
        {older, "A letter, being checked"},
        {newer, "My first draft"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(listModel()->index(listModel()->rowOf(id(c.draft))).data(Qt::AccessibleTextRole).toString(), S(c.said));
    // The two dots differ in shape as well as colour: a ring and a solid dot.
    screenshot(S("window_list_dots"));
}

TEST_F(AccessibleWindow, TheKeyboardReachesEveryControl)
{
    const QKDictRef d = draft(S("He go to the libary."));
    store->remember(S("He go to the libary."), S("He goes to the library."));
    open();
    w->selectDraft(id(d), true);
    w->render();
    const QList<QWidget *> met = walkFocus(table());
    struct Control {
        const char *name;
        QWidget *widget;
    } controls[] = {
        {"list", table()}, {"New Draft", newButton()}, {"draft", src()}, {"checked text", out()},
        {"Clear", clearButton()}, {"Copy", copyButton()}, {"Accept", acceptButton()},
        {"model", modelButton()},
    };
    QStringList order;
    for (QWidget *m : met)
        order << spokenName(m);
    for (const Control &c : controls) {
        EXPECT_TRUE(met.contains(c.widget)) << c.name << " is not reached; focus went "
                                            << order.join(S(" > ")).toStdString();
        EXPECT_FALSE(spokenName(c.widget).isEmpty()) << c.name << " has no name";
    }
}

TEST_F(AccessibleWindow, TheKeyboardReachesEveryPreference)
{
    store->start();
    NRPrefs::Sources sources;
    sources.ixo = ixo;
    sources.store = store.get();
    sources.keyring = [] { return true; };
    NRPrefs prefs({}, sources);
    QMainWindow *win = prefs.preferences()->window();
    QStringList unreached;
    for (const char *pane : {"Model", "ixo Desk", "Scrivet"}) {
        QToolButton *tab = nullptr;
        for (QToolButton *b : win->findChildren<QToolButton *>())
            tab = b->text() == S(pane) ? b : tab;
        ASSERT_TRUE(tab) << pane;
        prefs.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
        QTest::mouseClick(tab, Qt::LeftButton);
        const QList<QWidget *> met = walkFocus(tab);
        for (QWidget *control : win->findChildren<QWidget *>()) {
            const bool isControl = qobject_cast<QAbstractButton *>(control) || qobject_cast<QLineEdit *>(control)
                || qobject_cast<QComboBox *>(control) || qobject_cast<QTextEdit *>(control);
            if (!isControl || !control->isVisible() || !control->isEnabled() || qobject_cast<QComboBox *>(control->parent()))
                continue;
            const QString name = spokenName(control);
            EXPECT_FALSE(name.isEmpty()) << control->metaObject()->className() << " in " << pane << " has no name";
            if (!met.contains(control))
                unreached << S(pane) + S(": ") + name;
        }
    }
    EXPECT_TRUE(unreached.isEmpty()) << unreached.join(S(", ")).toStdString();
}

} // namespace
