// Several real clients, each a store in its own process, edit the same drafts through one
// desk daemon that fails, drops connections and restarts. Once everyone settles, every
// client holds the daemon's document and no edit went missing that the merge rules keep.
#include "QKClock.h"
#include "QKJSON.h"
#include "desk_control.h"
#include "testsupport.h"

#include <QDir>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

QString S(const char *s) { return QString::fromUtf8(s); }

// One store_client process.
class Client {
public:
    bool start(const QString &home, int port)
    {
        const QString tool = QStringLiteral(OSTREL_BINARY_DIR "/tests/store_client");
        // Timers at a third of their length (the save delay 0.17 s), retries after 0.3 s,
        // the event thread's waits a twentieth.
        return proc.start(tool, {S("--home"), home, S("--daemon"), QStringLiteral("127.0.0.1:%1").arg(port),
                                 S("--timer-scale"), S("0.33"), S("--retry-ms"), S("300"),
                                 S("--sleep-scale"), S("0.05")});
    }
    void send(const QByteArray &line) { proc.write(line + '\n'); }
    // The next answer, or none after timeoutSeconds.
    QKDictRef read(double timeoutSeconds)
    {
        const QString line = proc.readLine(timeoutSeconds);
        return line.isNull() ? nullptr : QKJSON::parse(line.toUtf8(), nullptr).dict();
    }
    QKDictRef command(const QByteArray &line, double timeoutSeconds = 30)
    {
        send(line);
        return read(timeoutSeconds);
    }

    ChildProcess proc;
};

struct Record {
    QString text;
    int64_t updated = 0;
    int64_t deleted = 0;
    bool operator==(const Record &o) const
    {
        return text == o.text && updated == o.updated && deleted == o.deleted;
    }
};

QMap<QString, Record> records(const QKArrayRef &list, const QSet<QString> &skip = {})
{
    QMap<QString, Record> out;
    if (!list)
        return out;
    for (const QKValue &v : list->values()) {
        QKDictRef r = v.dict();
        if (!r || skip.contains(r->qkString(S("id"))))
            continue;
        out.insert(r->qkString(S("id")), Record{r->qkString(S("text")), r->qkLong(S("updated")),
                                                 r->qkLong(S("deleted"))});
    }
    return out;
}

QSet<QString> stringSet(const QKArrayRef &list)
{
    QSet<QString> out;
    if (list)
        for (const QKValue &v : list->values())
            out.insert(v.string());
    return out;
}

