// The real program on a virtual X server, driven by key events from xdotool, talking to the
// scripted model server and desk daemon: type, see the correction marked, accept it, quit,
// start again and find the draft; a second launch brings back the running window.
// Screenshots go to the build tree's screenshots folder.
#include "QKJSON.h"
#include "QKValue.h"
#include "desk_control.h"
#include "model_control.h"
#include "testsupport.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

const QString program = QStringLiteral(OSTREL_BINARY_DIR "/src/ostrel-scrivet");
const QString shotsDir = QStringLiteral(OSTREL_BINARY_DIR "/screenshots");

class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"Xvfb", "xdotool", "import"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed";
        }
        ASSERT_TRUE(home.isValid());
        // A server that reported its display but then takes no clients (seen once on a
        // freshly installed machine) is replaced by another before the program meets it; it
        // keeps running meanwhile, so the next one gets another display.
        for (int attempt = 0; attempt < 3 && display.isEmpty(); ++attempt)
            startDisplay();
        ASSERT_FALSE(display.isEmpty()) << "no X server took clients";

        ASSERT_TRUE(model.start());
        deskPort = startPythonPeer(desk, QStringLiteral("desk_daemon.py"), {});
        ASSERT_GT(deskPort, 0);

        env = QProcessEnvironment::systemEnvironment();
        for (const char *sub : {"config", "data", "cache"})
            QDir().mkpath(home.filePath(QString::fromLatin1(sub)));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("XAUTHORITY"));

        QSettings conf(home.filePath(QStringLiteral("config/Ostrel/Ostrel Scrivet.conf")),
                       QSettings::IniFormat);
        conf.setValue(QStringLiteral("OllamaURL"), model.url());
        conf.setValue(QStringLiteral("OllamaModel"), QStringLiteral("llama3.2:3b"));
        conf.setValue(QStringLiteral("IxoURL"), QStringLiteral("http://127.0.0.1:%1").arg(deskPort));
        conf.sync();
        QDir().mkpath(shotsDir);
    }

    // Starts Xvfb on a free display (-displayfd picks it and tells which on our pipe) and
    // waits until an X client can talk to it.
    bool startDisplay()
    {
        display.clear();
        servers.push_back(std::make_unique<QProcess>());
        QProcess &xvfb = *servers.back();
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                            QStringLiteral("-screen"), QStringLiteral("0"),
                                            QStringLiteral("1280x900x24"), QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp"), QStringLiteral("-noreset")});
        if (!xvfb.waitForStarted(10000))
            return false;
        // The number and its line end come in two writes: wait for the whole line.
        const auto named = [&] { return xvfb.canReadLine(); };
        if (!pumpUntil([&] {
                if (named() || xvfb.state() == QProcess::NotRunning)
                    return true;
                xvfb.waitForReadyRead(50);
                return named();
            }, 30.0)
            || !named()) {
            std::fprintf(stderr, "Xvfb named no display: %s\n", xvfb.readAllStandardError().constData());
            return false;
        }
        const QString number = QString::fromLatin1(xvfb.readLine().trimmed());
        if (number.isEmpty())
            return false;
        QProcessEnvironment probe = QProcessEnvironment::systemEnvironment();
        probe.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + number);
        const bool answers = pumpUntil([&] {
            if (xvfb.state() == QProcess::NotRunning)
                return true;
            QProcess p;
            p.setProcessEnvironment(probe);
            p.start(QStringLiteral("xdotool"), {QStringLiteral("getdisplaygeometry")});
            return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        }, 30.0);
        if (!answers || xvfb.state() == QProcess::NotRunning) {
            std::fprintf(stderr, "Xvfb on :%s took no clients: %s\n", qPrintable(number),
                         xvfb.readAllStandardError().constData());
            return false;
        }
        display = QStringLiteral(":") + number;
        return true;
    }

    void stopDisplays()
    {
        for (const std::unique_ptr<QProcess> &xvfb : servers) {
            if (xvfb->state() != QProcess::NotRunning) {
                xvfb->terminate();
                if (!xvfb->waitForFinished(5000)) {
                    xvfb->kill();
                    xvfb->waitForFinished(5000);
                }
            }
        }
        servers.clear();
    }

    void TearDown() override
    {
        for (QProcess *p : programs) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
        stopDisplays();
    }

    QProcess *launch()
    {
        auto *p = new QProcess;
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(program, {});
        programs.append(p);
        return p;
    }

    // Runs xdotool (or another X client) on our display; its standard output, trimmed.
    QString x(const QString &tool, const QStringList &args, int *status = nullptr)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(tool, args);
        p.waitForFinished(20000);
        if (status)
            *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
    }
    QString xdo(const QStringList &args, int *status = nullptr)
    {
        return x(QStringLiteral("xdotool"), args, status);
    }

    // The visible top-level window of process p, once it has one.
    QString windowOf(QProcess *p, double seconds = 30.0)
    {
        QString id;
        pumpUntil([&] {
            if (p->state() == QProcess::NotRunning)
                return true;
            const QStringList ids = xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                         QStringLiteral("--pid"), QString::number(p->processId())})
                                        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            for (const QString &w : ids) {
                if (xdo({QStringLiteral("getwindowname"), w}).startsWith(QStringLiteral("Ostrel Scrivet"))
                    || ids.size() == 1) {
                    id = w;
                    return true;
                }
            }
            return false;
        }, seconds);
        return id;
    }

    // A real click at a point of the window (its own coordinates).
    void clickInto(const QString &window, int x, int y)
    {
        xdo({QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("--window"), window,
             QString::number(x), QString::number(y)});
        xdo({QStringLiteral("click"), QStringLiteral("1")});
    }

    QImage shot(const QString &name)
    {
        const QString path = shotsDir + QStringLiteral("/e2e-") + name + QStringLiteral(".png");
        x(QStringLiteral("import"), {QStringLiteral("-display"), display, QStringLiteral("-window"),
                                     QStringLiteral("root"), path});
        return QImage(path);
    }

    static int count(const QImage &image, QRgb colour)
    {
        int n = 0;
        const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < rgb.height(); ++y) {
            const QRgb *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
            for (int i = 0; i < rgb.width(); ++i)
                n += (line[i] & 0xffffff) == (colour & 0xffffff);
        }
        return n;
    }

    bool deskHolds(const QString &text)
    {
        const QKValue doc = deskDocument(deskPort, QStringLiteral("drafts.json"));
        const QKDictRef d = doc.dict();
        const QKArrayRef drafts = d ? d->qkArray(QStringLiteral("drafts")) : nullptr;
        if (!drafts)
            return false;
        for (const QKValue &v : drafts->values()) {
            const QKDict *r = v.dictPtr();
            if (r && r->qkString(QStringLiteral("text")) == text && !r->qkBool(QStringLiteral("deleted")))
                return true;
        }
        return false;
    }

    QTemporaryDir home;
    std::vector<std::unique_ptr<QProcess>> servers; // Xvfb; the last one is ours
    QString display;
    ModelServer model;
    ChildProcess desk;
    int deskPort = -1;
    QProcessEnvironment env;
    QList<QProcess *> programs;
};

