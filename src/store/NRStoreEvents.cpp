// The store's status text, its notifications, and the words of the event stream
// (NREventStream): "live", "offline" and "reload".
#include "NRStore.h"

#include "NRIxo.h"
#include "QKNotificationCenter.h"

#include <QTimer>

NRStore::~NRStore()
{
    // What was typed reaches the disk even when the store goes right after the keystroke.
    waitForWrites();
    cancelTimer(diskRetryTimer);
    life.reset(); // words already posted no longer reach this store
    // The sync cancels its own timers; the event thread is stopped and waited for by its
    // own destructor.
}

void NRStore::tell()
{
    if (!diskError.isNull())
        status_ = QStringLiteral("Not saved to disk: %1").arg(diskError);
    else if (local)
        status_ = QStringLiteral("Local");
    else if (!sync.away().isNull())
        status_ = QStringLiteral("Offline: %1").arg(sync.away());
    else if (sync.isSaving())
        status_ = QStringLiteral("Saving\u2026");
    else if (sync.isDirty())
        status_ = QStringLiteral("Edited");
    else if (loaded_ && live)
        status_ = QStringLiteral("Live");
    else if (loaded_)
        status_ = QStringLiteral("Connected");
    else
        status_ = QStringLiteral("Loading\u2026");
    QKNotificationCenter::post(NRStoreStateNotification, this);
}

void NRStore::changed(const QString &id)
{
    // Observers read the draft concerned through changedId while the post is delivered.
    const QString outer = changedIdNow;
    changedIdNow = id;
    QVariantMap info;
    if (!id.isEmpty())
        info.insert(QStringLiteral("id"), id);
    QKNotificationCenter::post(NRStoreChangedNotification, this, info);
    changedIdNow = outer;
    tell();
}

void NRStore::startEvents()
{
    const QString base = ixo->base();
    if (events.isRunning() && events.base() == base)
        return;
    // A thread started for another address may hold a stream to that daemon open, or be
    // asleep between attempts for up to a minute: it is told to stop and left to end on
    // its own, and a new one follows the current address from now on.
    stopEvents();
    std::weak_ptr<int> alive = life;
    events.start(ixo, clientId_, [this, alive](const QString &word) {
        if (alive.expired())
            return;
        QKDictRef d = QKDict::make();
        d->set(QStringLiteral("do"), word);
        onMain(d);
    });
}

void NRStore::stopEvents()
{
    if (!events.isRunning())
        return;
    events.stop();
    if (live) {
        live = false;
        tell();
    }
}

void NRStore::onMain(const QKDictRef &dict)
{
    const QString word = dict ? dict->qkString(QStringLiteral("do")) : QString();
    if (word == QLatin1String("live")) {
        live = true;
        tell();
    } else if (word == QLatin1String("offline")) {
        live = false;
        tell();
    } else if (word == QLatin1String("reload")) {
        load();
    }
}
