// The toolbar preferences window: the layout grid, pane swaps and their delegate calls, the
// remembered pane and corner, closing, and the toolbar pictures at both scales.
#include "Defaults.h"
#include "QKFiles.h"
#include "QKPreferences.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Readable failures for texts and lists of texts.
void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

QString S(const char *s) { return QString::fromUtf8(s); }

// Writes down every delegate call, and anything else the test adds, in order.
struct Log : QKPreferencesDelegate {
    QStringList lines;
    void preferencesWillShowPane(QKPreferences *, const QString &ident) override { lines << S("will ") + ident; }
    void preferencesDidShowPane(QKPreferences *, const QString &ident) override { lines << S("did ") + ident; }
    void preferencesWillClose(QKPreferences *) override { lines << S("close"); }
};

// A window named "Test" with three panes of the heights the program uses; the first pane has
// a field that reports to the log when the user is done with it.
struct Fixture {
    // Declared before log, so it is destroyed after it; the destructor has to take the delegate
    // away for that reason.
    std::unique_ptr<QKPreferences> prefs = std::make_unique<QKPreferences>(S("Test"));
    Log log;
    QLineEdit *field = nullptr;

    Fixture()
    {
        prefs->setDelegate(&log);
        QWidget *tall = QKPrefsPane(320);
        field = QKPrefsField(tall, 278, S("address"), false);
        // The report goes into the same list as the delegate calls, so a test can check the order
        // between the two. The callback keeps this, so a Fixture must stay where it was built.
        QKTakes(field, [this] { log.lines << S("took ") + field->text(); });
        prefs->addPane(tall, S("Tall"), S("Tall pane"), S("model"));
        prefs->addPane(QKPrefsPane(200), S("Middle"), S("Middle pane"), QString());
        prefs->addPane(QKPrefsPane(168), S("Short"), S("Short pane"), S("nothing-like-this"));
    }
    // By the time prefs is destroyed the log is already gone, and a late delegate call would reach
    // a dead object.
    ~Fixture() { prefs->setDelegate(nullptr); }

    QMainWindow *window() const { return prefs->window(); }
    void click(const QString &ident)
    {
        // A real mouse click on the button, not a trigger of the action, so focus and the checked
        // mark behave as they do for a user.
        QWidget *button = prefs->window()->findChild<QToolBar *>()->widgetForAction(prefs->toolbarItem(ident));
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(button, nullptr) << ident.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Qt gives keyboard focus only to widgets in the active window, so tests that type into the
    // field wait here first.
    void showActive()
    {
        prefs->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    }
};

// The keys are made from the window's name and outlast a window. The tests that build a Fixture
// call this first, or the pane left by an earlier test would open instead of the first.
void forgetRemembered()
{
    Defaults::remove(S("Test pane"));
    Defaults::remove(S("Test at"));
}

} // namespace

