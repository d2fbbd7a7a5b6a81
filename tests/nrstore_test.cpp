// The draft store without a daemon: records, ids and times, titles, the cache, the
// documents and their merge (its files and its start are in nrstore_files_test.cpp).
#include "nrstore_fixture.h"

namespace {

// ---- Ids, times, ordering ---------------------------------------------------------------

TEST_F(StoreTest, Base36AndIds)
{
    const struct {
        int64_t n;
        const char *text;
    } cases[] = {{0, "0"}, {-7, "0"}, {35, "z"}, {36, "10"}, {2176782335LL, "zzzzzz"}, {T0, "loyw3v28"}};
    for (const auto &c : cases)
        EXPECT_EQ(NRStore::base36(c.n), QString::fromLatin1(c.text)) << c.n;

    // The random part is 4 bytes, most significant first, modulo 36^6, zero-padded.
    const struct {
        uint32_t random;
        const char *tail;
    } ids[] = {{0, "000000"}, {35, "00000z"}, {36 * 36 * 36 * 36 * 36, "100000"},
               {0xffffffffu, "z141z3"}};
    for (const auto &c : ids) {
        NRStore::setRandomSource([v = c.random](void *out, size_t len) {
            EXPECT_EQ(len, 4u);
            auto *b = static_cast<unsigned char *>(out);
            b[0] = v >> 24, b[1] = v >> 16, b[2] = v >> 8, b[3] = v;
            return 0;
        });
        const QString id = NRStore::newId(T0);
        EXPECT_EQ(id, QStringLiteral("loyw3v28") + QString::fromLatin1(c.tail)) << c.random;
        EXPECT_EQ(id.size(), 14);
    }
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(store->clientId()).hasMatch());
}

TEST_F(StoreTest, FailingRandomSourceStillGivesUniqueIds)
{
    NRStore::setRandomSource([](void *out, size_t len) {
        memset(out, 0, len); // what a careless caller would then use
        return -1;
    });
    std::set<QString> seen;
    for (int i = 0; i < 2000; ++i) // all in the same millisecond
        EXPECT_TRUE(seen.insert(NRStore::newId(T0)).second) << i;
    NRStore other({dir.path(), ixo});
    EXPECT_NE(other.clientId(), QStringLiteral("0000000000000000"));
    EXPECT_NE(other.clientId(), store->clientId());
}

TEST_F(StoreTest, SameMillisecondDraftsOrderById)
{
    QKDictRef a = store->newDraft(), b = store->newDraft();
    EXPECT_EQ(NRStore::stamp(a, QStringLiteral("created")), NRStore::stamp(b, QStringLiteral("created")));
    EXPECT_EQ(a->qkString(QStringLiteral("id")).left(8), b->qkString(QStringLiteral("id")).left(8));
    clock += 5;
    QKDictRef c = store->newDraft();
    const QList<QKDictRef> list = store->drafts();
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0], c);
    const bool aFirst = a->qkString(QStringLiteral("id")) < b->qkString(QStringLiteral("id"));
    EXPECT_EQ(list[1], aFirst ? a : b);
    EXPECT_EQ(NRStoreSeam::drafts_(*store).first(), c); // new drafts go to the front of the list itself
}

TEST_F(StoreTest, UpdatedAlwaysRises)
{
    QKDictRef d = store->newDraft();
    EXPECT_EQ(NRStore::stamp(d, QStringLiteral("updated")), T0);
    store->setText(QStringLiteral("a"), d); // same millisecond as its creation
    EXPECT_EQ(NRStore::stamp(d, QStringLiteral("updated")), T0 + 1);
    store->setText(QStringLiteral("ab"), d);
    EXPECT_EQ(NRStore::stamp(d, QStringLiteral("updated")), T0 + 2);
    store->setText(QStringLiteral("ab"), d); // unchanged text: nothing at all
    EXPECT_EQ(NRStore::stamp(d, QStringLiteral("updated")), T0 + 2);
    d->set(QStringLiteral("updated"), T0 + DAY); // another client's clock runs ahead
    store->setText(QStringLiteral("abc"), d);
    EXPECT_EQ(NRStore::stamp(d, QStringLiteral("updated")), T0 + DAY + 1);
    clock -= 1000; // and ours runs backward
    store->setText(QStringLiteral("abcd"), d);
    EXPECT_EQ(NRStore::stamp(d, QStringLiteral("updated")), T0 + DAY + 2);
    // A text that is not a string never equals: setting "" on it is a change.
    d->set(QStringLiteral("text"), 5);
    store->setText(QString(), d);
    EXPECT_EQ(d->qkString(QStringLiteral("text")), QStringLiteral(""));
    EXPECT_EQ(NRStore::stamp(d, QStringLiteral("updated")), T0 + DAY + 3);
}

