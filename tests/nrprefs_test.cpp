// The preference panes as a user meets them: typing, Tab, clicks on the toolbar and the
// buttons, against the scripted model server and desk daemon, with the secrets in a real
// keyring (nrprefs_test.wrap). Screenshots of every pane go to build/screenshots/.
#include "Defaults.h"
#include "Keychain.h"
#include "NRIxo.h"
#include "NROllama.h"
#include "NRPrefs.h"
#include "NRSourceText.h"
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "NRWindow.h"
#include "NRWindowSeam.h"
#include "QKNotificationCenter.h"
#include "QKSpinner.h"
#include "dark_palette.h"
#include "desk_control.h"
#include "model_fixture.h"
#include "testsupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolBar>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// GoogleTest finds this overload through the argument's namespace. QString lives in the global
// one, so this stays outside the anonymous namespace below; a failed comparison then prints the
// text itself.
void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Literals are read as UTF-8, which the ellipsis in the List test relies on. S("") is empty but
// not null, and the two matter where a test asks isNull().
QString S(const char *s) { return QString::fromUtf8(s); }

// The daemon is one process shared by the whole suite, so its state outlives a test and SetUp()
// has to put it back.
ChildProcess *desk = nullptr;
// Stays -1 until the daemon has started; SetUp() refuses to run a test unless it is above zero.
int deskPort = -1;

// Just the exact value 1 selects the real keyring. Otherwise secrets go to the memory backend, and
// the test that looks for them on disk skips itself.
bool realKeyring() { return qgetenv("OSTREL_TEST_KEYRING") == "1"; }

// Fixture for the panes. The model server and the desk daemon live as long as the suite; the
// settings objects, the store and the panes are built per test by make(), which a test calls after
// preparing Defaults, folder or keyring. The panes get raw pointers to ollama and store, so prefs
// must go before those two: it is declared last, and TearDown() and the tests that rebuild reset
// it first.
class PrefsTest : public ModelServerSuite<> {
protected:
    static void SetUpTestSuite()
    {
        // Has to come before SetUp() first touches the Keychain, or its removals would reach the
        // user's own keyring.
        if (!realKeyring())
            Keychain::useMemoryBackend();
        ModelServerSuite::SetUpTestSuite();
        desk = new ChildProcess();
        deskPort = startPythonPeer(*desk, S("desk_daemon.py"), {});
    }
    static void TearDownTestSuite()
    {
        ModelServerSuite::TearDownTestSuite();
        delete desk;
        desk = nullptr;
    }

    void SetUp() override
    {
        ModelServerSuite::SetUp();
        ASSERT_GT(deskPort, 0);
        deskControl(deskPort, R"({"op":"reset"})");
        deskControl(deskPort, R"({"op":"token","token":null})");
        // Stored settings survive from one test to the next. A remembered pane or address left by
        // an earlier test would change which pane opens first.
        for (const char *k : {"OllamaURL", "OllamaModel", "OllamaEffort", "IxoURL", "Preferences pane",
                              "Preferences at"})
            Defaults::remove(S(k));
        Keychain::remove(NROllama::keychainService, NROllama::keychainAccount);
        Keychain::remove(S("Ostrel Scrivet"), S("ixo token"));
        ASSERT_TRUE(appDir.isValid());
    }
    void TearDown() override
    {
        prefs.reset();
        // The store is null here if a test did not call make() or, like the restart test, has
        // already reset it. The predicate stays false, so the event loop runs for the full limit.
        if (store)
            pumpUntil([] { return false; }, 0.05); // let completions of this test's jobs run
        store.reset();
        // The marks test registers under this fixture's address with a lambda that refers to one
        // of its locals, so the registration must not outlive the test.
        QKNotificationCenter::removeObserver(this);
    }

    // The settings objects, then the panes over them; the store starts in local mode unless
    // a desk address is set first.
    void make(const QString &ollamaBase = QString(), const QString &deskBase = QString())
    {
        ollama = std::make_unique<NROllama>();
        ollama->setBase(ollamaBase);
        ixo = std::make_shared<NRIxo>(true);
        ixo->setBase(deskBase);
        // An empty folder means the temporary directory. The restart test sets one per case, so
        // that a second store can open the same files later.
        store = std::make_unique<NRStore>(NRStore::Options{folder.isEmpty() ? appDir.path() : folder, ixo});
        store->start();
        NRPrefs::Sources sources;
        sources.ollama = ollama.get();
        sources.ixo = ixo;
        sources.store = store.get();
        // Empty unless the test assigned it before make(); it is copied here, so a later
        // assignment has no effect on these panes.
        sources.keyring = keyring;
        prefs = std::make_unique<NRPrefs>([this] { ++hookCalls; }, sources);
    }
    void showActive()
    {
        // Waiting for activation matters because QApplication::focusWidget() gives null while no
        // window of the program is active, and many tests compare it.
        prefs->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    }

