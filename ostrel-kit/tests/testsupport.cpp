#include "testsupport.h"

#include "QKWork.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QEventLoop>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

bool pumpUntil(const std::function<bool()> &cond, double timeoutSeconds)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > qint64(timeoutSeconds * 1000))
            return cond();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
        usleep(1000);
    }
    return true;
}

void pumpFor(double seconds)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < qint64(seconds * 1000)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        usleep(1000);
    }
}

bool drainWork(QKWork *queue, int workers, double timeoutSeconds)
{
    if (!queue || workers < 1)
        return false;
    // One job for each free thread, each waiting until all of them run: then every thread
    // has finished what it took before, and the queue hands out jobs in order, so every
    // earlier job has been taken and run. Its completion was posted before the thread took
    // ours, and a thread's posts reach the main thread in order.
    struct Meeting {
        std::mutex lock;
        std::condition_variable all;
        int arrived = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    auto met = std::make_shared<std::atomic<int>>(0);
    auto finished = std::make_shared<int>(0);
    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::milliseconds(qint64(timeoutSeconds * 1000));
    for (int i = 0; i < workers; ++i) {
        queue->add(QKCallJob::call(
            [meeting, met, workers, deadline](QKCallJob &) -> std::any {
                std::unique_lock<std::mutex> g(meeting->lock);
                if (++meeting->arrived == workers)
                    meeting->all.notify_all();
                if (meeting->all.wait_until(g, deadline, [&] { return meeting->arrived >= workers; }))
                    ++*met;
                return {};
            },
            {}, [finished](const QKJobRef &) { ++*finished; }));
    }
    return pumpUntil([&] { return *finished == workers; }, timeoutSeconds + 5) && *met == workers;
}

int freeLoopbackPort()
{
    // The kernel may hand the same free port out again as soon as it is closed: a fixture
    // asking for several ports in a row (nginx's six listeners) would then get one twice,
    // and one of its servers would answer for another. A port is given out once per process.
    static std::mutex lock;
    static std::set<int> given;
    std::lock_guard<std::mutex> guard(lock);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        close(fd);
        const int port = ntohs(a.sin_port);
        if (given.insert(port).second)
            return port;
    }
    return -1;
}

RefusingPort::RefusingPort()
{
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    number = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (fd >= 0)
        close(fd);
}

QString sourceDir() { return QStringLiteral(OSTREL_SOURCE_DIR); }

QString sharedDataDir()
{
    const QByteArray env = qgetenv("OSTREL_SHARED_DATA");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return QDir(sourceDir()).absoluteFilePath(QStringLiteral("../shared/data"));
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::start(const QString &program, const QStringList &args)
{
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<QByteArray> storage;
    storage.push_back(program.toLocal8Bit());
    for (const QString &a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (auto &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(in[0], 0);
        setpgid(0, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    childPid = pid;
    outFd = out[0];
    inFd = in[1];
    return true;
}

QString ChildProcess::readLine(double timeoutSeconds)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        int nl = buffer.indexOf('\n');
        if (nl >= 0) {
            QString line = QString::fromUtf8(buffer.left(nl));
            buffer.remove(0, nl + 1);
            return line;
        }
        if (outFd < 0)
            return QString();
        qint64 left = qint64(timeoutSeconds * 1000) - t.elapsed();
        if (left <= 0)
            return QString();
        pollfd p{outFd, POLLIN, 0};
        int r = poll(&p, 1, int(left));
        if (r <= 0)
            continue;
        char buf[65536];
        ssize_t n = read(outFd, buf, sizeof buf);
        if (n <= 0) {
            close(outFd);
            outFd = -1;
            continue;
        }
        buffer.append(buf, n);
    }
}

void ChildProcess::write(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (inFd >= 0 && left > 0) {
        ssize_t n = ::write(inFd, p, size_t(left));
        if (n <= 0)
            break;
        p += n;
        left -= n;
    }
}

bool ChildProcess::running() const
{
    if (childPid <= 0)
        return false;
    return waitpid(childPid, nullptr, WNOHANG) == 0;
}

void ChildProcess::kill()
{
    if (childPid > 0) {
        ::kill(-childPid, SIGKILL);
        ::kill(childPid, SIGKILL);
        waitpid(childPid, nullptr, 0);
        childPid = -1;
    }
    if (outFd >= 0)
        close(outFd);
    if (inFd >= 0)
        close(inFd);
    outFd = inFd = -1;
}

void ChildProcess::stop(double seconds)
{
    if (childPid > 0) {
        ::kill(childPid, SIGTERM);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < qint64(seconds * 1000)) {
            if (waitpid(childPid, nullptr, WNOHANG) == childPid) {
                childPid = -1;
                break;
            }
            usleep(10000);
        }
    }
    kill();
}

int startPythonPeer(ChildProcess &child, const QString &script, const QStringList &args)
{
    QString path = QDir(QStringLiteral(OSTREL_KIT_PEERS_DIR)).filePath(script);
    if (!QFileInfo::exists(path))
        path = QDir(sourceDir()).filePath(QStringLiteral("tests/peers/") + script);
    if (!child.start(QStringLiteral("python3"), QStringList{QStringLiteral("-u"), path} + args))
        return -1;
    const QString line = child.readLine(20.0);
    if (!line.startsWith(QStringLiteral("ready ")))
        return -1;
    return line.mid(6).trimmed().toInt();
}

PlainAnswer plainHttpRequest(int port, const QByteArray &method, const QByteArray &path,
                              const QList<QPair<QByteArray, QByteArray>> &headers,
                              const QByteArray &body, double timeoutSeconds)
{
    PlainAnswer answer;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return answer;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return answer;
    }
    QByteArray req = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto &h : headers)
        req += h.first + ": " + h.second + "\r\n";
    req += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    for (qsizetype off = 0; off < req.size();) {
        ssize_t n = send(fd, req.constData() + off, size_t(req.size() - off), MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return answer;
        }
        off += n;
    }
    QByteArray in;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(timeoutSeconds * 1000)) <= 0)
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, n);
    }
    close(fd);
    int end = in.indexOf("\r\n\r\n");
    if (!in.startsWith("HTTP/1.") || end < 0)
        return answer;
    answer.status = in.mid(9, 3).toInt();
    answer.body = in.mid(end + 4);
    return answer;
}

