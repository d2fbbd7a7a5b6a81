/*
 * Holds the address and token under one mutex and builds each request from a copy of both. get and
 * put go through prepare, which fails before any network call when no address is set, and check
 * turns the outcome of a get into a message. The setters change memory first and then, for a
 * persistent client, the defaults or the keychain.
 */
#include "NRIxo.h"

#include "Defaults.h"
#include "Keychain.h"
#include "QKAddress.h"

namespace {
const QString SERVICE = QStringLiteral("Ostrel Scrivet");
const QString ACCOUNT = QStringLiteral("ixo token");
const QString KEY = QStringLiteral("IxoURL");
}

const QString NRIxo::noAddress = QStringLiteral("no ixo address is set");

NRIxo *NRIxo::shared() { return sharedRef().get(); }

std::shared_ptr<NRIxo> NRIxo::sharedRef()
{
    // Leaked on purpose: the event thread and workers may still use it while the process
    // exits.
    static auto *e = new std::shared_ptr<NRIxo>(std::make_shared<NRIxo>(true));
    return *e;
}

NRIxo::NRIxo(bool keep) : persistent(keep)
{
    if (!persistent)
        return;
    // Normalises a stored address and writes it back (or removes an empty one).
    setBase(Defaults::string(KEY));
    // No lock is needed for tokenValue here, since no other thread can have the object before its
    // constructor ends.
    const QString t = Keychain::find(SERVICE, ACCOUNT);
    if (!t.isEmpty())
        tokenValue = t;
}

QString NRIxo::base() const
{
    std::lock_guard<std::mutex> g(lock);
    return baseValue;
}

QString NRIxo::token() const
{
    std::lock_guard<std::mutex> g(lock);
    return tokenValue;
}

void NRIxo::snapshot(QString *b, QString *t) const
{
    // One lock covers both copies. Calling base() and then token() would let a setter run in
    // between.
    std::lock_guard<std::mutex> g(lock);
    *b = baseValue;
    *t = tokenValue;
}

void NRIxo::setBase(const QString &b)
{
    const QString v = qkNormaliseBase(b);
    {
        std::lock_guard<std::mutex> g(lock);
        // An empty result is stored as a null string, which is what base() promises when no
        // address is set.
        baseValue = v.isEmpty() ? QString() : v;
    }
    // The lock is released by now, so requests on other threads don't wait for the defaults to be
    // written.
    if (!persistent)
        return;
    if (v.isEmpty())
        Defaults::remove(KEY);
    else
        Defaults::setString(KEY, v);
}

void NRIxo::setToken(const QString &t)
{
    const QString v = t.trimmed();
    {
        std::lock_guard<std::mutex> g(lock);
        tokenValue = v.isEmpty() ? QString() : v;
    }
    // As in setBase, the slower keychain call happens outside the lock.
    if (!persistent)
        return;
    if (v.isEmpty())
        Keychain::remove(SERVICE, ACCOUNT);
    else
        Keychain::store(SERVICE, ACCOUNT, v);
}

namespace {
// The bearer header for token, or no header at all without one.
QKHeaders authHeaders(const QString &token)
{
    QKHeaders h;
    // Without this test a client with no token would send "Bearer " with nothing after it.
    if (!token.isEmpty())
        h.insert(QStringLiteral("Authorization"), QStringLiteral("Bearer ") + token);
    return h;
}
} // namespace

QKHeaders NRIxo::headers() const { return authHeaders(token()); }

bool NRIxo::prepare(const QString &path, QString *url, QKHeaders *h, QString *error) const
{
    QString b, t;
    snapshot(&b, &t);
    // On this path url and h are left untouched, so callers must not use them after false.
    if (b.isEmpty()) {
        if (error)
            *error = noAddress;
        return false;
    }
    *url = b + path;
    *h = authHeaders(t);
    return true;
}

QKResponseRef NRIxo::get(const QString &path, QString *error) const
{
    QString url;
    QKHeaders h;
    if (!prepare(path, &url, &h, error))
        return nullptr;
    return QKHTTP::request(QStringLiteral("GET"), url, h, QByteArray(), error);
}

QKResponseRef NRIxo::put(const QString &path, const QByteArray &body, const QKHeaders &extra,
                         QString *error) const
{
    QString url;
    QKHeaders h;
    if (!prepare(path, &url, &h, error))
        return nullptr;
    // Extra headers go in after the token's, so an extra "authorization" replaces the bearer
    // header.
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        // Header names are case-insensitive: an extra one replaces ours whatever its case.
        qkRemoveHeader(h, it.key());
        h.insert(it.key(), it.value());
    }
    // Has to follow the loop: a Content-Type among the extra headers is dropped here, whatever its
    // case.
    qkRemoveHeader(h, QStringLiteral("Content-Type"));
    h.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    return QKHTTP::request(QStringLiteral("PUT"), url, h, body, error);
}

QString NRIxo::check() const
{
    QString error;
    QKResponseRef r = get(QStringLiteral("/v1/auth"), &error);
    // Null means accepted to the caller, so a failure without a reason must still give a text.
    if (!r)
        return error.isEmpty() ? QStringLiteral("no answer") : error;
    const int status = r->status();
    if (status == 204 || status == 200)
        return QString();
    // A 401 proves that something answered, so the message is about the token and not the address.
    if (status == 401)
        return token().isEmpty() ? QStringLiteral("the daemon wants a token")
                                 : QStringLiteral("the daemon does not take this token");
    return QStringLiteral("the address answered %1, which is not an ixo daemon").arg(status);
}
