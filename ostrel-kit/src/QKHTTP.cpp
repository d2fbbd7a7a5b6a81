// HTTP/1.1 requests: the pool of idle connections, URL targets, the request head and the
// start of an exchange. Reading the answers (lines, head, body framing, gzip) is in
// QKHTTPBody.cpp.
#include "QKHTTP.h"
#include "QKHTTPPrivate.h"
#include "QKUtf8.h"
#include "QKStream.h"
#include "QKClock.h"
#include "qknet.h"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <strings.h>

using qkhttp::hostText;
using qkhttp::setError;

namespace {

// The idle pool: at most 8 kept-alive connections, oldest first.
struct IdleConn {
    qk_conn *c;
    char key[300];
    double when; // seconds, when it became idle
};
constexpr int maxIdle = 8;
constexpr double idleLimitSeconds = 20.0;
IdleConn g_idle[maxIdle];
int g_nidle = 0;
std::mutex g_lock;

std::atomic<bool> loaded{false};

constexpr int connectTimeoutMs = 30000;

double nowSeconds() { return double(QKClock::nowMs()) / 1000.0; }

qk_conn *takeIdle(const char *key)
{
    const double now = nowSeconds();
    std::lock_guard<std::mutex> guard(g_lock);
    qk_conn *found = nullptr;
    int keep = 0;
    IdleConn kept[maxIdle];
    // Newest to oldest: drop the stale ones, take the newest that fits.
    bool drop[maxIdle] = {};
    for (int i = g_nidle - 1; i >= 0; --i) {
        if (now - g_idle[i].when > idleLimitSeconds) {
            qk_conn_close(g_idle[i].c);
            drop[i] = true;
        } else if (!found && std::strcmp(g_idle[i].key, key) == 0) {
            // Bytes that arrived while it lay idle (the rest of a body a HEAD answer should
            // not have had) or the server's close would be taken for the next answer.
            if (qk_conn_readable(g_idle[i].c))
                qk_conn_close(g_idle[i].c);
            else
                found = g_idle[i].c;
            drop[i] = true;
        }
    }
    for (int i = 0; i < g_nidle; ++i)
        if (!drop[i])
            kept[keep++] = g_idle[i];
    for (int i = 0; i < keep; ++i)
        g_idle[i] = kept[i];
    g_nidle = keep;
    return found;
}

void putIdle(qk_conn *c, const char *key)
{
    const double now = nowSeconds();
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_nidle == maxIdle) {
        qk_conn_close(g_idle[0].c);
        for (int i = 1; i < maxIdle; ++i)
            g_idle[i - 1] = g_idle[i];
        --g_nidle;
    }
    IdleConn &e = g_idle[g_nidle++];
    e.c = c;
    std::snprintf(e.key, sizeof e.key, "%s", key);
    e.when = now;
}

} // namespace

