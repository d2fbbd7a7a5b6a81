// Work queues driven through the real Qt event loop: jobs run on worker threads and
// their completions arrive on the main thread.
#include "QKMainThread.h"
#include "QKWork.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A one-shot gate a job waits behind until the test opens it. The wait is bounded so
// that a broken queue fails the test instead of hanging it.
class Gate {
public:
    void open()
    {
        {
            // The flag changes under the lock that wait holds while testing it, so a waiter cannot
            // check, miss the notification and then sleep.
            std::lock_guard<std::mutex> g(lock);
            opened = true;
        }
        changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> g(lock);
        // The predicate covers a gate opened before the wait began as well as spurious wakeups.
        // The result is false if 30 seconds pass with the gate still shut.
        return changed.wait_for(g, std::chrono::seconds(30), [&] { return opened; });
    }
    bool isOpen()
    {
        std::lock_guard<std::mutex> g(lock);
        return opened;
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
};

// A job that records where and how often it ran, optionally waiting behind a gate.
class ProbeJob : public QKJob {
public:
    // Without a gate the job returns from run straight away.
    explicit ProbeJob(std::shared_ptr<Gate> held = nullptr) : gate(std::move(held)) {}

    void run() override
    {
        // The thread id is a plain member, so it is written before the atomic started flag. A
        // thread that has seen started as true may then read it without a lock.
        runThread = std::this_thread::get_id();
        started.store(true);
        runs.fetch_add(1);
        if (onRun)
            onRun();
        if (gate)
            gate->wait();
    }

    std::shared_ptr<Gate> gate;
    // Called on the worker thread, so whatever it shares with the test must be atomic or locked.
    // Set it before the job is queued.
    std::function<void()> onRun;
    std::thread::id runThread;
    std::atomic<bool> started{false};
    std::atomic<int> runs{0};
};

// What completions the main thread saw, in order; only touched on the main thread.
struct Completions {
    // Both vectors grow together in the action, so index i in one belongs to index i in the other.
    // Holding the job references also keeps the finished jobs alive.
    std::vector<QKJobRef> jobs;
    std::vector<bool> onMain;
    QKJob::Action action()
    {
        // The action captures this, so the Completions object must outlive the completions of the
        // jobs it was given to.
        return [this](const QKJobRef &job) {
            jobs.push_back(job);
            onMain.push_back(qkIsMainThread());
        };
    }
};

// Keeps a queue's threads busy until released, so that later jobs have to wait.
struct Blocker {
    // Declared before job, whose initializer passes the gate on; members are initialized in order
    // of declaration.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<ProbeJob> job = std::make_shared<ProbeJob>(gate);
    bool finished = false;
    explicit Blocker(QKWork *queue)
    {
        // Written and read on the main thread only, so finished needs no lock. The target points
        // back at this Blocker, which must still exist when the completion arrives.
        job->setTarget([this](const QKJobRef &) { finished = true; });
        queue->add(job);
    }
    // Wait for this before queuing more. Until the worker has taken the blocking job it is itself
    // still waiting, and addFirst could put another job ahead of it.
    bool started() { return pumpUntil([&] { return job->started.load(); }); }
    bool release()
    {
        gate->open();
        // Opening the gate only lets run return; the completion needs the main event loop, so this
        // pumps until it has arrived.
        return pumpUntil([&] { return finished; });
    }
};

} // namespace

TEST(QKWork, JobRunsOnceOnAWorkerThenCompletesOnTheMainThread)
{
    auto job = std::make_shared<ProbeJob>();
    Completions seen;
    // The target is set before the job is added, because a worker may take the job as soon as it
    // is in the queue.
    job->setTarget(seen.action());
    QKWork::api()->add(job);

    ASSERT_TRUE(pumpUntil([&] { return !seen.jobs.empty(); }));
    EXPECT_EQ(job->runs.load(), 1);
    EXPECT_NE(job->runThread, std::this_thread::get_id()) << "run was not on a worker";
    ASSERT_EQ(seen.jobs.size(), 1u);
    EXPECT_EQ(seen.jobs[0], job) << "the action receives the job itself";
    EXPECT_TRUE(seen.onMain[0]);

    // Every job and completion the queue had before the drain's is through by its end.
    ASSERT_TRUE(drainWork(QKWork::api(), QKWork::sharedThreads));
    EXPECT_EQ(seen.jobs.size(), 1u) << "finished twice";
    EXPECT_EQ(job->runs.load(), 1);
}

