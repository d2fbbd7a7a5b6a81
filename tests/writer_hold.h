#pragma once
// Holds the store's writer thread as a slow disk would: a write of its own that does not
// finish until released, so the writes queued behind it wait.
#include "NRFileWriter.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class WriterHold {
public:
    // path: a file of the test's own that the held write goes to.
    explicit WriterHold(const QString &path)
    {
        NRFileWriter::shared().write(path, [gate = gate] {
            std::unique_lock<std::mutex> g(gate->lock);
            gate->opened.wait(g, [&] { return gate->open; });
            return QByteArray("{}");
        });
    }
    ~WriterHold()
    {
        release();
        if (later.joinable())
            later.join();
    }
    WriterHold(const WriterHold &) = delete;
    WriterHold &operator=(const WriterHold &) = delete;

    void release()
    {
        {
            std::lock_guard<std::mutex> g(gate->lock);
            gate->open = true;
        }
        gate->opened.notify_all();
    }
    // Releases from another thread after the given seconds, while this one waits for the
    // writer: whoever must wait for the disk then waits at least that long.
    void releaseAfter(double seconds)
    {
        later = std::thread([this, seconds] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            release();
        });
    }

private:
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::thread later;
};
