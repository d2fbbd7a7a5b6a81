#pragma once
// Helpers shared by the tests: driving the real event loop, free ports, child processes.
#include <QByteArray>
#include <QString>
#include <QList>
#include <QPair>
#include <QStringList>

#include <functional>

// Processes Qt events until cond() holds or timeoutSeconds pass; returns cond().
bool pumpUntil(const std::function<bool()> &cond, double timeoutSeconds = 10.0);
// Processes events for about the given seconds.
void pumpFor(double seconds);

class QKWork;
// Processes events until every job added to queue before this call has run and finished
// on the main thread. workers: how many of the queue's threads are free to take jobs (a
// thread held by a job that waits on something else does not count). False when that
// takes longer than timeoutSeconds, or workers is below 1.
bool drainWork(QKWork *queue, int workers, double timeoutSeconds = 10.0);

// A TCP port on 127.0.0.1 that was free a moment ago. Only for servers that report a bind
// failure (the caller retries); to reach nothing, use RefusingPort.
int freeLoopbackPort();

// A port on 127.0.0.1 that refuses connections for as long as this object lives: it is
// bound (so nobody else can take it) but never listens.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    int port() const { return number; }

private:
    int fd = -1;
    int number = -1;
};

// The repository root and the shared data folder.
QString sourceDir();
QString sharedDataDir();

// A child process (a scripted peer, a helper program) that is killed when this object
// goes away. Its standard output lines can be read one by one.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts program with args; returns false when it cannot start.
    bool start(const QString &program, const QStringList &args);
    // Waits (blocking, not pumping events) for the next line on its standard output;
    // a null QString on time-out or end.
    QString readLine(double timeoutSeconds = 10.0);
    // Writes to its standard input.
    void write(const QByteArray &bytes);
    void kill();
    // SIGTERM, then wait up to the given seconds, then SIGKILL.
    void stop(double seconds = 5.0);
    bool running() const;
    int pid() const { return childPid; }

private:
    int childPid = -1;
    int outFd = -1;
    int inFd = -1;
    QByteArray buffer;
};

// Starts a Python peer with the given arguments, waits until it prints its first line (by
// convention "ready <port>"), and returns that port, or -1. The script is looked for among
// the kit's own peers (ostrel-kit/tests/peers), then the program's (tests/peers).
int startPythonPeer(ChildProcess &child, const QString &script, const QStringList &args);

// One plain HTTP/1.1 request to 127.0.0.1:port with "Connection: close", waiting at most
// timeoutSeconds: the tests' own tiny client, independent of the program's HTTP client so
// that a fault in that client cannot hide behind the tests' own requests.
struct PlainAnswer {
    int status = -1; // -1: no answer (refused, dropped, timed out)
    QByteArray body;
};

PlainAnswer plainHttpRequest(int port, const QByteArray &method, const QByteArray &path,
                              const QList<QPair<QByteArray, QByteArray>> &headers = {},
                              const QByteArray &body = {}, double timeoutSeconds = 10.0);