    QMainWindow *window() const { return prefs->preferences()->window(); }
    template <class T>
    T *control(const char *name) const
    {
        // Searches by object name and type through the whole window, so controls on panes that are
        // not showing are found too. The check is an EXPECT because ASSERT macros cannot be used
        // in a function that returns a value.
        T *c = window()->findChild<T *>(S(name));
        EXPECT_NE(c, nullptr) << name;
        return c;
    }
    QLineEdit *field(const char *name) const { return control<QLineEdit>(name); }
    QString result(const char *name) const { return control<QLabel>(name)->text(); }
    void clickToolbar(const QString &ident)
    {
        // The click goes to the button the toolbar made for the action, not to the action itself,
        // so it moves focus and switches panes as a real click does.
        QWidget *b = window()->findChild<QToolBar *>()->widgetForAction(prefs->preferences()->toolbarItem(ident));
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Replaces the text of a field the way a user does, then leaves it with Tab.
    void retype(QLineEdit *f, const QString &text)
    {
        // Ctrl+A and Delete empty the field first, so an empty text simply leaves it cleared. The
        // final Tab matters most: the panes hand a field over when it is left, not while it is
        // typed in.
        f->setFocus();
        QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(f, Qt::Key_Delete);
        QTest::keyClicks(f, text);
        QTest::keyClick(f, Qt::Key_Tab);
    }
    // Clicks a button and waits for its job's completion, which enables it again.
    bool clickAndWait(const char *button, const char *resultLine)
    {
        QPushButton *b = control<QPushButton>(button);
        QTest::mouseClick(b, Qt::LeftButton);
        // A running job shows a line ending in an ellipsis, such as "Asking for the models…", so
        // both the enabled button and a final line are required. If nothing has to be asked, both
        // hold at once and the wait ends immediately.
        return pumpUntil([&] { return b->isEnabled() && !result(resultLine).endsWith(QChar(0x2026)); }, 20);
    }

    QTemporaryDir appDir;
    QString folder; // the program's folder when not appDir
    std::function<bool()> keyring;
    std::unique_ptr<NROllama> ollama;
    std::shared_ptr<NRIxo> ixo;
    std::unique_ptr<NRStore> store;
    std::unique_ptr<NRPrefs> prefs;
    // Counts the calls the panes make to tell the application of a change. Tests mostly compare it
    // with a value taken just before the action, since moving the focus or switching panes may add
    // calls.
    int hookCalls = 0;
};

// Every file under dir whose bytes hold secret.
QStringList filesHolding(const QString &dir, const QString &secret)
{
    QStringList out;
    // Hidden files are included because settings may lie in dot files. Without the flag, a secret
    // there would go unnoticed and the test would pass for the wrong reason.
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(secret.toUtf8()))
            out << f.fileName();
    }
    return out;
}

// The labels under root whose text needs more lines than their frame holds.
QStringList clippedLabels(QWidget *root)
{
    QStringList out;
    for (QLabel *l : root->findChildren<QLabel *>()) {
        // heightForWidth() gives the height the text needs when wrapped at the label's present
        // width. If that is 34 and the label is 17 high, the second line is cut off and the text
        // is reported.
        if (!l->text().isEmpty() && l->heightForWidth(l->width()) > l->height())
            out << l->text();
    }
    return out;
}

} // namespace

TEST_F(PrefsTest, FirstOpeningWithoutAnAddressAsksForOneOnTheModelPane)
{
    // Desk is remembered on purpose: opening on Model then proves that a missing address outranks
    // the remembered pane.
    Defaults::setString(S("Preferences pane"), S("Desk"));
    make();
    // Before the first show the controls hand nothing over.
    prefs->applyModel();
    prefs->applyDesk();
    EXPECT_EQ(hookCalls, 0);
    EXPECT_TRUE(ollama->base().isNull());

    showActive();
    EXPECT_EQ(prefs->preferences()->shown(), S("Model"));
    EXPECT_EQ(window()->windowTitle(), S("Model"));
    EXPECT_EQ(result("modelResult"), S("Enter your Ollama's address to begin."));
    EXPECT_EQ(QApplication::focusWidget(), field("ollama"));
    EXPECT_TRUE(field("ollama")->placeholderText().contains(S("https://ollama.com")));
    EXPECT_TRUE(field("ollama")->placeholderText().contains(S(":11434 or ")));
}

