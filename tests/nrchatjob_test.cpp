// The check request against the scripted model server on a real event loop: the exact
// request bytes, the thinking retry, streamed pieces, every failure text, and aborting.
#include "NRChatJob.h"
#include "NROllama.h"
#include "QKJSON.h"
#include "QKWork.h"
#include "model_fixture.h"

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

QKWork *checks = nullptr; // the checking loop's own single-thread queue

// What the watcher and the completion saw of one check.
struct Seen {
    NRChatJobRef job;
    QStringList pieces;
    bool foreignPiece = false; // a piece that named another job
    bool completed = false;
    int piecesAtCompletion = -1;
};

std::shared_ptr<Seen> queueCheck(const QString &prompt, const QString &system, QKWork *queue = nullptr)
{
    auto seen = std::make_shared<Seen>();
    std::weak_ptr<Seen> weak = seen;
    seen->job = NRChatJob::ask(
        prompt, system, nullptr,
        [weak](const NRChatPiece &piece) {
            if (auto s = weak.lock()) {
                if (piece.job != s->job)
                    s->foreignPiece = true;
                s->pieces.append(piece.text);
            }
        },
        [weak](const QKJobRef &) {
            if (auto s = weak.lock()) {
                s->completed = true;
                s->piecesAtCompletion = int(s->pieces.size());
            }
        });
    (queue ? queue : checks)->add(seen->job);
    return seen;
}

std::shared_ptr<Seen> runCheck(const QString &prompt = QStringLiteral("Passage:\nme and him goes\nCorrected:"),
                               const QString &system = QStringLiteral("You are a careful copy editor."))
{
    auto seen = queueCheck(prompt, system);
    EXPECT_TRUE(pumpUntil([&] { return seen->completed; }, 30.0));
    return seen;
}

QString resultOf(const NRChatJobRef &job)
{
    const QString *r = std::any_cast<QString>(&job->result());
    return r ? *r : QString();
}

// The "think" field of a recorded chat body: none when absent.
QKValue thinkOf(const ModelRequest &r)
{
    const QKValue body = QKJSON::parse(r.body, nullptr);
    return body.dict() ? body.dict()->value(QStringLiteral("think")) : QKValue();
}

class NRChatJobTest : public ModelSettingsTest {
protected:
    static void SetUpTestSuite()
    {
        ModelSettingsTest::SetUpTestSuite();
        if (!checks)
            checks = new QKWork(1);
    }
};

TEST_F(NRChatJobTest, BodyBytes)
{
    const QString prompt = QStringLiteral("Passage:\nShe said \"hi\"\\ \t\x01 caf\u00e9 \U0001F600/\nCorrected:");
    const QByteArray escapedPrompt =
        "\"Passage:\\nShe said \\\"hi\\\"\\\\ \\t\\u0001 caf\xc3\xa9 \xf0\x9f\x98\x80/\\nCorrected:\"";
    auto withSystem = NRChatJob::ask(prompt, QStringLiteral("Be\nterse."), nullptr, {}, {});
    auto withoutSystem = NRChatJob::ask(prompt, QString(), nullptr, {}, {});

    const QByteArray head = "{\"messages\":[{\"content\":\"Be\\nterse.\",\"role\":\"system\"},{\"content\":" +
                            escapedPrompt + ",\"role\":\"user\"}],\"model\":\"qwen3:8b\",\"options\":{\"temperature\":0},\"stream\":true";
    EXPECT_EQ(withSystem->bodyWithThink(QKValue()), head + "}");
    EXPECT_EQ(withSystem->bodyWithThink(QKValue(false)), head + ",\"think\":false}");
    EXPECT_EQ(withSystem->bodyWithThink(QKValue(true)), head + ",\"think\":true}");
    EXPECT_EQ(withSystem->bodyWithThink(QKValue(QStringLiteral("high"))), head + ",\"think\":\"high\"}");

    EXPECT_EQ(withoutSystem->bodyWithThink(QKValue(), QString()),
              "{\"messages\":[{\"content\":" + escapedPrompt +
                  ",\"role\":\"user\"}],\"model\":\"\",\"options\":{\"temperature\":0},\"stream\":true}");
}

