// The store's sync with a desk daemon: loads, debounced saves, stale writes, failures and
// retries, shared settings, and the wait at quit, against the scripted daemon.
#include "NRIxo.h"
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "QKClock.h"
#include "QKFiles.h"
#include "QKJSON.h"
#include "QKNotificationCenter.h"
#include "desk_control.h"
#include "desk_suite.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

const QString kDraftsPath = QStringLiteral("/v1/apps/nerith/data/drafts.json");
const QString kConfigPath = QStringLiteral("/v1/apps/nerith/data/config.json");

QString S(const char *s) { return QString::fromUtf8(s); }

class SyncTest : public DeskSuite {
protected:
    void SetUp() override
    {
        DeskSuite::SetUp();
        // The 5-second retries fire after 0.2 s; shorter timers run as asked.
        timerRule = [](double seconds) { return seconds >= 5.0 ? 200 : int(seconds * 1000 + 0.5); };
        ixo = std::make_shared<NRIxo>(false);
        ixo->setBase(QStringLiteral("127.0.0.1:%1").arg(port));
        store = std::make_unique<NRStore>(NRStore::Options{dir.path(), ixo});
    }

    void TearDown() override
    {
        DeskSuite::TearDown();
        store.reset();
        QKClock::setNowMs({});
    }

    // Starts the store and waits for its first load.
    void startLoaded()
    {
        store->start();
        ASSERT_TRUE(pumpUntil([&] { return store->isLoaded() && !store->isBusy(); }, 10));
    }

    // A draft with text that the daemon holds.
    QKDictRef savedDraft(const QString &text)
    {
        QKDictRef d = store->newDraft();
        store->setText(text, d);
        store->flush();
        EXPECT_TRUE(pumpUntil([&] { return !store->isBusy(); }, 10));
        return d;
    }

    // A new draft with text, saved at once (flush) after the daemon's request record was
    // emptied and daemonFault queued on it.
    QKDictRef flushedDraft(const QByteArray &daemonFault, const QString &text)
    {
        QKDictRef d = store->newDraft();
        deskControl(port, R"({"op":"forget"})");
        EXPECT_TRUE(deskControl(port, daemonFault).isDict());
        store->setText(text, d);
        store->flush();
        return d;
    }

    QList<QKDictRef> puts(const QString &path = kDraftsPath) { return deskRequests(port, S("PUT"), path); }
    // The drafts saves this store sent.
    int ownPuts()
    {
        int n = 0;
        for (const QKDictRef &p : puts())
            n += p->qkString(S("client")) == store->clientId();
        return n;
    }
    QList<QKDictRef> gets(const QString &path = kDraftsPath) { return deskRequests(port, S("GET"), path); }

    // The daemon's drafts document: id -> text of its live records.
    QMap<QString, QString> daemonTexts()
    {
        QMap<QString, QString> out;
        QKDictRef doc = deskDocument(port, S("drafts.json")).dict();
        if (QKArrayRef list = doc ? doc->qkArray(S("drafts")) : nullptr)
            for (const QKValue &v : list->values())
                if (QKDictRef r = v.dict(); r && r->qkLong(S("deleted")) == 0)
                    out.insert(r->qkString(S("id")), r->qkString(S("text")));
        return out;
    }

    bool pendingExists()
    {
        store->waitForWrites();
        return QFile::exists(store->cachePath(S("pending.json")));
    }

    void fault(const QByteArray &json) { ASSERT_TRUE(deskControl(port, json).isDict()); }

    // How many requests the daemon holds back right now.
    int held() { return deskCount(port, S("held")); }

    // Once the store has settled: exactly n drafts saves went out, each with a greater seq
    // than the one before, the daemon holds text for d, and no pending file is left.
    void expectSaves(qsizetype n, const QKDictRef &d, const QString &text)
    {
        ASSERT_TRUE(settled(*store));
        const QList<QKDictRef> sent = puts();
        ASSERT_EQ(sent.size(), n);
        for (qsizetype i = 1; i < n; ++i)
            EXPECT_GT(sent[i]->qkLong(S("seq")), sent[i - 1]->qkLong(S("seq")));
        EXPECT_EQ(daemonTexts().value(d->qkString(S("id"))), text);
        EXPECT_FALSE(pendingExists());
    }

