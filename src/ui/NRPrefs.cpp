#include "NRPrefs.h"

#include "Keychain.h"
#include "NRAccessible.h"
#include "NRIxo.h"
#include "NROllama.h"
#include "NRStore.h"
#include "QKControls.h"
#include "QKSpinner.h"
#include "QKUtil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

namespace {

const QString kModel = QStringLiteral("Model");
const QString kDesk = QStringLiteral("Desk");
const QString kScrivet = QStringLiteral("Scrivet");

// Where the hosted service hands out API keys. (A function: the host name is a static of
// another file, not yet made while this file's statics are.)
QString keySettingsAddress() { return NROllama::cloudHost + QStringLiteral("/settings/keys"); }

QString orEmpty(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }

QString keyHintText(bool keyringThere)
{
    const QString needs = NROllama::cloudHost + QStringLiteral(" needs a key (") + keySettingsAddress();
    // Two lines hold no more: without a keyring the local server's half is said shorter.
    if (keyringThere)
        return needs + QStringLiteral("); a server on your network usually does not. It is kept in your keychain.");
    return needs + QStringLiteral("); your own server seldom does. No keyring: kept until you quit.");
}

QString tokenHintText(bool keyringThere)
{
    return QStringLiteral("Only when ixo asks for one (api_token in its config). ")
           + (keyringThere ? QStringLiteral("It is kept in your keychain.")
                           : QStringLiteral("No keyring: kept until you quit."));
}

// A push button's frame leaves room around the bezel the eye sees; Qt's button fills the
// whole frame it is given, and would cover the hint below it. It gets the bezel's part.
QRect bezel(const QRect &frame) { return frame.marginsRemoved(QMargins(6, 4, 6, 6)); }

void enable(QWidget *w, bool on)
{
    if (w)
        w->setEnabled(on);
}

} // namespace

NRPrefs::NRPrefs(std::function<void()> onBackendChange, Sources sources)
    : backendMayHaveChanged(std::move(onBackendChange)),
      ollamaSettings(sources.ollama ? sources.ollama : NROllama::shared()),
      ixoSettings(sources.ixo ? sources.ixo : NRIxo::sharedRef()),
      store(sources.store ? sources.store : NRStore::shared()),
      keyring(sources.keyring ? sources.keyring : std::function<bool()>(&Keychain::available))
{
    prefs = std::make_unique<QKPreferences>(QStringLiteral("Preferences"));
    prefs->setDelegate(this);
    prefs->addPane(modelPane(), kModel, QStringLiteral("Model"), QStringLiteral("model"));
    prefs->addPane(deskPane(), kDesk, QStringLiteral("ixo Desk"), QStringLiteral("desk"));
    prefs->addPane(scrivetPane(), kScrivet, QStringLiteral("Scrivet"), QStringLiteral("scrivet"));
    NRNamePrefsControls({.ollama = ollama, .key = key, .model = model, .list = list, .effort = effort,
                         .checkModel = checkModelButton, .modelResult = modelResult, .ixo = ixo,
                         .token = token, .checkDesk = checkDeskButton, .deskResult = deskResult,
                         .prompt = prompt, .marks = marks});
    askKeyring();
}

NRPrefs::NRPrefs(std::function<void()> onBackendChange)
    : NRPrefs(std::move(onBackendChange), Sources())
{
}

NRPrefs::~NRPrefs()
{
    // The window goes first, while this controller is whole: whatever its controls still say
    // on their way out changes no setting.
    filled = false;
    prefs->setDelegate(nullptr);
    if (prompt)
        prompt->removeEventFilter(this);
    prefs.reset();
}

// ---- Panes --------------------------------------------------------------------------------

