#pragma once
// Talking to the scripted desk daemon (tests/peers/desk_daemon.py) from tests: a tiny
// blocking HTTP/1.1 client over a loopback socket, independent of the program's own HTTP
// client so that a fault in that client cannot hide behind the test's own requests.
#include "QKJSON.h"
#include "QKValue.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

struct DeskAnswer {
    int status = -1; // -1: no answer (refused, dropped, timed out)
    QByteArray body;
};

// One request to 127.0.0.1:port with "Connection: close"; waits at most timeoutSeconds.
inline DeskAnswer deskRequest(int port, const QByteArray &method, const QByteArray &path,
                              const QList<QPair<QByteArray, QByteArray>> &headers = {},
                              const QByteArray &body = {}, double timeoutSeconds = 10.0)
{
    DeskAnswer answer;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return answer;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return answer;
    }
    QByteArray req = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto &h : headers)
        req += h.first + ": " + h.second + "\r\n";
    req += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    for (qsizetype off = 0; off < req.size();) {
        ssize_t n = send(fd, req.constData() + off, size_t(req.size() - off), MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return answer;
        }
        off += n;
    }
    QByteArray in;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(timeoutSeconds * 1000)) <= 0)
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, n);
    }
    close(fd);
    int end = in.indexOf("\r\n\r\n");
    if (!in.startsWith("HTTP/1.") || end < 0)
        return answer;
    answer.status = in.mid(9, 3).toInt();
    answer.body = in.mid(end + 4);
    return answer;
}

// POST /_control with a JSON object text; answers the parsed reply (none on failure).
inline QKValue deskControl(int port, const QByteArray &json)
{
    DeskAnswer a = deskRequest(port, "POST", "/_control",
                               {{"Content-Type", "application/json"}}, json);
    if (a.status != 200)
        return QKValue();
    return QKJSON::parse(a.body, nullptr);
}

// The daemon's stored document ("drafts.json" or "config.json") parsed, or none when it
// has none yet.
inline QKValue deskDocument(int port, const QString &name)
{
    QKValue state = deskControl(port, R"({"op":"state"})");
    if (!state.isDict())
        return QKValue();
    QKDictRef docs = state.dict()->qkDict(QStringLiteral("docs"));
    if (!docs || !docs->value(name).isString())
        return QKValue();
    return QKJSON::parse(docs->value(name).string().toUtf8(), nullptr);
}

// The daemon's request record, filtered by method and path (empty: any).
inline QList<QKDictRef> deskRequests(int port, const QString &method = {}, const QString &path = {})
{
    QList<QKDictRef> out;
    QKValue v = deskControl(port, R"({"op":"requests"})");
    if (!v.isDict())
        return out;
    QKArrayRef list = v.dict()->qkArray(QStringLiteral("requests"));
    if (!list)
        return out;
    for (const QKValue &e : list->values()) {
        QKDictRef d = e.dict();
        if (!d)
            continue;
        if (!method.isEmpty() && d->qkString(QStringLiteral("method")) != method)
            continue;
        if (!path.isEmpty() && d->qkString(QStringLiteral("path")) != path)
            continue;
        out.append(d);
    }
    return out;
}
