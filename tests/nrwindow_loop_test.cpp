// The checking loop and the checked pane, end to end: key events in the source pane, the
// real check request over HTTP to the scripted model server, the answer streamed in with
// its caret, then marked, with tooltips and the status line. Time goes through the
// replaceable clock: timers never fire by themselves, the test fires those that are due.
#include "NRDraftList.h"
#include "NRText.h"
#include "NRViews.h"
#include "QKJSON.h"
#include "QKNotificationCenter.h"
#include "QKUtil.h"
#include "model_fixture.h"
#include "window_fixture.h"

#include <QAbstractTextDocumentLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>

namespace {

const int64_t T0 = 1700000000000LL;

int chatRequests(ModelServer &server)
{
    int n = 0;
    for (const ModelRequest &r : server.requests())
        n += r.path == "/api/chat";
    return n;
}

QString lastAsked(ModelServer &server)
{
    QString asked;
    for (const ModelRequest &r : server.requests()) {
        if (r.path == "/api/chat")
            asked = QString::fromUtf8(r.body);
    }
    return asked;
}

// The passage of every check the server was asked for, in order.
QStringList passagesAsked(ModelServer &server)
{
    QStringList out;
    for (const ModelRequest &r : server.requests()) {
        if (r.path != "/api/chat")
            continue;
        const QKDictRef body = QKJSON::parse(r.body, nullptr).dict();
        const QKArrayRef messages = body ? body->qkArray(QStringLiteral("messages")) : nullptr;
        const QKDictRef last = messages && messages->size() ? messages->values().back().dict() : nullptr;
        out << (last ? last->qkString(QStringLiteral("content")) : QString());
    }
    return out;
}

} // namespace

class LoopTest : public ModelServerSuite<WindowTest> {
protected:
    int64_t clock = T0;
    int64_t dueAt = -1;          // when the pending typing pause ends (fake clock)
    QList<double> waits;         // every pause the window asked for, in seconds
    int noticeMs = 24 * 3600 * 1000; // the real time until a slow server is shown as loading

    void SetUp() override
    {
        ModelServerSuite::SetUp();
        QKClock::setNowMs([this] { return clock; });
        // Pauses never end by themselves: advance() ends those that are due.
        QKClock::setTimerMs([this](double seconds) {
            if (seconds == NRCheckLoop::waitNotice)
                return noticeMs;
            // The typing pause; the waits before a retry and the status bar's count-down
            // are fired by advance() from their own times.
            if (seconds <= NRCheckLoop::pause) {
                waits.append(seconds);
                dueAt = clock + int64_t(seconds * 1000 + 0.5);
            }
            return 24 * 3600 * 1000;
        });
        NROllama::shared()->setBase(server->url());
        NROllama::shared()->setModel(QStringLiteral("qwen3:8b"));
        NROllama::shared()->setEffort(QStringLiteral("off"));
    }
    void TearDown() override
    {
        if (w)
            loop().abortCurrent();
        WindowTest::TearDown();
    }

    // Moves the clock on and fires the typing pause when it is due.
    void advance(double seconds)
    {
        clock += int64_t(seconds * 1000 + 0.5);
        QTimer *pause = w ? NRCheckLoopSeam::debounce(loop()) : nullptr;
        if (pause && pause->isActive() && clock >= dueAt)
            pause->start(0);
        QTimer *retry = w ? NRCheckLoopSeam::retryTimer(loop()) : nullptr;
        if (retry && retry->isActive() && clock >= int64_t(loop().retryAt() * 1000 + 0.5))
            retry->start(0);
        if (QTimer *tick = w ? NRWindowSeam::retryTick(*w) : nullptr; tick && tick->isActive())
            tick->start(0);
        QApplication::processEvents();
        QApplication::processEvents();
    }
    void type(const QString &text) { QTest::keyClicks(src(), text); }
    void scenario(const QByteArray &json) { ASSERT_TRUE(server->control(json)); }
    bool waitIdle() { return pumpUntil([this] { return !loop().job(); }, 20); }
    bool caretShown() const { return checkedText().contains(QChar::ObjectReplacementCharacter); }
    QString statusText() const { return state()->text(); }
    QColor statusColour() const { return state()->palette().color(QPalette::WindowText); }
};

