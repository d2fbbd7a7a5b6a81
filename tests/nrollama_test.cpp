// The model server settings: normalisation and storage (defaults and keychain), the
// button label and blocking sentence, and the model list and settings test against the
// scripted model server.
#include "Defaults.h"
#include "Keychain.h"
#include "NROllama.h"
#include "QKJSON.h"
#include "model_fixture.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

// The tests that store settings or talk to the server use this fixture; the settings object o and
// the scripted server come from its base class. The address table below needs neither and is a
// plain TEST.
class NROllamaTest : public ModelSettingsTest {};

// Gives the raw bytes of the settings file, so that a test can search for text wherever it might
// stand. The QSettings object is made only to learn the path. A file that can't be opened gives an
// empty array, which a caller must rule out before taking a missing text as proof.
QByteArray settingsFileBytes()
{
    Defaults::sync();
    QFile f(QSettings(QStringLiteral("Ostrel"), QStringLiteral("Ostrel Scrivet")).fileName());
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// White space around the address goes first, then the slashes at its end, then a scheme is put
// before an address that has none. Only exactly "ollama.com" gets https: "Ollama.com" and
// "ollama.com:443" get http like other hosts. A scheme that was typed stays as it is, capitals
// included.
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

    // A second object has seen none of the setters, so what it returns must come from the stored
    // defaults and not from the members of o.
    NROllama fresh;
    EXPECT_EQ(fresh.base(), QStringLiteral("http://gpu.lan:11434"));
    EXPECT_EQ(fresh.model(), QStringLiteral("llama3.2:3b"));
    EXPECT_EQ(fresh.effort(), QStringLiteral("low"));

    // Emptied settings are removed, not stored as empty strings.
    o.setBase(QStringLiteral(" //"));
    o.setModel(QStringLiteral(" \n "));
    EXPECT_TRUE(o.base().isNull());
    EXPECT_TRUE(o.model().isNull());
    // An invalid value means that the key is absent; a stored empty string would still be valid.
    EXPECT_FALSE(Defaults::value(QStringLiteral("OllamaURL")).isValid());
    EXPECT_FALSE(Defaults::value(QStringLiteral("OllamaModel")).isValid());

    // A missing level becomes "max" and is written back.
    Defaults::remove(QStringLiteral("OllamaEffort"));
    // Made after the removal, so that this object meets the missing level; the older o already
    // holds "low".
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
    // Levels are matched exactly: neither capitals nor a space in front are forgiven, although
    // addresses and models are trimmed. The null and the empty string go the same way as an
    // unknown word.
    for (const QString &bad : {QStringLiteral("HIGH"), QStringLiteral(" high"), QStringLiteral("none"),
                               QString(), QStringLiteral("")}) {
        // Back to a valid level before each bad one; otherwise the "max" left by the round before
        // would let a setter that ignores bad values pass.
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
    // An unreadable file gives no bytes and would pass the next check without showing anything, so
    // the file must have content first.
    EXPECT_FALSE(file.isEmpty());
    EXPECT_FALSE(file.contains("sk-secret")) << file.constData();

    // A second key replaces the item under the same service and account.
    o.setKey(QStringLiteral("sk-other"));
    EXPECT_EQ(Keychain::find(service, account), QStringLiteral("sk-other"));

    // A stored key is taken as it is, untrimmed.
    Keychain::store(service, account, QStringLiteral(" spaced "));
    // The item was written past setKey(), which trims, so a new object is needed to show how a key
    // is read from the keychain.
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
    // The level "default" adds nothing to the label; the other levels tried here follow the model
    // in brackets.
    o.setEffort(QStringLiteral("default"));
    EXPECT_EQ(o.label(), QStringLiteral("qwen3:8b"));
    o.setEffort(QStringLiteral("off"));
    EXPECT_EQ(o.label(), QStringLiteral("qwen3:8b (off)"));
    o.setEffort(QStringLiteral("high"));
    EXPECT_EQ(o.label(), QStringLiteral("qwen3:8b (high)"));
    EXPECT_TRUE(o.blocked().isNull());

    o.setModel(QString());
    EXPECT_EQ(o.label(), QStringLiteral("no model"));
    EXPECT_EQ(o.blocked(), QStringLiteral("No model chosen (Edit > Preferences)"));
    // The model is still empty here, so this also fixes the order: a missing address is reported
    // before a missing model.
    o.setBase(QString());
    EXPECT_EQ(o.blocked(), QStringLiteral("No Ollama address (Edit > Preferences)"));
    EXPECT_FALSE(o.isCloud());

    QKHeaders h = o.headers();
    // No key is set yet, and the count shows that no Authorization header is sent with an empty
    // value.
    EXPECT_EQ(h.size(), 1);
    EXPECT_EQ(h.value(QStringLiteral("Content-Type")), QStringLiteral("application/json"));
    o.setKey(QStringLiteral("k1"));
    h = o.headers();
    EXPECT_EQ(h.size(), 2);
    EXPECT_EQ(h.value(QStringLiteral("Authorization")), QStringLiteral("Bearer k1"));

    // The host name counts in whatever case, and also in the path of another host. SettingsTest
    // relies on the latter to make the local server pass for the hosted one.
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

    // A server without models is still a successful answer: the optional holds an empty list,
    // while a failure leaves it without a value.
    ASSERT_TRUE(server->control(R"({"models": []})"));
    const auto none = o.listModels(&error);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
}

// An error text in the answer's JSON wins over the status, as in "out of memory" for the 500.
// Where the text is empty or the body is not JSON, the sentence is chosen by the status: 401 asks
// for a key, 403 speaks of a proxy, and 502 just gives its number.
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
         "the server wants an API key: enter it in Edit > Preferences"},
        {"403 empty error", R"({"override": {"/api/tags": {"status": 403, "body": "{\"error\": \"\"}"}}})",
         "the server refused the request (403 Forbidden): a proxy in front of it may not let this computer in"},
        {"500 with error text", R"({"override": {"/api/tags": {"status": 500, "body": "{\"error\": \"out of memory\"}"}}})",
         "out of memory"},
        {"502 with HTML", R"({"override": {"/api/tags": {"status": 502, "body": "<html><body>Bad Gateway</body></html>", "content_type": "text/html"}}})",
         "the server answered 502"},
        {"key wanted", R"({"key": "sk-right"})", "the server wants an API key: enter it in Edit > Preferences"},
    };
    for (const Case &c : cases) {
        // Each case starts from the server's initial state, so that no override or key of the case
        // before carries over.
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(c.scenario));
        QString error;
        const auto names = o.listModels(&error);
        if (!c.error) {
            ASSERT_TRUE(names.has_value()) << c.name << ": " << error.toStdString();
            // Of the seven entries only "b:1" and "A:2" are objects whose name is a non-empty
            // string; they come back sorted, not in the order sent.
            EXPECT_EQ(*names, (QStringList{QStringLiteral("A:2"), QStringLiteral("b:1")})) << c.name;
        } else {
            EXPECT_FALSE(names.has_value()) << c.name;
            EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.name;
            // The settings test passes on the sentence of the failed listing unchanged.
            EXPECT_EQ(o.check(), QString::fromUtf8(c.error)) << c.name;
        }
    }

    // The right key opens the door.
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->control(R"({"key": "sk-right"})"));
    o.setKey(QStringLiteral("sk-right"));
    // The error pointer may be null when the caller doesn't want the reason.
    EXPECT_TRUE(o.listModels(nullptr).has_value());

    o.setBase(QString());
    QString error;
    EXPECT_FALSE(o.listModels(&error).has_value());
    EXPECT_EQ(error, QStringLiteral("no Ollama address is set"));

    // Nothing listens there: the HTTP client's own phrase comes through.
    const RefusingPort nobody;
    o.setBase(QStringLiteral("127.0.0.1:%1").arg(nobody.port()));
    EXPECT_FALSE(o.listModels(&error).has_value());
    // Only the start is compared, which leaves the rest of the client's phrase free to vary.
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot connect to"))) << error.toStdString();
}