TEST(QKWork, SharedQueuesAreMadeOnceAndAreDistinct)
{
    // Repeated calls must hand out the same queue object, so callers in different places share its
    // threads and its order.
    EXPECT_EQ(QKWork::api(), QKWork::api());
    EXPECT_EQ(QKWork::images(), QKWork::images());
    EXPECT_NE(QKWork::api(), QKWork::images());

    // The images queue works like any other.
    auto job = std::make_shared<ProbeJob>();
    Completions seen;
    job->setTarget(seen.action());
    QKWork::images()->add(job);
    ASSERT_TRUE(pumpUntil([&] { return !seen.jobs.empty(); }));
}

TEST(QKWork, ApiRunsThreeJobsAtOnceAndTheFourthWaits)
{
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::shared_ptr<ProbeJob>> jobs;
    Completions seen;
    // The fourth job notes whether one of the first three was let go when it started.
    std::atomic<bool> startedAfterAGate{false};
    for (int i = 0; i < 4; ++i) {
        // Each job has its own gate, so the test can let a chosen one finish while the others stay
        // inside run.
        gates.push_back(std::make_shared<Gate>());
        jobs.push_back(std::make_shared<ProbeJob>(gates.back()));
        jobs.back()->setTarget(seen.action());
        if (i == 3)
            jobs.back()->onRun = [&] {
                startedAfterAGate = gates[0]->isOpen() || gates[1]->isOpen() || gates[2]->isOpen();
            };
        QKWork::api()->add(jobs.back());
    }
    auto startedCount = [&] {
        int n = 0;
        for (auto &j : jobs)
            n += j->started.load();
        return n;
    };

    // All three are inside run at the same time: none can finish before its gate opens.
    ASSERT_TRUE(pumpUntil([&] { return startedCount() == 3; }));
    EXPECT_TRUE(jobs[0]->started && jobs[1]->started && jobs[2]->started)
        << "jobs were not taken in order of arrival";
    // Three different thread ids show that the jobs were not run in turn by one worker.
    std::set<std::thread::id> threads;
    for (int i = 0; i < 3; ++i)
        threads.insert(jobs[i]->runThread);
    EXPECT_EQ(threads.size(), 3u);

    // No gate is open yet, so no job can have completed.
    EXPECT_TRUE(seen.jobs.empty());

    // Opening only the middle gate frees one worker for the fourth job. The first completion must
    // then be that of jobs[1], although jobs[0] was added earlier.
    gates[1]->open();
    ASSERT_TRUE(pumpUntil([&] { return jobs[3]->started.load(); }));
    EXPECT_TRUE(startedAfterAGate.load()) << "a fourth job ran while three were busy";
    ASSERT_TRUE(pumpUntil([&] { return seen.jobs.size() == 1; }));
    EXPECT_EQ(seen.jobs[0], jobs[1]);

    // Gate 1 is opened a second time here, which changes nothing because the flag stays set.
    for (auto &g : gates)
        g->open();
    ASSERT_TRUE(pumpUntil([&] { return seen.jobs.size() == 4; }));
    for (bool onMain : seen.onMain)
        EXPECT_TRUE(onMain);
}

TEST(QKWork, AddFirstRunsBeforeTheJobsAlreadyWaiting)
{
    // With a single thread the jobs run strictly one after another, so the recorded order is the
    // order of the queue.
    const std::unique_ptr<QKWork> queue(QKWork::initWithThreads(1));
    Blocker blocker(queue.get());
    ASSERT_TRUE(blocker.started());

    // The names are appended on the worker thread and read on the main thread.
    std::mutex orderLock;
    std::vector<char> order;
    Completions seen;
    auto make = [&](char name) {
        auto job = std::make_shared<ProbeJob>();
        // The name is captured by value because it is a parameter of make and gone by the time the
        // job runs.
        job->onRun = [&, name] {
            std::lock_guard<std::mutex> g(orderLock);
            order.push_back(name);
        };
        job->setTarget(seen.action());
        return job;
    };
    queue->add(make('b'));
    queue->add(make('c'));
    // The queue holds b, c at this point. Adding d in front gives d, b, c, and then e in front
    // gives e, d, b, c, so the latest addFirst runs first.
    queue->addFirst(make('d'));
    queue->addFirst(make('e'));

    ASSERT_TRUE(blocker.release());
    ASSERT_TRUE(pumpUntil([&] { return seen.jobs.size() == 4; }));
    std::lock_guard<std::mutex> g(orderLock);
    EXPECT_EQ(std::string(order.begin(), order.end()), "edbc");
}

