#include "NROllama.h"

#include "Defaults.h"
#include "Keychain.h"
#include "QKAddress.h"
#include "QKJSON.h"
#include "QKValue.h"

#include <algorithm>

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
    if (b.isNull())
        Defaults::remove(urlKey);
    else
        Defaults::setString(urlKey, b);
}

void NROllama::setModel(const QString &text)
{
    QString m = text.trimmed();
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

QString NROllama::label() const
{
    const Settings s = settings();
    if (s.model.isEmpty())
        return QStringLiteral("no model");
    if (s.effort == QLatin1String("default"))
        return s.model;
    return QStringLiteral("%1 (%2)").arg(s.model, s.effort);
}

QString NROllama::blocked() const
{
    return blockedFor(settings());
}

QString NROllama::blockedFor(const Settings &s)
{
    if (s.base.isEmpty())
        return QStringLiteral("No Ollama address (Ostrel Scrivet > Preferences)");
    if (s.model.isEmpty())
        return QStringLiteral("No model chosen (Ostrel Scrivet > Preferences)");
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

std::optional<QStringList> NROllama::listModelsFor(const Settings &s, QString *error)
{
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
        const QKArrayRef models = object ? object->qkArray(QStringLiteral("models")) : nullptr;
        if (!models)
            return fail(QStringLiteral("the answer is not Ollama's list of models"));
        QStringList names;
        for (const QKValue &entry : models->values()) {
            const QKDict *e = entry.dictPtr();
            if (!e)
                continue;
            const QString name = e->qkString(QStringLiteral("name"));
            if (!name.isEmpty())
                names.append(name);
        }
        std::stable_sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
        return names;
    }

    const QString message = object ? object->qkString(QStringLiteral("error")) : QString();
    if (!message.isEmpty())
        return fail(message);
    if (r->status() == 401 || r->status() == 403)
        return fail(QStringLiteral("the server wants an API key"));
    return fail(QStringLiteral("the server answered %1").arg(r->status()));
}

QString NROllama::check() const
{
    // One snapshot for the whole test, so a change made meanwhile cannot mix two servers.
    return checkFor(settings());
}

QString NROllama::checkFor(const Settings &s)
{
    QString error;
    const std::optional<QStringList> names = listModelsFor(s, &error);
    if (!names)
        return error;
    if (names->isEmpty())
        return QStringLiteral("the server has no models");
    const QString &m = s.model;
    if (m.isEmpty())
        return QString();
    if (names->contains(m))
        return QString();
    if (isCloudBase(s.base))
        return QString();
    return QStringLiteral("the server answers, but has no model named %1 (ollama pull %1)").arg(m);
}
