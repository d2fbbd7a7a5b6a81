// The draft store's local files, its start in either mode, its status and notifications.
#include "nrstore_fixture.h"

namespace {

// ---- Local files and the start ----------------------------------------------------------

TEST_F(StoreTest, LocalStartWithNothing)
{
    // A start that finds nothing still announces one change and writes a document with an empty
    // drafts list. The "-" is logged for a change that names no single draft.
    store->start();
    EXPECT_TRUE(store->isLocal());
    EXPECT_TRUE(store->isLoaded());
    EXPECT_TRUE(store->isConfigLoaded());
    EXPECT_TRUE(NRStoreSeam::drafts_(*store).isEmpty());
    EXPECT_TRUE(NRStoreSeam::config(*store)->isEmpty());
    EXPECT_EQ(changedIds, QStringList{QStringLiteral("-")});
    EXPECT_EQ(store->status(), QStringLiteral("Local"));
    QKDictRef doc = readJson(localFile("drafts.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->qkArray(QStringLiteral("drafts"))->size(), 0);
}

// Four drafts are made and two are listed after the restart. The deleted one comes back as a
// tombstone, which draftWithId finds and drafts() leaves out; the fresh one never reached the
// disk.
TEST_F(StoreTest, LocalDraftsSurviveARestart)
{
    store->start();
    QKDictRef a = draftText(QStringLiteral("First draft\n\nwith two paragraphs."));
    store->remember(QStringLiteral("with two paragraphs."), QStringLiteral("with two paragraphs!"));
    // The clock moves between drafts so that their stamps differ. The reopened list is checked
    // newest first: Second, then First draft.
    clock += 1000;
    QKDictRef b = draftText(QStringLiteral("Second"));
    clock += 1000;
    QKDictRef gone = draftText(QStringLiteral("Third"));
    store->deleteDraft(gone);
    store->newDraft(); // fresh: not written
    // Written straight to disk, past the first store, so the prompt checked below can only come
    // from the second store reading the file at its start.
    writeFile(localFile("config.json"), R"({"prompt":"Short.","marks":false})");

    auto again = make();
    again->start();
    const QList<QKDictRef> list = again->drafts();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0]->qkString(QStringLiteral("text")), QStringLiteral("Second"));
    EXPECT_EQ(list[1]->qkString(QStringLiteral("id")), a->qkString(QStringLiteral("id")));
    EXPECT_EQ(NRStore::stamp(list[1], QStringLiteral("updated")), NRStore::stamp(a, QStringLiteral("updated")));
    EXPECT_TRUE(again->draftWithId(gone->qkString(QStringLiteral("id")))); // its tombstone
    EXPECT_EQ(again->fixedFor(QStringLiteral("with two paragraphs.")), QStringLiteral("with two paragraphs!"));
    EXPECT_EQ(NRStoreSeam::config(*again)->qkString(QStringLiteral("prompt")), QStringLiteral("Short."));
    // A second start while loaded reads nothing again and only announces.
    writeFile(localFile("drafts.json"), R"({"drafts":[]})");
    // Cleared so that the list below holds just what the second start announces. The file now says
    // there are no drafts, so two drafts in the list prove it was not read again.
    changedIds.clear();
    again->start();
    EXPECT_EQ(again->drafts().size(), 2);
    EXPECT_EQ(changedIds, QStringList{QStringLiteral("-")});
}

TEST_F(StoreTest, UnreadableLocalFileIsSetAsideNotOverwritten)
{
    const QByteArray junk = "{\"drafts\":[{\"id\":\"a\",\"text\":\"precious\"}"; // cut short
    // Two ways to be unusable: JSON that breaks off in the middle, and valid JSON whose top level
    // is an array where the store needs a dictionary.
    for (const QByteArray &content : {junk, QByteArray("[1,2,3]")}) {
        SCOPED_TRACE(content.constData());
        // Each round starts from an empty folder, because a copy set aside in the first round
        // could otherwise be counted in the second.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.filePath(QStringLiteral("local")));
        writeFile(localFile("drafts.json"), content);
        auto s = make();
        s->start();
        EXPECT_TRUE(NRStoreSeam::drafts_(*s).isEmpty());
        EXPECT_TRUE(readJson(localFile("drafts.json"))); // replaced by a document
        // The pattern needs something after "drafts.json.", so it finds the copy set aside and not
        // the new drafts.json beside it.
        const QStringList aside = QDir(dir.filePath(QStringLiteral("local")))
                                      .entryList({QStringLiteral("drafts.json.*")}, QDir::Files);
        ASSERT_EQ(aside.size(), 1);
        QFile f(dir.filePath(QStringLiteral("local/") + aside[0]));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The copy must match byte for byte, so that a text such as "precious" can still be
        // recovered from it by hand.
        EXPECT_EQ(f.readAll(), content);
    }
}

// A write of the file that holds the only copy of the edits fails: the status says so,
// the edits stay in memory, and the write is tried again until it succeeds.
TEST_F(StoreTest, FailedLocalWriteShowsAndIsRetried)
{
    int retries = 0; // retry timers asked for: one after each failed write
    QKClock::setTimerMs([&retries](double seconds) {
        // Timers under 5 seconds keep their real length, so 0.5 becomes 500 ms. Longer ones are
        // taken for write retries: they are counted and cut to 100 ms, which lets several retries
        // happen within the waits below.
        if (seconds < 5.0)
            return int(seconds * 1000);
        ++retries;
        return 100;
    });
    store->start();
    QKDictRef d = draftText(QStringLiteral("on disk"));
    // A folder where the file should be: the rename over it fails, as on a full disk.
    ASSERT_TRUE(QFile::remove(localFile("drafts.json")));
    ASSERT_TRUE(QDir().mkpath(localFile("drafts.json") + QStringLiteral("/blocked")));
    clock += 10;
    store->setText(QStringLiteral("typed while the disk refuses"), d);
    // The write happens on the writer thread; its failure shows once it is over.
    ASSERT_TRUE(pumpUntil([&] { return store->status().startsWith(QStringLiteral("Not saved to disk: ")); }, 5))
        << store->status().toStdString();
    // The prefix alone is 19 characters long, so a size above 20 means that at least two
    // characters of reason follow it.
    EXPECT_GT(store->status().size(), 20) << "with the reason";
    EXPECT_EQ(store->draftWithId(d->qkString(QStringLiteral("id")))->qkString(QStringLiteral("text")),
              QStringLiteral("typed while the disk refuses"));
    // One timer is asked for after each failed write. Two more than this count therefore mean that
    // at least one further write was tried and failed, even if the first failure's own timer had
    // not been counted yet.
    const int failed = retries;
    ASSERT_TRUE(pumpUntil([&] { return retries >= failed + 2; }, 10)) << "the write is tried again";
    EXPECT_TRUE(store->status().startsWith(QStringLiteral("Not saved to disk: "))) << "still failing";
    // The folder in the way has another one inside it, so it must be removed with its contents. No
    // edit follows: the return to "Local" has to come from a retry alone.
    ASSERT_TRUE(QDir(localFile("drafts.json")).removeRecursively());
    ASSERT_TRUE(pumpUntil([&] { return store->status() == QStringLiteral("Local"); }, 5));
    EXPECT_EQ(recordIn(readJson(localFile("drafts.json")), d->qkString(QStringLiteral("id")))->qkString(QStringLiteral("text")),
              QStringLiteral("typed while the disk refuses"));
    QKClock::setTimerMs({});
}

// The disk may lag behind typing: a burst of edits ends with the newest on disk, written
// once the disk is free, and a store that goes away right after the edits waits for it.
TEST_F(StoreTest, StoreGoingAwayRightAfterABurstLeavesTheNewestOnDisk)
{
    QKClock::setSleep([](double) { usleep(2000); }); // the event thread's attempts
    // The same burst is run in both modes because the edits live in different files: drafts.json
    // without a daemon, pending.json while a daemon cannot be reached.
    for (const bool daemon : {false, true}) {
        SCOPED_TRACE(daemon ? "pending file" : "local file");
        QDir(dir.path()).removeRecursively();
        static const RefusingPort nobody;
        ixo->setBase(daemon ? QStringLiteral("127.0.0.1:%1").arg(nobody.port()) : QString());
        store = make();
        store->start();
        QKDictRef d = draftText(QStringLiteral("first"));
        const QString id = d->qkString(QStringLiteral("id"));
        const QString file = store->cachePath(daemon ? QStringLiteral("pending.json") : QStringLiteral("drafts.json"));
        // The first text is written out before the writer is held, so the burst below is the only
        // work that the hold keeps back.
        store->waitForWrites();
        {
            WriterHold hold(dir.filePath(QStringLiteral("held.json")));
            for (int i = 1; i <= 20; ++i) {
                clock += 1;
                store->setText(QStringLiteral("edit %1").arg(i), d);
            }
            // The release has to be arranged before the reset. The store waits for its last write
            // as it goes away, and a hold with no end would keep it waiting.
            hold.releaseAfter(0.2);
            store.reset();
        }
        QByteArray bytes;
        // Read at once, without pumping or waiting: the newest edit must already be on disk when
        // the reset returns. Of the twenty edits that means "edit 20", not one from the middle of
        // the burst.
        ASSERT_TRUE(qkReadFile(file, &bytes, nullptr));
        ASSERT_TRUE(recordIn(parseBytes(bytes), id));
        EXPECT_EQ(recordIn(parseBytes(bytes), id)->qkString(QStringLiteral("text")), QStringLiteral("edit 20"));
    }
    ixo->setBase(QString());
    QKClock::setSleep({});
}

// Temporary files a crash left beside the store's files are gone after the next start;
// the files themselves and anything else stay.
TEST_F(StoreTest, LeftoverTemporaryFilesAreRemovedAtStart)
{
    QDir().mkpath(dir.filePath(QStringLiteral("local")));
    writeFile(localFile("drafts.json"), R"({"drafts":[{"id":"a","text":"kept","updated":1}]})");
    // The first three are the store's own file names followed by ".tmp-" and six characters. The
    // fourth has the same ending on a foreign name, so it must survive.
    for (const char *name : {"drafts.json.tmp-a1B2c3", "pending.json.tmp-zzzzzz", "config.json.tmp-000000", "notes.txt.tmp-aaaaaa"})
        writeFile(localFile(name), "half");
    store->start();
    const QStringList left = QDir(dir.filePath(QStringLiteral("local"))).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(left, (QStringList{"drafts.json", "notes.txt.tmp-aaaaaa"}));
    EXPECT_EQ(store->drafts().size(), 1);
}

TEST_F(StoreTest, RecordsWithoutIdsGetOneAndKeepTheirText)
{
    // Three of the four records lack a usable id: one has none, one has an empty string and one
    // has a number. Dropping them would lose their text, so each must be given an id of its own.
    QDir().mkpath(dir.filePath(QStringLiteral("local")));
    writeFile(localFile("drafts.json"),
              R"({"drafts":[{"text":"no id","updated":5},{"id":"","text":"empty id"},{"id":7,"text":"number id"},{"id":"ok","text":"fine"}]})");
    store->start();
    QStringList texts;
    std::set<QString> ids;
    for (const QKDictRef &d : store->drafts()) {
        texts << d->qkString(QStringLiteral("text"));
        ids.insert(d->qkString(QStringLiteral("id")));
    }
    // The order of the list is not under test here, so the texts are sorted before they are
    // compared.
    texts.sort();
    EXPECT_EQ(texts, (QStringList{"empty id", "fine", "no id", "number id"}));
    // The set merges equal ids, so a size of four shows that no two records were given the same
    // one.
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_FALSE(ids.count(QString()));
    EXPECT_EQ(readJson(localFile("drafts.json"))->qkArray(QStringLiteral("drafts"))->size(), 4);
}

TEST_F(StoreTest, DaemonFolders)
{
    const struct {
        const char *address;
        const char *folder;
    } cases[] = {
        {"http://desk.lan:7777", "desk.lan_7777"},
        {"http://desk.lan:7777/ixo/v2", "desk.lan_7777_ixo_v2"},
        {"https://a://b:1", "b_1"},
        {"desk", "desk"},
        {"http://", "daemon:"},
        {"http://.", "daemon:."},
        {"http://..", "daemon:.."},
        {"http://...", "..."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NRStore::folderForAddress(QString::fromLatin1(c.address)), QString::fromLatin1(c.folder)) << c.address;

    // Whatever the address, the files stay inside the program's folder.
    const QString root = QDir(dir.path()).canonicalPath();
    for (const char *typed : {"desk.lan:7777", "http://desk.lan:7777", "http://..", "http://.", "..", "http://../..//"}) {
        ixo->setBase(QString::fromLatin1(typed));
        const QString path = store->cachePath(QStringLiteral("drafts.json"));
        // canonicalFilePath resolves links and dots on the real file system and returns an empty
        // string for a folder that does not exist. The check therefore also relies on cachePath
        // having made the folder.
        const QString folder = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
        // Together the two checks put the folder exactly one level below the root: neither the
        // root itself, nor above it, nor deeper.
        EXPECT_EQ(QFileInfo(folder).absolutePath(), root) << typed;
        EXPECT_NE(folder, root) << typed;
    }
    ixo->setBase(QStringLiteral("desk.lan:7777"));
    const QString a = store->cachePath(QStringLiteral("x"));
    // A scheme and a closing slash do not make another daemon. Both spellings must lead to one
    // folder, or files kept under one would not be found under the other.
    ixo->setBase(QStringLiteral("http://desk.lan:7777/"));
    EXPECT_EQ(store->cachePath(QStringLiteral("x")), a);
    EXPECT_TRUE(a.endsWith(QStringLiteral("/desk.lan_7777/x")));
}

TEST_F(StoreTest, NoUsableFolderKeepsWorkingInMemory)
{
    // A folder that cannot be made (a file stands where its parent should be).
    writeFile(dir.filePath(QStringLiteral("plain")), "not a folder");
    NRStore s({dir.filePath(QStringLiteral("plain/app")), ixo});
    s.start();
    QKDictRef d = s.newDraft();
    s.setText(QStringLiteral("kept in memory"), d);
    EXPECT_EQ(s.drafts().size(), 1);
    EXPECT_TRUE(s.isLoaded());
    // Nothing could be written, so there is nothing to read back; the draft counted above exists
    // in memory alone.
    EXPECT_FALSE(s.readCache(QStringLiteral("drafts.json")));
}

// ---- Daemon-mode start (before any load answers) -----------------------------------------

class DaemonStartTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // Nothing listens there: loads fail and the event thread keeps retrying, quickly.
        QKClock::setSleep([](double) { usleep(2000); });
        // A minute is added to each timer: one asked for 2 seconds would fire after 62000 ms, long
        // after a test here is over.
        QKClock::setTimerMs([](double s) { return int(s * 1000) + 60000; }); // no retry fires
        static const RefusingPort nobody;
        ixo->setBase(QStringLiteral("127.0.0.1:%1").arg(nobody.port()));
        // Worked out with the store's own function, so that a test can put files where the store
        // will look before it starts.
        daemonFolder = dir.filePath(NRStore::folderForAddress(ixo->base()));
        QDir().mkpath(daemonFolder);
        QDir().mkpath(dir.filePath(QStringLiteral("local")));
    }
    void TearDown() override
    {
        StoreTest::TearDown();
        QKClock::setSleep({});
        QKClock::setTimerMs({});
    }
    QString daemonFolder;
    // Of these four records only l1 and the one without an id are worth carrying to a daemon: l2
    // has no text and l3 is deleted. The checked entry of l1 shows whether remembered corrections
    // travel along.
    const QByteArray localDoc =
        R"({"drafts":[{"id":"l1","text":"carry me","updated":3,"checked":{"carry me":"carry me!"}},)"
        R"({"id":"l2","text":"","updated":3},{"id":"l3","text":"dead","deleted":9,"updated":9},)"
        R"({"text":"no id yet","updated":4}]})";
};

