/*
 * Queues writes and other calls as jobs on one QKWork and counts those not yet over in a State
 * that the jobs share by shared_ptr. A newer write to a path empties the waiting Op of the older
 * one, whose job still runs but finds nothing to write. flush sleeps until the count is back at
 * zero, so both write and run raise it before adding their job.
 */
#include "NRFileWriter.h"

#include "QKFiles.h"
#include "QKWork.h"

#include <QHash>

#include <condition_variable>
#include <mutex>

namespace {

struct Op {
    QString path;
    std::function<QByteArray()> make; // null once skipped or taken
};

} // namespace

struct NRFileWriter::State {
    std::mutex lock;
    std::condition_variable idle;
    int outstanding = 0;                         // queued and not yet over
    QHash<QString, std::shared_ptr<Op>> waiting; // the newest op not yet started, by path
};

NRFileWriter &NRFileWriter::shared()
{
    // Never destroyed: a write may still be under way while the process exits, after
    // everyone who waits for it (flush) has waited.
    static NRFileWriter *writer = new NRFileWriter();
    return *writer;
}

NRFileWriter::NRFileWriter() : state(std::make_shared<State>()), work(new QKWork(1)) {}

void NRFileWriter::write(const QString &path, std::function<QByteArray()> make, Done done)
{
    if (path.isEmpty() || !make)
        return;
    auto op = std::make_shared<Op>();
    op->path = path;
    op->make = std::move(make);
    std::function<QByteArray()> released; // destroyed outside the lock
    {
        std::lock_guard<std::mutex> g(state->lock);
        // With writes A and then B to one path, B takes A's make here if A has not started. A's Op
        // stays with its job, which then finds make null.
        if (const std::shared_ptr<Op> older = state->waiting.value(path)) {
            released = std::move(older->make);
            older->make = nullptr;
        }
        state->waiting.insert(path, op);
        ++state->outstanding;
    }
    std::shared_ptr<State> s = state;
    auto job = QKCallJob::call(
        [s, op](QKCallJob &) -> std::any {
            std::function<QByteArray()> pending;
            {
                std::lock_guard<std::mutex> g(s->lock);
                // The entry may already belong to a newer write. Removing that one would hide it
                // from the next write to the path, which could then no longer skip it.
                if (s->waiting.value(op->path) == op)
                    s->waiting.remove(op->path);
                pending = std::move(op->make);
                op->make = nullptr;
            }
            // Stays without a value for a skipped write, which is how the callback below knows not
            // to call done.
            std::any result;
            if (pending) {
                QString error;
                const bool written = qkWriteFileAtomically(op->path, pending(), &error, true);
                // A null string means success, so a failure that gives no reason gets a text of
                // its own.
                result = written ? QString() : (error.isEmpty() ? QStringLiteral("cannot write") : error);
            }
            // Frees what make captured before the count drops, so it is gone by the time flush
            // returns.
            pending = nullptr;
            {
                std::lock_guard<std::mutex> g(s->lock);
                --s->outstanding;
            }
            s->idle.notify_all();
            return result;
        },
        {},
        [done = std::move(done)](const QKJobRef &j) {
            if (done && j->result().has_value())
                done(std::any_cast<QString>(j->result()));
        });
    work->add(job);
}

void NRFileWriter::run(std::function<std::any()> fn, std::function<void(std::any)> done)
{
    if (!fn)
        return;
    {
        std::lock_guard<std::mutex> g(state->lock);
        ++state->outstanding;
    }
    std::shared_ptr<State> s = state;
    auto job = QKCallJob::call(
        [s, fn = std::move(fn)](QKCallJob &) -> std::any {
            std::any result = fn();
            {
                std::lock_guard<std::mutex> g(s->lock);
                --s->outstanding;
            }
            s->idle.notify_all();
            return result;
        },
        {},
        [done = std::move(done)](const QKJobRef &j) {
            // Unlike in write, done is called even when fn answers an empty any.
            if (done)
                done(j->result());
        });
    work->add(job);
}

void NRFileWriter::flush()
{
    std::unique_lock<std::mutex> g(state->lock);
    // A running job still counts, so calling flush from make or fn would wait for itself forever.
    // Jobs queued by other threads during the wait prolong it.
    state->idle.wait(g, [this] { return state->outstanding == 0; });
}
