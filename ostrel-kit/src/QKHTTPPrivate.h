#pragma once
// The request machinery shared by one-shot requests (QKHTTP.cpp), streamed answers
// (QKStream.cpp) and their tests: URL targets, the line and body readers (QKHTTPBody.cpp),
// start and finish.
#include "QKHTTP.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

struct qk_conn;

// Where a request goes, parsed from its URL.
struct QKTarget {
    char host[256]; // UTF-8, NUL-terminated
    int port;       // explicit or the scheme's default
    int tls;        // 1 for https
    QByteArray path; // path and query, exactly as written ("/" when absent)
    char key[300];   // "scheme://host:port", the idle pool's key
};

// Bytes received from a connection and not yet consumed.
struct QKLineReader {
    qk_conn *c;
    unsigned char buf[16384];
    size_t pos;   // next unconsumed byte
    size_t len;   // valid bytes in buf
    int failed;   // a connection read failed
};

// Framing of an answer's body.
enum QKBodyMode {
    QKBodyNone = 0,      // no body
    QKBodyUntilClose = 1, // until the connection closes
    QKBodyLength = 2,    // by content-length
    QKBodyChunked = 3,   // chunked transfer coding
};

// One answer's body; owns the connection through its reader.
struct QKBodyReader {
    QKLineReader r;
    int mode;          // QKBodyMode
    int64_t remaining; // by length: bytes left; chunked: bytes left of the current chunk
    int done;          // read to its end
    int failed;        // 0 fine; 1 broke off or malformed; 2 whole, but not reusable
};

namespace qkhttp {

// Sets *error to text when the caller wants the reason.
inline void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// The host as error texts name it.
inline QString hostText(const QKTarget &t) { return QString::fromUtf8(t.host); }

// A body reader over c with every field zero but its buffer, which is left as it is:
// clearing 16 KiB that the first read overwrites would cost each request more than the
// parsing of its answer. Free it with delete.
QKBodyReader *newBodyReader(qk_conn *c);

// Largest body, raw or after gzip, read into memory.
constexpr qsizetype maxBody = 64 * 1024 * 1024;

// Parses an http or https URL; false when it is not one (no "://", other scheme, host
// empty or over 255 characters, port not from 1 to 65535, or a line break anywhere).
bool parseTarget(const QString &url, QKTarget *t);

// The request head as sent: request line, Host, User-Agent, Accept-Encoding (unless
// streaming), Content-Length (when body is not null), the caller's headers, empty line.
QByteArray buildHead(const QString &method, const QKTarget &t, const QKHeaders &headers,
                     const QByteArray &body, bool streaming);

// Sends the request and reads the status line and headers (a pooled connection is tried
// first unless streaming; a stale one is replaced once). When the server answers before
// the body is all sent and the sending fails, that answer is read and its connection is
// not reused. Answers the response without its body, with *reader and *t filled, or null
// with the reason in error. limits (null: the one-shot bounds) bound the connect and the
// wait for the head; abortSwitch (may be null) can break both off from another thread.
QKResponseRef start(const QString &method, const QString &url, const QKHeaders &headers,
                    const QByteArray &body, bool streaming, QKBodyReader **reader,
                    QKTarget *t, QString *error, const QKStreamLimits *limits = nullptr,
                    QKAbortSwitch *abortSwitch = nullptr);
// Reads the status line and headers of the final answer from b's connection, skipping
// interim answers (1xx but 101), and sets b's framing. Null with the reason in error;
// *noAnswer then tells that nothing at all came (worth one more try when the connection
// was a pooled one).
QKResponseRef readHead(QKBodyReader *b, const QString &method, const QKTarget &t,
                       const QString &url, bool *noAnswer, QString *error);
// Reads the whole body (at most maxBody bytes); false with "the answer from %s broke
// off: %s" in error. The connection stays with b either way.
bool readBody(QKBodyReader *b, const QKTarget &t, QByteArray *data, QString *error);
// Gives resp its body, gzip decoded when its content-encoding says so and hasBody is
// set; false with the reason in error when it does not decode or is too large.
bool setBody(QKResponse *resp, bool hasBody, QByteArray data, QString *error);
// Pools the connection when the body was read whole, it may be reused and nothing more
// waits on it (no surplus bytes, no close from the server), else closes it; frees the
// reader.
void finish(QKBodyReader *b, const QKTarget &t);

// Reads up to n body bytes with the framing removed: the count, 0 at the end, -1 when the
// body broke off.
long body_read(QKBodyReader *b, void *dst, size_t n);

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(const char *p, size_t n);

// Gzip or zlib data decoded whole, every gzip member of it; false when it does not
// decode or exceeds maxBody (then *tooLarge, when given, is set).
bool gunzip(const QByteArray &in, QByteArray *out, bool *tooLarge = nullptr);

// Number of connections in the idle pool (for tests).
int idleCount();

} // namespace qkhttp
