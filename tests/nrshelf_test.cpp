// Corrections kept across settings: switching the model away and back shows the corrections
// made before without asking the model again, also after a restart; the file that keeps them
// beside the drafts is set aside when broken, bounded, and never holds the API key. The
// window over a real store in a temporary folder, the real check request over HTTP to the
// scripted model server.
#include "Keychain.h"
#include "NRCorrectionShelf.h"
#include "NRStoreSeam.h"
#include "QKFiles.h"
#include "QKJSON.h"
#include "QKNotificationCenter.h"
#include "model_fixture.h"
#include "window_fixture.h"

#include <QDir>
#include <QFile>

#include <atomic>

namespace {

const QString kSecret = QStringLiteral("sk-never-on-disk-4417");
const QString kModelA = QStringLiteral("qwen3:8b");
const QString kModelB = QStringLiteral("llama3.2:3b");

QByteArray bytesOf(const QString &path)
{
    QByteArray b;
    qkReadFile(path, &b, nullptr);
    return b;
}

// The files beside the drafts whose names start with name.
QStringList filesLike(const QString &folder, const QString &name)
{
    return QDir(folder).entryList({name + QLatin1Char('*')}, QDir::Files | QDir::Hidden, QDir::Name);
}

// A cache of n corrections "<tag> i" → "<tag> i." (at most 2000: the cache's bound).
NRCorrectionCache cacheOf(const QString &tag, int n, int units = 0)
{
    NRCorrectionCache c;
    for (int i = 0; i < n; ++i) {
        const QString p = QStringLiteral("%1 %2").arg(tag).arg(i) + QString(units, u'x');
        c.remember(p, p + QLatin1Char('.'));
    }
    return c;
}

} // namespace

class ShelfTest : public ModelServerSuite<WindowTest> {
protected:
    std::atomic<int64_t> clock{1700000000000LL};

    QString folder() const { return QDir(dir.path()).filePath(QStringLiteral("local")); }
    QString shelfFile() const { return QDir(folder()).filePath(QStringLiteral("corrections.json")); }

    static void SetUpTestSuite()
    {
        Keychain::useMemoryBackend();
        ModelServerSuite::SetUpTestSuite();
    }
    void SetUp() override
    {
        ModelServerSuite::SetUp();
        QKClock::setNowMs([this] { return clock.load(); });
        // Timers never fire by themselves: no typing happens here, and a slow model is
        // never announced.
        QKClock::setTimerMs([](double) { return 24 * 3600 * 1000; });
        NROllama::shared()->setBase(server->url());
        NROllama::shared()->setModel(kModelA);
        NROllama::shared()->setEffort(QStringLiteral("off"));
        NROllama::shared()->setKey(kSecret);
        ASSERT_TRUE(server->control(R"({"key": "sk-never-on-disk-4417"})"));
    }
    void TearDown() override
    {
        if (w)
            loop().abortCurrent();
        NROllama::shared()->setKey(QString());
        WindowTest::TearDown();
    }

    // The model each check asked for, in order.
    QStringList modelsAsked()
    {
        QStringList out;
        for (const ModelRequest &r : server->requests()) {
            if (r.path != "/api/chat")
                continue;
            const QKDictRef body = QKJSON::parse(r.body, nullptr).dict();
            out << (body ? body->qkString(QStringLiteral("model")) : QString());
        }
        return out;
    }
    // The model answers every passage with wrong replaced by right.
    void fixes(const char *wrong, const char *right)
    {
        ASSERT_TRUE(server->control(QStringLiteral(R"({"fixes": [["%1", "%2"]]})")
                                        .arg(QLatin1String(wrong), QLatin1String(right))
                                        .toUtf8()));
    }
    // Every paragraph of every draft checked, nothing in flight.
    bool settled()
    {
        return pumpUntil([this] { return !loop().job() && !loop().nextPara(nullptr, nullptr); }, 20);
    }
    // What the preferences do when the user picks another model.
    void chooseModel(const QString &model)
    {
        NROllama::shared()->setModel(model);
        QKNotificationCenter::post(NRStoreStateNotification);
    }
    // Closes the window and quits the store; a new one over the same folder opens it again.
    void restart()
    {
        loop().abortCurrent();
        w.reset();
        store.reset();
        store = std::make_unique<NRStore>(NRStore::Options{dir.path(), ixo});
        open();
    }
};

