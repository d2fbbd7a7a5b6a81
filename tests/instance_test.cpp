// One program per user and data folder: the lock and the local socket in-process, then the
// real program started twice as two processes.
#include "NRInstance.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <thread>

namespace {

// Claims folder from a thread of its own, as a later launch would, while the test's main
// thread keeps the holder's event loop turning.
NRInstance::Outcome claimFromAnotherThread(const QString &folder, double waitSeconds, QString *error)
{
    std::atomic<bool> done{false};
    NRInstance::Outcome outcome = NRInstance::First;
    std::thread t([&] {
        NRInstance later(folder);
        outcome = later.claim(nullptr, error, waitSeconds);
        done = true;
    });
    pumpUntil([&] { return done.load(); }, waitSeconds + 10.0);
    t.join();
    return outcome;
}

TEST(Instance, LaterClaimsOfOneFolder)
{
    struct Case {
        const char *name;
        bool holderListens;
        bool holderGone;
        NRInstance::Outcome expected;
        int showsExpected;
    };
    const Case cases[] = {
        {"holder answers: the later launch shows its window", true, false, NRInstance::Shown, 1},
        {"holder is quitting: nobody answers", false, false, NRInstance::Unreachable, 0},
        {"holder has ended: the folder is free again", true, true, NRInstance::First, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("Ostrel Scrivet"));
        int shows = 0;
        auto holder = std::make_unique<NRInstance>(folder);
        QString error;
        ASSERT_EQ(holder->claim([&] { ++shows; }, &error), NRInstance::First);
        EXPECT_TRUE(error.isEmpty()) << qPrintable(error);
        if (!c.holderListens)
            holder->stopListening();
        if (c.holderGone)
            holder.reset();
        const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

        QString laterError;
        EXPECT_EQ(claimFromAnotherThread(folder, 0.5, &laterError), c.expected);
        EXPECT_EQ(shows, c.showsExpected);
        if (c.expected == NRInstance::Unreachable) {
            EXPECT_TRUE(laterError.contains(QStringLiteral("does not answer"))) << qPrintable(laterError);
        }
        // A launch that did not become the holder changed nothing in the folder.
        if (c.expected != NRInstance::First) {
            EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        }
    }
}

TEST(Instance, SocketLeftByACrashedHolderIsTakenOver)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("data"));
    const QString name = NRInstance::socketNameFor(folder);
    {
        QFile stale(name);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    NRInstance holder(folder);
    int shows = 0;
    QString error;
    ASSERT_EQ(holder.claim([&] { ++shows; }, &error), NRInstance::First);
    EXPECT_TRUE(error.isEmpty()) << qPrintable(error);
    QString laterError;
    EXPECT_EQ(claimFromAnotherThread(folder, 2.0, &laterError), NRInstance::Shown) << qPrintable(laterError);
    EXPECT_EQ(shows, 1);
}

// The real program, twice, in a private home.
class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        env = QProcessEnvironment::systemEnvironment();
        for (const char *sub : {"config", "data", "cache", "run"})
            QDir().mkpath(home.filePath(QString::fromLatin1(sub)));
        QFile::setPermissions(home.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        // The socket's name depends on the runtime folder: look where the children look.
        qputenv("XDG_RUNTIME_DIR", home.filePath(QStringLiteral("run")).toLocal8Bit());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // No keyring here: the program must not wait for one.
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        folder = home.filePath(QStringLiteral("data/Ostrel Scrivet"));
    }
    void TearDown() override
    {
        for (QProcess *p : started) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
    }
    QProcess *launch()
    {
        auto *p = new QProcess;
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(QStringLiteral(OSTREL_BINARY_DIR "/src/ostrel-scrivet"), {});
        started.append(p);
        return p;
    }
    bool listening() const { return QFileInfo::exists(NRInstance::socketNameFor(folder)); }
    // Whether some process holds the data folder's lock (a dead one's socket file may stay).
    bool held() const
    {
        const int fd = ::open(QFile::encodeName(folder + QStringLiteral("/instance.lock")).constData(),
                              O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return taken;
    }
    // Every file of the data folder with its size and time of change.
    QStringList snapshot() const
    {
        QStringList out;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo f(it.next());
            out << QStringLiteral("%1 %2 %3").arg(f.filePath()).arg(f.size())
                       .arg(f.lastModified().toMSecsSinceEpoch());
        }
        out.sort();
        return out;
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    QString folder;
    QList<QProcess *> started;
};

TEST_F(TwoProcesses, SecondLaunchHandsOverAndEnds)
{
    QProcess *first = launch();
    ASSERT_TRUE(first->waitForStarted(10000));
    ASSERT_TRUE(pumpUntil([&] { return listening(); }, 30.0));
    // The first one settles: its store has started and written its drafts file, which it
    // does a moment after it starts listening.
    ASSERT_TRUE(pumpUntil([&] { return QFileInfo::exists(folder + QStringLiteral("/local/drafts.json")); },
                          30.0));
    const QStringList files = snapshot();
    ASSERT_FALSE(files.isEmpty());

    QProcess *second = launch();
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(snapshot(), files) << "the second launch touched the data folder";

    // SIGTERM takes the ordinary quit path: a clean exit that frees the folder.
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(20000));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_FALSE(listening());
    EXPECT_FALSE(held());

    // A holder that dies leaves its socket file behind, but not its claim.
    QProcess *third = launch();
    ASSERT_TRUE(pumpUntil([&] { return held() && listening(); }, 30.0));
    third->kill();
    ASSERT_TRUE(third->waitForFinished(20000));
    ASSERT_FALSE(held());
    QProcess *fourth = launch();
    ASSERT_TRUE(pumpUntil([&] { return held(); }, 30.0));
    QProcess *fifth = launch();
    ASSERT_TRUE(fifth->waitForFinished(20000));
    EXPECT_EQ(fifth->exitCode(), 0);
    EXPECT_EQ(fourth->state(), QProcess::Running);
}

TEST_F(TwoProcesses, SimultaneousLaunchesLeaveOne)
{
    QProcess *a = launch();
    QProcess *b = launch();
    ASSERT_TRUE(pumpUntil([&] {
        return a->state() == QProcess::NotRunning || b->state() == QProcess::NotRunning;
    }, 30.0));
    // The one left has the folder and answers on its socket.
    ASSERT_TRUE(pumpUntil([&] { return listening() && held(); }, 30.0));
    QProcess *ended = a->state() == QProcess::NotRunning ? a : b;
    QProcess *running = ended == a ? b : a;
    EXPECT_EQ(running->state(), QProcess::Running);
    EXPECT_EQ(ended->exitCode(), 0);
}

} // namespace