namespace qkhttp {

bool isValidUtf8(const char *s, size_t n) { return qkIsValidUtf8(s, n); }

QKBodyReader *newBodyReader(qk_conn *c)
{
    QKBodyReader *b = new QKBodyReader; // default-initialised: the buffer is not cleared
    b->r.c = c;
    b->r.pos = 0;
    b->r.len = 0;
    b->r.failed = 0;
    b->mode = QKBodyNone;
    b->remaining = 0;
    b->done = 0;
    b->failed = 0;
    return b;
}

bool parseTarget(const QString &url, QKTarget *t)
{
    // Every request parses its URL, so this works on views of it and copies only the
    // parts it keeps; text outside ASCII takes the general (allocating) routes.
    const QStringView u(url);
    if (u.contains(u'\r') || u.contains(u'\n'))
        return false;
    const qsizetype sep = u.indexOf(u"://");
    if (sep < 0)
        return false;
    auto isAscii = [](QStringView v) {
        for (QChar c : v)
            if (c.unicode() >= 0x80)
                return false;
        return true;
    };
    // The scheme in lower case: ASCII letters by hand, anything else as toLower has it.
    QString lowered;
    QStringView scheme = u.first(sep);
    if (!isAscii(scheme)) {
        lowered = scheme.toString().toLower();
        scheme = lowered;
    }
    auto schemeIs = [&scheme](const char *word) {
        const qsizetype n = qsizetype(std::strlen(word));
        if (scheme.size() != n)
            return false;
        for (qsizetype i = 0; i < n; ++i) {
            char16_t c = scheme[i].unicode();
            if (c >= u'A' && c <= u'Z')
                c += u'a' - u'A';
            if (c != char16_t(word[i]))
                return false;
        }
        return true;
    };
    if (schemeIs("https"))
        t->tls = 1;
    else if (schemeIs("http"))
        t->tls = 0;
    else
        return false;
    const QStringView rest = u.sliced(sep + 3);
    qsizetype cut = -1;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QChar ch = rest.at(i);
        if (ch == u'/' || ch == u'?' || ch == u'#') {
            cut = i;
            break;
        }
    }
    const QStringView hostPart = cut < 0 ? rest : rest.first(cut);
    QStringView path = cut < 0 ? QStringView() : rest.sliced(cut);
    const bool queryFirst = path.startsWith(u'?'); // gets a "/" in front
    const qsizetype hash = path.indexOf(u'#');
    if (hash >= 0)
        path.truncate(hash);
    const qsizetype colon = hostPart.lastIndexOf(u':');
    QStringView host = hostPart;
    if (colon >= 0) {
        // Read wide: the resolver silently wraps a port past 65535 into the 16-bit range,
        // so "h:65616" would otherwise reach port 80 of h.
        const QStringView portText = hostPart.sliced(colon + 1);
        long port;
        if (portText.size() < 32 && isAscii(portText)) {
            char digits[32];
            for (qsizetype i = 0; i < portText.size(); ++i)
                digits[i] = char(portText[i].unicode());
            digits[portText.size()] = '\0';
            port = std::strtol(digits, nullptr, 10);
        } else {
            port = std::strtol(portText.toUtf8().constData(), nullptr, 10);
        }
        t->port = port > 65535 ? 0 : int(port);
        host = hostPart.first(colon);
    } else {
        t->port = t->tls ? 443 : 80;
    }
    if (host.isEmpty() || host.size() > 255 || t->port <= 0)
        return false;
    size_t hostLength;
    if (isAscii(host)) {
        hostLength = size_t(host.size());
        for (size_t i = 0; i < hostLength; ++i)
            t->host[i] = char(host[qsizetype(i)].unicode());
    } else {
        QByteArray h = host.toUtf8();
        if (h.size() > 255)
            h.truncate(255);
        hostLength = size_t(h.size());
        std::memcpy(t->host, h.constData(), hostLength);
    }
    t->host[hostLength] = '\0';
    t->path = path.toUtf8();
    if (queryFirst)
        t->path.prepend('/');
    if (t->path.isEmpty())
        t->path = QByteArrayLiteral("/");
    // "scheme://host:port", at most 5 + 3 + 255 + 1 + 5 bytes.
    char *k = t->key;
    const char *schemeText = t->tls ? "https://" : "http://";
    const size_t schemeLength = std::strlen(schemeText);
    std::memcpy(k, schemeText, schemeLength);
    k += schemeLength;
    const size_t keyHost = std::strlen(t->host); // as "%s" would take it
    std::memcpy(k, t->host, keyHost);
    k += keyHost;
    *k++ = ':';
    char digits[8];
    int n = 0;
    for (int port = t->port; port > 0; port /= 10)
        digits[n++] = char('0' + port % 10);
    while (n > 0)
        *k++ = digits[--n];
    *k = '\0';
    return true;
}

QByteArray buildHead(const QString &method, const QKTarget &t, const QKHeaders &headers,
                     const QByteArray &body, bool streaming)
{
    QByteArray h;
    h.reserve(256 + t.path.size());
    h += method.toUtf8();
    h += ' ';
    h += t.path;
    h += " HTTP/1.1\r\nHost: ";
    h += t.host;
    if (t.port != (t.tls ? 443 : 80)) {
        h += ':';
        h += QByteArray::number(t.port);
    }
    h += "\r\nUser-Agent: ";
    static const QByteArray ua = QKHTTP::userAgent().toUtf8();
    h += ua;
    h += "\r\n";
    if (!streaming)
        h += "Accept-Encoding: gzip\r\n";
    if (!body.isNull()) {
        h += "Content-Length: ";
        h += QByteArray::number(body.size());
        h += "\r\n";
    }
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        h += it.key().toUtf8();
        h += ": ";
        h += it.value().toUtf8();
        h += "\r\n";
    }
    h += "\r\n";
    return h;
}

