// The checking loop on its own, without a window: which paragraph goes next, the typing
// pause, aborting a check whose paragraph went, the answer cached and the next one sent, and
// new settings starting everything over. A real store in local mode, the real check request
// over HTTP to the scripted model server; time goes through the replaceable clock.
#include "NRCheckLoop.h"
#include "NRIxo.h"
#include "NRStore.h"
#include "NRText.h"
#include "NRCheckLoopSeam.h"
#include "QKClock.h"
#include "QKWork.h"
#include "model_fixture.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <future>

namespace {

QString idOf(const QKDictRef &d)
{
    return d ? d->qkString(QStringLiteral("id")) : QString();
}

} // namespace

class CheckLoopTest : public ModelServerSuite<> {
protected:
    QTemporaryDir dir;
    std::unique_ptr<NRStore> store;
    std::unique_ptr<NRCheckLoop> loop;
    QString shown;               // the draft "the window" shows
    int64_t clock = 1700000000000LL;
    QList<double> waits;         // every pause the loop asked for, in seconds
    int changes = 0;             // changed() said
    int applied = 0;             // settingsApplied() said

    static void SetUpTestSuite()
    {
        Keychain::useMemoryBackend();
        ModelServerSuite::SetUpTestSuite();
    }
    void SetUp() override
    {
        ModelServerSuite::SetUp();
        QKClock::setNowMs([this] { return clock; });
        // Pauses never end by themselves: a test fires the timer when it means to.
        QKClock::setTimerMs([this](double seconds) {
            waits.append(seconds);
            return 24 * 3600 * 1000;
        });
        NROllama::shared()->setBase(server->url());
        NROllama::shared()->setModel(QStringLiteral("qwen3:8b"));
        NROllama::shared()->setEffort(QStringLiteral("off"));
        NROllama::shared()->setKey(QString());
        store = std::make_unique<NRStore>(NRStore::Options{dir.path(), std::make_shared<NRIxo>(false)});
        store->start();
        loop = std::make_unique<NRCheckLoop>(store.get());
        loop->setView([this] { return shown; }, {});
        QObject::connect(loop.get(), &NRCheckLoop::changed, [this] { ++changes; });
        QObject::connect(loop.get(), &NRCheckLoop::settingsApplied, [this] { ++applied; });
    }
    void TearDown() override
    {
        loop.reset();
        store.reset();
        QKClock::setNowMs({});
        QKClock::setTimerMs({});
        NROllama::shared()->setBase(QString());
        NROllama::shared()->setModel(QString());
    }
    QKDictRef draft(const QString &text)
    {
        clock += 1000;
        QKDictRef d = store->newDraft();
        store->setText(text, d);
        return d;
    }
    void scenario(const QByteArray &json) { ASSERT_TRUE(server->control(json)); }
    bool waitIdle() { return pumpUntil([this] { return !loop->job(); }, 20); }
    // Ends the pending pause now.
    void firePause()
    {
        QTimer *t = NRCheckLoopSeam::debounce(*loop);
        ASSERT_NE(t, nullptr);
        t->start(0);
        QCoreApplication::processEvents();
    }
};