    // Stores a document on the daemon as another client would.
    void deskPut(const char *name, const QByteArray &json, const QByteArray &seq = "1")
    {
        DeskAnswer a = deskRequest(port, "PUT", QByteArray("/v1/apps/nerith/data/") + name,
                                   {{"X-Ixo-Seq", seq}, {"X-Ixo-Client", "00000000000000aa"},
                                    {"Content-Type", "application/json"}},
                                   json);
        ASSERT_EQ(a.status, 200);
    }

    QTemporaryDir dir;
    std::shared_ptr<NRIxo> ixo;
    std::unique_ptr<NRStore> store;
};

TEST_F(SyncTest, DaemonWithoutDocumentsGivesEmptyListAndFirstSaveCreatesIt)
{
    store->start();
    ASSERT_TRUE(pumpUntil([&] { return store->isLoaded(); }, 10));
    EXPECT_TRUE(store->drafts().isEmpty());
    EXPECT_FALSE(store->isBusy());
    EXPECT_TRUE(NRStoreSeam::away(*store).isNull());
    EXPECT_TRUE(puts().isEmpty()) << "nothing to save yet";
    EXPECT_TRUE(store->status() == S("Connected") || store->status() == S("Live"));

    // A draft left unconfirmed by an earlier run is kept beside the empty document and
    // creates it.
    QKDictRef carried = QKDict::make();
    carried->set(S("id"), S("mxpr0000000001"));
    carried->set(S("text"), S("from the pending file"));
    carried->set(S("created"), int64_t(1700000000000));
    carried->set(S("updated"), int64_t(1700000000001));
    QKArrayRef list = QKArray::make();
    list->append(QKValue(carried));
    QKDictRef pending = QKDict::make();
    pending->set(S("drafts"), QKValue(list));
    deskControl(port, R"({"op":"reset"})");
    auto second = std::make_unique<NRStore>(NRStore::Options{dir.path() + S("/second"), ixo});
    ASSERT_TRUE(qkWriteFileAtomically(second->cachePath(S("pending.json")),
                                      QKJSON::dataWithObject(QKValue(pending)), nullptr));
    second->start();
    ASSERT_TRUE(pumpUntil([&] { return second->isLoaded() && !second->isBusy(); }, 10));
    ASSERT_EQ(second->drafts().size(), 1);
    EXPECT_EQ(daemonTexts().value(S("mxpr0000000001")), S("from the pending file"));
    EXPECT_EQ(puts().size(), 1);
    EXPECT_FALSE(QFile::exists(second->cachePath(S("pending.json"))));
}

TEST_F(SyncTest, TwoChangesAFewTenthsApartSendOneSaveHalfASecondAfterTheSecond)
{
    startLoaded();
    QKDictRef d = store->newDraft();
    deskControl(port, R"({"op":"forget"})");
    store->setText(S("first"), d);
    pumpFor(0.3);
    store->setText(S("second"), d);
    const double second = QKClock::monotonic();
    ASSERT_TRUE(pumpUntil([&] { return !puts().isEmpty() && !store->isBusy(); }, 5));
    ASSERT_TRUE(settled(*store));
    const QList<QKDictRef> sent = puts();
    ASSERT_EQ(sent.size(), 1);
    // Both clocks are the machine's monotonic clock.
    const double delay = sent[0]->value(S("t")).doubleValue() - second;
    EXPECT_GE(delay, 0.45);
    EXPECT_LT(delay, 2.0);
    EXPECT_EQ(daemonTexts().value(d->qkString(S("id"))), S("second"));
    EXPECT_EQ(sent[0]->qkString(S("client")), store->clientId());
}

TEST_F(SyncTest, ChangeDuringASaveGivesExactlyOneFurtherSave)
{
    startLoaded();
    QKDictRef d = flushedDraft(R"({"op":"fault","kind":"hold","method":"PUT"})", S("one"));
    ASSERT_TRUE(NRStoreSeam::saving(*store));
    store->setText(S("two"), d);
    // The first save's document is on the daemon, waiting for its answer.
    ASSERT_TRUE(pumpUntil([&] { return held() == 1; }, 10));
    store->setText(S("three"), d);
    // The debounced save comes due while the first is still out.
    ASSERT_TRUE(pumpUntil([&] { return NRStoreSeam::again(*store); }, 5));
    EXPECT_EQ(store->status(), S("Saving\u2026"));
    fault(R"({"op":"release"})");
    ASSERT_TRUE(pumpUntil([&] { return puts().size() >= 2 && !store->isBusy(); }, 10));
    expectSaves(2, d, S("three"));
}