// "10 minutes", "30 seconds", "250 ms": a bound as a person reads it.
QString durationText(int ms)
{
    if (ms >= 120000 && ms % 60000 == 0)
        return QStringLiteral("%1 minutes").arg(ms / 60000);
    if (ms >= 1000 && ms % 1000 == 0)
        return ms == 1000 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(ms / 1000);
    return QStringLiteral("%1 ms").arg(ms);
}

QKResponseRef start(const QString &method, const QString &url, const QKHeaders &headers,
                    const QByteArray &body, bool streaming, QKBodyReader **reader,
                    QKTarget *t, QString *error, const QKStreamLimits *limits,
                    QKAbortSwitch *abortSwitch)
{
    *reader = nullptr;
    if (!parseTarget(url, t)) {
        setError(error, QStringLiteral("not an http or https URL: %1").arg(url));
        return nullptr;
    }
    // Header text comes partly from what the user typed (keys, tokens): a line break
    // would let it forge further header lines, so such a request never leaves.
    auto hasBreak = [](const QString &s) {
        return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'));
    };
    if (hasBreak(method) || method.contains(QLatin1Char(' '))) {
        setError(error, QStringLiteral("the method %1 holds a space or line break")
                            .arg(QString(method).replace(QLatin1Char('\r'), QLatin1String("\\r"))
                                     .replace(QLatin1Char('\n'), QLatin1String("\\n"))));
        return nullptr;
    }
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (hasBreak(it.key()) || hasBreak(it.value())) {
            QString name = it.key();
            name.replace(QLatin1Char('\r'), QLatin1String("\\r"));
            name.replace(QLatin1Char('\n'), QLatin1String("\\n"));
            setError(error, QStringLiteral("the header %1 holds a line break").arg(name));
            return nullptr;
        }
    }
    QByteArray head = buildHead(method, *t, headers, body, streaming);
    // One write for small requests: fewer packets, and nothing for Nagle to hold back.
    const bool oneWrite = body.size() <= 65536;
    if (oneWrite)
        head += body;

    for (int attempt = 1; attempt <= 2; ++attempt) {
        qk_conn *c = nullptr;
        bool pooled = false;
        if (!streaming && attempt == 1) {
            c = takeIdle(t->key);
            pooled = c != nullptr;
        }
        if (!c) {
            char err[256];
            err[0] = '\0';
            c = qk_conn_open(t->host, t->port, t->tls, limits ? limits->connectMs : connectTimeoutMs,
                             err, sizeof err);
            if (!c) {
                setError(error, QString::fromUtf8(err));
                return nullptr;
            }
        }
        // From here until the head has come, another thread may shut the socket down.
        if (abortSwitch && !abortSwitch->attach(c)) {
            qk_conn_close(c);
            setError(error, QStringLiteral("aborted"));
            return nullptr;
        }
        auto release = [abortSwitch] {
            if (abortSwitch)
                abortSwitch->detach();
        };
        bool sent = qk_conn_write(c, head.constData(), size_t(head.size())) == 0;
        if (sent && !oneWrite)
            sent = qk_conn_write(c, body.constData(), size_t(body.size())) == 0;
        if (sent)
            sent = qk_conn_flush(c) == 0;
        // A server may answer before the body is all sent (413, 401) and close; the write
        // then fails, but its answer is what the caller needs. Only when something is
        // waiting is it looked for: a write that timed out must not wait again for a read.
        if (!sent && !qk_conn_readable(c)) {
            setError(error, QStringLiteral("no answer from %1").arg(hostText(*t)));
            release();
            qk_conn_close(c);
            if (pooled)
                continue;
            return nullptr;
        }

        // The server may take its time before the head (a model server loads the model
        // first): that wait has its own bound.
        if (limits && sent)
            qk_conn_set_timeout(c, limits->answerMs);
        QKBodyReader *b = newBodyReader(c);
        bool noAnswer = false;
        QKResponseRef resp = readHead(b, method, *t, url, &noAnswer, error);
        release();
        if (!resp) {
            if (abortSwitch && abortSwitch->isAborted())
                setError(error, QStringLiteral("aborted"));
            else if (limits && limits->answerMs > 0 && b->r.failed
                     && std::strcmp(qk_conn_error(c), "timed out") == 0)
                setError(error, QStringLiteral("no answer from %1 within %2")
                                    .arg(hostText(*t), durationText(limits->answerMs)));
            qk_conn_close(c);
            delete b;
            if (noAnswer && pooled)
                continue;
            return nullptr;
        }
        // The rest of the request is still unsent or in doubt: nothing more may follow on
        // this connection.
        if (!sent && b->failed == 0)
            b->failed = 2;
        *reader = b;
        return resp;
    }
    return nullptr;
}

