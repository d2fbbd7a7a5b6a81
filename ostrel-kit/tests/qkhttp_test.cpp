// The HTTP client against a scripted peer (ostrel-kit/tests/peers/http_peer.py) for the answers a
// well-behaved server never gives (the real nginx is in qkhttp_nginx_test.cpp).
#include "QKClock.h"
#include "QKHTTP.h"
#include "QKHTTPPrivate.h"
#include "QKStream.h"
#include "nginxfixture.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// --- requests as written on the wire ----------------------------------------------------

struct TargetCase {
    // Labels the row in a failure report. The fields from host on are compared only when ok is
    // true, so rows for refused URLs leave them null or zero.
    const char *name;
    const char *url;
    bool ok;
    const char *host;
    int port;
    const char *path;
    const char *hostLine;
};

// Each accepted URL is followed through both steps: parseTarget fills the QKTarget, and buildHead
// writes the first two lines from it. A mistake in splitting the URL therefore shows up in the
// fields as well as in the request line or the Host line.
TEST(QKHTTPTarget, ParsesUrlsAndWritesTheHead)
{
    // Two of the refused ports are picked to look like 80 once truncated: 65616 is 65536 + 80, and
    // 4294967376 is 4294967296 + 80. A parser that narrows the number before checking its range
    // would accept them. The Host line carries the port only when it differs from the scheme's
    // default, which is why https on 80 names it and http on 80 does not.
    const TargetCase cases[] = {
        {"query and fragment", "http://h:8080/x?y=1#frag", true, "h", 8080, "/x?y=1", "Host: h:8080"},
        {"https without path", "https://example.org", true, "example.org", 443, "/", "Host: example.org"},
        {"query right after host", "http://h?q", true, "h", 80, "/?q", "Host: h"},
        {"fragment right after host", "http://h#f", true, "h", 80, "/", "Host: h"},
        {"explicit default port", "http://h:80/a", true, "h", 80, "/a", "Host: h"},
        {"https on 80 names the port", "https://h:80/", true, "h", 80, "/", "Host: h:80"},
        {"upper-case scheme", "HTTP://h/p%20q", true, "h", 80, "/p%20q", "Host: h"},
        {"no scheme separator", "localhost:8080/x", false, nullptr, 0, nullptr, nullptr},
        {"other scheme", "ftp://h/x", false, nullptr, 0, nullptr, nullptr},
        {"empty host", "http:///x", false, nullptr, 0, nullptr, nullptr},
        {"port zero", "http://h:0/", false, nullptr, 0, nullptr, nullptr},
        {"port not a number", "http://h:x/", false, nullptr, 0, nullptr, nullptr},
        {"port past 65535", "http://h:65616/", false, nullptr, 0, nullptr, nullptr},
        {"port wrapping to 80 in 32 bits", "http://h:4294967376/", false, nullptr, 0, nullptr, nullptr},
        {"highest port", "http://h:65535", true, "h", 65535, "/", "Host: h:65535"},
        {"line break in path", "http://h/a\r\nX-Evil: 1", false, nullptr, 0, nullptr, nullptr},
    };
    for (const TargetCase &c : cases) {
        SCOPED_TRACE(c.name);
        QKTarget t{};
        // An ASSERT leaves the whole test, so a wrong verdict on one row keeps the later rows from
        // running.
        ASSERT_EQ(qkhttp::parseTarget(QString::fromUtf8(c.url), &t), c.ok);
        if (!c.ok)
            continue;
        EXPECT_STREQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        const QByteArray head = qkhttp::buildHead("GET", t, {}, QByteArray(), false);
        // Splitting at the line feed leaves the carriage return on each piece, hence the "\r" at
        // the end of both expected lines. value() gives an empty array for a missing line instead
        // of reading out of range.
        const QList<QByteArray> lines = head.split('\n');
        EXPECT_EQ(lines.value(0), QByteArray("GET ") + c.path + " HTTP/1.1\r");
        EXPECT_EQ(lines.value(1), QByteArray(c.hostLine) + "\r");
    }
    // Here a host of 256 characters has to be refused, though the URL is otherwise well formed.
    const QString over = QStringLiteral("http://") + QString(256, QLatin1Char('a')) + "/";
    QKTarget t{};
    EXPECT_FALSE(qkhttp::parseTarget(over, &t));
}