TEST_F(SyncTest, StaleSaveReloadsAndSavesAgainWithAGreaterSeq)
{
    startLoaded();
    QKDictRef d = flushedDraft(R"({"op":"fault","kind":"stale","method":"PUT"})", S("kept through a stale answer"));
    ASSERT_TRUE(pumpUntil([&] { return puts().size() >= 2 && !store->isBusy(); }, 10));
    const QList<QKDictRef> all = deskRequests(port);
    qsizetype first = -1, reload = -1, second = -1;
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QString m = all[i]->qkString(S("method")), p = all[i]->qkString(S("path"));
        if (m == S("PUT") && first < 0)
            first = i;
        else if (m == S("GET") && p == kDraftsPath && first >= 0 && reload < 0)
            reload = i;
        else if (m == S("PUT") && first >= 0)
            second = i;
    }
    ASSERT_GE(first, 0);
    EXPECT_EQ(all[first]->qkString(S("result")), S("stale"));
    EXPECT_GT(reload, first) << "a stale answer reloads";
    ASSERT_GT(second, first);
    EXPECT_EQ(all[second]->qkString(S("result")), S("ok"));
    EXPECT_GT(all[second]->qkLong(S("seq")), all[first]->qkLong(S("seq")));
    EXPECT_EQ(daemonTexts().value(d->qkString(S("id"))), S("kept through a stale answer"));
    EXPECT_TRUE(NRStoreSeam::away(*store).isNull());
}

// A first load that fails shows the drafts the daemon last gave us and why it is offline,
// and tries again every 5 seconds until the daemon answers.
TEST_F(SyncTest, FailedFirstLoadShowsCachedDraftsAndRetries)
{
    struct Case {
        const char *fault;
        const char *status; // the offline text, or its start when it ends in "("
    };
    const Case cases[] = {
        {R"({"op":"fault","kind":"status","status":500,"method":"GET","path":"/v1/apps/nerith/data/drafts.json","count":-1})",
         "Offline: the daemon answered 500"},
        {R"({"op":"fault","kind":"status","status":401,"method":"GET","path":"/v1/apps/nerith/data/drafts.json","count":-1})",
         "Offline: the daemon wants a token (Edit > Preferences)"},
        {R"({"op":"fault","kind":"html","method":"GET","path":"/v1/apps/nerith/data/drafts.json","count":-1})",
         "Offline: the file is not JSON ("},
        {R"({"op":"fault","kind":"drop","method":"GET","path":"/v1/apps/nerith/data/drafts.json","count":-1})",
         "Offline: "},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        deskControl(port, R"({"op":"reset"})");
        timers.clear();
        auto s = std::make_unique<NRStore>(NRStore::Options{dir.path() + QStringLiteral("/c%1").arg(++n), ixo});
        const QByteArray cached = R"({"drafts":[{"id":"mxpr0000000002","text":"cached","created":1,"updated":2}],"version":2})";
        ASSERT_TRUE(qkWriteFileAtomically(s->cachePath(S("drafts.json")), cached, nullptr));
        // Meanwhile the desk changed the draft.
        deskPut("drafts.json", R"({"drafts":[{"id":"mxpr0000000002","text":"on the desk","created":1,"updated":3}],"version":2})");
        fault(c.fault);
        s->start();
        ASSERT_TRUE(pumpUntil([&] { return s->isLoaded(); }, 10));
        ASSERT_EQ(s->drafts().size(), 1);
        EXPECT_EQ(s->drafts()[0]->qkString(S("text")), S("cached"));
        const QString status = s->status();
        if (QByteArray(c.status).endsWith('(')) {
            EXPECT_TRUE(status.startsWith(S(c.status)) && status.endsWith(QLatin1Char(')'))) << status.toStdString();
            EXPECT_GT(status.size(), qsizetype(strlen(c.status)) + 1) << "the parser's reason is shown";
        } else if (QByteArray(c.status) == "Offline: ") {
            EXPECT_TRUE(status.startsWith(S(c.status))) << status.toStdString();
            EXPECT_GT(status.size(), 9);
        } else {
            EXPECT_EQ(status, S(c.status));
        }
        // Retries come every 5 seconds (shortened here) while the daemon keeps failing.
        ASSERT_TRUE(pumpUntil([&] { return std::count(timers.begin(), timers.end(), 5.0) >= 3; }, 10));
        EXPECT_GE(gets().size(), 3);
        EXPECT_TRUE(s->status().startsWith(S("Offline: ")));
        fault(R"({"op":"clear"})");
        ASSERT_TRUE(pumpUntil([&] { return NRStoreSeam::away(*s).isNull(); }, 10));
        EXPECT_TRUE(s->status() == S("Connected") || s->status() == S("Live"));
        // Once the daemon answers, its newer version replaces the cached one.
        ASSERT_EQ(s->drafts().size(), 1);
        EXPECT_EQ(s->drafts()[0]->qkString(S("text")), S("on the desk"));
        EXPECT_FALSE(s->isBusy());
    }
}

