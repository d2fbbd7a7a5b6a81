// Launch to window shown, and resident memory with 200 drafts of 5 KB loaded.
//
// Each round starts this program again as a fresh process (a launch is cold by nature: the
// loader, Qt's start-up, fonts) in a private home, which runs the program's own launch
// sequence and reports the moment the main window first painted, measured on the
// monotonic clock from just before the parent started it. The memory round first writes a
// local drafts file of 200 drafts and reports VmRSS once the list is loaded and drawn.
//   launch_bench [rounds]     (default 10; QT_QPA_PLATFORM defaults to offscreen)
#include "bench_setup.h"
#include "NRApp.h"
#include "NRInstance.h"
#include "NRStore.h"
#include "NRWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

int64_t monotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

long rssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// The child: the program's launch, as main does it, then one line on standard output.
int child(int argc, char **argv)
{
    QApplication app(argc, argv);
    identifyApplication();
    NRApp delegate;
    delegate.buildMenus();
    NRInstance instance;
    if (instance.claim([] {}, nullptr) != NRInstance::First)
        return 1;

    struct Painted : QObject {
        int64_t at = 0;
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint && !at)
                at = monotonicNs();
            return false;
        }
    } painted;
    QTimer::singleShot(0, &delegate, [&] {
        delegate.applicationDidFinishLaunching();
        delegate.scrivet()->window()->installEventFilter(&painted);
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!painted.at || !NRStore::shared()->isLoaded())
            return;
        poll.stop();
        // Let the list and the panes draw what they hold before memory is read.
        QTimer::singleShot(500, [&] {
            std::printf("shown %lld rss %ld drafts %lld\n", static_cast<long long>(painted.at), rssKb(),
                        static_cast<long long>(NRStore::shared()->drafts().size()));
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
    });
    poll.start(1);
    return app.exec();
}

QByteArray draftsDocument(int count, int bytes)
{
    QByteArray out = "{\"drafts\":[";
    const QByteArray sentence = "The quick brown fox jumps over the lazy dog, and then it rests. ";
    for (int i = 0; i < count; ++i) {
        QByteArray text;
        while (text.size() < bytes) {
            text += sentence;
            if (text.size() % 700 < sentence.size())
                text += "\\n\\n";
        }
        text.truncate(bytes);
        const qint64 t = 1760000000000LL + i * 60000;
        out += (i ? "," : "") + QByteArray("{\"id\":\"d") + QByteArray::number(i) + "\",\"text\":\"" + text
               + "\",\"created\":" + QByteArray::number(t) + ",\"updated\":" + QByteArray::number(t) + "}";
    }
    return out + "]}";
}

struct Round {
    double ms = -1;
    long rss = -1;
    long drafts = -1;
};

Round runOnce(const QString &self, bool withDrafts)
{
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // No keyring and a model address, as on a set-up machine without secrets.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    QDir().mkpath(home.filePath(QStringLiteral("config/Ostrel")));
    QFile conf(home.filePath(QStringLiteral("config/Ostrel/Ostrel Scrivet.conf")));
    if (conf.open(QIODevice::WriteOnly))
        conf.write("[General]\nOllamaURL=http://127.0.0.1:9\nOllamaModel=llama3.2:3b\n");
    conf.close();
    if (withDrafts) {
        const QString local = home.filePath(QStringLiteral("data/Ostrel Scrivet/local"));
        QDir().mkpath(local);
        QFile f(local + QStringLiteral("/drafts.json"));
        if (f.open(QIODevice::WriteOnly))
            f.write(draftsDocument(200, 5000));
    }
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const int64_t t0 = monotonicNs();
    p.start(self, {QStringLiteral("--child")});
    Round r;
    if (!p.waitForFinished(60000))
        p.kill();
    const QList<QByteArray> words = p.readAllStandardOutput().trimmed().split(' ');
    if (words.size() >= 6 && words[0] == "shown") {
        r.ms = double(words[1].toLongLong() - t0) / 1e6;
        r.rss = words[3].toLong();
        r.drafts = words[5].toLong();
    }
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && QByteArray(argv[1]) == "--child")
        return child(argc, argv);
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const QString self = QCoreApplication::applicationFilePath();
    std::vector<double> launches;
    for (int i = 0; i < rounds; ++i) {
        const Round r = runOnce(self, false);
        if (r.ms >= 0)
            launches.push_back(r.ms);
    }
    std::sort(launches.begin(), launches.end());
    if (launches.empty()) {
        std::printf("launch: no round finished\n");
        return 1;
    }
    std::printf("launch to window shown (%s): median %.1f ms, min %.1f ms, max %.1f ms over %zu launches (goal 300 ms)\n",
                qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM").constData(),
                launches[launches.size() / 2], launches.front(), launches.back(), launches.size());
    std::vector<long> rss;
    long drafts = -1;
    for (int i = 0; i < std::min(rounds, 3); ++i) {
        const Round r = runOnce(self, true);
        if (r.rss >= 0) {
            rss.push_back(r.rss);
            drafts = r.drafts;
        }
    }
    std::sort(rss.begin(), rss.end());
    if (rss.empty()) {
        std::printf("memory: no round finished\n");
        return 1;
    }
    std::printf("resident memory with %ld drafts of 5 KB loaded: median %.1f MB (goal 80 MB)\n", drafts,
                double(rss[rss.size() / 2]) / 1024.0);
    return 0;
}
