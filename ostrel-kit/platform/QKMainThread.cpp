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
}

void qkPostToMain(std::function<void()> fn)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || !fn)
        return;
    std::lock_guard<std::mutex> posting(handoff);
    QMetaObject::invokeMethod(
        app,
        [fn = std::move(fn)] {
            { std::lock_guard<std::mutex> received(handoff); }
            fn();
        },
        Qt::QueuedConnection);
}

bool qkIsMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
