// The store's event stream against the scripted desk daemon: going live, which events
// reload, the reconnect after the daemon restarts, and the back-off between failed
// attempts (through the replaceable sleep).
#include "NRIxo.h"
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "QKNotificationCenter.h"
#include "QKWork.h"
#include "desk_control.h"
#include "desk_suite.h"
#include "testsupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace {

QString S(const char *s) { return QString::fromUtf8(s); }

class EventsTest : public DeskSuite {
protected:
    QTemporaryDir dir;
    std::shared_ptr<NRIxo> ixo = std::make_shared<NRIxo>(false);
    std::unique_ptr<NRStore> store;
    QStringList statuses;

    void SetUp() override
    {
        DeskSuite::SetUp();
        deskControl(port, R"({"op":"token","token":null})");
        ixo->setBase(QStringLiteral("127.0.0.1:%1").arg(port));
        store = std::make_unique<NRStore>(NRStore::Options{dir.path(), ixo});
        // As after a first load: the status then shows the link.
        NRStoreSeam::loaded_(*store) = true;
        NRStoreSeam::settings(*store).setKnown(true);
        QKNotificationCenter::observe(NRStoreStateNotification, this, [this](const QString &) {
            if (statuses.isEmpty() || statuses.last() != store->status())
                statuses << store->status();
        });
    }
    void TearDown() override
    {
        QKNotificationCenter::removeObserver(this);
        DeskSuite::TearDown();
        store.reset();
    }

    int reloads() { return int(deskRequests(port, S("GET"), S("/v1/apps/nerith/data/drafts.json")).size()); }
    int streams() { return deskCount(port, S("streams")); }
    void event(const QString &line)
    {
        QKDictRef cmd = QKDict::make();
        cmd->set(S("op"), S("event"));
        cmd->set(S("line"), line);
        ASSERT_TRUE(deskControl(port, QKJSON::dataWithObject(QKValue(cmd))).isDict());
    }
    void goLive()
    {
        store->startEvents();
        ASSERT_TRUE(pumpUntil([&] { return store->status() == S("Live") && streams() == 1; }, 10));
    }
    // Ends the live stream after the lines sent to it so far and keeps the event thread in
    // its pause before the next attempt. Returns once the store has carried out every
    // word the thread posted for that stream ("offline" at its end comes last) and the
    // loads those words asked for are over: what the stream said can no longer reload.
    void endStream()
    {
        holdPauses(true);
        const size_t before = pausesSeen().size();
        ASSERT_TRUE(deskControl(port, R"({"op":"end_streams"})").isDict());
        ASSERT_TRUE(pumpUntil([&] { return pausesSeen().size() > before && !NRStoreSeam::live(*store); }, 10));
        ASSERT_TRUE(drainWork(QKWork::api(), QKWork::sharedThreads));
    }
};

TEST_F(EventsTest, FirstConnectionGoesLiveWithoutReload)
{
    goLive();
    EXPECT_TRUE(NRStoreSeam::live(*store));
    endStream();
    EXPECT_EQ(reloads(), 0);
    // The request carries what the daemon's stream needs.
    QList<QKDictRef> asks = deskRequests(port, S("GET"), S("/v1/apps/events"));
    ASSERT_EQ(asks.size(), 1);
}

TEST_F(EventsTest, OnlyOtherClientsWritesOfTheDeskAppReload)
{
    goLive();
    const QString own = store->clientId();
    // Ignored, in this order, before one that counts: the count then proves each was read
    // and passed over.
    event(S(R"(data: {"app":"nerith","client":")") + own + S(R"("})"));
    event(S(R"(data: {"app":"scrivet","client":"other"})"));
    event(S(R"(data: {"app":"NERITH","client":"other"})"));
    event(S("data: {not json"));
    event(S(R"(event: {"app":"nerith","client":"other"})"));
    event(S(R"(: {"app":"nerith","client":"other"})"));
    event(S(R"(data: ["nerith"])"));
    event(S("data: \t {\"app\":\"Nerith\",\"client\":\"other\"} \t"));
    ASSERT_TRUE(pumpUntil([&] { return reloads() >= 1; }, 10));

    event(S(R"(data:{"app":"nerith"})")); // no client: not ours
    ASSERT_TRUE(pumpUntil([&] { return reloads() >= 2; }, 10));

    // Real writes announced by the daemon: another client's reloads, our own does not.
    const QByteArray doc = R"({"drafts":[],"version":2})";
    DeskAnswer mine = deskRequest(port, "PUT", "/v1/apps/nerith/data/config.json",
                                  {{"X-Ixo-Seq", "5"}, {"X-Ixo-Client", own.toUtf8()}}, "{}");
    ASSERT_EQ(mine.status, 200);
    DeskAnswer theirs = deskRequest(port, "PUT", "/v1/apps/nerith/data/drafts.json",
                                    {{"X-Ixo-Seq", "5"}, {"X-Ixo-Client", "0123456789abcdef"}}, doc);
    ASSERT_EQ(theirs.status, 200);
    ASSERT_TRUE(pumpUntil([&] { return reloads() >= 3; }, 10));
    endStream();
    EXPECT_EQ(reloads(), 3) << "one for each event that counts, none for those passed over";
}