void finish(QKBodyReader *b, const QKTarget &t)
{
    if (!b)
        return;
    // Bytes beyond the answer (a body after HEAD or 204, the surplus of a wrong length)
    // would be read as the next answer.
    if (b->done && b->failed == 0 && b->r.pos >= b->r.len && !qk_conn_readable(b->r.c))
        putIdle(b->r.c, t.key);
    else
        qk_conn_close(b->r.c);
    delete b;
}

int idleCount()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_nidle;
}

} // namespace qkhttp

// --- QKResponse ----------------------------------------------------------------------

QKResponse::QKResponse(int status, QMap<QString, QString> headers, QString url)
    : statusCode(status), headerFields(std::move(headers)), urlText(std::move(url)),
      bodyBytes("")
{
}

QString QKResponse::header(const QString &name) const
{
    auto it = headerFields.constFind(name.toLower());
    if (it == headerFields.constEnd())
        return QString();
    return it.value();
}

QString QKResponse::bodyString() const
{
    if (!qkhttp::isValidUtf8(bodyBytes.constData(), size_t(bodyBytes.size())))
        return QString();
    QString s = QString::fromUtf8(bodyBytes);
    if (s.isNull())
        s = QString(QLatin1String(""));
    return s;
}

// --- QKHTTP --------------------------------------------------------------------------

bool QKHTTP::setUpWithAnchors(const QString &pemPath, QString *error)
{
    if (loaded.load())
        return true;
    char err[256];
    err[0] = '\0';
    if (qk_net_load_anchors(QFile::encodeName(pemPath).constData(), err, sizeof err) < 0) {
        setError(error, QString::fromUtf8(err));
        return false;
    }
    loaded.store(true);
    return true;
}

void qkRemoveHeader(QKHeaders &headers, const QString &name)
{
    for (auto it = headers.begin(); it != headers.end();) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            it = headers.erase(it);
        else
            ++it;
    }
}

QString QKHTTP::userAgent()
{
    // Computed once; C++ makes the first initialisation safe across threads.
    static const QString ua = [] {
        QString name = QCoreApplication::applicationName();
        if (name.isEmpty())
            name = QStringLiteral("OstrelKit");
        name.remove(QLatin1Char(' '));
        QString version = QCoreApplication::applicationVersion();
        if (version.isEmpty())
            version = QStringLiteral("0");
        return QStringLiteral("%1/%2 (Macintosh; Intel Mac OS X 10.4)").arg(name, version);
    }();
    return ua;
}

QKResponseRef QKHTTP::get(const QString &url, QString *error)
{
    return request(QStringLiteral("GET"), url, QKHeaders(), QByteArray(), error);
}