TEST_F(NRChatJobTest, RequestOnTheWireForEachLevel)
{
    struct Case {
        const char *effort;
        QKValue think; // none: the field is left out
    } cases[] = {
        {"max", QKValue(QStringLiteral("max"))},   {"high", QKValue(QStringLiteral("high"))},
        {"medium", QKValue(QStringLiteral("medium"))}, {"low", QKValue(QStringLiteral("low"))},
        {"off", QKValue(false)},                    {"default", QKValue()},
    };
    o.setKey(QStringLiteral("sk-wire"));
    for (const Case &c : cases) {
        ASSERT_TRUE(server->reset());
        o.setEffort(QString::fromLatin1(c.effort));
        auto seen = runCheck(QStringLiteral("Passage:\nx\nCorrected:"), QString());
        EXPECT_TRUE(seen->job->error().isNull()) << c.effort << seen->job->error().toStdString();

        const QList<ModelRequest> sent = server->requests();
        ASSERT_EQ(sent.size(), 1) << c.effort;
        EXPECT_EQ(sent[0].method, QStringLiteral("POST"));
        EXPECT_EQ(sent[0].path, QStringLiteral("/api/chat"));
        EXPECT_EQ(sent[0].headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));
        EXPECT_EQ(sent[0].headers.value(QStringLiteral("authorization")), QStringLiteral("Bearer sk-wire"));
        EXPECT_EQ(sent[0].body, seen->job->bodyWithThink(c.think)) << c.effort;
        EXPECT_EQ(thinkOf(sent[0]), c.think) << c.effort;
    }
}

TEST_F(NRChatJobTest, ThinkingRetry)
{
    struct Case {
        const char *name;
        const char *server;   // the server's thinking support
        const char *effort;
        QList<QKValue> sent;  // think values of the requests, in order
    } cases[] = {
        {"thinking model", "full", "high", {QKValue(QStringLiteral("high"))}},
        {"older server takes true", "bool", "medium", {QKValue(QStringLiteral("medium")), QKValue(true)}},
        {"model that cannot think", "none", "max", {QKValue(QStringLiteral("max")), QKValue(true), QKValue()}},
        {"server from before max", "levels", "max", {QKValue(QStringLiteral("max")), QKValue(true)}},
        {"server from before max, another level", "levels", "low", {QKValue(QStringLiteral("low"))}},
        {"off is always fine", "none", "off", {QKValue(false)}},
        {"default sends nothing", "none", "default", {QKValue()}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(QByteArray("{\"think\":\"") + c.server + "\"}"));
        o.setEffort(QString::fromLatin1(c.effort));
        NRChatJob::forgetThinking();
        auto seen = runCheck();
        EXPECT_TRUE(seen->job->error().isNull()) << c.name << ": " << seen->job->error().toStdString();
        EXPECT_EQ(resultOf(seen->job), QStringLiteral("Hello, world.")) << c.name;
        const QList<ModelRequest> sent = server->requests();
        ASSERT_EQ(sent.size(), c.sent.size()) << c.name;
        for (int i = 0; i < sent.size(); i++)
            EXPECT_EQ(thinkOf(sent[i]), c.sent[i]) << c.name << " request " << i;

        // The next paragraph sends the value that was taken, once.
        ASSERT_TRUE(server->control(R"({"pieces": ["Again."]})"));
        seen = runCheck();
        EXPECT_EQ(resultOf(seen->job), QStringLiteral("Again.")) << c.name;
        const QList<ModelRequest> again = server->requests().mid(sent.size());
        ASSERT_EQ(again.size(), 1) << c.name;
        EXPECT_EQ(thinkOf(again[0]), c.sent.last()) << c.name;
    }
    // Remembered per server and model: another model starts from the level again.
    NRChatJob::forgetThinking();
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->control(R"({"think": "none"})"));
    o.setEffort(QStringLiteral("max"));
    runCheck();
    EXPECT_EQ(server->requests().size(), 3);
    o.setModel(QStringLiteral("llama3.2:3b"));
    runCheck();
    EXPECT_EQ(server->requests().size(), 6);
    o.setModel(QStringLiteral("qwen3:8b"));

    // A rejection that does not mention thinking is not retried.
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->control(R"({"override": {"/api/chat": {"status": 400, "body": "{\"error\":\"invalid options\"}"}}})"));
    o.setEffort(QStringLiteral("high"));
    auto seen = runCheck();
    EXPECT_EQ(seen->job->error(), QStringLiteral("invalid options"));
    EXPECT_EQ(server->requests().size(), 1);

    // Nor is a thinking complaint under another status.
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->control(R"({"override": {"/api/chat": {"status": 500, "body": "{\"error\":\"thinking crashed\"}"}}})"));
    seen = runCheck();
    EXPECT_EQ(seen->job->error(), QStringLiteral("thinking crashed"));
    EXPECT_EQ(server->requests().size(), 1);
}