TEST(QKWork, JobCancelledWhileWaitingNeverRunsButIsReleased)
{
    const std::unique_ptr<QKWork> queue(QKWork::initWithThreads(1));
    Blocker blocker(queue.get());
    ASSERT_TRUE(blocker.started());

    // Stands for an object the target keeps alive. Once the local pointer is reset, the lambda in
    // the job holds the only strong reference, so the weak one tells when the target is gone.
    auto controller = std::make_shared<int>(42);
    std::weak_ptr<int> controllerAlive = controller;
    bool called = false;
    auto job = std::make_shared<ProbeJob>();
    std::weak_ptr<QKJob> jobAlive = job;
    job->setTarget([controller, &called](const QKJobRef &) { called = true; });
    controller.reset();
    queue->add(job);
    // The blocker still occupies the only worker, so the cancel is sure to come while the job
    // waits. After the reset below, the test no longer owns the job.
    job->cancel();
    job.reset();

    // Something queued after it still runs, so the queue went past the cancelled job.
    auto after = std::make_shared<ProbeJob>();
    bool afterDone = false;
    after->setTarget([&](const QKJobRef &) { afterDone = true; });
    queue->add(after);

    ASSERT_TRUE(blocker.release());
    ASSERT_TRUE(pumpUntil([&] { return afterDone; }));
    // Pumped instead of checked once, since the last reference to the job may go a little after
    // the later job's completion.
    EXPECT_TRUE(pumpUntil([&] { return jobAlive.expired(); })) << "the cancelled job was kept";
    EXPECT_TRUE(controllerAlive.expired()) << "the cancelled job's target was kept";
    EXPECT_FALSE(called);
}

TEST(QKWork, JobCancelledWhileRunningCompletesButItsTargetIsNotCalled)
{
    auto gate = std::make_shared<Gate>();
    auto job = std::make_shared<ProbeJob>(gate);
    auto controller = std::make_shared<int>(1);
    std::weak_ptr<int> controllerAlive = controller;
    bool called = false;
    job->setTarget([controller, &called](const QKJobRef &) { called = true; });
    controller.reset();
    QKWork::api()->add(job);
    // The cancel has to come after the job has started; otherwise this would test a job cancelled
    // while waiting.
    ASSERT_TRUE(pumpUntil([&] { return job->started.load(); }));

    // Cancelling does not interrupt run: the job stays behind its gate until the gate is opened.
    job->cancel();
    EXPECT_TRUE(job->isCancelled());
    gate->open();
    // finish drops the target even though it does not call it.
    ASSERT_TRUE(pumpUntil([&] { return controllerAlive.expired(); }));
    EXPECT_FALSE(called);
    EXPECT_EQ(job->runs.load(), 1);
}

TEST(QKWork, FinishReleasesTheTargetSoAControllerAndItsJobCanGo)
{
    // A controller that keeps its job while the job's target keeps the controller: the
    // cycle must end when the job finishes.
    struct Controller {
        QKJobRef job;
        bool done = false;
    };
    auto controller = std::make_shared<Controller>();
    std::weak_ptr<Controller> controllerAlive = controller;
    auto job = QKCallJob::call([](QKCallJob &) { return std::any(7); }, {},
                               [controller](const QKJobRef &) { controller->done = true; });
    // This closes the cycle: the controller holds the job, and the job's target holds the
    // controller.
    controller->job = job;
    QKWork::api()->add(job);
    job.reset();

    ASSERT_TRUE(pumpUntil([&] {
        // The weak pointer is locked only for the length of one check, so the polling itself does
        // not keep the controller alive.
        auto c = controllerAlive.lock();
        return c && c->done;
    }));
    controller->job.reset();
    controller.reset();
    EXPECT_TRUE(controllerAlive.expired());
}