TEST(QKHTTPTarget, HeadLinesInOrder)
{
    QKTarget t{};
    ASSERT_TRUE(qkhttp::parseTarget("http://h:81/p", &t));
    // Given in this order but expected the other way round: the caller's headers are written
    // sorted by name, after the lines the client adds itself.
    QKHeaders headers{{"X-Ixo-Seq", "7"}, {"Authorization", "Bearer k"}};
    const QByteArray ua = QKHTTP::userAgent().toUtf8();
    // QByteArray("") is empty but not null, and that difference decides the length line: an empty
    // body sends Content-Length: 0, while the null QByteArray() further down sends none.
    EXPECT_EQ(qkhttp::buildHead("PUT", t, headers, QByteArray(""), false),
              "PUT /p HTTP/1.1\r\nHost: h:81\r\nUser-Agent: " + ua
                  + "\r\nAccept-Encoding: gzip\r\nContent-Length: 0\r\n"
                    "Authorization: Bearer k\r\nX-Ixo-Seq: 7\r\n\r\n");
    // A stream never asks for gzip; a request without a body has no length line.
    EXPECT_EQ(qkhttp::buildHead("GET", t, {}, QByteArray(), true),
              "GET /p HTTP/1.1\r\nHost: h:81\r\nUser-Agent: " + ua + "\r\n\r\n");
    // OSTREL_APP_VERSION is joined to its neighbours by literal concatenation, so it has to be
    // defined as a quoted string or this line does not compile.
    EXPECT_EQ(QKHTTP::userAgent(), "OstrelScrivet/" OSTREL_APP_VERSION " (Macintosh; Intel Mac OS X 10.4)");
}

// Gzip of `size` bytes of one repeated byte, made without holding the plain data.
QByteArray gzipOfRepeated(qsizetype size, char byte)
{
    z_stream zs{};
    // Window bits of 31 are 15 for the largest window plus 16 to ask zlib for a gzip header and
    // trailer instead of its own format.
    deflateInit2(&zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // One block of 1 MiB is fed again and again, so 65 MiB of input take 65 passes and never more
    // than this block of plain data.
    const QByteArray block(1 << 20, byte);
    QByteArray out;
    char buf[65536];
    // The condition lets a size of 0 through once, which is needed to write a complete gzip member
    // with nothing in it. The loop really ends at the break below, after the pass that brings left
    // to 0.
    for (qsizetype left = size; left >= 0;) {
        const qsizetype n = left < block.size() ? left : block.size();
        left -= n;
        // next_in is not a pointer to const in zlib's default declaration, but deflate only reads
        // from it, so the shared block stays unchanged between passes.
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(block.constData()));
        zs.avail_in = uInt(n);
        // Z_FINISH has to come with the last bytes: without it zlib holds back pending output and
        // the gzip trailer is never written.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled buffer means that more output may be waiting, so deflate is called
        // again with fresh room until it leaves some unused.
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, qsizetype(sizeof buf - zs.avail_out));
        } while (zs.avail_out == 0);
        if (left == 0)
            break;
    }
    deflateEnd(&zs);
    return out;
}