TEST_F(SyncTest, LoadOfSomethingOtherThanJSONChangesNothingAndIsRetried)
{
    startLoaded();
    QKDictRef d = savedDraft(S("safe"));
    const QList<QKDictRef> before = NRStoreSeam::drafts_(*store);
    const QByteArray fileBefore = [&] {
        QByteArray b;
        qkReadFile(store->cachePath(S("drafts.json")), &b, nullptr);
        return b;
    }();
    fault(R"({"op":"fault","kind":"html","method":"GET","path":"/v1/apps/nerith/data/drafts.json"})");
    timers.clear();
    store->load();
    ASSERT_TRUE(pumpUntil([&] { return !NRStoreSeam::away(*store).isNull(); }, 10));
    EXPECT_TRUE(store->status().startsWith(S("Offline: the file is not JSON ("))) << store->status().toStdString();
    EXPECT_TRUE(store->status().endsWith(QLatin1Char(')')));
    EXPECT_EQ(NRStoreSeam::drafts_(*store), before) << "the very same records stay";
    QByteArray fileAfter;
    qkReadFile(store->cachePath(S("drafts.json")), &fileAfter, nullptr);
    EXPECT_EQ(fileAfter, fileBefore);
    EXPECT_EQ(daemonTexts().value(d->qkString(S("id"))), S("safe"));
    EXPECT_NE(std::find(timers.begin(), timers.end(), 5.0), timers.end());
    ASSERT_TRUE(pumpUntil([&] { return NRStoreSeam::away(*store).isNull(); }, 10)) << "retried";
}

TEST_F(SyncTest, FailedSaveKeepsEverythingAndIsRetried)
{
    startLoaded();
    QKDictRef d = flushedDraft(R"({"op":"fault","kind":"status","status":500,"method":"PUT","count":2})", S("not lost"));
    ASSERT_TRUE(pumpUntil([&] { return !NRStoreSeam::away(*store).isNull(); }, 10));
    EXPECT_EQ(store->status(), S("Offline: the daemon answered 500"));
    EXPECT_TRUE(NRStoreSeam::dirty(*store));
    EXPECT_TRUE(pendingExists());
    EXPECT_NE(std::find(timers.begin(), timers.end(), 5.0), timers.end());
    ASSERT_TRUE(pumpUntil([&] { return NRStoreSeam::away(*store).isNull() && !store->isBusy(); }, 10));
    expectSaves(3, d, S("not lost"));
}

