#include "qknet.h"
#include "qknetPrivate.h"
#include "qkp256.h"

#include <bearssl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

struct qk_conn {
    int fd;
    int tls;
    br_ssl_client_context sc;
    br_x509_minimal_context xc;
    br_sslio_context ioc;
    unsigned char *iobuf;
    // TLS records not yet sent: the engine hands out a flight of the handshake one record
    // at a time, and each send of its own would be a packet and a wake-up of the server.
    unsigned char unsent[1024];
    size_t nunsent;
    char err[160];
};

namespace {

// The anchor table is appended to at start-up and read by every handshake. A grown table
// is copied and the old array kept: a connection opened earlier still points into it.
std::mutex g_anchor_lock;
br_x509_trust_anchor *g_anchors = nullptr;
size_t g_nanchors = 0;
size_t g_capanchors = 0;
// The outgrown arrays, still reachable so that leak checkers see them as kept, not lost.
br_x509_trust_anchor *g_outgrown[64];
size_t g_noutgrown = 0;

struct vbuf {
    unsigned char *buf;
    size_t len;
    size_t cap;
};

void vb_append(void *ctx, const void *data, size_t len)
{
    vbuf *v = static_cast<vbuf *>(ctx);
    if (v->len + len > v->cap) {
        size_t cap = v->cap == 0 ? 1024 : v->cap * 2;
        while (cap < v->len + len)
            cap *= 2;
        void *nb = std::realloc(v->buf, cap);
        if (!nb)
            abort();
        v->buf = static_cast<unsigned char *>(nb);
        v->cap = cap;
    }
    std::memcpy(v->buf + v->len, data, len);
    v->len += len;
}

unsigned char *dup_bytes(const void *p, size_t len)
{
    unsigned char *d = static_cast<unsigned char *>(std::malloc(len ? len : 1));
    if (!d)
        abort();
    if (len)
        std::memcpy(d, p, len);
    return d;
}

void put_err(char *err, size_t errlen, const char *fmt, ...)
{
    if (!err || errlen == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

void set_conn_err(qk_conn *c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(c->err, sizeof c->err, fmt, ap);
    va_end(ap);
}

void append_anchor(const br_x509_trust_anchor &ta)
{
    if (g_nanchors == g_capanchors) {
        size_t cap = g_capanchors == 0 ? 128 : g_capanchors * 2;
        auto *grown = static_cast<br_x509_trust_anchor *>(
            std::calloc(cap, sizeof(br_x509_trust_anchor)));
        if (!grown)
            abort();
        if (g_nanchors)
            std::memcpy(grown, g_anchors, g_nanchors * sizeof(br_x509_trust_anchor));
        // The old array stays alive on purpose (see above); doubling makes 64 slots plenty.
        if (g_anchors && g_noutgrown < sizeof g_outgrown / sizeof g_outgrown[0])
            g_outgrown[g_noutgrown++] = g_anchors;
        g_anchors = grown;
        g_capanchors = cap;
    }
    g_anchors[g_nanchors++] = ta;
}

// Decodes one certificate and appends it as an anchor; a certificate that does not decode
// or carries a key of another type is skipped.
void add_certificate(const unsigned char *der, size_t len)
{
    vbuf name{};
    br_x509_decoder_context dc;
    br_x509_decoder_init(&dc, vb_append, &name);
    br_x509_decoder_push(&dc, der, len);
    const br_x509_pkey *pk = br_x509_decoder_get_pkey(&dc);
    if (!pk) {
        std::free(name.buf);
        return;
    }
    br_x509_trust_anchor ta{};
    ta.dn.data = name.buf ? name.buf : dup_bytes(nullptr, 0);
    ta.dn.len = name.len;
    ta.flags = br_x509_decoder_isCA(&dc) ? BR_X509_TA_CA : 0;
    switch (pk->key_type) {
    case BR_KEYTYPE_RSA:
        ta.pkey.key_type = BR_KEYTYPE_RSA;
        ta.pkey.key.rsa.n = dup_bytes(pk->key.rsa.n, pk->key.rsa.nlen);
        ta.pkey.key.rsa.nlen = pk->key.rsa.nlen;
        ta.pkey.key.rsa.e = dup_bytes(pk->key.rsa.e, pk->key.rsa.elen);
        ta.pkey.key.rsa.elen = pk->key.rsa.elen;
        break;
    case BR_KEYTYPE_EC:
        ta.pkey.key_type = BR_KEYTYPE_EC;
        ta.pkey.key.ec.curve = pk->key.ec.curve;
        ta.pkey.key.ec.q = dup_bytes(pk->key.ec.q, pk->key.ec.qlen);
        ta.pkey.key.ec.qlen = pk->key.ec.qlen;
        break;
    default:
        std::free(ta.dn.data);
        return;
    }
    append_anchor(ta);
}

void set_timeouts(int fd, int timeout_ms)
{
    timeval tv{};
    if (timeout_ms > 0) {
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A failed socket call's errno as the connection's error: a timeout in words, else the
// system's text.
void note_socket_error(qk_conn *c, int err)
{
    if (err == EAGAIN || err == EWOULDBLOCK)
        set_conn_err(c, "timed out");
    else
        set_conn_err(c, "%s", std::strerror(err));
}

int send_unsent(qk_conn *c);

int sock_read(void *ctx, unsigned char *buf, size_t len)
{
    qk_conn *c = static_cast<qk_conn *>(ctx);
    if (c->nunsent > 0 && send_unsent(c) < 0)
        return -1;
    for (;;) {
        ssize_t n = recv(c->fd, buf, len, 0);
        if (n > 0)
            return int(n);
        if (n == 0) {
            set_conn_err(c, "the server closed the connection");
            return -1;
        }
        if (errno == EINTR)
            continue;
        note_socket_error(c, errno);
        return -1;
    }
}

int send_some(qk_conn *c, const unsigned char *buf, size_t len)
{
    for (;;) {
        // MSG_NOSIGNAL: writing to a peer that went away fails instead of raising SIGPIPE.
        ssize_t n = send(c->fd, buf, len, MSG_NOSIGNAL);
        if (n > 0)
            return int(n);
        if (n < 0 && errno == EINTR)
            continue;
        note_socket_error(c, n == 0 ? EIO : errno);
        return -1;
    }
}

// Sends the records kept back: 0 when all went, -1 (the error noted) otherwise.
int send_unsent(qk_conn *c)
{
    size_t done = 0;
    while (done < c->nunsent) {
        const int n = send_some(c, c->unsent + done, c->nunsent - done);
        if (n < 0)
            return -1;
        done += size_t(n);
    }
    c->nunsent = 0;
    return 0;
}

// BearSSL's writer. Small records are kept back until the engine waits for the server
// (sock_read) or the caller's flush is through (send_unsent), so a flight leaves as one.
int sock_write(void *ctx, const unsigned char *buf, size_t len)
{
    qk_conn *c = static_cast<qk_conn *>(ctx);
    if (c->nunsent + len > sizeof c->unsent && send_unsent(c) < 0)
        return -1;
    if (len > sizeof c->unsent)
        return send_some(c, buf, len);
    std::memcpy(c->unsent + c->nunsent, buf, len);
    c->nunsent += len;
    return int(len);
}

// Passed ECDSA checks of certificate signatures, each as the bytes of its whole tuple.
// A handful is enough: a program talks to few servers, each with a short chain.
struct passed_sig {
    unsigned char bytes[4 + 64 + BR_EC_KBUF_PUB_MAX_SIZE + 160];
    size_t len;
};
std::mutex g_sig_lock;
passed_sig g_passed[16];
size_t g_nextpassed = 0;

// Writes the tuple that decides a verification; false when a part is longer than a
// certificate signature can be (then it is simply not remembered).
bool sig_tuple(passed_sig *t, const void *hash, size_t hash_len, const br_ec_public_key *pk,
               const void *sig, size_t sig_len)
{
    if (hash_len > 64 || pk->qlen > BR_EC_KBUF_PUB_MAX_SIZE || sig_len > 160)
        return false;
    unsigned char *p = t->bytes;
    auto put = [&p](const void *data, size_t len) {
        *p++ = static_cast<unsigned char>(len);
        std::memcpy(p, data, len);
        p += len;
    };
    *p++ = static_cast<unsigned char>(pk->curve);
    put(hash, hash_len);
    put(pk->q, pk->qlen);
    put(sig, sig_len);
    t->len = size_t(p - t->bytes);
    return true;
}

void note_tls_error(qk_conn *c)
{
    int code = br_ssl_engine_last_error(&c->sc.eng);
    const char *text = nullptr;
    switch (code) {
    case BR_ERR_BAD_HANDSHAKE:
        text = "the TLS handshake failed";
        break;
    case BR_ERR_X509_TIME_UNKNOWN:
        text = "the clock is not set";
        break;
    case BR_ERR_X509_EXPIRED:
        text = "the server's certificate is expired or not yet valid (is the clock right?)";
        break;
    case BR_ERR_X509_BAD_SERVER_NAME:
        text = "the server's certificate is for another name";
        break;
    case BR_ERR_X509_NOT_TRUSTED:
        text = "the server's certificate is not from a known authority";
        break;
    default:
        if (code >= BR_ERR_SEND_FATAL_ALERT)
            text = "this computer ended the TLS connection with an alert";
        else if (code >= BR_ERR_RECV_FATAL_ALERT)
            text = "the server ended the TLS connection with an alert";
        break;
    }
    if (text)
        set_conn_err(c, "%s (TLS error %d)", text, code);
    else if (c->err[0] == '\0')
        set_conn_err(c, "TLS error %d", code);
    // otherwise keep what the socket callbacks said ("timed out" and the like)
}

// Waits until a non-blocking connect completes; answers 0 or the error number.
int wait_connected(int fd, int timeout_ms)
{
    // poll rather than select: a descriptor number above FD_SETSIZE must not corrupt memory.
    pollfd p{fd, POLLOUT, 0};
    int r;
    do
        r = poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return ETIMEDOUT;
    int pending = 0;
    socklen_t plen = sizeof pending;
    if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &plen) != 0)
        return pending ? pending : (errno ? errno : EIO);
    return pending;
}

// Connects to one address; answers the socket or -1 with the error number in *lastErr.
int connect_one(const addrinfo *ai, int timeout_ms, int *lastErr)
{
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        *lastErr = errno;
        return -1;
    }
    int one = 1;
    // Requests are written in one piece; small answers must not wait for delayed ACKs.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int e = 0;
    if (rc != 0) {
        if (errno == EINPROGRESS || errno == EINTR)
            e = wait_connected(fd, timeout_ms);
        else
            e = errno;
    }
    if (e != 0) {
        *lastErr = e;
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, flags);
    set_timeouts(fd, timeout_ms);
    return fd;
}

} // namespace

uint32_t qk_net_ecdsa_vrfy(const br_ec_impl *impl, const void *hash, size_t hash_len,
                           const br_ec_public_key *pk, const void *sig, size_t sig_len)
{
    passed_sig t;
    const bool keyed = sig_tuple(&t, hash, hash_len, pk, sig, sig_len);
    if (keyed) {
        std::lock_guard<std::mutex> guard(g_sig_lock);
        for (const passed_sig &p : g_passed)
            if (p.len == t.len && std::memcmp(p.bytes, t.bytes, t.len) == 0)
                return 1;
    }
    const uint32_t ok = br_ecdsa_vrfy_asn1_get_default()(impl, hash, hash_len, pk, sig, sig_len);
    if (ok && keyed) {
        std::lock_guard<std::mutex> guard(g_sig_lock);
        g_passed[g_nextpassed] = t;
        g_nextpassed = (g_nextpassed + 1) % (sizeof g_passed / sizeof g_passed[0]);
    }
    return ok;
}

int qk_net_connect_addresses(const addrinfo *list, int timeout_ms, int *lastErr)
{
    *lastErr = ECONNREFUSED;
    // IPv4 first: a name that also has an IPv6 address is often not served there.
    for (int pass = 0; pass < 2; ++pass) {
        for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
            if ((ai->ai_family == AF_INET) != (pass == 0))
                continue;
            int fd = connect_one(ai, timeout_ms, lastErr);
            if (fd >= 0)
                return fd;
        }
    }
    return -1;
}