// Check under model A, switch to B (B's requests go out), switch back to A: nothing is sent
// and A's corrections show, written to the drafts' own `checked` maps as before. After a
// restart under A, going to B brings back B's corrections from the file.
TEST_F(ShelfTest, SwitchingTheModelAndBackSendsNothing)
{
    const QKDictRef other = draft(QStringLiteral("Teh end."));
    clock += 1000;
    const QKDictRef shown = draft(QStringLiteral("Teh cat sat.\n\nTeh dog ran."));
    fixes("Teh", "The");
    open();
    ASSERT_EQ(w->selectedId(), id(shown));
    ASSERT_TRUE(settled());
    EXPECT_EQ(modelsAsked(), QStringList(3, kModelA));
    EXPECT_EQ(checkedText(), "The cat sat.\n\nThe dog ran.");

    fixes("Teh", "Tha");
    chooseModel(kModelB);
    ASSERT_TRUE(settled());
    EXPECT_EQ(modelsAsked(), QStringList(3, kModelA) + QStringList(3, kModelB));
    EXPECT_EQ(checkedText(), "Tha cat sat.\n\nTha dog ran.");

    chooseModel(kModelA);
    EXPECT_FALSE(loop().job());
    pumpFor(0.2);
    EXPECT_EQ(modelsAsked().size(), 6) << "nothing is sent for corrections made under A";
    EXPECT_EQ(loop().pendingCount(shown), 0);
    EXPECT_EQ(loop().pendingCount(other), 0);
    EXPECT_EQ(checkedText(), "The cat sat.\n\nThe dog ran.");
    EXPECT_EQ(state()->text(), "2 changes");

    // The drafts keep their `checked` maps as other clients read them: paragraph to
    // correction, A's corrections again.
    store->waitForWrites();
    const QByteArray drafts = bytesOf(QDir(folder()).filePath(QStringLiteral("drafts.json")));
    const QKDictRef doc = QKJSON::parse(drafts, nullptr).dict();
    ASSERT_TRUE(doc);
    QKDictRef checked;
    for (const QKValue &v : doc->qkArray(QStringLiteral("drafts"))->values())
        if (v.dict()->qkString(QStringLiteral("id")) == id(shown))
            checked = v.dict()->qkDict(QStringLiteral("checked"));
    ASSERT_TRUE(checked);
    EXPECT_EQ(QKJSON::stringify(QKValue(checked)),
              R"({"Teh cat sat.":"The cat sat.","Teh dog ran.":"The dog ran."})");
    // B's corrections wait in their own file, which names no setting in the clear.
    const QByteArray kept = bytesOf(shelfFile());
    EXPECT_TRUE(kept.contains("Tha dog ran.")) << kept.constData();
    EXPECT_FALSE(kept.contains("The dog ran.")) << "A's corrections are the drafts' again";
    for (const QByteArray &file : {kept, drafts}) {
        EXPECT_FALSE(file.contains(kSecret.toUtf8()));
        EXPECT_FALSE(file.contains(kModelB.toUtf8()));
    }

    // A restart under A sends nothing; going to B brings B's corrections back from the
    // file, and sends nothing either.
    restart();
    ASSERT_TRUE(settled());
    EXPECT_EQ(modelsAsked().size(), 6);
    chooseModel(kModelB);
    EXPECT_FALSE(loop().job());
    pumpFor(0.2);
    EXPECT_EQ(modelsAsked().size(), 6);
    EXPECT_EQ(checkedText(), "Tha cat sat.\n\nTha dog ran.");

    // Other instructions are other settings: everything is sent once more under them.
    store->setPrompt(QStringLiteral("British spelling."));
    QKNotificationCenter::post(NRConfigChangedNotification, store.get());
    ASSERT_TRUE(settled());
    EXPECT_EQ(modelsAsked().size(), 9);
}

