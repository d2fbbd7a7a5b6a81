// A headless draft store in a process of its own, driven line by line on standard input,
// so tests can run several real clients of one desk daemon at once.
//
// Usage: store_client --home DIR [--daemon URL] [--token T] [--timer-scale F]
//                     [--retry-ms N] [--sleep-scale F] [--clock-offset-ms N]
//   --home         the client's own data and settings folders (DIR/data, DIR/config)
//   --daemon       the daemon address; without it the store runs in local mode
//   --timer-scale  main-thread timers (the 0.5 s save delay, the 5.0 s retries) run F times
//                  as long
//   --retry-ms     waits of 5 s or more (the retries) take N milliseconds instead
//   --sleep-scale  the event thread's waits between attempts are F times as long
//   --clock-offset-ms  the wall clock runs N milliseconds ahead (negative: behind)
// The token lives in an in-memory keychain; nothing of the user's own is touched.
//
// Commands (one per line; TEXT is a JSON string), each answered by one JSON line:
//   new                       a fresh draft                       {"ok":true,"id":ID}
//   text ID TEXT              sets the text                       {"ok":true,"updated":N}
//   delete ID                 deletes the draft                   {"ok":true,"updated":N}
//   prompt TEXT | marks true|false    sets a shared setting       {"ok":true}
//   load | flush              asks for a load / sends a pending save at once
//   sleep MS                  waits, with the event loop running
//   clock MS                  the wall clock stands still at MS (milliseconds since the
//                             epoch) until "clock 0" sets it going again; so two clients
//                             can change a draft in the very same millisecond
//   idle [SECONDS]            waits until loaded and not busy     {"ok":true} or {"error":…}
//   state                     the store's state (records, flags, status, settings, files)
//   random N SEED MAXMS [own] N random creates, edits and deletes of the store's drafts,
//                             with random pauses up to MAXMS ms;  {"ok":true,"versions":[…]}
//                             every version made: {"id","updated","text"} or {"id",
//                             "updated","deleted"}. With "own" only drafts this run
//                             created are edited or deleted (the others are only read).
//   quit                      flushes, waits up to about ten seconds while the store is
//                             busy, answers {"ok":true,"busy":B} and exits
// Unknown or malformed commands answer {"error":…}.
#include "NRIxo.h"
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "Keychain.h"
#include "QKClock.h"
#include "QKFiles.h"
#include "QKJSON.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <unistd.h>

namespace {

// The wall clock: the real one moved by --clock-offset-ms, or standing at a time the
// "clock" command set (0: not standing). Read on any thread.
std::atomic<int64_t> clockOffset{0};
std::atomic<int64_t> clockStands{0};

int64_t wallClock()
{
    const int64_t stands = clockStands.load();
    return stands > 0 ? stands : int64_t(QDateTime::currentMSecsSinceEpoch()) + clockOffset.load();
}

struct Client {
    NRStore *store = nullptr;
    std::deque<QByteArray> queue;
    QByteArray input;
    bool busy = false; // a command is being carried out
    bool inputClosed = false;

    void answer(const QKDictRef &d)
    {
        QByteArray line = QKJSON::dataWithObject(QKValue(d));
        line += '\n';
        fwrite(line.constData(), 1, size_t(line.size()), stdout);
        fflush(stdout);
    }
    void ok() { answer(dict({{"ok", true}})); }
    void fail(const QString &why) { answer(dict({{"error", why}})); }

    static QKDictRef dict(std::initializer_list<std::pair<const char *, QKValue>> items)
    {
        QKDictRef d = QKDict::make();
        for (const auto &[k, v] : items)
            d->set(QString::fromLatin1(k), v);
        return d;
    }

    void readInput()
    {
        char buf[65536];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            inputClosed = true;
        } else {
            input.append(buf, n);
        }
        for (qsizetype nl = input.indexOf('\n'); nl >= 0; nl = input.indexOf('\n')) {
            QByteArray line = input.left(nl).trimmed();
            input.remove(0, nl + 1);
            if (!line.isEmpty())
                queue.push_back(line);
        }
        next();
    }

