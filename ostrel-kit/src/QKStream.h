#pragma once
// An HTTP answer read line by line (newline-delimited JSON, event streams).
#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

struct QKBodyReader; // the connection and framing state, owned by the stream

class QKStream {
public:
    QKStream(QKBodyReader *body, int status);
    ~QKStream(); // closes

    int status() const { return statusCode; }
    // The next line of the body, without its line end, or a null QString at the end of
    // the body, on a failure, after abort or after close. Blocks until a whole line has
    // arrived (each socket read bounded by the read time-out).
    QString readLine();
    // Makes a blocked or later readLine end promptly. Any thread.
    void abort();
    // Closes the connection; later readLine calls answer null.
    void close();

private:
    QKBodyReader *reader; // null once closed; guarded by lock against abort
    int statusCode;
    std::mutex lock;
    QByteArray pending;          // body bytes received and not yet handed out
    qsizetype pendingStart = 0;  // first unconsumed byte of pending
    std::atomic<bool> aborted{false};
    bool ended = false; // a null line was answered: no more lines come
};