QKResponseRef QKHTTP::request(const QString &method, const QString &url,
                              const QKHeaders &headers, const QByteArray &body,
                              QString *error)
{
    QKTarget first{};
    if (!qkhttp::parseTarget(url, &first)) {
        setError(error, QStringLiteral("not an http or https URL: %1").arg(url));
        return nullptr;
    }
    QString hopMethod = method;
    QString hopUrl = url;
    QByteArray hopBody = body;
    bool dropAuthorization = false;
    int redirects = 0;
    for (;;) {
        QKHeaders hopHeaders = headers;
        if (dropAuthorization) {
            qkRemoveHeader(hopHeaders, QStringLiteral("Authorization"));
        }
        QKBodyReader *b = nullptr;
        QKTarget t{};
        QKResponseRef resp =
            qkhttp::start(hopMethod, hopUrl, hopHeaders, hopBody, false, &b, &t, error);
        if (!resp)
            return nullptr;

        QByteArray data;
        if (!qkhttp::readBody(b, t, &data, error)) {
            qk_conn_close(b->r.c);
            delete b;
            return nullptr;
        }
        const bool noBody = b->mode == QKBodyNone;
        qkhttp::finish(b, t);
        if (!qkhttp::setBody(resp.get(), !noBody, std::move(data), error))
            return nullptr;

        const int status = resp->status();
        const QString location = resp->header(QStringLiteral("location"));
        if (location.isNull()
            || !(status == 301 || status == 302 || status == 303 || status == 307 || status == 308))
            return resp;
        const QUrl next = QUrl(hopUrl).resolved(QUrl(location));
        if (!next.isValid() || next.isRelative() || next.host().isEmpty())
            return resp;
        if (++redirects >= 5) {
            setError(error, QStringLiteral("too many redirects"));
            return nullptr;
        }
        if (status == 303) {
            hopMethod = QStringLiteral("GET");
            hopBody = QByteArray();
        }
        hopUrl = next.toString(QUrl::FullyEncoded);
        QKTarget nextTarget{};
        // Host names are compared without regard to case: the resolved URL comes back
        // lower-cased, and "Example.org" is still the host the caller named.
        if (!dropAuthorization && (!qkhttp::parseTarget(hopUrl, &nextTarget)
                                   || strcasecmp(nextTarget.key, first.key) != 0))
            dropAuthorization = true;
    }
}

void QKHTTP::closeIdle()
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (int i = 0; i < g_nidle; ++i)
        qk_conn_close(g_idle[i].c);
    g_nidle = 0;
}

QKStreamRef QKHTTP::stream(const QString &method, const QString &url,
                           const QKHeaders &headers, const QByteArray &body, int readTimeoutMs,
                           QString *error)
{
    QKBodyReader *b = nullptr;
    QKTarget t{};
    QKResponseRef resp = qkhttp::start(method, url, headers, body, true, &b, &t, error);
    if (!resp)
        return nullptr;
    qk_conn_set_timeout(b->r.c, readTimeoutMs);
    return std::make_shared<QKStream>(b, resp->status());
}

QKStreamRef QKHTTP::stream(const QString &method, const QString &url,
                           const QKHeaders &headers, const QByteArray &body,
                           const QKStreamLimits &limits, QKAbortSwitch *abortSwitch,
                           QString *error)
{
    QKBodyReader *b = nullptr;
    QKTarget t{};
    QKResponseRef resp =
        qkhttp::start(method, url, headers, body, true, &b, &t, error, &limits, abortSwitch);
    if (!resp)
        return nullptr;
    qk_conn_set_timeout(b->r.c, limits.readMs);
    return std::make_shared<QKStream>(b, resp->status());
}

void QKAbortSwitch::abort()
{
    std::lock_guard<std::mutex> guard(lock);
    aborted = true;
    qk_conn_abort(conn);
}

bool QKAbortSwitch::isAborted() const
{
    std::lock_guard<std::mutex> guard(lock);
    return aborted;
}

bool QKAbortSwitch::attach(qk_conn *c)
{
    std::lock_guard<std::mutex> guard(lock);
    if (aborted)
        return false;
    conn = c;
    return true;
}

void QKAbortSwitch::detach()
{
    // The connection is closed only after this: abort() never shuts down a descriptor
    // that has been closed and perhaps handed out again.
    std::lock_guard<std::mutex> guard(lock);
    conn = nullptr;
}

QKStreamRef QKHTTP::openStream(const QString &url, const QKHeaders &headers, int readTimeoutMs,
                               QString *error)
{
    return stream(QStringLiteral("GET"), url, headers, QByteArray(), readTimeoutMs, error);
}