TEST_F(NRChatJobTest, PiecesArriveInOrderBeforeTheCompletion)
{
    // "line": a chunk per line; "together": all lines in one chunk; 7: lines cut across
    // chunk boundaries, multi-byte characters included.
    for (const char *packing : {"\"line\"", "\"together\"", "7"}) {
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(QByteArray(R"({"pieces": [{"thinking": "hmm"}, "He and I", "", " go to the libr\u00e4ry", {"raw": ""}, {"raw": "{not json"}, {"raw": "[1,2]"}, {"raw": "{\"message\": \"text\"}"}, " every day."], "packing": )") + packing + "}"));
        auto seen = runCheck();
        const QStringList expected = {QStringLiteral("He and I"), QStringLiteral(" go to the libr\u00e4ry"),
                                      QStringLiteral(" every day.")};
        EXPECT_EQ(seen->pieces, expected) << packing;
        EXPECT_EQ(seen->piecesAtCompletion, 3) << packing;
        EXPECT_FALSE(seen->foreignPiece);
        EXPECT_TRUE(seen->job->error().isNull()) << seen->job->error().toStdString();
        EXPECT_EQ(resultOf(seen->job), expected.join(QString())) << packing;
    }
}

TEST_F(NRChatJobTest, FailureTexts)
{
    struct Case {
        const char *name;
        const char *scenario;
        const char *error;
        int pieces; // pieces delivered before the failure
    } cases[] = {
        {"stream ends without done", R"({"end": "nodone"})", "The model stopped mid-answer", 3},
        {"connection drops", R"({"end": "break", "packing": 9})", "The model stopped mid-answer", 3},
        {"error line", R"({"end": "error", "error_text": "model runner has unexpectedly stopped"})",
         "model runner has unexpectedly stopped", 3},
        {"unknown model", R"({"models": ["llama3.2:3b"]})", "model 'qwen3:8b' not found", 0},
        {"404 without a body", R"({"override": {"/api/chat": {"status": 404, "body": ""}}})",
         "the server answered 404: no model named qwen3:8b?", 0},
        {"cut off at the length limit", R"({"done_reason": "length"})", "The answer was cut off at the model's length limit", 3},
        {"key wanted", R"({"key": "sk-right"})",
         "the server wants an API key: enter it in Edit > Preferences", 0},
        {"401 without JSON", R"({"override": {"/api/chat": {"status": 401, "body": "<h1>401</h1>", "content_type": "text/html"}}})",
         "the server wants an API key: enter it in Edit > Preferences", 0},
        {"a proxy's empty 403", R"({"override": {"/api/chat": {"status": 403, "body": ""}}})",
         "the server refused the request (403 Forbidden): a proxy in front of it may not let this computer in", 0},
        {"403 with the server's reason", R"({"override": {"/api/chat": {"status": 403, "body": "{\"error\": \"this model requires a subscription\"}"}}})",
         "this model requires a subscription", 0},
        {"cloud model on a server not signed in", R"({"models": ["qwen3:8b"], "signin": ["qwen3:8b"]})",
         "the server must be signed in to ollama.com to run qwen3:8b: run \u201collama signin\u201d on "
         "the server's computer, or open https://ollama.com/connect?name=scripted&key=c2NyaXB0ZWQ", 0},
        {"500 with HTML", R"({"override": {"/api/chat": {"status": 500, "body": "<html><body>Internal Server Error</body></html>", "content_type": "text/html"}}})",
         "the server answered 500", 0},
        {"502 with HTML", R"({"override": {"/api/chat": {"status": 502, "body": "<html>\n<head><title>502 Bad Gateway</title></head>\n</html>\n", "content_type": "text/html"}}})",
         "the server answered 502", 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(c.scenario));
        auto seen = runCheck();
        EXPECT_EQ(seen->job->error(), QString::fromUtf8(c.error)) << c.name;
        EXPECT_FALSE(seen->job->result().has_value()) << c.name;
        EXPECT_EQ(seen->pieces.size(), c.pieces) << c.name;
        EXPECT_EQ(seen->job->wasCutOff(), std::string(c.name) == "cut off at the length limit") << c.name;
    }

    // The key: sent and refused, or missing, on a server of one's own and on the hosted
    // service (which the scripted server plays behind a path naming its host).
    struct KeyCase {
        const char *name;
        bool hosted;
        const char *key;
        const char *error;
    } keyCases[] = {
        {"own server, key refused", false, "sk-wrong", "the server refused the API key: check it in Edit > Preferences"},
        {"hosted, no key", true, "",
         "the hosted service wants an API key: make one at https://ollama.com/settings/keys and enter it in Edit > Preferences"},
        {"hosted, key refused", true, "sk-wrong",
         "the hosted service refused the API key: check it in Edit > Preferences (keys are made at https://ollama.com/settings/keys)"},
        {"hosted, right key", true, "sk-right", nullptr},
    };
    for (const KeyCase &c : keyCases) {
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(c.hosted ? R"({"key": "sk-right", "profile": "hosted"})" : R"({"key": "sk-right"})"));
        o.setBase(c.hosted ? server->url() + QStringLiteral("/ollama.com") : server->url());
        o.setKey(QString::fromLatin1(c.key));
        auto seen = runCheck();
        EXPECT_EQ(seen->job->error(), c.error ? QString::fromUtf8(c.error) : QString()) << c.name;
    }
    o.setKey(QString());

    // An address that names the API rather than the server.
    ASSERT_TRUE(server->reset());
    o.setBase(server->url() + QStringLiteral("/api"));
    auto wrongPath = runCheck();
    EXPECT_EQ(wrongPath->job->error(), QStringLiteral("the address ends in \u201c/api\u201d: leave that out (%1)").arg(server->url()));
    o.setBase(server->url());

    // Settings that cannot work never reach the server.
    ASSERT_TRUE(server->reset());
    o.setModel(QString());
    auto seen = runCheck();
    EXPECT_EQ(seen->job->error(), QStringLiteral("No model chosen (Edit > Preferences)"));
    o.setBase(QString());
    seen = runCheck();
    EXPECT_EQ(seen->job->error(), QStringLiteral("No Ollama address (Edit > Preferences)"));
    EXPECT_TRUE(server->requests().isEmpty());

    o.setModel(QStringLiteral("qwen3:8b"));
    const RefusingPort nobody;
    o.setBase(QStringLiteral("127.0.0.1:%1").arg(nobody.port()));
    seen = runCheck();
    EXPECT_TRUE(seen->job->error().startsWith(QStringLiteral("cannot connect to"))) << seen->job->error().toStdString();
}

