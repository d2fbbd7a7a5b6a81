// The platform layer against the real things: settings files in the private configuration
// folder, real files, the real event loop and threads.
#include "Defaults.h"
#include "Keychain.h"
#include "QKClock.h"
#include "QKFiles.h"
#include "QKMainThread.h"
#include "QKNotificationCenter.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

QString configHome() { return QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")); }

// Every file under dir whose bytes contain needle.
QStringList filesContaining(const QString &dir, const QByteArray &needle)
{
    // Hits are full paths, because fileName() of a QFile opened from it.next() is the path it was
    // given.
    QStringList hits;
    // Hidden is needed for dot files, which the iterator would otherwise skip, and Subdirectories
    // because the settings sit one folder down, in "Ostrel".
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        // The whole file is read at once, so a needle cannot be missed by falling across two
        // chunks. A file that does not open is passed over without a hit.
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle))
            hits << f.fileName();
    }
    return hits;
}

} // namespace

TEST(Defaults, LiveInTheTemporaryConfigurationFolder)
{
    // An unset variable gives an empty string, which QDir would take as the current directory,
    // hence the check before anything is built from it.
    const QString home = configHome();
    ASSERT_FALSE(home.isEmpty());
    // Both checks are ASSERTs so that the test ends before the first setString could reach the
    // user's own settings.
    ASSERT_NE(home, QDir::home().filePath(QStringLiteral(".config"))) << "tests must not use the user's settings";

    Defaults::setString(QStringLiteral("OllamaURL"), QStringLiteral("http://127.0.0.1:11434"));
    // A key with a space and a value outside ASCII both have to be escaped in an INI file; they
    // must come back unchanged.
    Defaults::setString(QStringLiteral("Preferences pane"), QStringLiteral("Désk — ü"));
    Defaults::setValue(QStringLiteral("ColumnWidth"), 251.5);
    // The file is looked at directly from here on, so the values must have been written out by
    // now.
    Defaults::sync();

    const QString file = QDir(home).filePath(QStringLiteral("Ostrel/Ostrel Scrivet.conf"));
    ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();

    // What the next start of the program would read.
    QSettings again(file, QSettings::IniFormat);
    EXPECT_EQ(again.value(QStringLiteral("OllamaURL")).toString(), QStringLiteral("http://127.0.0.1:11434"));
    EXPECT_EQ(again.value(QStringLiteral("Preferences pane")).toString(), QStringLiteral("Désk — ü"));
    EXPECT_DOUBLE_EQ(again.value(QStringLiteral("ColumnWidth")).toDouble(), 251.5);
}

TEST(Defaults, StringAnswersNullForAbsentOrNonStringValues)
{
    Defaults::setString(QStringLiteral("OllamaModel"), QStringLiteral("gemma3"));
    EXPECT_EQ(Defaults::string(QStringLiteral("OllamaModel")), QStringLiteral("gemma3"));

    // isNull is stricter than isEmpty: a key that was set to an empty but non-null string would
    // not pass for an absent one.
    EXPECT_TRUE(Defaults::string(QStringLiteral("never set")).isNull());
    EXPECT_FALSE(Defaults::value(QStringLiteral("never set")).isValid());

    // A list of two numbers has no single string form, so string() must answer null although the
    // key exists.
    Defaults::setValue(QStringLiteral("NRTestFrame"), QVariantList{1, 2});
    EXPECT_TRUE(Defaults::string(QStringLiteral("NRTestFrame")).isNull());

    Defaults::remove(QStringLiteral("OllamaModel"));
    EXPECT_TRUE(Defaults::string(QStringLiteral("OllamaModel")).isNull());
    // Storing a null string is allowed. Only isEmpty is asked afterwards, so it does not matter to
    // this test whether the key is dropped or kept with an empty value.
    Defaults::setString(QStringLiteral("OllamaModel"), QString());
    EXPECT_TRUE(Defaults::string(QStringLiteral("OllamaModel")).isEmpty());
}

TEST(Files, AppSupportFolderIsUnderTheDataLocation)
{
    const QString dir = qkAppSupportDir();
    const QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    ASSERT_FALSE(data.isEmpty());
    // This is a comparison of text, not of folders, so a different spelling of the same path would
    // fail.
    EXPECT_EQ(dir, QDir(data).filePath(QStringLiteral("Ostrel Scrivet")));
}