    // Runs queued commands one at a time; a waiting command calls done() when it is over.
    void next()
    {
        while (!busy && !queue.empty()) {
            QByteArray line = queue.front();
            queue.pop_front();
            busy = true;
            run(line);
        }
        if (!busy && queue.empty() && inputClosed)
            QCoreApplication::exit(0);
    }
    void done()
    {
        busy = false;
        QTimer::singleShot(0, [this] { next(); });
    }

    // Waits (event loop running) until cond holds or seconds pass, then calls then(held).
    void waitFor(std::function<bool()> cond, double seconds, std::function<void(bool)> then)
    {
        auto *t = new QTimer();
        auto deadline = QKClock::monotonic() + seconds;
        QObject::connect(t, &QTimer::timeout, t, [t, cond, deadline, then] {
            const bool held = cond();
            if (held || QKClock::monotonic() > deadline) {
                t->stop();
                t->deleteLater();
                then(held);
            }
        });
        t->start(10);
    }

    bool idle() const { return store->isLoaded() && !store->isBusy() && !NRStoreSeam::saveTimer(*store); }

    QKDictRef state()
    {
        QKArrayRef list = QKArray::make();
        for (const QKDictRef &d : NRStoreSeam::drafts_(*store))
            list->append(QKValue(d));
        QKArrayRef fresh = QKArray::make();
        for (const QString &id : NRStoreSeam::fresh(*store))
            fresh->append(id);
        const QString pending = store->cachePath(QStringLiteral("pending.json"));
        return dict({{"status", store->status()},
                     {"loaded", store->isLoaded()},
                     {"local", store->isLocal()},
                     {"dirty", NRStoreSeam::dirty(*store)},
                     {"saving", NRStoreSeam::saving(*store)},
                     {"again", NRStoreSeam::again(*store)},
                     {"live", NRStoreSeam::live(*store)},
                     {"away", NRStoreSeam::away(*store).isNull() ? QKValue::null() : QKValue(NRStoreSeam::away(*store))},
                     {"clientId", store->clientId()},
                     {"lastSeq", NRStoreSeam::lastSeq(*store)},
                     {"configLoaded", store->isConfigLoaded()},
                     {"prompt", store->prompt()},
                     {"marks", store->marks()},
                     {"config", QKValue(NRStoreSeam::config(*store))},
                     {"saveTimer", NRStoreSeam::saveTimer(*store) != nullptr},
                     {"retryTimer", NRStoreSeam::retryTimer(*store) != nullptr},
                     {"pending", !pending.isEmpty() && QFile::exists(pending)},
                     {"fresh", QKValue(fresh)},
                     {"drafts", QKValue(list)}});
    }

    // ---- random work --------------------------------------------------------------------

    struct Random {
        std::mt19937_64 rng;
        int left = 0;
        int maxMs = 0;
        int count = 0;
        bool own = false;
        QSet<QString> mine; // ids of the drafts this run created
        QKArrayRef versions = QKArray::make();
    };

    static QString word(std::mt19937_64 &rng)
    {
        static const char *words[] = {"the", "desk", "draft", "quick", "brown", "fox", "jumps",
                                      "over", "lazy", "dog", "sync", "merge", "save", "load",
                                      "ixo", "nerith", "paragraph", "edit", "line", "word"};
        return QString::fromLatin1(words[rng() % (sizeof words / sizeof *words)]);
    }

    void note(Random &r, const QKDictRef &d)
    {
        QKDictRef v = QKDict::make();
        v->set(QStringLiteral("id"), d->value(QStringLiteral("id")));
        v->set(QStringLiteral("updated"), NRStore::stamp(d, QStringLiteral("updated")));
        if (NRStore::stamp(d, QStringLiteral("deleted")) > 0)
            v->set(QStringLiteral("deleted"), NRStore::stamp(d, QStringLiteral("deleted")));
        else
            v->set(QStringLiteral("text"), d->value(QStringLiteral("text")));
        r.versions->append(QKValue(v));
    }