// A load the daemon answered before our own save arrived must not undo that save: the
// edit and the new draft it carried stay.
TEST_F(SyncTest, LoadOvertakenByOwnSaveDoesNotUndoIt)
{
    startLoaded();
    QKDictRef d = savedDraft(S("old text"));
    const QString id = d->qkString(S("id"));
    fault(R"({"op":"fault","kind":"hold_after","method":"GET","path":"/v1/apps/nerith/data/drafts.json"})");
    store->load(); // reads the document now, answers once released
    ASSERT_TRUE(pumpUntil([&] { return held() == 1; }, 10));
    store->setText(S("new text"), d);
    QKDictRef added = store->newDraft();
    store->setText(S("a new draft"), added);
    store->flush();
    ASSERT_TRUE(pumpUntil([&] { return !store->isBusy(); }, 10));
    ASSERT_EQ(daemonTexts().value(id), S("new text"));
    fault(R"({"op":"release"})");
    ASSERT_TRUE(pumpUntil([&] { return gets().size() >= 2; }, 10));
    ASSERT_TRUE(settled(*store)) << "the held load's answer has been carried out";
    ASSERT_TRUE(store->draftWithId(id));
    EXPECT_EQ(store->draftWithId(id)->qkString(S("text")), S("new text"));
    ASSERT_TRUE(store->draftWithId(added->qkString(S("id"))));
    EXPECT_EQ(store->draftWithId(added->qkString(S("id")))->qkString(S("text")), S("a new draft"));
    EXPECT_EQ(daemonTexts().size(), 2);
}

// Two loads side by side: the one asked for first may answer last, with what the daemon
// held before the other client's write. It must not undo that write here.
TEST_F(SyncTest, OlderLoadAnsweringLastDoesNotUndoANewerOne)
{
    startLoaded();
    QKDictRef d = savedDraft(S("mine"));
    const QString id = d->qkString(S("id"));
    const int64_t updated = NRStore::stamp(d, S("updated"));
    fault(R"({"op":"fault","kind":"hold_after","method":"GET","path":"/v1/apps/nerith/data/drafts.json"})");
    store->load();
    ASSERT_TRUE(pumpUntil([&] { return held() == 1; }, 10));
    // Another client changes the draft; its event makes the store load again.
    const QByteArray doc = QStringLiteral(R"({"drafts":[{"id":"%1","text":"from the desk","created":1,"updated":%2}],"version":2})")
                               .arg(id).arg(updated + 10).toUtf8();
    deskPut("drafts.json", doc);
    ASSERT_TRUE(pumpUntil([&] {
        QKDictRef r = store->draftWithId(id);
        return r && r->qkString(S("text")) == S("from the desk");
    }, 10)) << "the event stream's reload";
    const int before = int(gets().size());
    fault(R"({"op":"release"})");
    ASSERT_TRUE(pumpUntil([&] { return int(gets().size()) > before; }, 10));
    ASSERT_TRUE(settled(*store)) << "the older load's answer has been carried out";
    EXPECT_EQ(store->draftWithId(id)->qkString(S("text")), S("from the desk"));
    EXPECT_FALSE(store->isBusy());
}

// An edit overtaken by a newer version from the desk before it was sent: the desk's
// version wins, the edit is kept as a conflict copy and sent, and no pending file stays
// behind to be read at the next start.
TEST_F(SyncTest, EditOvertakenByTheDeskIsKeptAsACopyAndLeavesNoPendingFile)
{
    startLoaded();
    QKDictRef d = savedDraft(S("mine"));
    const QString id = d->qkString(S("id"));
    // The save delay outlasts the test's step.
    timerRule = [](double seconds) { return int(seconds * 20000); };
    store->setText(S("my unsent edit"), d);
    ASSERT_TRUE(pendingExists());
    const QByteArray doc = QStringLiteral(R"({"drafts":[{"id":"%1","text":"newer on the desk","created":1,"updated":%2}],"version":2})")
                               .arg(id).arg(NRStore::stamp(d, S("updated")) + 1000).toUtf8();
    deskPut("drafts.json", doc);
    ASSERT_TRUE(pumpUntil([&] {
        QKDictRef r = store->draftWithId(id);
        return r && r->qkString(S("text")) == S("newer on the desk");
    }, 10));
    timerRule = {};
    store->flush();
    ASSERT_TRUE(pumpUntil([&] { return !store->isBusy(); }, 10));
    QStringList copies;
    for (const QKDictRef &r : store->drafts())
        if (r->qkString(S("conflictOf")) == id)
            copies << r->qkString(S("text"));
    EXPECT_EQ(copies, QStringList{S("my unsent edit")});
    EXPECT_EQ(daemonTexts().size(), 2);
    EXPECT_EQ(daemonTexts().value(id), S("newer on the desk"));
    EXPECT_FALSE(pendingExists());
}