TEST(Files, AtomicWriteMakesFoldersAndReplacesTheWholeFile)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // Neither "Ostrel Scrivet" nor "local" exists yet, so the first write has to create both
    // levels.
    const QString path = tmp.filePath(QStringLiteral("Ostrel Scrivet/local/drafts.json"));
    QString error;
    ASSERT_TRUE(qkWriteFileAtomically(path, "{\"drafts\":[1,2,3]}", &error)) << error.toStdString();
    // The new content has 2 bytes and the old one 18. Overwriting in place without cutting the
    // file would leave 16 old bytes behind. The null pointer shows that a caller may decline the
    // error text.
    ASSERT_TRUE(qkWriteFileAtomically(path, "{}", nullptr));

    QByteArray data;
    // Starts as true, so the false expected below can only come from qkReadFile setting it on
    // success.
    bool missing = true;
    ASSERT_TRUE(qkReadFile(path, &data, &error, &missing));
    EXPECT_EQ(data, QByteArray("{}")) << "the longer old content must not shine through";
    EXPECT_FALSE(missing);
    // No temporary files are left beside the target.
    EXPECT_EQ(QDir(tmp.filePath(QStringLiteral("Ostrel Scrivet/local"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("drafts.json")});

    // Empty content is a valid write: the file stays in place with no bytes, and reading it
    // succeeds, unlike reading a missing file.
    ASSERT_TRUE(qkWriteFileAtomically(path, QByteArray(), &error));
    // data still holds "{}" from the read before, so this also shows that the buffer is replaced
    // even when there is nothing to read.
    ASSERT_TRUE(qkReadFile(path, &data, &error));
    EXPECT_TRUE(data.isEmpty());
}

TEST(Files, FailuresAreReportedAndReadsTellAMissingFile)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    // A plain file standing where a folder is needed stops even a superuser, which permission bits
    // would not; the same goes for a folder as the target.
    const QString blocker = tmp.filePath(QStringLiteral("plain-file"));
    ASSERT_TRUE(qkWriteFileAtomically(blocker, "not a folder", nullptr));
    const QString folder = tmp.filePath(QStringLiteral("a-folder"));
    ASSERT_TRUE(QDir().mkpath(folder));

    const struct {
        const char *name;
        QString path;
    } cases[] = {
        {"parent is a file", blocker + QStringLiteral("/sub/drafts.json")},
        {"target is a folder", folder},
    };
    for (const auto &c : cases) {
        // Declared inside the loop so that a message left by one case cannot satisfy the check of
        // the next.
        QString error;
        EXPECT_FALSE(qkWriteFileAtomically(c.path, "x", &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
        // at(0) is not allowed on an empty string, so the check of the first letter is skipped
        // when there is no message.
        if (!error.isEmpty()) {
            // Messages begin in lower case. A first character without case, such as a digit or a
            // quote, passes too, because toLower leaves it alone.
            EXPECT_EQ(error.at(0), error.at(0).toLower()) << c.name << ": " << error.toStdString();
        }
        // The same failure must come back as false when there is no place to put a message.
        EXPECT_FALSE(qkWriteFileAtomically(c.path, "x", nullptr)) << c.name;
    }
    QByteArray old;
    // The failed write below "plain-file/sub" must not have removed or changed the file in its
    // way.
    ASSERT_TRUE(qkReadFile(blocker, &old, nullptr));
    EXPECT_EQ(old, QByteArray("not a folder"));

    QByteArray data;
    QString error;
    // Starts as false, the opposite of what the missing file must report.
    bool missing = false;
    EXPECT_FALSE(qkReadFile(tmp.filePath(QStringLiteral("nothing.json")), &data, &error, &missing));
    EXPECT_TRUE(missing);
    EXPECT_FALSE(error.isEmpty());
    // missing is still true from the call before, so the read has to set it to false on this
    // failure as well: the folder exists, it just cannot be read as a file.
    EXPECT_FALSE(qkReadFile(folder, &data, nullptr, &missing));
    EXPECT_FALSE(missing);
}

TEST(Files, AReaderNeverSeesAPartialWrite)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("pending.json"));
    // 3145728 bytes of 'a' against 2097159 of 'b'. They differ in length and in every byte, so a
    // cut or mixed file equals neither.
    const QByteArray first(3 << 20, 'a'), second((2 << 20) + 7, 'b');
    ASSERT_TRUE(qkWriteFileAtomically(path, first, nullptr));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    // The first round writes second, so the content changes from the start, and the rounds then
    // alternate. Failures are counted here and checked on the test's own thread after the join.
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i)
            failures += !qkWriteFileAtomically(path, i % 2 ? first : second, nullptr);
        done = true;
    });
    // These two belong to the reading thread alone and need no atomics. No ASSERT may stand
    // between here and the join: it would return early and destroy a running std::thread, which
    // ends the program.
    int reads = 0, torn = 0;
    while (!done.load()) {
        QByteArray data;
        if (!qkReadFile(path, &data, nullptr)) {
            ++torn; // the file must exist at every moment
            continue;
        }
        ++reads;
        // The comparison adds 1 when the data is neither of the two complete contents.
        torn += data != first && data != second;
    }
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // Without a successful read, a count of no torn reads would prove nothing.
    EXPECT_GT(reads, 0);
}

