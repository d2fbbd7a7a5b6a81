#pragma once
// Background work: jobs run on worker threads and finish on the main thread.
//
// A job is made on the main thread, queued, taken by one worker, run at most once, and
// finished once on the main thread. Completion: the job's action is called with the job
// unless the job was cancelled; in every case the action (and whatever it captured,
// such as its target) is released after finish, which ends any cycle between a
// controller and its job.
#include <QString>

#include <any>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

class QKJob;
using QKJobRef = std::shared_ptr<QKJob>;

class QKJob : public std::enable_shared_from_this<QKJob> {
public:
    using Action = std::function<void(const QKJobRef &job)>;

    virtual ~QKJob() = default;

    // Sets the completion, called on the main thread with the job; it holds what it
    // captures until the job has finished. Replaces an earlier one.
    void setTarget(Action action);

    // The work, on a worker thread. The base does nothing. An exception that escapes
    // becomes the job's error (its what() text).
    virtual void run() {}

    // On the main thread after run (or instead of it, for a job cancelled while
    // waiting): calls the action unless cancelled, then drops it.
    void finish();

    const std::any &result() const { return resultValue; }
    void setResult(std::any r) { resultValue = std::move(r); }
    // Empty (null) when the work succeeded; otherwise a short lower-case phrase.
    const QString &error() const { return errorText; }
    void setError(const QString &e) { errorText = e; }
    const std::any &context() const { return contextValue; }
    void setContext(std::any c) { contextValue = std::move(c); }

    // Cancelling never interrupts a running run(); a run may poll isCancelled().
    void cancel() { cancelled.store(true); }
    bool isCancelled() const { return cancelled.load(); }

private:
    Action target;
    std::any resultValue;
    QString errorText;
    std::any contextValue;
    std::atomic<bool> cancelled{false};
};

// A job that calls a function on a worker thread and keeps what it returns as result.
// The work reports failure by calling setError on the job and returning an empty any.
class QKCallJob : public QKJob {
public:
    using Work = std::function<std::any(QKCallJob &job)>;

    // worker: the work to run (capture the object that does it); context: whatever the
    // work reads; target: the completion (may be empty).
    static std::shared_ptr<QKCallJob> call(Work worker, std::any context, Action target);

    void run() override;

private:
    Work work;
};

// A job that makes a value of type T on a worker thread and hands it, with the job's error,
// to its completion on the main thread: the typed way to run work in the background, with
// nothing to cast on either side. The work reports failure by calling setError on the job
// it is given (and returning whatever value it has, usually T's default); it may poll
// isCancelled. A cancelled task's completion is never called.
template <class T>
class QKTask : public QKJob {
public:
    using Work = std::function<T(QKJob &job)>;
    using Done = std::function<void(T value, const QString &error)>;

    // A task of work whose completion is done (may be empty); queue it with QKWork::add.
    static std::shared_ptr<QKTask> make(Work work, Done done)
    {
        auto task = std::make_shared<QKTask>();
        task->work = std::move(work);
        if (done) {
            task->setTarget([done = std::move(done)](const QKJobRef &job) {
                auto *self = static_cast<QKTask *>(job.get());
                done(std::move(self->value), self->error());
            });
        }
        return task;
    }

    void run() override
    {
        if (work)
            value = work(*this);
    }

private:
    Work work;
    T value{};
};

// A queue with a fixed number of worker threads that take jobs in order of arrival.
// Queues and their threads are meant to live until the process ends. Should a queue be
// destroyed all the same, its jobs not yet taken are dropped unfinished and its threads
// end after the job they are running.
class QKWork {
public:
    // Starts threads detached workers; with 0 or fewer, queued jobs never run.
    explicit QKWork(int threads);
    ~QKWork();
    QKWork(const QKWork &) = delete;
    QKWork &operator=(const QKWork &) = delete;
    static QKWork *initWithThreads(int threads) { return new QKWork(threads); }

    // Appends job at the end / puts it first, to run next. The queue holds the job
    // until a worker takes it. A null job is ignored.
    void add(QKJobRef job);
    void addFirst(QKJobRef job);

    // Runs work(job) on a worker and then done(value, error) on the main thread (see
    // QKTask); the value's type is what work returns. Answers the task, to cancel it.
    // Whatever the work needs it takes as values when it is made (a snapshot of settings,
    // a copy of a client), never reaching state the main thread owns.
    template <class Work, class Done>
    auto run(Work work, Done done)
    {
        using T = std::invoke_result_t<Work &, QKJob &>;
        auto task = QKTask<T>::make(std::move(work), std::move(done));
        add(task);
        return task;
    }

    // The two shared queues, sharedThreads threads each, made on first use (from the main
    // thread).
    static constexpr int sharedThreads = 3;
    static QKWork *api();
    static QKWork *images();

private:
    // Shared with the worker threads, so that they never point into a destroyed queue.
    struct State {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<QKJobRef> jobs;
        bool stopping = false;
    };
    static void loop(std::shared_ptr<State> state);

    std::shared_ptr<State> state;
};
