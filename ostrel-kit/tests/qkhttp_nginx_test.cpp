// The HTTP client against a real nginx, plain and TLS: compression, chunks, keep-alive,
// redirects, credentials across origins, streams, threads sharing the pool, TLS failures.
#include "QKHTTP.h"
#include "QKHTTPPrivate.h"
#include "QKStream.h"
#include "nginxfixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// /echo writes what it received as name=value pairs, each but the last followed by a space, so a
// test can tell a missing header ("length= ") from one that was sent. /h5 down to /h1 form a
// countdown in which the number is the count of redirects before /h0 answers. The @PLAIN2@ and
// @TLS@ marks stand where the second plain port and the TLS port have to appear.
const char *nginxLocations = R"(
    location = /204 { return 204; }
    location = /echo {
      return 200 "method=$request_method length=$http_content_length auth=$http_authorization host=$http_host\n";
    }
    location = /r301 { return 301 /echo; }
    location = /r302 { return 302 /echo; }
    location = /r303 { return 303 /echo; }
    location = /r307 { return 307 /echo; }
    location = /r308 { return 308 /echo; }
    location = /away { return 302 http://127.0.0.1:@PLAIN2@/r302; }
    location = /totls { return 302 https://localhost:@TLS@/echo; }
    location = /h0 { return 200 "arrived\n"; }
    location = /h1 { return 302 /h0; }
    location = /h2 { return 302 /h1; }
    location = /h3 { return 302 /h2; }
    location = /h4 { return 302 /h3; }
    location = /h5 { return 302 /h4; }
    location = /loop { return 302 /loop; }
)";

// One server process and one pair of served files are shared by the whole suite through static
// members. The tests only read them, which also lets several threads compare against the same text
// without a lock.
class NginxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        nginx = new NginxFixture;
        started = nginx->start(QString::fromUtf8(nginxLocations));
        QString error;
        // The flag covers both steps: nginx is up and the client has accepted the fixture's CA. If
        // either fails it ends up false, and SetUp stops each test before its body runs.
        if (started)
            started = QKHTTP::setUpWithAnchors(nginx->caPath(), &error);
        // 43 bytes repeated 200 times gives 8600 bytes, repetitive enough for gzip to shrink well.
        text = QByteArray("Some text that nginx will gladly compress. ").repeated(200);
        nginx->writeFile("text.txt", text);
        // Each line ends in a newline and holds a two-byte UTF-8 character, so the stream test
        // also notices wrong decoding or a lost line.
        for (int i = 0; i < 2000; ++i)
            lines += QByteArray("{\"n\":") + QByteArray::number(i) + ",\"s\":\"caf\xc3\xa9\"}\n";
        nginx->writeFile("lines.ndjson", lines);
    }
    static void TearDownTestSuite()
    {
        // Pooled connections lead to this server, so they are closed while it still exists.
        QKHTTP::closeIdle();
        delete nginx;
        nginx = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(started) << nginx->error().toStdString();
        // Tests check idle counts and connection identity, so none may inherit a pooled connection
        // from the test before it.
        QKHTTP::closeIdle();
    }
    static QString plain(const char *path) { return nginx->plainUrl(QLatin1String(path)); }
    static QString tls(const char *path) { return nginx->tlsUrl(QLatin1String(path)); }
    static NginxFixture *nginx;
    static bool started;
    static QByteArray text;
    static QByteArray lines;
};
NginxFixture *NginxTest::nginx = nullptr;
bool NginxTest::started = false;
QByteArray NginxTest::text;
QByteArray NginxTest::lines;