// A corrections file that cannot be used is moved aside untouched, never overwritten; the
// drafts and their corrections do not suffer from it, and a new file is written.
TEST_F(ShelfTest, ABrokenFileIsSetAside)
{
    const struct {
        const char *name;
        QByteArray bytes;
    } cases[] = {
        {"not JSON", "{\"version\": 1, \"settings\": [[\"Teh"},
        {"not an object", "[1, 2, 3]"},
        {"another document", "{\"drafts\": []}"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString app = QDir(dir.path()).filePath(QStringLiteral("case%1").arg(++n));
        const QString local = QDir(app).filePath(QStringLiteral("local"));
        ASSERT_TRUE(QDir().mkpath(local));
        const QString path = QDir(local).filePath(QStringLiteral("corrections.json"));
        ASSERT_TRUE(qkWriteFileAtomically(path, c.bytes, nullptr));
        {
            NRStore s(NRStore::Options{app, ixo});
            s.start();
            const QKDictRef d = s.newDraft();
            s.setText(QStringLiteral("One paragraph."), d);
            s.remember(QStringLiteral("One paragraph."), QStringLiteral("One paragraph!"));
            s.switchSettings(QStringLiteral("A"), QStringLiteral("B"));
            s.waitForWrites();
            const QStringList aside = filesLike(local, QStringLiteral("corrections.json.unreadable-"));
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(bytesOf(QDir(local).filePath(aside[0])), c.bytes);
            s.switchSettings(QStringLiteral("B"), QStringLiteral("A"));
            EXPECT_EQ(s.fixedFor(QStringLiteral("One paragraph.")), "One paragraph!");
        }
        // A new store over the same folder still finds A's corrections in the drafts, the
        // file set aside is left as it was, and the new file is one it can read.
        NRStore again(NRStore::Options{app, ixo});
        again.start();
        EXPECT_EQ(again.fixedFor(QStringLiteral("One paragraph.")), "One paragraph!");
        again.switchSettings(QStringLiteral("A"), QStringLiteral("B"));
        again.waitForWrites();
        const QStringList aside = filesLike(local, QStringLiteral("corrections.json.unreadable-"));
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(bytesOf(QDir(local).filePath(aside[0])), c.bytes);
        bool ok = false;
        NRCorrectionShelf::fromDocument(QKJSON::parse(bytesOf(path), nullptr).dict(), &ok);
        EXPECT_TRUE(ok);
    }
}

// The corrections kept in memory when the file is read later, or when the store moves to
// another folder, join what that file held: nothing of either is lost, and the file's
// corrections for the settings in use come back into the cache.
TEST_F(ShelfTest, TheFileAndMemoryMerge)
{
    const QString app = QDir(dir.path()).filePath(QStringLiteral("merge"));
    {
        NRStore first(NRStore::Options{app, ixo});
        first.start();
        first.remember(QStringLiteral("Under A."), QStringLiteral("A fixed."));
        first.switchSettings(QStringLiteral("A"), QStringLiteral("B"));
        first.remember(QStringLiteral("Under B."), QStringLiteral("B fixed."));
        first.switchSettings(QStringLiteral("B"), QStringLiteral("C"));
    }
    // A switch at once after the start, before the file's read was ever delivered: the
    // store waits for it, and B's corrections come back.
    NRStore second(NRStore::Options{app, ixo});
    second.start();
    second.remember(QStringLiteral("Under C."), QStringLiteral("C fixed."));
    second.switchSettings(QStringLiteral("C"), QStringLiteral("B"));
    EXPECT_EQ(second.fixedFor(QStringLiteral("Under B.")), "B fixed.");
    EXPECT_TRUE(second.fixedFor(QStringLiteral("Under C.")).isNull());
    second.switchSettings(QStringLiteral("B"), QStringLiteral("A"));
    EXPECT_EQ(second.fixedFor(QStringLiteral("Under A.")), "A fixed.");
    second.switchSettings(QStringLiteral("A"), QStringLiteral("C"));
    EXPECT_EQ(second.fixedFor(QStringLiteral("Under C.")), "C fixed.");
    second.waitForWrites();
    bool ok = false;
    const QByteArray file = bytesOf(QDir(app).filePath(QStringLiteral("local/corrections.json")));
    const NRCorrectionShelf kept = NRCorrectionShelf::fromDocument(QKJSON::parse(file, nullptr).dict(), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(kept.groups().size(), 2);
    EXPECT_EQ(kept.groups()[0].settings, NRCorrectionShelf::fingerprint(QStringLiteral("B")));
    EXPECT_EQ(kept.groups()[1].settings, NRCorrectionShelf::fingerprint(QStringLiteral("A")));
}

// The shelf's bounds: the settings left longest ago lose their oldest corrections first,
// by count and by size; merging keeps memory's version of a paragraph; a round trip through
// the file keeps every group and order.
TEST_F(ShelfTest, TheShelfIsBounded)
{
    NRCorrectionShelf shelf;
    const int settingsCount = int(NRCorrectionShelf::maxEntries / 2000) + 1;
    for (int i = 0; i < settingsCount; ++i)
        shelf.put(QStringLiteral("s%1").arg(i), cacheOf(QStringLiteral("s%1").arg(i), 2000));
    EXPECT_EQ(shelf.size(), NRCorrectionShelf::maxEntries);
    ASSERT_EQ(shelf.groups().size(), settingsCount - 1);
    EXPECT_EQ(shelf.groups().front().settings, "s1") << "the first settings left went first";
    // Leaving s1 again makes it the newest; then s2, the oldest, loses its oldest first.
    shelf.put(QStringLiteral("s1"), cacheOf(QStringLiteral("again"), 10));
    EXPECT_EQ(shelf.groups().back().settings, "s1");
    EXPECT_EQ(shelf.groups().back().items.size(), 2010);
    EXPECT_EQ(shelf.groups().front().settings, "s2");
    EXPECT_EQ(shelf.groups().front().items.front().first, "s2 10");

    // Long paragraphs: the size bound holds, the newest stay.
    NRCorrectionShelf big;
    const int units = 20000;
    big.put(QStringLiteral("long"), cacheOf(QStringLiteral("long"), 300, units));
    qsizetype total = 0;
    for (const auto &c : big.groups().front().items)
        total += c.first.size() + c.second.size();
    EXPECT_LE(total, NRCorrectionShelf::maxUnits);
    EXPECT_GT(total, NRCorrectionShelf::maxUnits - 2 * (units + 20));
    EXPECT_TRUE(big.groups().front().items.back().first.startsWith(QLatin1String("long 299")));

    // Round trip.
    bool ok = false;
    const NRCorrectionShelf back = NRCorrectionShelf::fromDocument(QKJSON::parse(shelf.bytes(), nullptr).dict(), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(back.groups().size(), shelf.groups().size());
    for (qsizetype i = 0; i < back.groups().size(); ++i) {
        EXPECT_EQ(back.groups()[i].settings, shelf.groups()[i].settings);
        EXPECT_EQ(back.groups()[i].items, shelf.groups()[i].items);
    }

    // Merging an older shelf: its own settings go in front, shared paragraphs keep
    // memory's correction.
    NRCorrectionShelf memory, file;
    NRCorrectionCache m, f1, f2;
    m.remember(QStringLiteral("p"), QStringLiteral("new"));
    f1.remember(QStringLiteral("p"), QStringLiteral("old"));
    f1.remember(QStringLiteral("q"), QStringLiteral("q!"));
    f2.remember(QStringLiteral("r"), QStringLiteral("r!"));
    memory.put(QStringLiteral("A"), m);
    file.put(QStringLiteral("Z"), f2);
    file.put(QStringLiteral("A"), f1);
    memory.mergeOlder(file);
    ASSERT_EQ(memory.groups().size(), 2);
    EXPECT_EQ(memory.groups()[0].settings, "Z");
    using C = NRCorrectionShelf::Correction;
    EXPECT_EQ(memory.groups()[1].items, (QList<C>{C{"q", "q!"}, C{"p", "new"}}));
}