TEST(Files, ResourceLookupFindsTheBuildTreeResources)
{
    const QString want = QDir(QStringLiteral(OSTREL_BINARY_DIR)).filePath(QStringLiteral("resources/cacert.pem"));
    // canonicalFilePath resolves links and ".." on both sides, so only the file itself counts. It
    // is empty for a path that does not exist; the read further down shows that the found one
    // does.
    EXPECT_EQ(QFileInfo(qkResourcePath(QStringLiteral("cacert"), QStringLiteral("pem"))).canonicalFilePath(),
              QFileInfo(want).canonicalFilePath());
    // The extension may be given apart or as part of the name with a null extension; both must
    // give the very same string.
    EXPECT_EQ(qkResourcePath(QStringLiteral("cacert.pem"), QString()),
              qkResourcePath(QStringLiteral("cacert"), QStringLiteral("pem")));

    QByteArray pem;
    ASSERT_TRUE(qkReadFile(qkResourcePath(QStringLiteral("cacert"), QStringLiteral("pem")), &pem, nullptr));
    EXPECT_TRUE(pem.contains("-----BEGIN CERTIFICATE-----"));

    // A resource that is not found gives a null string instead of a path that leads nowhere, and
    // so does an empty request.
    EXPECT_TRUE(qkResourcePath(QStringLiteral("prefs-nothing"), QStringLiteral("png")).isNull());
    EXPECT_TRUE(qkResourcePath(QString(), QString()).isNull());
}

TEST(MainThread, ClosuresFromSeveralThreadsArriveOnTheMainThreadEachInOrder)
{
    constexpr int threads = 4, perThread = 500;
    // Touched only on the main thread, by the closures.
    std::vector<std::vector<int>> seen(threads);
    int offMain = 0;

    std::vector<std::thread> posters;
    // t is copied into the thread and i into the closure, because both loops have moved on when
    // the closure runs. The rest is captured by reference and must outlive the last closure.
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                qkPostToMain([&, t, i] {
                    offMain += !qkIsMainThread();
                    seen[t].push_back(i);
                });
        });
    // Posting never waits for the main thread: all posters finish while it is not
    // processing events, and nothing has run yet.
    for (auto &p : posters)
        p.join();
    for (const auto &s : seen)
        EXPECT_TRUE(s.empty());

    // Waits for 4 * 500 = 2000 entries in total. The sum alone would not show one thread's closure
    // lost and another's run twice; the comparison of each list below does.
    ASSERT_TRUE(pumpUntil([&] {
        size_t n = 0;
        for (const auto &s : seen)
            n += s.size();
        return n == size_t(threads * perThread);
    }));
    EXPECT_EQ(offMain, 0);
    // Order is promised only among closures of one thread: each list must be exactly 0 to 499,
    // while how the four threads interleave is left open.
    for (int t = 0; t < threads; ++t) {
        std::vector<int> want(perThread);
        for (int i = 0; i < perThread; ++i)
            want[i] = i;
        EXPECT_EQ(seen[t], want) << "thread " << t;
    }
    EXPECT_TRUE(qkIsMainThread());
    // Starts as true so that false must come from the worker. The join ends the thread before the
    // variable is read.
    bool workerThinksMain = true;
    std::thread([&] { workerThinksMain = qkIsMainThread(); }).join();
    EXPECT_FALSE(workerThinksMain);
}