TEST_F(PrefsTest, WithAnAddressTheRememberedPaneOpensFilledAndFocused)
{
    Defaults::setString(S("Preferences pane"), S("Desk"));
    make(server->url(), S("127.0.0.1:%1").arg(deskPort));
    ollama->setModel(S("qwen3:8b"));
    ollama->setEffort(S("off"));
    ollama->setKey(S("sk-stored"));
    ixo->setToken(S("tok-stored"));
    showActive();
    EXPECT_EQ(prefs->preferences()->shown(), S("Desk"));
    // The pane's identifier is "Desk" but its title is "ixo Desk". Toolbar lookups use the
    // identifier, so changing the title must not change that.
    EXPECT_EQ(window()->windowTitle(), S("ixo Desk"));
    EXPECT_EQ(QApplication::focusWidget(), field("ixo"));
    EXPECT_EQ(field("ixo")->text(), S("http://127.0.0.1:%1").arg(deskPort));
    EXPECT_EQ(field("ollama")->text(), server->url());
    EXPECT_EQ(control<QComboBox>("model")->currentText(), S("qwen3:8b"));
    // Effort is stored as the value "off" and shown as the label "Off"; the two come from
    // different fields of NREfforts.
    EXPECT_EQ(control<QComboBox>("effort")->currentText(), S("Off"));
    EXPECT_TRUE(result("modelResult").isEmpty());
    EXPECT_TRUE(control<QCheckBox>("marks")->isChecked());

    // The secrets are there to be changed, but never readable on the screen.
    for (const auto &[name, secret] : {std::pair{"key", S("sk-stored")}, std::pair{"token", S("tok-stored")}}) {
        QLineEdit *f = field(name);
        EXPECT_EQ(f->echoMode(), QLineEdit::Password) << name;
        EXPECT_EQ(f->text(), secret) << name;
        // text() still returns the secret, so displayText(), what the field draws, is what counts.
        // Even the first three characters, "sk-" or "tok", must not appear in it.
        EXPECT_FALSE(f->displayText().contains(secret.left(3))) << name;
    }

    // The thinking menu lists every level in order.
    QComboBox *effort = control<QComboBox>("effort");
    // Fatal, because the loop below uses the menu's index as an index into NREfforts; a menu of
    // another length would make the comparison meaningless.
    ASSERT_EQ(effort->count(), NREffortCount);
    for (int i = 0; i < NREffortCount; ++i)
        EXPECT_EQ(effort->itemText(i), S(NREfforts[i].label));

    // Switching panes focuses each pane's first control.
    clickToolbar(S("Scrivet"));
    EXPECT_EQ(QApplication::focusWidget(), control<QTextEdit>("prompt"));
    clickToolbar(S("Model"));
    EXPECT_EQ(QApplication::focusWidget(), field("ollama"));
}

TEST_F(PrefsTest, LeavingTheAddressStoresAndShowsItNormalisedAndTellsTheApplication)
{
    make();
    showActive();
    const QString port = QString::number(server->port());
    const struct {
        QString typed;
        QString shown; // empty: cleared
    } cases[] = {
        {S("127.0.0.1:") + port, S("http://127.0.0.1:") + port},
        {S("  127.0.0.1:") + port + S("// "), S("http://127.0.0.1:") + port},
        {S("ollama.com"), S("https://ollama.com")},
        {S("https://gpu.lan:11434/"), S("https://gpu.lan:11434")},
        {S("   "), S("")},
    };
    for (const auto &c : cases) {
        // Focus moves here before the count is taken, so that anything handed over by leaving the
        // previous control is not charged to this case.
        field("ollama")->setFocus();
        const int calls = hookCalls;
        retype(field("ollama"), c.typed);
        EXPECT_EQ(field("ollama")->text(), c.shown) << c.typed.toStdString();
        EXPECT_EQ(ollama->base(), c.shown.isEmpty() ? QString() : c.shown) << c.typed.toStdString();
        EXPECT_EQ(Defaults::string(S("OllamaURL")), c.shown.isEmpty() ? QString() : c.shown);
        // One call for each address left, even when nothing changed: the second case normalises to
        // the same address as the first and still counts.
        EXPECT_EQ(hookCalls, calls + 1) << c.typed.toStdString();
    }
    const int calls = hookCalls;

    // Picking a thinking level and typing a model hand them over too.
    QComboBox *effort = control<QComboBox>("effort");
    effort->setFocus();
    QTest::keyClick(effort, Qt::Key_Down);
    EXPECT_EQ(ollama->effort(), S(NREfforts[effort->currentIndex()].value));
    EXPECT_GT(hookCalls, calls);
    QComboBox *model = control<QComboBox>("model");
    model->setFocus();
    // The spaces around the name are typed deliberately: they must be gone from the stored model
    // once Tab leaves the box.
    QTest::keyClicks(model->lineEdit(), S("  gemma3:4b "));
    QTest::keyClick(model->lineEdit(), Qt::Key_Tab);
    EXPECT_EQ(ollama->model(), S("gemma3:4b"));
}