// The shown draft first, then the list's order (newest first); paragraphs over 20,000 code
// units and tombstones are passed over; a paragraph cached anywhere is never sent.
TEST_F(CheckLoopTest, WhichParagraphGoesNext)
{
    const QKDictRef older = draft(QStringLiteral("Older one.\n\nOlder two."));
    const QString huge = QString(NRMaxParagraph + 1, u'w');
    const QKDictRef tooLong = draft(huge + QStringLiteral("\n\nAfter the long one."));
    const QKDictRef newer = draft(QStringLiteral("Newer one."));
    const QKDictRef gone = draft(QStringLiteral("Gone draft."));
    store->deleteDraft(gone);
    struct Case {
        const char *name;
        QString shown;
        QStringList cached;
        QString draft; // null: nothing is left
        QString para;
    } cases[] = {
        {"nothing shown: the newest", QString(), {}, idOf(newer), QStringLiteral("Newer one.")},
        {"the shown draft first", idOf(older), {}, idOf(older), QStringLiteral("Older one.")},
        {"its next paragraph", idOf(older), {QStringLiteral("Older one.")}, idOf(older), QStringLiteral("Older two.")},
        {"then the list", idOf(older), {QStringLiteral("Older one."), QStringLiteral("Older two.")},
         idOf(newer), QStringLiteral("Newer one.")},
        {"a long draft past its long paragraph", idOf(tooLong), {}, idOf(tooLong), QStringLiteral("After the long one.")},
        {"a deleted draft shown is passed over", idOf(gone), {}, idOf(newer), QStringLiteral("Newer one.")},
        {"all done", QString(),
         {QStringLiteral("Older one."), QStringLiteral("Older two."), QStringLiteral("Newer one."),
          QStringLiteral("After the long one.")},
         QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store->forgetAll();
        for (const QString &p : c.cached)
            store->remember(p, p);
        shown = c.shown;
        QKDictRef d;
        QString para;
        EXPECT_EQ(loop->nextPara(&d, &para), !c.draft.isNull());
        EXPECT_EQ(idOf(d), c.draft);
        EXPECT_EQ(para, c.para);
    }
    // A paragraph of exactly 20,000 code units is checked.
    const QKDictRef fits = draft(huge.left(NRMaxParagraph));
    shown = idOf(fits);
    QKDictRef d;
    QString para;
    ASSERT_TRUE(loop->nextPara(&d, &para));
    EXPECT_EQ(d, fits);
    EXPECT_EQ(para.size(), NRMaxParagraph);
}

// Every edit restarts the pause; a pass before its end waits for the rest; an edit that
// removes the paragraph being checked aborts the check, any other leaves it.
TEST_F(CheckLoopTest, ThePauseAndAnEditThatAbortsTheCheck)
{
    scenario(R"({"pieces": ["First one."], "end": "silent", "silent_seconds": 300})");
    const QKDictRef d = draft(QStringLiteral("First one\n\nSecond one"));
    shown = idOf(d);
    loop->edited(shown, d->qkString(QStringLiteral("text")));
    ASSERT_EQ(waits, QList<double>{NRCheckLoop::pause});
    EXPECT_TRUE(loop->isWaiting());
    clock += 300;
    waits.clear();
    loop->pass();
    ASSERT_EQ(waits.size(), 1);
    EXPECT_NEAR(waits[0], 0.4, 1e-6);
    EXPECT_FALSE(loop->job());

    clock += 400;
    firePause();
    ASSERT_TRUE(loop->job());
    EXPECT_TRUE(loop->isChecking(shown));
    EXPECT_EQ(loop->checkingText(), "First one");
    ASSERT_TRUE(pumpUntil([this] { return loop->partial() == "First one."; }));

    const NRChatJobRef first = loop->job();
    loop->edited(shown, QStringLiteral("First one\n\nSecond one!"));
    EXPECT_EQ(loop->job(), first) << "another paragraph was edited";
    loop->edited(shown, QStringLiteral("First one.\n\nSecond one!"));
    EXPECT_FALSE(loop->job()) << "its own paragraph was edited";
    // Its late piece is ignored.
    loop->delta(NRChatPiece{first, QStringLiteral(" late")});
    EXPECT_EQ(loop->partial(), "First one.");
}

// An answer is tidied and cached, the draft is saved, the next paragraph follows; a draft
// finished while not shown is unseen until it is shown or changes.
TEST_F(CheckLoopTest, AnswersAreCachedAndTheNextFollows)
{
    scenario(R"({"pieces": ["Fixed", " text."]})");
    const QKDictRef other = draft(QStringLiteral("Other text"));
    const QKDictRef mine = draft(QStringLiteral("My text"));
    shown = idOf(mine);
    int streamed = 0;
    QObject::connect(loop.get(), &NRCheckLoop::streamed, [&] { ++streamed; });
    loop->kick();
    ASSERT_TRUE(loop->isChecking(idOf(mine)));
    ASSERT_TRUE(pumpUntil([this] { return !loop->job() && !loop->nextPara(nullptr, nullptr); }, 20));
    EXPECT_EQ(store->fixedFor(QStringLiteral("My text")), "Fixed text.");
    EXPECT_EQ(store->fixedFor(QStringLiteral("Other text")), "Fixed text.");
    EXPECT_GE(streamed, 2);
    EXPECT_GT(changes, 0);
    EXPECT_EQ(loop->unseen(), QSet<QString>{idOf(other)});
    EXPECT_EQ(loop->checkedCount(other), 1);
    EXPECT_EQ(loop->pendingCount(other), 0);
    EXPECT_EQ(loop->correctedTextOf(mine), "Fixed text.");

    // Changed elsewhere, the draft is no longer finished.
    store->setText(QStringLiteral("Other text\n\nMore"), other);
    scenario(R"({"pieces": ["x"], "end": "silent", "silent_seconds": 300})");
    loop->storeChanged();
    EXPECT_TRUE(loop->unseen().isEmpty());
    // Shown, a finished draft loses its dot.
    NRCheckLoopSeam::unseen(*loop).insert(idOf(mine));
    loop->shown(idOf(mine));
    EXPECT_TRUE(loop->unseen().isEmpty());
}

// A failed check stops the loop with the error as a sentence; a new key aborts the check in
// flight, empties the cache and, once the store says so, starts over with the shown draft.
TEST_F(CheckLoopTest, FailuresWaitAndNewSettingsStartOver)
{
    scenario(R"({"pieces": ["Par"], "end": "error", "error_text": "model runner has unexpectedly stopped"})");
    const QKDictRef d = draft(QStringLiteral("Some words"));
    shown = idOf(d);
    loop->kick();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(loop->lastError(), "Model runner has unexpectedly stopped.");
    EXPECT_TRUE(store->fixedFor(QStringLiteral("Some words")).isNull());
    QCoreApplication::processEvents();
    EXPECT_FALSE(loop->job()) << "the error stands until something nudges the loop";
    EXPECT_FALSE(loop->isWaiting());

    scenario(R"({"pieces": ["x"], "end": "silent", "silent_seconds": 300})");
    loop->checkNow();
    ASSERT_TRUE(loop->job());
    EXPECT_TRUE(loop->lastError().isNull());
    store->remember(QStringLiteral("Elsewhere"), QStringLiteral("Elsewhere."));

    // The same key: nothing happens but a redraw.
    const NRChatJobRef inFlight = loop->job();
    loop->compareSettings();
    loop->configChanged();
    EXPECT_EQ(loop->job(), inFlight);
    EXPECT_EQ(applied, 0);

    // Another model: the check goes, the cache is emptied.
    NROllama::shared()->setModel(QStringLiteral("llama3.2:3b"));
    loop->compareSettings();
    EXPECT_EQ(applied, 1);
    EXPECT_FALSE(loop->job());
    EXPECT_TRUE(store->fixedFor(QStringLiteral("Elsewhere")).isNull());
    // The check takes the settings as they are when it is queued: a model chosen while it
    // waits for the worker is not the one it asks.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    NRCheckLoop::checkQueue()->run([opened](QKJob &) {
        opened.wait();
        return 0;
    }, [](int, const QString &) {});
    loop->cacheCleared();
    ASSERT_TRUE(loop->job());
    EXPECT_TRUE(loop->isChecking(shown));
    NROllama::shared()->setModel(QStringLiteral("mistral:7b"));
    open.set_value();
    auto asked = [this](const char *model) {
        for (const ModelRequest &r : server->requests())
            if (r.path == "/api/chat" && QString::fromUtf8(r.body).contains(QLatin1String(model)))
                return true;
        return false;
    };
    ASSERT_TRUE(pumpUntil([&] { return asked("llama3.2:3b"); }));
    EXPECT_FALSE(asked("mistral:7b"));
}

// An answer the model's length limit cut off is never cached: the paragraph keeps its text,
// the loop says why and waits; the next paragraph is not sent until something nudges it.
TEST_F(CheckLoopTest, ACutOffAnswerChangesNothing)
{
    scenario(R"({"pieces": ["The cat sat"], "done_reason": "length"})");
    const QKDictRef d = draft(QStringLiteral("Teh cat sat on teh mat.\n\nAnother one."));
    shown = idOf(d);
    loop->kick();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(loop->lastError(), "The answer was cut off at the model's length limit.");
    EXPECT_TRUE(store->fixedFor(QStringLiteral("Teh cat sat on teh mat.")).isNull());
    EXPECT_EQ(loop->correctedTextOf(d), "Teh cat sat on teh mat.\n\nAnother one.");
    EXPECT_EQ(loop->pendingCount(d), 2);
    QCoreApplication::processEvents();
    EXPECT_FALSE(loop->job());
    EXPECT_EQ(server->requests().size(), 1);
}
