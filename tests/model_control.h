#pragma once
// Driving the scripted model server (tests/peers/model_server.py) from tests: start it,
// set its scenario, read back the requests it received. The control requests go through
// a tiny blocking client of their own, so a fault in the program's HTTP client cannot hide
// behind the test's own requests.
#include "QKJSON.h"
#include "QKValue.h"
#include "testsupport.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// One request as the server received it.
struct ModelRequest {
    QString method;
    QString path;
    QMap<QString, QString> headers; // keyed by lower-cased name
    QByteArray body;
    bool hasBody = false;
};

class ModelServer {
public:
    // Starts the server on a free loopback port; port() is -1 when that failed.
    bool start()
    {
        serverPort = startPythonPeer(child, QStringLiteral("model_server.py"), {});
        return serverPort > 0;
    }
    void stop() { child.stop(); }
    int port() const { return serverPort; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort); }

    // Default scenario, empty request log.
    bool reset() { return call("POST", "/_reset", "{}").first == 200; }
    // Replaces the named keys of the scenario (a JSON object text).
    bool control(const QByteArray &json) { return call("POST", "/_control", json).first == 200; }

    QList<ModelRequest> requests()
    {
        QList<ModelRequest> out;
        const QKValue v = QKJSON::parse(call("GET", "/_requests", QByteArray()).second, nullptr);
        const QKDictRef d = v.dict();
        const QKArrayRef list = d ? d->qkArray(QStringLiteral("requests")) : nullptr;
        if (!list)
            return out;
        for (const QKValue &e : list->values()) {
            const QKDict *r = e.dictPtr();
            if (!r)
                continue;
            ModelRequest m;
            m.method = r->qkString(QStringLiteral("method"));
            m.path = r->qkString(QStringLiteral("path"));
            m.body = QByteArray::fromBase64(r->qkString(QStringLiteral("body")).toLatin1());
            m.hasBody = r->qkBool(QStringLiteral("has_body"));
            if (const QKArrayRef hs = r->qkArray(QStringLiteral("headers"))) {
                for (const QKValue &h : hs->values()) {
                    const QKArray *pair = h.arrayPtr();
                    if (pair && pair->size() == 2)
                        m.headers.insert(pair->at(0).string().toLower(), pair->at(1).string());
                }
            }
            out.append(m);
        }
        return out;
    }

private:
    // One request with "Connection: close"; answers the status (-1: no answer) and body.
    QPair<int, QByteArray> call(const QByteArray &method, const QByteArray &path,
                                const QByteArray &body)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return {-1, {}};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(serverPort));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            return {-1, {}};
        }
        QByteArray req = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        for (qsizetype off = 0; off < req.size();) {
            ssize_t n = ::send(fd, req.constData() + off, size_t(req.size() - off), MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(fd);
                return {-1, {}};
            }
            off += n;
        }
        QByteArray in;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break;
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, n);
        }
        ::close(fd);
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (!in.startsWith("HTTP/1.") || end < 0)
            return {-1, {}};
        return {in.mid(9, 3).toInt(), in.mid(end + 4)};
    }

    ChildProcess child;
    int serverPort = -1;
};