// ---- Fresh drafts, deleting, discarding ---------------------------------------------------

TEST_F(StoreTest, FreshDraftLivesOnlyInMemory)
{
    store->start(); // local mode
    QKDictRef d = store->newDraft();
    const QString id = d->qkString(QStringLiteral("id"));
    EXPECT_TRUE(NRStoreSeam::fresh(*store).contains(id));
    store->touch(d);
    store->setText(QString(), d); // still empty: still fresh, nothing saved
    EXPECT_EQ(readJson(localFile("drafts.json"))->qkArray(QStringLiteral("drafts"))->size(), 0);
    EXPECT_FALSE(recordIn(parseBytes(store->serialize(nullptr)), id));
    changedIds.clear();
    store->discardIfEmptyDraft(d);
    EXPECT_FALSE(store->draftWithId(id)); // gone, no tombstone
    EXPECT_TRUE(NRStoreSeam::drafts_(*store).isEmpty());
    EXPECT_FALSE(NRStoreSeam::fresh(*store).contains(id));
    EXPECT_EQ(changedIds, QStringList{id});
}

TEST_F(StoreTest, EmptiedDraftBecomesTombstone)
{
    store->start();
    QKDictRef d = draftText(QStringLiteral("hello"));
    const QString id = d->qkString(QStringLiteral("id"));
    EXPECT_FALSE(NRStoreSeam::fresh(*store).contains(id));
    d->set(QStringLiteral("colour"), QStringLiteral("red"));
    clock += 10;
    store->setText(QString(), d);
    store->discardIfEmptyDraft(d);
    QKDictRef tomb = store->draftWithId(id);
    ASSERT_TRUE(tomb);
    EXPECT_NE(tomb, d);
    // id, created, updated, deleted, and the version it was made from, so that a stale
    // copy of that version does not bring the draft back.
    EXPECT_EQ(tomb->size(), 5);
    EXPECT_EQ(tomb->value(QStringLiteral("lineage")), QKJSON::parse("[1700000000010]", nullptr));
    EXPECT_EQ(NRStore::stamp(tomb, QStringLiteral("created")), T0);
    EXPECT_EQ(NRStore::stamp(tomb, QStringLiteral("updated")), T0 + 11);
    EXPECT_EQ(NRStore::stamp(tomb, QStringLiteral("deleted")), T0 + 11);
    EXPECT_TRUE(store->drafts().isEmpty());
    // Written to the local file at once.
    QKDictRef written = recordIn(readJson(localFile("drafts.json")), id);
    ASSERT_TRUE(written);
    EXPECT_EQ(NRStore::stamp(written, QStringLiteral("deleted")), T0 + 11);
    // touch on a tombstone asks for nothing; deleting it again changes nothing.
    const int states = posted[NRStoreStateNotification];
    store->touch(tomb);
    EXPECT_EQ(posted[NRStoreStateNotification], states);
}

TEST_F(StoreTest, DeleteNeedsTheVerySameRecord)
{
    QKDictRef d = draftText(QStringLiteral("x"));
    QKDictRef twin = d->copy();
    store->deleteDraft(twin);
    EXPECT_EQ(store->draftWithId(d->qkString(QStringLiteral("id"))), d);
    store->deleteDraft(nullptr);
    store->discardIfEmptyDraft(nullptr);
    store->touch(nullptr);
    store->setText(QStringLiteral("y"), nullptr);
    EXPECT_FALSE(store->draftWithId(QString()));
    EXPECT_FALSE(store->draftWithId(QStringLiteral("nope")));
    // A record without `created` gets the deletion time in its tombstone.
    d->remove(QStringLiteral("created"));
    clock += 3;
    store->deleteDraft(d);
    QKDictRef tomb = store->draftWithId(d->qkString(QStringLiteral("id")));
    EXPECT_EQ(NRStore::stamp(tomb, QStringLiteral("created")), T0 + 3);
}

// ---- Titles -----------------------------------------------------------------------------

