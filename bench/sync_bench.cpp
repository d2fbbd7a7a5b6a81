// Sync with the desk at a heavy user's size: a drafts document of about 1 MB (200 drafts
// of 5 KB) saved to and loaded from the scripted desk daemon on this machine.
//   BM_SaveRoundTrip  flush of one changed draft until the daemon's answer is taken in
//                     (serialize, PUT, the daemon's check and store, "drafts.json" written)
//   BM_LoadAdopt      a load until it is merged (both GETs, parse, adoptDisk, file write)
//   BM_PutOnly        the bare PUT of the same bytes, to tell the daemon's share
#include "bench_setup.h"
#include "../tests/desk_control.h"
#include "NRIxo.h"
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "QKJSON.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool pump(const std::function<bool()> &cond, double seconds = 30)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > qint64(seconds * 1000))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The scripted daemon in a child process for the whole run.
struct Daemon {
    pid_t pid = -1;
    int port = -1;

    Daemon()
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        const QByteArray script = QByteArray(OSTREL_SOURCE_DIR) + "/tests/peers/desk_daemon.py";
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execlp("python3", "python3", "-u", script.constData(), (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[64] = {};
        if (f && fgets(line, sizeof line, f) && strncmp(line, "ready ", 6) == 0)
            port = atoi(line + 6);
    }
};

Daemon &daemon()
{
    static Daemon d;
    return d;
}

// A daemon-mode store holding 200 drafts of 5 KB, all of them on the daemon.
struct Synced {
    QTemporaryDir dir;
    std::shared_ptr<NRIxo> ixo = std::make_shared<NRIxo>(false);
    std::unique_ptr<NRStore> store;
    bool ready = false;

    Synced()
    {
        deskControl(daemon().port, R"({"op":"reset"})");
        ixo->setBase(QStringLiteral("127.0.0.1:%1").arg(daemon().port));
        store = std::make_unique<NRStore>(NRStore::Options{dir.path(), ixo});
        store->start();
        if (!pump([&] { return store->isLoaded(); }))
            return;
        addHeavyDrafts(*store);
        store->scheduleSave();
        store->flush();
        ready = pump([&] { return !store->isBusy(); });
    }
};

void BM_SaveRoundTrip(benchmark::State &state)
{
    Synced s;
    if (!s.ready) {
        state.SkipWithError("no daemon");
        return;
    }
    QKDictRef d = NRStoreSeam::drafts_(*s.store).front();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.store->setText(d->qkString(QStringLiteral("text")) + QString::number(++n % 10), d);
        state.ResumeTiming();
        s.store->flush();
        if (!pump([&] { return !s.store->isBusy(); }) || !NRStoreSeam::away(*s.store).isNull()) {
            state.SkipWithError("the save failed");
            return;
        }
    }
    state.counters["doc_bytes"] = double(s.store->serialize(nullptr).size());
}
BENCHMARK(BM_SaveRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadAdopt(benchmark::State &state)
{
    Synced s;
    if (!s.ready) {
        state.SkipWithError("no daemon");
        return;
    }
    for (auto _ : state) {
        const int64_t before = NRStoreSeam::loadsDone(*s.store);
        s.store->load();
        if (!pump([&] { return NRStoreSeam::loadsDone(*s.store) > before; }) || !NRStoreSeam::away(*s.store).isNull()) {
            state.SkipWithError("the load failed");
            return;
        }
    }
    state.counters["drafts"] = double(NRStoreSeam::drafts_(*s.store).size());
}
BENCHMARK(BM_LoadAdopt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PutOnly(benchmark::State &state)
{
    Synced s;
    if (!s.ready) {
        state.SkipWithError("no daemon");
        return;
    }
    const QByteArray body = s.store->serialize(nullptr);
    int64_t seq = 0;
    for (auto _ : state) {
        QKHeaders extra;
        extra.insert(QStringLiteral("X-Ixo-Seq"), QString::number(++seq));
        extra.insert(QStringLiteral("X-Ixo-Client"), QStringLiteral("00000000000000bb"));
        QKResponseRef r = s.ixo->put(QStringLiteral("/v1/apps/nerith/data/drafts.json"), body, extra, nullptr);
        if (!r || r->status() != 200) {
            state.SkipWithError("the put failed");
            return;
        }
    }
    state.counters["doc_bytes"] = double(body.size());
}
BENCHMARK(BM_PutOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    setenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8().constData(), 1);
    QCoreApplication app(argc, argv);
    identifyApplication();
    benchmark::Initialize(&argc, argv);
    if (daemon().port <= 0) {
        fprintf(stderr, "the scripted desk daemon did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (daemon().pid > 0) {
        kill(daemon().pid, SIGTERM);
        waitpid(daemon().pid, nullptr, 0);
    }
    // The stores' event threads may be asleep; nothing else needs tidying.
    fflush(stdout);
    _exit(0);
}