TEST_F(PrefsTest, ListFillsTheModelMenu)
{
    // The expected lines show how a failure is worded: the server's "out of memory" becomes "Out
    // of memory.", with a capital and a full stop, while a refused key gives the same advice
    // whether or not the server sent a reason.
    const struct {
        const char *name;
        const char *scenario;
        const char *typed;            // the model box before List
        QStringList items;            // nullptr-free expected menu
        const char *box;              // the model box afterwards
        const char *said;
    } cases[] = {
        {"several", R"({"models":["qwen3:8b","Gemma3:12b","llama3.2:3b"]})", "", {S("Gemma3:12b"), S("llama3.2:3b"), S("qwen3:8b")},
         "Gemma3:12b", "3 models; Gemma3:12b is in use. Another can be picked from the menu."},
        {"several, one typed", R"({"models":["b:1","a:1"]})", "mine:7b", {S("a:1"), S("b:1")}, "mine:7b",
         "2 models. Pick one from the menu."},
        {"one", R"({"models":["llama3.2:3b"]})", "", {S("llama3.2:3b")}, "llama3.2:3b", "1 model: llama3.2:3b, now in use."},
        {"none", R"({"models":[]})", "", {}, "", "The server has no models. Add one there, then list again."},
        {"a failing server", R"({"override":{"/api/tags":{"status":500,"body":"{\"error\":\"out of memory\"}"}}})", "", {},
         "", "Out of memory."},
        {"a key wanted", R"({"key":"sk-needed"})", "", {}, "", "The server wants an API key: enter it in Edit > Preferences."},
        {"a key wanted, no reason given", R"({"override":{"/api/tags":{"status":401,"body":""}}})", "", {}, "",
         "The server wants an API key: enter it in Edit > Preferences."},
    };
    make(server->url());
    showActive();
    for (const auto &c : cases) {
        // The cases share one server and one window, so a key or an override set for one case must
        // not reach the next.
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(c.scenario));
        QComboBox *model = control<QComboBox>("model");
        // The menu, the box and the stored model are all set, since the final checks compare each
        // of them and the previous case may have left a name behind.
        model->clear();
        model->setEditText(S(c.typed));
        ollama->setModel(S(c.typed));
        // Nothing is being edited, so List itself hands nothing over.
        window()->setFocus();
        const int before = hookCalls;

        QPushButton *list = control<QPushButton>("list");
        QTest::mouseClick(list, Qt::LeftButton);
        // These checks run before the event loop does, so the answer cannot have been handled yet:
        // the click itself must disable the button, start the spinner and set the line.
        EXPECT_FALSE(list->isEnabled()) << c.name;
        EXPECT_TRUE(control<QKSpinner>("modelSpinner")->isSpinning()) << c.name;
        EXPECT_EQ(result("modelResult"), S("Asking for the models\u2026")) << c.name;
        ASSERT_TRUE(pumpUntil([&] { return list->isEnabled(); }, 20)) << c.name;
        EXPECT_FALSE(control<QKSpinner>("modelSpinner")->isSpinning()) << c.name;

        QStringList items;
        for (int i = 0; i < model->count(); ++i)
            items << model->itemText(i);
        // The menu is sorted, not in the server's order: "b:1", "a:1" is listed as "a:1", "b:1".
        // The first entry goes into an empty box, but a typed name such as "mine:7b" stays even if
        // the server does not have it.
        EXPECT_EQ(items, c.items) << c.name;
        EXPECT_EQ(model->currentText(), S(c.box)) << c.name;
        EXPECT_EQ(result("modelResult"), S(c.said)) << c.name;
        // A name put into the empty box is stored at once, and the application told.
        const bool putIn = !*c.typed && !c.items.isEmpty();
        EXPECT_EQ(hookCalls - before, putIn ? 1 : 0) << c.name;
        EXPECT_EQ(ollama->model(), *c.box ? S(c.box) : QString()) << c.name;
    }
}

