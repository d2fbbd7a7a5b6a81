// Several real clients, each a store in its own process, edit drafts through one desk
// daemon that fails, drops connections and restarts. Once everyone settles, every client
// holds the daemon's document and no saved edit went missing: with one writer per draft,
// each writer's last version of each draft is what everyone holds; with two writers at
// once, the loser's text survives as a conflict copy; clocks that run minutes apart do
// not decide against a newer edit.
//
// The default entry runs one seed with failures and one without. The same executable
// runs more seeds when OSTREL_CONVERGENCE_SEEDS names how many (the "soak" ctest entry:
// ctest -C soak -R convergence_soak).
#include "QKClock.h"
#include "QKJSON.h"
#include "desk_control.h"
#include "testsupport.h"

#include <QDir>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

QString S(const char *s) { return QString::fromUtf8(s); }
QByteArray J(const QString &s) { return QKJSON::dataWithObject(QKValue(s)); }

// One store_client process.
class Client {
public:
    bool start(const QString &home, int port, int64_t clockOffsetMs)
    {
        const QString tool = QStringLiteral(OSTREL_BINARY_DIR "/tests/store_client");
        // Timers at a third of their length (the save delay 0.17 s), retries after 0.3 s,
        // the event thread's waits a twentieth.
        return proc.start(tool, {S("--home"), home, S("--daemon"), QStringLiteral("127.0.0.1:%1").arg(port),
                                 S("--timer-scale"), S("0.33"), S("--retry-ms"), S("300"),
                                 S("--sleep-scale"), S("0.05"), S("--clock-offset-ms"),
                                 QString::number(clockOffsetMs)});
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
    QString conflictOf;
    bool operator==(const Record &o) const
    {
        return text == o.text && updated == o.updated && deleted == o.deleted && conflictOf == o.conflictOf;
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
                                                 r->qkLong(S("deleted")), r->qkString(S("conflictOf"))});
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

int seedCount()
{
    const char *n = getenv("OSTREL_CONVERGENCE_SEEDS");
    return n && atoi(n) > 0 ? atoi(n) : 1;
}

// What one run of random work came to.
struct Figures {
    int versions = 0;     // versions made by all clients
    int lastVersions = 0; // last versions, one per client and draft it wrote
    int lost = 0;         // last versions that are not what everyone holds at the end
    int regressions = 0;  // stored writes that took a draft back for a while
};

class Convergence : public ::testing::Test {
protected:
    void TearDown() override { stopAll(); }

    // A daemon and clients with their clocks this many milliseconds off, in a new folder.
    void startAll(const std::vector<int64_t> &offsets)
    {
        stopAll();
        tmp = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(tmp->isValid());
        daemonPort = startDaemon(0);
        ASSERT_GT(daemonPort, 0);
        for (size_t i = 0; i < offsets.size(); ++i) {
            clients.push_back(std::make_unique<Client>());
            ASSERT_TRUE(clients.back()->start(tmp->path() + QStringLiteral("/client%1").arg(i), daemonPort,
                                              offsets[i]));
        }
        for (auto &c : clients) {
            QKDictRef a = c->command("idle 20");
            ASSERT_TRUE(a && a->qkBool(S("ok")));
        }
    }

    void stopAll()
    {
        clients.clear();
        daemon.reset();
        tmp.reset();
    }

