// The connection layer: trust anchors, address order, TLS failures against a real nginx
// with certificates made at test time, time-outs.
#include "nginxfixture.h"
#include "qknet.h"
#include "qknetPrivate.h"
#include "testsupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback listener of the test's own, IPv4 or IPv6.
struct Listener {
    // Holds -1 when there is nothing to close, either because setup failed or because a test has
    // closed the socket itself.
    int fd = -1;
    // Stays 0 when bind or listen fails, which is what the checks for a port above 0 catch.
    int port = 0;
    // With fixedPort 0 the kernel picks a free port, which is then read back into port. A
    // constructor cannot return an error, so failure shows as fd -1 and port 0.
    explicit Listener(int family = AF_INET, int fixedPort = 0, int backlog = 8)
    {
        // Non-blocking, so that take() returns -1 at once when no connection waits. Tests use that
        // to prove that nobody connected.
        fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Large enough and suitably aligned for either address family, and zeroed so that the
        // fields not set below hold 0.
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            // Keeps the socket to IPv6 alone, so that it can listen on the same port number as an
            // IPv4 listener.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(uint16_t(fixedPort));
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(uint16_t(fixedPort));
            len = sizeof *a;
        }
        // listen runs only if bind has worked. Either failure leads to the same clean-up, and fd
        // goes back to -1 so that the destructor does not close it a second time.
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, backlog) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        // The port chosen by the kernel is known only after bind, so the address is asked for
        // again and written over ss.
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    // Accepts one pending connection; -1 when none is waiting.
    int take() { return accept(fd, nullptr, nullptr); }
};

std::string errText(const char *err) { return std::string(err); }