TEST(QKHTTPGzip, DecodesAndCapsTheOutput)
{
    const QByteArray plain = QByteArray("line of text\n").repeated(1000);
    QByteArray out;
    // qCompress puts four bytes with the plain length in front of the zlib stream, and mid(4)
    // drops them.
    ASSERT_TRUE(qkhttp::gunzip(qCompress(plain).mid(4), &out)); // zlib header, detected too
    EXPECT_EQ(out, plain);
    EXPECT_FALSE(qkhttp::gunzip(QByteArray("not gzip at all"), &out));
    // No input at all is a failure, unlike a gzip member that holds no data, which is decoded to
    // an empty result at the end of this test.
    EXPECT_FALSE(qkhttp::gunzip(QByteArray(), &out));
    // 65 MiB of zeros in a few hundred kilobytes: refused, not unpacked.
    const QByteArray bomb = gzipOfRepeated(65 * 1024 * 1024, '\0');
    // Checks the premise first: the input is far below the cap, so only the size of the output can
    // be the reason for the refusal.
    ASSERT_LT(bomb.size(), 1024 * 1024);
    bool tooLarge = false;
    EXPECT_FALSE(qkhttp::gunzip(bomb, &out, &tooLarge));
    EXPECT_TRUE(tooLarge);
    // tooLarge is still true from the call before, so this also shows that an ordinary decoding
    // failure sets it back to false.
    EXPECT_FALSE(qkhttp::gunzip(QByteArray("not gzip at all"), &out, &tooLarge));
    EXPECT_FALSE(tooLarge);
    // Members are decoded one after the other, under one cap for them all.
    const QByteArray half = gzipOfRepeated(40 * 1024 * 1024, 'y');
    // Each half is 40 MiB and would pass alone; together they make 80 MiB. A cap that started over
    // with each member would let this through.
    EXPECT_FALSE(qkhttp::gunzip(half + half, &out, &tooLarge));
    EXPECT_TRUE(tooLarge);
    // The empty member in the middle must neither end the decoding nor add anything: 3 bytes, 0
    // bytes and 2 bytes give "aaacc".
    ASSERT_TRUE(qkhttp::gunzip(gzipOfRepeated(3, 'a') + gzipOfRepeated(0, 'b') + gzipOfRepeated(2, 'c'), &out));
    EXPECT_EQ(out, "aaacc");
    // What follows a member must be another member.
    EXPECT_FALSE(qkhttp::gunzip(gzipOfRepeated(3, 'a') + "trailing", &out, &tooLarge));
    EXPECT_FALSE(tooLarge);
    // Exactly the cap still unpacks.
    ASSERT_TRUE(qkhttp::gunzip(gzipOfRepeated(qkhttp::maxBody, 'x'), &out));
    EXPECT_EQ(out.size(), qkhttp::maxBody);
    // out still holds the full-size result of the call before, so a successful empty result has to
    // replace it and not merely append nothing.
    ASSERT_TRUE(qkhttp::gunzip(gzipOfRepeated(0, 'x'), &out));
    EXPECT_TRUE(out.isEmpty());
}

TEST(QKHTTPUtf8, Validates)
{
    // Put together by bit arithmetic alone, the first three bad sequences give values that UTF-8
    // rules out: c0 af gives 0x2f, which fits in one byte, ed a0 80 gives U+D800, and f4 90 80 80
    // gives U+110000, one past the last code point. The third row holds valid sequences of two,
    // three and four bytes.
    struct {
        QByteArray bytes;
        bool ok;
    } cases[] = {
        {"", true},
        {"plain ascii text that is longer than eight", true},
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},             // overlong slash
        {"\xed\xa0\x80", false},         // surrogate
        {"\xf4\x90\x80\x80", false},     // past U+10FFFF
        {"abc\xe2\x80", false},          // cut short
        {"\xff", false},
    };
    // The bytes are reported in hexadecimal, since the bad ones could not be read as text in a
    // failure message.
    for (auto &c : cases)
        EXPECT_EQ(qkhttp::isValidUtf8(c.bytes.constData(), size_t(c.bytes.size())), c.ok)
            << c.bytes.toHex().constData();
}

// --- a scripted peer ----------------------------------------------------------------------

class PeerTest : public ::testing::Test {
protected:
    // One peer process serves all tests of the suite, because starting Python for each of them
    // would be slow. What a test leaves behind in the peer or in the connection pool is therefore
    // there for the next one.
    static void SetUpTestSuite()
    {
        peer = new ChildProcess;
        port = startPythonPeer(*peer, "http_peer.py", {});
    }
    static void TearDownTestSuite()
    {
        // The pool outlives the fixture, so its connections to this peer are closed before the
        // peer goes away.
        QKHTTP::closeIdle();
        peer->stop();
        delete peer;
        peer = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
        // with the initial port of -1.
        ASSERT_GT(port, 0) << "the scripted peer did not start";
        // Tests compare idleCount() with exact numbers, which only works if connections left by an
        // earlier test are gone.
        QKHTTP::closeIdle();
    }
    static QString url(const char *path)
    {
        // The path is filled in last because it may contain %20, which a further arg() call would
        // take for a place marker.
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path));
    }
    // Static because googletest makes a new fixture object for every test, while the process and
    // its port have to last for the whole suite.
    static ChildProcess *peer;
    static int port;
};
ChildProcess *PeerTest::peer = nullptr;
int PeerTest::port = -1;