TEST_F(StoreTest, Titles)
{
    const QString sixty(60, QLatin1Char('x'));
    const struct {
        QString text;
        QString title; // null: none
    } cases[] = {
        {QStringLiteral("Hello\nworld"), QStringLiteral("Hello")},
        {QStringLiteral("\n  \n\t \n  Third line  \nmore"), QStringLiteral("Third line")},
        {QStringLiteral(" \t\n\n   \t"), QString()},
        {QStringLiteral(""), QString()},
        {sixty + QStringLiteral("yz"), sixty},
        {QStringLiteral("\u00a0non-breaking\u00a0"), QStringLiteral("non-breaking")},
    };
    for (const auto &c : cases) {
        QKDictRef d = QKDict::make();
        d->set(QStringLiteral("text"), c.text);
        const QString t = NRDraftTitle(d);
        EXPECT_EQ(t.isNull(), c.title.isNull()) << c.text.toStdString();
        EXPECT_EQ(t, c.title) << c.text.toStdString();
    }
    QKDictRef notText = QKDict::make();
    notText->set(QStringLiteral("text"), 12);
    EXPECT_TRUE(NRDraftTitle(notText).isNull());
    EXPECT_TRUE(NRDraftTitle(nullptr).isNull());
}

// ---- Cache ------------------------------------------------------------------------------

TEST_F(StoreTest, CacheIsFirstInFirstOut)
{
    for (int i = 0; i < 2000; ++i)
        store->remember(QStringLiteral("p%1").arg(i), QStringLiteral("f%1").arg(i));
    EXPECT_EQ(store->fixedFor(QStringLiteral("p0")), QStringLiteral("f0")); // a lookup does not refresh
    store->remember(QStringLiteral("p1"), QStringLiteral("again")); // a known key keeps its place
    EXPECT_EQ(NRStoreSeam::cache(*store).size(), 2000);
    store->remember(QStringLiteral("p2000"), QStringLiteral("f2000"));
    EXPECT_TRUE(store->fixedFor(QStringLiteral("p0")).isNull());
    EXPECT_EQ(store->fixedFor(QStringLiteral("p1")), QStringLiteral("again"));
    store->remember(QStringLiteral("p2001"), QStringLiteral("f2001"));
    EXPECT_TRUE(store->fixedFor(QStringLiteral("p1")).isNull());
    EXPECT_EQ(NRStoreSeam::cache(*store).size(), 2000);
    EXPECT_EQ(int(NRStoreSeam::cacheOrder(*store).size()), 2000);
}

TEST_F(StoreTest, ForgetAllEmptiesCorrectionsOnDisk)
{
    store->start();
    QKDictRef d = draftText(QStringLiteral("One para."));
    store->remember(QStringLiteral("One para."), QStringLiteral("One paragraph."));
    store->touch(d);
    EXPECT_EQ(recordIn(readJson(localFile("drafts.json")), d->qkString(QStringLiteral("id")))
                  ->qkDict(QStringLiteral("checked"))->size(), 1);
    store->forgetAll();
    EXPECT_EQ(posted[NRCacheClearedNotification], 1);
    EXPECT_TRUE(NRStoreSeam::cache(*store).isEmpty());
    EXPECT_TRUE(NRStoreSeam::cacheOrder(*store).empty());
    EXPECT_EQ(recordIn(readJson(localFile("drafts.json")), d->qkString(QStringLiteral("id")))
                  ->qkDict(QStringLiteral("checked"))->size(), 0);
}

// ---- Documents ----------------------------------------------------------------------------

