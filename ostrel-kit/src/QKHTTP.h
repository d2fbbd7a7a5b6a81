#pragma once
// The kit's HTTP/1.1 client: one-shot requests whose whole answer is read into memory
// (keep-alive pool, chunked and gzip bodies, redirects), streamed answers read line by
// line, trust anchors and the user agent. Every operation blocks; call them on worker
// threads (launch and quit may call them on the main thread). Any status code is a
// success here: callers judge the status. Failures answer a null pointer with a short
// lower-case reason in error (error may be null).
#include <QByteArray>
#include <QMap>
#include <QString>

#include <memory>
#include <mutex>

struct qk_conn;
class QKResponse;
class QKStream;
using QKResponseRef = std::shared_ptr<QKResponse>;
using QKStreamRef = std::shared_ptr<QKStream>;

// Request header fields, name to value, sent in this map's order after the client's own.
using QKHeaders = QMap<QString, QString>;

// Removes every header called name, whatever the case of either (names are
// case-insensitive); nothing when there is none.
void qkRemoveHeader(QKHeaders &headers, const QString &name);

// One finished answer.
class QKResponse {
public:
    QKResponse(int status, QMap<QString, QString> headers, QString url);

    int status() const { return statusCode; }
    const QByteArray &body() const { return bodyBytes; }
    void setBody(QByteArray b) { bodyBytes = std::move(b); }
    // The URL that answered (after redirects).
    const QString &url() const { return urlText; }
    // The value of the header with this name (any case), or a null QString when absent.
    // ":version" gives the first eight characters of the status line.
    QString header(const QString &name) const;
    // The body decoded as UTF-8, or a null QString when it is not valid UTF-8.
    QString bodyString() const;

private:
    int statusCode;
    QMap<QString, QString> headerFields; // keyed by lower-cased name
    QString urlText;
    QByteArray bodyBytes;
};

// Lets another thread break off a streamed request while it is being opened: most of all
// during the wait for the status line, which a model server may hold back for minutes.
// One per request; its operations may be called from any thread.
class QKAbortSwitch {
public:
    // Shuts the request's connection down, so that a send or receive waiting on it ends
    // at once, and makes the request fail ("aborted") at its next step. Harmless when
    // repeated or when no request uses the switch.
    void abort();
    bool isAborted() const;

    // For the HTTP client: the connection the request waits on (null: none). attach
    // answers false, attaching nothing, once the switch was thrown.
    bool attach(qk_conn *c);
    void detach();

private:
    mutable std::mutex lock;
    qk_conn *conn = nullptr;
    bool aborted = false;
};

// How long each step of a streamed request may take, in milliseconds (0: no bound).
struct QKStreamLimits {
    int connectMs = 30000; // to connect and to send the request
    int answerMs = 30000;  // from the request sent until the status line and headers
    int readMs = 180000;   // each single read of the body after them
};

class QKHTTP {
public:
    // Loads the PEM trust anchors once; true when they are loaded (now or earlier).
    static bool setUpWithAnchors(const QString &pemPath, QString *error);
    static QString userAgent();

    // method "GET", "PUT", …; url absolute http or https; headers and body may be empty.
    // A null body sends no body at all; an empty non-null one (QByteArray("")) sends
    // "Content-Length: 0". A header name or value holding CR or LF is refused before
    // anything is sent.
    static QKResponseRef request(const QString &method, const QString &url,
                                 const QKHeaders &headers, const QByteArray &body,
                                 QString *error);
    static QKResponseRef get(const QString &url, QString *error);
    // Closes every pooled idle connection.
    static void closeIdle();

    // A streamed answer positioned at the start of its body (status already known), or
    // null with the reason in error. readTimeoutMs bounds each single socket read.
    static QKStreamRef stream(const QString &method, const QString &url,
                              const QKHeaders &headers, const QByteArray &body,
                              int readTimeoutMs, QString *error);
    static QKStreamRef openStream(const QString &url, const QKHeaders &headers,
                                  int readTimeoutMs, QString *error);
    // The same with a bound for each step; a wait for the status line that runs out fails
    // with "no answer from <host> within <time>". abortSwitch (may be null) breaks off the
    // opening from another thread; the stream it answers has its own abort().
    static QKStreamRef stream(const QString &method, const QString &url,
                              const QKHeaders &headers, const QByteArray &body,
                              const QKStreamLimits &limits, QKAbortSwitch *abortSwitch,
                              QString *error);
};