TEST_F(PeerTest, KeepsConnectionsAliveAndSendsTheRequestAsWritten)
{
    QString error;
    // /echo answers with the request as it arrived, so the checks on the body are checks on what
    // was really sent. The fragment must be missing there, yet url() still returns it.
    auto a = QKHTTP::get(url("/echo?x=1#frag"), &error);
    ASSERT_TRUE(a) << error.toStdString();
    EXPECT_EQ(a->status(), 200);
    EXPECT_TRUE(a->bodyString().startsWith(
        QStringLiteral("GET /echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n").arg(port)));
    EXPECT_EQ(a->header(":version"), "HTTP/1.1");
    EXPECT_EQ(a->url(), url("/echo?x=1#frag"));
    EXPECT_EQ(qkhttp::idleCount(), 1);
    auto b = QKHTTP::request("PUT", url("/echo"), {{"X-Ixo-Seq", "3"}}, QByteArray("{\"a\":1}"), &error);
    ASSERT_TRUE(b) << error.toStdString();
    // The peer marks each connection with its own X-Conn value, so equal values prove that the
    // second request went over the first one's connection. The two spellings also show that
    // header() ignores case in the name it is given.
    EXPECT_EQ(b->header("X-Conn"), a->header("x-conn"));
    EXPECT_TRUE(b->bodyString().contains("Content-Length: 7\r\nX-Ixo-Seq: 3\r\n\r\n{\"a\":1}"));
    auto c = QKHTTP::request("POST", url("/echo"), {}, QByteArray(""), &error);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->bodyString().contains("Content-Length: 0\r\n"));
    EXPECT_EQ(c->header("x-conn"), a->header("x-conn"));
}