const QRgb paleBlue = qRgb(204, 204, 255);

TEST_F(Desktop, TypeSeeTheCorrectionAcceptQuitAndFindTheDraftAgain)
{
    QProcess *first = launch();
    const QString window = windowOf(first);
    ASSERT_FALSE(window.isEmpty()) << "no window";
    xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
    // Into the draft's pane, as a user clicks to write.
    clickInto(window, 400, 120);
    shot(QStringLiteral("launched"));

    xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), QStringLiteral("Helo world.")});
    // The scripted model answers "Hello, world.": the changed word is marked pale blue.
    QImage checked;
    ASSERT_TRUE(pumpUntil([&] {
        checked = shot(QStringLiteral("checked"));
        return count(checked, paleBlue) > 20;
    }, 30.0)) << "no marked correction on screen";
    bool asked = false;
    for (const ModelRequest &r : model.requests())
        asked = asked || (r.path == QStringLiteral("/api/chat") && r.body.contains("Helo world."));
    EXPECT_TRUE(asked);

    xdo({QStringLiteral("key"), QStringLiteral("ctrl+shift+Return")});
    ASSERT_TRUE(pumpUntil([&] { return count(shot(QStringLiteral("accepted")), paleBlue) == 0; }, 20.0))
        << "the accepted text still shows marks";

    xdo({QStringLiteral("key"), QStringLiteral("ctrl+q")});
    ASSERT_TRUE(pumpUntil([&] { return first->state() == QProcess::NotRunning; }, 30.0));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_TRUE(deskHolds(QStringLiteral("Hello, world."))) << "the desk did not get the accepted draft";

    // Started again, the program shows the same draft: text typed now lands in it.
    QProcess *again = launch();
    const QString window2 = windowOf(again);
    ASSERT_FALSE(window2.isEmpty());
    xdo({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window2});
    clickInto(window2, 400, 120);
    pumpFor(1.0);
    shot(QStringLiteral("restarted"));
    xdo({QStringLiteral("key"), QStringLiteral("ctrl+End")});
    xdo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), QStringLiteral(" Bye.")});
    // Closing the window quits the same way, edits and all.
    xdo({QStringLiteral("key"), QStringLiteral("ctrl+w")});
    ASSERT_TRUE(pumpUntil([&] { return again->state() == QProcess::NotRunning; }, 30.0));
    EXPECT_EQ(again->exitCode(), 0);
    EXPECT_TRUE(deskHolds(QStringLiteral("Hello, world. Bye."))) << "the restarted program did not show the draft";
    EXPECT_FALSE(deskHolds(QStringLiteral("Hello, world."))) << "the edit went to another draft";
}

TEST_F(Desktop, SecondLaunchShowsTheFirstWindow)
{
    QProcess *first = launch();
    const QString window = windowOf(first);
    ASSERT_FALSE(window.isEmpty());
    // Take the window off the screen (as a minimise would), then launch again: the running
    // window comes back.
    xdo({QStringLiteral("windowunmap"), QStringLiteral("--sync"), window});
    ASSERT_TRUE(xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                     QString::number(first->processId())}).isEmpty());

    QProcess *second = launch();
    ASSERT_TRUE(pumpUntil([&] { return second->state() == QProcess::NotRunning; }, 30.0));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(windowOf(first, 10.0), window) << "the running window did not come back";
    EXPECT_EQ(first->state(), QProcess::Running);
    shot(QStringLiteral("second-launch"));
}

} // namespace
