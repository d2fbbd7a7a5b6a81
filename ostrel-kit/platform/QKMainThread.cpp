#include "QKMainThread.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <deque>
#include <mutex>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Closures wait in a queue of our own, guarded by a mutex the thread sanitizer sees, and
// an eventfd wakes the main thread's event loop. Qt's own queue would order them just as
// well, but inside Qt, where the sanitizer cannot see it: it reported Qt's list of
// posted events, and closures Qt destroyed undelivered at exit, as races.
struct MainQueue {
    std::mutex lock;
    std::deque<std::function<void()>> waiting;
    int wake = -1; // eventfd; -1 when it could not be made
    QSocketNotifier *notifier = nullptr; // on the main thread, with the application
};

// Never destroyed: closures may be posted while the process exits.
MainQueue &queue()
{
    static MainQueue *q = new MainQueue();
    return *q;
}

void runWaiting()
{
    MainQueue &q = queue();
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(q.wake, &count, sizeof count);
    // One at a time, so that a closure may post more (they run at the next wake-up or
    // later in this loop) and a nested event loop inside one keeps the order.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> g(q.lock);
            if (q.waiting.empty())
                return;
            fn = std::move(q.waiting.front());
            q.waiting.pop_front();
        }
        fn();
    }
}

// Runs on the main thread whenever an application object is made.
void install()
{
    MainQueue &q = queue();
    if (q.wake < 0)
        q.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q.wake < 0)
        return;
    q.notifier = new QSocketNotifier(q.wake, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(q.notifier, &QSocketNotifier::activated, q.notifier, [] { runWaiting(); });
    QObject::connect(q.notifier, &QObject::destroyed, [] { queue().notifier = nullptr; });
    // Closures posted before this application existed wait for its loop.
    std::lock_guard<std::mutex> g(q.lock);
    if (!q.waiting.empty()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(q.wake, &one, sizeof one);
    }
}
Q_COREAPP_STARTUP_FUNCTION(install)

} // namespace

void qkPostToMain(std::function<void()> fn)
{
    if (!QCoreApplication::instance() || !fn)
        return;
    MainQueue &q = queue();
    std::lock_guard<std::mutex> g(q.lock);
    if (q.wake < 0)
        return;
    q.waiting.push_back(std::move(fn));
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(q.wake, &one, sizeof one);
}

bool qkIsMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