TEST_F(PeerTest, PoolsOnlyWhatMayBeReused)
{
    struct Case {
        const char *method;
        const char *path;
        int status;
        const char *body;
        // The number of idle connections expected after the answer. It also serves as a flag: only
        // rows with 1 go on to the second request.
        int pooled;
    } cases[] = {
        {"GET", "/chunkext", 200, "hello world", 1},
        {"GET", "/trailerend", 200, "hello", 0},
        {"GET", "/longtrailer", 200, "hello", 0},
        {"GET", "/http10", 200, "ok", 0},
        {"GET", "/nolength", 200, "until the end", 0},
        {"GET", "/close", 200, "ok", 0},
        {"GET", "/spacecolon", 200, "", 1},
        // Interim answers are read past, in one packet or apart; 101 is final but the
        // connection then speaks something else.
        {"POST", "/interim", 200, "final", 1},
        {"GET", "/interimsplit", 200, "final", 1},
        {"GET", "/switching", 101, "", 0},
        {"GET", "/manyheaders/2000", 200, "ok", 1},
        // Bytes where no body may be would be taken for the next answer.
        {"HEAD", "/headbody", 200, "", 0},
        {"GET", "/204body", 204, "", 0},
        {"GET", "/samelengths", 200, "hello", 1},
        {"GET", "/teandcl", 200, "hello", 0},
        {"GET", "/chunksize/5", 200, "hello", 1},
        {"GET", "/chunksize/05;name=value", 200, "hello", 1},
        {"GET", "/chunksize/5%20%20;x", 200, "hello", 1},
        {"GET", "/gzipmembers", 200, "first-second", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Emptied for each row, so the count below is about this row's connection alone and not
        // about one kept from the row before.
        QKHTTP::closeIdle();
        QString error;
        auto r = QKHTTP::request(c.method, url(c.path), {},
                                 qstrcmp(c.method, "POST") == 0 ? QByteArray("data") : QByteArray(),
                                 &error);
        // error is passed along to every request so that a failed row reports the client's own
        // reason.
        ASSERT_TRUE(r) << error.toStdString();
        EXPECT_EQ(r->status(), c.status);
        EXPECT_EQ(r->body(), QByteArray(c.body));
        EXPECT_EQ(qkhttp::idleCount(), c.pooled);
        if (!c.pooled)
            continue;
        // What the pool kept must carry the next request and its answer only.
        auto next = QKHTTP::get(url("/echo"), &error);
        ASSERT_TRUE(next) << error.toStdString();
        EXPECT_TRUE(next->bodyString().startsWith("GET /echo HTTP/1.1\r\n"));
        // Without this check, a client that quietly opened a new connection after finding the
        // pooled one spoiled would pass as well.
        EXPECT_EQ(next->header("x-conn"), r->header("x-conn"));
    }
    // A space before the colon stays part of the header's name. The header is found only under
    // "x-spaced " with the space, and the plain name yields a null string, meaning absent.
    auto r = QKHTTP::get(url("/spacecolon"), nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("x-spaced "), "v");
    EXPECT_TRUE(r->header("x-spaced").isNull());
}

TEST_F(PeerTest, HeaderNamesLowerCasedAndValuesTrimmed)
{
    QString error;
    auto r = QKHTTP::get(url("/oddheaders"), &error);
    ASSERT_TRUE(r) << error.toStdString();
    EXPECT_EQ(r->body(), "ok");
    const struct {
        QString name;
        QString value;
    } cases[] = {
        {"x-upper-name", "Value"},
        {"x-tabbed", "v"},
        {"x-inner", "a  b"},
        {"x-utf8", QString::fromUtf8("caf\xc3\xa9")},      // no-break spaces trimmed too
        {QString::fromUtf8("x-latin\xc3\xa9"), QString::fromUtf8("na\xc3\xafve")}, // read as ISO Latin-1
        {"x-empty", ""},
        {"x-blank", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString value = r->header(c.name);
        // The comparison below cannot tell these cases apart, since a null QString equals an empty
        // one: a missing x-empty would pass it.
        EXPECT_FALSE(value.isNull()); // present, even when empty
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(PeerTest, FailuresSayWhatWentWrong)
{
    // The whole message is compared, so rewording an error in the client means changing it here
    // too.
    struct Case {
        const char *path;
        QString error;
    } cases[] = {
        {"/nothttp", "not an HTTP answer"},
        {"/longheader", "the answer's headers do not end"},
        {"/longstatus", "no answer from 127.0.0.1"},
        {"/brokeoff", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/brokechunk", "the answer from 127.0.0.1 broke off: unknown error"},

        // A length that is not a plain decimal number cannot frame the body.
        {"/badlength/12abc", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/badlength/-1", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/badlength/+5", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/badlength/5%205", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/badlength/0x5", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/badlength/99999999999999999999", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/twolengths", "the answer from 127.0.0.1 broke off: unknown error"},

        // A chunk size is hexadecimal digits and nothing else before its extensions.
        {"/chunksize/0x5", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/chunksize/+5", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/chunksize/-5", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/chunksize/%205", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/chunksize/5x", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/chunksize/80000000000000005", "the answer from 127.0.0.1 broke off: unknown error"},
        {"/nodigits", "the answer from 127.0.0.1 broke off: unknown error"},

        // However the lines come, a head has a bound.
        {"/manyheaders/100000", "the answer's headers do not end"},
        {"/manyinterim", "the answer's headers do not end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        QString error;
        EXPECT_FALSE(QKHTTP::get(url(c.path), &error));
        EXPECT_EQ(error, c.error);
        // After a failed answer it is unknown where the next one would begin, so the connection
        // must not go back to the pool.
        EXPECT_EQ(qkhttp::idleCount(), 0);
    }
    // The body itself came whole here, so its connection may serve the next request.
    for (auto [path, text] : {std::pair{"/gzipcut", "the answer's gzip does not decode"},
                              std::pair{"/gzipbomb", "the answer's gzip body is larger than 64 MiB"}}) {
        SCOPED_TRACE(path);
        QString error;
        EXPECT_FALSE(QKHTTP::get(url(path), &error));
        EXPECT_EQ(error, text);
    }
    auto ok = QKHTTP::get(url("/gzipok"), nullptr);
    ASSERT_TRUE(ok);
    // The body comes unpacked, but the header that announced gzip is kept as received, so a caller
    // must not take it as a sign that the body still needs decoding.
    EXPECT_EQ(ok->bodyString(), QString("unpacked text\n").repeated(100));
    EXPECT_EQ(ok->header("content-encoding"), "gzip");

    QString error;
    EXPECT_FALSE(QKHTTP::get("ftp://127.0.0.1/x", &error));
    EXPECT_EQ(error, "not an http or https URL: ftp://127.0.0.1/x");
    EXPECT_FALSE(QKHTTP::get("127.0.0.1/x", &error));
    EXPECT_EQ(error, "not an http or https URL: 127.0.0.1/x");
    // The top-level name "invalid" is reserved and never resolves. Only the start of the message
    // is compared, because the rest is the resolver's own wording and differs between systems.
    EXPECT_FALSE(QKHTTP::get("http://no-such-host.invalid/", &error));
    EXPECT_TRUE(error.startsWith("cannot find no-such-host.invalid: ")) << error.toStdString();
    // Takes a port on which nobody listens, so the connection is refused at once instead of
    // running into a timeout.
    EXPECT_FALSE(QKHTTP::get(QStringLiteral("http://127.0.0.1:%1/").arg(freeLoopbackPort()), &error));
    EXPECT_EQ(error, "cannot connect to 127.0.0.1: Connection refused");
}

TEST_F(PeerTest, AnAnswerBeforeTheBodyIsSentIsRead)
{
    // The server answers from the head and closes with the body unread: the write fails
    // with a reset or a broken pipe, but the answer already came.
    const QByteArray big(16 * 1024 * 1024, 'x');
    QString error;
    // A body of 16 MiB is meant to be more than the socket buffers take in, so the client is still
    // writing when the peer answers and closes.
    auto r = QKHTTP::request("PUT", url("/early/toolarge"), {}, big, &error);
    ASSERT_TRUE(r) << error.toStdString();
    EXPECT_EQ(r->status(), 413);
    EXPECT_EQ(r->body(), "too large");
    // The request was never sent in full, so the connection cannot carry another one even though
    // its answer was read to the end.
    EXPECT_EQ(qkhttp::idleCount(), 0);
    // Without an answer, the failure names the server.
    EXPECT_FALSE(QKHTTP::request("PUT", url("/early/reset"), {}, big, &error));
    EXPECT_EQ(error, "no answer from 127.0.0.1");
}

TEST_F(PeerTest, BytesThatArriveWhileIdleRetireTheConnection)
{
    QString error;
    auto h = QKHTTP::request("HEAD", url("/latebody"), {}, QByteArray(), &error);
    ASSERT_TRUE(h) << error.toStdString();
    // The rest of the test depends on this: the connection has to be idle in the pool before the
    // late bytes are sent down it.
    ASSERT_EQ(qkhttp::idleCount(), 1);
    // Over a connection of another key, have the peer send the body a HEAD answer must
    // not have, and wait until it has gone out.
    ASSERT_TRUE(QKHTTP::get(QStringLiteral("http://localhost:%1/release").arg(port), &error))
        << error.toStdString();
    // By now the late body waits unread in the pooled socket. Reusing that connection would take
    // those bytes for the start of the answer to this request, so the client has to notice them
    // and connect anew.
    auto next = QKHTTP::get(url("/echo"), &error);
    ASSERT_TRUE(next) << error.toStdString();
    EXPECT_TRUE(next->bodyString().startsWith("GET /echo HTTP/1.1\r\n"));
    EXPECT_NE(next->header("x-conn"), h->header("x-conn"));
}

TEST_F(PeerTest, StaleConnectionsAreReplaced)
{
    // The server drops a kept-alive connection: the next request quietly uses a new one.
    QString error;
    auto a = QKHTTP::get(url("/dropafter"), &error);
    ASSERT_TRUE(a) << error.toStdString();
    // The pool still counts the connection here. That it is dead has to be found out when the next
    // request wants to use it.
    ASSERT_EQ(qkhttp::idleCount(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the peer's close land
    auto b = QKHTTP::get(url("/echo"), &error);
    ASSERT_TRUE(b) << error.toStdString();
    EXPECT_NE(b->header("x-conn"), a->header("x-conn"));

    // After 20 idle seconds a pooled connection is closed, not used.
    auto c = QKHTTP::get(url("/echo"), &error);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header("x-conn"), b->header("x-conn"));
    // The clock is replaced so that the idle limit can be tested without waiting: 21000 ms after
    // base is past the 20 seconds, 19000 ms is not.
    const int64_t base = QKClock::nowMs();
    QKClock::setNowMs([base] { return base + 21000; });
    auto d = QKHTTP::get(url("/echo"), &error);
    // Undone before the ASSERT that follows, which could otherwise leave the test with the false
    // time in place for the tests after it.
    QKClock::setNowMs({});
    ASSERT_TRUE(d);
    EXPECT_NE(d->header("x-conn"), c->header("x-conn"));
    // One, not two: the expired connection was closed and did not stay in the pool beside the new
    // one.
    EXPECT_EQ(qkhttp::idleCount(), 1);
    QKClock::setNowMs([base] { return base + 19000; });
    auto e = QKHTTP::get(url("/echo"), &error);
    QKClock::setNowMs({});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->header("x-conn"), d->header("x-conn"));
}

// A listener of the test's own: tells whether anybody connected.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int family = AF_INET, int fixedPort = 0)
    {
        // Non-blocking, so that accepted() returns at once when nobody has connected instead of
        // hanging the test.
        fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(uint16_t(fixedPort));
            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            socklen_t len = sizeof a;
            listen(fd, 8);
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
            port = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(fixedPort));
            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            socklen_t len = sizeof a;
            listen(fd, 8);
            // With a fixedPort of 0 the kernel picks a free port in bind, and this call is how the
            // number is learned.
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
            port = ntohs(a.sin_port);
        }
    }
    ~Listener() { close(fd); }
    // The kernel completes connections in the listen queue by itself, so a client that connected
    // earlier is still found here. Each call takes one waiting connection and closes it; false
    // means that none was waiting.
    bool accepted()
    {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            return false;
        close(c);
        return true;
    }
};

TEST(QKHTTPHardening, LineBreaksInHeadersAreRefusedBeforeSending)
{
    Listener l;
    const QString u = QStringLiteral("http://127.0.0.1:%1/").arg(l.port);
    // A line break in a name is shown escaped in the message, so the error itself stays on one
    // line.
    struct {
        QKHeaders headers;
        const char *error;
    } cases[] = {
        {{{"Authorization", "Bearer k\r\nX-Admin: 1"}}, "the header Authorization holds a line break"},
        {{{"X-Key", "a\nb"}}, "the header X-Key holds a line break"},
        {{{"X-Bad\r\nHost", "v"}}, "the header X-Bad\\r\\nHost holds a line break"},
    };
    for (auto &c : cases) {
        QString error;
        EXPECT_FALSE(QKHTTP::request("GET", u, c.headers, QByteArray(), &error));
        EXPECT_EQ(error, c.error);
        // A stream is opened by another call with its own way to the wire, so the same headers are
        // tried there and must give the same message.
        QKStreamRef s = QKHTTP::openStream(u, c.headers, 1000, &error);
        EXPECT_FALSE(s);
        EXPECT_EQ(error, c.error);
    }
    QString error;
    // The method is written into the request line as well, so a line break in it must be refused
    // in the same way.
    EXPECT_FALSE(QKHTTP::request("GET /x HTTP/1.1\r\n", u, {}, QByteArray(), &error));
    // Leaves time for a connection attempt to reach the listener; looking at once could miss one
    // that is still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(l.accepted()) << "something was sent";
}

// --- streams over the scripted peer --------------------------------------------------------

TEST_F(PeerTest, StreamsYieldWholeLines)
{
    // lines is all that readLine() yields before its first null. A line that is not valid UTF-8 or
    // is too long ends the stream and is not handed over: /badutf8 stops after "good" and /bigline
    // yields nothing.
    struct Case {
        const char *path;
        QStringList lines;
        int status;
    } cases[] = {
        {"/straddle", {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "", "last"}, 200},
        {"/notfound", {"no such model", "second line"}, 404},
        {"/badutf8", {"good"}, 200},
        {"/nolength", {"until the end"}, 200},
        {"/bigline", {}, 200},
        {"/badlength/abc", {}, 200},
        {"/interim", {"final"}, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        QString error;
        QKStreamRef s = QKHTTP::openStream(url(c.path), {}, 5000, &error);
        // Opening succeeds as soon as the head has been read, even for a 404 or for a length that
        // cannot be used. The caller has to look at status(), and a bad length shows only as a
        // stream without lines.
        ASSERT_TRUE(s) << error.toStdString();
        EXPECT_EQ(s->status(), c.status);
        QStringList got;
        // The end is a null string, not an empty one. /straddle has an empty line before "last",
        // and a loop that stopped on isEmpty() would lose what follows it.
        for (QString line = s->readLine(); !line.isNull(); line = s->readLine())
            got << line;
        EXPECT_EQ(got, c.lines);
        EXPECT_TRUE(s->readLine().isNull());
        s->close();
        // Closing twice is allowed, and reading after that gives null just as it does at the end
        // of the stream.
        s->close();
        EXPECT_TRUE(s->readLine().isNull());
    }
    QKStreamRef s = QKHTTP::openStream(url("/exactline"), {}, 5000, nullptr);
    ASSERT_TRUE(s);
    // 1048576 characters, exactly 1 MiB, are still delivered as one line, and the line behind it
    // is not disturbed.
    EXPECT_EQ(s->readLine().size(), 1048576);
    EXPECT_EQ(s->readLine(), "next");
    EXPECT_TRUE(s->readLine().isNull());
    EXPECT_EQ(qkhttp::idleCount(), 0); // streams never pool
}

TEST_F(PeerTest, StreamOpeningFailures)
{
    QString error;
    EXPECT_FALSE(QKHTTP::openStream(url("/nothttp"), {}, 1000, &error));
    EXPECT_EQ(error, "not an HTTP answer");
    EXPECT_FALSE(QKHTTP::openStream("gopher://x/", {}, 1000, &error));
    EXPECT_EQ(error, "not an http or https URL: gopher://x/");
}

TEST_F(PeerTest, SilentStreamTimesOut)
{
    QKStreamRef s = QKHTTP::openStream(url("/silent"), {}, 300, nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->readLine(), "first");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(s->readLine().isNull());
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound shows that the read really waited for the 300 ms timeout, with a little
    // slack for timer precision. The upper bound is wide so that a busy machine does not fail the
    // test.
    EXPECT_GT(waited, 0.25);
    EXPECT_LT(waited, 10.0);
}

TEST_F(PeerTest, AbortEndsABlockedReadAtOnce)
{
    // With a timeout of 60 seconds, a return within the 5 seconds checked below can only come from
    // the abort.
    QKStreamRef s = QKHTTP::openStream(url("/silent"), {}, 60000, nullptr);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->readLine(), "first");
    std::atomic<bool> reading{false};
    std::atomic<bool> returned{false};
    // Starts as a non-null string, so the null found after the join must have come from
    // readLine().
    QString line = "unset";
    std::thread reader([&] {
        reading = true;
        // line is an ordinary QString written by this thread. The main thread looks at it only
        // after join(), which orders the two accesses; the flags it polls earlier are atomic for
        // the same reason.
        line = s->readLine();
        returned = true;
    });
    while (!reading)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let it block in the read
    // If the read had already returned, the abort would have nothing to interrupt and the time
    // measured below would prove nothing.
    EXPECT_FALSE(returned);
    const auto t0 = std::chrono::steady_clock::now();
    s->abort();
    reader.join();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(line.isNull());
    // abort() may be repeated and may also follow close(), so a thread that cancels need not know
    // what state the stream is in.
    s->abort();
    EXPECT_TRUE(s->readLine().isNull());
    s->close();
    s->abort();
}

} // namespace
