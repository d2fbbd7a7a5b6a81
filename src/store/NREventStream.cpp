#include "NREventStream.h"

#include "NRIxo.h"
#include "QKClock.h"
#include "QKHTTP.h"
#include "QKJSON.h"
#include "QKMainThread.h"
#include "QKStream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

struct NREventLink : std::enable_shared_from_this<NREventLink> {
    std::shared_ptr<NRIxo> ixo;
    QString clientId;
    NREventStream::Handler onWord;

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
        qkPostToMain([self = shared_from_this(), word] {
            if (!self->stop)
                self->onWord(word);
        });
    }
};

namespace {

const int READ_TIMEOUT_MS = 60000;
const int MAX_PAUSE = 60;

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
                    if (NREventStream::isReload(line, link->clientId))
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

bool NREventStream::isReload(const QString &line, const QString &clientId)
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

NREventStream::~NREventStream()
{
    std::shared_ptr<NREventLink> last = link;
    stop();
    if (!last)
        return;
    // A thread between attempts may be asleep for up to a minute; it ends on its own
    // then, touching only the link it shares.
    std::unique_lock<std::mutex> g(last->lock);
    last->ended.wait_for(g, std::chrono::seconds(2), [&] { return last->done; });
}

void NREventStream::start(std::shared_ptr<NRIxo> ixo, const QString &clientId, Handler onWord)
{
    stop();
    startedFor = ixo->base();
    link = std::make_shared<NREventLink>();
    link->ixo = std::move(ixo);
    link->clientId = clientId;
    link->onWord = std::move(onWord);
    std::thread(eventLoop, link).detach();
}

void NREventStream::stop()
{
    if (!link)
        return;
    link->stop = true;
    {
        std::lock_guard<std::mutex> g(link->lock);
        if (link->current)
            link->current->abort();
    }
    link.reset();
    startedFor = QString();
}
