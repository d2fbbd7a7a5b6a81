#pragma once
// The store's writer thread: whole-file writes of the store's files, away
// from the main thread, done one at a time in the order they were asked for, and the
// reads of files too large to read on the main thread, in the same order. Each write
// is atomic (a temporary file, then a rename) and durable (file and folder synced).
//
// Only the newest content of a file matters: a write still waiting when a newer write of
// the same file is asked for is skipped, and what it would have written is released at
// once.
#include <QByteArray>
#include <QString>

#include <any>
#include <functional>
#include <memory>

class QKWork;

class NRFileWriter {
public:
    // Called on the main thread when a write is over: a null error when the file was
    // written, else the reason. A skipped write reports nothing.
    using Done = std::function<void(const QString &error)>;

    // The program's writer, made on first use; its one thread lives until the process ends.
    static NRFileWriter &shared();

    NRFileWriter();
    NRFileWriter(const NRFileWriter &) = delete;
    NRFileWriter &operator=(const NRFileWriter &) = delete;

    // Queues a write to path of the bytes make answers. make runs on the writer thread, so
    // it must hold by value whatever it reads; it is not called for a skipped write. An
    // empty path or an empty make: nothing. done may be empty.
    void write(const QString &path, std::function<QByteArray()> make, Done done = {});
    // Queues fn to run on the writer thread after the writes asked for so far (a file
    // they write is read as written); done gets what it answers on the main thread, later,
    // from its event loop. flush waits for fn as for a write. Empty fn: nothing.
    void run(std::function<std::any()> fn, std::function<void(std::any)> done);
    // Blocks until every write asked for so far is over (done callbacks are
    // posted to the main thread and run later, from its event loop).
    void flush();

    struct State; // shared with the jobs on the writer thread

private:
    std::shared_ptr<State> state;
    QKWork *work;
};
