#include "QKNotificationCenter.h"

#include "QKMainThread.h"

#include <QObject>

#include <memory>
#include <vector>

namespace {
struct Entry {
    QString name;
    const void *owner;
    QKNotificationCenter::NotificationHandler handler;
    bool removed = false;
};
std::vector<std::shared_ptr<Entry>> &entries()
{
    static std::vector<std::shared_ptr<Entry>> e;
    return e;
}
void add(const QString &name, const void *owner, QKNotificationCenter::NotificationHandler handler)
{
    Q_ASSERT_X(qkIsMainThread(), "QKNotificationCenter::observe", "observing off the main thread");
    entries().push_back(std::make_shared<Entry>(Entry{name, owner, std::move(handler)}));
}
}

void QKNotificationCenter::observe(const QString &name, QObject *context, NotificationHandler handler)
{
    if (!context || !handler)
        return;
    const bool first = std::none_of(entries().begin(), entries().end(),
                                    [context](const auto &e) { return e->owner == context && !e->removed; });
    add(name, context, std::move(handler));
    // One destroyed-connection per context is enough: it removes all of its registrations.
    if (first)
        QObject::connect(context, &QObject::destroyed, [context] { removeObserver(context); });
}

void QKNotificationCenter::observe(const QString &name, const void *owner, Handler handler)
{
    if (!handler)
        return;
    add(name, owner, [handler = std::move(handler)](const QKNotification &note) { handler(note.name); });
}

void QKNotificationCenter::removeObserver(const void *owner)
{
    auto &list = entries();
    for (auto &e : list)
        if (e->owner == owner)
            e->removed = true;
    std::erase_if(list, [](const auto &e) { return e->removed; });
}

void QKNotificationCenter::post(const QString &name, const void *object, const QVariantMap &userInfo)
{
    if (!qkIsMainThread()) {
        Q_ASSERT_X(false, "QKNotificationCenter::post", "posting off the main thread");
        qkPostToMain([name, object, userInfo] { post(name, object, userInfo); });
        return;
    }
    const QKNotification note{name, object, userInfo};
    // Snapshot, so handlers may change the registrations while we deliver.
    const auto snapshot = entries();
    for (const auto &e : snapshot)
        if (!e->removed && e->name == name)
            e->handler(note);
}