    int startDaemon(int port)
    {
        daemon = std::make_unique<ChildProcess>();
        return startPythonPeer(*daemon, S("desk_daemon.py"),
                               {S("--port"), QString::number(port), S("--data"), tmp->path() + S("/daemon"),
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

    // Three clients each create, edit and delete drafts of their own, reading the others'.
    Figures ownWork(int seed, bool faults, int ops)
    {
        Figures f;
        startAll({0, 0, 0});
        if (HasFatalFailure())
            return f;
        if (faults)
            chaos(seed);
        for (size_t i = 0; i < clients.size(); ++i)
            clients[i]->send("random " + QByteArray::number(ops) + ' ' + QByteArray::number(seed * 100 + int(i))
                             + " 200 own");

        // While they work: connections cut now and then, and one restart of the daemon.
        std::vector<QKDictRef> results(clients.size());
        const double begun = QKClock::monotonic();
        double nextDrop = begun + 1.5;
        bool restarted = !faults;
        while (std::any_of(results.begin(), results.end(), [](const QKDictRef &r) { return !r; })) {
            if (QKClock::monotonic() - begun > 90.0) {
                ADD_FAILURE() << "the clients did not finish their work";
                return f;
            }
            for (size_t i = 0; i < clients.size(); ++i)
                if (!results[i])
                    results[i] = clients[i]->read(0.1);
            const double now = QKClock::monotonic();
            if (faults && now > nextDrop) {
                deskControl(daemonPort, R"({"op":"drop"})");
                nextDrop = now + 1.5;
            }
            if (!restarted && now - begun > 4.0) {
                daemon->stop();
                if (startDaemon(daemonPort) != daemonPort) {
                    ADD_FAILURE() << "the daemon did not come back";
                    return f;
                }
                chaos(seed + 1000);
                restarted = true;
            }
        }
        EXPECT_TRUE(restarted);
        deskControl(daemonPort, R"({"op":"clear"})");

        QString why;
        if (!settled(60, &why)) {
            ADD_FAILURE() << "seed " << seed << ": " << why.toStdString();
            return f;
        }

        // Each writer's last version of each of its drafts is what the daemon holds, and
        // so what every client holds.
        const QMap<QString, Record> desk = deskDrafts();
        QMap<QPair<QString, int64_t>, QSet<QString>> made; // (id, updated) -> texts made
        for (const QKDictRef &r : results) {
            if (!r || !r->qkBool(S("ok"))) {
                ADD_FAILURE() << "a client's work failed";
                return f;
            }
            QMap<QString, QKDictRef> last;
            for (const QKValue &v : r->qkArray(S("versions"))->values()) {
                QKDictRef d = v.dict();
                const QString id = d->qkString(S("id"));
                made[{id, d->qkLong(S("updated"))}].insert(d->value(S("deleted")).isNone() ? d->qkString(S("text"))
                                                                                          : S("<deleted>"));
                last[id] = d;
                ++f.versions;
            }
            for (auto it = last.cbegin(); it != last.cend(); ++it) {
                ++f.lastVersions;
                const QKDictRef v = it.value();
                const Record held = desk.value(it.key());
                const bool deleted = !v->value(S("deleted")).isNone();
                const bool same = held.updated == v->qkLong(S("updated"))
                                  && (deleted ? held.deleted > 0 : held.deleted == 0 && held.text == v->qkString(S("text")));
                if (!same) {
                    ++f.lost;
                    ADD_FAILURE() << "seed " << seed << ": draft " << it.key().toStdString() << " at "
                                  << v->qkLong(S("updated")) << " is held at " << held.updated;
                }
            }
        }
        // Nothing in the final document was invented or garbled, and with one writer per
        // draft nothing was in conflict.
        for (auto it = desk.cbegin(); it != desk.cend(); ++it) {
            EXPECT_TRUE(it->conflictOf.isEmpty()) << "a conflict copy of " << it->conflictOf.toStdString();
            const QString mine = it->deleted ? S("<deleted>") : it->text;
            EXPECT_TRUE(made.value({it.key(), it->updated}).contains(mine))
                << "draft " << it.key().toStdString() << " at " << it->updated;
        }
        QKDictRef history = deskControl(daemonPort, R"({"op":"history"})").dict();
        f.regressions = history ? int(history->qkArray(S("regressions"))->size()) : -1;

        // Then one client at a time, with the daemon healthy: every edit arrives everywhere,
        // and quitting leaves nothing unsent behind.
        QMap<QString, QString> finalTexts;
        for (size_t i = 0; i < clients.size(); ++i) {
            QKDictRef created = clients[i]->command("new");
            const QString id = created->qkString(S("id"));
            const QString text = QStringLiteral("new draft of client %1").arg(i);
            EXPECT_TRUE(clients[i]->command("text " + id.toUtf8() + ' ' + J(text))->qkBool(S("ok")));
            finalTexts.insert(id, text);
            EXPECT_TRUE(clients[i]->command("idle 20")->qkBool(S("ok")));
            if (!settled(30, &why)) {
                ADD_FAILURE() << why.toStdString();
                return f;
            }
        }
        const QMap<QString, Record> after = deskDrafts();
        for (auto it = finalTexts.cbegin(); it != finalTexts.cend(); ++it)
            EXPECT_EQ(after.value(it.key()).text, it.value()) << it.key().toStdString();
        for (auto &c : clients) {
            QKDictRef q = c->command("quit", 15);
            EXPECT_TRUE(q && !q->qkBool(S("busy")));
        }
        for (int i = 0; i < int(clients.size()); ++i)
            EXPECT_FALSE(QDir(tmp->path() + QStringLiteral("/client%1").arg(i))
                             .exists(S("data/Ostrel Scrivet/127.0.0.1_") + QString::number(daemonPort) + S("/pending.json")));
        return f;
    }

    void ownWorkOverSeeds(bool faults, int firstSeed)
    {
        const int seeds = seedCount();
        int lost = 0, runsWithLoss = 0;
        for (int seed = firstSeed; seed < firstSeed + seeds; ++seed) {
            SCOPED_TRACE(seed);
            const Figures f = ownWork(seed, faults, 250);
            lost += f.lost;
            runsWithLoss += f.lost > 0;
            printf("[ figures  ] seed %d, failures %s: %d versions made, %d last versions per client and "
                   "draft, %d of them lost; %d stored writes took a draft back for a while\n",
                   seed, faults ? "on" : "off", f.versions, f.lastVersions, f.lost, f.regressions);
            fflush(stdout);
        }
        printf("[ figures  ] failures %s, %d seeds: %d last versions lost in %d runs\n", faults ? "on" : "off",
               seeds, lost, runsWithLoss);
        RecordProperty("lost", lost);
        EXPECT_EQ(lost, 0);
    }

    QKDictRef draftOf(Client &c, const QString &id)
    {
        QKDictRef s = c.command("state");
        if (QKArrayRef list = s ? s->qkArray(S("drafts")) : nullptr)
            for (const QKValue &v : list->values())
                if (v.dict() && v.dict()->qkString(S("id")) == id)
                    return v.dict();
        return nullptr;
    }

    // Stores a document on the daemon as the desk application would.
    void deskPut(const QKDictRef &doc, int seq)
    {
        DeskAnswer a = deskRequest(daemonPort, "PUT", "/v1/apps/nerith/data/drafts.json",
                                   {{"X-Ixo-Seq", QByteArray::number(seq)}, {"X-Ixo-Client", "00000000000000aa"},
                                    {"Content-Type", "application/json"}},
                                   QKJSON::dataWithObject(QKValue(doc)));
        ASSERT_EQ(a.status, 200);
    }

    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<ChildProcess> daemon;
    int daemonPort = -1;
    std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(Convergence, OneWriterPerDraftUnderFailuresLosesNoVersion) { ownWorkOverSeeds(true, 1); }

TEST_F(Convergence, OneWriterPerDraftWithoutFailuresLosesNoVersion) { ownWorkOverSeeds(false, 501); }

// Two clients change one draft at once, neither knowing of the other's version. Every
// client ends with the same records: the draft as the newer version (of two made in the
// same millisecond, the one whose text sorts after the other's; an edit wins over a
// deletion), whichever of them the daemon took last, and the loser's text kept once, as
// a draft of its own that names the draft it split from.
TEST_F(Convergence, SimultaneousEditsKeepTheLosersTextAsAConflictCopy)
{
    struct Case {
        const char *name;
        bool deleteFirst;      // client 0 deletes the draft instead of editing it
        bool neitherSawOther;  // both read the document before either wrote
        bool sameMillisecond;  // both clocks stand at one time while they change it
    } cases[] = {
        {"both edit", false, false, false},
        {"both edit, each without the other's write", false, true, false},
        {"one deletes while the other edits, each without the other's write", true, true, false},
        {"both edit in the same millisecond", false, false, true},
        {"both edit in the same millisecond, each without the other's write", false, true, true},
        {"one deletes while the other edits in the same millisecond, each without the other's write", true, true, true},
    };
    startAll({0, 0, 0});
    ASSERT_FALSE(HasFatalFailure());
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        const QString id = clients[2]->command("new")->qkString(S("id"));
        ASSERT_TRUE(clients[2]->command("text " + id.toUtf8() + ' ' + J(QStringLiteral("base %1").arg(round)))->qkBool(S("ok")));
        ASSERT_TRUE(clients[2]->command("idle 20")->qkBool(S("ok")));
        QString why;
        ASSERT_TRUE(settled(30, &why)) << why.toStdString();

        // Until both have changed it, neither learns of the other's write from the event
        // stream (a busy machine may hold one client back that long); held reads also
        // keep it from their saves.
        deskControl(daemonPort, R"({"op":"events","hold":true})");
        if (c.neitherSawOther)
            deskControl(daemonPort, R"({"op":"fault","kind":"hold_after","method":"GET","path":"/v1/apps/nerith/data/drafts.json","count":2})");
        if (c.sameMillisecond) {
            const QByteArray at = QByteArray::number(deskDrafts().value(id).updated + 1000);
            for (int i : {0, 1})
                ASSERT_TRUE(clients[size_t(i)]->command("clock " + at)->qkBool(S("ok")));
        }
        const QString text0 = QStringLiteral("round %1 by client 0").arg(round);
        const QString text1 = QStringLiteral("round %1 by client 1").arg(round);
        clients[0]->send(c.deleteFirst ? "delete " + id.toUtf8() : "text " + id.toUtf8() + ' ' + J(text0));
        clients[1]->send("text " + id.toUtf8() + ' ' + J(text1));
        QKDictRef a0 = clients[0]->read(10), a1 = clients[1]->read(10);
        ASSERT_TRUE(a0 && a1);
        if (c.sameMillisecond) {
            ASSERT_EQ(a0->qkLong(S("updated")), a1->qkLong(S("updated")));
            for (int i : {0, 1})
                ASSERT_TRUE(clients[size_t(i)]->command("clock 0")->qkBool(S("ok")));
        }
        deskControl(daemonPort, R"({"op":"events","hold":false})");
        if (c.neitherSawOther) {
            ASSERT_TRUE(pumpUntil([&] {
                return deskControl(daemonPort, R"({"op":"state"})").dict()->qkLong(S("held")) == 2;
            }, 10));
            deskControl(daemonPort, R"({"op":"release"})");
        }
        ASSERT_TRUE(clients[0]->command("idle 20")->qkBool(S("ok")));
        ASSERT_TRUE(clients[1]->command("idle 20")->qkBool(S("ok")));
        ASSERT_TRUE(settled(30, &why)) << why.toStdString();

        const QMap<QString, Record> desk = deskDrafts();
        const Record survivor = desk.value(id);
        const Record v0{c.deleteFirst ? QString() : text0, a0->qkLong(S("updated")), c.deleteFirst ? a0->qkLong(S("updated")) : 0, {}};
        const Record v1{text1, a1->qkLong(S("updated")), 0, {}};
        const bool oneWins = v1.updated != v0.updated ? v1.updated > v0.updated : v1.text > v0.text;
        const Record winner = oneWins ? v1 : v0;
        EXPECT_TRUE(survivor.updated == winner.updated && survivor.deleted == winner.deleted
                    && survivor.text == winner.text)
            << "the survivor is the newer version, or of one millisecond the greater text: "
            << survivor.text.toStdString();
        QStringList copies;
        for (const Record &r : desk)
            if (r.conflictOf == id)
                copies << r.text;
        const QString loser = oneWins ? v0.text : v1.text;
        if (loser.isEmpty())
            EXPECT_TRUE(copies.isEmpty()) << "a deletion that lost leaves no text to keep";
        else
            EXPECT_EQ(copies, QStringList{loser});
    }
}

// A client whose clock runs five minutes behind edits a draft after loading it: its
// edit is the newer one and wins everywhere, and so does the next edit by a client whose
// clock is right. An edit the desk application stores with an earlier time, not knowing
// of our versions, still replaces the version it was made from.
TEST_F(Convergence, NewerEditsWinWhateverTheClocksSay)
{
    const int64_t MINUTE = 60000;
    startAll({0, -5 * MINUTE, 3 * MINUTE});
    ASSERT_FALSE(HasFatalFailure());
    const QString id = clients[0]->command("new")->qkString(S("id"));
    QString why;
    const struct {
        int client;
        const char *text;
    } steps[] = {{0, "first, right clock"}, {1, "second, five minutes behind"}, {0, "third, right clock"},
                 {2, "fourth, three minutes ahead"}, {1, "fifth, behind again"}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.text);
        ASSERT_TRUE(clients[size_t(step.client)]->command("text " + id.toUtf8() + ' ' + J(S(step.text)))->qkBool(S("ok")));
        ASSERT_TRUE(clients[size_t(step.client)]->command("idle 20")->qkBool(S("ok")));
        ASSERT_TRUE(settled(30, &why)) << why.toStdString();
        EXPECT_EQ(deskDrafts().value(id).text, S(step.text));
    }

    // The desk application writes with its own clock, minutes behind ours, keeping the
    // keys it does not know, or dropping them.
    for (bool keepKeys : {true, false}) {
        SCOPED_TRACE(keepKeys ? "keys kept" : "keys dropped");
        QKDictRef doc = deskDocument(daemonPort, S("drafts.json")).dict();
        ASSERT_TRUE(doc);
        const QString text = keepKeys ? S("from the desk, keys kept") : S("from the desk, keys dropped");
        const QKArrayRef drafts = doc->qkArray(S("drafts"));
        ASSERT_TRUE(drafts);
        for (const QKValue &v : drafts->values()) {
            QKDictRef r = v.dict();
            if (r->qkString(S("id")) != id)
                continue;
            QKDictRef edited = keepKeys ? r : QKDict::make();
            if (!keepKeys)
                for (const char *k : {"id", "created"})
                    edited->set(S(k), r->value(S(k)));
            edited->set(S("text"), text);
            edited->set(S("updated"), r->qkLong(S("updated")) - 4 * MINUTE);
            if (!keepKeys) {
                QKArrayRef list = QKArray::make();
                for (const QKValue &w : drafts->values())
                    list->append(w.dict()->qkString(S("id")) == id ? QKValue(edited) : w);
                doc->set(S("drafts"), QKValue(list));
            }
            break;
        }
        deskPut(doc, keepKeys ? 1 : 2);
        ASSERT_TRUE(settled(30, &why)) << why.toStdString();
        EXPECT_EQ(deskDrafts().value(id).text, text);
        for (auto &c : clients)
            EXPECT_EQ(draftOf(*c, id)->qkString(S("text")), text);
    }
}

// The daemon loses its document: it answers 404 where it had one, or someone stores an
// empty one. No client deletes a draft; together they put every draft back.
TEST_F(Convergence, DocumentLostOnTheDaemonComesBackFromTheClients)
{
    startAll({0, 0, 0});
    ASSERT_FALSE(HasFatalFailure());
    QMap<QString, QString> texts;
    for (size_t i = 0; i < clients.size(); ++i)
        for (int n = 0; n < 2; ++n) {
            const QString id = clients[i]->command("new")->qkString(S("id"));
            const QString text = QStringLiteral("draft %1 of client %2").arg(n).arg(i);
            ASSERT_TRUE(clients[i]->command("text " + id.toUtf8() + ' ' + J(text))->qkBool(S("ok")));
            texts.insert(id, text);
        }
    QString why;
    ASSERT_TRUE(settled(30, &why)) << why.toStdString();
    for (const char *how : {"gone", "emptied"}) {
        SCOPED_TRACE(how);
        if (!strcmp(how, "gone")) {
            deskControl(daemonPort, R"({"op":"reset"})");
            for (auto &c : clients)
                c->command("load");
        } else {
            QKDictRef empty = QKDict::make();
            empty->set(S("drafts"), QKValue(QKArray::make()));
            deskPut(empty, 7);
        }
        ASSERT_TRUE(settled(30, &why)) << why.toStdString();
        const QMap<QString, Record> desk = deskDrafts();
        ASSERT_EQ(desk.size(), texts.size());
        for (auto it = texts.cbegin(); it != texts.cend(); ++it)
            EXPECT_EQ(desk.value(it.key()).text, it.value());
    }
}

} // namespace