TEST(NotificationCenter, DeliversSynchronouslyInOrderToObserversOfTheName)
{
    // Only the addresses of these are used, as identities for registering and removing; their
    // values play no part.
    int a = 0, b = 0, c = 0;
    std::vector<char> order;
    QKNotificationCenter::observe(QStringLiteral("NRStoreChanged"), &a, [&](const QString &name) {
        EXPECT_EQ(name, QStringLiteral("NRStoreChanged"));
        order.push_back('a');
    });
    QKNotificationCenter::observe(QStringLiteral("NRStoreChanged"), &b, [&](const QString &) { order.push_back('b'); });
    QKNotificationCenter::observe(QStringLiteral("NRStoreState"), &c, [&](const QString &) { order.push_back('c'); });

    // The first two observers run in the order they were registered, giving "ab"; the third
    // listens to another name and stays silent.
    QKNotificationCenter::post(QStringLiteral("NRStoreChanged"));
    EXPECT_EQ(std::string(order.begin(), order.end()), "ab") << "not delivered before post returned";

    QKNotificationCenter::removeObserver(&a);
    QKNotificationCenter::post(QStringLiteral("NRStoreChanged"));
    // Posting a name without observers is allowed and does nothing, so only the 'b' of the post
    // before is added.
    QKNotificationCenter::post(QStringLiteral("NRCacheCleared"));
    EXPECT_EQ(std::string(order.begin(), order.end()), "abb");

    // The registrations outlive a test, and these closures refer to its local variables, so they
    // have to be gone before it returns.
    QKNotificationCenter::removeObserver(&b);
    QKNotificationCenter::removeObserver(&c);
    QKNotificationCenter::removeObserver(&c); // twice is harmless
    QKNotificationCenter::post(QStringLiteral("NRStoreChanged"));
    QKNotificationCenter::post(QStringLiteral("NRStoreState"));
    EXPECT_EQ(std::string(order.begin(), order.end()), "abb");
}

TEST(NotificationCenter, ContextObserversSeeObjectAndDetailsAndGoWithTheirContext)
{
    const QString name = QStringLiteral("NRStoreChanged");
    int sender = 0;
    std::vector<QString> seen;
    // On the heap, so that the test can choose the moment of its destruction.
    auto *context = new QObject;
    QKNotificationCenter::observe(name, context, [&](const QKNotification &note) {
        EXPECT_EQ(note.name, name);
        EXPECT_EQ(note.object, &sender);
        seen.push_back(note.userInfo.value(QStringLiteral("id")).toString());
    });
    QKNotificationCenter::post(name, &sender, {{QStringLiteral("id"), QStringLiteral("d1")}});
    // Without details, the lookup of "id" gives an invalid value whose string is empty, so seen
    // becomes "d1" and "".
    QKNotificationCenter::post(name, &sender);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], QStringLiteral("d1"));
    EXPECT_TRUE(seen[1].isEmpty());

    delete context; // no dangling call into a destroyed observer
    // Nothing called removeObserver before this post; destroying the context is what ended the
    // registration.
    QKNotificationCenter::post(name, &sender);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(NotificationCenter, ObserversMayChangeRegistrationsDuringDelivery)
{
    int first = 0, second = 0, third = 0, late = 0;
    std::vector<char> order;
    const QString name = QStringLiteral("NRConfigChanged");
    // The first observer removes itself and the second; a newly added one waits for the
    // next post.
    QKNotificationCenter::observe(name, &first, [&](const QString &) {
        order.push_back('1');
        // The closure goes on using its captures after this call, so the centre must keep it alive
        // until it returns, although it is no longer registered.
        QKNotificationCenter::removeObserver(&first);
        QKNotificationCenter::removeObserver(&second);
        QKNotificationCenter::observe(name, &late, [&](const QString &) { order.push_back('L'); });
    });
    QKNotificationCenter::observe(name, &second, [&](const QString &) { order.push_back('2'); });
    QKNotificationCenter::observe(name, &third, [&](const QString &) { order.push_back('3'); });

    // '1' runs, '2' is removed before its turn, '3' still gets its call, and 'L' was added during
    // this delivery and has to wait: "13".
    QKNotificationCenter::post(name);
    EXPECT_EQ(std::string(order.begin(), order.end()), "13");
    // The first two are gone now. '3' was registered before 'L', so this post adds "3L".
    QKNotificationCenter::post(name);
    EXPECT_EQ(std::string(order.begin(), order.end()), "133L");
    QKNotificationCenter::removeObserver(&third);
    QKNotificationCenter::removeObserver(&late);
}

TEST(NotificationCenter, PostFromAWorkerIsDeliveredOnTheMainThread)
{
#if !defined(QT_NO_DEBUG) || defined(QT_FORCE_ASSERTS)
    // GTEST_SKIP returns from the test, so the rest is compiled in such builds but does not run.
    GTEST_SKIP() << "with assertions on, a post off the main thread stops the program instead";
#endif
    // Plain integers are enough, as the closure is expected to run on the main thread, the one
    // that reads them.
    int owner = 0, calls = 0, offMain = 0;
    QKNotificationCenter::observe(QStringLiteral("NRStoreState"), &owner, [&](const QString &) {
        ++calls;
        offMain += !qkIsMainThread();
    });
    std::thread([] { QKNotificationCenter::post(QStringLiteral("NRStoreState")); }).join();
    // The worker's post has returned, but the main thread has not processed events since, so a
    // count of 1 here would mean a call made inside post.
    EXPECT_EQ(calls, 0) << "delivered on the worker";
    ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));
    EXPECT_EQ(offMain, 0);
    // The closure refers to local variables and must not stay registered after the test.
    QKNotificationCenter::removeObserver(&owner);
}