// Another client that had not seen our last save writes its older copy of our draft
// back. Ours is the newer version: it stays and goes back to the daemon.
TEST_F(SyncTest, OlderCopyWrittenBackByAnotherClientIsUndone)
{
    startLoaded();
    QKDictRef d = savedDraft(S("first version"));
    const QString id = d->qkString(S("id"));
    const QByteArray old = QKJSON::dataWithObject(deskDocument(port, S("drafts.json")));
    store->setText(S("second version"), d);
    store->flush();
    ASSERT_TRUE(pumpUntil([&] { return !store->isBusy(); }, 10));
    ASSERT_EQ(daemonTexts().value(id), S("second version"));
    deskPut("drafts.json", old);
    ASSERT_TRUE(pumpUntil([&] { return daemonTexts().value(id) == S("second version") && !store->isBusy(); }, 10));
    EXPECT_EQ(store->draftWithId(id)->qkString(S("text")), S("second version"));
    EXPECT_EQ(store->drafts().size(), 1) << "no conflict: the copy was an older version of ours";
}

// A daemon that loses its document (404 where there was one, or an empty one) deletes
// nothing here: the store puts its drafts back.
TEST_F(SyncTest, DaemonThatLosesItsDocumentGetsTheDraftsBack)
{
    startLoaded();
    savedDraft(S("one"));
    savedDraft(S("two"));
    ASSERT_EQ(daemonTexts().size(), 2);
    for (const char *how : {"gone", "empty"}) {
        SCOPED_TRACE(how);
        if (!strcmp(how, "gone")) {
            deskControl(port, R"({"op":"reset"})");
            store->load();
        } else {
            deskPut("drafts.json", R"({"drafts":[],"version":2})", "99");
        }
        ASSERT_TRUE(pumpUntil([&] { return daemonTexts().size() == 2 && !store->isBusy(); }, 10));
        EXPECT_EQ(store->drafts().size(), 2);
        QStringList texts = daemonTexts().values();
        texts.sort();
        EXPECT_EQ(texts, (QStringList{S("one"), S("two")}));
    }
}

// No drafts save goes out before a load from the current address has succeeded: a store
// working from its cached copy, or just given another address, would otherwise write
// that list over what others saved on the daemon.
TEST_F(SyncTest, NoSaveBeforeALoadFromTheCurrentAddressSucceeded)
{
    // The first load fails; the store works from its cached copy meanwhile.
    const QByteArray cached = R"({"drafts":[{"id":"mxpr0000000002","text":"cached","created":1,"updated":2}],"version":2})";
    ASSERT_TRUE(qkWriteFileAtomically(store->cachePath(S("drafts.json")), cached, nullptr));
    deskPut("drafts.json", R"({"drafts":[{"id":"mxpr0000000002","text":"cached","created":1,"updated":2},)"
                           R"({"id":"mxpr0000000003","text":"made elsewhere meanwhile","created":1,"updated":3}],"version":2})");
    // The load's retry waits until the test lets it run.
    timerRule = [](double seconds) { return seconds >= 5.0 ? 3600 * 1000 : int(seconds * 1000 + 0.5); };
    fault(R"({"op":"fault","kind":"status","status":500,"method":"GET","path":"/v1/apps/nerith/data/drafts.json"})");
    store->start();
    ASSERT_TRUE(pumpUntil([&] { return store->isLoaded(); }, 10));
    ASSERT_FALSE(NRStoreSeam::away(*store).isNull());
    QKDictRef d = store->draftWithId(S("mxpr0000000002"));
    ASSERT_TRUE(d);
    store->setText(S("edited while offline"), d);
    store->flush();
    ASSERT_TRUE(nothingOut(*store));
    EXPECT_EQ(ownPuts(), 0);
    ASSERT_TRUE(NRStoreSeam::retryTimer(*store)) << "the load is tried again";
    NRStoreSeam::retryTimer(*store)->start(0);
    ASSERT_TRUE(pumpUntil([&] { return ownPuts() > 0 && !store->isBusy(); }, 10));
    EXPECT_EQ(daemonTexts().value(S("mxpr0000000002")), S("edited while offline"));
    EXPECT_EQ(daemonTexts().value(S("mxpr0000000003")), S("made elsewhere meanwhile"));

    // Another address (the same daemon under another name): the edit made before its
    // first answer waits for it.
    deskPut("drafts.json", QStringLiteral(R"({"drafts":[{"id":"mxpr0000000004","text":"on the other","created":1,"updated":%1}],"version":2})")
                               .arg(QKClock::nowMs()).toUtf8(), "2");
    deskControl(port, R"({"op":"forget"})");
    fault(R"({"op":"fault","kind":"hold","method":"GET","path":"/v1/apps/nerith/data/drafts.json"})");
    ixo->setBase(QStringLiteral("localhost:%1").arg(port));
    store->start();
    ASSERT_TRUE(pumpUntil([&] { return held() == 1; }, 10));
    store->setText(S("edited before the other answered"), store->draftWithId(S("mxpr0000000002")));
    store->flush();
    ASSERT_TRUE(nothingOut(*store, held()));
    EXPECT_EQ(ownPuts(), 0);
    fault(R"({"op":"release"})");
    ASSERT_TRUE(pumpUntil([&] { return ownPuts() > 0 && !store->isBusy(); }, 10));
    EXPECT_EQ(daemonTexts().value(S("mxpr0000000004")), S("on the other"));
    EXPECT_EQ(daemonTexts().value(S("mxpr0000000002")), S("edited before the other answered"));
}

