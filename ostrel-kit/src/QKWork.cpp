#include "QKWork.h"

#include "QKMainThread.h"

#include <exception>
#include <thread>

void QKJob::setTarget(Action action) { target = std::move(action); }

void QKJob::finish()
{
    // Take the action out first: whatever it captured (a controller, say) is released
    // when this function returns, whether or not it was called.
    Action action = std::move(target);
    target = nullptr;
    if (action && !isCancelled())
        action(shared_from_this());
}

std::shared_ptr<QKCallJob> QKCallJob::call(Work worker, std::any context, Action target)
{
    auto job = std::make_shared<QKCallJob>();
    job->work = std::move(worker);
    job->setContext(std::move(context));
    job->setTarget(std::move(target));
    return job;
}

void QKCallJob::run()
{
    if (work)
        setResult(work(*this));
}

QKWork::QKWork(int threads) : state(std::make_shared<State>())
{
    for (int i = 0; i < threads; ++i)
        std::thread(loop, state).detach();
}

QKWork::~QKWork()
{
    std::deque<QKJobRef> dropped;
    {
        std::lock_guard<std::mutex> g(state->lock);
        state->stopping = true;
        dropped.swap(state->jobs);
    }
    state->ready.notify_all();
}

void QKWork::add(QKJobRef job)
{
    if (!job)
        return;
    {
        std::lock_guard<std::mutex> g(state->lock);
        state->jobs.push_back(std::move(job));
    }
    state->ready.notify_one();
}

void QKWork::addFirst(QKJobRef job)
{
    if (!job)
        return;
    {
        std::lock_guard<std::mutex> g(state->lock);
        state->jobs.push_front(std::move(job));
    }
    state->ready.notify_one();
}

QKWork *QKWork::api()
{
    static QKWork *queue = new QKWork(sharedThreads);
    return queue;
}

QKWork *QKWork::images()
{
    static QKWork *queue = new QKWork(sharedThreads);
    return queue;
}

void QKWork::loop(std::shared_ptr<State> state)
{
    for (;;) {
        QKJobRef job;
        {
            std::unique_lock<std::mutex> g(state->lock);
            state->ready.wait(g, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->stopping)
                return;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        // A job cancelled while it waited is not run, but it is still finished on the
        // main thread so that its action (and what that holds) is released there.
        if (!job->isCancelled()) {
            try {
                job->run();
            } catch (const std::exception &e) {
                const QString reason = QString::fromUtf8(e.what());
                job->setError(reason.isEmpty() ? QStringLiteral("the job failed") : reason);
            } catch (...) {
                job->setError(QStringLiteral("the job failed"));
            }
        }
        qkPostToMain([job] { job->finish(); });
    }
}
