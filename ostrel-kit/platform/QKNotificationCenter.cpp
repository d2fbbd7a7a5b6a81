#include "QKNotificationCenter.h"

#include "QKMainThread.h"

#include <memory>
#include <vector>

namespace {
struct Entry {
    QString name;
    const void *owner;
    QKNotificationCenter::Handler handler;
    bool removed = false;
};
std::vector<std::shared_ptr<Entry>> &entries()
{
    static std::vector<std::shared_ptr<Entry>> e;
    return e;
}
}

void QKNotificationCenter::observe(const QString &name, const void *owner, Handler handler)
{
    entries().push_back(std::make_shared<Entry>(Entry{name, owner, std::move(handler)}));
}

void QKNotificationCenter::removeObserver(const void *owner)
{
    auto &list = entries();
    for (auto &e : list)
        if (e->owner == owner)
            e->removed = true;
    std::erase_if(list, [](const auto &e) { return e->removed; });
}

void QKNotificationCenter::post(const QString &name)
{
    if (!qkIsMainThread()) {
        qkPostToMain([name] { post(name); });
        return;
    }
    // Snapshot, so handlers may change the registrations while we deliver.
    const auto snapshot = entries();
    for (const auto &e : snapshot)
        if (!e->removed && e->name == name)
            e->handler(name);
}