QWidget *NRPrefs::modelPane()
{
    QWidget *pane = QKPrefsPane(320);
    const int h = pane->height();

    QLabel *ollamaLabel = QKPrefsLabel(pane, 278, QStringLiteral("Ollama address:"));
    ollama = QKPrefsField(pane, 278,
                          QStringLiteral("http://192.168.1.20:11434 or https://") + NROllama::cloudHost,
                          false);
    ollamaLabel->setBuddy(ollama);
    ollama->setObjectName(QStringLiteral("ollama"));
    QKTakes(ollama, [this] { applyModel(); });
    QKPrefsHint(pane, 246, 2,
                QStringLiteral("An Ollama server on your network (port 11434), or ") + NROllama::cloudHost
                    + QStringLiteral(". What you write is sent there to be checked."));

    QLabel *keyLabel = QKPrefsLabel(pane, 214, QStringLiteral("API key:"));
    key = QKPrefsField(pane, 214, QString(), true);
    keyLabel->setBuddy(key);
    key->setObjectName(QStringLiteral("key"));
    QKTakes(key, [this] { applyModel(); });
    keyHint = QKPrefsHint(pane, 182, 2, keyHintText(true));

    QLabel *modelLabel = QKPrefsLabel(pane, 150, QStringLiteral("Model:"));
    model = new QComboBox(pane);
    modelLabel->setBuddy(model);
    model->setObjectName(QStringLiteral("model"));
    model->setGeometry(QKFrame(h, 136, 148, 262, 26));
    model->setEditable(true);
    // Typed names are settings, not new menu items.
    model->setInsertPolicy(QComboBox::NoInsert);
    model->setMaxVisibleItems(12);
    model->completer()->setCompletionMode(QCompleter::InlineCompletion);
    model->completer()->setCaseSensitivity(Qt::CaseInsensitive);
    QKTakes(model, [this] { applyModel(); });
    list = QKButton(pane, bezel(QKFrame(h, 400, 143, 84, 32)), QStringLiteral("List"), this, &NRPrefs::listModels);
    list->setObjectName(QStringLiteral("list"));
    list->setFont(QKSystemFont(11));
    QKPrefsHint(pane, 118, 2,
                QStringLiteral("List asks the server which models it has. A small local model is "
                               "plenty for proofreading and answers faster."));

    QLabel *effortLabel = QKPrefsLabel(pane, 86, QStringLiteral("Thinking:"));
    effort = new QComboBox(pane);
    effortLabel->setBuddy(effort);
    effort->setObjectName(QStringLiteral("effort"));
    effort->setGeometry(QKFrame(h, 134, 84, 190, 26));
    for (const NREffort &e : NREfforts)
        effort->addItem(QString::fromUtf8(e.label), QString::fromUtf8(e.value));
    QObject::connect(effort, &QComboBox::activated, this, [this](int) { applyModel(); });
    QKPrefsHint(pane, 54, 2,
                QStringLiteral("Max reads hardest and slowest. Off is fastest, but some models then "
                               "think out loud."));

    checkRow(pane, &modelResult, &modelSpinner, &checkModelButton, &NRPrefs::checkModel);
    modelResult->setObjectName(QStringLiteral("modelResult"));
    checkModelButton->setObjectName(QStringLiteral("checkModel"));
    modelSpinner->setObjectName(QStringLiteral("modelSpinner"));
    return pane;
}

QWidget *NRPrefs::deskPane()
{
    QWidget *pane = QKPrefsPane(200);
    QLabel *ixoLabel = QKPrefsLabel(pane, 158, QStringLiteral("ixo address:"));
    ixo = QKPrefsField(pane, 158, QStringLiteral("http://192.168.1.30:7777"), false);
    ixoLabel->setBuddy(ixo);
    ixo->setObjectName(QStringLiteral("ixo"));
    QKTakes(ixo, [this] { applyDesk(); });
    QKPrefsHint(pane, 126, 2,
                QStringLiteral("Optional: the desk whose Nerith drafts these are, with :7777. Left "
                               "empty, the drafts stay on this computer."));

    QLabel *tokenLabel = QKPrefsLabel(pane, 94, QStringLiteral("API token:"));
    token = QKPrefsField(pane, 94, QString(), true);
    tokenLabel->setBuddy(token);
    token->setObjectName(QStringLiteral("token"));
    QKTakes(token, [this] { applyDesk(); });
    tokenHint = QKPrefsHint(pane, 62, 2, tokenHintText(true));

    checkRow(pane, &deskResult, &deskSpinner, &checkDeskButton, &NRPrefs::checkDesk);
    deskResult->setObjectName(QStringLiteral("deskResult"));
    checkDeskButton->setObjectName(QStringLiteral("checkDesk"));
    deskSpinner->setObjectName(QStringLiteral("deskSpinner"));
    return pane;
}

QWidget *NRPrefs::scrivetPane()
{
    QWidget *pane = QKPrefsPane(168);
    const int h = pane->height();
    QLabel *promptLabel = QKPrefsLabel(pane, 129, QStringLiteral("Custom prompt:"));

    prompt = QKTextArea(pane, QKFrame(h, 136, 82, 344, 66), 12);
    promptLabel->setBuddy(prompt);
    prompt->setObjectName(QStringLiteral("prompt"));
    prompt->document()->setDocumentMargin(5);
    prompt->installEventFilter(this);
    QKPrefsHint(pane, 50, 2,
                QStringLiteral("Your own instructions, sent with every check: \u201cI prefer writing in "
                               "lowercase.\u201d They take when you leave the box."));

    marks = new QCheckBox(QStringLiteral("Mark changes in the checked text"), pane);
    marks->setObjectName(QStringLiteral("marks"));
    marks->setGeometry(QKFrame(h, 134, 22, 344, 18));
    marks->setFont(QKSystemFont(13));
    QKTakes(marks, [this] { applyScrivet(); });
    return pane;
}