int qk_net_load_anchors(const char *pem_path, char *err, size_t errlen)
{
    FILE *f = std::fopen(pem_path, "rb");
    if (!f) {
        put_err(err, errlen, "cannot open %s: %s", pem_path, std::strerror(errno));
        return -1;
    }
    std::lock_guard<std::mutex> guard(g_anchor_lock);
    br_pem_decoder_context pc;
    br_pem_decoder_init(&pc);
    vbuf obj{};
    bool collecting = false;
    bool failed = false;
    unsigned char chunk[4096];
    for (bool atEnd = false; !atEnd && !failed;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, f);
        const unsigned char *p = chunk;
        if (n == 0) {
            // A last line without a line end must still end its object.
            static const unsigned char lf = '\n';
            p = &lf;
            n = 1;
            atEnd = true;
        }
        while (n > 0 && !failed) {
            size_t used = br_pem_decoder_push(&pc, p, n);
            p += used;
            n -= used;
            switch (br_pem_decoder_event(&pc)) {
            case BR_PEM_BEGIN_OBJ:
                collecting = std::strcmp(br_pem_decoder_name(&pc), "CERTIFICATE") == 0;
                obj.len = 0;
                if (collecting)
                    br_pem_decoder_setdest(&pc, vb_append, &obj);
                else
                    br_pem_decoder_setdest(&pc, nullptr, nullptr);
                break;
            case BR_PEM_END_OBJ:
                if (collecting)
                    add_certificate(obj.buf, obj.len);
                collecting = false;
                break;
            case BR_PEM_ERROR:
                failed = true;
                break;
            default:
                break;
            }
        }
    }
    std::fclose(f);
    std::free(obj.buf);
    if (!failed && g_nanchors > 0)
        return int(g_nanchors);
    put_err(err, errlen, "no certificates read from %s", pem_path);
    return -1;
}