TEST_F(PrefsTest, ADoubleClickOnListAsksOnce)
{
    make(server->url());
    showActive();
    QPushButton *list = control<QPushButton>("list");
    // The double click and the extra click arrive without the event loop running in between. The
    // first press and release disable the button, so the rest must not start another request.
    QTest::mouseDClick(list, Qt::LeftButton);
    QTest::mouseClick(list, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return list->isEnabled(); }, 20));
    int tags = 0;
    for (const ModelRequest &r : server->requests())
        tags += r.path == S("/api/tags");
    EXPECT_EQ(tags, 1);
    EXPECT_EQ(result("modelResult"), S("3 models; Gemma3:12b is in use. Another can be picked from the menu."));
}

TEST_F(PrefsTest, CheckSaysWhatTheServerSaidAsASentence)
{
    // Must live until the loop ends: the case "nobody listening" depends on connections to its
    // port being refused.
    RefusingPort refusing;
    const QString nobody = S("http://127.0.0.1:%1").arg(refusing.port());
    const struct {
        const char *name;
        QString base;
        const char *model;
        const char *scenario;
        QString starts;
        QString is; // empty: only check the start and the final stop
    } cases[] = {
        {"no address", QString(), "qwen3:8b", "{}", S("An Ollama address is needed."), S("An Ollama address is needed.")},
        {"all well", server->url(), "qwen3:8b", "{}", S("Ollama"), S("Ollama answers, and has the model.")},
        {"no such model", server->url(), "mistral:7b", "{}", S("The server answers, but has no model named mistral:7b"),
         S("The server answers, but has no model named mistral:7b (ollama pull mistral:7b).")},
        {"nobody listening", nobody, "qwen3:8b", "{}", S("Cannot connect to 127.0.0.1"), QString()},
        {"no models", server->url(), "qwen3:8b", R"({"models":[]})", S("The server has no models."), S("The server has no models.")},
    };
    make(server->url());
    showActive();
    for (const auto &c : cases) {
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(c.scenario));
        // Set from the program, not typed, yet the expected sentences name this model, so Check
        // has to use what the box holds at the click.
        control<QComboBox>("model")->setEditText(S(c.model));
        retype(field("ollama"), c.base);
        ASSERT_TRUE(clickAndWait("checkModel", "modelResult")) << c.name;
        const QString said = result("modelResult");
        EXPECT_TRUE(said.startsWith(c.starts)) << c.name << ": " << said.toStdString();
        EXPECT_TRUE(said.endsWith(QLatin1Char('.'))) << c.name << ": " << said.toStdString();
        if (!c.is.isEmpty()) {
            EXPECT_EQ(said, c.is) << c.name;
        }
        EXPECT_FALSE(control<QKSpinner>("modelSpinner")->isSpinning()) << c.name;
    }
}

TEST_F(PrefsTest, TheDeskAddressRestartsTheStoreAndTheTokenAloneDoesNot)
{
    // Written in the normalised form, so it can be compared directly with what the field shows
    // after a differently typed address.
    const QString deskUrl = S("http://127.0.0.1:%1").arg(deskPort);
    make(server->url(), deskUrl);
    ASSERT_FALSE(store->isLocal());
    showActive();
    clickToolbar(S("Desk"));
    ASSERT_EQ(QApplication::focusWidget(), field("ixo"));

    // Only the token: the store carries on as it was.
    int64_t loads = NRStoreSeam::loadsAsked(*store);
    retype(field("token"), S("tok-1"));
    EXPECT_EQ(ixo->token(), S("tok-1"));
    EXPECT_EQ(NRStoreSeam::loadsAsked(*store), loads);
    EXPECT_FALSE(store->isLocal());

    // The same address typed differently is no change either.
    retype(field("ixo"), S("127.0.0.1:%1/").arg(deskPort));
    EXPECT_EQ(field("ixo")->text(), deskUrl);
    EXPECT_EQ(NRStoreSeam::loadsAsked(*store), loads);

    // Cleared: local mode, and the default is gone.
    retype(field("ixo"), S(""));
    EXPECT_TRUE(store->isLocal());
    EXPECT_TRUE(ixo->base().isNull());
    // The setting has to be removed, not stored as an empty string, which would still be a valid
    // value.
    EXPECT_FALSE(Defaults::value(S("IxoURL")).isValid());

    // Set again: back to the desk, with a load of its drafts.
    loads = NRStoreSeam::loadsAsked(*store);
    retype(field("ixo"), S("127.0.0.1:%1").arg(deskPort));
    EXPECT_FALSE(store->isLocal());
    EXPECT_EQ(NRStoreSeam::loadsAsked(*store), loads + 1);
    EXPECT_EQ(field("ixo")->text(), deskUrl);
}