TEST(QKPrefsLayout, RowsSitOnTheGridCountedFromTheBottom)
{
    // No window takes this pane, so the test owns it; its children go with it.
    std::unique_ptr<QWidget> pane(QKPrefsPane(320));
    EXPECT_EQ(pane->size(), QSize(500, 320));

    // Each element with the frame the text gives, turned into Qt's top-left geometry.
    const struct {
        QWidget *w;
        // y counts upwards from the pane's bottom edge to the element's own bottom edge.
        QRect bottomLeft;
    } cases[] = {
        {QKPrefsLabel(pane.get(), 278, S("Address:")), QRect(12, 280, 116, 17)},
        {QKPrefsField(pane.get(), 278, S("http://host:11434"), false), QRect(136, 278, 344, 22)},
        {QKPrefsHint(pane.get(), 246, 2, S("Two lines")), QRect(138, 246, 342, 30)},
        {QKPrefsHint(pane.get(), 118, 1, S("One line")), QRect(138, 118, 342, 16)},
        {QKPrefsField(pane.get(), 214, QString(), true), QRect(136, 214, 344, 22)},
    };
    for (const auto &c : cases) {
        const QRect &f = c.bottomLeft;
        // The field at 278, 22 high, has its top at 320 - 278 - 22 = 20. The label of the same row
        // sits 2 points higher, at 280, and is 17 high, so its top is at 23.
        EXPECT_EQ(c.w->geometry(), QRect(f.x(), 320 - f.y() - f.height(), f.width(), f.height()))
            << c.w->metaObject()->className() << " at y " << f.y();
        EXPECT_EQ(c.w->parentWidget(), pane.get());
    }

    // The casts here and below go by position in the table: 0 is a label, 1 a plain field, 2 a
    // hint, 4 a secure field. Reordering the rows breaks them.
    auto *label = static_cast<QLabel *>(cases[0].w);
    EXPECT_TRUE(label->alignment() & Qt::AlignRight);
    EXPECT_EQ(label->textInteractionFlags(), Qt::NoTextInteraction);

    auto *plain = static_cast<QLineEdit *>(cases[1].w);
    EXPECT_EQ(plain->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(plain->placeholderText(), S("http://host:11434"));

    // A secure field never shows what it holds.
    auto *secure = static_cast<QLineEdit *>(cases[4].w);
    EXPECT_EQ(secure->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(secure->placeholderText().isEmpty());
    secure->setText(S("sk-secret"));
    // displayText is what is drawn, the mask characters, while text would still return the real
    // value.
    EXPECT_FALSE(secure->displayText().contains(S("sk")));

    // The hint is grey, readable but quieter than the labels.
    auto *hint = static_cast<QLabel *>(cases[2].w);
    const QColor grey = hint->palette().color(QPalette::WindowText);
    // Only the relation is checked, not a fixed shade: different from the label's colour, with red
    // and blue equal.
    EXPECT_NE(grey, label->palette().color(QPalette::WindowText));
    EXPECT_EQ(grey.red(), grey.blue());
}

TEST(QKPrefsLayout, TakesReportsOnTabClickElsewhereAndPick)
{
    QWidget window;
    window.resize(500, 200);
    // The order of creation is also the tab order, so Tab leads from a to b.
    QLineEdit *a = new QLineEdit(&window);
    QLineEdit *b = new QLineEdit(&window);
    auto *combo = new QComboBox(&window);
    combo->setEditable(true);
    combo->addItems({S("one"), S("two")});
    QStringList took;
    QKTakes(a, [&] { took << S("a:") + a->text(); });
    QKTakes(combo, [&] { took << S("combo:") + combo->currentText(); });
    // A null widget is accepted and ignored; the exact list compared after the Tab key would show
    // a stray report.
    QKTakes(nullptr, [&] { took << S("never"); });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    a->setFocus();
    QTest::keyClicks(a, S("typed"));
    QTest::keyClick(a, Qt::Key_Tab);
    EXPECT_EQ(took, QStringList{S("a:typed")});

    a->setFocus();
    // Giving the field focus from code does not select its text, so the typing is added to the
    // end: "typed" becomes "typed+more".
    QTest::keyClicks(a, S("+more"));
    QTest::mouseClick(b, Qt::LeftButton); // a click elsewhere also ends the editing
    // Changes nothing if the click has already moved the focus.
    b->setFocus();
    // value(1) gives an empty text when the second report is absent, so the check fails instead of
    // reading past the list.
    EXPECT_EQ(took.value(1), S("a:typed+more"));

    took.clear();
    combo->setFocus();
    // Selected first so that "three" replaces the current text instead of joining it.
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), S("three"));
    b->setFocus();
    EXPECT_EQ(took.value(0), S("combo:three"));
    // Leaving the box reports the typed text but does not add it to the choices.
    EXPECT_EQ(combo->count(), 2);
}

