#pragma once
// A test suite of the store around one scripted desk daemon (tests/peers/desk_daemon.py)
// that its tests share, with the waits that show the store had its chance to do
// something: the event thread's pauses between attempts (recorded, and held on request),
// the store's timers (recorded with the moment each comes due), and its requests run to
// their end.
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "QKClock.h"
#include "QKWork.h"
#include "desk_control.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <unistd.h>

class DeskSuite : public ::testing::Test {
public:
    // One daemon for the suite, with a keep-alive line every second on its event streams.
    static void SetUpTestSuite()
    {
        daemon = new ChildProcess();
        port = startPythonPeer(*daemon, QStringLiteral("desk_daemon.py"),
                               {QStringLiteral("--keepalive"), QStringLiteral("1")});
        QKClock::setSleep(pause);
    }
    static void TearDownTestSuite()
    {
        QKClock::setSleep({});
        delete daemon;
        daemon = nullptr;
    }

protected:
    // A fresh daemon (no documents, faults or requests), no pauses seen, and timers that
    // run as asked until the test sets timerRule. A test's own SetUp calls this first.
    void SetUp() override
    {
        ASSERT_GT(port, 0);
        ASSERT_TRUE(deskControl(port, R"({"op":"reset"})").isDict());
        {
            std::lock_guard<std::mutex> g(pauses().lock);
            pauses().seen.clear();
            pauses().held = false;
        }
        clock.start();
        QKClock::setTimerMs([this](double seconds) {
            const int ms = timerRule ? timerRule(seconds) : int(seconds * 1000 + 0.5);
            timers.push_back(seconds);
            // Qt may fire a coarse timer a little late.
            lastDue = std::max(lastDue, clock.elapsed() + ms + ms / 10 + 20);
            return ms;
        });
    }
    // Lets held pauses and held requests go on. A test's own TearDown calls this before it
    // destroys its stores, whose event threads may be waiting in a pause.
    void TearDown() override
    {
        holdPauses(false);
        deskControl(port, R"({"op":"release"})");
        QKClock::setTimerMs({});
    }

    // The event thread's pauses so far, in seconds (the replaceable sleep).
    static std::vector<double> pausesSeen()
    {
        std::lock_guard<std::mutex> g(pauses().lock);
        return pauses().seen;
    }
    // While held, an event thread that comes to a pause waits there (up to a minute)
    // instead of trying again.
    static void holdPauses(bool hold)
    {
        {
            std::lock_guard<std::mutex> g(pauses().lock);
            pauses().held = hold;
        }
        pauses().changed.notify_all();
    }

    // Waits until nothing the store sent is still out: every request it queued has been
    // answered and carried out on the main thread, no save or settings write is on its
    // way, and carrying them out asked for no further load. busy: workers the daemon holds
    // (their requests stay out). Pending timers are left alone. False after a bound.
    static bool nothingOut(NRStore &s, int busy = 0)
    {
        for (int round = 0; round < 50; ++round) {
            const int64_t asked = NRStoreSeam::loadsAsked(s);
            if (!drainWork(QKWork::api(), QKWork::sharedThreads - busy))
                return false;
            if (!NRStoreSeam::saving(s) && NRStoreSeam::configWritesOut(s) == 0
                && NRStoreSeam::loadsAsked(s) == asked)
                return true;
        }
        return false;
    }

    // Waits until the store has nothing left to do on its own: every timer it asked for
    // has come due, none is pending, nothing is out (nothingOut) and its file writes are
    // done. From then on it sends nothing unless an event or the test asks. False after a
    // bound (a store that keeps retrying never settles).
    bool settled(NRStore &s)
    {
        auto noTimers = [&] {
            return !NRStoreSeam::saveTimer(s) && !NRStoreSeam::retryTimer(s) && !NRStoreSeam::saveRetryTimer(s);
        };
        for (int round = 0; round < 50; ++round) {
            const size_t asked = timers.size();
            if (!pumpUntil([&] { return clock.elapsed() >= lastDue; }, 20) || !nothingOut(s))
                return false;
            if (timers.size() == asked && noTimers()) {
                s.waitForWrites();
                return true;
            }
        }
        return false;
    }

    // How long the store's timers really run, in milliseconds, for the seconds asked;
    // empty: as asked. Applies to the timers asked for from then on.
    std::function<int(double seconds)> timerRule;
    // The seconds of every timer asked for since SetUp (a test may clear it).
    std::vector<double> timers;

    static inline ChildProcess *daemon = nullptr;
    static inline int port = -1;

private:
    QElapsedTimer clock;
    qint64 lastDue = 0; // on clock, in milliseconds: when the last timer asked for runs

    struct Pauses {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<double> seen;
        bool held = false;
    };
    static Pauses &pauses()
    {
        static Pauses p;
        return p;
    }

    // Records the pause, waits while pauses are held, then sleeps a twentieth of it (at
    // most 0.2 s) so that attempts stay apart in real time.
    static void pause(double seconds)
    {
        {
            std::unique_lock<std::mutex> g(pauses().lock);
            pauses().seen.push_back(seconds);
            pauses().changed.wait_for(g, std::chrono::seconds(60), [] { return !pauses().held; });
        }
        usleep(useconds_t(std::clamp(seconds * 0.05, 0.0, 0.2) * 1e6));
    }
};
