/*
 * Keeps the server address, key, model and thinking level, and uses them to list models, test the
 * setup and put refusals into words. Each setter cleans its input, changes the value under the
 * lock and then writes it to the defaults or, for the key, to the keychain. The static methods
 * work on the Settings they are handed, so a caller takes one snapshot with settings() and passes
 * it through every step. A test runs from checkFor() to listModelsFor() and then to hasModel() or
 * checkHostedKey(). Where a method returns a phrase about a problem, a null string means there is
 * none.
 */
#include "NROllama.h"

#include "Defaults.h"
#include "Keychain.h"
#include "QKAddress.h"
#include "QKJSON.h"
#include "QKValue.h"

#include <algorithm>

// The first row is also the fallback in setEffort(), so reordering the rows changes the level used
// when none or an unknown one is stored.
const NREffort NREfforts[NREffortCount] = {
    {"max", "Max"},
    {"high", "High"},
    {"medium", "Medium"},
    {"low", "Low"},
    {"off", "Off"},
    {"default", "Model's default"},
};

const QString NROllama::cloudHost = QStringLiteral("ollama.com");
const QString NROllama::keychainService = QStringLiteral("Ostrel Scrivet");
const QString NROllama::keychainAccount = QStringLiteral("ollama key");
const QString NROllama::noAddress = QStringLiteral("no Ollama address is set");

namespace {
// Values already saved are found by these names; renaming one makes the program start as if that
// setting had never been made.
const QString urlKey = QStringLiteral("OllamaURL");
const QString modelKey = QStringLiteral("OllamaModel");
const QString effortKey = QStringLiteral("OllamaEffort");
}

NROllama *NROllama::shared()
{
    // Made on the main thread before any worker asks; never destroyed, so workers that
    // still run at exit never see a dead object.
    static NROllama *instance = new NROllama();
    return instance;
}

NROllama::NROllama()
{
    // The setters write back what they read, so stored values are tidied at each start. With no
    // level stored, for example, "max" is chosen and saved.
    setBase(Defaults::string(urlKey));
    setModel(Defaults::string(modelKey));
    setEffort(Defaults::string(effortKey));
    // Taken as stored, untrimmed; an empty secret is no key (it would send a bare
    // "Bearer " header).
    const QString stored = Keychain::find(keychainService, keychainAccount);
    if (!stored.isEmpty()) {
        std::lock_guard<std::mutex> g(lock);
        keyValue = stored;
    }
}

NROllama::Settings NROllama::settings() const
{
    std::lock_guard<std::mutex> g(lock);
    // All four values are copied under one lock, which separate calls to the getters would not
    // give. Each setter locks by itself, though, so a snapshot can still fall between a new
    // address and its new model.
    return Settings{baseValue, keyValue, modelValue, effortValue};
}

QString NROllama::base() const
{
    std::lock_guard<std::mutex> g(lock);
    return baseValue;
}

QString NROllama::key() const
{
    std::lock_guard<std::mutex> g(lock);
    return keyValue;
}

QString NROllama::model() const
{
    std::lock_guard<std::mutex> g(lock);
    return modelValue;
}

QString NROllama::effort() const
{
    std::lock_guard<std::mutex> g(lock);
    return effortValue;
}

QString NROllama::normaliseBase(const QString &text)
{
    // Only the hosted service's own bare name is known to speak HTTPS; a LAN host or
    // address with a port is a plain-HTTP server.
    return qkNormaliseBase(text, cloudHost);
}

void NROllama::setBase(const QString &text)
{
    const QString b = normaliseBase(text);
    {
        std::lock_guard<std::mutex> g(lock);
        baseValue = b;
    }
    // A null address removes the stored entry rather than saving an empty one. The defaults are
    // written after the lock is released, so readers on other threads do not wait for storage.
    if (b.isNull())
        Defaults::remove(urlKey);
    else
        Defaults::setString(urlKey, b);
}

void NROllama::setModel(const QString &text)
{
    QString m = text.trimmed();
    // Trimming a text of blanks leaves an empty string that need not be null. Folding it to null
    // lets the one isNull() test below decide between removing and storing.
    if (m.isEmpty())
        m = QString();
    {
        std::lock_guard<std::mutex> g(lock);
        modelValue = m;
    }
    if (m.isNull())
        Defaults::remove(modelKey);
    else
        Defaults::setString(modelKey, m);
}

// The match is exact and against the value, not the label: "high" is kept, while "High" matches no
// row and becomes "max".
void NROllama::setEffort(const QString &text)
{
    QString e = QString::fromLatin1(NREfforts[0].value);
    for (const NREffort &row : NREfforts) {
        if (text == QLatin1String(row.value)) {
            e = QString::fromLatin1(row.value);
            break;
        }
    }
    {
        std::lock_guard<std::mutex> g(lock);
        effortValue = e;
    }
    Defaults::setString(effortKey, e);
}