TEST(QKPreferences, SwapsPanesKeepingTheTopEdgeAndTellsTheDelegateInOrder)
{
    forgetRemembered();
    Fixture f;
    // Adding panes shows none of them; until the first show there is no current pane and the title
    // is the general one.
    EXPECT_TRUE(f.prefs->shown().isNull());
    EXPECT_EQ(f.prefs->identifiers(), (QStringList{S("Tall"), S("Middle"), S("Short")}));
    EXPECT_FALSE(f.window()->isVisible());
    EXPECT_EQ(f.window()->windowTitle(), S("Preferences"));

    f.showActive();
    EXPECT_EQ(f.prefs->shown(), S("Tall"));
    EXPECT_EQ(f.log.lines, (QStringList{S("will Tall"), S("did Tall")}));
    EXPECT_EQ(f.window()->windowTitle(), S("Tall pane"));
    EXPECT_TRUE(f.prefs->toolbarItem(S("Tall"))->isChecked());
    EXPECT_EQ(f.window()->centralWidget()->size(), QSize(500, 320));
    // The pane is remembered as soon as it is shown, not when the window closes.
    EXPECT_EQ(Defaults::string(S("Test pane")), S("Tall"));

    // 320 to 200 points: the window is 120 shorter, its top edge where it was.
    const QRect before = f.window()->frameGeometry();
    f.log.lines.clear();
    f.click(S("Middle"));
    EXPECT_EQ(f.prefs->shown(), S("Middle"));
    EXPECT_EQ(f.log.lines, (QStringList{S("will Middle"), S("did Middle")}));
    // The frame includes the title bar, so its top is the edge the user sees. Heights are compared
    // as a difference because the title bar and toolbar vary with the platform.
    const QRect after = f.window()->frameGeometry();
    EXPECT_EQ(after.top(), before.top());
    EXPECT_EQ(after.left(), before.left());
    EXPECT_EQ(after.width(), before.width());
    EXPECT_EQ(after.height(), before.height() - 120);
    EXPECT_EQ(f.window()->windowTitle(), S("Middle pane"));
    EXPECT_TRUE(f.prefs->toolbarItem(S("Middle"))->isChecked());
    EXPECT_FALSE(f.prefs->toolbarItem(S("Tall"))->isChecked());
    EXPECT_EQ(Defaults::string(S("Test pane")), S("Middle"));

    // The shown pane again, or a pane that does not exist: nothing at all.
    f.log.lines.clear();
    f.click(S("Middle"));
    f.prefs->showPane(S("Middle"));
    f.prefs->showPane(S("Nowhere"));
    EXPECT_TRUE(f.log.lines.isEmpty()) << f.log.lines.join(S(", ")).toStdString();
    EXPECT_EQ(f.window()->frameGeometry(), after);
    EXPECT_EQ(f.prefs->shown(), S("Middle"));
    // A click on a checkable item could switch it off; the shown pane's item has to stay marked.
    EXPECT_TRUE(f.prefs->toolbarItem(S("Middle"))->isChecked());

    f.click(S("Short"));
    EXPECT_EQ(f.window()->centralWidget()->size(), QSize(500, 168));
    // Compared with the frame from before the first swap, so a small drift on each swap would add
    // up and show.
    EXPECT_EQ(f.window()->frameGeometry().top(), before.top());
}

TEST(QKPreferences, AFieldLeftByClickingAToolbarItemReportsBeforeTheSwap)
{
    forgetRemembered();
    Fixture f;
    f.showActive();
    f.field->setFocus();
    QTest::keyClicks(f.field, S("gpu.lan"));
    f.log.lines.clear();
    // A QToolButton does not take focus from a click by default, so the field does not lose focus
    // by itself; the swap has to end the editing.
    f.click(S("Short"));
    // The field reports before "will", so a delegate acting on that call already finds the new
    // value.
    EXPECT_EQ(f.log.lines, (QStringList{S("took gpu.lan"), S("will Short"), S("did Short")}));
}

TEST(QKPreferences, ClosingEndsEditingTellsTheDelegateAndKeepsThePane)
{
    forgetRemembered();
    Fixture f;
    f.showActive();
    f.field->setFocus();
    QTest::keyClicks(f.field, S("x"));
    f.log.lines.clear();
    f.window()->close();
    EXPECT_EQ(f.log.lines, (QStringList{S("took x"), S("close")}));
    EXPECT_FALSE(f.window()->isVisible());

    // Showing the window again keeps the pane and its text. No pane is swapped in, so the delegate
    // hears nothing.
    f.log.lines.clear();
    f.showActive();
    EXPECT_EQ(f.prefs->shown(), S("Tall"));
    EXPECT_TRUE(f.log.lines.isEmpty());
    EXPECT_EQ(f.field->text(), S("x"));

    // The usual key closes it too.
    f.log.lines.clear();
    // The key depends on the platform, so the test asks Qt for the standard one.
    QTest::keySequence(f.window(), QKeySequence::Close);
    EXPECT_FALSE(f.window()->isVisible());
    EXPECT_EQ(f.log.lines.value(0), S("close"));
}

