// The desk daemon client: address normalisation and its default, the token in the
// keychain, authenticated requests, the check against the scripted daemon, and readers
// on other threads while the settings change.
#include "Defaults.h"
#include "Keychain.h"
#include "NRIxo.h"
#include "desk_control.h"
#include "testsupport.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

QString S(const char *s) { return QString::fromUtf8(s); }
// This pair has to match the one the client stores its token under: SetUp deletes the item by it
// and the keychain tests look it up by it.
const QString SERVICE = S("Ostrel Scrivet");
const QString ACCOUNT = S("ixo token");

// One daemon process serves the whole suite, since starting it for each test would be slow; SetUp
// puts its state, the stored address and the token back, so the order of tests does not matter.
class IxoTest : public ::testing::Test {
protected:
    static ChildProcess *daemon;
    static int port;

    static void SetUpTestSuite()
    {
        // Has to come before any keychain call, the one in SetUp included, so that the tests work
        // on a store in memory.
        Keychain::useMemoryBackend();
        daemon = new ChildProcess();
        port = startPythonPeer(*daemon, S("desk_daemon.py"), {});
    }
    static void TearDownTestSuite()
    {
        delete daemon;
        daemon = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure here also skips the test body, so no test talks to a daemon that did not
        // start; port is -1 until one does.
        ASSERT_GT(port, 0);
        deskControl(port, R"({"op":"reset"})");
        // With a null token the daemon answers without authorization, which the first passing
        // check in CheckSaysWhatIsWrong relies on.
        deskControl(port, R"({"op":"token","token":null})");
        Defaults::remove(S("IxoURL"));
        Keychain::remove(SERVICE, ACCOUNT);
    }
    QString address() const { return S("127.0.0.1:%1").arg(port); }
};

ChildProcess *IxoTest::daemon = nullptr;
int IxoTest::port = -1;

TEST_F(IxoTest, AddressesAreNormalised)
{
    const struct {
        const char *typed;
        const char *base; // nullptr: none
    } cases[] = {
        {"desk.lan:7777", "http://desk.lan:7777"},
        {"  http://desk.lan:7777///  \n", "http://desk.lan:7777"},
        {"https://desk.lan/", "https://desk.lan"},
        {"ftp://x/a/b", "ftp://x/a/b"},
        {"desk/a://b/", "desk/a://b"},
        {"   ", nullptr},
        {"///", nullptr},
        {"", nullptr},
    };
    // The same client takes every case in turn, so the blank ones, coming after valid ones, also
    // show that an address already set is cleared and its default removed.
    NRIxo ixo(true);
    for (const auto &c : cases) {
        ixo.setBase(S(c.typed));
        // Null is compared on its own because QString's == holds a null and an empty string equal,
        // so the next line could not tell them apart.
        EXPECT_EQ(ixo.base().isNull(), c.base == nullptr) << c.typed;
        EXPECT_EQ(ixo.base(), c.base ? S(c.base) : QString()) << c.typed;
        EXPECT_EQ(Defaults::value(S("IxoURL")).isValid(), c.base != nullptr) << c.typed;
        if (c.base) {
            EXPECT_EQ(Defaults::string(S("IxoURL")), S(c.base));
        }
    }
    ixo.setBase(QString());
    EXPECT_TRUE(ixo.base().isNull());
    // A stored value is normalised and written back when the client is made.
    Defaults::setString(S("IxoURL"), S(" host:1// "));
    NRIxo again(true);
    EXPECT_EQ(again.base(), S("http://host:1"));
    EXPECT_EQ(Defaults::string(S("IxoURL")), S("http://host:1"));
    // A client that is not persistent touches no default.
    NRIxo quiet(false);
    quiet.setBase(S("other:2"));
    // Still the address the client before it wrote back, not other:2.
    EXPECT_EQ(Defaults::string(S("IxoURL")), S("http://host:1"));
}