void NROllama::setKey(const QString &text)
{
    // A pasted key often brings a line break or blanks along, which would end up in the
    // Authorization header. A blank text means no key and removes the keychain entry.
    QString k = text.trimmed();
    if (k.isEmpty())
        k = QString();
    {
        std::lock_guard<std::mutex> g(lock);
        keyValue = k;
    }
    // The key lives in the keychain only, never in the defaults.
    if (k.isNull())
        Keychain::remove(keychainService, keychainAccount);
    else
        Keychain::store(keychainService, keychainAccount, k);
}

bool NROllama::isCloud() const { return isCloudBase(base()); }

bool NROllama::isCloudBase(const QString &b)
{
    return !b.isEmpty() && b.toLower().contains(cloudHost);
}

// Model "m" at level "high" gives "m (high)", and at "default" just "m".
QString NROllama::label() const
{
    const Settings s = settings();
    if (s.model.isEmpty())
        return QStringLiteral("no model");
    if (s.effort == QLatin1String("default"))
        return s.model;
    // Both values go into one arg() call, which fills the places in a single pass, so a "%2"
    // inside a model name is left alone.
    return QStringLiteral("%1 (%2)").arg(s.model, s.effort);
}

QString NROllama::blocked() const
{
    return blockedFor(settings());
}

// The address is asked for before the model. Callers test the answer with isNull(), so the last
// return must stay a null string.
QString NROllama::blockedFor(const Settings &s)
{
    if (s.base.isEmpty())
        return QStringLiteral("No Ollama address (Edit > Preferences)");
    if (s.model.isEmpty())
        return QStringLiteral("No model chosen (Edit > Preferences)");
    return QString();
}

QKHeaders NROllama::headersFor(const Settings &s)
{
    QKHeaders h;
    h.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    if (!s.key.isEmpty())
        h.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + s.key);
    return h;
}

QKHeaders NROllama::headers() const { return headersFor(settings()); }

std::optional<QStringList> NROllama::listModels(QString *error) const
{
    return listModelsFor(settings(), error);
}

// An empty list is a success, distinct from nullopt; checkFor() has its own phrase for it. The
// error text is written only on failure, so a caller must not read it after a success.
std::optional<QStringList> NROllama::listModelsFor(const Settings &s, QString *error)
{
    // Sets the caller's error, if one was asked for, and gives the empty optional, so each failure
    // below is a single return.
    auto fail = [error](const QString &text) -> std::optional<QStringList> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    if (s.base.isEmpty())
        return fail(noAddress);

    QString httpError;
    QKResponseRef r = QKHTTP::request(QStringLiteral("GET"), s.base + QStringLiteral("/api/tags"),
                                      headersFor(s), QByteArray(), &httpError);
    if (!r)
        return fail(httpError.isEmpty() ? QStringLiteral("no answer") : httpError);

    const QKValue answer = QKJSON::parse(r->body(), nullptr);
    const QKDictRef object = answer.dict();
    if (r->status() == 200) {
        // A 200 alone does not prove that Ollama answered, since another web server may send a
        // page of its own. Without a "models" array the answer is turned down.
        const QKArrayRef models = object ? object->qkArray(QStringLiteral("models")) : nullptr;
        if (!models)
            return fail(QStringLiteral("the answer is not Ollama's list of models"));
        QStringList names;
        for (const QKValue &entry : models->values()) {
            // Entries that are not objects or have no name are skipped, so one odd entry does not
            // lose the rest of the list.
            const QKDict *e = entry.dictPtr();
            if (!e)
                continue;
            const QString name = e->qkString(QStringLiteral("name"));
            if (!name.isEmpty())
                names.append(name);
        }
        // Sorts "b", "A" as "A", "b"; names that differ only in case keep the order the server
        // gave them.
        std::stable_sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
        return names;
    }

    return fail(refusal(s, r->status(), r->body()));
}