TEST(QKPreferences, TheFirstShowOpensTheRememberedPaneAtTheRememberedCorner)
{
    forgetRemembered();
    QPoint corner;
    {
        // The inner scope destroys the first window, so the later ones can learn the pane and
        // corner only from Defaults.
        Fixture f;
        f.showActive();
        f.click(S("Middle"));
        // Moved away from where it opened, so that returning to this corner cannot be mistaken for
        // the default placement.
        f.window()->move(f.window()->pos() + QPoint(37, 21));
        corner = f.window()->pos();
        // The move reaches the window through events, so the stored text may lag behind; this runs
        // the event loop until it matches. A corner at 100, 80 is stored as "{100, 80}".
        ASSERT_TRUE(pumpUntil([&] {
            return Defaults::string(S("Test at")) == S("{%1, %2}").arg(corner.x()).arg(corner.y());
        })) << Defaults::string(S("Test at")).toStdString();
        f.window()->close();
    }

    const struct {
        const char *name;
        const char *pane; // remembered pane; nullptr: keep what the first window left
        const char *at;   // remembered corner; nullptr: keep it
        bool ownerShowsFirst;
        const char *opens;
        // Whether the window must open exactly at the corner the first window left. A pane that is
        // gone does not cost the corner, and a bad corner does not cost the pane.
        bool atCorner;
    } cases[] = {
        {"as left", nullptr, nullptr, false, "Middle", true},
        {"a pane that is gone", "Removed", nullptr, false, "Tall", true},
        {"the owner picked a pane first", nullptr, nullptr, true, "Short", false},
        {"a corner that is not a point", nullptr, "{12 14}", false, "Middle", false},
        {"a corner on no screen", nullptr, "{-20000, -20000}", false, "Middle", false},
    };
    // Read once before the loop, because the windows opened in it write to the same keys. Each
    // round then sets both keys afresh and does not depend on the round before.
    const QString rememberedAt = Defaults::string(S("Test at"));
    for (const auto &c : cases) {
        Defaults::setString(S("Test pane"), c.pane ? S(c.pane) : S("Middle"));
        Defaults::setString(S("Test at"), c.at ? S(c.at) : rememberedAt);
        Fixture f;
        // A pane chosen before the first show wins over the remembered one, and show then leaves
        // the remembered corner alone too.
        if (c.ownerShowsFirst)
            f.prefs->showPane(S("Short"));
        f.prefs->show();
        EXPECT_EQ(f.prefs->shown(), S(c.opens)) << c.name;
        EXPECT_EQ(f.window()->pos() == corner, c.atCorner) << c.name << " at " << f.window()->pos().x()
                                                           << "," << f.window()->pos().y();
        if (!c.atCorner && !c.ownerShowsFirst) {
            // Centred on the screen instead.
            const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
            // The slack of 2 covers rounding: QRect's centre is a whole number, so a width of 500
            // starting at 0 has its centre at 249.
            EXPECT_LE(qAbs(f.window()->geometry().center().x() - screen.center().x()), 2) << c.name;
        }
        f.window()->close();
    }
}

TEST(QKPrefsPicture, LoadsBothScalesAndNothingForAMissingPicture)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The colour tells the files apart later: red is the 32-pixel drawing, blue the 64-pixel one
    // for scale 2.
    for (int scale : {1, 2}) {
        QImage image(32 * scale, 32 * scale, QImage::Format_ARGB32);
        image.fill(scale == 1 ? Qt::red : Qt::blue);
        const QString file = scale == 1 ? S("prefs-sample.png") : S("prefs-sample@2x.png");
        ASSERT_TRUE(image.save(dir.filePath(file)));
    }
    // The second folder does not exist, so the pictures can be found only in the first.
    qkSetResourceFolders(dir.path(), dir.filePath(S("not-installed")));

    // The caller gives the bare name; the "prefs-" in front, the "@2x" and the ending are added by
    // the lookup.
    const QIcon icon = QKPrefsPicture(S("sample"));
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_TRUE(sizes.contains(QSize(64, 64)));
    // A screen of scale 2 gets the drawing made for it, not the small one blown up.
    const QImage sharp = icon.pixmap(QSize(32, 32), 2.0).toImage();
    // The size asked for is in points: 32 at a ratio of 2 makes 64 pixels.
    EXPECT_EQ(sharp.size(), QSize(64, 64));
    EXPECT_EQ(QColor(sharp.pixel(10, 10)), QColor(Qt::blue));
    EXPECT_EQ(QColor(icon.pixmap(QSize(32, 32), 1.0).toImage().pixel(10, 10)), QColor(Qt::red));

    EXPECT_TRUE(QKPrefsPicture(S("absent")).isNull());

    // A pane whose picture is missing still gets its item, without an image.
    QKPreferences prefs(S("Pictures"));
    prefs.addPane(QKPrefsPane(100), S("A"), S("A"), S("absent"));
    prefs.addPane(QKPrefsPane(100), S("B"), S("B"), S("sample"));
    EXPECT_TRUE(prefs.toolbarItem(S("A"))->icon().isNull());
    EXPECT_FALSE(prefs.toolbarItem(S("B"))->icon().isNull());
    EXPECT_EQ(prefs.toolbarItem(S("A"))->text(), S("A"));
    // The toolbar's object name is built from the window's name, here "Pictures".
    EXPECT_EQ(prefs.window()->findChild<QToolBar *>()->objectName(), S("Pictures tabs"));
}
