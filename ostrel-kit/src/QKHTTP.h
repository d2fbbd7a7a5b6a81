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
};