TEST_F(DaemonStartTest, PendingEditsComeBackFirst)
{
    // Of the five entries four come back. The bare number 4 is not a record and is dropped, while
    // the deletion p2 and the emptied p3 are kept, since they too are changes the daemon has not
    // received.
    writeFile(daemonFolder + QStringLiteral("/pending.json"),
              R"({"drafts":[{"id":"p1","text":"unsent","updated":5},{"id":"p2","updated":6,"deleted":6},{"id":"p3","text":""},4,{"text":"lost id"}]})");
    writeFile(localFile("drafts.json"), localDoc);
    store->start();
    EXPECT_FALSE(store->isLocal());
    EXPECT_FALSE(store->isLoaded());
    EXPECT_TRUE(NRStoreSeam::dirty(*store));
    QStringList texts;
    // Two characters of the id are enough to tell p1 to p3 apart. The last record gets a generated
    // id, so only its text is compared, and its id is just checked not to be empty.
    for (const QKDictRef &d : NRStoreSeam::drafts_(*store))
        texts << d->qkString(QStringLiteral("id")).left(2) + QLatin1Char(':') + d->qkString(QStringLiteral("text"));
    ASSERT_EQ(texts.size(), 4); // tombstones and empty drafts included, local file untouched
    EXPECT_EQ(texts.mid(0, 3), (QStringList{"p1:unsent", "p2:", "p3:"}));
    EXPECT_TRUE(texts[3].endsWith(QStringLiteral(":lost id")));
    EXPECT_FALSE(NRStoreSeam::drafts_(*store)[3]->qkString(QStringLiteral("id")).isEmpty());
    EXPECT_TRUE(QFile::exists(localFile("drafts.json")));
    store->tell();
    // The first load has not finished, yet the status is not "Loading…": unsent edits rank above
    // it.
    EXPECT_EQ(store->status(), QStringLiteral("Edited"));
}

