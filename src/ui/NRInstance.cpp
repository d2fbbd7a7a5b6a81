/*
 * Decides which of several processes started on one data folder goes on running, with a file lock
 * as the judge and a local socket as the messenger. claim tries the lock and, while another
 * process has it, lets askHolder send a word over the socket; in the process that got the lock,
 * answer reads that word, runs the stored callback and replies. Both ends derive the socket's path
 * from the folder alone, so nothing needs to be passed between them. The socket path is created
 * and removed only under the lock, so that no process takes away another's socket.
 */
#include "NRInstance.h"

#include "QKFiles.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The newline tells the reader that a word is complete, since a stream socket may deliver it in
// pieces.
const QByteArray showWord = "show\n";
const QByteArray shownWord = "shown\n";
}

NRInstance::NRInstance(const QString &dataFolder, QObject *parent)
    : QObject(parent), folder(dataFolder.isEmpty() ? qkAppSupportDir() : dataFolder)
{
}

NRInstance::~NRInstance()
{
    // The socket goes before the lock. The other way round, a new process could take the lock and
    // bind the same path, and the unlink in stopListening would remove its socket.
    stopListening();
    if (lockFd >= 0)
        ::close(lockFd);
}

QString NRInstance::socketNameFor(const QString &folder)
{
    // The folder's path can be longer than a socket path may be; its digest is not.
    const QString canonical = QFileInfo(folder).absoluteFilePath();
    // Sixteen hex digits after a prefix of 15 characters give a name of 31, however long the
    // folder's path is.
    const QByteArray digest =
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath();
    return QDir(runtime).filePath(QStringLiteral("ostrel-scrivet-") + QString::fromLatin1(digest));
}

NRInstance::Outcome NRInstance::claim(std::function<void()> show, QString *error, double waitSeconds)
{
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(folder);
        return First;
    }
    const QString lockPath = QDir(folder).filePath(QStringLiteral("instance.lock"));
    // The lock belongs to the open file, not to the process: without O_CLOEXEC a program started
    // from here would inherit it and keep the folder claimed after this process ended.
    lockFd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(lockPath, QString::fromLocal8Bit(strerror(errno)));
        return First;
    }
    QDeadlineTimer deadline(qint64(waitSeconds * 1000));
    QString last;
    for (;;) {
        if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0)
            break;
        // EWOULDBLOCK means that another process has the lock. An interrupted call goes round the
        // loop too; any other error means locking does not work here, and the program runs without
        // it.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            if (error)
                *error = QStringLiteral("cannot lock %1: %2").arg(lockPath, QString::fromLocal8Bit(strerror(errno)));
            ::close(lockFd);
            lockFd = -1;
            return First;
        }
        if (askHolder(&last)) {
            ::close(lockFd);
            lockFd = -1;
            return Shown;
        }
        // Checked only after a failed try, so even a wait of 0 seconds tries the lock and the
        // holder once.
        if (deadline.hasExpired()) {
            if (error)
                *error = QStringLiteral("another Ostrel Scrivet holds %1 and does not answer (%2)").arg(folder, last);
            ::close(lockFd);
            lockFd = -1;
            return Unreachable;
        }
        // The holder is starting or ending; a launcher has nothing else to do meanwhile.
        QThread::msleep(100);
    }

    onShow = std::move(show);
    const QByteArray name = QFile::encodeName(socketNameFor(folder));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (size_t(name.size()) >= sizeof address.sun_path) {
        if (error)
            *error = QStringLiteral("the socket path is too long: %1").arg(QString::fromLocal8Bit(name));
        return First;
    }
    // The size test above leaves at least one zero byte of the cleared address after the name,
    // which ends the path.
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    // Holding the lock proves that a socket left at this name belongs to a process that
    // has ended.
    ::unlink(name.constData());
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // bind creates the socket file with the mask applied, so only this user can connect. The mask
    // is shared by the whole process and is put back at once.
    const mode_t mask = ::umask(077);
    const bool bound = listenFd >= 0
                       && ::bind(listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
                       && ::listen(listenFd, 8) == 0;
    ::umask(mask);
    // The lock stays held on this failure: later launches cannot reach this process and get
    // Unreachable once their wait is over.
    if (!bound) {
        if (error)
            *error = QStringLiteral("cannot listen on %1: %2")
                         .arg(QString::fromLocal8Bit(name), QString::fromLocal8Bit(strerror(errno)));
        if (listenFd >= 0)
            ::close(listenFd);
        listenFd = -1;
        return First;
    }
    listener = new QSocketNotifier(listenFd, QSocketNotifier::Read, this);
    connect(listener, &QSocketNotifier::activated, this, &NRInstance::answer);
    return First;
}

void NRInstance::answer()
{
    // The listening socket does not block, so with no connection pending this returns at once.
    // Further launchers still queued make the notifier fire again.
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // A launcher writes its word at once; one that does not within a second is not ours.
    QByteArray word;
    char buf[16];
    while (!word.endsWith('\n') && word.size() < 16) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        word.append(buf, n);
    }
    if (word == showWord) {
        // The callback runs before the reply, so the launcher hears "shown" only after the work is
        // done; it gives up after about three seconds.
        if (onShow)
            onShow();
        [[maybe_unused]] ssize_t n = ::send(fd, shownWord.constData(), size_t(shownWord.size()), MSG_NOSIGNAL);
    }
    ::close(fd);
}

void NRInstance::stopListening()
{
    if (listenFd < 0)
        return;
    // The notifier must go while its descriptor is still open, or it would watch a closed or
    // reused number.
    delete listener;
    listener = nullptr;
    ::close(listenFd);
    listenFd = -1;
    ::unlink(QFile::encodeName(socketNameFor(folder)).constData());
}

bool NRInstance::askHolder(QString *error) const
{
    const QByteArray name = QFile::encodeName(socketNameFor(folder));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (size_t(name.size()) >= sizeof address.sun_path) {
        *error = QStringLiteral("the socket path is too long");
        return false;
    }
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    QByteArray answer;
    if (::send(fd, showWord.constData(), size_t(showWord.size()), MSG_NOSIGNAL) == showWord.size()) {
        char buf[16];
        // One limit for the whole answer: each poll gets only the time that is left.
        QDeadlineTimer deadline(3000);
        while (!answer.endsWith('\n') && answer.size() < 16 && !deadline.hasExpired()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
                break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            answer.append(buf, n);
        }
    }
    ::close(fd);
    if (answer != shownWord) {
        *error = QStringLiteral("no answer from the running program");
        return false;
    }
    return true;
}