    void randomStep(std::shared_ptr<Random> r)
    {
        if (r->left-- <= 0) {
            QKDictRef a = dict({{"ok", true}, {"versions", QKValue(r->versions)}});
            answer(a);
            done();
            return;
        }
        auto &rng = r->rng;
        QList<QKDictRef> live = store->drafts();
        if (r->own)
            live.removeIf([&](const QKDictRef &d) { return !r->mine.contains(d->qkString(QStringLiteral("id"))); });
        const int roll = int(rng() % 100);
        const QString tag = QStringLiteral("[%1#%2]").arg(store->clientId().left(4)).arg(++r->count);
        if (live.isEmpty() || roll < (live.size() > 12 ? 5 : 15)) {
            QKDictRef d = store->newDraft();
            r->mine.insert(d->qkString(QStringLiteral("id")));
            store->setText(tag + QLatin1Char(' ') + word(rng) + QLatin1Char(' ') + word(rng), d);
            note(*r, d);
        } else if (roll < 25) {
            QKDictRef d = live[int(rng() % uint64_t(live.size()))];
            store->deleteDraft(d);
            note(*r, store->draftWithId(d->qkString(QStringLiteral("id"))));
        } else {
            QKDictRef d = live[int(rng() % uint64_t(live.size()))];
            QString text = d->qkString(QStringLiteral("text"));
            const int how = int(rng() % 4);
            if (how == 0 || text.size() > 3000)
                text = tag + QLatin1Char(' ') + word(rng) + QStringLiteral("\n\n") + text.left(1500);
            else if (how == 1)
                text += QLatin1Char(' ') + tag + QLatin1Char(' ') + word(rng);
            else if (how == 2)
                text += QStringLiteral("\n\n") + tag + QLatin1Char(' ') + word(rng) + QLatin1Char('.');
            else
                text = text.section(QLatin1Char(' '), 0, -3) + QLatin1Char(' ') + tag;
            store->setText(text, d);
            note(*r, d);
        }
        const int pause = rng() % 10 < 8 ? int(rng() % uint64_t(r->maxMs / 8 + 1))
                                         : r->maxMs / 2 + int(rng() % uint64_t(r->maxMs / 2 + 1));
        QTimer::singleShot(pause, [this, r] { randomStep(r); });
    }

    // ---- commands -----------------------------------------------------------------------

    QString jsonString(const QByteArray &text, bool *ok)
    {
        const QKValue v = QKJSON::parse(text, nullptr);
        *ok = v.isString();
        return v.string();
    }

    void run(const QByteArray &line)
    {
        const qsizetype sp = line.indexOf(' ');
        const QByteArray cmd = sp < 0 ? line : line.left(sp);
        const QByteArray rest = sp < 0 ? QByteArray() : line.mid(sp + 1).trimmed();
        const QList<QByteArray> args = rest.isEmpty() ? QList<QByteArray>() : rest.split(' ');

        if (cmd == "new") {
            QKDictRef d = store->newDraft();
            answer(dict({{"ok", true}, {"id", d->value(QStringLiteral("id"))}}));
        } else if (cmd == "text" || cmd == "delete") {
            const qsizetype s2 = rest.indexOf(' ');
            const QString id = QString::fromUtf8(s2 < 0 ? rest : rest.left(s2));
            QKDictRef d = store->draftWithId(id);
            if (!d) {
                fail(QStringLiteral("no such draft"));
            } else if (cmd == "delete") {
                store->deleteDraft(d);
                QKDictRef t = store->draftWithId(id);
                answer(dict({{"ok", true}, {"updated", NRStore::stamp(t, QStringLiteral("updated"))}}));
            } else {
                bool ok = false;
                const QString text = jsonString(s2 < 0 ? QByteArray() : rest.mid(s2 + 1), &ok);
                if (!ok) {
                    fail(QStringLiteral("the text is not a JSON string"));
                } else {
                    store->setText(text, d);
                    answer(dict({{"ok", true}, {"updated", NRStore::stamp(d, QStringLiteral("updated"))}}));
                }
            }
        } else if (cmd == "prompt") {
            bool ok = false;
            const QString text = jsonString(rest, &ok);
            if (!ok) {
                fail(QStringLiteral("the text is not a JSON string"));
            } else {
                store->setPrompt(text);
                this->ok();
            }
        } else if (cmd == "marks") {
            store->setMarks(rest == "true");
            ok();
        } else if (cmd == "load") {
            store->load();
            ok();
        } else if (cmd == "flush") {
            store->flush();
            ok();
        } else if (cmd == "state") {
            answer(state());
        } else if (cmd == "clock") {
            clockStands = rest.toLongLong();
            ok();
        } else if (cmd == "sleep") {
            QTimer::singleShot(rest.toInt(), [this] {
                ok();
                done();
            });
            return;
        } else if (cmd == "idle") {
            const double seconds = args.isEmpty() ? 30.0 : args[0].toDouble();
            waitFor([this] { return idle(); }, seconds, [this](bool held) {
                if (held)
                    ok();
                else
                    fail(QStringLiteral("still busy"));
                done();
            });
            return;
        } else if (cmd == "random" && (args.size() == 3 || (args.size() == 4 && args[3] == "own"))) {
            auto r = std::make_shared<Random>();
            r->own = args.size() == 4;
            r->left = args[0].toInt();
            r->rng.seed(args[1].toULongLong());
            r->maxMs = std::max(1, args[2].toInt());
            QTimer::singleShot(0, [this, r] { randomStep(r); });
            return;
        } else if (cmd == "quit") {
            // The shell's quit: send what is waiting, then give it about ten seconds.
            store->flush();
            waitFor([this] { return !store->isBusy(); }, 10.25, [this](bool held) {
                answer(dict({{"ok", true}, {"busy", !held}}));
                QCoreApplication::exit(0);
            });
            return;
        } else {
            fail(QStringLiteral("unknown command"));
        }
        done();
    }
};