TEST_F(DaemonStartTest, LocalDraftsAreCarriedOver)
{
    writeFile(localFile("drafts.json"), localDoc);
    store->start();
    QStringList texts;
    for (const QKDictRef &d : NRStoreSeam::drafts_(*store))
        texts << d->qkString(QStringLiteral("text"));
    EXPECT_EQ(texts, (QStringList{"carry me", "no id yet"}));
    EXPECT_EQ(NRStoreSeam::drafts_(*store)[0]->qkString(QStringLiteral("id")), QStringLiteral("l1"));
    // The stamp stays 3, so being carried over does not make a draft look newly edited.
    EXPECT_EQ(NRStore::stamp(NRStoreSeam::drafts_(*store)[0], QStringLiteral("updated")), 3);
    EXPECT_FALSE(NRStoreSeam::drafts_(*store)[1]->qkString(QStringLiteral("id")).isEmpty());
    EXPECT_EQ(store->fixedFor(QStringLiteral("carry me")), QStringLiteral("carry me!"));
    EXPECT_TRUE(NRStoreSeam::dirty(*store));
    EXPECT_FALSE(QFile::exists(localFile("drafts.json")));
    // The pending file holds them before the local copy is gone.
    QKDictRef pending = readJson(daemonFolder + QStringLiteral("/pending.json"));
    ASSERT_TRUE(pending);
    EXPECT_TRUE(recordIn(pending, QStringLiteral("l1")));
    EXPECT_EQ(pending->qkArray(QStringLiteral("drafts"))->size(), 2);
}

