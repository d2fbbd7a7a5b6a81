// glib's headers use the word "signals", which Qt defines as a macro: include them first.
#include <libsecret/secret.h>

#include "Keychain.h"

#include <QHash>
#include <atomic>
#include <mutex>

namespace {
std::atomic<bool> memoryBackend{false};
std::mutex memoryLock;
QHash<QString, QString> &memory()
{
    static QHash<QString, QString> m;
    return m;
}
QString memoryKey(const QString &service, const QString &account)
{
    return service + QChar(0) + account;
}

const SecretSchema *schema()
{
    static const SecretSchema s = {
        "org.ostrel.Scrivet.Password",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}
}

void Keychain::useMemoryBackend() { memoryBackend = true; }

QString Keychain::find(const QString &service, const QString &account)
{
    if (memoryBackend) {
        std::lock_guard<std::mutex> g(memoryLock);
        return memory().value(memoryKey(service, account));
    }
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError *error = nullptr;
    gchar *secret = secret_password_lookup_sync(schema(), nullptr, &error,
                                                "service", s.constData(),
                                                "account", a.constData(), nullptr);
    if (error) {
        g_error_free(error);
        return QString();
    }
    if (!secret)
        return QString();
    QString out = QString::fromUtf8(secret);
    secret_password_free(secret);
    return out;
}

void Keychain::store(const QString &service, const QString &account, const QString &secret)
{
    if (secret.isEmpty()) {
        remove(service, account);
        return;
    }
    if (memoryBackend) {
        std::lock_guard<std::mutex> g(memoryLock);
        memory().insert(memoryKey(service, account), secret);
        return;
    }
    const QByteArray s = service.toUtf8(), a = account.toUtf8(), p = secret.toUtf8();
    const QByteArray label = service.toUtf8() + " (" + a + ")";
    GError *error = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                               p.constData(), nullptr, &error,
                               "service", s.constData(), "account", a.constData(), nullptr);
    if (error)
        g_error_free(error);
}

void Keychain::remove(const QString &service, const QString &account)
{
    if (memoryBackend) {
        std::lock_guard<std::mutex> g(memoryLock);
        memory().remove(memoryKey(service, account));
        return;
    }
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError *error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error,
                               "service", s.constData(), "account", a.constData(), nullptr);
    if (error)
        g_error_free(error);
}