qk_conn *qk_conn_open(const char *host, int port, int tls, int timeout_ms, char *err,
                      size_t errlen)
{
    const br_x509_trust_anchor *anchors = nullptr;
    size_t nanchors = 0;
    if (tls) {
        std::lock_guard<std::mutex> guard(g_anchor_lock);
        anchors = g_anchors;
        nanchors = g_nanchors;
    }
    if (tls && nanchors == 0) {
        put_err(err, errlen, "no trust anchors are loaded");
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo *list = nullptr;
    int gai = getaddrinfo(host, service, &hints, &list);
    if (gai != 0) {
        put_err(err, errlen, "cannot find %s: %s", host, gai_strerror(gai));
        return nullptr;
    }
    int lastErr = 0;
    int fd = qk_net_connect_addresses(list, timeout_ms, &lastErr);
    freeaddrinfo(list);
    if (fd < 0) {
        put_err(err, errlen, "cannot connect to %s: %s", host, std::strerror(lastErr));
        return nullptr;
    }
    qk_conn *c = static_cast<qk_conn *>(std::calloc(1, sizeof(qk_conn)));
    if (!c)
        abort();
    c->fd = fd;
    c->tls = tls ? 1 : 0;
    if (!tls)
        return c;
    c->iobuf = static_cast<unsigned char *>(std::malloc(BR_SSL_BUFSIZE_BIDI));
    if (!c->iobuf)
        abort();
    br_ssl_client_init_full(&c->sc, &c->xc, anchors, nanchors);
    // P-256 in 64-bit limbs for the key exchange and the signatures on it (see qkp256.h).
    br_ssl_engine_set_ec(&c->sc.eng, qk_ec_all());
    // A server shows the same chain on every connection: check each signature once. The
    // server's key exchange is signed afresh each time and keeps BearSSL's own check.
    br_x509_minimal_set_ecdsa(&c->xc, qk_ec_all(), qk_net_ecdsa_vrfy);
    br_ssl_engine_set_buffer(&c->sc.eng, c->iobuf, BR_SSL_BUFSIZE_BIDI, 1);
    if (!br_ssl_client_reset(&c->sc, host, 0)) {
        note_tls_error(c);
        put_err(err, errlen, "%s", c->err);
        qk_conn_close(c);
        return nullptr;
    }
    br_sslio_init(&c->ioc, &c->sc.eng, sock_read, c, sock_write, c);
    if (br_sslio_flush(&c->ioc) < 0 || send_unsent(c) < 0
        || br_ssl_engine_current_state(&c->sc.eng) == BR_SSL_CLOSED) {
        note_tls_error(c);
        put_err(err, errlen, "%s: %s", host, c->err);
        qk_conn_close(c);
        return nullptr;
    }
    return c;
}

int qk_conn_write(qk_conn *c, const void *buf, size_t len)
{
    if (c->tls) {
        if (br_sslio_write_all(&c->ioc, buf, len) < 0) {
            note_tls_error(c);
            return -1;
        }
        return 0;
    }
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    while (len > 0) {
        int n = send_some(c, p, len);
        if (n < 0)
            return -1;
        p += n;
        len -= size_t(n);
    }
    return 0;
}

int qk_conn_flush(qk_conn *c)
{
    if (!c->tls)
        return 0;
    if (br_sslio_flush(&c->ioc) < 0) {
        note_tls_error(c);
        return -1;
    }
    return send_unsent(c);
}

int qk_conn_read(qk_conn *c, void *buf, size_t len)
{
    if (c->tls) {
        int n = br_sslio_read(&c->ioc, buf, len);
        if (n > 0)
            return n;
        if (br_ssl_engine_current_state(&c->sc.eng) == BR_SSL_CLOSED
            && br_ssl_engine_last_error(&c->sc.eng) == BR_ERR_OK)
            return 0;
        note_tls_error(c);
        return -1;
    }
    for (;;) {
        ssize_t n = recv(c->fd, buf, len, 0);
        if (n >= 0)
            return int(n);
        if (errno == EINTR)
            continue;
        note_socket_error(c, errno);
        return -1;
    }
}

int qk_conn_readable(qk_conn *c)
{
    if (c->tls) {
        const unsigned state = br_ssl_engine_current_state(&c->sc.eng);
        if (state == BR_SSL_CLOSED || (state & BR_SSL_RECVAPP))
            return 1;
        // A server cannot answer what it was not sent; a failed send is for the read to tell.
        if (c->nunsent > 0 && send_unsent(c) < 0)
            return 1;
    }
    // Data, an orderly end and a reset all make the socket readable (a reset also as an
    // error or hang-up).
    pollfd p{c->fd, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r != 0 ? 1 : 0;
}

qk_conn *qk_conn_from_socket(int fd)
{
    qk_conn *c = static_cast<qk_conn *>(std::calloc(1, sizeof(qk_conn)));
    if (!c)
        abort();
    c->fd = fd;
    return c;
}

void qk_conn_set_timeout(qk_conn *c, int timeout_ms)
{
    if (c)
        set_timeouts(c->fd, timeout_ms);
}

const char *qk_conn_error(qk_conn *c)
{
    if (!c || c->err[0] == '\0')
        return "unknown error";
    return c->err;
}

void qk_conn_abort(qk_conn *c)
{
    if (c && c->fd >= 0)
        shutdown(c->fd, SHUT_RDWR);
}

void qk_conn_close(qk_conn *c)
{
    if (!c)
        return;
    if (c->tls && c->iobuf && br_ssl_engine_current_state(&c->sc.eng) != BR_SSL_CLOSED) {
        // Say goodbye if the peer still listens, but never wait long for it.
        set_timeouts(c->fd, 500);
        // Application data received and not read is dropped first: a closing engine keeps
        // it in its buffer otherwise.
        size_t unread = 0;
        if (br_ssl_engine_recvapp_buf(&c->sc.eng, &unread))
            br_ssl_engine_recvapp_ack(&c->sc.eng, unread);
        br_ssl_engine_close(&c->sc.eng);
        // Send the close notification and nothing more. The side that closes need not wait
        // for the peer's (RFC 5246, 7.2.1); waiting cost a round trip on every close.
        size_t len = 0;
        while (unsigned char *rec = br_ssl_engine_sendrec_buf(&c->sc.eng, &len)) {
            const int n = sock_write(c, rec, len);
            if (n <= 0)
                break;
            br_ssl_engine_sendrec_ack(&c->sc.eng, size_t(n));
        }
        send_unsent(c);
    }
    close(c->fd);
    std::free(c->iobuf);
    std::free(c);
}