// A job behind the check on the same single-thread queue: it runs only once the worker
// has returned from the check.
bool workerReturnsWithin(double seconds)
{
    auto markerDone = std::make_shared<bool>(false);
    auto marker = QKCallJob::call([](QKCallJob &) { return std::any(); }, std::any(),
                                  [markerDone](const QKJobRef &) { *markerDone = true; });
    checks->add(marker);
    return pumpUntil([&] { return *markerDone; }, seconds);
}

TEST_F(NRChatJobTest, AbortWhileTheModelThinksSilently)
{
    ASSERT_TRUE(server->control(R"({"end": "silent", "silent_seconds": 300, "pieces": ["He and"]})"));
    auto seen = queueCheck(QStringLiteral("Passage:\nx\nCorrected:"), QString());
    // The first piece has arrived, so the worker now waits on the silent stream.
    ASSERT_TRUE(pumpUntil([&] { return !seen->pieces.isEmpty(); }, 20.0));
    const auto started = std::chrono::steady_clock::now();
    seen->job->abort();
    EXPECT_TRUE(workerReturnsWithin(10.0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The marker's completion came after any the aborted check could have posted.
    EXPECT_FALSE(seen->completed);
    EXPECT_TRUE(seen->job->error().isNull());
    EXPECT_FALSE(seen->job->result().has_value());
    seen->job->abort(); // again: harmless

    // Aborted before any answer line: the server has the request, the model says nothing.
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->control(R"({"end": "silent", "silent_seconds": 300, "pieces": []})"));
    seen = queueCheck(QStringLiteral("Passage:\ny\nCorrected:"), QString());
    ASSERT_TRUE(pumpUntil([&] { return !server->requests().isEmpty(); }, 20.0));
    seen->job->abort();
    EXPECT_TRUE(workerReturnsWithin(10.0));
    EXPECT_FALSE(seen->completed);
    EXPECT_TRUE(seen->pieces.isEmpty());
    EXPECT_TRUE(seen->job->error().isNull());

    // Aborted while the server loads the model and has sent nothing at all, not even its
    // status line: the worker is free at once, not after a time-out.
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->control(R"({"load_seconds": 300})"));
    seen = queueCheck(QStringLiteral("Passage:\nw\nCorrected:"), QString());
    ASSERT_TRUE(pumpUntil([&] { return !server->requests().isEmpty(); }, 20.0));
    seen->job->abort();
    EXPECT_TRUE(workerReturnsWithin(10.0));
    EXPECT_FALSE(seen->completed);
    EXPECT_TRUE(seen->job->error().isNull());

    // Aborted before a worker took it: it never reaches the server.
    ASSERT_TRUE(server->reset());
    auto blockerDone = std::make_shared<bool>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto blocker = QKCallJob::call(
        [release](QKCallJob &) {
            while (!release->load())
                std::this_thread::yield();
            return std::any();
        },
        std::any(), [blockerDone](const QKJobRef &) { *blockerDone = true; });
    checks->add(blocker);
    seen = queueCheck(QStringLiteral("Passage:\nz\nCorrected:"), QString());
    seen->job->abort();
    *release = true;
    ASSERT_TRUE(pumpUntil([&] { return *blockerDone; }, 10.0));
    EXPECT_TRUE(workerReturnsWithin(10.0));
    EXPECT_FALSE(seen->completed);
    EXPECT_TRUE(server->requests().isEmpty());
}

