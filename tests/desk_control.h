#pragma once
// Talking to the scripted desk daemon (tests/peers/desk_daemon.py) from tests, through the
// tests' own plain HTTP client (testsupport.h).
#include "QKJSON.h"
#include "QKValue.h"
#include "testsupport.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>


using DeskAnswer = PlainAnswer;

inline DeskAnswer deskRequest(int port, const QByteArray &method, const QByteArray &path,
                              const QList<QPair<QByteArray, QByteArray>> &headers = {},
                              const QByteArray &body = {}, double timeoutSeconds = 10.0)
{
    return plainHttpRequest(port, method, path, headers, body, timeoutSeconds);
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

// A number from the daemon's state: "streams" (open event streams) or "held" (requests
// waiting for a release); -1 when the daemon does not answer.
inline int deskCount(int port, const QString &key)
{
    QKValue state = deskControl(port, R"({"op":"state"})");
    return state.isDict() ? int(state.dict()->qkLong(key)) : -1;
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
