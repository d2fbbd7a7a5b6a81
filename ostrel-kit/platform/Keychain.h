#pragma once
// Secrets (the API key, the API token): generic passwords identified by a service and an
// account. The real backend is the Secret Service through libsecret; tests may switch to
// an in-memory backend. Every failure is silent: a lookup that fails answers a null
// QString, a store or remove that fails does nothing. Where no keyring is available (see
// available()) every call answers at once in that way. Secrets never reach logs or files.
#include <QString>

class Keychain {
public:
    // The secret for service and account, or a null QString when there is none or the
    // keyring cannot be reached.
    static QString find(const QString &service, const QString &account);
    // Stores secret, replacing an earlier one. An empty secret removes the entry.
    static void store(const QString &service, const QString &account, const QString &secret);
    static void remove(const QString &service, const QString &account);

    // Whether a keyring can keep secrets at all: the Secret Service runs, or can be started,
    // on the session bus. Asked once per process (later calls answer the first result) and
    // bounded to about a second, so it never waits out the bus's own long time-outs; safe
    // from any thread. The in-memory backend always answers true.
    static bool available();
    // The same question asked now, every time (tests): a fresh, private bus connection,
    // nothing cached.
    static bool probe();

    // Switches the whole process to an in-memory keychain (tests). Irreversible.
    static void useMemoryBackend();
};