// A real server says nothing until its first answer line is ready: after loading the
// model, evaluating the prompt and serving the requests before it, one at a time. The
// check waits for that under its own bound, not the connect bound (here shortened to
// 300 ms, so that waits of seconds stand for the minutes a real server takes).
TEST_F(NRChatJobTest, WaitsForASlowServerUnderItsOwnBound)
{
    NRChatJob::setLimits(QKStreamLimits{300, 20000, 20000});
    ASSERT_TRUE(server->control(R"({"load_seconds": 1.0, "prompt_seconds": 0.4, "fixes": [["teh", "the"]]})"));
    // Three workers, as "ostrel-check --jobs 3"; the queue lives on, as the program's do.
    static QKWork *three = new QKWork(3);
    std::vector<std::shared_ptr<Seen>> all;
    for (const char *passage : {"teh one", "teh two", "teh three"})
        all.push_back(queueCheck(QStringLiteral("Passage:\n%1\nCorrected:").arg(QLatin1String(passage)), QString(), three));
    for (const auto &seen : all)
        ASSERT_TRUE(pumpUntil([&] { return seen->completed; }, 30.0));
    EXPECT_EQ(resultOf(all[0]->job), QStringLiteral("the one")) << all[0]->job->error().toStdString();
    EXPECT_EQ(resultOf(all[1]->job), QStringLiteral("the two")) << all[1]->job->error().toStdString();
    EXPECT_EQ(resultOf(all[2]->job), QStringLiteral("the three")) << all[2]->job->error().toStdString();
    EXPECT_EQ(server->maxActive(), 3) << "the three were at the server together, served one by one";

    // A server that stays silent past the bound: the check says how long it waited.
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->control(R"({"load_seconds": 300})"));
    NRChatJob::setLimits(QKStreamLimits{30000, 500, 20000});
    auto seen = runCheck();
    EXPECT_EQ(seen->job->error(), QStringLiteral("no answer from 127.0.0.1 within 500 ms"));
}

// What a real server writes is read as it means it: Go's escapes, thinking and content on
// one line, the last piece on the done line.
TEST_F(NRChatJobTest, ReadsARealServersLines)
{
    ASSERT_TRUE(server->control(R"({"pieces": ["a <b> & c", " \u2028 d"]})"));
    o.setEffort(QStringLiteral("high"));
    auto seen = runCheck();
    EXPECT_EQ(resultOf(seen->job), QStringLiteral("a <b> & c \u2028 d")) << seen->job->error().toStdString();
    EXPECT_EQ(seen->pieces, (QStringList{QStringLiteral("a <b> & c"), QStringLiteral(" \u2028 d")}));
}

} // namespace
