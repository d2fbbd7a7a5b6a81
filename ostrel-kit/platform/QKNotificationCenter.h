#pragma once
// A process-wide notification center keyed by name. Observers are called synchronously, on
// the main thread, in the order they registered. Posting and observing belong to the main
// thread: doing either elsewhere is a programming error, caught by an assertion in debug
// builds (release builds forward a stray post to the main thread rather than lose it).
#include <QString>
#include <QVariantMap>

#include <functional>

class QObject;

// What an observer is told: the notification's name, the object that posted it (may be
// null) and its details (empty when there are none; the store puts a draft's "id" here).
struct QKNotification {
    QString name;
    const void *object = nullptr;
    QVariantMap userInfo;
};

class QKNotificationCenter {
public:
    using Handler = std::function<void(const QString &name)>;
    using NotificationHandler = std::function<void(const QKNotification &note)>;

    // Registers handler for name on behalf of context; the registration goes when context is
    // destroyed (or by removeObserver(context)). A null context is refused.
    static void observe(const QString &name, QObject *context, NotificationHandler handler);
    // Registers handler for name on behalf of owner (any pointer used as a key); the owner
    // must call removeObserver before it goes away.
    static void observe(const QString &name, const void *owner, Handler handler);
    // Removes every registration of owner.
    static void removeObserver(const void *owner);
    // Delivers the notification to the observers of its name. An observer may add or remove
    // observers while it runs; removed ones are not called afterwards.
    static void post(const QString &name, const void *object = nullptr, const QVariantMap &userInfo = {});
};
