#pragma once
// The model server's settings (address, API key, model name, thinking level), kept in the
// user defaults and the keychain; what the user types is normalised here. Also says
// whether checking can start, builds the request headers, lists the server's models and
// tests the settings.
//
// Threads: the setters run on the main thread; every reader (and listModels, check) may
// run on any thread: the four fields are read and replaced under one lock, and
// settings() hands out all four in one locked step.
#include "QKHTTP.h"

#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>

// One thinking level: value is what is stored and sent, label what the menu shows.
struct NREffort {
    const char *value;
    const char *label;
};

// The six thinking levels in menu order: max, high, medium, low, off, default.
inline constexpr int NREffortCount = 6;
extern const NREffort NREfforts[NREffortCount];

class NROllama {
public:
    // The host name of the hosted service. A bare address equal to it is completed with
    // https://, and an address that contains it (in any case) counts as the hosted
    // service, which may serve models it does not list.
    static const QString cloudHost;

    // The keychain item that holds the API key.
    static const QString keychainService;
    static const QString keychainAccount;

    // What a request without a server address fails with.
    static const QString noAddress;

    // The process-wide instance, made on first call; call first from the main thread.
    static NROllama *shared();

    // Reads "OllamaURL", "OllamaModel" and "OllamaEffort" through the setters (so a
    // missing or unknown level becomes "max" and is written back), then the key from the
    // keychain. The program uses shared(); tests may make their own to re-read storage.
    NROllama();
    NROllama(const NROllama &) = delete;
    NROllama &operator=(const NROllama &) = delete;

    // All four settings taken in one locked step. Null strings stand for "not set";
    // effort is never empty.
    struct Settings {
        QString base;
        QString key;
        QString model;
        QString effort;
    };
    Settings settings() const;

    // The fields; a null QString when not set (effort is always set).
    QString base() const;
    QString key() const;
    QString model() const;
    QString effort() const;

    // Normalises the address (trimmed, trailing slashes removed, a scheme added when it
    // has none) and stores it in "OllamaURL"; an empty result clears it and removes the key.
    void setBase(const QString &text);
    // Trimmed; empty clears it and removes "OllamaModel".
    void setModel(const QString &text);
    // One of the six values exactly, anything else (null included) becomes "max";
    // "OllamaEffort" is always written.
    void setEffort(const QString &text);
    // Trimmed; empty clears it. Kept in the keychain only (replaced, added or deleted);
    // keychain failures are silent and leave the key in memory.
    void setKey(const QString &text);

    // True when an address is set and its lower-case form contains cloudHost.
    bool isCloud() const;
    // "no model", the model name alone for level "default", else "model (level)".
    QString label() const;
    // Why checking cannot start (no address, then no model), or a null QString.
    QString blocked() const;
    // "Content-Type: application/json", and "Authorization: Bearer <key>" when a key is set.
    QKHeaders headers() const;
    static QKHeaders headersFor(const Settings &s);

    // Asks the server for its models (blocking, for worker threads): the names sorted
    // without regard to case (possibly empty), or nothing with the reason in error.
    std::optional<QStringList> listModels(QString *error) const;
    // Tests the settings (blocking, for worker threads): a null QString when they work,
    // else a short phrase saying what is wrong. On the hosted service, whose model list
    // needs no key, a one-word chat tests the key too.
    QString check() const;

    // The same two with settings taken earlier (on the main thread, say), so that a worker
    // needs nothing but its copy.
    static std::optional<QStringList> listModelsFor(const Settings &s, QString *error);
    static QString checkFor(const Settings &s);

    // What a request that the server refused with status (not 200) and body means, and
    // what to do about it, as a short phrase: the key missing or refused (and where to set
    // it), a local server that must be signed in for a cloud model, a proxy's bare 403, an
    // address that wrongly ends in "/api"; else the server's own error text, else
    // "the server answered <status>".
    static QString refusal(const Settings &s, int status, const QByteArray &body);
    // Whether name (as the user wrote it) is among names as the server resolves names: a
    // name without a tag means ":latest", and case does not matter. False for empty name.
    static bool hasModel(const QStringList &names, const QString &name);

    // The address normalisation on its own: trimmed, trailing slashes removed, a scheme
    // added when missing; a null QString when nothing is left.
    static QString normaliseBase(const QString &text);
    // Why a check under settings s cannot start (no address, then no model), or null.
    static QString blockedFor(const Settings &s);

private:
    static bool isCloudBase(const QString &base);
    // The hosted service's key tested with a chat of one token: null when it works.
    static QString checkHostedKey(const Settings &s);

    mutable std::mutex lock;
    QString baseValue;
    QString keyValue;
    QString modelValue;
    QString effortValue;
};
