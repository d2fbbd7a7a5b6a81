// Reading answers: the buffered line reader, the head, body framing (by length, chunked,
// until close) and gzip. The requests that use them are in QKHTTP.cpp.
#include "QKHTTPPrivate.h"
#include "QKUtf8.h"
#include "qknet.h"

#include <QMap>

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include <strings.h>

using qkhttp::hostText;
using qkhttp::setError;

namespace {

// --- readers -----------------------------------------------------------------------

int rd_fill(QKLineReader *r)
{
    if (r->pos < r->len)
        return 1;
    int n = qk_conn_read(r->c, r->buf, sizeof r->buf);
    if (n < 0) {
        r->failed = 1;
        return -1;
    }
    if (n == 0)
        return 0;
    r->pos = 0;
    r->len = size_t(n);
    return 1;
}

// Gathers the raw bytes of one line (line feed and one carriage return before it
// removed). False when nothing came before the end, or more than max bytes came without
// a line feed; *partial tells a line cut short by the end of the connection.
bool rd_line_raw(QKLineReader *r, size_t max, QByteArray *line, bool *partial)
{
    line->clear();
    *partial = false;
    for (;;) {
        if (r->pos < r->len) {
            const unsigned char *start = r->buf + r->pos;
            size_t avail = r->len - r->pos;
            const void *nl = std::memchr(start, '\n', avail);
            if (nl) {
                size_t n = size_t(static_cast<const unsigned char *>(nl) - start);
                line->append(reinterpret_cast<const char *>(start), qsizetype(n));
                r->pos += n + 1;
                if (line->endsWith('\r'))
                    line->chop(1);
                // The limit holds however the bytes happened to arrive.
                return size_t(line->size()) <= max;
            }
            line->append(reinterpret_cast<const char *>(start), qsizetype(avail));
            r->pos = r->len;
            if (size_t(line->size()) > max)
                return false;
        }
        if (rd_fill(r) <= 0) {
            if (line->isEmpty())
                return false;
            *partial = true;
            return true;
        }
    }
}

// One line as text: UTF-8, else ISO Latin-1; a partial last line only as UTF-8.
// *rawSize, when given, receives the number of bytes the line took on the wire.
bool rd_line(QKLineReader *r, size_t max, QString *out, size_t *rawSize = nullptr)
{
    QByteArray raw;
    bool partial = false;
    if (!rd_line_raw(r, max, &raw, &partial))
        return false;
    if (rawSize)
        *rawSize = size_t(raw.size()) + 2;
    if (qkhttp::isValidUtf8(raw.constData(), size_t(raw.size())))
        *out = QString::fromUtf8(raw);
    else if (partial)
        return false;
    else
        *out = QString::fromLatin1(raw);
    if (out->isNull())
        *out = QString(QLatin1String(""));
    return true;
}

// The bytes of one line as rd_line_raw gathers them, without copying when the whole line
// is in the buffer already (then *line points into it; else into *scratch). The view holds
// until the reader is read again.
bool rd_line_view(QKLineReader *r, size_t max, QByteArray *scratch, QByteArrayView *line,
                  bool *partial)
{
    if (r->pos < r->len) {
        const unsigned char *start = r->buf + r->pos;
        if (const void *nl = std::memchr(start, '\n', r->len - r->pos)) {
            size_t n = size_t(static_cast<const unsigned char *>(nl) - start);
            r->pos += n + 1;
            if (n > 0 && start[n - 1] == '\r')
                --n;
            *partial = false;
            *line = QByteArrayView(reinterpret_cast<const char *>(start), qsizetype(n));
            return n <= max;
        }
    }
    if (!rd_line_raw(r, max, scratch, partial))
        return false;
    *line = QByteArrayView(*scratch);
    return true;
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One header line, already known to be UTF-8 (utf8) or else read as ISO Latin-1, split
// at its first colon: the name lower-cased, the value without white space at either end,
// exactly as QString's toLower and trimmed give them. False when there is no colon.
// Names and values are nearly always ASCII, which is lower-cased and trimmed here byte by
// byte; anything else goes through QString.
bool splitHeader(QByteArrayView line, bool utf8, QString *name, QString *value)
{
    const qsizetype colon = line.indexOf(':');
    if (colon < 0)
        return false;
    auto decode = [utf8](QByteArrayView b) {
        return utf8 ? QString::fromUtf8(b) : QString::fromLatin1(b);
    };
    const QByteArrayView rawName = line.first(colon);
    bool ascii = true;
    for (char c : rawName)
        ascii = ascii && uchar(c) < 0x80;
    if (ascii) {
        QString n(rawName.size(), Qt::Uninitialized);
        QChar *d = n.data();
        for (qsizetype i = 0; i < rawName.size(); ++i) {
            const uchar c = uchar(rawName[i]);
            d[i] = QChar(ushort(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        }
        *name = std::move(n);
    } else {
        *name = decode(rawName).toLower();
    }
    QByteArrayView rawValue = line.sliced(colon + 1);
    const QByteArrayView whole = rawValue;
    while (!rawValue.isEmpty() && isAsciiSpace(uchar(rawValue.front())))
        rawValue = rawValue.sliced(1);
    while (!rawValue.isEmpty() && isAsciiSpace(uchar(rawValue.back())))
        rawValue.chop(1);
    if (rawValue.isEmpty())
        *value = QString(QLatin1String("")); // present, though empty
    else if (uchar(rawValue.front()) >= 0x80 || uchar(rawValue.back()) >= 0x80)
        *value = decode(whole).trimmed(); // other white space may stand at an end
    else
        *value = decode(rawValue);
    return true;
}

long rd_read(QKLineReader *r, void *dst, size_t n)
{
    if (r->pos >= r->len && n >= sizeof r->buf) {
        // Large reads go straight from the connection to the caller.
        int got = qk_conn_read(r->c, dst, n);
        if (got < 0)
            r->failed = 1;
        return got;
    }
    int f = rd_fill(r);
    if (f <= 0)
        return f;
    size_t take = r->len - r->pos;
    if (take > n)
        take = n;
    std::memcpy(dst, r->buf + r->pos, take);
    r->pos += take;
    return long(take);
}

// A plain non-negative decimal number that fits 64 bits.
bool parseContentLength(const QString &text, int64_t *value)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    int64_t v = 0;
    for (QChar ch : text) {
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
            return false;
        v = v * 10 + (ch.unicode() - '0');
    }
    *value = v;
    return true;
}

// A chunk-size line: hexadecimal digits only, then nothing, or chunk extensions after a
// ";" (white space allowed before it). Anything else ("0x5", "+5", " 5", no digits at
// all) is malformed framing, not a size to guess at.
bool parseChunkSize(const QByteArray &line, int64_t *size)
{
    int64_t v = 0;
    qsizetype i = 0;
    for (; i < line.size(); ++i) {
        const char ch = line.at(i);
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            break;
        if (v > (INT64_MAX >> 4))
            return false;
        v = v * 16 + d;
    }
    if (i == 0)
        return false;
    while (i < line.size() && (line.at(i) == ' ' || line.at(i) == '\t'))
        ++i;
    if (i < line.size() && line.at(i) != ';')
        return false;
    *size = v;
    return true;
}


// The whole head of an answer, interim answers included: a server that never ends its
// header block must not fill memory. Far above what any real server sends.
constexpr size_t maxHeadBytes = 256 * 1024;

} // namespace

namespace qkhttp {

QKResponseRef readHead(QKBodyReader *b, const QString &method, const QKTarget &t,
                       const QString &url, bool *noAnswer, QString *error)
{
    *noAnswer = false;
    size_t budget = maxHeadBytes;
    bool interim = false;
    for (;;) {
        QString line;
        size_t used = 0;
        if (!rd_line(&b->r, 8192, &line, &used)) {
            // After an interim answer the server did answer: asking again elsewhere could
            // run the request twice.
            *noAnswer = !interim;
            setError(error, QStringLiteral("no answer from %1").arg(hostText(t)));
            return nullptr;
        }
        if (!line.startsWith(QLatin1String("HTTP/1.")) || line.size() <= 11) {
            setError(error, QStringLiteral("not an HTTP answer"));
            return nullptr;
        }
        const int status = std::atoi(line.mid(9, 3).toUtf8().constData());
        QMap<QString, QString> fields;
        const QString version = line.left(8);
        fields.insert(QStringLiteral(":version"), version);
        bool lengthsDiffer = false;
        QByteArray scratch;
        for (;;) {
            budget = used < budget ? budget - used : 0;
            QByteArrayView raw;
            bool partial = false;
            if (budget == 0
                || !rd_line_view(&b->r, budget < 16384 ? budget : 16384, &scratch, &raw, &partial)) {
                setError(error, QStringLiteral("the answer's headers do not end"));
                return nullptr;
            }
            used = size_t(raw.size()) + 2;
            // As every line of the head: UTF-8, else ISO Latin-1, but a line cut short by
            // the end of the connection only as UTF-8.
            const bool utf8 = qkhttp::isValidUtf8(raw.data(), size_t(raw.size()));
            if (!utf8 && partial) {
                setError(error, QStringLiteral("the answer's headers do not end"));
                return nullptr;
            }
            if (raw.isEmpty())
                break;
            QString name, value;
            if (!splitHeader(raw, utf8, &name, &value))
                continue;
            if (name == QLatin1String("content-length")) {
                const auto was = fields.constFind(name);
                if (was != fields.constEnd() && was.value() != value)
                    lengthsDiffer = true;
            }
            fields.insert(name, value);
        }
        budget = used < budget ? budget - used : 0;
        // Interim answers (100 Continue, 103 Early Hints) precede the real one on the same
        // connection; 101 is final, the connection then speaks another protocol.
        if (status >= 100 && status <= 199 && status != 101) {
            interim = true;
            continue;
        }

        const QString te = fields.value(QStringLiteral("transfer-encoding"));
        const auto cl = fields.constFind(QStringLiteral("content-length"));
        if (method == QLatin1String("HEAD") || status == 204 || status == 304
            || (status >= 100 && status <= 199)) {
            b->mode = QKBodyNone;
        } else if (te.toLower().contains(QLatin1String("chunked"))) {
            b->mode = QKBodyChunked;
        } else if (cl != fields.constEnd()) {
            b->mode = QKBodyLength;
            int64_t v = 0;
            if (!lengthsDiffer && parseContentLength(cl.value(), &v))
                b->remaining = v;
            else
                b->failed = 1; // malformed framing: the body cannot be read
        } else {
            b->mode = QKBodyUntilClose;
        }
        // A length beside chunking is how responses are split and smuggled: the chunking
        // frames this body, but the connection is not trusted with another.
        if (b->failed == 0
            && (b->mode == QKBodyUntilClose || status == 101
                || (b->mode == QKBodyChunked && cl != fields.constEnd())
                || fields.value(QStringLiteral("connection")).toLower() == QLatin1String("close")
                || version != QLatin1String("HTTP/1.1")))
            b->failed = 2;
        return std::make_shared<QKResponse>(status, std::move(fields), url);
    }
}

long body_read(QKBodyReader *b, void *dst, size_t n)
{
    if (b->done || b->mode == QKBodyNone)
        return 0;
    if (b->failed == 1)
        return -1;
    if (b->mode == QKBodyUntilClose) {
        long got = rd_read(&b->r, dst, n);
        if (got == 0)
            b->done = 1;
        else if (got < 0)
            b->failed = 1;
        return got;
    }
    if (b->mode == QKBodyChunked && b->remaining == 0) {
        QByteArray sizeLine;
        bool partial = false;
        if (!rd_line_raw(&b->r, 1024, &sizeLine, &partial)) {
            b->failed = 1;
            return -1;
        }
        int64_t size = 0;
        if (!parseChunkSize(sizeLine, &size)) {
            b->failed = 1;
            return -1;
        }
        if (size == 0) {
            // The last chunk: trailer fields are read and dropped. The data is whole even
            // when the trailers never end properly, but then the connection may still hold
            // (or later receive) the rest of them and must not serve another request.
            QByteArray trailer;
            bool ended = false;
            while (rd_line_raw(&b->r, 8192, &trailer, &partial)) {
                if (trailer.isEmpty() && !partial) {
                    ended = true;
                    break;
                }
            }
            if (!ended)
                b->failed = 2;
            b->done = 1;
            return 0;
        }
        b->remaining = size;
    }
    if (b->mode == QKBodyLength && b->remaining == 0) {
        b->done = 1;
        return 0;
    }
    if (int64_t(n) > b->remaining)
        n = size_t(b->remaining);
    long got = rd_read(&b->r, dst, n);
    if (got <= 0) {
        b->failed = 1;
        return -1;
    }
    b->remaining -= got;
    if (b->mode == QKBodyChunked && b->remaining == 0) {
        QByteArray end;
        bool partial = false;
        if (!rd_line_raw(&b->r, 16, &end, &partial)) {
            b->failed = 1;
            return -1;
        }
    }
    return got;
}

bool readBody(QKBodyReader *b, const QKTarget &t, QByteArray *out, QString *error)
{
    QByteArray data;
    // A known length is read into place; otherwise the data grows piece by piece. No
    // large scratch allocation per request: that would make the allocator hand memory
    // back to the system and fetch it again on every keep-alive request.
    qsizetype piece = 16384;
    if (b->mode == QKBodyLength && b->remaining > 0)
        piece = b->remaining > maxBody ? maxBody + 1 : qsizetype(b->remaining);
    for (;;) {
        qsizetype room = maxBody + 1 - data.size();
        if (room > piece)
            room = piece;
        const qsizetype had = data.size();
        data.resize(had + room);
        long n = body_read(b, data.data() + had, size_t(room));
        data.resize(had + (n > 0 ? n : 0));
        if (n <= 0)
            break;
        if (data.size() > maxBody) {
            b->failed = 1;
            break;
        }
    }
    if (b->failed == 1) {
        setError(error, QStringLiteral("the answer from %1 broke off: %2")
                            .arg(hostText(t), QString::fromUtf8(qk_conn_error(b->r.c))));
        return false;
    }
    if (b->mode == QKBodyNone)
        b->done = 1;
    *out = std::move(data);
    return true;
}

bool setBody(QKResponse *resp, bool hasBody, QByteArray data, QString *error)
{
    // An answer without a body (HEAD, 204, 304) has nothing to unpack, whatever its
    // content-encoding says.
    if (hasBody && resp->header(QStringLiteral("content-encoding")).toLower() == QLatin1String("gzip")) {
        QByteArray plain;
        bool tooLarge = false;
        if (!gunzip(data, &plain, &tooLarge)) {
            setError(error, tooLarge ? QStringLiteral("the answer's gzip body is larger than 64 MiB")
                                     : QStringLiteral("the answer's gzip does not decode"));
            return false;
        }
        data = std::move(plain);
    }
    if (data.isNull())
        data = QByteArray("");
    resp->setBody(std::move(data));
    return true;
}

bool gunzip(const QByteArray &in, QByteArray *out, bool *tooLarge)
{
    if (tooLarge)
        *tooLarge = false;
    z_stream zs{};
    if (inflateInit2(&zs, 47) != Z_OK)
        return false;
    // One byte of room past the cap tells an answer that is too large from one that
    // fills the cap exactly.
    const qsizetype limit = maxBody + 1;
    qsizetype room = qsizetype(in.size()) * 4 + 1024;
    if (room > limit)
        room = limit;
    QByteArray o;
    o.resize(room);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.constData()));
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef *>(o.data());
    zs.avail_out = uInt(room);
    auto produced = [&] { return qsizetype(reinterpret_cast<char *>(zs.next_out) - o.data()); };
    bool ok = false;
    for (;;) {
        if (zs.avail_out == 0) {
            if (room >= limit)
                break; // a small answer must not unpack into unbounded memory
            const qsizetype had = produced();
            room = room * 2 > limit ? limit : room * 2;
            o.resize(room);
            zs.next_out = reinterpret_cast<Bytef *>(o.data()) + had;
            zs.avail_out = uInt(room - had);
        }
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_OK)
            continue;
        if (rc != Z_STREAM_END)
            break;
        if (zs.avail_in == 0) {
            ok = true;
            break;
        }
        // Another member follows (gzip allows several, each with its own header); it
        // goes on into the same output.
        if (inflateReset(&zs) != Z_OK)
            break;
    }
    const qsizetype n = produced();
    inflateEnd(&zs);
    if (n > maxBody) {
        if (tooLarge)
            *tooLarge = true;
        return false;
    }
    if (!ok)
        return false;
    o.truncate(n);
    *out = std::move(o);
    return true;
}

} // namespace qkhttp