// Runs before anything in this process loads anchors.
TEST(QKNetBeforeAnchors, TlsNeedsAnchorsPlainDoesNot)
{
    // A live listener, so the refusal of the TLS connection below cannot be put down to a port
    // where nobody answers.
    Listener l;
    ASSERT_GT(l.port, 0);
    char err[256] = "";
    EXPECT_EQ(qk_conn_open("127.0.0.1", l.port, 1, 2000, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no trust anchors are loaded");
    // A loopback connection would already be waiting in the accept queue by now, so an empty queue
    // shows that the check for anchors comes before any connect.
    EXPECT_LT(l.take(), 0) << "nothing may be opened without anchors";
    qk_conn *c = qk_conn_open("127.0.0.1", l.port, 0, 2000, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    // Nothing has gone wrong on this connection yet, and the call still gives a text and not a
    // null pointer.
    EXPECT_STREQ(qk_conn_error(c), "unknown error");
    qk_conn_close(c);
    // Closing and aborting a null connection must do nothing, so callers may clean up without a
    // check.
    qk_conn_close(nullptr);
    qk_conn_abort(nullptr);
}

TEST(QKNetAnchors, LoadsCertificatesFromPem)
{
    NginxFixture nginx; // only for its freshly made certificates
    ASSERT_TRUE(nginx.start()) << nginx.error().toStdString();
    QFile caFile(nginx.caPath());
    ASSERT_TRUE(caFile.open(QIODevice::ReadOnly));
    const QByteArray ca = caFile.readAll();
    // The key lies beside the CA file. It is well-formed PEM that holds no certificate, which
    // makes it a good input for the failing case and for the mixed one.
    QFile keyFile(QFileInfo(nginx.caPath()).dir().filePath("server.key"));
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const QByteArray key = keyFile.readAll();

    QTemporaryDir dir;
    // Writes a file into the temporary directory and returns its path. The QFile is closed as the
    // lambda ends, so the bytes are on disk before the caller opens the path.
    auto write = [&](const char *name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        // An EXPECT, because ASSERT returns without a value and cannot stand in a function that
        // returns one.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return dir.filePath(name).toStdString();
    };
    char err[256];
    const std::string missing = dir.filePath("missing.pem").toStdString();
    EXPECT_EQ(qk_net_load_anchors(missing.c_str(), err, sizeof err), -1);
    EXPECT_EQ(errText(err), "cannot open " + missing + ": No such file or directory");

    struct Case {
        const char *name;
        QByteArray bytes;
        int added; // -1: fails
    } cases[] = {
        {"empty.pem", QByteArray(), -1},
        {"keyonly.pem", key, -1},
        {"garbage.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", -1},
        {"one.pem", ca, 1},
        {"nolineend.pem", ca.trimmed(), 1},
        {"keyandtwo.pem", key + ca + "\n" + ca, 2},
    };
    // The number of anchors expected to be loaded so far. It starts at 0, so this test relies on
    // running before another one fills the table.
    int before = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.name, c.bytes);
        err[0] = '\0';
        // The result is the total in the table, not the number found in this file. The three good
        // files give 1, then 2, then 4: the same certificate counts again each time it is loaded.
        const int n = qk_net_load_anchors(path.c_str(), err, sizeof err);
        if (c.added < 0) {
            // With an empty table the file alone decides; later loads report the total.
            if (before == 0) {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(errText(err), "no certificates read from " + path);
            }
            if (c.bytes.startsWith("-----BEGIN CERTIFICATE-----\n!")) {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(errText(err), "no certificates read from " + path);
            }
            continue;
        }
        EXPECT_EQ(n, before + c.added) << err;
        before = n;
    }
}

// The chain check remembers passed signatures: a remembered pass must never answer for a
// tuple that differs in any part, nor for one that was only seen failing.
TEST(QKNetSignatures, ARememberedPassAnswersOnlyItsOwnTuple)
{
    const br_ec_impl *ec = br_ec_get_default();
    br_hmac_drbg_context rng;
    // A fixed 16-byte seed, so the two keys are the same on each run.
    br_hmac_drbg_init(&rng, &br_sha256_vtable, "qknet signatures", 16);
    // The key structures point into the buffers beside them, so the buffers have to live as long
    // as the keys are used. Keeping them in one struct sees to that.
    struct Key {
        unsigned char skbuf[BR_EC_KBUF_PRIV_MAX_SIZE], pkbuf[BR_EC_KBUF_PUB_MAX_SIZE];
        br_ec_private_key sk;
        br_ec_public_key pk;
    } a, b;
    for (Key *k : {&a, &b}) {
        ASSERT_NE(br_ec_keygen(&rng.vtable, ec, &k->sk, k->skbuf, BR_EC_secp256r1), 0u);
        ASSERT_NE(br_ec_compute_pub(ec, &k->pk, k->pkbuf, &k->sk), 0u);
    }
    unsigned char hash[32];
    std::memset(hash, 0x5c, sizeof hash);
    unsigned char sig[80];
    // BearSSL returns the length of the signature, or 0 on failure. An ASN.1 signature for this
    // curve needs at most 72 bytes, so 80 are enough.
    const size_t len = br_ecdsa_i31_sign_asn1(ec, &br_sha256_vtable, hash, &a.sk, sig);
    ASSERT_GT(len, 0u);

    unsigned char badSig[80];
    std::memcpy(badSig, sig, len);
    // The last byte belongs to the second number of the signature. Flipping its lowest bit leaves
    // the encoding well formed, so it is the signature check that fails and not the parsing.
    badSig[len - 1] ^= 1;
    // Seen failing first: the failure is not remembered as a pass either.
    EXPECT_EQ(qk_net_ecdsa_vrfy(ec, hash, 32, &a.pk, badSig, len), 0u);
    EXPECT_EQ(qk_net_ecdsa_vrfy(ec, hash, 32, &a.pk, sig, len), 1u);
    // The same call again, which may now be answered from memory. The calls after it change one
    // part at a time: signature, key, hash, hash length and curve.
    EXPECT_EQ(qk_net_ecdsa_vrfy(ec, hash, 32, &a.pk, sig, len), 1u);
    EXPECT_EQ(qk_net_ecdsa_vrfy(ec, hash, 32, &a.pk, badSig, len), 0u);
    EXPECT_EQ(qk_net_ecdsa_vrfy(ec, hash, 32, &b.pk, sig, len), 0u); // another key
    unsigned char otherHash[32];
    std::memcpy(otherHash, hash, sizeof hash);
    otherHash[0] ^= 0x80;
    EXPECT_EQ(qk_net_ecdsa_vrfy(ec, otherHash, 32, &a.pk, sig, len), 0u);
    EXPECT_EQ(qk_net_ecdsa_vrfy(ec, hash, 31, &a.pk, sig, len), 0u); // a shorter hash
    // Copies the structure and not the key bytes it points to, so only the curve differs from the
    // tuple that has passed.
    br_ec_public_key otherCurve = a.pk;
    otherCurve.curve = BR_EC_secp384r1;
    EXPECT_EQ(qk_net_ecdsa_vrfy(ec, hash, 32, &otherCurve, sig, len), 0u);

    // Many more passes than are kept: an early one pushed out is checked again, and passes.
    for (int i = 0; i < 40; ++i) {
        unsigned char h[32];
        std::memset(h, i + 1, sizeof h); // never all zero: BearSSL refuses that hash
        unsigned char s[80];
        const size_t n = br_ecdsa_i31_sign_asn1(ec, &br_sha256_vtable, h, &b.sk, s);
        // Each round has its own hash and so its own tuple. Forty of them push older passes out of
        // the memory.
        ASSERT_EQ(qk_net_ecdsa_vrfy(ec, h, 32, &b.pk, s, n), 1u) << i;
    }
    EXPECT_EQ(qk_net_ecdsa_vrfy(ec, hash, 32, &a.pk, sig, len), 1u);
    EXPECT_EQ(qk_net_ecdsa_vrfy(ec, hash, 32, &a.pk, badSig, len), 0u);
}

TEST(QKNetAddresses, IPv4FirstThenTheOthers)
{
    Listener v4;
    ASSERT_GT(v4.port, 0);
    // Both families share one port number, so the listener that receives the connection tells
    // which address was used.
    Listener v6(AF_INET6, v4.port);
    if (v6.fd < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    // The resolver's own order puts IPv6 first: the IPv4 address must still win.
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(uint16_t(v4.port));
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(uint16_t(v4.port));
    addrinfo i4{}, i6{};
    i4.ai_family = AF_INET;
    i4.ai_socktype = SOCK_STREAM;
    i4.ai_addr = reinterpret_cast<sockaddr *>(&a4);
    i4.ai_addrlen = sizeof a4;
    i6.ai_family = AF_INET6;
    i6.ai_socktype = SOCK_STREAM;
    i6.ai_addr = reinterpret_cast<sockaddr *>(&a6);
    i6.ai_addrlen = sizeof a6;
    // The list runs IPv6 first, then IPv4. The zeroed ai_next of i4 ends it.
    i6.ai_next = &i4;
    int lastErr = 0;
    int fd = qk_net_connect_addresses(&i6, 2000, &lastErr);
    ASSERT_GE(fd, 0);
    close(fd);
    int got = v4.take();
    EXPECT_GE(got, 0);
    close(got);
    // Nothing waits here, so the IPv6 address was not even tried once IPv4 had worked.
    EXPECT_LT(v6.take(), 0);

    // Only IPv6 listens: the second pass reaches it.
    Listener only6(AF_INET6);
    // The list entries point at a6 and a4, so changing the ports here changes the list as well,
    // with no need to build it again.
    a6.sin6_port = htons(uint16_t(only6.port));
    a4.sin_port = htons(uint16_t(freeLoopbackPort()));
    fd = qk_net_connect_addresses(&i6, 2000, &lastErr);
    ASSERT_GE(fd, 0);
    close(fd);
    got = only6.take();
    EXPECT_GE(got, 0);
    close(got);

    // Through the resolver: a name with both kinds of address (here "localhost", when the
    // system maps it to ::1 too) is reached over IPv4 first.
    addrinfo hints{};
    // The family is left at 0, which asks for IPv4 and IPv6 alike. The port "80" is of no interest
    // here, as only the families of the answers are looked at.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *resolved = nullptr;
    bool has4 = false, has6 = false;
    if (getaddrinfo("localhost", "80", &hints, &resolved) == 0) {
        for (addrinfo *ai = resolved; ai; ai = ai->ai_next) {
            has4 = has4 || ai->ai_family == AF_INET;
            has6 = has6 || ai->ai_family == AF_INET6;
        }
        freeaddrinfo(resolved);
    }
    char err[256];
    if (has4 && has6) {
        qk_conn *both = qk_conn_open("localhost", v4.port, 0, 2000, err, sizeof err);
        ASSERT_NE(both, nullptr) << err;
        qk_conn_close(both);
        got = v4.take();
        EXPECT_GE(got, 0);
        close(got);
        EXPECT_LT(v6.take(), 0);
    }

    // A name-free IPv6 host goes the same way through the public call.
    qk_conn *c = qk_conn_open("::1", only6.port, 0, 2000, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    qk_conn_close(c);

    // Nothing listens anywhere: the last error is named.
    Listener gone;
    const int deadPort = gone.port;
    close(gone.fd);
    // Stops the destructor from closing this number again. By then it could belong to a socket
    // opened later.
    gone.fd = -1;
    EXPECT_EQ(qk_conn_open("127.0.0.1", deadPort, 0, 2000, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "cannot connect to 127.0.0.1: Connection refused");
    // Names under .invalid are reserved and never resolve, so the failure comes from the name
    // look-up and not from connecting.
    EXPECT_EQ(qk_conn_open("no-such-host.invalid", 80, 0, 2000, err, sizeof err), nullptr);
    // Only the start is compared, because the rest is the resolver's own wording and differs
    // between systems.
    EXPECT_EQ(std::string(err).rfind("cannot find no-such-host.invalid: ", 0), 0u) << err;
}

// Starts one nginx for the whole suite and loads its CA as an anchor, so its tests can open TLS
// connections to localhost. The members are static because the suite set-up runs before any test
// object exists.
class QKNetTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        nginx = new NginxFixture;
        started = nginx->start();
        if (started) {
            char err[256];
            // The call returns the total of loaded anchors or -1, so anything above 0 counts as
            // success, whatever earlier tests have loaded.
            started = qk_net_load_anchors(nginx->caPath().toUtf8().constData(), err, sizeof err) > 0;
        }
    }
    static void TearDownTestSuite()
    {
        delete nginx;
        nginx = nullptr;
    }
    // A failed assertion in SetUp keeps the test body from running, so no test uses a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(started) << nginx->error().toStdString(); }
    static NginxFixture *nginx;
    static bool started;
};
NginxFixture *QKNetTls::nginx = nullptr;
bool QKNetTls::started = false;

TEST_F(QKNetTls, HandshakeFailuresAreNamed)
{
    // A null error means that just the leading host name is checked. That serves the plain port,
    // where the TLS code meets an answer that is not TLS at all.
    struct Case {
        const char *name;
        int port;
        const char *error;
    } cases[] = {
        {"another name", nginx->otherNamePort,
         "localhost: the server's certificate is for another name (TLS error 56)"},
        {"expired", nginx->expiredPort,
         "localhost: the server's certificate is expired or not yet valid (is the clock right?) "
         "(TLS error 54)"},
        {"unknown authority", nginx->unknownPort,
         "localhost: the server's certificate is not from a known authority (TLS error 62)"},
        {"not TLS at all", nginx->plainPort, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char err[256] = "";
        EXPECT_EQ(qk_conn_open("localhost", c.port, 1, 5000, err, sizeof err), nullptr);
        if (c.error)
            EXPECT_STREQ(err, c.error);
        else
            EXPECT_EQ(std::string(err).rfind("localhost: ", 0), 0u) << err;
    }
}

// Sends the request and collects the answer until the read returns 0 at the end or -1 on an error.
// It needs a request that makes the server close the connection, or it goes on waiting until the
// time-out.
std::string exchange(qk_conn *c, const char *request)
{
    EXPECT_EQ(qk_conn_write(c, request, std::strlen(request)), 0);
    EXPECT_EQ(qk_conn_flush(c), 0);
    std::string got;
    char buf[4096];
    for (;;) {
        int n = qk_conn_read(c, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

TEST_F(QKNetTls, ReadsAndWritesOverTlsAndPlain)
{
    ASSERT_TRUE(nginx->writeFile("hello.bin", "hello over the wire"));
    // "Connection: close" makes nginx end the connection after the answer, and that is what ends
    // the loop in exchange.
    const char *request = "GET /hello.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    char err[256];
    for (int tls : {1, 0}) {
        for (const char *host : {"localhost", "::1"}) {
            if (tls && std::strcmp(host, "::1") == 0)
                continue; // the certificate names localhost
            SCOPED_TRACE(std::string(host) + (tls ? " tls" : " plain"));
            qk_conn *c = qk_conn_open(host, tls ? nginx->tlsPort : nginx->plainPort, tls, 5000,
                                      err, sizeof err);
            ASSERT_NE(c, nullptr) << err;
            const std::string answer = exchange(c, request);
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
            // The blank line is part of the search, so the text must stand at the very start of
            // the body.
            EXPECT_NE(answer.find("\r\n\r\nhello over the wire"), std::string::npos);
            qk_conn_close(c);
        }
    }
}

// Uses a socket pair, so the test decides exactly when bytes arrive and when the other end closes.
TEST(QKNetReadable, WaitingBytesAndTheEndAreSeen)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    qk_conn *c = qk_conn_from_socket(sv[0]);
    EXPECT_EQ(qk_conn_readable(c), 0);
    ASSERT_EQ(write(sv[1], "ab", 2), 2);
    EXPECT_EQ(qk_conn_readable(c), 1);
    char buf[8];
    // Two bytes come back although eight would fit: a read returns what is there and does not wait
    // to fill the buffer.
    EXPECT_EQ(qk_conn_read(c, buf, sizeof buf), 2);
    EXPECT_EQ(qk_conn_readable(c), 0);
    close(sv[1]);
    // A closed peer counts as readable too. Only the read that follows, which returns 0, tells the
    // end from waiting data.
    EXPECT_EQ(qk_conn_readable(c), 1);
    EXPECT_EQ(qk_conn_read(c, buf, sizeof buf), 0);
    qk_conn_close(c);
}

TEST_F(QKNetTls, ReadableSeesWhatTlsHoldsAndTheEnd)
{
    const char *request = "GET /held.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(nginx->writeFile("held.bin", QByteArray(3000, 'h')));
    char err[256];
    for (int tls : {1, 0}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        qk_conn *c = qk_conn_open("localhost", tls ? nginx->tlsPort : nginx->plainPort, tls, 5000,
                                  err, sizeof err);
        ASSERT_NE(c, nullptr) << err;
        EXPECT_EQ(qk_conn_readable(c), 0);
        ASSERT_EQ(qk_conn_write(c, request, std::strlen(request)), 0);
        ASSERT_EQ(qk_conn_flush(c), 0);
        // A few bytes of the answer: the rest is held by TLS, or waits in the socket.
        char buf[4096];
        ASSERT_EQ(qk_conn_read(c, buf, 9), 9);
        // With TLS the rest may already have been taken off the socket and decrypted, so asking
        // the socket alone could miss it.
        EXPECT_EQ(qk_conn_readable(c), 1);
        while (qk_conn_read(c, buf, sizeof buf) > 0) {
        }
        EXPECT_EQ(qk_conn_readable(c), 1) << "the server has ended the connection";
        qk_conn_close(c);
    }
}

TEST_F(QKNetTls, ClosingWithTheAnswerUnreadReturns)
{
    // An answer of many TLS records on a connection the server keeps open: closing after a
    // few bytes must neither wait for the rest nor get lost in what TLS holds unread.
    ASSERT_TRUE(nginx->writeFile("big.bin", QByteArray(200000, 'b')));
    // Without "Connection: close" the server keeps the connection open, so waiting for its end
    // would not finish soon. 200000 bytes need at least 13 TLS records of at most 16384 bytes
    // each.
    const char *request = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
    char err[256];
    for (int tls : {1, 0}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        qk_conn *c = qk_conn_open("localhost", tls ? nginx->tlsPort : nginx->plainPort, tls, 5000,
                                  err, sizeof err);
        ASSERT_NE(c, nullptr) << err;
        ASSERT_EQ(qk_conn_write(c, request, std::strlen(request)), 0);
        ASSERT_EQ(qk_conn_flush(c), 0);
        char buf[16];
        ASSERT_EQ(qk_conn_read(c, buf, 9), 9);
        // On its own thread, so that a close that never returns fails the test instead of
        // hanging it.
        std::promise<void> closed;
        // The future has to be taken here, before the promise is moved into the thread.
        std::future<void> done = closed.get_future();
        // Detached, because joining would wait for the very call that may hang. The lambda is
        // mutable since set_value changes the promise it owns.
        std::thread([c, p = std::move(closed)]() mutable {
            qk_conn_close(c);
            p.set_value();
        }).detach();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "qk_conn_close did not return";
    }
}

TEST_F(QKNetTls, ReceiveTimeOutSaysTimedOut)
{
    char err[256];
    for (int tls : {1, 0}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        qk_conn *c = qk_conn_open("localhost", tls ? nginx->tlsPort : nginx->plainPort, tls, 5000,
                                  err, sizeof err);
        ASSERT_NE(c, nullptr) << err;
        // Shortened only once the connection is open, so the handshake still had the longer limit.
        qk_conn_set_timeout(c, 200);
        char buf[64];
        EXPECT_EQ(qk_conn_read(c, buf, sizeof buf), -1); // nginx waits for a request
        EXPECT_STREQ(qk_conn_error(c), "timed out");
        qk_conn_close(c);
    }
}

TEST(QKNetConnect, AnAddressThatNeverAnswersTimesOut)
{
    // A full accept queue makes the kernel drop further connection attempts unanswered.
    Listener l(AF_INET, 0, 0);
    ASSERT_GT(l.port, 0);
    // These sockets stay open until the attempt is over, so that the queue remains full.
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so a connect that the kernel leaves unanswered does not hold up the loop.
        // Its result is ignored, since most of these are expected to stay pending.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(l.port));
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Gives the kernel a moment to finish the first handshakes and fill the queue.
    usleep(100000);
    char err[256];
    qk_conn *c = qk_conn_open("127.0.0.1", l.port, 0, 300, err, sizeof err);
    // Closed before the result is looked at, so the skip below does not leave them open.
    for (int fd : fillers)
        close(fd);
    if (c) {
        qk_conn_close(c);
        GTEST_SKIP() << "this kernel answers connects beyond the accept queue";
    }
    EXPECT_STREQ(err, "cannot connect to 127.0.0.1: Connection timed out");
}

} // namespace
