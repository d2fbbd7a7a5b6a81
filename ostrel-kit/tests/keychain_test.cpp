// The keychain against a real GNOME Keyring. keychain_test.wrap starts the keyring in a
// private D-Bus session and a private home folder and stops it afterwards; run directly,
// these cases skip rather than touch the user's own keyring.
#include "Defaults.h"
#include "Keychain.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The service name most cases store under. Its first word alone is looked up further down and must
// find nothing, so keep more than one word here.
const QString service = QStringLiteral("Ostrel Scrivet");

// googletest runs SetUp before each case, and a skip there keeps the case's body from running.
// There is no TearDown: the cases share one keyring and reuse the same account names, so each has
// to remove what it stored. A leftover "ollama key" would fail the first check of
// StoreFindReplaceRemove.
class RealKeychain : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An unset variable reads as a null array, which differs from "1", so skipping is the
        // default.
        if (qgetenv("OSTREL_TEST_KEYRING") != "1") {
            const QByteArray why = qgetenv("OSTREL_KEYRING_UNAVAILABLE");
            GTEST_SKIP() << "no private keyring: "
                         << (why.isEmpty() ? "run this test through keychain_test.wrap" : why.constData());
        }
    }
};

// Asks the Secret Service itself, over D-Bus, for items with these attributes: proof that
// a secret went to the keyring and not just into this process.
QString searchItems(const QString &serviceName, const QString &account)
{
    // The question goes through a separate gdbus process, so the answer owes nothing to Keychain's
    // own code. Both names are pasted into a GVariant text literal between single quotes, so they
    // must not contain a single quote themselves.
    QProcess gdbus;
    gdbus.start(QStringLiteral("gdbus"),
                {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                 QStringLiteral("org.freedesktop.secrets"), QStringLiteral("--object-path"),
                 QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("--method"),
                 QStringLiteral("org.freedesktop.Secret.Service.SearchItems"),
                 QStringLiteral("{'service': '%1', 'account': '%2'}").arg(serviceName, account)});
    if (!gdbus.waitForFinished(20000))
        return QStringLiteral("gdbus did not answer");
    return QString::fromUtf8(gdbus.readAllStandardOutput()).trimmed();
}

} // namespace

TEST_F(RealKeychain, StoreFindReplaceRemove)
{
    const QString account = QStringLiteral("ollama key");
    // The checks use isNull() rather than isEmpty(): a missing entry is reported as a null string.
    EXPECT_TRUE(Keychain::find(service, account).isNull());

    Keychain::store(service, account, QStringLiteral("sk-first"));
    EXPECT_EQ(Keychain::find(service, account), QStringLiteral("sk-first"));
    const QString items = searchItems(service, account);
    EXPECT_TRUE(items.contains(QStringLiteral("/org/freedesktop/secrets/collection/"))) << items.toStdString();

    // Storing again replaces the secret instead of adding a second item.
    Keychain::store(service, account, QStringLiteral("sk-second"));
    EXPECT_EQ(Keychain::find(service, account), QStringLiteral("sk-second"));
    // Each item's object path contains "/collection/" once, so the count is the number of matching
    // items: a second item beside the first would give 2.
    EXPECT_EQ(searchItems(service, account).count(QStringLiteral("/collection/")), 1)
        << searchItems(service, account).toStdString();

    Keychain::remove(service, account);
    EXPECT_TRUE(Keychain::find(service, account).isNull());
    EXPECT_FALSE(searchItems(service, account).contains(QStringLiteral("/collection/")));
    Keychain::remove(service, account); // removing what is not there is silent
    EXPECT_TRUE(Keychain::find(service, account).isNull());
}

TEST_F(RealKeychain, AccountsAndServicesAreDistinct)
{
    Keychain::store(service, QStringLiteral("ollama key"), QStringLiteral("key-1"));
    Keychain::store(service, QStringLiteral("ixo token"), QStringLiteral("token-1"));
    Keychain::store(QStringLiteral("Another Program"), QStringLiteral("ollama key"), QStringLiteral("other-1"));

    EXPECT_EQ(Keychain::find(service, QStringLiteral("ollama key")), QStringLiteral("key-1"));
    EXPECT_EQ(Keychain::find(service, QStringLiteral("ixo token")), QStringLiteral("token-1"));
    EXPECT_EQ(Keychain::find(QStringLiteral("Another Program"), QStringLiteral("ollama key")),
              QStringLiteral("other-1"));
    // Attributes match whole values, not prefixes.
    EXPECT_TRUE(Keychain::find(service, QStringLiteral("ollama")).isNull());
    EXPECT_TRUE(Keychain::find(QStringLiteral("Ostrel"), QStringLiteral("ollama key")).isNull());

    // Removal has to match both attributes. The two entries that must survive each share one with
    // the removed entry: the same service, or the same account name.
    Keychain::remove(service, QStringLiteral("ollama key"));
    EXPECT_TRUE(Keychain::find(service, QStringLiteral("ollama key")).isNull());
    EXPECT_EQ(Keychain::find(service, QStringLiteral("ixo token")), QStringLiteral("token-1"));
    EXPECT_EQ(Keychain::find(QStringLiteral("Another Program"), QStringLiteral("ollama key")),
              QStringLiteral("other-1"));

    Keychain::remove(service, QStringLiteral("ixo token"));
    Keychain::remove(QStringLiteral("Another Program"), QStringLiteral("ollama key"));
}