void NRPrefs::checkRow(QWidget *pane, QLabel **result, QKSpinner **spinner, QPushButton **button,
                       void (NRPrefs::*action)())
{
    const int h = pane->height();
    *result = QKLabel(pane, QKFrame(h, 20, 14, 350, 30), QString(), 11, false);
    *spinner = new QKSpinner(pane, QKFrame(h, 374, 20, 16, 16));
    *button = QKButton(pane, bezel(QKFrame(h, 396, 12, 90, 32)), QStringLiteral("Check"), this, action);
}

QWidget *NRPrefs::firstResponder(const QString &ident) const
{
    if (ident == kModel)
        return ollama;
    if (ident == kDesk)
        return ixo;
    if (ident == kScrivet)
        return prompt;
    return nullptr;
}

// ---- Filling and showing --------------------------------------------------------------------

void NRPrefs::fill()
{
    const NROllama::Settings s = ollamaSettings->settings();
    ollama->setText(orEmpty(s.base));
    key->setText(orEmpty(s.key));
    model->setEditText(orEmpty(s.model));
    for (int i = 0; i < NREffortCount; ++i) {
        if (s.effort == QLatin1String(NREfforts[i].value)) {
            effort->setCurrentIndex(i);
            break;
        }
    }
    ixo->setText(orEmpty(ixoSettings->base()));
    token->setText(orEmpty(ixoSettings->token()));
    prompt->setPlainText(store->prompt());
    marks->setChecked(store->marks());
    filled = true;
}

void NRPrefs::show()
{
    fill();
    modelResult->clear();
    deskResult->clear();
    if (ollamaSettings->base().isEmpty()) {
        prefs->showPane(kModel);
        modelResult->setText(QStringLiteral("Enter your Ollama's address to begin."));
    }
    prefs->show();
    if (QWidget *first = firstResponder(prefs->shown()))
        first->setFocus(Qt::OtherFocusReason);
}

// ---- Pane events ----------------------------------------------------------------------------

void NRPrefs::preferencesWillShowPane(QKPreferences *, const QString &) { applyScrivet(); }

void NRPrefs::preferencesDidShowPane(QKPreferences *, const QString &ident)
{
    if (!prefs->window()->isVisible())
        return;
    if (QWidget *first = firstResponder(ident))
        first->setFocus(Qt::OtherFocusReason);
}

void NRPrefs::preferencesWillClose(QKPreferences *) { applyScrivet(); }

bool NRPrefs::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == prompt && event->type() == QEvent::FocusOut)
        textDidEndEditing();
    return QObject::eventFilter(watched, event);
}

void NRPrefs::textDidEndEditing() { applyScrivet(); }

// ---- Applying -------------------------------------------------------------------------------

void NRPrefs::applyModel()
{
    if (!filled)
        return;
    ollamaSettings->setBase(ollama->text());
    ollamaSettings->setKey(key->text());
    ollamaSettings->setModel(model->currentText());
    const int row = effort->currentIndex();
    ollamaSettings->setEffort(QString::fromUtf8(NREfforts[row >= 0 && row < NREffortCount ? row : 0].value));
    // Show the address as it was kept, so the user sees the scheme that was added.
    const QString held = orEmpty(ollamaSettings->base());
    if (ollama->text() != held)
        ollama->setText(held);
    if (backendMayHaveChanged)
        backendMayHaveChanged();
}

void NRPrefs::applyDesk()
{
    const QString before = orEmpty(ixoSettings->base());
    if (!filled)
        return;
    ixoSettings->setBase(ixo->text());
    ixoSettings->setToken(token->text());
    const QString held = orEmpty(ixoSettings->base());
    if (ixo->text() != held)
        ixo->setText(held);
    // Another address means other drafts (or the local ones): the store starts over. A new
    // token alone is simply sent with the next request.
    if (held != before)
        store->start();
}

void NRPrefs::applyScrivet()
{
    if (!filled)
        return;
    store->setMarks(marks->isChecked());
    store->setPrompt(prompt->toPlainText());
}

// ---- Asking the servers ---------------------------------------------------------------------

template <class Work, class Done>
void NRPrefs::run(Work work, Done done)
{
    std::weak_ptr<int> alive = life;
    QKWork::api()->run(std::move(work), [alive, done = std::move(done)](auto value, const QString &error) {
        if (!alive.expired())
            done(std::move(value), error);
    });
}

template <class Work, class Done>
void NRPrefs::ask(const Asking &row, const QString &missing, const QString &asking, Work work, Done done)
{
    if (!missing.isNull()) {
        row.result->setText(missing);
        return;
    }
    row.spinner->startAnimation();
    row.button->setEnabled(false);
    row.result->setText(asking);
    run(std::move(work), [row, done = std::move(done)](auto value, const QString &error) {
        row.spinner->stopAnimation();
        enable(row.button, true);
        done(std::move(value), error);
    });
}