// Type, pause, see the answer stream in behind the caret, then marked with its tooltips.
TEST_F(LoopTest, TypingPausingStreamingMarking)
{
    scenario(R"({"pieces": ["He goes", " to the", " library."], "end": "silent", "silent_seconds": 1})");
    open();
    // Faster than the pause: nothing is sent.
    for (const char *word : {"He ", "go ", "to ", "the ", "libary."}) {
        type(word);
        advance(0.5);
    }
    EXPECT_EQ(chatRequests(*server), 0);
    EXPECT_FALSE(loop().job());
    EXPECT_EQ(statusText(), "Checking\u2026");
    EXPECT_EQ(checkedText(), "He go to the libary.");

    // A pass 0.3 s after the last edit waits 0.4 s more.
    waits.clear();
    clock = int64_t(loop().lastInput() * 1000) + 300;
    loop().pass();
    ASSERT_EQ(waits.size(), 1);
    EXPECT_NEAR(waits[0], 0.4, 1e-6);
    EXPECT_FALSE(loop().job());

    advance(0.4);
    ASSERT_TRUE(loop().job());
    EXPECT_EQ(loop().checkingText(), "He go to the libary.");
    EXPECT_TRUE(caretShown());
    EXPECT_EQ(listModel()->dotOfRow(0), 0) << "no dot on the shown draft";

    // The pieces arrive in place, the caret behind them.
    ASSERT_TRUE(pumpUntil([this] { return loop().partial() == "He goes to the library."; }));
    EXPECT_EQ(checkedText(), QStringLiteral("He goes to the library.") + QChar::ObjectReplacementCharacter);
    EXPECT_EQ(pane().streamRange().location, 0);
    EXPECT_EQ(pane().streamRange().length, 23);
    EXPECT_EQ(statusText(), "Checking\u2026");
    EXPECT_TRUE(lastAsked(*server).contains("He go to the libary."));
    const QImage streaming = out()->viewport()->grab().toImage();

    // The answer: cached, marked, counted.
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(store->fixedFor(QStringLiteral("He go to the libary.")), "He goes to the library.");
    EXPECT_EQ(checkedText(), "He goes to the library.");
    EXPECT_EQ(statusText(), "2 changes");
    EXPECT_EQ(statusColour(), QColor(Qt::black));
    EXPECT_TRUE(copyButton()->isEnabled());
    EXPECT_TRUE(acceptButton()->isEnabled());
    EXPECT_EQ(w->window()->windowTitle(), "Ostrel Scrivet \u2014 He go to the libary.");
    EXPECT_EQ(loop().correctedTextOf(w->selectedDraft()), "He goes to the library.");
    EXPECT_EQ(loop().checkedCount(w->selectedDraft()), 1);
    EXPECT_EQ(loop().pendingCount(w->selectedDraft()), 0);

    // Hovering a marked word shows what it replaced.
    ASSERT_EQ(pane().tips().size(), 2);
    struct Tip {
        int index;
        const char *text;
    } tipCases[] = {{0, "was: go"}, {1, "was: libary"}};
    for (const Tip &t : tipCases) {
        const QRectF r = pane().tips()[t.index].first;
        const QPoint at = r.center().toPoint() - QPoint(out()->horizontalScrollBar()->value(),
                                                         out()->verticalScrollBar()->value());
        EXPECT_EQ(pane().stringForToolTip(at), t.text);
        QHelpEvent help(QEvent::ToolTip, at, out()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(out()->viewport(), &help);
        EXPECT_TRUE(QToolTip::isVisible());
        EXPECT_EQ(QToolTip::text(), t.text);
    }
    // Away from the marks there is no tooltip.
    EXPECT_TRUE(pane().stringForToolTip(QPoint(300, 200)).isNull());

    // A screenshot with the first tooltip showing, and the streaming state beside it.
    const QPoint at = pane().tips()[0].first.center().toPoint();
    QHelpEvent help(QEvent::ToolTip, at, out()->viewport()->mapToGlobal(at));
    QApplication::sendEvent(out()->viewport(), &help);
    QImage shot = w->window()->grab().toImage();
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top->inherits("QTipLabel") && top->isVisible()) {
            QPainter p(&shot);
            p.drawPixmap(top->mapToGlobal(QPoint(0, 0)) - w->window()->mapToGlobal(QPoint(0, 0)), top->grab());
        }
    }
    const QString folder = QStringLiteral(OSTREL_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    const QString scale = QStringLiteral("@%1x").arg(qApp->devicePixelRatio());
    EXPECT_TRUE(shot.save(folder + "/window_marked" + scale + ".png"));
    EXPECT_TRUE(streaming.save(folder + "/window_streaming" + scale + ".png"));
    QToolTip::hideText();

    // Nothing more to check: nothing more is sent.
    advance(5);
    EXPECT_EQ(chatRequests(*server), 1);
}

