#pragma once
// One running program per user and data folder. The first process takes an exclusive lock
// on a file in the program's folder and answers on a local socket; a later process finds
// the lock taken, asks the first one over the socket to show its window, and ends without
// touching any file of the folder. The lock goes with the process, however it ends, so a
// crash never leaves a stale claim behind.
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

class NRInstance : public QObject {
    Q_OBJECT
public:
    // folder: the program's data folder (created when missing). Empty: qkAppSupportDir().
    explicit NRInstance(const QString &folder = QString(), QObject *parent = nullptr);
    // Lets the lock go (closing the file releases it) and stops answering.
    ~NRInstance() override;

    enum Outcome {
        First,     // this process holds the folder now and listens for later launches
        Shown,     // another process holds it and was asked to show its window
        Unreachable // another process holds it but did not answer (it may be ending)
    };

    // Claims the folder. First: the lock is held until this object goes; onShow runs on
    // the main thread each time a later launch asks. Shown or Unreachable: nothing of the
    // folder was changed; error (may be null) says why for Unreachable, or when the folder
    // cannot be used at all (then First is answered without a lock, so the program still
    // runs, as the store will report the folder's trouble itself).
    // A holder that does not answer may be on its way out: the claim tries again, for at
    // most waitSeconds, to take the lock or to reach the holder.
    Outcome claim(std::function<void()> onShow, QString *error, double waitSeconds = 15.0);

    // Stops answering later launches (the program is quitting): they wait for the lock
    // instead and start afresh once this process has ended. The lock is kept.
    void stopListening();

    // The local socket's name for a folder: a path in the user's runtime folder, the same
    // for every process of this user that uses that folder.
    static QString socketNameFor(const QString &folder);

private:
    // Asks the holder to show its window; true when it answered within the time given.
    bool askHolder(QString *error) const;
    // Answers one later launch waiting on the socket.
    void answer();

    QString folder;
    int lockFd = -1;
    int listenFd = -1;
    QSocketNotifier *listener = nullptr;
    std::function<void()> onShow;
};
