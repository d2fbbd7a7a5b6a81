#include "NRPrefs.h"

#include "Keychain.h"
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

NRPrefs::NRPrefs(std::function<void()> backendMayHaveChanged, Sources sources)
    : backendMayHaveChanged(std::move(backendMayHaveChanged)),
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
    askKeyring();
}

NRPrefs::NRPrefs(std::function<void()> backendMayHaveChanged)
    : NRPrefs(std::move(backendMayHaveChanged), Sources())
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

    QKPrefsLabel(pane, 278, QStringLiteral("Ollama address:"));
    ollama = QKPrefsField(pane, 278,
                          QStringLiteral("http://192.168.1.20:11434 or https://") + NROllama::cloudHost,
                          false);
    ollama->setObjectName(QStringLiteral("ollama"));
    QKTakes(ollama, [this] { applyModel(); });
    QKPrefsHint(pane, 246, 2,
                QStringLiteral("An Ollama server on your network (port 11434), or ") + NROllama::cloudHost
                    + QStringLiteral(". What you write is sent there to be checked."));

    QKPrefsLabel(pane, 214, QStringLiteral("API key:"));
    key = QKPrefsField(pane, 214, QString(), true);
    key->setObjectName(QStringLiteral("key"));
    QKTakes(key, [this] { applyModel(); });
    keyHint = QKPrefsHint(pane, 182, 2, keyHintText(true));

    QKPrefsLabel(pane, 150, QStringLiteral("Model:"));
    model = new QComboBox(pane);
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

    QKPrefsLabel(pane, 86, QStringLiteral("Thinking:"));
    effort = new QComboBox(pane);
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
    QKPrefsLabel(pane, 158, QStringLiteral("ixo address:"));
    ixo = QKPrefsField(pane, 158, QStringLiteral("http://192.168.1.30:7777"), false);
    ixo->setObjectName(QStringLiteral("ixo"));
    QKTakes(ixo, [this] { applyDesk(); });
    QKPrefsHint(pane, 126, 2,
                QStringLiteral("Optional: the desk whose Nerith drafts these are, with :7777. Left "
                               "empty, the drafts stay on this computer."));

    QKPrefsLabel(pane, 94, QStringLiteral("API token:"));
    token = QKPrefsField(pane, 94, QString(), true);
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
    QKPrefsLabel(pane, 129, QStringLiteral("Custom prompt:"));

    prompt = QKTextArea(pane, QKFrame(h, 136, 82, 344, 66), 12);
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

void NRPrefs::queue(QKCallJob::Work work, std::any context, std::function<void(const QKJobRef &)> done)
{
    std::weak_ptr<int> alive = life;
    QKWork::api()->add(QKCallJob::call(std::move(work), std::move(context),
                                       [alive, done = std::move(done)](const QKJobRef &job) {
                                           if (!alive.expired())
                                               done(job);
                                       }));
}

void NRPrefs::listModels()
{
    prefs->endEditing();
    if (ollamaSettings->base().isEmpty()) {
        modelResult->setText(QStringLiteral("An Ollama address is needed."));
        return;
    }
    modelSpinner->startAnimation();
    list->setEnabled(false);
    modelResult->setText(QStringLiteral("Asking for the models\u2026"));
    queue(&NRPrefs::listOnWorker, ollamaSettings->settings(), [this](const QKJobRef &j) { listed(j); });
}

std::any NRPrefs::listOnWorker(QKCallJob &job)
{
    const auto *s = std::any_cast<NROllama::Settings>(&job.context());
    if (!s) {
        job.setError(NROllama::noAddress);
        return {};
    }
    QString error;
    std::optional<QStringList> names = NROllama::listModelsFor(*s, &error);
    if (!names) {
        job.setError(error.isEmpty() ? QStringLiteral("no answer") : error);
        return {};
    }
    return *names;
}

