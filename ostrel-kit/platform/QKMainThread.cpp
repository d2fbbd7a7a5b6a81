#include "QKMainThread.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>

namespace {
// Qt's event queue already runs a posted closure after everything its poster did before
// posting, but it does so inside Qt, where the thread sanitizer cannot see it and would
// report the closure's reads as races. Passing through this mutex on both sides states
// the same order in a form it understands; it is held only for the moment of posting.
std::mutex handoff;
thread_local bool posting = false; // this thread holds handoff inside qkPostToMain

// The closure as Qt keeps it. Qt may destroy it without running it (still queued when the
// application ends); passing through the mutex first orders that destruction after the
// posting too.
struct Handed {
    std::function<void()> fn;
    explicit Handed(std::function<void()> f) : fn(std::move(f)) {}
    Handed(Handed &&) = default;
    Handed(const Handed &) = delete;
    ~Handed()
    {
        if (fn && !posting)
            std::lock_guard<std::mutex> received(handoff);
    }
};
}

void qkPostToMain(std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || !fn)
        return;
    std::lock_guard<std::mutex> held(handoff);
    posting = true;
    QMetaObject::invokeMethod(
        app,
        [h = std::make_shared<Handed>(std::move(fn))] {
            { std::lock_guard<std::mutex> received(handoff); }
            h->fn();
        },
        Qt::QueuedConnection);
    posting = false;
}

bool qkIsMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