const char *option(int argc, char **argv, const char *name)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    const char *home = option(argc, argv, "--home");
    if (!home) {
        fprintf(stderr, "usage: store_client --home DIR [--daemon URL] [--token T] "
                        "[--timer-scale F] [--retry-ms N] [--sleep-scale F]\n");
        return 2;
    }
    setenv("XDG_DATA_HOME", (QByteArray(home) + "/data").constData(), 1);
    setenv("XDG_CONFIG_HOME", (QByteArray(home) + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", (QByteArray(home) + "/cache").constData(), 1);
    QCoreApplication app(argc, argv);
    qkIdentifyApplication(QStringLiteral(OSTREL_APP_ORG), QStringLiteral(OSTREL_APP_NAME),
                          QStringLiteral(OSTREL_APP_VERSION), QStringLiteral(OSTREL_BUILD_RESOURCES),
                          QStringLiteral(OSTREL_INSTALL_RESOURCES));
    Keychain::useMemoryBackend();

    const double timerScale = option(argc, argv, "--timer-scale") ? atof(option(argc, argv, "--timer-scale")) : 1.0;
    const int retryMs = option(argc, argv, "--retry-ms") ? atoi(option(argc, argv, "--retry-ms")) : -1;
    QKClock::setTimerMs([timerScale, retryMs](double seconds) {
        if (retryMs >= 0 && seconds >= 5.0)
            return retryMs;
        return int(seconds * 1000.0 * timerScale + 0.5);
    });
    if (const char *o = option(argc, argv, "--clock-offset-ms"))
        clockOffset = atoll(o);
    QKClock::setNowMs(wallClock);
    if (const char *s = option(argc, argv, "--sleep-scale")) {
        const double scale = atof(s);
        QKClock::setSleep([scale](double seconds) {
            if (seconds > 0)
                usleep(useconds_t(seconds * scale * 1e6));
        });
    }

    auto ixo = std::make_shared<NRIxo>(false);
    if (const char *url = option(argc, argv, "--daemon"))
        ixo->setBase(QString::fromUtf8(url));
    if (const char *token = option(argc, argv, "--token"))
        ixo->setToken(QString::fromUtf8(token));

    NRStore store(NRStore::Options{QString(), ixo});
    Client client;
    client.store = &store;
    QSocketNotifier notifier(0, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        client.readInput();
        if (client.inputClosed)
            notifier.setEnabled(false);
    });
    store.start();
    const int rc = app.exec();
    fflush(stdout);
    store.waitForWrites();
    // The event thread may be asleep between attempts; there is nothing left to tidy.
    _exit(rc);
}