TEST_F(IxoTest, TokenLivesInTheKeychain)
{
    NRIxo ixo(true);
    EXPECT_TRUE(ixo.token().isNull());
    EXPECT_TRUE(ixo.headers().isEmpty());
    ixo.setToken(S("  s3cret \n"));
    EXPECT_EQ(ixo.token(), S("s3cret"));
    EXPECT_EQ(Keychain::find(SERVICE, ACCOUNT), S("s3cret"));
    EXPECT_EQ(ixo.headers(), (QKHeaders{{S("Authorization"), S("Bearer s3cret")}}));
    EXPECT_FALSE(Defaults::value(S("IxoURL")).toString().contains(S("s3cret")));
    ixo.setToken(S("other"));
    EXPECT_EQ(Keychain::find(SERVICE, ACCOUNT), S("other"));
    // A new client has only the keychain to take the token from, so this shows it was stored and
    // not just held in memory.
    EXPECT_EQ(NRIxo(true).token(), S("other"));
    // A token that is blank after trimming deletes the item instead of storing an empty one.
    ixo.setToken(S("  "));
    EXPECT_TRUE(ixo.token().isNull());
    EXPECT_TRUE(Keychain::find(SERVICE, ACCOUNT).isNull());
    EXPECT_TRUE(NRIxo(true).token().isNull());
}

TEST_F(IxoTest, CheckSaysWhatIsWrong)
{
    NRIxo ixo(false);
    // check() gives null when all is well and otherwise the reason as text.
    EXPECT_EQ(ixo.check(), S("no ixo address is set"));
    QString error;
    EXPECT_FALSE(ixo.get(S("/v1/auth"), &error));
    EXPECT_EQ(error, S("no ixo address is set"));
    // Cleared so that the text left by get() cannot pass for the one put() should set.
    error.clear();
    EXPECT_FALSE(ixo.put(S("/x"), "{}", {}, &error));
    EXPECT_EQ(error, S("no ixo address is set"));

    ixo.setBase(address());
    EXPECT_TRUE(ixo.check().isNull());

    // From here the daemon demands a token: none sent, a wrong one and the right one give three
    // different results.
    deskControl(port, R"({"op":"token","token":"right"})");
    EXPECT_EQ(ixo.check(), S("the daemon wants a token"));
    ixo.setToken(S("wrong"));
    EXPECT_EQ(ixo.check(), S("the daemon does not take this token"));
    ixo.setToken(S("right"));
    EXPECT_TRUE(ixo.check().isNull());
    QList<QKDictRef> asks = deskRequests(port, S("GET"), S("/v1/auth"));
    EXPECT_TRUE(asks.last()->qkBool(S("auth")));

    deskControl(port, R"({"op":"fault","kind":"status","status":404,"path":"/v1/auth"})");
    EXPECT_EQ(ixo.check(), S("the address answered 404, which is not an ixo daemon"));

    // Nothing listening: the HTTP client's own reason comes through.
    const RefusingPort nobody;
    ixo.setBase(S("127.0.0.1:%1").arg(nobody.port()));
    const QString down = ixo.check();
    EXPECT_FALSE(down.isEmpty());
    // The other reasons start in lower case too, so this one reads the same wherever they are
    // shown.
    EXPECT_TRUE(down[0].isLower()) << down.toStdString();
}

TEST_F(IxoTest, RequestsReachTheDaemon)
{
    NRIxo ixo(false);
    ixo.setBase(address());
    QString error;
    QKResponseRef r = ixo.get(S("/v1/apps/nerith/data/drafts.json"), &error);
    ASSERT_TRUE(r) << error.toStdString();
    // An HTTP error status is still a response: the reference is set, and only a request that got
    // no answer returns none.
    EXPECT_EQ(r->status(), 404);
    r = ixo.put(S("/v1/apps/nerith/data/drafts.json"), R"({"drafts":[]})",
                {{S("X-Ixo-Seq"), S("7")}, {S("X-Ixo-Client"), S("00112233445566ff")}}, &error);
    ASSERT_TRUE(r) << error.toStdString();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(QKJSON::parse(r->body()).dict()->qkString(S("status")), S("ok"));
    r = ixo.get(S("/v1/apps/nerith/data/drafts.json"), &error);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 200);
    QList<QKDictRef> puts = deskRequests(port, S("PUT"));
    // Exactly one, because SetUp reset the daemon before this test.
    ASSERT_EQ(puts.size(), 1);
    EXPECT_EQ(puts[0]->qkLong(S("seq")), 7);
    EXPECT_EQ(puts[0]->qkString(S("client")), S("00112233445566ff"));
}