TEST_F(RealKeychain, SecretsKeepEveryCharacterAndEmptyRemoves)
{
    const QString account = QStringLiteral("ixo token");
    // The characters take two (ö), three (€) and four (🔑) bytes in UTF-8, the last being a
    // surrogate pair in a QString, so a conversion through a narrower encoding would show.
    const QString secret = QStringLiteral("tök€n 🔑 with spaces, \"quotes\" and\nnewline");
    Keychain::store(service, account, secret);
    EXPECT_EQ(Keychain::find(service, account), secret);

    // Storing a null string over an existing secret deletes the entry, which also leaves the
    // keyring clean for the next case.
    Keychain::store(service, account, QString());
    EXPECT_TRUE(Keychain::find(service, account).isNull());
}

TEST_F(RealKeychain, SecretsNeverReachTheSettingsFiles)
{
    const QString secret = QStringLiteral("sk-never-in-a-file-8f3a");
    // An ordinary setting gives the scan below a file to read.
    Defaults::setString(QStringLiteral("OllamaURL"), QStringLiteral("http://127.0.0.1:11434"));
    Keychain::store(service, QStringLiteral("ollama key"), secret);
    Defaults::sync();
    // Not finding the secret in the files means something only if it really was stored, so this
    // ends the case if it was not.
    ASSERT_EQ(Keychain::find(service, QStringLiteral("ollama key")), secret);

    const QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    // An empty path would make the iterator walk the current directory instead of the settings
    // folder.
    ASSERT_FALSE(config.isEmpty());
    int files = 0;
    // Hidden files and subfolders are included, so a secret in a dot file or a nested folder is
    // found too.
    QDirIterator it(config, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        ++files;
        EXPECT_FALSE(f.readAll().contains(secret.toUtf8())) << f.fileName().toStdString();
    }
    EXPECT_GT(files, 0) << "the settings file was not written";
    Keychain::remove(service, QStringLiteral("ollama key"));
}

TEST_F(RealKeychain, AvailableWhileTheKeyringRuns)
{
    EXPECT_TRUE(Keychain::probe());
    EXPECT_TRUE(Keychain::available());
}

// Without a keyring the answer is no, and it comes at once: a bus that is not there, and a
// bus of our own on which no Secret Service runs or can be started.
TEST(KeychainProbe, NoKeyringWithoutABusOrWithoutTheService)
{
    // The address belongs to the whole process, so the old value is kept for the end; a null array
    // records that it was unset.
    const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    // A bus address takes no spaces unescaped, and the default name holds the program's.
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/ostrel-bus-XXXXXX"));
    ASSERT_TRUE(dir.isValid());

    // Nothing listens at this path inside the fresh folder, so connecting fails.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath(QStringLiteral("no-bus")).toUtf8());
    EXPECT_FALSE(Keychain::probe());

    const QString config = dir.filePath(QStringLiteral("bus.conf"));
    QFile f(config);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The policy lets everyone own names and send messages, so a refusal cannot come from it. No
    // service directory is listed, so the daemon has nothing from which to start a Secret Service.
    f.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path="
            + dir.filePath(QStringLiteral("bus")).toUtf8()
            + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n");
    f.close();
    ChildProcess bus;
    // With --nofork the daemon stays our direct child, which stop() can end; --print-address=1
    // sends its address to standard output, where readLine() picks it up.
    if (!bus.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")})) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
        GTEST_SKIP() << "dbus-daemon cannot be started";
    }
    const QString address = bus.readLine();
    ASSERT_FALSE(address.isEmpty());
    // The printed line may end in a newline, which must not become part of the address.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.trimmed().toUtf8());
    EXPECT_FALSE(Keychain::probe());
    bus.stop();

    // Putting back a null array would leave the variable set but empty, which is not the same as
    // unset.
    if (saved.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
}