TEST_F(PrefsTest, ChangingTheDeskAddressKeepsEveryEditAcrossARestart)
{
    const QString deskUrl = S("http://127.0.0.1:%1").arg(deskPort);
    // A desk that does not answer: what it was sent never leaves this computer.
    const QString silent = S("http://127.0.0.1:%1").arg(freeLoopbackPort());
    struct Case {
        const char *name;
        QString from, to; // desk addresses; empty: none
    };
    const Case cases[] = {
        {"the address cleared", deskUrl, QString()},
        {"another desk", deskUrl, silent},
        {"a desk where there was none", QString(), silent},
        {"back from a silent desk", silent, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        deskControl(deskPort, R"({"op":"reset"})");
        // A folder per case keeps the words saved by one case from satisfying the checks of
        // another.
        folder = appDir.path() + QLatin1Char('/') + S(c.name);
        // Words kept from an earlier local session, which the switch must not overwrite.
        {
            // The inner scope ends this store before make() opens another on the same folder, so
            // two stores do not hold the same files at once.
            NRStore before(NRStore::Options{folder, std::make_shared<NRIxo>(false)});
            before.start();
            before.setText(S("Kept from before"), before.newDraft());
        }
        make(server->url(), c.from);
        // Only the answering desk is waited for. The silent one would run into the limit, and with
        // no address there is no desk to load from.
        if (!c.from.isEmpty() && c.from == deskUrl) {
            ASSERT_TRUE(pumpUntil([&] { return store->isLoaded(); }, 10.0));
        }
        // This local hides the fixture's window() for the rest of the loop body; showActive() and
        // field() still reach the preference window through the member.
        auto window = std::make_unique<NRWindow>(store.get(), nullptr);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window->window()));
        // Before a desk first answers there is no new draft to be had: the words go to the
        // end of the draft shown.
        window->newDraft();
        const QString typed = S("Typed while ") + S(c.name);
        // Built from whatever the pane shows plus the typed words, so it holds for an empty new
        // draft and for words added to an existing one. Ctrl+End below puts the insertion point
        // where this expects it.
        const QString shown = NRWindowSeam::source(*window).text() + typed;
        QTest::keyClick(NRWindowSeam::src(*window), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(NRWindowSeam::src(*window), typed);
        ASSERT_EQ(NRWindowSeam::source(*window).text(), shown);

        showActive();
        clickToolbar(S("Desk"));
        retype(field("ixo"), c.to);
        ASSERT_EQ(store->isLocal(), c.to.isEmpty());
        EXPECT_EQ(NRWindowSeam::source(*window).text(), shown);

        // Quit and start again in the new mode.
        window.reset();
        // The editor window and the panes both point to the store, so they go first and the store
        // last. It must be gone before the restarted store reads the folder.
        prefs.reset();
        store.reset();
        // A new settings object and store are used, so nothing held in memory can stand in for
        // what was saved.
        auto again = std::make_shared<NRIxo>(false);
        again->setBase(c.to);
        NRStore restarted(NRStore::Options{folder, again});
        restarted.start();
        QStringList texts;
        // The event loop has not run since start(), so these drafts come from the folder and not
        // from a desk's later answer.
        for (const QKDictRef &d : restarted.drafts())
            texts << d->qkString(S("text"));
        // The edited draft must be there as a whole, whereas the earlier words need only occur
        // somewhere: the typed text may have been added to that very draft.
        EXPECT_TRUE(texts.contains(shown)) << qPrintable(texts.join(S(" | ")));
        EXPECT_TRUE(texts.join(S(" | ")).contains(S("Kept from before"))) << qPrintable(texts.join(S(" | ")));
    }
}