TEST(QKCallJob, ResultOrErrorReachesTheTarget)
{
    struct Case {
        const char *name;
        QKCallJob::Work work;
        int wantResult; // -1: no result
        QString wantError;
    };
    const std::vector<Case> cases = {
        {"success reads the context",
         [](QKCallJob &job) { return std::any(std::any_cast<int>(job.context()) * 2); }, 42,
         QString()},
        {"failure sets an error and returns nothing",
         [](QKCallJob &job) {
             job.setError(QStringLiteral("cannot connect to 127.0.0.1: connection refused"));
             // An empty std::any stands for no result; the error set above is what tells the
             // target why.
             return std::any();
         },
         -1, QStringLiteral("cannot connect to 127.0.0.1: connection refused")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QKJobRef got;
        bool onMain = false;
        // Captured by reference, so the loop must not move on before the completion has come. The
        // wait below sees to that.
        auto job = QKCallJob::call(c.work, std::any(21), [&](const QKJobRef &j) {
            got = j;
            onMain = qkIsMainThread();
        });
        QKWork::api()->add(job);
        ASSERT_TRUE(pumpUntil([&] { return got != nullptr; }));
        EXPECT_EQ(got, job);
        EXPECT_TRUE(onMain);
        if (c.wantResult < 0) {
            EXPECT_FALSE(got->result().has_value());
        } else {
            ASSERT_TRUE(got->result().has_value());
            EXPECT_EQ(std::any_cast<int>(got->result()), c.wantResult);
        }
        EXPECT_EQ(got->error(), c.wantError);
        // QString treats null and empty as equal, so the line above would accept an empty error
        // where none is wanted. Comparing isNull tells the two apart.
        EXPECT_EQ(got->error().isNull(), c.wantError.isNull());
    }
}

// The typed way: the work's own value and the error reach the completion on the main
// thread, an exception becomes the error, and a task cancelled before it ran reaches no one.
TEST(QKTask, ValueOrErrorReachesTheCompletion)
{
    struct Case {
        const char *name;
        std::function<QStringList(QKJob &)> work;
        bool cancel;
        QStringList wantValue;
        QString wantError; // null: none
    };
    const std::vector<Case> cases = {
        {"a value", [](QKJob &) { return QStringList{QStringLiteral("a"), QStringLiteral("b")}; }, false,
         {QStringLiteral("a"), QStringLiteral("b")}, QString()},
        {"an error and the value the work had",
         [](QKJob &job) {
             // Setting an error does not discard the value: the completion gets the partial list
             // together with "no answer". After an exception it gets an empty list instead.
             job.setError(QStringLiteral("no answer"));
             return QStringList{QStringLiteral("partial")};
         },
         false, {QStringLiteral("partial")}, QStringLiteral("no answer")},
        {"an exception", [](QKJob &) -> QStringList { throw std::runtime_error("out of cheese"); }, false, {},
         QStringLiteral("out of cheese")},
        {"cancelled while waiting", [](QKJob &) { return QStringList{QStringLiteral("never")}; }, true, {}, QString()},
    };
    // One worker only, so the task that waits for the promise holds back the task under test.
    QKWork queue(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A gate holds the worker, so that a cancel comes before the task is taken.
        std::promise<void> open;
        // A shared_future can be copied, unlike a plain future, so the lambda that captures it
        // stays copyable.
        std::shared_future<void> opened = open.get_future().share();
        queue.run([opened](QKJob &) {
            opened.wait();
            return 0;
        }, [](int, const QString &) {});
        bool called = false, onMain = false;
        QStringList value;
        QString error;
        auto task = queue.run(c.work, [&](QStringList v, const QString &e) {
            called = true;
            onMain = qkIsMainThread();
            value = std::move(v);
            error = e;
        });
        if (c.cancel)
            task->cancel();
        // A cancelled task calls no completion that could be waited for. Its release marks the end
        // in all cases, and the locals captured by reference stay in scope until then.
        std::weak_ptr<QKJob> alive = task;
        task.reset();
        open.set_value();
        ASSERT_TRUE(pumpUntil([&] { return alive.expired(); }));
        // By now the task is gone, so a completion that has not been called will not come later.
        EXPECT_EQ(called, !c.cancel);
        if (!c.cancel) {
            EXPECT_TRUE(onMain);
            EXPECT_EQ(value, c.wantValue);
            EXPECT_EQ(error, c.wantError);
            EXPECT_EQ(error.isNull(), c.wantError.isNull());
        }
    }
}

TEST(QKCallJob, WithoutTargetRunsAndFinishesQuietly)
{
    std::atomic<bool> ran{false};
    auto job = QKCallJob::call([&](QKCallJob &) { ran = true; return std::any(); }, {}, nullptr);
    // With no target there is nothing to report the end, so the test drops its own reference and
    // waits for the job to be released.
    std::weak_ptr<QKJob> alive = job;
    QKWork::api()->add(job);
    job.reset();
    ASSERT_TRUE(pumpUntil([&] { return alive.expired(); }));
    EXPECT_TRUE(ran.load());
}

TEST(QKWork, ExceptionInRunBecomesTheErrorAndTheWorkerCarriesOn)
{
    struct Throwing : QKJob {
        // Each case supplies its own throw, and run passes it straight on to the worker.
        std::function<void()> raise;
        void run() override { raise(); }
    };
    struct Case {
        const char *name;
        std::function<void()> raise;
        QString wantError;
    };
    // The text of a standard exception becomes the error. Where there is none, because what() is
    // empty or the thrown thing is an int, a fixed sentence takes its place, so a failed job never
    // ends with an empty error.
    const std::vector<Case> cases = {
        {"standard exception", [] { throw std::runtime_error("disk full"); },
         QStringLiteral("disk full")},
        {"exception without a reason", [] { throw std::runtime_error(""); },
         QStringLiteral("the job failed")},
        {"something that is not an exception", [] { throw 42; }, QStringLiteral("the job failed")},
    };
    // One thread, so the job after each failure shows that the worker survived.
    const std::unique_ptr<QKWork> queue(QKWork::initWithThreads(1));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto job = std::make_shared<Throwing>();
        job->raise = c.raise;
        QKJobRef got;
        job->setTarget([&](const QKJobRef &j) { got = j; });
        queue->add(job);
        auto next = std::make_shared<ProbeJob>();
        bool nextDone = false;
        next->setTarget([&](const QKJobRef &) { nextDone = true; });
        queue->add(next);

        ASSERT_TRUE(pumpUntil([&] { return got && nextDone; }));
        EXPECT_EQ(got->error(), c.wantError);
        EXPECT_FALSE(got->result().has_value());
        // The failure belongs to the job that threw; the job after it on the same worker must come
        // out without an error.
        EXPECT_TRUE(next->error().isNull());
    }
}