class Convergence : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        daemonPort = startDaemon(0);
        ASSERT_GT(daemonPort, 0);
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<Client>());
            ASSERT_TRUE(clients.back()->start(tmp.path() + QStringLiteral("/client%1").arg(i), daemonPort));
        }
        for (auto &c : clients) {
            QKDictRef a = c->command("idle 20");
            ASSERT_TRUE(a && a->qkBool(S("ok")));
        }
    }

    int startDaemon(int port)
    {
        daemon = std::make_unique<ChildProcess>();
        return startPythonPeer(*daemon, S("desk_daemon.py"),
                               {S("--port"), QString::number(port), S("--data"), tmp.path() + S("/daemon"),
                                S("--keepalive"), S("1")});
    }

    void chaos(int seed)
    {
        // Every daemon request may fail on its own: a 500, a connection closed before the
        // answer, or a write stored whose answer is lost.
        const QByteArray faults[] = {
            R"({"op":"fault","kind":"status","status":500,"count":-1,"rate":0.06,"seed":%1})",
            R"({"op":"fault","kind":"drop","count":-1,"rate":0.03,"seed":%2})",
            R"({"op":"fault","kind":"drop_after","method":"PUT","count":-1,"rate":0.05,"seed":%3})",
        };
        int n = 0;
        for (QByteArray f : faults) {
            ++n;
            deskControl(daemonPort, f.replace("%" + QByteArray::number(n), QByteArray::number(seed * 10 + n)));
        }
    }

    // The state of every client, or an empty list when one does not answer.
    std::vector<QKDictRef> states()
    {
        std::vector<QKDictRef> out;
        for (auto &c : clients) {
            QKDictRef s = c->command("state");
            if (!s)
                return {};
            out.push_back(s);
        }
        return out;
    }

    // Waits until every client is idle and holds exactly the daemon's drafts.
    bool settled(double seconds, QString *why)
    {
        const double end = QKClock::monotonic() + seconds;
        while (QKClock::monotonic() < end) {
            const QMap<QString, Record> desk = deskDrafts();
            const std::vector<QKDictRef> all = states();
            bool same = !all.empty();
            for (const QKDictRef &s : all) {
                const bool quiet = s->qkBool(S("loaded")) && !s->qkBool(S("dirty")) && !s->qkBool(S("saving"))
                                   && !s->qkBool(S("pending")) && s->value(S("away")).isNull();
                const QMap<QString, Record> mine = records(s->qkArray(S("drafts")), stringSet(s->qkArray(S("fresh"))));
                if (!quiet || mine != desk) {
                    same = false;
                    *why = QStringLiteral("client %1: %2, %3 records against the daemon's %4")
                               .arg(s->qkString(S("clientId")), s->qkString(S("status")))
                               .arg(mine.size()).arg(desk.size());
                    break;
                }
            }
            if (same && deskDrafts() == desk)
                return true;
            clients[0]->command("sleep 200");
        }
        return false;
    }

    QMap<QString, Record> deskDrafts()
    {
        QKDictRef doc = deskDocument(daemonPort, S("drafts.json")).dict();
        return records(doc ? doc->qkArray(S("drafts")) : nullptr);
    }

    QTemporaryDir tmp;
    std::unique_ptr<ChildProcess> daemon;
    int daemonPort = -1;
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(Convergence, ThreeClientsUnderFailuresEndWithTheSameDraftsAndLoseNothingTheRulesKeep)
{
    const int OPS = 250;
    chaos(1);
    for (size_t i = 0; i < clients.size(); ++i)
        clients[i]->send(QByteArray("random ") + QByteArray::number(OPS) + ' ' + QByteArray::number(17 + i) + " 200");

    // While they work: connections cut now and then, and one restart of the daemon.
    std::vector<QKDictRef> results(clients.size());
    const double begun = QKClock::monotonic();
    double nextDrop = begun + 1.5;
    bool restarted = false;
    while (std::any_of(results.begin(), results.end(), [](const QKDictRef &r) { return !r; })) {
        ASSERT_LT(QKClock::monotonic() - begun, 90.0) << "the clients did not finish their work";
        for (size_t i = 0; i < clients.size(); ++i)
            if (!results[i])
                results[i] = clients[i]->read(0.1);
        const double now = QKClock::monotonic();
        if (now > nextDrop) {
            deskControl(daemonPort, R"({"op":"drop"})");
            nextDrop = now + 1.5;
        }
        if (!restarted && now - begun > 4.0) {
            daemon->stop();
            ASSERT_EQ(startDaemon(daemonPort), daemonPort);
            chaos(2);
            restarted = true;
        }
    }
    ASSERT_TRUE(restarted);
    deskControl(daemonPort, R"({"op":"clear"})");

    QString why;
    ASSERT_TRUE(settled(60, &why)) << why.toStdString();

    // Every client's last version of every draft it touched reached the daemon, or the
    // daemon held a version at least as new at some point (which wins by the rules).
    QKDictRef history = deskControl(daemonPort, R"({"op":"history"})").dict();
    ASSERT_TRUE(history);
    QKDictRef maxStored = history->qkDict(S("max"));
    ASSERT_TRUE(maxStored);
    QMap<QPair<QString, int64_t>, QSet<QString>> made; // (id, updated) -> texts made
    int versions = 0, neverHeld = 0, overwritten = 0, lastVersions = 0;
    const QMap<QString, Record> before = deskDrafts();
    for (const QKDictRef &r : results) {
        ASSERT_TRUE(r->qkBool(S("ok")));
        QMap<QString, QKDictRef> last;
        for (const QKValue &v : r->qkArray(S("versions"))->values()) {
            QKDictRef d = v.dict();
            const QString id = d->qkString(S("id"));
            made[{id, d->qkLong(S("updated"))}].insert(d->value(S("deleted")).isNone() ? d->qkString(S("text"))
                                                                                      : S("<deleted>"));
            last[id] = d;
            ++versions;
        }
        for (auto it = last.cbegin(); it != last.cend(); ++it) {
            ++lastVersions;
            const int64_t u = it.value()->qkLong(S("updated"));
            if (maxStored->qkLong(it.key()) < u) {
                ++neverHeld;
                ADD_FAILURE() << "draft " << it.key().toStdString() << " at " << u
                              << " never reached the daemon";
            }
            const auto now = before.find(it.key());
            if (now == before.end() || now->updated < u)
                ++overwritten;
        }
    }
    EXPECT_EQ(neverHeld, 0);

    // Nothing in the final document was invented or garbled: every record is a version
    // some client made.
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const QSet<QString> texts = made.value({it.key(), it->updated});
        const QString mine = it->deleted ? S("<deleted>") : it->text;
        EXPECT_TRUE(texts.contains(mine)) << "draft " << it.key().toStdString() << " at " << it->updated;
    }

    // Then one client at a time, with the daemon healthy: every edit arrives everywhere.
    QMap<QString, QString> finalTexts;
    for (size_t i = 0; i < clients.size(); ++i) {
        QKDictRef s = clients[i]->command("state");
        QString target;
        for (const QKValue &v : s->qkArray(S("drafts"))->values())
            if (v.dict()->qkLong(S("deleted")) == 0 && !finalTexts.contains(v.dict()->qkString(S("id")))) {
                target = v.dict()->qkString(S("id"));
                break;
            }
        ASSERT_FALSE(target.isEmpty());
        const QString edit = QStringLiteral("final edit by client %1").arg(i);
        ASSERT_TRUE(clients[i]->command("text " + target.toUtf8() + ' ' + QKJSON::dataWithObject(QKValue(edit)))
                        ->qkBool(S("ok")));
        finalTexts.insert(target, edit);
        QKDictRef created = clients[i]->command("new");
        const QString newText = QStringLiteral("new draft of client %1").arg(i);
        clients[i]->command("text " + created->qkString(S("id")).toUtf8() + ' ' + QKJSON::dataWithObject(QKValue(newText)));
        finalTexts.insert(created->qkString(S("id")), newText);
        ASSERT_TRUE(clients[i]->command("idle 20")->qkBool(S("ok")));
        ASSERT_TRUE(settled(30, &why)) << why.toStdString();
    }
    const QMap<QString, Record> desk = deskDrafts();
    for (auto it = finalTexts.cbegin(); it != finalTexts.cend(); ++it)
        EXPECT_EQ(desk.value(it.key()).text, it.value()) << it.key().toStdString();

    // Quitting leaves nothing unsent behind.
    for (auto &c : clients) {
        QKDictRef q = c->command("quit", 15);
        ASSERT_TRUE(q);
        EXPECT_FALSE(q->qkBool(S("busy")));
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(QDir(tmp.path() + QStringLiteral("/client%1").arg(i)).exists(S("data/Ostrel Scrivet/127.0.0.1_")
                                                                                    + QString::number(daemonPort)
                                                                                    + S("/pending.json")));

    const int regressions = int(history->qkArray(S("regressions"))->size());
    printf("[ figures  ] %d versions made, %d last versions per client and draft; %d of them were "
           "later overwritten by another client's whole-document save; %d stored writes took a "
           "draft back to an older version or dropped it\n",
           versions, lastVersions, overwritten, regressions);
    RecordProperty("overwritten", overwritten);
    RecordProperty("regressions", regressions);
}

} // namespace