// A one-shot server that keeps the request head it was sent.
QByteArray captureOneRequest(int listener)
{
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        return {};
    QByteArray in;
    char buf[4096];
    // The head may come in several pieces, so reading goes on until the blank line that ends it;
    // body bytes that came along are cut off on return.
    while (!in.contains("\r\n\r\n")) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, n);
    }
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    // MSG_NOSIGNAL turns a connection the client has already closed into an error return; without
    // it SIGPIPE would end the whole test process.
    send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
    close(fd);
    return in.left(in.indexOf("\r\n\r\n"));
}

TEST_F(IxoTest, PutIsAlwaysJson)
{
    // The zeroed address leaves the port at 0, so the system picks a free one at bind and
    // getsockname reads it back for the client.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    // Listening starts before the thread does, so a client that connects before accept runs is
    // queued and not refused.
    ASSERT_EQ(listen(listener, 4), 0);

    QByteArray head;
    std::thread server([&] { head = captureOneRequest(listener); });
    NRIxo ixo(false);
    ixo.setBase(S("127.0.0.1:%1").arg(ntohs(a.sin_port)));
    ixo.setToken(S("tok"));
    QString error;
    // The caller's content type differs in both case and value, so it must be replaced, not sent
    // beside the client's own.
    QKResponseRef r = ixo.put(S("/p"), "{}", {{S("content-type"), S("text/plain")}, {S("X-Ixo-Seq"), S("3")}}, &error);
    // head is written on the server thread and may be read only after this join.
    server.join();
    close(listener);
    ASSERT_TRUE(r) << error.toStdString();
    // Lists, so that a header sent twice shows up as two entries and fails the comparison.
    QStringList types, auths;
    for (const QByteArray &line : head.split('\n')) {
        const QString l = QString::fromUtf8(line).trimmed();
        if (l.startsWith(S("content-type:"), Qt::CaseInsensitive))
            types << l.mid(13).trimmed();
        if (l.startsWith(S("authorization:"), Qt::CaseInsensitive))
            auths << l.mid(14).trimmed();
    }
    EXPECT_TRUE(head.startsWith("PUT /p HTTP/1.1")) << head.constData();
    EXPECT_EQ(types, QStringList{S("application/json")}) << head.constData();
    EXPECT_EQ(auths, QStringList{S("Bearer tok")});
    EXPECT_TRUE(head.contains("X-Ixo-Seq: 3"));
}

TEST_F(IxoTest, ReadersOnOtherThreadsSeeWholeValues)
{
    NRIxo ixo(false);
    // The values of each pair differ in length and text, so a mix of old and new would match
    // neither.
    const QString bases[] = {S("http://a.example:1"), S("http://bb.example:22")};
    const QString tokens[] = {S("t1"), S("token-two")};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                const QString b = ixo.base();
                const QKHeaders h = ixo.headers();
                // Null is allowed because readers may run before the first address is set. Base
                // and headers are fetched by separate calls and may belong to different rounds, so
                // each is judged alone.
                if (!b.isNull() && b != bases[0] && b != bases[1])
                    ++bad;
                const QString auth = h.value(S("Authorization"));
                if (!auth.isNull() && auth != S("Bearer t1") && auth != S("Bearer token-two"))
                    ++bad;
            }
        });
    // The address changes on every pass and the token on every second one, so passes 0 to 3 go
    // through all four pairs.
    for (int i = 0; i < 20000; ++i) {
        ixo.setBase(bases[i % 2]);
        ixo.setToken(tokens[(i / 2) % 2]);
    }
    // The readers loop until they see this, so it has to precede the joins.
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
}

} // namespace
