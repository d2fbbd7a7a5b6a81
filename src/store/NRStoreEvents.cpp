// The store's status text, its notifications, and the event thread that follows the
// daemon's event stream and hands "live", "offline" and "reload" to the main thread.
#include "NRStore.h"

#include "NRIxo.h"
#include "QKClock.h"
#include "QKHTTP.h"
#include "QKJSON.h"
#include "QKMainThread.h"
#include "QKNotificationCenter.h"
#include "QKStream.h"

#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// What the event thread shares with its store. The thread never touches the store: it
// reads the daemon client and the client id kept here, and posts words that reach the
// store only while it is alive (the store is destroyed on the main thread, where the
// words are carried out).
struct NREventLink : std::enable_shared_from_this<NREventLink> {
    std::shared_ptr<NRIxo> ixo;
    QString clientId;
    NRStore *store = nullptr;
    std::weak_ptr<int> life;

    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    QKStreamRef current; // the open stream, so a stop can abort its read

    void post(const QString &word)
    {
        if (stop)
            return;
        // A word of a thread told to stop (the address changed) is not carried out.
        qkPostToMain([store = store, life = life, self = shared_from_this(), word] {
            if (life.lock() && !self->stop) {
                QKDictRef d = QKDict::make();
                d->set(QStringLiteral("do"), word);
                store->onMain(d);
            }
        });
    }
};

namespace {

const int READ_TIMEOUT_MS = 60000;
const int MAX_PAUSE = 60;

// True for a "data:" line announcing a write of the desk application's data by a
// client other than us.
bool isReload(const QString &line, const QString &clientId)
{
    if (!line.startsWith(QLatin1String("data:")))
        return false;
    QString payload = line.mid(5);
    qsizetype a = 0, z = payload.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (a < z && blank(payload[a]))
        ++a;
    while (z > a && blank(payload[z - 1]))
        --z;
    const QKDictRef event = QKJSON::parse(payload.mid(a, z - a).toUtf8(), nullptr).dict();
    if (!event)
        return false;
    const QString app = event->qkString(QStringLiteral("app"));
    if (app != QLatin1String("Nerith") && app != QLatin1String("nerith"))
        return false;
    return event->qkString(QStringLiteral("client")) != clientId;
}

void eventLoop(std::shared_ptr<NREventLink> link)
{
    int pause = 2;
    bool hadStream = false;
    while (!link->stop) {
        const QString base = link->ixo->base();
        QKHeaders headers = link->ixo->headers();
        headers.insert(QStringLiteral("Accept"), QStringLiteral("text/event-stream"));
        bool opened = false;
        int wait = 0;
        if (!base.isEmpty()) {
            QKStreamRef s = QKHTTP::openStream(base + QStringLiteral("/v1/apps/events"), headers,
                                               READ_TIMEOUT_MS, nullptr);
            if (s && s->status() == 200) {
                opened = true;
                {
                    std::lock_guard<std::mutex> g(link->lock);
                    link->current = s;
                }
                if (link->stop)
                    s->abort();
                if (hadStream)
                    link->post(QStringLiteral("reload")); // changes made while we were away
                link->post(QStringLiteral("live"));
                for (QString line = s->readLine(); !line.isNull(); line = s->readLine())
                    if (isReload(line, link->clientId))
                        link->post(QStringLiteral("reload"));
                {
                    std::lock_guard<std::mutex> g(link->lock);
                    link->current.reset();
                }
                s->close();
                hadStream = true;
                wait = 2;
                pause = 4;
            } else if (s) {
                s->close();
            }
        }
        if (!opened) {
            wait = pause;
            pause *= 2;
        }
        link->post(QStringLiteral("offline"));
        if (link->stop)
            break;
        QKClock::sleep(wait);
        if (pause > MAX_PAUSE)
            pause = MAX_PAUSE;
    }
    std::lock_guard<std::mutex> g(link->lock);
    link->done = true;
    link->ended.notify_all();
}

} // namespace

NRStore::~NRStore()
{
    // What was typed reaches the disk even when the store goes right after the keystroke.
    waitForWrites();
    cancelTimer(saveTimer);
    cancelTimer(retryTimer);
    cancelTimer(saveRetryTimer);
    cancelTimer(diskRetryTimer);
    life.reset(); // words already posted no longer reach this store
    if (!events)
        return;
    events->stop = true;
    std::unique_lock<std::mutex> g(events->lock);
    if (events->current)
        events->current->abort();
    // A thread between attempts may be asleep for up to a minute; it ends on its own
    // then, touching only the link it shares.
    events->ended.wait_for(g, std::chrono::seconds(2), [&] { return events->done; });
}

void NRStore::tell()
{
    if (!diskError.isNull())
        status_ = QStringLiteral("Not saved to disk: %1").arg(diskError);
    else if (local)
        status_ = QStringLiteral("Local");
    else if (!away.isNull())
        status_ = QStringLiteral("Offline: %1").arg(away);
    else if (saving)
        status_ = QStringLiteral("Saving\u2026");
    else if (dirty)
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
    if (events && eventsBase == base)
        return;
    // A thread started for another address may hold a stream to that daemon open, or be
    // asleep between attempts for up to a minute: it is told to stop and left to end on
    // its own, and a new one follows the current address from now on.
    stopEvents();
    eventsBase = base;
    events = std::make_shared<NREventLink>();
    events->ixo = ixo;
    events->clientId = clientId_;
    events->store = this;
    events->life = life;
    std::thread(eventLoop, events).detach();
}

void NRStore::stopEvents()
{
    if (!events)
        return;
    events->stop = true;
    {
        std::lock_guard<std::mutex> g(events->lock);
        if (events->current)
            events->current->abort();
    }
    events.reset();
    eventsBase = QString();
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