TEST_F(LoopTest, EditingTheParagraphBeingCheckedAbortsIt)
{
    scenario(R"({"pieces": ["First one."], "end": "silent", "silent_seconds": 300})");
    const QKDictRef d = draft(QStringLiteral("First one\n\nSecond one"));
    open();
    ASSERT_TRUE(loop().job());
    EXPECT_EQ(loop().checkingText(), "First one");
    ASSERT_TRUE(pumpUntil([this] { return !loop().partial().isEmpty(); }));

    // Editing the other paragraph leaves the check alone.
    const NRChatJobRef first = loop().job();
    QTest::keyClick(src(), Qt::Key_End, Qt::ControlModifier);
    type("!");
    EXPECT_EQ(loop().job(), first);
    EXPECT_TRUE(caretShown());

    // Editing its own paragraph aborts it; the streamed text goes with the next render.
    QTest::keyClick(src(), Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(src(), Qt::Key_End);
    type(".");
    EXPECT_FALSE(loop().job());
    EXPECT_FALSE(caretShown());
    EXPECT_EQ(checkedText(), "First one.\n\nSecond one!");
    EXPECT_EQ(store->draftWithId(id(d))->qkString("text"), "First one.\n\nSecond one!");

    // Its late piece and answer are ignored.
    const QString partialBefore = loop().partial();
    loop().delta(NRChatPiece{first, QStringLiteral(" late")});
    loop().answered(first);
    EXPECT_EQ(loop().partial(), partialBefore);
    EXPECT_FALSE(loop().job());
    EXPECT_TRUE(store->fixedFor(QStringLiteral("First one")).isNull());

    // 0.7 s after the last edit the new text is sent, its own paragraph first. The server
    // answers at once, and the loop goes on to the next paragraph as soon as the answer
    // is handled, which may be before advance() returns: the order is read off what the
    // server was asked.
    scenario(R"({"pieces": ["First one."], "end": "done"})");
    advance(0.69);
    EXPECT_FALSE(loop().job());
    advance(0.01);
    ASSERT_TRUE(pumpUntil([this] { return loop().checkingText() == "Second one!" && !loop().job(); }, 20));
    EXPECT_EQ(passagesAsked(*server),
              (QStringList{NRAsk(QStringLiteral("First one")), NRAsk(QStringLiteral("First one.")),
                           NRAsk(QStringLiteral("Second one!"))}));
}

TEST_F(LoopTest, DraftsSharingAParagraphNeedOneCheck)
{
    scenario(R"({"pieces": ["Same words here."]})");
    draft(QStringLiteral("Same words here."));
    clock += 1000;
    draft(QStringLiteral("Same words here.\n\nSame words here."));
    open();
    ASSERT_TRUE(pumpUntil([this] { return !loop().job() && !loop().nextPara(nullptr, nullptr); }, 20));
    EXPECT_EQ(chatRequests(*server), 1);
    EXPECT_EQ(statusText(), "No changes");
}

// Failures stop the loop until something nudges it; nothing is cached.
TEST_F(LoopTest, FailedAndEmptyChecksWait)
{
    struct Case {
        const char *name;
        QByteArray scenario;
        QString status;
    } cases[] = {
        {"error line", R"({"pieces": ["Par"], "end": "error", "error_text": "model runner has unexpectedly stopped"})",
         QStringLiteral("Model runner has unexpectedly stopped.")},
        {"empty answer", R"({"pieces": [], "end": "done"})", QStringLiteral("The model returned an empty answer")},
        {"cut off at the length limit", R"({"pieces": ["Some"], "done_reason": "length"})",
         QStringLiteral("The answer was cut off at the model's length limit.")},
        {"refused key", R"({"override": {"/api/chat": {"status": 401, "body": "{}"}}})",
         QStringLiteral("The server wants an API key.")},
        {"no such model", R"({"override": {"/api/chat": {"status": 404, "body": "{}"}}})",
         QStringLiteral("The server answered 404: no model named qwen3:8b.")},
    };
    const QKDictRef d = draft(QStringLiteral("Some words"));
    for (const Case &k : cases) {
        ASSERT_TRUE(server->reset());
        scenario(k.scenario);
        const int before = chatRequests(*server);
        if (!w)
            open(); // the shown draft is checked at once
        else
            w->checkNow();
        ASSERT_TRUE(waitIdle()) << k.name;
        ASSERT_TRUE(pumpUntil([&] { return chatRequests(*server) == before + 1; })) << k.name;
        EXPECT_FALSE(loop().lastError().isEmpty()) << k.name;
        if (!k.status.isNull()) {
            // The refusals go on to say what to do about them.
            EXPECT_TRUE(statusText().startsWith(k.status.chopped(1))) << k.name << ": " << qPrintable(statusText());
        }
        EXPECT_EQ(loop().retryAt(), 0) << k.name;
        EXPECT_EQ(statusColour(), QColor::fromRgbF(0.8f, 0.2f, 0.2f)) << k.name;
        EXPECT_TRUE(store->fixedFor(QStringLiteral("Some words")).isNull()) << k.name;
        // No retry by itself.
        advance(5);
        EXPECT_FALSE(loop().job()) << k.name;
        EXPECT_EQ(chatRequests(*server), before + 1) << k.name;
    }
    // Typing drops the error and checks again after the pause.
    ASSERT_TRUE(server->reset());
    type(".");
    EXPECT_TRUE(loop().lastError().isNull());
    EXPECT_EQ(statusText(), "Checking\u2026");
    advance(0.69);
    EXPECT_FALSE(loop().job());
    advance(0.01);
    ASSERT_TRUE(pumpUntil([this] { return !store->fixedFor(QStringLiteral("Some words.")).isNull(); }));
    EXPECT_EQ(store->fixedFor(QStringLiteral("Some words.")), "Hello, world.");
    EXPECT_EQ(id(d), w->selectedId());
}

// A server that has not begun its answer a while after the request is loading the model
// (or serving others first): the status line says so until the answer starts.
TEST_F(LoopTest, ASlowServerIsShownAsLoadingTheModel)
{
    noticeMs = 0;
    scenario(R"({"load_seconds": 1.0, "pieces": ["Some words."], "end": "silent", "silent_seconds": 300})");
    draft(QStringLiteral("Some words"));
    open();
    ASSERT_TRUE(pumpUntil([this] { return statusText() == QStringLiteral("Waiting for the model to load\u2026"); }));
    EXPECT_EQ(statusColour(), QColor(Qt::black));
    ASSERT_TRUE(pumpUntil([this] { return loop().partial() == QStringLiteral("Some words."); }));
    EXPECT_TRUE(loop().job());
    EXPECT_EQ(statusText(), QStringLiteral("Checking\u2026"));
}

// A check that could not reach the server is tried again by itself after 5, 10, 30, 60 s and
// then every minute, counted down in the status bar; typing or Check Now go on at once.
TEST_F(LoopTest, ConnectionFailuresAreTriedAgainWithAGrowingPause)
{
    draft(QStringLiteral("Some words"));
    scenario(R"({"pieces": ["Par"], "end": "break"})");
    open();
    ASSERT_TRUE(waitIdle());
    const double pauses[] = {5, 10, 30, 60, 60, 60};
    for (int i = 0; i < int(std::size(pauses)); ++i) {
        SCOPED_TRACE(i);
        const int before = chatRequests(*server);
        ASSERT_TRUE(loop().retryAt() > 0);
        EXPECT_NEAR(loop().retryAt() - clock / 1000.0, pauses[i], 0.001);
        EXPECT_EQ(statusText(), QStringLiteral("Trying again in %1 s \u2014 The model stopped mid-answer.")
                                    .arg(pauses[i]));
        advance(pauses[i] - 1);
        EXPECT_TRUE(statusText().startsWith(QStringLiteral("Trying again in 1 s"))) << qPrintable(statusText());
        EXPECT_EQ(chatRequests(*server), before);
        advance(1);
        ASSERT_TRUE(waitIdle());
        ASSERT_TRUE(pumpUntil([&] { return chatRequests(*server) == before + 1; }));
    }
    // Check Now goes on at once, and the server is back: checked, nothing more to wait for.
    ASSERT_TRUE(server->reset());
    w->checkNow();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(store->fixedFor(QStringLiteral("Some words")), "Hello, world.");
    EXPECT_EQ(loop().retryAt(), 0);
    EXPECT_TRUE(loop().lastError().isNull());

    // The count starts again at 5 s; typing drops the wait and checks after the typing pause.
    scenario(R"({"pieces": ["Par"], "end": "break"})");
    type(" more");
    advance(0.7);
    ASSERT_TRUE(waitIdle());
    EXPECT_NEAR(loop().retryAt() - clock / 1000.0, 5, 0.001);
    ASSERT_TRUE(server->reset());
    type(".");
    EXPECT_EQ(loop().retryAt(), 0);
    advance(0.7);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(store->fixedFor(QStringLiteral("Some words more.")), "Hello, world.");
}

// A new model re-checks everything, the shown draft first; the marks switch only redraws.
TEST_F(LoopTest, SettingsChanges)
{
    scenario(R"({"pieces": ["A fixed paragraph."]})");
    const QKDictRef other = draft(QStringLiteral("Other paragraph"));
    clock += 1000;
    const QKDictRef shown = draft(QStringLiteral("Shown paragraph"));
    open();
    ASSERT_TRUE(pumpUntil([this] { return !loop().job() && !loop().nextPara(nullptr, nullptr); }, 20));
    ASSERT_EQ(chatRequests(*server), 2);
    EXPECT_EQ(loop().unseen(), QSet<QString>{id(other)});
    EXPECT_EQ(listModel()->dotOfRow(w->rowOf(id(other))), 2);
    const qsizetype tipsWithMarks = pane().tips().size();
    EXPECT_GT(tipsWithMarks, 0);

    // Marks off: the same corrections, drawn plain, nothing sent.
    // (The preferences announce their own changes of the shared settings.)
    store->setMarks(false);
    QKNotificationCenter::post(NRConfigChangedNotification, store.get());
    EXPECT_EQ(checkedText(), "A fixed paragraph.");
    EXPECT_TRUE(pane().tips().isEmpty());
    EXPECT_FALSE(loop().job());
    store->setMarks(true);
    QKNotificationCenter::post(NRConfigChangedNotification, store.get());
    EXPECT_EQ(pane().tips().size(), tipsWithMarks);

    // Another model: everything again, the shown draft first.
    NROllama::shared()->setModel(QStringLiteral("llama3.2:3b"));
    QKNotificationCenter::post(NRStoreStateNotification);
    ASSERT_TRUE(loop().job());
    EXPECT_EQ(loop().checkingId(), id(shown));
    EXPECT_TRUE(loop().unseen().isEmpty());
    EXPECT_EQ(statusText(), "Checking\u2026");
    EXPECT_EQ(modelButton()->property("fullTitle").toString(), "llama3.2:3b (off)");
    ASSERT_TRUE(pumpUntil([this] { return !loop().job() && !loop().nextPara(nullptr, nullptr); }, 20));
    EXPECT_EQ(chatRequests(*server), 4);

    // New instructions of the author's do the same.
    store->setPrompt(QStringLiteral("British spelling."));
    QKNotificationCenter::post(NRConfigChangedNotification, store.get());
    ASSERT_TRUE(loop().job());
    EXPECT_EQ(loop().checkingId(), id(shown));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(lastAsked(*server).contains("British spelling."));

    // Without a model nothing starts, and the status says why once there is text.
    NROllama::shared()->setModel(QString());
    QKNotificationCenter::post(NRStoreStateNotification);
    EXPECT_FALSE(loop().job());
    EXPECT_EQ(statusText(), NROllama::shared()->blocked());
    EXPECT_EQ(statusColour(), QColor::fromRgbF(0.8f, 0.2f, 0.2f));
}

// A manuscript far past one paragraph's limit is checked to its end, paragraph by
// paragraph; only the one paragraph too long to check is left, and said so in place.
TEST_F(LoopTest, LongDraftsAreCheckedToTheirEnd)
{
    scenario(R"({"fixes": [["teh", "the"]]})");
    auto paraOf = [](int n, qsizetype units) {
        QString t = QStringLiteral("Paragraph %1 has teh words.").arg(n);
        while (t.size() < units)
            t += QStringLiteral(" More words here.");
        t.truncate(units - 1);
        return t + QLatin1Char('.');
    };
    QStringList paras;
    for (int i = 0; i < 16; ++i)
        paras << paraOf(i, i == 7 ? NRMaxParagraph + 1 : 19000);
    const QString text = paras.join(QStringLiteral("\n\n"));
    ASSERT_GT(text.size(), 300000);
    const QKDictRef d = draft(text);
    open();
    ASSERT_EQ(w->selectedId(), id(d));
    ASSERT_TRUE(pumpUntil([this] { return !loop().job() && !loop().nextPara(nullptr, nullptr); }, 60));

    const QStringList asked = passagesAsked(*server);
    ASSERT_EQ(asked.size(), 15);
    EXPECT_TRUE(asked.back().contains(QStringLiteral("Paragraph 15 has teh words.")));
    for (const QString &a : asked)
        EXPECT_FALSE(a.contains(QStringLiteral("Paragraph 7 ")));
    EXPECT_EQ(loop().checkedCount(d), 15);
    EXPECT_EQ(loop().pendingCount(d), 0);
    EXPECT_EQ(statusText(), "A paragraph too long to check \u2014 20,000 characters at most");
    EXPECT_EQ(statusColour(), QColor::fromRgbF(0.8f, 0.2f, 0.2f));
    // The pane: every other paragraph corrected, the long one as written under its note.
    const QString shown = checkedText();
    EXPECT_TRUE(shown.contains(QStringLiteral("Paragraph 15 has the words.")));
    EXPECT_TRUE(shown.contains(QStringLiteral("Too long to check \u2014 20,000 characters at most\nParagraph 7 has teh words.")))
        << qPrintable(shown.left(200));
    EXPECT_FALSE(shown.contains(QStringLiteral("Paragraph 6 has teh")));

    // Cut to the limit, the paragraph is checked like any other.
    QTextCursor c = src()->textCursor();
    c.setPosition(int(text.indexOf(QStringLiteral("Paragraph 8 ")) - 3));
    src()->setTextCursor(c);
    QTest::keyClick(src(), Qt::Key_Backspace);
    advance(1);
    ASSERT_TRUE(pumpUntil([this] { return !loop().job() && !loop().nextPara(nullptr, nullptr); }, 60));
    EXPECT_EQ(chatRequests(*server), 16);
    EXPECT_TRUE(checkedText().contains(QStringLiteral("Paragraph 7 has the words.")));
    EXPECT_EQ(statusText(), "16 changes");
}

// What the pane shows and the status says, from the cache alone (no model involved).
TEST_F(LoopTest, StatusTable)
{
    NROllama::shared()->setBase(QString());
    const QString hugeA = QStringLiteral("a ").repeated(1100).trimmed();
    const QString hugeB = QStringLiteral("b ").repeated(1100).trimmed();
    struct Case {
        const char *name;
        QString text;
        QList<QPair<QString, QString>> cache;
        QString status;
        bool error;
        bool copy;
    } cases[] = {
        {"empty", QStringLiteral(""), {}, QStringLiteral("Ready"), false, false},
        {"white space", QStringLiteral(" \n\n\t"), {}, QStringLiteral("Ready"), false, false},
        {"not configured", QStringLiteral("Text"), {}, QString(), true, false},
        {"one checked one pending", QStringLiteral("One par.\n\nTwo par."), {{"One par.", "One para."}}, QString(), true, true},
        {"two changes", QStringLiteral("One par.\n\nTwo par."), {{"One par.", "One para."}, {"Two par.", "Two para."}}, QString(), true, true},
        {"no changes", QStringLiteral("Fine."), {{"Fine.", "Fine."}}, QString(), true, true},
        {"diff too large", hugeA, {{hugeA, hugeB}}, QString(), true, true},
    };
    store->start();
    w = std::make_unique<NRWindow>(store.get(), nullptr);
    for (const Case &k : cases) {
        for (const auto &c : k.cache)
            store->remember(c.first, c.second);
        source().setText(k.text, true);
        w->render();
        if (!k.status.isNull())
            EXPECT_EQ(statusText(), k.status) << k.name;
        else
            EXPECT_EQ(statusText(), NROllama::shared()->blocked()) << k.name;
        EXPECT_EQ(statusColour() != QColor(Qt::black), k.error) << k.name;
        EXPECT_EQ(copyButton()->isEnabled(), k.copy) << k.name;
    }
    // With a model configured, the same cases count.
    NROllama::shared()->setBase(server->url());
    struct Count {
        QString text;
        QString status;
    } counts[] = {
        {QStringLiteral("One par.\n\nTwo par.\n\nThree."), QStringLiteral("Checking\u2026")},
        {QStringLiteral("Three.\n\nFour."), QStringLiteral("Checking\u2026 (2 paragraphs)")},
        {QStringLiteral("One par.\n\nTwo par."), QStringLiteral("2 changes")},
        {QStringLiteral("One par."), QStringLiteral("1 change")},
        {QStringLiteral("Fine.\n\nFine."), QStringLiteral("No changes")},
        {hugeA, QStringLiteral("Checked")},
        {QStringLiteral("   "), QStringLiteral("Ready")},
    };
    for (const Count &k : counts) {
        source().setText(k.text, true);
        w->render();
        EXPECT_EQ(statusText(), k.status) << k.text.left(20).toStdString();
        EXPECT_EQ(statusColour(), QColor(Qt::black)) << k.text.left(20).toStdString();
    }
    source().setText(QStringLiteral("One par.\n\nTwo par."), true);
    w->render();
    EXPECT_EQ(checkedText(), "One para.\n\nTwo para.");
    ASSERT_EQ(pane().tips().size(), 2);
    EXPECT_EQ(pane().tips()[0].second, "was: par");
    NRCheckLoopSeam::lastErr(loop()) = QStringLiteral("Cannot connect.");
    w->render();
    EXPECT_EQ(statusText(), "Cannot connect.");
    EXPECT_EQ(statusColour(), QColor::fromRgbF(0.8f, 0.2f, 0.2f));
}

TEST_F(LoopTest, CheckedPaneKeepsItsScrollPosition)
{
    QString text;
    for (int i = 0; i < 80; ++i) {
        const QString para = QStringLiteral("Paragraph number %1 has a mistake.").arg(i);
        store->remember(para, QStringLiteral("Paragraph number %1 has no mistake.").arg(i));
        text += para + QStringLiteral("\n\n");
    }
    draft(text + QStringLiteral("Last"));
    scenario(R"({"pieces": ["Last."], "end": "silent", "silent_seconds": 300})");
    open();
    QScrollBar *bar = out()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());
    const int at = bar->value();
    QTest::keyClick(src(), Qt::Key_End, Qt::ControlModifier);
    type("ing");
    EXPECT_EQ(bar->value(), at);
    advance(0.7);
    ASSERT_TRUE(loop().job());
    ASSERT_TRUE(pumpUntil([this] { return !loop().partial().isEmpty(); }));
    EXPECT_EQ(bar->value(), at);
}