TEST_F(DaemonStartTest, NothingToCarryLeavesTheLocalFile)
{
    // One draft is empty and the other deleted, so neither is carried. With nothing to send, the
    // store must not become dirty, and the local file has no reason to go.
    writeFile(localFile("drafts.json"), R"({"drafts":[{"id":"l2","text":""},{"id":"l3","text":"x","deleted":9}]})");
    store->start();
    EXPECT_TRUE(NRStoreSeam::drafts_(*store).isEmpty());
    EXPECT_FALSE(NRStoreSeam::dirty(*store));
    EXPECT_TRUE(QFile::exists(localFile("drafts.json")));
}

TEST_F(DaemonStartTest, EditsBeforeTheFirstLoadGoToThePendingFile)
{
    store->start();
    QKDictRef d = draftText(QStringLiteral("typed while loading"));
    QKDictRef pending = readJson(daemonFolder + QStringLiteral("/pending.json"));
    ASSERT_TRUE(pending);
    EXPECT_EQ(recordIn(pending, d->qkString(QStringLiteral("id")))->qkString(QStringLiteral("text")),
              QStringLiteral("typed while loading"));
    // The save is scheduled although nothing has been loaded yet. With the minute added in SetUp
    // the timer is still waiting at this point.
    EXPECT_TRUE(NRStoreSeam::saveTimer(*store));
    EXPECT_FALSE(QFile::exists(localFile("drafts.json")));
}

