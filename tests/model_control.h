#pragma once
// Driving the scripted model server (tests/peers/model_server.py) from tests: start it,
// set its scenario, read back the requests it received. The control requests go through
// the tests' own plain client (testsupport.h), not the program's.
#include "QKJSON.h"
#include "QKValue.h"
#include "testsupport.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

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

    // The most chats the server answered at the same time since the last reset.
    int maxActive()
    {
        const QKValue v = QKJSON::parse(call("GET", "/_requests", QByteArray()).second, nullptr);
        const QKDictRef d = v.dict();
        return d ? int(d->qkLong(QStringLiteral("max_active"))) : -1;
    }

private:
    QPair<int, QByteArray> call(const QByteArray &method, const QByteArray &path,
                                const QByteArray &body)
    {
        const PlainAnswer a = plainHttpRequest(serverPort, method, path, {}, body);
        return {a.status, a.body};
    }

    ChildProcess child;
    int serverPort = -1;
};
