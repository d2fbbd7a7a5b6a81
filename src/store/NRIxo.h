#pragma once
// The desk daemon client: the daemon's address (user default "IxoURL") and API token
// (keychain, service "Ostrel Scrivet", account "ixo token"), authenticated requests, and
// the check that an address answers as the daemon.
//
// setBase and setToken run on the main thread; base, token, headers, get, put and check
// may be called from any thread at the same time (each reads a consistent copy).
// The token is never written anywhere but the keychain and the authorization header.
#include "QKHTTP.h"

#include <QString>

#include <memory>
#include <mutex>

class NRIxo {
public:
    // The program's client, made on first use: address from the defaults, token from
    // the keychain. Never destroyed.
    static NRIxo *shared();
    static std::shared_ptr<NRIxo> sharedRef();

    // What a request without a daemon address fails with.
    static const QString noAddress;

    // persistent: read the defaults and keychain now and store every change there. A
    // client that is not persistent (tests, tools) starts empty and keeps both in memory.
    explicit NRIxo(bool persistent = false);

    // The normalised address (no trailing "/"), or a null QString when none is set.
    QString base() const;
    // The token, or a null QString when none is set.
    QString token() const;

    // Trims white space and trailing slashes, puts "http://" in front of an address
    // without "://", keeps and stores it; null, blank or only slashes removes it.
    void setBase(const QString &b);
    // Trims white space; keeps and stores the token; null or blank removes it.
    void setToken(const QString &t);

    // {"Authorization": "Bearer <token>"} with a token, else empty.
    QKHeaders headers() const;

    // GET base + path (path starts with "/"). Null with "no ixo address is set" without an
    // address, or with the HTTP client's reason when no answer came. Blocks.
    QKResponseRef get(const QString &path, QString *error) const;
    // PUT body to base + path with headers plus extra, "Content-Type" always
    // "application/json". Failures as get. Blocks.
    QKResponseRef put(const QString &path, const QByteArray &body, const QKHeaders &extra,
                      QString *error) const;
    // A null QString when the daemon at base accepts this client, else a lower-case
    // sentence saying why not. Blocks.
    QString check() const;

private:
    // A consistent copy of both settings.
    void snapshot(QString *b, QString *t) const;
    // The URL of path on the daemon and the token's headers, from one snapshot; false with
    // "no address" in *error (may be null) when there is no daemon address.
    bool prepare(const QString &path, QString *url, QKHeaders *h, QString *error) const;

    const bool persistent;
    mutable std::mutex lock;
    QString baseValue;
    QString tokenValue;
};