// The order of the tests decides which cause is named. A 401 is always explained in our own words,
// a 403 only when the server sent none, and a 404 first checks the address. After that the
// server's message is used, and the bare status number comes last.
QString NROllama::refusal(const Settings &s, int status, const QByteArray &body)
{
    const QKValue answer = QKJSON::parse(body, nullptr);
    const QKDict *object = answer.dictPtr();
    const QString message = object ? object->qkString(QStringLiteral("error")) : QString();
    const QString signin = object ? object->qkString(QStringLiteral("signin_url")) : QString();
    const bool cloud = isCloudBase(s.base);
    static const QString where = QStringLiteral("Edit > Preferences");
    static const QString keysPage = QStringLiteral("https://ollama.com/settings/keys");

    if (status == 401) {
        // A server of one's own that runs a cloud model asks ollama.com on the user's
        // behalf, and must be signed in there; no key of ours helps.
        if (!signin.isEmpty())
            return QStringLiteral("the server must be signed in to ollama.com to run %1: run "
                                  "\u201collama signin\u201d on the server's computer, or open %2")
                .arg(s.model, signin);
        if (cloud && s.key.isEmpty())
            return QStringLiteral("the hosted service wants an API key: make one at %1 and enter it "
                                  "in %2").arg(keysPage, where);
        if (cloud)
            return QStringLiteral("the hosted service refused the API key: check it in %1 (keys are "
                                  "made at %2)").arg(where, keysPage);
        if (s.key.isEmpty())
            return QStringLiteral("the server wants an API key: enter it in %1").arg(where);
        return QStringLiteral("the server refused the API key: check it in %1").arg(where);
    }
    if (status == 403 && message.isEmpty())
        return QStringLiteral("the server refused the request (403 Forbidden): a proxy in front "
                              "of it may not let this computer in");
    if (status == 404) {
        // The address names the server, not its API: "/api" at its end doubles the path.
        QString b = s.base;
        // This wins over a message from the server. An address ending in "host/api" loses its last
        // four characters and is shown back as "host".
        if (b.endsWith(QLatin1String("/api"), Qt::CaseInsensitive)) {
            b.chop(4);
            return QStringLiteral("the address ends in \u201c/api\u201d: leave that out (%1)").arg(b);
        }
    }
    if (!message.isEmpty())
        return message;
    return QStringLiteral("the server answered %1").arg(status);
}

// A name without a tag means its "latest" one: "m" is looked up as "m:latest", while "m:7b" is
// looked up as it stands. Case is ignored.
bool NROllama::hasModel(const QStringList &names, const QString &name)
{
    if (name.isEmpty())
        return false;
    // The tag follows the last colon after the last slash ("host:port/ns/name:tag").
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    // In "host:5000/ns/m" the search starts after the last slash, so the colon of the port is not
    // taken for a tag and ":latest" is added. Without a slash lastIndexOf() gives -1 and the
    // search starts at 0.
    const bool tagged = name.indexOf(QLatin1Char(':'), slash + 1) >= 0;
    const QString wanted = tagged ? name : name + QStringLiteral(":latest");
    for (const QString &n : names) {
        if (QString::compare(n, wanted, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString NROllama::check() const
{
    // One snapshot for the whole test, so a change made meanwhile cannot mix two servers.
    return checkFor(settings());
}

// Goes from the general to the particular: the server has to answer and have models before the
// chosen one is looked at.
QString NROllama::checkFor(const Settings &s)
{
    QString error;
    const std::optional<QStringList> names = listModelsFor(s, &error);
    if (!names)
        return error;
    if (names->isEmpty())
        return QStringLiteral("the server has no models");
    const QString &m = s.model;
    // With no model chosen yet, an answering server is all that can be tested, and that counts as
    // passed.
    if (m.isEmpty())
        return QString();
    // Decided before hasModel(), so a hosted model missing from the list is still tried with a
    // real chat.
    if (isCloudBase(s.base))
        return checkHostedKey(s);
    if (hasModel(*names, m))
        return QString();
    // Both places marked %1 are filled by the one arg() call, so the model name also appears in
    // the suggested command.
    return QStringLiteral("the server answers, but has no model named %1 (ollama pull %1)").arg(m);
}

// Expects a model to be set; checkFor() has already returned when there is none.
QString NROllama::checkHostedKey(const Settings &s)
{
    // The hosted service lists its models to anyone, so the list proved nothing about the
    // key; a chat needs one. One token of answer keeps it cheap. It also tells whether the
    // model is served, listed or not.
    QKArrayRef messages = QKArray::make();
    QKDictRef hello = QKDict::make();
    hello->set(QStringLiteral("content"), QStringLiteral("Hi"));
    hello->set(QStringLiteral("role"), QStringLiteral("user"));
    messages->append(hello);
    QKDictRef options = QKDict::make();
    options->set(QStringLiteral("num_predict"), QKValue(int64_t(1)));
    QKDictRef body = QKDict::make();
    body->set(QStringLiteral("messages"), messages);
    body->set(QStringLiteral("model"), s.model);
    body->set(QStringLiteral("options"), options);
    // Without streaming the whole reply comes as one response, so its status alone settles the
    // test and the text is not read.
    body->set(QStringLiteral("stream"), QKValue(false));

    QString httpError;
    QKResponseRef r = QKHTTP::request(QStringLiteral("POST"), s.base + QStringLiteral("/api/chat"),
                                      headersFor(s), QKJSON::dataWithObject(QKValue(body)), &httpError);
    if (!r)
        return httpError.isEmpty() ? QStringLiteral("no answer") : httpError;
    if (r->status() == 200)
        return QString();
    // The same phrases as for a real check, so a wrong key reads alike in the preferences test and
    // in a failed paragraph.
    return refusal(s, r->status(), r->body());
}
