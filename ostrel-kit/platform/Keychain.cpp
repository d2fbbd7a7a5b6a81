// glib's headers use the word "signals", which Qt defines as a macro: include them first.
#include <libsecret/secret.h>

#include "Keychain.h"

#include <QFileInfo>
#include <QHash>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

namespace {
const char *const secretsName = "org.freedesktop.secrets";
const int probeTimeoutMs = 400;
const int availableWaitMs = 1200;

// The session bus address the way libsecret's bus would find it, except that nothing is
// launched: without an address in the environment and without the per-user socket there is
// no bus, and so no keyring.
QByteArray sessionBusAddress()
{
    const QByteArray fromEnvironment = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return QByteArray();
    const QString socket = QString::fromLocal8Bit(runtime) + QStringLiteral("/bus");
    if (!QFileInfo::exists(socket))
        return QByteArray();
    gchar *escaped = g_dbus_address_escape_value(socket.toLocal8Bit().constData());
    QByteArray address = QByteArray("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// Calls a method of the bus itself that answers one boolean or one string array; true when
// the answer holds the Secret Service's name (as true, or as an element).
bool busSays(GDBusConnection *bus, const char *method, GVariant *parameters)
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, probeTimeoutMs, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    bool found = false;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        found = owned;
    } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
        GVariantIter *names = nullptr;
        const gchar *name = nullptr;
        g_variant_get(reply, "(as)", &names);
        while (!found && g_variant_iter_next(names, "&s", &name))
            found = g_strcmp0(name, secretsName) == 0;
        g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    return found;
}
}

bool Keychain::probe()
{
    if (memoryBackend)
        return true;
    const QByteArray address = sessionBusAddress();
    if (address.isEmpty())
        return false;
    // A private connection of our own: the shared one caches whatever bus it met first, and
    // a connection attempt to a dead socket fails at once rather than waiting.
    GError *error = nullptr;
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address.constData(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // Running now, or started by the bus on the first request (gnome-keyring is usually
    // bus-activated).
    const bool found = busSays(bus, "NameHasOwner", g_variant_new("(s)", secretsName))
                       || busSays(bus, "ListActivatableNames", nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return found;
}

bool Keychain::available()
{
    static std::once_flag once;
    static bool answer = false;
    std::call_once(once, [] {
        // A bus that accepts the connection and then says nothing would hold the caller for
        // as long as it likes: the probe runs on a thread of its own and is given up on
        // after a while, which counts as no keyring.
        struct Probe {
            std::mutex lock;
            std::condition_variable done;
            bool finished = false;
            bool found = false;
        };
        auto p = std::make_shared<Probe>();
        std::thread([p] {
            const bool found = probe();
            std::lock_guard<std::mutex> g(p->lock);
            p->finished = true;
            p->found = found;
            p->done.notify_all();
        }).detach();
        std::unique_lock<std::mutex> g(p->lock);
        p->done.wait_for(g, std::chrono::milliseconds(availableWaitMs), [&] { return p->finished; });
        answer = p->finished && p->found;
    });
    return memoryBackend || answer;
}

QString Keychain::find(const QString &service, const QString &account)
{
    if (memoryBackend) {
        std::lock_guard<std::mutex> g(memoryLock);
        return memory().value(memoryKey(service, account));
    }
    // Without a keyring libsecret would wait out the bus's own time-out on every call.
    if (!available())
        return QString();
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
    if (!available())
        return;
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
    if (!available())
        return;
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError *error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error,
                               "service", s.constData(), "account", a.constData(), nullptr);
    if (error)
        g_error_free(error);
}