// A failed save does not take the place of a pending load retry: loads are tried until
// one succeeds, whatever saves do.
TEST_F(SyncTest, FailedSaveLeavesTheLoadRetryInPlace)
{
    startLoaded();
    QKDictRef d = savedDraft(S("saved"));
    timerRule = [](double seconds) { return seconds >= 5.0 ? 1500 : int(seconds * 1000 + 0.5); };
    fault(R"({"op":"fault","kind":"status","status":500,"method":"GET","path":"/v1/apps/nerith/data/drafts.json","count":2})");
    store->load();
    ASSERT_TRUE(pumpUntil([&] { return NRStoreSeam::retryTimer(*store) != nullptr; }, 10));
    store->setText(S("not saved yet"), d);
    store->flush();
    ASSERT_TRUE(pumpUntil([&] { return NRStoreSeam::saveRetryTimer(*store) != nullptr; }, 10));
    EXPECT_TRUE(NRStoreSeam::retryTimer(*store));
    EXPECT_EQ(store->status(), S("Offline: the daemon answered 500"));
    ASSERT_TRUE(pumpUntil([&] { return NRStoreSeam::away(*store).isNull() && !store->isBusy(); }, 10));
    EXPECT_EQ(daemonTexts().value(d->qkString(S("id"))), S("not saved yet"));
}

// Edits that an earlier run left unconfirmed for one address reach that daemon when the
// address is taken up again while the program runs; they are never dropped unsent.
TEST_F(SyncTest, PendingEditsOfAnotherAddressAreSentNotDropped)
{
    const QString other = QStringLiteral("http://localhost:%1").arg(port);
    const QString otherPending = dir.filePath(NRStore::folderForAddress(other) + S("/pending.json"));
    const QByteArray pending = R"({"drafts":[{"id":"mxpr0000000005","text":"left unsent","created":1,"updated":5}],"version":2})";
    ASSERT_TRUE(qkWriteFileAtomically(otherPending, pending, nullptr));
    startLoaded();
    savedDraft(S("on this address"));
    QByteArray still;
    ASSERT_TRUE(qkReadFile(otherPending, &still, nullptr));
    EXPECT_EQ(still, pending) << "another address's file is left alone";

    ixo->setBase(other);
    store->start();
    ASSERT_TRUE(pumpUntil([&] { return daemonTexts().contains(S("mxpr0000000005")) && !store->isBusy(); }, 10));
    EXPECT_EQ(daemonTexts().value(S("mxpr0000000005")), S("left unsent"));
    EXPECT_FALSE(QFile::exists(otherPending)) << "removed once the daemon had it";
}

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
