#pragma once
// Secrets (the API key, the API token): generic passwords identified by a service and an
// account. The real backend is the Secret Service through libsecret; tests may switch to
// an in-memory backend. Every failure is silent: a lookup that fails answers a null
// QString, a store or remove that fails does nothing. Secrets never reach logs or files.
#include <QString>

class Keychain {
public:
    // The secret for service and account, or a null QString when there is none or the
    // keyring cannot be reached.
    static QString find(const QString &service, const QString &account);
    // Stores secret, replacing an earlier one. An empty secret removes the entry.
    static void store(const QString &service, const QString &account, const QString &secret);
    static void remove(const QString &service, const QString &account);

    // Switches the whole process to an in-memory keychain (tests). Irreversible.
    static void useMemoryBackend();
};