TEST_F(NROllamaTest, SettingsTest)
{
    o.setModel(QStringLiteral("qwen3:8b"));
    // A null string means that the test passed. With no model chosen, it is enough that the server
    // answers with a list that isn't empty.
    EXPECT_TRUE(o.check().isNull());
    o.setModel(QString());
    EXPECT_TRUE(o.check().isNull());

    // Names as the server resolves them: no tag means ":latest", case does not matter.
    ASSERT_TRUE(server->control(R"({"models": ["llama3.2:latest", "Qwen3:8b", "mistral:7b"]})"));
    struct Case {
        const char *model;
        bool found;
    } cases[] = {
        {"llama3.2", true}, {"LLAMA3.2:Latest", true}, {"qwen3:8B", true}, {"mistral", false},
        {"qwen3", false},   {"llama3", false},
    };
    // "mistral" stands for "mistral:latest", which "mistral:7b" doesn't satisfy, and "llama3" is
    // no match for "llama3.2": names are compared whole, not by their beginning.
    for (const Case &c : cases) {
        o.setModel(QString::fromLatin1(c.model));
        // One arg() fills both places marked %1, with the name as it was typed and no tag added.
        const QString expected = c.found ? QString()
            : QStringLiteral("the server answers, but has no model named %1 (ollama pull %1)").arg(QLatin1String(c.model));
        EXPECT_EQ(o.check(), expected) << c.model;
    }
    ASSERT_TRUE(server->reset());

    // An address that names the API rather than the server.
    o.setBase(server->url() + QStringLiteral("/api/"));
    o.setModel(QStringLiteral("qwen3:8b"));
    // The slash typed at the end is already gone when the ending is tested, and the address
    // suggested is the one without "/api".
    EXPECT_EQ(o.check(), QStringLiteral("the address ends in \u201c/api\u201d: leave that out (%1)").arg(server->url()));

    // The hosted service lists its models to anyone: the key is tested with a chat, which
    // also tells whether it serves the model. The scripted server stands in for it behind a
    // path that names the hosted host.
    ASSERT_TRUE(server->control(R"({"profile": "hosted", "key": "sk-right", "models": ["gpt-oss:120b"]})"));
    o.setBase(server->url() + QStringLiteral("/ollama.com"));
    // If the address didn't count as hosted, the key cases below would test the ordinary path
    // instead.
    ASSERT_TRUE(o.isCloud());
    o.setModel(QStringLiteral("gpt-oss:120b"));
    struct KeyCase {
        const char *key;
        const char *error;
    } keys[] = {
        {"", "the hosted service wants an API key: make one at https://ollama.com/settings/keys and enter it in Edit > Preferences"},
        {"sk-wrong", "the hosted service refused the API key: check it in Edit > Preferences (keys are made at https://ollama.com/settings/keys)"},
        {"sk-right", nullptr},
    };
    // The right key comes last because the requests examined afterwards are the final two, those
    // of a check that got through.
    for (const KeyCase &k : keys) {
        o.setKey(QString::fromLatin1(k.key));
        EXPECT_EQ(o.check(), k.error ? QString::fromUtf8(k.error) : QString()) << k.key;
    }
    const QList<ModelRequest> asked = server->requests();
    ASSERT_GE(asked.size(), 2);
    // The list is asked for first and the chat after it, both below the path of the address.
    EXPECT_EQ(asked[asked.size() - 2].path, QStringLiteral("/ollama.com/api/tags"));
    EXPECT_EQ(asked.last().path, QStringLiteral("/ollama.com/api/chat"));
    // The chat asks for a single token, enough to learn whether key and model are accepted.
    EXPECT_EQ(QKJSON::parse(asked.last().body, nullptr).dict()->qkDict(QStringLiteral("options"))->qkLong(QStringLiteral("num_predict")), 1);
    o.setModel(QStringLiteral("gpt-oss:20b"));
    // This is not the "has no model named" sentence used for other servers: for the hosted service
    // the chat decides, not the list.
    EXPECT_EQ(o.check(), QStringLiteral("model 'gpt-oss:20b' not found"));

    ASSERT_TRUE(server->control(R"({"models": []})"));
    // An empty list, a success for listModels(), is a failure here, and it is reported as such
    // rather than as the chosen model missing.
    EXPECT_EQ(o.check(), QStringLiteral("the server has no models"));
}

} // namespace