namespace {
const QString needsAddress = QStringLiteral("An Ollama address is needed.");
}

void NRPrefs::listModels()
{
    prefs->endEditing();
    const NROllama::Settings s = ollamaSettings->settings();
    ask({modelResult, modelSpinner, list}, s.base.isEmpty() ? needsAddress : QString(),
        QStringLiteral("Asking for the models\u2026"), [s](QKJob &job) { return listOnWorker(s, job); },
        [this](const std::optional<QStringList> &names, const QString &error) { listed(names, error); });
}

std::optional<QStringList> NRPrefs::listOnWorker(const NROllama::Settings &s, QKJob &job)
{
    QString error;
    std::optional<QStringList> names = NROllama::listModelsFor(s, &error);
    if (!names)
        job.setError(error.isEmpty() ? QStringLiteral("no answer") : error);
    return names;
}

void NRPrefs::listed(const std::optional<QStringList> &names, const QString &error)
{
    if (!names) {
        modelResult->setText(QKSentence(error));
        return;
    }
    // Replacing the items would take the typed name with them.
    const QString typed = model->currentText();
    model->clear();
    model->addItems(*names);
    model->setCurrentIndex(-1);
    model->setEditText(typed);
    const bool picked = typed.isEmpty() && !names->isEmpty();
    if (picked) {
        model->setEditText(names->first());
        applyModel();
    }
    // The line says what happened: no model, the one taken for the writer, or a choice.
    const qsizetype n = names->size();
    if (n == 0)
        modelResult->setText(QStringLiteral("The server has no models. Add one there, then list again."));
    else if (n == 1 && picked)
        modelResult->setText(QStringLiteral("1 model: %1, now in use.").arg(names->first()));
    else if (n == 1)
        modelResult->setText(QStringLiteral("1 model: %1.").arg(names->first()));
    else if (picked)
        modelResult->setText(QStringLiteral("%1 models; %2 is in use. Another can be picked from the menu.")
                                 .arg(n)
                                 .arg(names->first()));
    else
        modelResult->setText(QStringLiteral("%1 models. Pick one from the menu.").arg(n));
}

void NRPrefs::checkModel()
{
    prefs->endEditing();
    const NROllama::Settings s = ollamaSettings->settings();
    ask({modelResult, modelSpinner, checkModelButton}, s.base.isEmpty() ? needsAddress : QString(),
        QStringLiteral("Asking\u2026"), [s](QKJob &) { return checkModelOnWorker(s); },
        [this](const QString &line, const QString &error) { checkedModel(line, error); });
}

QString NRPrefs::checkModelOnWorker(const NROllama::Settings &s)
{
    const QString error = NROllama::checkFor(s);
    return error.isNull() ? QStringLiteral("Ollama answers, and has the model.") : QKSentence(error);
}

void NRPrefs::checkedModel(const QString &line, const QString &error)
{
    modelResult->setText(line.isNull() ? QKSentence(error) : line);
}

void NRPrefs::checkDesk()
{
    prefs->endEditing();
    // A client of its own with today's address and token: the worker reads nothing else.
    auto copy = std::make_shared<NRIxo>(false);
    copy->setBase(ixoSettings->base());
    copy->setToken(ixoSettings->token());
    ask({deskResult, deskSpinner, checkDeskButton},
        ixoSettings->base().isEmpty() ? QStringLiteral("No desk: the drafts stay on this computer.") : QString(),
        QStringLiteral("Asking\u2026"), [copy](QKJob &) { return checkDeskOnWorker(*copy); },
        [this](const QString &line, const QString &error) { checkedDesk(line, error); });
}

QString NRPrefs::checkDeskOnWorker(const NRIxo &client)
{
    const QString error = client.check();
    return error.isNull() ? QStringLiteral("ixo answers.") : QKSentence(error);
}

void NRPrefs::checkedDesk(const QString &line, const QString &error)
{
    deskResult->setText(line.isNull() ? QKSentence(error) : line);
}

// ---- The keyring ----------------------------------------------------------------------------

void NRPrefs::askKeyring()
{
    // The first answer may take a moment (the session bus is asked), so it is found on a
    // worker; the hints say the usual until it is in.
    std::function<bool()> keyringThereNow = keyring;
    run([keyringThereNow](QKJob &) { return std::optional<bool>(keyringThereNow()); },
        [this](std::optional<bool> there, const QString &) {
            keyringThere = !there || *there;
            keyHint->setText(keyHintText(keyringThere));
            tokenHint->setText(tokenHintText(keyringThere));
        });
}
