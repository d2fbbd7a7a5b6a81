#pragma once
// A process-wide notification center keyed by name. Observers are called synchronously,
// on the main thread, in the order they registered. A post from another thread is
// forwarded to the main thread and delivered there. observe and removeObserver are for the
// main thread only.
#include <QString>
#include <functional>

class QKNotificationCenter {
public:
    using Handler = std::function<void(const QString &name)>;

    // Registers handler for name on behalf of owner (any pointer used as a key).
    static void observe(const QString &name, const void *owner, Handler handler);
    // Removes every registration of owner.
    static void removeObserver(const void *owner);
    // Delivers name to its observers. An observer may add or remove observers while
    // it runs; removed ones are not called afterwards.
    static void post(const QString &name);
};