// One row of the merge table: the store holds `mine` (or nothing) with `told` (or none),
// the daemon's document holds `theirs` (or nothing); each with the lineage it carries
// (the times of the versions it was made from, its own first when its writer kept it).
TEST_F(StoreTest, MergeDecidesDraftByDraft)
{
    struct Row {
        const char *name;
        int64_t mine;   // 0: not in the store
        const char *mineLineage;
        int64_t told;   // 0: never told
        int64_t theirs; // 0: not in the document
        const char *theirLineage;
        const char *winner; // "mine", "theirs" or "gone"
        bool kept;          // something goes back to the daemon
        const char *copy;   // the text of the conflict copy, if one is made
    } rows[] = {
        {"changed on both sides, ours newer", 30, nullptr, 10, 20, nullptr, "mine", true, "theirs"},
        {"changed on both sides, theirs newer", 20, nullptr, 10, 30, nullptr, "theirs", true, "mine"},
        {"changed on both sides, equal", 20, nullptr, 10, 20, nullptr, "theirs", true, "mine"},
        {"changed only on the desk, even to an older time", 20, nullptr, 20, 5, nullptr, "theirs", false, nullptr},
        {"only in the document", 0, nullptr, 0, 20, nullptr, "theirs", false, nullptr},
        {"the same version", 20, "[20,10]", 20, 20, "[20,10]", "mine", false, nullptr},
        {"the same version, our lineage knows more", 20, "[20,15,10]", 20, 20, "[20,10]", "mine", true, nullptr},
        // Never deleted by vanishing: a client that never had it wrote the document, or
        // the daemon lost it.
        {"removed on the desk, unchanged here", 20, nullptr, 20, 0, nullptr, "mine", true, nullptr},
        {"removed on the desk, changed here since", 25, nullptr, 20, 0, nullptr, "mine", true, nullptr},
        {"never sent", 20, nullptr, 0, 0, nullptr, "mine", true, nullptr},
        // A client that had not seen our version wrote its older copy back.
        {"an older copy of ours written back", 30, "[30,20,10]", 30, 20, "[20,10]", "mine", true, nullptr},
        {"an older copy of ours written back over an edit", 35, "[30,20]", 30, 20, "[20]", "mine", true, nullptr},
        {"made from ours by a client whose clock runs behind", 30, "[30,20]", 30, 25, "[25,30,20]", "theirs", false, nullptr},
        {"made from ours by a writer that keeps but does not update lineages", 30, "[30,20]", 30, 25, "[30,20]", "theirs", false, nullptr},
        {"made from ours while ours changed again here", 35, "[30,20]", 30, 32, "[32,30,20]", "mine", true, "theirs"},
        // Neither was made from the other, and the desk's writer keeps lineages: it wrote
        // over ours without having seen it. The newer stays, whichever the desk holds.
        {"ours written over by a client that never saw it, ours newer", 30, "[30,20]", 30, 25, "[25,20]", "mine", true, "theirs"},
        {"ours written over by a client that never saw it, theirs newer", 25, "[25,20]", 25, 30, "[30,20]", "theirs", true, "mine"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        NRStore s({dir.path(), ixo});
        NRStoreSeam::local(s) = true;
        QKDictRef m;
        if (r.mine) {
            m = QKDict::make();
            m->set(QStringLiteral("id"), QStringLiteral("d1"));
            m->set(QStringLiteral("text"), QStringLiteral("mine"));
            m->set(QStringLiteral("updated"), r.mine);
            if (r.mineLineage)
                m->set(QStringLiteral("lineage"), QKJSON::parse(r.mineLineage, nullptr));
            NRStoreSeam::drafts_(s).append(m);
        }
        if (r.told)
            NRStoreSeam::told(s).insert(QStringLiteral("d1"), r.told);
        QKDictRef doc = obj(R"({"drafts":[],"version":2,"desk":{"k":1}})");
        QKDictRef theirs;
        if (r.theirs) {
            theirs = obj(R"({"id":"d1","text":"theirs"})");
            if (r.mine == r.theirs && r.mineLineage && !strcmp(r.winner, "mine"))
                theirs->set(QStringLiteral("text"), QStringLiteral("mine"));
            theirs->set(QStringLiteral("updated"), r.theirs);
            if (r.theirLineage)
                theirs->set(QStringLiteral("lineage"), QKJSON::parse(r.theirLineage, nullptr));
            doc->qkArray(QStringLiteral("drafts"))->append(theirs);
        }
        s.adoptDisk(doc);
        QKDictRef now = s.draftWithId(QStringLiteral("d1"));
        if (!strcmp(r.winner, "gone")) {
            EXPECT_FALSE(now);
        } else if (!strcmp(r.winner, "mine")) {
            EXPECT_EQ(now, m); // the very record, so the window's reference stays good
        } else {
            ASSERT_TRUE(now);
            EXPECT_EQ(now->qkString(QStringLiteral("text")), QStringLiteral("theirs"));
            EXPECT_NE(now, theirs); // a copy: the document stays as received
            EXPECT_NE(now, m);
        }
        QStringList copies;
        for (const QKDictRef &d : NRStoreSeam::drafts_(s))
            if (d->qkString(QStringLiteral("conflictOf")) == QStringLiteral("d1")) {
                copies << d->qkString(QStringLiteral("text"));
                EXPECT_NE(d->qkString(QStringLiteral("id")), QStringLiteral("d1"));
                EXPECT_FALSE(NRStoreSeam::told(s).contains(d->qkString(QStringLiteral("id")))) << "sent as a new draft";
            }
        EXPECT_EQ(copies, r.copy ? QStringList{QString::fromUtf8(r.copy)} : QStringList());
        EXPECT_EQ(NRStoreSeam::dirty(s), r.kept);
        EXPECT_EQ(NRStoreSeam::told(s).value(QStringLiteral("d1"), -1), r.theirs ? r.theirs : -1);
        EXPECT_TRUE(NRStoreSeam::extra(s)->value(QStringLiteral("desk")).isDict());
        EXPECT_FALSE(NRStoreSeam::extra(s)->contains(QStringLiteral("version")));
        // The winner names the loser among the versions it replaced, so that clients
        // holding the loser take the winner without keeping a second copy.
        if (r.copy && now) {
            const auto &lineage = now->qkArray(QStringLiteral("lineage"))->values();
            const QKValue loser(!strcmp(r.winner, "mine") ? r.theirs : r.mine);
            EXPECT_NE(std::find(lineage.begin(), lineage.end(), loser), lineage.end());
        }
    }
}

// Two clients that keep the same loser make the same conflict copy (one id), and a
// merge that finds the copy already there does not make another.
TEST_F(StoreTest, ConflictCopiesAreMadeOnce)
{
    auto conflicted = [&](NRStore &s) {
        NRStoreSeam::local(s) = true;
        QKDictRef m = obj(R"({"id":"d1","text":"mine","updated":30,"lineage":[20]})");
        NRStoreSeam::drafts_(s).append(m);
        NRStoreSeam::told(s).insert(QStringLiteral("d1"), 20);
        s.adoptDisk(obj(R"({"drafts":[{"id":"d1","text":"theirs","updated":25,"lineage":[25,10]}]})"));
        QString copy;
        for (const QKDictRef &d : NRStoreSeam::drafts_(s))
            if (!d->qkString(QStringLiteral("conflictOf")).isEmpty())
                copy = d->qkString(QStringLiteral("id"));
        return copy;
    };
    NRStore a({dir.path(), ixo}), b({dir.path(), ixo});
    const QString copy = conflicted(a);
    ASSERT_FALSE(copy.isEmpty());
    EXPECT_EQ(conflicted(b), copy);
    EXPECT_TRUE(copy.startsWith(NRStore::base36(25))) << "the loser's time, like any id";
    EXPECT_EQ(copy.size(), NRStore::base36(25).size() + 6);
    // The document that carries the winner and the copy settles it.
    a.adoptDisk(parseBytes(b.serialize(nullptr)));
    int copies = 0;
    for (const QKDictRef &d : NRStoreSeam::drafts_(a))
        copies += !d->qkString(QStringLiteral("conflictOf")).isEmpty();
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(NRStoreSeam::drafts_(a).size(), 2);
}

// Three clients edit one draft in the same millisecond: the text that sorts last wins
// everywhere, and the other two are kept as two copies, not one taken for the other.
TEST_F(StoreTest, CopiesOfTwoLosersWithOneTimeAreKeptApart)
{
    auto lost = [&](NRStore &s, const char *mine, const char *theirs) {
        NRStoreSeam::local(s) = true;
        NRStoreSeam::drafts_(s).append(obj(QByteArray(R"({"id":"d1","text":")") + mine + R"(","updated":30,"lineage":[20]})"));
        NRStoreSeam::told(s).insert(QStringLiteral("d1"), 20);
        s.adoptDisk(obj(QByteArray(R"({"drafts":[{"id":"d1","text":")") + theirs + R"(","updated":30,"lineage":[30,20]}]})"));
    };
    NRStore a({dir.path(), ixo}), b({dir.path(), ixo});
    lost(a, "by a", "by c");
    lost(b, "by b", "by c");
    // b's document reaches a: a's copy of its own words and b's copy of b's both stay.
    a.adoptDisk(parseBytes(b.serialize(nullptr)));
    EXPECT_EQ(a.draftWithId(QStringLiteral("d1"))->qkString(QStringLiteral("text")), QStringLiteral("by c"));
    QStringList copies;
    for (const QKDictRef &d : NRStoreSeam::drafts_(a))
        if (d->qkString(QStringLiteral("conflictOf")) == QStringLiteral("d1"))
            copies << d->qkString(QStringLiteral("text"));
    copies.sort();
    EXPECT_EQ(copies, (QStringList{QStringLiteral("by a"), QStringLiteral("by b")}));
}

// Two versions of one draft made without knowing of each other settle alike on every
// client: whichever of the two it holds, whether it changed its own since the daemon last
// had it, and whichever document reaches it afterwards, it keeps the same winner and the
// same one copy of the loser's words. The newer wins; of one millisecond, the text that
// sorts after by UTF-16 code units; of equal texts, the other keys as written.
TEST_F(StoreTest, VersionsMadeApartSettleAlikeOnEveryClient)
{
    struct Row {
        const char *name;
        const char *a, *b;  // the two versions' keys besides id, created and lineage
        char winner;        // 'a' or 'b'
        const char *copy;   // the text kept as a copy, if any
    } rows[] = {
        {"the newer wins, whatever its text", R"({"text":"zebra","updated":25})", R"({"text":"apple","updated":30})", 'b', "zebra"},
        {"one millisecond: the greater text wins", R"({"text":"round 1 by client 0","updated":30})",
         R"({"text":"round 1 by client 1","updated":30})", 'b', "round 1 by client 0"},
        {"one millisecond: UTF-16 code units, not code points", R"({"text":"\ufb01","updated":30})",
         R"({"text":"\ud83d\ude00","updated":30})", 'a', "\xF0\x9F\x98\x80"},
        {"one millisecond: an edit wins over a deletion", R"({"deleted":30,"updated":30})", R"({"text":"words","updated":30})", 'b', nullptr},
        {"one millisecond: an emptied draft and a deletion", R"({"deleted":30,"updated":30})", R"({"text":"","updated":30})", 'b', nullptr},
        {"one millisecond, one text: the other keys decide, nothing to copy",
         R"({"text":"same","updated":30,"pinned":true})", R"({"text":"same","updated":30})", 'b', nullptr},
    };
    auto version = [](const char *json) {
        QKDictRef v = obj(json);
        v->set(QStringLiteral("id"), QStringLiteral("d1"));
        v->set(QStringLiteral("created"), int64_t(10));
        // Both made from the version of time 20, neither from the other.
        QKArrayRef lineage = QKArray::make();
        lineage->append(NRStore::stamp(v, QStringLiteral("updated")));
        lineage->append(int64_t(20));
        v->set(QStringLiteral("lineage"), QKValue(lineage));
        return v;
    };
    auto docOf = [](const QKDictRef &v) {
        QKDictRef doc = QKDict::make();
        QKArrayRef list = QKArray::make();
        list->append(QKValue(v->copy()));
        doc->set(QStringLiteral("drafts"), QKValue(list));
        return doc;
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const QKDictRef a = version(r.a), b = version(r.b);
        const QKDictRef win = r.winner == 'a' ? a : b;
        std::vector<QByteArray> documents;
        // Each client holds one version, told as what the daemon had or changed since, and
        // reads a document holding the other.
        std::vector<std::unique_ptr<NRStore>> stores;
        for (const QKDictRef &held : {a, b})
            for (bool changedSince : {false, true}) {
                stores.push_back(std::make_unique<NRStore>(NRStore::Options{dir.path(), ixo}));
                NRStore &s = *stores.back();
                NRStoreSeam::local(s) = true;
                NRStoreSeam::drafts_(s).append(held->copy());
                NRStoreSeam::told(s).insert(QStringLiteral("d1"), changedSince ? 20 : NRStore::stamp(held, QStringLiteral("updated")));
                s.adoptDisk(docOf(held == a ? b : a));
                const QKDictRef now = s.draftWithId(QStringLiteral("d1"));
                ASSERT_TRUE(now);
                EXPECT_EQ(NRStore::isTombstone(now), NRStore::isTombstone(win));
                EXPECT_EQ(now->qkString(QStringLiteral("text")), win->qkString(QStringLiteral("text")));
                EXPECT_EQ(now->value(QStringLiteral("pinned")), win->value(QStringLiteral("pinned")));
                QStringList copies;
                for (const QKDictRef &d : NRStoreSeam::drafts_(s))
                    if (d->qkString(QStringLiteral("conflictOf")) == QStringLiteral("d1"))
                        copies << d->qkString(QStringLiteral("text"));
                EXPECT_EQ(copies, r.copy ? QStringList{QString::fromUtf8(r.copy)} : QStringList());
                documents.push_back(s.serialize(nullptr));
            }
        // Every client wrote the same document, and any one of them reaching any client
        // changes nothing there: no second copy, no other winner.
        for (const QByteArray &d : documents)
            EXPECT_EQ(d, documents[0]);
        for (auto &s : stores) {
            s->adoptDisk(parseBytes(documents[0]));
            EXPECT_EQ(s->serialize(nullptr), documents[0]);
        }
    }
}

// An edit handed to a record that a load replaced goes to the draft of that id, and
// brings it back when it was deleted meanwhile.
TEST_F(StoreTest, EditOfAReplacedRecordIsNotLost)
{
    store->start();
    QKDictRef held = draftText(QStringLiteral("first"));
    const QString id = held->qkString(QStringLiteral("id"));
    for (const char *desk : {"edited", "deleted"}) {
        SCOPED_TRACE(desk);
        clock += 100;
        QKDictRef replacement = held->copy();
        replacement->set(QStringLiteral("updated"), clock);
        replacement->set(QStringLiteral("lineage"), QKJSON::parse(QStringLiteral("[%1,%2]").arg(clock).arg(NRStore::stamp(store->draftWithId(id), QStringLiteral("updated"))).toUtf8(), nullptr));
        if (!strcmp(desk, "deleted"))
            replacement->set(QStringLiteral("deleted"), clock);
        QKDictRef doc = QKDict::make();
        QKArrayRef list = QKArray::make();
        list->append(QKValue(replacement));
        doc->set(QStringLiteral("drafts"), QKValue(list));
        store->adoptDisk(doc);
        ASSERT_NE(store->draftWithId(id), held);
        clock += 5;
        const QString typed = QStringLiteral("typed into the %1 draft").arg(QString::fromUtf8(desk));
        store->setText(typed, held);
        QKDictRef now = store->draftWithId(id);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->qkString(QStringLiteral("text")), typed);
        EXPECT_EQ(NRStore::stamp(now, QStringLiteral("deleted")), 0);
        EXPECT_GT(NRStore::stamp(now, QStringLiteral("updated")), clock - 5);
        EXPECT_EQ(store->drafts().size(), 1);
        EXPECT_EQ(recordIn(readJson(localFile("drafts.json")), id)->qkString(QStringLiteral("text")), typed);
        held = now;
        // The draft the caller still holds shows the text too.
    }
}

TEST_F(StoreTest, MergeKeepsFreshDraftsAndDirtyDuringSave)
{
    NRStoreSeam::local(*store) = true;
    QKDictRef f = store->newDraft();
    NRStoreSeam::dirty(*store) = true;
    NRStoreSeam::saving(*store) = true; // a save in flight: its answer decides about dirty
    store->adoptDisk(obj(R"({"drafts":[{"id":"a","updated":5},7,{"id":""},{"text":"no id"}]})"));
    EXPECT_EQ(store->draftWithId(f->qkString(QStringLiteral("id"))), f);
    EXPECT_TRUE(NRStoreSeam::dirty(*store));
    ASSERT_EQ(NRStoreSeam::drafts_(*store).size(), 2); // "a", then the fresh one; odd elements skipped
    EXPECT_EQ(NRStoreSeam::drafts_(*store)[0]->qkString(QStringLiteral("id")), QStringLiteral("a"));
    NRStoreSeam::saving(*store) = false;
    store->adoptDisk(obj(R"({"drafts":[{"id":"a","updated":5}]})"));
    EXPECT_FALSE(NRStoreSeam::dirty(*store));
    EXPECT_FALSE(recordIn(parseBytes(store->serialize(nullptr)), f->qkString(QStringLiteral("id"))));
}

TEST_F(StoreTest, SerializeWritesWhatTheListHolds)
{
    NRStoreSeam::local(*store) = true;
    QKDictRef d = draftText(QStringLiteral("Para one.\n\nPara two."));
    d->set(QStringLiteral("extraKey"), QStringLiteral("kept"));
    store->remember(QStringLiteral("Para one."), QStringLiteral("Paragraph one."));
    store->remember(QStringLiteral("Para two."), QStringLiteral("Paragraph two."));
    store->remember(QStringLiteral("Gone."), QStringLiteral("Went."));
    store->setText(QStringLiteral("Para one.\n\nPara 2."), d);
    QKDictRef noText = obj(R"({"id":"nt","updated":4})");
    NRStoreSeam::drafts_(*store).append(noText);
    // Tombstones at exactly 30 days and one millisecond more.
    NRStoreSeam::drafts_(*store).append(obj(R"({"id":"t30","updated":1,"deleted":1})"));
    NRStoreSeam::drafts_(*store).append(obj(R"({"id":"t31","updated":1,"deleted":1})"));
    NRStoreSeam::drafts_(*store).last()->set(QStringLiteral("deleted"), T0 - 30 * DAY - 1);
    NRStoreSeam::drafts_(*store)[NRStoreSeam::drafts_(*store).size() - 2]->set(QStringLiteral("deleted"), T0 - 30 * DAY);
    NRStoreSeam::drafts_(*store)[NRStoreSeam::drafts_(*store).size() - 2]->set(QStringLiteral("updated"), T0 - 30 * DAY);
    NRStoreSeam::extra(*store)->set(QStringLiteral("desk"), QStringLiteral("value"));

    QHash<QString, int64_t> stamps;
    QKDictRef doc = parseBytes(store->serialize(&stamps));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->qkLong(QStringLiteral("version")), 2);
    EXPECT_EQ(doc->qkString(QStringLiteral("desk")), QStringLiteral("value"));
    QKDictRef w = recordIn(doc, d->qkString(QStringLiteral("id")));
    ASSERT_TRUE(w);
    QKDictRef checked = w->qkDict(QStringLiteral("checked"));
    EXPECT_EQ(checked->size(), 1); // "Para two." was edited away
    EXPECT_EQ(checked->qkString(QStringLiteral("Para one.")), QStringLiteral("Paragraph one."));
    EXPECT_EQ(store->fixedFor(QStringLiteral("Para two.")), QStringLiteral("Paragraph two."));
    EXPECT_EQ(w->qkString(QStringLiteral("extraKey")), QStringLiteral("kept"));
    EXPECT_EQ(recordIn(doc, QStringLiteral("nt"))->value(QStringLiteral("text")), QKValue(QStringLiteral("")));
    QKDictRef t30 = recordIn(doc, QStringLiteral("t30"));
    ASSERT_TRUE(t30);
    EXPECT_EQ(NRStore::stamp(t30, QStringLiteral("created")), T0); // none held: now
    EXPECT_FALSE(recordIn(doc, QStringLiteral("t31")));
    EXPECT_EQ(stamps.size(), 3);
    EXPECT_EQ(stamps.value(QStringLiteral("nt")), 4);
    EXPECT_EQ(stamps.value(d->qkString(QStringLiteral("id"))), T0 + 2);
    // The store's own record was not touched by writing it.
    EXPECT_FALSE(d->qkDict(QStringLiteral("checked"))->contains(QStringLiteral("Para one.")));
}

TEST_F(StoreTest, CorrectionsFromDocumentsNeverReplaceCachedOnes)
{
    store->remember(QStringLiteral("a"), QStringLiteral("mine"));
    store->adoptChecked(obj(R"({"id":"x","checked":{"a":"theirs","b":"","c":3,"d":"dd"}})"));
    store->adoptChecked(obj(R"({"id":"y","deleted":5,"checked":{"e":"ee"}})"));
    EXPECT_EQ(store->fixedFor(QStringLiteral("a")), QStringLiteral("mine"));
    EXPECT_TRUE(store->fixedFor(QStringLiteral("b")).isNull());
    EXPECT_TRUE(store->fixedFor(QStringLiteral("c")).isNull());
    EXPECT_EQ(store->fixedFor(QStringLiteral("d")), QStringLiteral("dd"));
    EXPECT_TRUE(store->fixedFor(QStringLiteral("e")).isNull());
}

TEST_F(StoreTest, AdoptedSettingsAnnounceOnlyChanges)
{
    store->adoptConfig(obj(R"({"prompt":"Be brief.","other":1})"));
    EXPECT_EQ(posted[NRConfigChangedNotification], 1);
    EXPECT_EQ(NRStoreSeam::config(*store)->qkLong(QStringLiteral("other")), 1);
    store->adoptConfig(obj(R"({"prompt":"Be brief.","other":2})"));
    EXPECT_EQ(posted[NRConfigChangedNotification], 1);
    store->adoptConfig(obj(R"({"prompt":"Be brief.","marks":false})"));
    EXPECT_EQ(posted[NRConfigChangedNotification], 2);
    store->adoptConfig(nullptr);
    EXPECT_EQ(posted[NRConfigChangedNotification], 3);
    EXPECT_TRUE(NRStoreSeam::config(*store)->isEmpty());
}

} // namespace
