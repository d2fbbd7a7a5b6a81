// libFuzzer target for the HTTP answer reader. The input is what a server sends, after a
// first byte that picks how it is asked for and read: bit 0 a HEAD instead of a GET, bit 1
// line by line as a stream instead of whole. The bytes go through a socket pair, so the
// reader meets them as it meets a server: in pieces, then the end of the connection.
// Any input must give an answer or a failure with a reason, without a crash, a leak or
// undefined behaviour, within the body cap, and never an interim (1xx) answer as final.
// Run, for example: qkhttp-fuzz -dict=ostrel-kit/tools/qkhttp-fuzz.dict -max_len=40000
// -rss_limit_mb=2048 -timeout=10 CORPUS_DIR (with UBSAN_OPTIONS=halt_on_error=1).
#include "QKHTTPPrivate.h"
#include "QKStream.h"
#include "qknet.h"
#include "qknetPrivate.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Writes what fits into the pair without blocking, then ends the sending side.
void feed(int fd, const uint8_t *data, size_t size)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // larger than the pair holds: the rest is cut off, as by a server
        data += n;
        size -= size_t(n);
    }
    close(fd);
}

void failUnless(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool head = data[0] & 1;
    const bool streamed = data[0] & 2;
    int sv[2];
    failUnless(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    feed(sv[1], data + 1, size - 1);

    static const QString url = QStringLiteral("http://server.invalid/x");
    QKTarget t{};
    failUnless(qkhttp::parseTarget(url, &t));
    QKBodyReader *b = qkhttp::newBodyReader(qk_conn_from_socket(sv[0]));
    QString error;
    bool noAnswer = false;
    QKResponseRef resp = qkhttp::readHead(b, head ? QStringLiteral("HEAD") : QStringLiteral("GET"),
                                          t, url, &noAnswer, &error);
    if (!resp) {
        failUnless(!error.isEmpty());
        qk_conn_close(b->r.c);
        delete b;
        return 0;
    }
    const int status = resp->status();
    failUnless(status < 100 || status > 199 || status == 101);

    if (streamed) {
        QKStream s(b, status); // owns the reader from here on
        while (!s.readLine().isNull()) {
        }
        return 0;
    }
    QByteArray body;
    const bool whole = qkhttp::readBody(b, t, &body, &error);
    const bool hasBody = b->mode != QKBodyNone;
    // Never finish(): a socket pair has no place in the idle pool.
    qk_conn_close(b->r.c);
    delete b;
    if (!whole) {
        failUnless(!error.isEmpty());
        return 0;
    }
    failUnless(body.size() <= qkhttp::maxBody);
    if (!qkhttp::setBody(resp.get(), hasBody, std::move(body), &error)) {
        failUnless(!error.isEmpty());
        return 0;
    }
    failUnless(resp->body().size() <= qkhttp::maxBody);
    return 0;
}
