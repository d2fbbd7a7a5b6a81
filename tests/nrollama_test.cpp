// The model server settings: normalisation and storage (defaults and keychain), the
// button label and blocking sentence, and the model list and settings test against the
// scripted model server.
#include "Defaults.h"
#include "Keychain.h"
#include "NROllama.h"
#include "model_fixture.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

class NROllamaTest : public ModelSettingsTest {};

QByteArray settingsFileBytes()
{
    Defaults::sync();
    QFile f(QSettings(QStringLiteral("Ostrel"), QStringLiteral("Ostrel Scrivet")).fileName());
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

TEST(NROllamaSettings, AddressNormalisation)
{
    struct Case {
        const char *typed;
        const char *stored; // nullptr: cleared
    } cases[] = {
        {"  192.168.1.20:11434//  ", "http://192.168.1.20:11434"},
        {"\n\tlocalhost:11434/\n", "http://localhost:11434"},
        {"ollama.com", "https://ollama.com"},
        {"ollama.com/", "https://ollama.com"},
        {"Ollama.com", "http://Ollama.com"},
        {"ollama.com:443", "http://ollama.com:443"},
        {"https://gpu.lan:11434/", "https://gpu.lan:11434"},
        {"HTTP://Gpu.Lan", "HTTP://Gpu.Lan"},
        {"http://gpu.lan/ollama///", "http://gpu.lan/ollama"},
        {"///", nullptr},
        {"   ", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        const QString got = NROllama::normaliseBase(QString::fromUtf8(c.typed));
        if (c.stored)
            EXPECT_EQ(got, QString::fromUtf8(c.stored)) << c.typed;
        else
            EXPECT_TRUE(got.isNull()) << c.typed;
    }
}

TEST_F(NROllamaTest, SettingsAreStoredInTheDefaultsAndReadBack)
{
    o.setBase(QStringLiteral("  gpu.lan:11434// "));
    o.setModel(QStringLiteral(" \tllama3.2:3b\n"));
    o.setEffort(QStringLiteral("low"));
    EXPECT_EQ(Defaults::string(QStringLiteral("OllamaURL")), QStringLiteral("http://gpu.lan:11434"));
    EXPECT_EQ(Defaults::string(QStringLiteral("OllamaModel")), QStringLiteral("llama3.2:3b"));
    EXPECT_EQ(Defaults::string(QStringLiteral("OllamaEffort")), QStringLiteral("low"));

    NROllama fresh;
    EXPECT_EQ(fresh.base(), QStringLiteral("http://gpu.lan:11434"));
    EXPECT_EQ(fresh.model(), QStringLiteral("llama3.2:3b"));
    EXPECT_EQ(fresh.effort(), QStringLiteral("low"));

    // Emptied settings are removed, not stored as empty strings.
    o.setBase(QStringLiteral(" //"));
    o.setModel(QStringLiteral(" \n "));
    EXPECT_TRUE(o.base().isNull());
    EXPECT_TRUE(o.model().isNull());
    EXPECT_FALSE(Defaults::value(QStringLiteral("OllamaURL")).isValid());
    EXPECT_FALSE(Defaults::value(QStringLiteral("OllamaModel")).isValid());

    // A missing level becomes "max" and is written back.
    Defaults::remove(QStringLiteral("OllamaEffort"));
    NROllama again;
    EXPECT_EQ(again.effort(), QStringLiteral("max"));
    EXPECT_EQ(Defaults::string(QStringLiteral("OllamaEffort")), QStringLiteral("max"));
}

TEST_F(NROllamaTest, LevelsOutsideTheTableBecomeMax)
{
    for (const NREffort &row : NREfforts) {
        o.setEffort(QString::fromLatin1(row.value));
        EXPECT_EQ(o.effort(), QString::fromLatin1(row.value));
    }
    for (const QString &bad : {QStringLiteral("HIGH"), QStringLiteral(" high"), QStringLiteral("none"),
                               QString(), QStringLiteral("")}) {
        o.setEffort(QStringLiteral("low"));
        o.setEffort(bad);
        EXPECT_EQ(o.effort(), QStringLiteral("max")) << bad.toStdString();
        EXPECT_EQ(Defaults::string(QStringLiteral("OllamaEffort")), QStringLiteral("max"));
    }
}

TEST_F(NROllamaTest, TheKeyLivesInTheKeychainOnly)
{
    const QString service = QStringLiteral("Ostrel Scrivet"), account = QStringLiteral("ollama key");
    o.setKey(QStringLiteral("  sk-secret-4711 \n"));
    EXPECT_EQ(o.key(), QStringLiteral("sk-secret-4711"));
    EXPECT_EQ(Keychain::find(service, account), QStringLiteral("sk-secret-4711"));
    const QByteArray file = settingsFileBytes();
    EXPECT_FALSE(file.isEmpty());
    EXPECT_FALSE(file.contains("sk-secret")) << file.constData();

    o.setKey(QStringLiteral("sk-other"));
    EXPECT_EQ(Keychain::find(service, account), QStringLiteral("sk-other"));

    // A stored key is taken as it is, untrimmed.
    Keychain::store(service, account, QStringLiteral(" spaced "));
    NROllama fresh;
    EXPECT_EQ(fresh.key(), QStringLiteral(" spaced "));

    // A key of spaces deletes the item.
    o.setKey(QStringLiteral("   "));
    EXPECT_TRUE(o.key().isNull());
    EXPECT_TRUE(Keychain::find(service, account).isNull());
    NROllama none;
    EXPECT_TRUE(none.key().isNull());
}

TEST_F(NROllamaTest, LabelBlockedHeadersAndCloud)
{
    o.setModel(QStringLiteral("qwen3:8b"));
    o.setEffort(QStringLiteral("default"));
    EXPECT_EQ(o.label(), QStringLiteral("qwen3:8b"));
    o.setEffort(QStringLiteral("off"));
    EXPECT_EQ(o.label(), QStringLiteral("qwen3:8b (off)"));
    o.setEffort(QStringLiteral("high"));
    EXPECT_EQ(o.label(), QStringLiteral("qwen3:8b (high)"));
    EXPECT_TRUE(o.blocked().isNull());

    o.setModel(QString());
    EXPECT_EQ(o.label(), QStringLiteral("no model"));
    EXPECT_EQ(o.blocked(), QStringLiteral("No model chosen (Ostrel Scrivet > Preferences)"));
    o.setBase(QString());
    EXPECT_EQ(o.blocked(), QStringLiteral("No Ollama address (Ostrel Scrivet > Preferences)"));
    EXPECT_FALSE(o.isCloud());

    QKHeaders h = o.headers();
    EXPECT_EQ(h.size(), 1);
    EXPECT_EQ(h.value(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
    o.setKey(QStringLiteral("k1"));
    h = o.headers();
    EXPECT_EQ(h.size(), 2);
    EXPECT_EQ(h.value(QStringLiteral("Authorization")), QStringLiteral("Bearer k1"));

    for (const char *b : {"ollama.com", "https://OLLAMA.COM/", "Ollama.com", "http://x/ollama.com"}) {
        o.setBase(QString::fromLatin1(b));
        EXPECT_TRUE(o.isCloud()) << b;
    }
    o.setBase(QStringLiteral("http://ollama.lan"));
    EXPECT_FALSE(o.isCloud());
}

TEST_F(NROllamaTest, ListsTheServersModelsSortedRegardlessOfCase)
{
    o.setKey(QStringLiteral("sk-1"));
    QString error;
    const auto names = o.listModels(&error);
    ASSERT_TRUE(names.has_value()) << error.toStdString();
    EXPECT_EQ(*names, (QStringList{QStringLiteral("Gemma3:12b"), QStringLiteral("llama3.2:3b"),
                                   QStringLiteral("qwen3:8b")}));

    const QList<ModelRequest> seen = server->requests();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].method, QStringLiteral("GET"));
    EXPECT_EQ(seen[0].path, QStringLiteral("/api/tags"));
    EXPECT_FALSE(seen[0].hasBody);
    EXPECT_EQ(seen[0].headers.value(QStringLiteral("authorization")), QStringLiteral("Bearer sk-1"));
    EXPECT_EQ(seen[0].headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));

    ASSERT_TRUE(server->control(R"({"models": []})"));
    const auto none = o.listModels(&error);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
}

TEST_F(NROllamaTest, ListFailures)
{
    struct Case {
        const char *name;
        const char *scenario;
        const char *error;
    } cases[] = {
        {"odd entries skipped",
         R"({"override": {"/api/tags": {"status": 200, "body": "{\"models\": [{\"name\": \"b:1\"}, {\"model\": \"x\"}, {\"name\": \"\"}, 7, \"c\", {\"name\": \"A:2\"}, {\"name\": 5}]}"}}})",
         nullptr},
        {"not JSON", R"({"override": {"/api/tags": {"status": 200, "body": "<html>hi</html>", "content_type": "text/html"}}})",
         "the answer is not Ollama's list of models"},
        {"not an object", R"({"override": {"/api/tags": {"status": 200, "body": "[]"}}})",
         "the answer is not Ollama's list of models"},
        {"models not an array", R"({"override": {"/api/tags": {"status": 200, "body": "{\"models\": {}}"}}})",
         "the answer is not Ollama's list of models"},
        {"401 without JSON", R"({"override": {"/api/tags": {"status": 401, "body": "Unauthorized", "content_type": "text/plain"}}})",
         "the server wants an API key"},
        {"403 empty error", R"({"override": {"/api/tags": {"status": 403, "body": "{\"error\": \"\"}"}}})",
         "the server wants an API key"},
        {"500 with error text", R"({"override": {"/api/tags": {"status": 500, "body": "{\"error\": \"out of memory\"}"}}})",
         "out of memory"},
        {"502 with HTML", R"({"override": {"/api/tags": {"status": 502, "body": "<html><body>Bad Gateway</body></html>", "content_type": "text/html"}}})",
         "the server answered 502"},
        {"key wanted", R"({"key": "sk-right"})", "unauthorized"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(c.scenario));
        QString error;
        const auto names = o.listModels(&error);
        if (!c.error) {
            ASSERT_TRUE(names.has_value()) << c.name << ": " << error.toStdString();
            EXPECT_EQ(*names, (QStringList{QStringLiteral("A:2"), QStringLiteral("b:1")})) << c.name;
        } else {
            EXPECT_FALSE(names.has_value()) << c.name;
            EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.name;
            EXPECT_EQ(o.check(), QString::fromUtf8(c.error)) << c.name;
        }
    }

    // The right key opens the door.
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->control(R"({"key": "sk-right"})"));
    o.setKey(QStringLiteral("sk-right"));
    EXPECT_TRUE(o.listModels(nullptr).has_value());

    o.setBase(QString());
    QString error;
    EXPECT_FALSE(o.listModels(&error).has_value());
    EXPECT_EQ(error, QStringLiteral("no Ollama address is set"));

    // Nothing listens there: the HTTP client's own phrase comes through.
    const RefusingPort nobody;
    o.setBase(QStringLiteral("127.0.0.1:%1").arg(nobody.port()));
    EXPECT_FALSE(o.listModels(&error).has_value());
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot connect to"))) << error.toStdString();
}

TEST_F(NROllamaTest, SettingsTest)
{
    o.setModel(QStringLiteral("qwen3:8b"));
    EXPECT_TRUE(o.check().isNull());
    o.setModel(QString());
    EXPECT_TRUE(o.check().isNull());

    o.setModel(QStringLiteral("Qwen3:8b"));
    EXPECT_EQ(o.check(), QStringLiteral("the server answers, but has no model named Qwen3:8b (ollama pull Qwen3:8b)"));

    // The hosted service may serve models it does not list. The scripted server stands
    // in for it behind a path that names the hosted host.
    o.setBase(server->url() + QStringLiteral("/ollama.com"));
    ASSERT_TRUE(o.isCloud());
    o.setModel(QStringLiteral("gpt-oss:120b"));
    EXPECT_TRUE(o.check().isNull());
    EXPECT_EQ(server->requests().last().path, QStringLiteral("/ollama.com/api/tags"));

    ASSERT_TRUE(server->control(R"({"models": []})"));
    EXPECT_EQ(o.check(), QStringLiteral("the server has no models"));
}

} // namespace