TEST_F(NginxTest, GzipChunkedKeepAliveAndBodylessAnswers)
{
    for (const QString &u : {plain("/text.txt"), tls("/text.txt")}) {
        SCOPED_TRACE(u.toStdString());
        // Drops the connection left by the plain pass; otherwise the idle count of 1 below would
        // be 2 in the TLS pass.
        QKHTTP::closeIdle();
        QString error;
        auto a = QKHTTP::get(u, &error);
        ASSERT_TRUE(a) << error.toStdString();
        EXPECT_EQ(a->status(), 200);
        // The answer keeps the headers as they came over the wire, while body() is already
        // unchunked and decompressed.
        EXPECT_EQ(a->header("content-encoding"), "gzip");
        EXPECT_EQ(a->header("transfer-encoding"), "chunked");
        EXPECT_EQ(a->body(), text);
        EXPECT_EQ(qkhttp::idleCount(), 1);
        // HEAD, 204: no body is waited for, and the connection stays in use.
        auto h = QKHTTP::request("HEAD", u, {}, QByteArray(), &error);
        ASSERT_TRUE(h) << error.toStdString();
        EXPECT_EQ(h->status(), 200);
        EXPECT_TRUE(h->body().isEmpty());
        // x-conn serves as the connection's identity: equal values mean that the request travelled
        // on the same connection as the first one.
        EXPECT_EQ(h->header("x-conn"), a->header("x-conn"));
        QString u204 = u;
        u204.replace("/text.txt", "/204");
        auto n = QKHTTP::get(u204, &error);
        ASSERT_TRUE(n) << error.toStdString();
        EXPECT_EQ(n->status(), 204);
        EXPECT_EQ(n->header("x-conn"), a->header("x-conn"));
        EXPECT_EQ(qkhttp::idleCount(), 1);
        QString missing = u;
        missing.replace("/text.txt", "/missing");
        auto m = QKHTTP::get(missing, &error);
        ASSERT_TRUE(m) << "a 404 is an answer, not a failure";
        EXPECT_EQ(m->status(), 404);
        EXPECT_EQ(m->header("x-conn"), a->header("x-conn"));
    }
}

TEST_F(NginxTest, InterimAnswersAreReadPast)
{
    // Asked to, nginx sends a real "100 Continue" before its answer; the connection then
    // carries the next request and that request's own answer.
    for (const QString &u : {plain("/echo"), tls("/echo")}) {
        SCOPED_TRACE(u.toStdString());
        QKHTTP::closeIdle();
        QString error;
        auto post = QKHTTP::request("POST", u, {{"Expect", "100-continue"}}, QByteArray("hello"), &error);
        ASSERT_TRUE(post) << error.toStdString();
        EXPECT_EQ(post->status(), 200);
        // The 5 is the size of "hello". Had the interim answer been taken for the final one, the
        // status would be 100 and this body would be left for the next request to read.
        EXPECT_TRUE(post->bodyString().startsWith("method=POST length=5 ")) << post->bodyString().toStdString();
        auto get = QKHTTP::get(u, &error);
        ASSERT_TRUE(get) << error.toStdString();
        EXPECT_TRUE(get->bodyString().startsWith("method=GET length= ")) << get->bodyString().toStdString();
        EXPECT_EQ(get->header("x-conn"), post->header("x-conn"));
    }
}

TEST_F(NginxTest, RedirectsKeepOrChangeTheMethod)
{
    // 13 bytes, the length /echo reports whenever the body is sent again after the redirect.
    const QByteArray body("{\"drafts\":[]}");
    struct Case {
        const char *path;
        const char *echo;
    } cases[] = {
        {"/r301", "method=PUT length=13"},
        {"/r302", "method=PUT length=13"},
        {"/r303", "method=GET length= "},
        {"/r307", "method=PUT length=13"},
        {"/r308", "method=PUT length=13"},
    };
    // Of these five codes, 303 alone turns the PUT into a GET and drops the body; 301 and 302 keep
    // both, just as 307 and 308 do.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        QString error;
        auto r = QKHTTP::request("PUT", plain(c.path), {}, body, &error);
        ASSERT_TRUE(r) << error.toStdString();
        EXPECT_EQ(r->status(), 200);
        EXPECT_TRUE(r->bodyString().startsWith(c.echo)) << r->bodyString().toStdString();
        EXPECT_EQ(r->url(), plain("/echo"));
    }
    QString error;
    // This pins the limit from both sides: four redirects from /h4 still arrive, while the fifth
    // needed from /h5 is refused. /loop ends through the same limit.
    auto four = QKHTTP::get(plain("/h4"), &error);
    ASSERT_TRUE(four) << error.toStdString();
    EXPECT_EQ(four->bodyString(), "arrived\n");
    EXPECT_FALSE(QKHTTP::get(plain("/h5"), &error));
    EXPECT_EQ(error, "too many redirects");
    EXPECT_FALSE(QKHTTP::get(plain("/loop"), &error));
    EXPECT_EQ(error, "too many redirects");
    // A redirect from plain to TLS goes through the handshake like any other hop.
    auto up = QKHTTP::get(plain("/totls"), &error);
    ASSERT_TRUE(up) << error.toStdString();
    EXPECT_EQ(up->url(), tls("/echo"));
}

