#pragma once
// The daemon's event stream, followed on a thread of its own: it reconnects with a
// growing pause (2 seconds, doubling up to 60) and hands the words "live", "offline" and
// "reload" to the main thread. The thread never touches its owner: it reads the daemon
// client and the client id it was given.
#include <QString>

#include <functional>
#include <memory>

class NRIxo;
struct NREventLink; // what the thread shares with this object (NREventStream.cpp)

class NREventStream {
public:
    // Called on the main thread with each word, in the order the thread posted them.
    using Handler = std::function<void(const QString &word)>;

    NREventStream() = default;
    // Stops the thread (stop) and waits up to 2 seconds for it to end; one asleep between
    // attempts ends on its own later, touching only what it shares with this object.
    ~NREventStream();
    NREventStream(const NREventStream &) = delete;
    NREventStream &operator=(const NREventStream &) = delete;

    // Starts a thread for the daemon address ixo has now. clientId: events of this
    // client's own writes are not a reason to reload. Any earlier thread is stopped.
    void start(std::shared_ptr<NRIxo> ixo, const QString &clientId, Handler onWord);
    // Tells the thread to stop and cuts its stream; its words no longer arrive. Nothing
    // when none runs.
    void stop();
    bool isRunning() const { return link != nullptr; }
    // The address the running thread was started for; null when none runs.
    const QString &base() const { return startedFor; }

    // Whether a "data:" line announces a write of the desk application's data by a client
    // other than clientId (a missing client counts as another).
    static bool isReload(const QString &line, const QString &clientId);

private:
    std::shared_ptr<NREventLink> link;
    QString startedFor;
};