TEST(QKWork, QueueWithoutThreadsNeverRunsItsJobs)
{
    // A negative count behaves like zero: the queue accepts jobs but has no worker to run them.
    for (int threads : {0, -3}) {
        const std::unique_ptr<QKWork> queue(QKWork::initWithThreads(threads));
        auto job = std::make_shared<ProbeJob>();
        bool called = false;
        job->setTarget([&](const QKJobRef &) { called = true; });
        queue->add(job);
        queue->addFirst(job);
        // Pumping for a while gives a wrongly started job the time to run and its completion the
        // chance to arrive, before the checks that nothing happened.
        pumpFor(0.1);
        EXPECT_EQ(job->runs.load(), 0);
        EXPECT_FALSE(called);
    }
}

TEST(QKWork, NullJobsAreIgnored)
{
    const std::unique_ptr<QKWork> queue(QKWork::initWithThreads(1));
    queue->add(nullptr);
    queue->addFirst(nullptr);
    // A real job after the two nulls shows that the only worker is still running and that nothing
    // blocks the queue.
    auto job = std::make_shared<ProbeJob>();
    bool called = false;
    job->setTarget([&](const QKJobRef &) { called = true; });
    queue->add(job);
    ASSERT_TRUE(pumpUntil([&] { return called; }));
}

TEST(QKWork, DestroyedQueueDropsWaitingJobsAndFinishesTheRunningOne)
{
    // A plain pointer, because the test destroys the queue at a chosen moment, while one job runs
    // and another waits.
    auto *queue = new QKWork(1);
    Blocker blocker(queue);
    ASSERT_TRUE(blocker.started());
    auto waiting = std::make_shared<ProbeJob>();
    std::weak_ptr<QKJob> waitingAlive = waiting;
    queue->add(waiting);
    // From here the queue alone owns the waiting job, so the weak pointer shows whether the
    // destructor let it go.
    waiting.reset();

    // The running job's gate is still shut here, so a destructor that waited for that job would
    // sit until the gate's 30-second limit.
    delete queue;
    EXPECT_TRUE(waitingAlive.expired());
    // The running job must still complete on the main thread although its queue no longer exists.
    ASSERT_TRUE(blocker.release());
}

TEST(QKWork, CompletionsFromManyJobsAllArriveOnTheMainThread)
{
    // Many short jobs on three threads: every one completes once, on the main thread,
    // with the result its own work produced.
    constexpr int count = 200;
    // Sized once and never grown. A slot still at -1 at the end would mean that a completion did
    // not store its result.
    std::vector<int> results(count, -1);
    // Plain ints are enough, because the completions that change them run one at a time on the
    // main thread.
    int wrongThread = 0, done = 0;
    for (int i = 0; i < count; ++i) {
        // The work returns its own context, the number i, and the target stores it in slot i.
        // Results swapped between jobs would therefore show in the last loop.
        auto job = QKCallJob::call([](QKCallJob &self) { return self.context(); }, std::any(i),
                                   [&, i](const QKJobRef &j) {
                                       wrongThread += !qkIsMainThread();
                                       results[i] = std::any_cast<int>(j->result());
                                       ++done;
                                   });
        QKWork::api()->add(job);
    }
    ASSERT_TRUE(pumpUntil([&] { return done == count; }));
    EXPECT_EQ(wrongThread, 0);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(results[i], i);
}
