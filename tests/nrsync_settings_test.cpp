// The store's sync with a desk daemon: shared settings, the wait at quit, and the switch
// between local and desk modes, against the scripted daemon.
#include "nrsync_fixture.h"

namespace {

TEST_F(SyncTest, SettingsWritesCarryTheirOwnSeq)
{
    // Settings changes before the settings are known are dropped.
    store->setPrompt(S("too early"));
    store->setMarks(false);
    EXPECT_EQ(store->prompt(), S(""));
    EXPECT_TRUE(store->marks());
    startLoaded();
    EXPECT_TRUE(store->isConfigLoaded());

    int configChanged = 0;
    QKNotificationCenter::observe(NRConfigChangedNotification, this, [&](const QString &) { ++configChanged; });
    QKDictRef d = store->newDraft();
    deskControl(port, R"({"op":"forget"})");
    // One millisecond for everything: the numbers still differ and rise.
    const int64_t t = QKClock::nowMs();
    QKClock::setNowMs([t] { return t; });
    store->setText(S("drafts and settings"), d);
    store->setPrompt(S("  Keep my commas.\n\n"));
    store->setPrompt(S("Keep my commas."));  // the same after trimming: nothing
    store->setMarks(true);                   // already so: nothing
    store->flush();
    ASSERT_TRUE(pumpUntil([&] { return !store->isBusy() && puts(kConfigPath).size() == 1; }, 10));
    QKNotificationCenter::removeObserver(this);
    EXPECT_EQ(configChanged, 1);
    const QList<QKDictRef> config = puts(kConfigPath), drafts = puts(kDraftsPath);
    ASSERT_EQ(config.size(), 1);
    ASSERT_EQ(drafts.size(), 1);
    EXPECT_EQ(config[0]->qkString(S("client")), store->clientId());
    EXPECT_GT(drafts[0]->qkLong(S("seq")), config[0]->qkLong(S("seq")));
    EXPECT_EQ(NRStoreSeam::lastSeq(*store), drafts[0]->qkLong(S("seq")));
    QKDictRef doc = deskDocument(port, S("config.json")).dict();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->qkString(S("prompt")), S("Keep my commas."));
    QKDictRef file = store->readCache(S("config.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->qkString(S("prompt")), S("Keep my commas."));

    // A failed settings write is not retried; the value stays here.
    QKClock::setNowMs({});
    fault(R"({"op":"fault","kind":"status","status":500,"method":"PUT","path":"/v1/apps/nerith/data/config.json"})");
    store->setMarks(false);
    ASSERT_TRUE(settled(*store));
    EXPECT_EQ(puts(kConfigPath).size(), 2);
    EXPECT_FALSE(store->marks());
    EXPECT_TRUE(NRStoreSeam::away(*store).isNull()) << "settings writes show nothing";
    EXPECT_TRUE(store->readCache(S("config.json"))->value(S("marks")).isBool());
}

// A load that read the settings before our own write arrived does not bring back the old
// value.
TEST_F(SyncTest, LoadOvertakenBySettingsWriteKeepsTheNewSettings)
{
    startLoaded();
    store->setPrompt(S("old"));
    ASSERT_TRUE(pumpUntil([&] { return NRStoreSeam::configWritesOut(*store) == 0; }, 10));
    fault(R"({"op":"fault","kind":"hold_after","method":"GET","path":"/v1/apps/nerith/data/config.json"})");
    store->load();
    ASSERT_TRUE(pumpUntil([&] { return held() == 1; }, 10));
    store->setPrompt(S("new"));
    ASSERT_TRUE(pumpUntil([&] { return NRStoreSeam::configWritesOut(*store) == 0; }, 10));
    const int before = int(gets().size());
    fault(R"({"op":"release"})");
    ASSERT_TRUE(pumpUntil([&] { return int(gets().size()) > before; }, 10));
    ASSERT_TRUE(settled(*store)) << "the held load's answer has been carried out";
    EXPECT_EQ(store->prompt(), S("new"));
    EXPECT_EQ(deskDocument(port, S("config.json")).dict()->qkString(S("prompt")), S("new"));
}

TEST_F(SyncTest, QuittingWaitsWhileBusy)
{
    startLoaded();
    QKDictRef d = store->newDraft();
    fault(R"({"op":"fault","kind":"hold","method":"PUT"})");
    store->setText(S("sent at quit"), d);
    EXPECT_TRUE(store->isBusy()) << "dirty";
    EXPECT_TRUE(NRStoreSeam::saveTimer(*store));
    store->flush(); // the shell's quit: no 0.5 s wait
    EXPECT_FALSE(NRStoreSeam::saveTimer(*store));
    EXPECT_TRUE(NRStoreSeam::saving(*store));
    // The document reached the daemon, which holds the answer; all else the store had
    // out is over.
    ASSERT_TRUE(pumpUntil([&] { return held() == 1; }, 10));
    ASSERT_TRUE(drainWork(QKWork::api(), QKWork::sharedThreads - 1));
    EXPECT_TRUE(store->isBusy()) << "the save is still out";
    fault(R"({"op":"release"})");
    ASSERT_TRUE(pumpUntil([&] { return !store->isBusy(); }, 10));
    EXPECT_EQ(daemonTexts().value(d->qkString(S("id"))), S("sent at quit"));
    EXPECT_FALSE(pendingExists());

    store->flush(); // nothing waiting: nothing sent
    EXPECT_FALSE(store->isBusy());
}

TEST_F(SyncTest, SettingsValuesAreTrimmedCutAndKeepOtherKeys)
{
    auto none = std::make_shared<NRIxo>(false);
    NRStore s(NRStore::Options{dir.path() + S("/settings"), none});
    s.start();
    QKDictRef other = QKDict::make();
    other->set(S("theme"), S("dark"));
    s.adoptConfig(other);
    int posted = 0;
    QKNotificationCenter::observe(NRConfigChangedNotification, this, [&](const QString &) { ++posted; });

    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units
    const struct {
        QString given;
        QString stored;
    } prompts[] = {
        {QString(2500, QLatin1Char('p')) + S("\n\n  "), QString(2000, QLatin1Char('p'))},
        // The cut would fall inside the emoji: the half is not kept.
        {QString(1999, QLatin1Char('q')) + emoji + S("tail"), QString(1999, QLatin1Char('q'))},
        {S("  short  "), S("short")},
    };
    for (const auto &c : prompts) {
        s.setPrompt(c.given);
        EXPECT_EQ(s.prompt(), c.stored);
        EXPECT_EQ(s.readCache(S("config.json"))->qkString(S("prompt")), c.stored);
    }
    EXPECT_EQ(posted, 3);
    s.setPrompt(S("short\n"));
    EXPECT_EQ(posted, 3) << "the same after trimming";

    s.setMarks(true); // absent counts as on: nothing to write
    EXPECT_EQ(posted, 3);
    EXPECT_FALSE(NRStoreSeam::config(s)->contains(S("marks")));
    s.setMarks(false);
    EXPECT_EQ(posted, 4);
    QKDictRef file = s.readCache(S("config.json"));
    EXPECT_TRUE(file->value(S("marks")).isBool());
    EXPECT_FALSE(s.marks());
    EXPECT_EQ(file->qkString(S("theme")), S("dark"));
    QKNotificationCenter::removeObserver(this);
}

// Drafts written in local mode stay and reach the desk when an address is set while the
// program runs, also those the local file already held when the program started.
TEST_F(SyncTest, LocalDraftsStayWhenAnAddressIsSet)
{
    const QString address = ixo->base();
    ixo->setBase(QString());
    ASSERT_TRUE(qkWriteFileAtomically(store->cachePath(S("drafts.json")),
                                      R"({"drafts":[{"id":"mxpr0000000009","text":"written offline","created":1,"updated":2}],"version":2})",
                                      nullptr));
    store->start();
    ASSERT_TRUE(store->isLocal());
    QKDictRef typed = store->newDraft();
    store->setText(S("typed in local mode"), typed);
    deskPut("drafts.json", R"({"drafts":[{"id":"mxpr000000000a","text":"on the desk","created":1,"updated":2}],"version":2})");

    ixo->setBase(address);
    store->start();
    ASSERT_TRUE(pumpUntil([&] { return NRStoreSeam::away(*store).isNull() && !store->isBusy() && daemonTexts().size() == 3; }, 10))
        << store->status().toStdString();
    EXPECT_EQ(store->drafts().size(), 3);
    ASSERT_TRUE(store->draftWithId(S("mxpr0000000009")));
    EXPECT_EQ(daemonTexts().value(S("mxpr0000000009")), S("written offline"));
    EXPECT_EQ(daemonTexts().value(typed->qkString(S("id"))), S("typed in local mode"));
}

// A load still out when the address is cleared answers for a daemon the store no longer
// uses: its documents must not reach the list, `told` or the local files.
TEST_F(SyncTest, LoadAnsweringAfterTheAddressChangedIsSetAside)
{
    const QByteArray localDoc = R"({"drafts":[{"id":"mxpr0000000009","text":"written offline","created":1,"updated":2}],"version":2})";
    deskPut("drafts.json", R"({"drafts":[{"id":"mxpr000000000a","text":"on the desk","created":1,"updated":2}],"version":2})");
    deskPut("config.json", R"({"prompt":"from the desk"})");
    fault(R"({"op":"fault","kind":"hold","method":"GET","path":"/v1/apps/nerith/data/drafts.json"})");
    store->start();
    ASSERT_TRUE(pumpUntil([&] { return held() == 1; }, 10));

    ixo->setBase(QString());
    const QString localDrafts = store->cachePath(S("drafts.json"));
    ASSERT_TRUE(qkWriteFileAtomically(localDrafts, localDoc, nullptr));
    store->start();
    ASSERT_TRUE(store->isLocal());
    QByteArray before;
    ASSERT_TRUE(qkReadFile(localDrafts, &before, nullptr));
    ASSERT_FALSE(store->draftWithId(S("mxpr000000000a")));
    const QHash<QString, int64_t> told = NRStoreSeam::told(*store);
    const QString toldBase = NRStoreSeam::toldBase(*store);

    fault(R"({"op":"release"})");
    ASSERT_TRUE(pumpUntil([&] { return held() == 0 && gets().size() == 1; }, 10));
    ASSERT_TRUE(nothingOut(*store)) << "the load's answer has reached the store";
    EXPECT_FALSE(store->draftWithId(S("mxpr000000000a")));
    ASSERT_EQ(store->drafts().size(), 1);
    EXPECT_EQ(store->drafts().first()->qkString(S("id")), S("mxpr0000000009"));
    EXPECT_EQ(NRStoreSeam::told(*store), told);
    EXPECT_EQ(NRStoreSeam::toldBase(*store), toldBase);
    EXPECT_EQ(store->prompt(), S(""));
    QByteArray after;
    ASSERT_TRUE(qkReadFile(localDrafts, &after, nullptr));
    EXPECT_EQ(after, before);
    QKDictRef config = store->readCache(S("config.json"));
    EXPECT_FALSE(config && config->qkString(S("prompt")) == S("from the desk"));
    EXPECT_TRUE(NRStoreSeam::away(*store).isNull());
}

TEST_F(SyncTest, LocalModeNeverTalksToTheDaemon)
{
    auto none = std::make_shared<NRIxo>(false);
    NRStore s(NRStore::Options{dir.path() + S("/local"), none});
    s.start();
    QKDictRef d = s.newDraft();
    s.setText(S("only here"), d);
    s.setPrompt(S("local prompt"));
    s.load();
    s.flush();
    EXPECT_FALSE(s.isBusy());
    EXPECT_EQ(NRStoreSeam::lastSeq(s), 0);
    ASSERT_TRUE(nothingOut(s));
    EXPECT_TRUE(deskRequests(port).isEmpty());
    EXPECT_EQ(s.readCache(S("config.json"))->qkString(S("prompt")), S("local prompt"));
}

} // namespace