TEST_F(PrefsTest, DeskCheckSaysWhetherIxoTakesUs)
{
    const struct {
        const char *name;
        const char *address; // %1: the daemon's port
        const char *daemonToken;
        const char *ourToken;
        const char *said;
    } cases[] = {
        {"no address", "", nullptr, "", "No desk: the drafts stay on this computer."},
        {"all well", "127.0.0.1:%1", nullptr, "", "ixo answers."},
        {"a token wanted", "127.0.0.1:%1", "right", "", "The daemon wants a token."},
        {"the wrong token", "127.0.0.1:%1", "right", "wrong", "The daemon does not take this token."},
        {"the right token", "127.0.0.1:%1", "right", "right", "ixo answers."},
    };
    make(server->url());
    showActive();
    clickToolbar(S("Desk"));
    // The result depends on both tokens: "right" against an empty field means a token is wanted,
    // against "wrong" that it is not taken, and against "right" that ixo answers. A null
    // daemonToken makes the daemon ask for none.
    for (const auto &c : cases) {
        deskControl(deskPort, c.daemonToken ? S(R"({"op":"token","token":"%1"})").arg(S(c.daemonToken)).toUtf8()
                                            : QByteArray(R"({"op":"token","token":null})"));
        retype(field("token"), S(c.ourToken));
        retype(field("ixo"), *c.address ? S(c.address).arg(deskPort) : QString());
        ASSERT_TRUE(clickAndWait("checkDesk", "deskResult")) << c.name;
        EXPECT_EQ(result("deskResult"), S(c.said)) << c.name;
    }
}

TEST_F(PrefsTest, CustomInstructionsAreStoredOnLeavingThePaneOrClosing)
{
    make(server->url());
    showActive();
    const struct {
        const char *name;
        const char *typed;
        bool byClosing;
    } cases[] = {
        {"switching pane", "I prefer writing in lowercase.", false},
        {"closing", "Keep British spelling.", true},
    };
    for (const auto &c : cases) {
        clickToolbar(S("Scrivet"));
        QTextEdit *prompt = control<QTextEdit>("prompt");
        ASSERT_EQ(QApplication::focusWidget(), prompt);
        // Selecting the old text makes the typing replace it; otherwise the second case would add
        // to the instructions of the first.
        prompt->selectAll();
        QTest::keyClicks(prompt, S(c.typed));
        EXPECT_NE(store->prompt(), S(c.typed)) << c.name; // not while typing
        if (c.byClosing) {
            window()->close();
        } else {
            clickToolbar(S("Desk"));
        }
        EXPECT_EQ(store->prompt(), S(c.typed)) << c.name;
        // No desk address was given, so the store is in local mode and writes under its own
        // folder. The file is read without waiting, so it must be written by the time the pane is
        // left.
        QFile config(QDir(appDir.path()).filePath(S("local/config.json")));
        ASSERT_TRUE(config.open(QIODevice::ReadOnly)) << c.name;
        EXPECT_TRUE(config.readAll().contains(QByteArray(c.typed))) << c.name;
        // The closing case hides the window, so it is shown again before the next round clicks the
        // toolbar.
        showActive();
    }
}

TEST_F(PrefsTest, TheMarksSwitchIsStoredAndAnnouncedWithoutARecheck)
{
    make(server->url());
    showActive();
    int announced = 0;
    QKNotificationCenter::observe(NRConfigChangedNotification, this, [&](const QString &) { ++announced; });
    clickToolbar(S("Scrivet"));
    // Taken after the pane switch, so that only calls caused by the checkbox could change it. The
    // marks affect display alone, so the hook must stay silent while the notification is sent once
    // per click.
    const int calls = hookCalls;
    QCheckBox *marks = control<QCheckBox>("marks");
    ASSERT_TRUE(marks->isChecked());
    QTest::mouseClick(marks, Qt::LeftButton);
    EXPECT_FALSE(store->marks());
    EXPECT_EQ(announced, 1);
    QTest::mouseClick(marks, Qt::LeftButton);
    EXPECT_TRUE(store->marks());
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(hookCalls, calls);
}

