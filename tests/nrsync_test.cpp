// The store's sync with a desk daemon: loads, debounced saves, stale writes, failures and
// retries, against the scripted daemon (settings and modes: nrsync_settings_test.cpp).
#include "nrsync_fixture.h"

namespace {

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

} // namespace
