#include "QKStream.h"
#include "QKHTTPPrivate.h"
#include "qknet.h"

#include <cstring>

namespace {
// A server that never sends a line feed must not exhaust memory.
constexpr qsizetype maxLine = 1048576;
// Bytes asked of the body per refill: large pieces save system calls on long streams.
constexpr qsizetype readPiece = 65536;
}

QKStream::QKStream(QKBodyReader *body, int status) : reader(body), statusCode(status) {}

QKStream::~QKStream() { close(); }

QString QKStream::readLine()
{
    if (!reader || ended)
        return QString();
    qsizetype scanned = 0; // bytes of the current line already searched for a line feed
    for (;;) {
        if (aborted.load(std::memory_order_relaxed)) {
            ended = true;
            return QString();
        }
        const char *base = pending.constData() + pendingStart;
        const qsizetype avail = pending.size() - pendingStart;
        const void *nl = std::memchr(base + scanned, '\n', size_t(avail - scanned));
        qsizetype lineLen = -1;
        bool last = false;
        if (nl) {
            lineLen = static_cast<const char *>(nl) - base;
        } else {
            scanned = avail;
            if (avail > maxLine) {
                ended = true;
                return QString();
            }
            // Keep the unread bytes at the front, then append one more piece of body.
            if (pendingStart > 0) {
                pending.remove(0, pendingStart);
                pendingStart = 0;
            }
            const qsizetype had = pending.size();
            pending.resize(had + readPiece);
            const long n = qkhttp::body_read(reader, pending.data() + had, size_t(readPiece));
            pending.resize(had + (n > 0 ? n : 0));
            if (n > 0)
                continue;
            if (n < 0 || had == 0 || aborted.load(std::memory_order_relaxed)) {
                ended = true;
                return QString();
            }
            lineLen = had; // the body's last line, without a line feed
            last = true;
            base = pending.constData();
        }
        if (lineLen > maxLine) {
            ended = true;
            return QString();
        }
        qsizetype textLen = lineLen;
        if (textLen > 0 && base[textLen - 1] == '\r')
            --textLen;
        if (!qkhttp::isValidUtf8(base, size_t(textLen))) {
            ended = true;
            return QString();
        }
        QString line = textLen > 0 ? QString::fromUtf8(base, textLen) : QString(QLatin1String(""));
        if (last) {
            pending.clear();
            pendingStart = 0;
            ended = true; // the body has ended: the next call answers null
        } else {
            pendingStart += lineLen + 1;
            if (pendingStart == pending.size()) {
                pending.resize(0);
                pendingStart = 0;
            }
        }
        return line;
    }
}

void QKStream::abort()
{
    std::lock_guard<std::mutex> guard(lock);
    aborted.store(true, std::memory_order_relaxed);
    if (reader)
        qk_conn_abort(reader->r.c);
}

void QKStream::close()
{
    QKBodyReader *b;
    {
        std::lock_guard<std::mutex> guard(lock);
        b = reader;
        reader = nullptr;
        if (b)
            qk_conn_close(b->r.c);
    }
    delete b;
    pending.clear();
}