TEST_F(PrefsTest, SecretsGoToTheKeyringAndNeverIntoAFile)
{
    if (!realKeyring())
        GTEST_SKIP() << "needs the private keyring of nrprefs_test.wrap";
    make(server->url(), S("127.0.0.1:%1").arg(deskPort));
    showActive();
    const QString apiKey = S("sk-7c1e-never-in-a-file");
    const QString apiToken = S("tok-93ab-never-in-a-file");
    retype(field("key"), apiKey);
    clickToolbar(S("Desk"));
    retype(field("token"), apiToken);
    window()->close();
    // Settings may still be waiting in memory; without this the search below could read a file
    // that does not yet hold them.
    Defaults::sync();

    EXPECT_EQ(Keychain::find(NROllama::keychainService, NROllama::keychainAccount), apiKey);
    EXPECT_EQ(Keychain::find(S("Ostrel Scrivet"), S("ixo token")), apiToken);
    EXPECT_EQ(ollama->key(), apiKey);
    EXPECT_EQ(ixo->token(), apiToken);
    EXPECT_TRUE(prefs->keepsSecrets());

    const QString settingsFile = QSettings(S("Ostrel"), S("Ostrel Scrivet")).fileName();
    // Guards the search: if the path were wrong, finding no secret there would prove nothing.
    ASSERT_TRUE(QFile::exists(settingsFile));
    for (const QString &secret : {apiKey, apiToken}) {
        EXPECT_EQ(filesHolding(QFileInfo(settingsFile).absolutePath(), secret), QStringList()) << secret.toStdString();
        EXPECT_EQ(filesHolding(appDir.path(), secret), QStringList()) << secret.toStdString();
    }

    // Cleared fields remove them from the keyring.
    showActive();
    retype(field("token"), S(""));
    clickToolbar(S("Model"));
    retype(field("key"), S(""));
    // The entry must be gone, which find() reports as a null string, not kept with an empty
    // secret.
    EXPECT_TRUE(Keychain::find(NROllama::keychainService, NROllama::keychainAccount).isNull());
    EXPECT_TRUE(Keychain::find(S("Ostrel Scrivet"), S("ixo token")).isNull());
}

TEST_F(PrefsTest, WithoutAKeyringThePanesSaySecretsLastUntilQuit)
{
    keyring = [] { return false; };
    make(server->url());
    showActive();
    // The panes learn the answer about the keyring some time after opening, so the hints are read
    // only once keepsSecrets() has changed.
    ASSERT_TRUE(pumpUntil([&] { return !prefs->keepsSecrets(); }));
    QStringList hints;
    for (QLabel *l : window()->findChildren<QLabel *>())
        hints << l->text();
    // filter() keeps the labels that contain the sentence: there must be two, one for each secret,
    // the API key and the desk token.
    EXPECT_EQ(hints.filter(S("No keyring: kept until you quit.")).size(), 2) << hints.join(S(" | ")).toStdString();
    EXPECT_TRUE(hints.filter(S("kept in your keychain")).isEmpty());
    // The replacement hint may wrap differently from the usual one, so it must be shown to fit its
    // label as well.
    EXPECT_EQ(clippedLabels(window()), QStringList());
}

// Each pane as drawn, light and dark, at the scale this run has (the 2x run is its own ctest
// entry): build/screenshots/prefs-<pane>[@2x][-dark].png.
TEST_F(PrefsTest, Screenshots)
{
    const QString dir = S(OSTREL_BINARY_DIR) + S("/screenshots");
    ASSERT_TRUE(QDir().mkpath(dir));
    // The palette belongs to the application, not the fixture, so it is kept here and put back at
    // the end; later tests would otherwise run dark.
    const QPalette light = QApplication::palette();
    const QPalette dark = darkPalette();
    const QString scale = qApp->devicePixelRatio() > 1.5 ? S("@2x") : S("");

    for (const bool isDark : {false, true}) {
        // Set before make(), so that the panes are built under the palette they are drawn with.
        QApplication::setPalette(isDark ? dark : light);
        make(server->url(), S("127.0.0.1:%1").arg(deskPort));
        ollama->setModel(S("qwen3:8b"));
        ollama->setKey(S("sk-shown-masked"));
        showActive();
        // The pictures should show a filled model menu and a finished result line, not a spinner,
        // hence the wait; the Desk pane gets the same below.
        ASSERT_TRUE(clickAndWait("list", "modelResult"));
        for (const char *pane : {"Model", "Desk", "Scrivet"}) {
            clickToolbar(S(pane));
            if (S(pane) == S("Desk")) {
                ASSERT_TRUE(clickAndWait("checkDesk", "deskResult"));
            }
            if (S(pane) == S("Scrivet"))
                QTest::keyClicks(control<QTextEdit>("prompt"), S("I prefer writing in lowercase."));
            // For the Desk pane in the dark round at double scale this gives
            // prefs-desk@2x-dark.png.
            const QString file = dir + S("/prefs-") + S(pane).toLower() + scale + (isDark ? S("-dark") : S("")) + S(".png");
            EXPECT_EQ(clippedLabels(window()), QStringList()) << pane;
            const QImage shot = window()->grab().toImage();
            EXPECT_EQ(shot.devicePixelRatio(), qApp->devicePixelRatio());
            EXPECT_TRUE(shot.save(file)) << file.toStdString();
        }
        // The next round's make() replaces ollama and the store, so the panes that point to them
        // have to go first.
        prefs.reset();
    }
    QApplication::setPalette(light);
}