TEST_F(EventsTest, DaemonRestartGivesOneReloadAndLiveAgain)
{
    goLive();
    statuses.clear();
    ASSERT_TRUE(deskControl(port, R"({"op":"restart","down":0.5})").isDict());
    ASSERT_TRUE(pumpUntil([&] { return statuses.contains(S("Connected")); }, 10));
    ASSERT_TRUE(pumpUntil([&] { return statuses.last() == S("Live") && reloads() == 1; }, 15));
    EXPECT_EQ(statuses.first(), S("Connected"));
    EXPECT_EQ(store->status(), S("Live"));
    endStream();
    EXPECT_EQ(reloads(), 1);
    // After a stream ends the next attempt comes 2 seconds later.
    ASSERT_FALSE(pausesSeen().empty());
    EXPECT_EQ(pausesSeen().front(), 2.0);
}

TEST_F(EventsTest, RefusedStreamBacksOffToAMinute)
{
    deskControl(port, R"({"op":"token","token":"secret"})");
    store->startEvents();
    ASSERT_TRUE(pumpUntil([&] { return pausesSeen().size() >= 8; }, 20));
    const std::vector<double> seen = pausesSeen();
    EXPECT_EQ(std::vector<double>(seen.begin(), seen.begin() + 8), (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 60}));
    EXPECT_FALSE(NRStoreSeam::live(*store));
    EXPECT_EQ(reloads(), 0);

    // The token arrives: the next attempt connects, sending it.
    ixo->setToken(S("secret"));
    ASSERT_TRUE(pumpUntil([&] { return store->status() == S("Live"); }, 10));
    QList<QKDictRef> asks = deskRequests(port, S("GET"), S("/v1/apps/events"));
    EXPECT_FALSE(asks.first()->qkBool(S("auth")));
    EXPECT_TRUE(asks.last()->qkBool(S("auth")));
}

TEST_F(EventsTest, NoAddressMeansFailedAttempts)
{
    ixo->setBase(QString());
    store->startEvents();
    ASSERT_TRUE(pumpUntil([&] { return pausesSeen().size() >= 3; }, 10));
    const std::vector<double> seen = pausesSeen();
    EXPECT_EQ(std::vector<double>(seen.begin(), seen.begin() + 3), (std::vector<double>{2, 4, 8}));
    // An address set later is used at the next attempt.
    ixo->setBase(QStringLiteral("127.0.0.1:%1").arg(port));
    ASSERT_TRUE(pumpUntil([&] { return store->status() == S("Live"); }, 10));
}

// A new daemon address takes the event stream along at once: the stream to the former
// daemon is cut, not left open until it ends on its own, and the new one goes live
// without waiting out the former thread's pause.
TEST_F(EventsTest, StreamFollowsANewAddressAtOnce)
{
    goLive();
    ChildProcess second;
    const int other = startPythonPeer(second, S("desk_daemon.py"), {S("--keepalive"), S("1")});
    ASSERT_GT(other, 0);
    auto otherStreams = [&] { return deskCount(other, S("streams")); };
    auto streamAsks = [&] { return deskRequests(port, S("GET"), S("/v1/apps/events")).size(); };
    // Every pause between attempts lasts until the test ends from here on.
    holdPauses(true);
    ixo->setBase(QStringLiteral("127.0.0.1:%1").arg(other));
    store->start();
    ASSERT_TRUE(pumpUntil([&] { return streams() == 0 && otherStreams() == 1; }, 10));
    ASSERT_TRUE(pumpUntil([&] { return store->status() == S("Live"); }, 10));
    // Back to the first address, and then to none: the stream goes along each time.
    ixo->setBase(QStringLiteral("127.0.0.1:%1").arg(port));
    store->start();
    ASSERT_TRUE(pumpUntil([&] { return streams() == 1 && otherStreams() == 0; }, 10));
    EXPECT_EQ(streamAsks(), 2) << "the former daemon was not asked again while the other was in use";
    ixo->setBase(QString());
    store->start();
    ASSERT_TRUE(pumpUntil([&] { return streams() == 0; }, 10));
    EXPECT_EQ(store->status(), S("Local"));
}

} // namespace