namespace {

// The checked pane as runs of text with their formats, and its blocks' formats.
struct PaneRuns {
    QList<QPair<QString, QMap<int, QVariant>>> runs;
    QList<QMap<int, QVariant>> blocks;
    bool operator==(const PaneRuns &o) const { return runs == o.runs && blocks == o.blocks; }
};

PaneRuns runsOf(QTextDocument *doc)
{
    PaneRuns r;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        r.blocks.append(b.blockFormat().properties());
        for (auto it = b.begin(); !it.atEnd(); ++it)
            r.runs.append({it.fragment().text(), it.fragment().charFormat().properties()});
        r.runs.append({QStringLiteral("\u2029"), {}});
    }
    return r;
}

} // namespace

// A render that redraws only the changed paragraphs leaves the pane exactly as a full
// rebuild would, through edits, streaming, selection and settings.
TEST_F(LoopTest, PartialRebuildEqualsFullRender)
{
    scenario(R"({"pieces": ["Streamed", " words"], "end": "silent", "silent_seconds": 300})");
    QStringList paras;
    for (int i = 0; i < 6; ++i) {
        const QString p = QStringLiteral("Paragraph %1 with a mistake.").arg(i);
        store->remember(p, QStringLiteral("Paragraph %1 without mistake.").arg(i));
        paras << p;
    }
    const QKDictRef other = draft(QStringLiteral("Other draft"));
    clock += 1000;
    draft(paras.join(QStringLiteral("\n\n")) + QStringLiteral("\n\nPending one"));
    open();
    ASSERT_TRUE(pumpUntil([this] { return loop().partial() == "Streamed words"; }));

    auto compare = [&](const char *step) {
        pane().placeTips();
        const PaneRuns partial = runsOf(out()->document());
        const auto tips = pane().tips();
        const NRRange stream = pane().streamRange();
        NRWindowSeam::partialRender(pane()) = false;
        w->render();
        pane().placeTips();
        EXPECT_TRUE(partial == runsOf(out()->document())) << step;
        EXPECT_EQ(pane().tips(), tips) << step;
        EXPECT_EQ(pane().streamRange().location, stream.location) << step;
        EXPECT_EQ(pane().streamRange().length, stream.length) << step;
        NRWindowSeam::partialRender(pane()) = true;
        w->render();
    };
    compare("streaming");
    auto click = [&](Qt::Key key, Qt::KeyboardModifiers mods = {}) { QTest::keyClick(src(), key, mods); };
    click(Qt::Key_Home, Qt::ControlModifier);
    click(Qt::Key_Down);
    click(Qt::Key_Down);
    type("Edited ");
    compare("a corrected paragraph edited");
    click(Qt::Key_Backspace);
    click(Qt::Key_Backspace);
    click(Qt::Key_Home);
    click(Qt::Key_Backspace);
    compare("two paragraphs joined");
    click(Qt::Key_Return);
    click(Qt::Key_Return);
    compare("split again");
    click(Qt::Key_Z, Qt::ControlModifier);
    compare("undone");
    loop().delta(NRChatPiece{loop().job(), QStringLiteral(" more")});
    click(Qt::Key_End, Qt::ControlModifier);
    type(" and more");
    compare("after a streamed piece");
    store->remember(QStringLiteral("Pending one and more"), QStringLiteral("Pending one, and more."));
    store->changed(QString());
    compare("corrected from elsewhere");
    store->setMarks(false);
    QKNotificationCenter::post(NRConfigChangedNotification, store.get());
    compare("marks off");
    w->selectDraft(id(other), true);
    compare("another draft");
}