TEST_F(NginxTest, AuthorizationStaysWithItsOrigin)
{
    const QKHeaders headers{{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
    QString error;
    auto same = QKHTTP::request("GET", plain("/r302"), headers, QByteArray(), &error);
    ASSERT_TRUE(same) << error.toStdString();
    // The space after the value belongs to the check: it shows that the value ends there.
    EXPECT_TRUE(same->bodyString().contains("auth=Bearer secret "));
    // The same host, spelt in capitals: still the caller's origin.
    const QString capitals = QStringLiteral("http://LocalHost:%1/r302").arg(nginx->plainPort);
    auto spelt = QKHTTP::request("GET", capitals, headers, QByteArray(), &error);
    ASSERT_TRUE(spelt) << error.toStdString();
    EXPECT_TRUE(spelt->bodyString().contains("auth=Bearer secret ")) << spelt->bodyString().toStdString();
    // /away sends to the second port, which redirects once more on its own port: the header
    // stays away for the rest of the chain.
    auto away = QKHTTP::request("GET", plain("/away"), headers, QByteArray(), &error);
    ASSERT_TRUE(away) << error.toStdString();
    EXPECT_EQ(away->url(), QStringLiteral("http://127.0.0.1:%1/echo").arg(nginx->plainPort2));
    // An empty value before the space means that no Authorization header reached the last hop.
    EXPECT_TRUE(away->bodyString().contains("auth= ")) << away->bodyString().toStdString();
    // The caller's spelling of the name does not matter.
    auto lower = QKHTTP::request("GET", plain("/away"), {{"authorization", "Bearer s"}},
                                 QByteArray(), &error);
    ASSERT_TRUE(lower);
    EXPECT_TRUE(lower->bodyString().contains("auth= "));
}

TEST_F(NginxTest, StreamsOverTls)
{
    for (const QString &u : {tls("/lines.ndjson"), plain("/lines.ndjson")}) {
        SCOPED_TRACE(u.toStdString());
        QString error;
        QKStreamRef s = QKHTTP::openStream(u, {}, 5000, &error);
        ASSERT_TRUE(s) << error.toStdString();
        EXPECT_EQ(s->status(), 200);
        QByteArray joined;
        // A null string marks the end, so an empty line would not stop the loop. readLine()
        // returns lines without their newline, which is put back for the comparison.
        for (QString line = s->readLine(); !line.isNull(); line = s->readLine())
            joined += line.toUtf8() + "\n";
        EXPECT_EQ(joined, lines);
        // The stream has been read to its end and is still held, yet its connection is not counted
        // as idle.
        EXPECT_EQ(qkhttp::idleCount(), 0);
    }
}

TEST_F(NginxTest, EightThreadsShareThePool)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 60; ++i) {
                // The thread number shifts the pattern, so plain and TLS requests overlap: thread
                // 0 uses TLS at i = 0, 3, 6, thread 1 at i = 2, 5, 8.
                const QString u = (i + t) % 3 == 0 ? tls("/text.txt") : plain("/text.txt");
                QString error;
                auto r = QKHTTP::get(u, &error);
                if (!r || r->body() != text)
                    ++failures;
                // True at i = 7, 27 and 47, so each thread opens three streams. Each is dropped
                // after one line with the rest unread; if its connection were pooled, a later get
                // would receive leftover lines as its answer.
                if (i % 20 == 7) {
                    QKStreamRef s = QKHTTP::openStream(plain("/lines.ndjson"), {}, 5000, &error);
                    if (!s || s->readLine() != "{\"n\":0,\"s\":\"caf\u00e9\"}")
                        ++failures;
                }
            }
        });
    }
    // The threads hold a reference to the local counter, so they must finish before it is read or
    // goes out of scope.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // With two origins in use, threads could leave more than one connection each; at most eight
    // may stay idle, and at least one shows that the pool was used.
    EXPECT_LE(qkhttp::idleCount(), 8);
    EXPECT_GE(qkhttp::idleCount(), 1);
}

TEST_F(NginxTest, TlsFailuresReachTheCaller)
{
    struct Case {
        int port;
        const char *error;
    } cases[] = {
        {nginx->otherNamePort, "localhost: the server's certificate is for another name (TLS error 56)"},
        {nginx->unknownPort,
         "localhost: the server's certificate is not from a known authority (TLS error 62)"},
    };
    // A failed handshake gives no answer object, so the caller learns the reason from the error
    // text alone, which is compared whole, host name and TLS error number included.
    for (const Case &c : cases) {
        QString error;
        EXPECT_FALSE(QKHTTP::get(QStringLiteral("https://localhost:%1/").arg(c.port), &error));
        EXPECT_EQ(error, c.error);
    }
}

} // namespace