TEST(Clock, ReplacementsAreUsedAndCanBeRestored)
{
    QKClock::setNowMs([] { return int64_t(1700000000123); });
    EXPECT_EQ(QKClock::nowMs(), 1700000000123);
    // Null brings back the system clock; there is no earlier function to save and put back.
    QKClock::setNowMs(nullptr);
    const int64_t real = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
    // Five seconds allow for the time between the two readings; a fixed value still in place would
    // be much further off.
    EXPECT_LT(std::llabs(QKClock::nowMs() - real), 5000);

    std::vector<double> slept;
    // The closure holds a reference to slept, so it has to be replaced before the test ends, which
    // the null below does.
    QKClock::setSleep([&](double s) { slept.push_back(s); });
    const double before = QKClock::monotonic();
    QKClock::sleep(300.0);
    QKClock::sleep(5.0);
    // Really sleeping would take 300 + 5 = 305 seconds. The monotonic clock is not replaced and
    // can therefore judge this.
    EXPECT_LT(QKClock::monotonic() - before, 60.0) << "the replacement did not take over";
    EXPECT_EQ(slept, (std::vector<double>{300.0, 5.0}));
    QKClock::setSleep(nullptr);
    const double start = QKClock::monotonic();
    QKClock::sleep(0.02);
    // One millisecond less than was asked for leaves room for rounding.
    EXPECT_GE(QKClock::monotonic() - start, 0.019) << "the real sleep was not restored";

    // 0.7 has no exact binary form, yet the result must be 700 and not 699.
    EXPECT_EQ(QKClock::timerMs(0.7), 700);
    EXPECT_EQ(QKClock::timerMs(5.0), 5000);
    QKClock::setTimerMs([](double s) { return int(s * 10); });
    EXPECT_EQ(QKClock::timerMs(5.0), 50);
    QKClock::setTimerMs(nullptr);
    // With the replacement still in place this would be int(2.5), which is 2.
    EXPECT_EQ(QKClock::timerMs(0.25), 250);
}

// The in-memory keychain. It switches this whole process over for good, which is why it
// lives here and not beside the real keyring's test.
TEST(Keychain, MemoryBackendKeepsSecretsPerServiceAndAccount)
{
    Keychain::useMemoryBackend();
    const QString service = QStringLiteral("Ostrel Scrivet");
    EXPECT_TRUE(Keychain::find(service, QStringLiteral("ollama key")).isNull());

    // Each of the three entries shares its service or its account with another one, so a lookup
    // that used only one of the two parts would return a wrong secret.
    Keychain::store(service, QStringLiteral("ollama key"), QStringLiteral("k-1"));
    Keychain::store(service, QStringLiteral("ixo token"), QStringLiteral("t-1"));
    Keychain::store(QStringLiteral("Other"), QStringLiteral("ollama key"), QStringLiteral("o-1"));
    EXPECT_EQ(Keychain::find(service, QStringLiteral("ollama key")), QStringLiteral("k-1"));
    EXPECT_EQ(Keychain::find(service, QStringLiteral("ixo token")), QStringLiteral("t-1"));
    EXPECT_EQ(Keychain::find(QStringLiteral("Other"), QStringLiteral("ollama key")), QStringLiteral("o-1"));

    Keychain::store(service, QStringLiteral("ollama key"), QStringLiteral("k-2"));
    EXPECT_EQ(Keychain::find(service, QStringLiteral("ollama key")), QStringLiteral("k-2"));

    // The account was stored twice; one removal must leave nothing, so "k-1" may not come back
    // from under "k-2". The other account of the service stays.
    Keychain::remove(service, QStringLiteral("ollama key"));
    EXPECT_TRUE(Keychain::find(service, QStringLiteral("ollama key")).isNull());
    EXPECT_EQ(Keychain::find(service, QStringLiteral("ixo token")), QStringLiteral("t-1"));
    Keychain::remove(service, QStringLiteral("ollama key")); // removing nothing is harmless

    Keychain::store(service, QStringLiteral("ixo token"), QString());
    EXPECT_TRUE(Keychain::find(service, QStringLiteral("ixo token")).isNull()) << "an empty secret removes";

    // "o-1" is still held at this point. Settings are written out first, so that a secret kept
    // among them would be on disk for the search to find.
    Defaults::sync();
    EXPECT_TRUE(filesContaining(configHome(), "o-1").isEmpty());
}