// ---- Status and notifications -------------------------------------------------------------

TEST_F(StoreTest, StatusTable)
{
    // The rows follow the order of precedence: from the second to the seventh, each changes the
    // flag that decided the row before, so the next reason shows through. Local hides everything
    // else, then come away, saving and dirty. In the seventh row the stream is live, but without a
    // first load the status is still "Loading…".
    const struct {
        bool local, loaded, live, dirty, saving;
        const char *away;
        const char *status;
    } rows[] = {
        {true, true, true, true, true, "down", "Local"},
        {false, true, true, true, true, "down", "Offline: down"},
        {false, true, true, true, true, nullptr, "Saving\u2026"},
        {false, true, true, true, false, nullptr, "Edited"},
        {false, true, true, false, false, nullptr, "Live"},
        {false, true, false, false, false, nullptr, "Connected"},
        {false, false, true, false, false, nullptr, "Loading\u2026"},
        {false, false, false, false, false, nullptr, "Loading\u2026"},
    };
    for (const auto &r : rows) {
        NRStoreSeam::local(*store) = r.local, NRStoreSeam::loaded_(*store) = r.loaded, NRStoreSeam::live(*store) = r.live;
        NRStoreSeam::dirty(*store) = r.dirty, NRStoreSeam::saving(*store) = r.saving;
        NRStoreSeam::away(*store) = r.away ? QString::fromUtf8(r.away) : QString();
        // The last two rows give the same text, yet the count must rise for both: tell() posts
        // even when the status has not changed.
        const int before = posted[NRStoreStateNotification];
        store->tell();
        EXPECT_EQ(store->status(), QString::fromUtf8(r.status));
        EXPECT_EQ(posted[NRStoreStateNotification], before + 1);
    }
    // Words of the event thread: a local store stays "Local"; before the first load the
    // status stays "Loading…".
    auto word = [](const char *w) {
        QKDictRef d = QKDict::make();
        d->set(QStringLiteral("do"), QString::fromLatin1(w));
        return d;
    };
    // The table's last row left dirty, saving and away clear, so the results below depend on
    // local, loaded and live alone.
    NRStoreSeam::local(*store) = true;
    store->onMain(word("live"));
    EXPECT_EQ(store->status(), QStringLiteral("Local"));
    NRStoreSeam::local(*store) = false, NRStoreSeam::loaded_(*store) = false;
    store->onMain(word("live"));
    EXPECT_EQ(store->status(), QStringLiteral("Loading\u2026"));
    store->onMain(word("offline"));
    EXPECT_EQ(store->status(), QStringLiteral("Loading\u2026"));
    NRStoreSeam::loaded_(*store) = true;
    store->onMain(word("live"));
    EXPECT_EQ(store->status(), QStringLiteral("Live"));
    // An unknown word and a null one must both be passed over, leaving the store as it was.
    store->onMain(word("what"));
    store->onMain(nullptr);
    EXPECT_EQ(store->status(), QStringLiteral("Live"));
}

TEST_F(StoreTest, ChangeNotificationsNameTheDraft)
{
    store->changed(QStringLiteral("abc"));
    store->changed(QString());
    EXPECT_EQ(changedIds, (QStringList{"abc", "-"}));
    // Observers have to read changedId() while the notification is being delivered, because it is
    // null again once changed() returns.
    EXPECT_TRUE(store->changedId().isNull()); // only while delivering
    EXPECT_EQ(posted[NRStoreStateNotification], 2); // each change also tells
}

} // namespace