void NRPrefs::listed(const QKJobRef &job)
{
    modelSpinner->stopAnimation();
    enable(list, true);
    const auto *names = job ? std::any_cast<QStringList>(&job->result()) : nullptr;
    if (!names) {
        modelResult->setText(QKSentence(job ? job->error() : QString()));
        return;
    }
    // Replacing the items would take the typed name with them.
    const QString typed = model->currentText();
    model->clear();
    model->addItems(*names);
    model->setCurrentIndex(-1);
    model->setEditText(typed);
    if (typed.isEmpty() && !names->isEmpty()) {
        model->setEditText(names->first());
        applyModel();
    }
    const qsizetype n = names->size();
    modelResult->setText(QStringLiteral("%1 %2. Pick one from the menu.")
                             .arg(n)
                             .arg(n == 1 ? QStringLiteral("model") : QStringLiteral("models")));
}

void NRPrefs::checkModel()
{
    prefs->endEditing();
    if (ollamaSettings->base().isEmpty()) {
        modelResult->setText(QStringLiteral("An Ollama address is needed."));
        return;
    }
    modelSpinner->startAnimation();
    checkModelButton->setEnabled(false);
    modelResult->setText(QStringLiteral("Asking\u2026"));
    queue(&NRPrefs::checkModelOnWorker, ollamaSettings->settings(),
          [this](const QKJobRef &j) { checkedModel(j); });
}

std::any NRPrefs::checkModelOnWorker(QKCallJob &job)
{
    const auto *s = std::any_cast<NROllama::Settings>(&job.context());
    const QString error = s ? NROllama::checkFor(*s) : NROllama::noAddress;
    return error.isNull() ? QStringLiteral("Ollama answers, and has the model.") : QKSentence(error);
}

void NRPrefs::checkedModel(const QKJobRef &job)
{
    modelSpinner->stopAnimation();
    enable(checkModelButton, true);
    const auto *text = job ? std::any_cast<QString>(&job->result()) : nullptr;
    modelResult->setText(text ? *text : QKSentence(job ? job->error() : QString()));
}

void NRPrefs::checkDesk()
{
    prefs->endEditing();
    if (ixoSettings->base().isEmpty()) {
        deskResult->setText(QStringLiteral("No desk: the drafts stay on this computer."));
        return;
    }
    deskSpinner->startAnimation();
    checkDeskButton->setEnabled(false);
    deskResult->setText(QStringLiteral("Asking\u2026"));
    // A client of its own with today's address and token: the worker reads nothing else.
    auto copy = std::make_shared<NRIxo>(false);
    copy->setBase(ixoSettings->base());
    copy->setToken(ixoSettings->token());
    queue(&NRPrefs::checkDeskOnWorker, copy, [this](const QKJobRef &j) { checkedDesk(j); });
}

std::any NRPrefs::checkDeskOnWorker(QKCallJob &job)
{
    const auto *client = std::any_cast<std::shared_ptr<NRIxo>>(&job.context());
    const QString error = client && *client ? (*client)->check() : NRIxo::noAddress;
    return error.isNull() ? QStringLiteral("ixo answers.") : QKSentence(error);
}

void NRPrefs::checkedDesk(const QKJobRef &job)
{
    deskSpinner->stopAnimation();
    enable(checkDeskButton, true);
    const auto *text = job ? std::any_cast<QString>(&job->result()) : nullptr;
    deskResult->setText(text ? *text : QKSentence(job ? job->error() : QString()));
}

// ---- The keyring ----------------------------------------------------------------------------

void NRPrefs::askKeyring()
{
    // The first answer may take a moment (the session bus is asked), so it is found on a
    // worker; the hints say the usual until it is in.
    std::function<bool()> ask = keyring;
    queue([ask](QKCallJob &) -> std::any { return ask(); }, {}, [this](const QKJobRef &job) {
        const bool *there = std::any_cast<bool>(&job->result());
        keyringThere = !there || *there;
        keyHint->setText(keyHintText(keyringThere));
        tokenHint->setText(tokenHintText(keyringThere));
    });
}
