// The draft store at a heavy user's size: 200 drafts of about 5 KB, every paragraph
// corrected. Turning the list into a document, merging a document back, and one
// keystroke in local mode with its whole-file write.
#include "bench_setup.h"
#include "NRIxo.h"
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "NRText.h"
#include "QKJSON.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// A local-mode store over a folder of its own, filled and with every paragraph corrected.
struct Filled {
    QTemporaryDir dir;
    std::unique_ptr<NRStore> store;

    // onDisk false: the store's folder cannot be made, so its writes fail at once and only
    // the work in memory (merge, serialization, JSON text) is measured.
    explicit Filled(bool onDisk = true)
    {
        QString app = dir.path();
        if (!onDisk) {
            QFile block(dir.filePath(QStringLiteral("file")));
            block.open(QIODevice::WriteOnly);
            app = block.fileName() + QStringLiteral("/app");
        }
        store = std::make_unique<NRStore>(NRStore::Options{app, std::make_shared<NRIxo>(false)});
        store->start();
        for (const QString &p : addHeavyDrafts(*store))
            store->remember(p, QString(p).replace(QStringLiteral(" the "), QStringLiteral(" a ")));
    }
};

void BM_Serialize(benchmark::State &state)
{
    Filled f;
    size_t bytes = 0;
    for (auto _ : state) {
        QHash<QString, int64_t> stamps;
        QByteArray doc = f.store->serialize(&stamps);
        bytes = size_t(doc.size());
        benchmark::DoNotOptimize(doc);
    }
    state.counters["doc_bytes"] = double(bytes);
}
BENCHMARK(BM_Serialize)->Unit(benchmark::kMillisecond);

void BM_AdoptDisk(benchmark::State &state)
{
    Filled f(state.range(0) != 0);
    QKDictRef doc = QKJSON::parse(f.store->serialize(nullptr)).dict();
    for (auto _ : state)
        f.store->adoptDisk(doc); // merge, learn corrections, write "drafts.json"
    state.counters["drafts"] = double(NRStoreSeam::drafts_(*f.store).size());
}
BENCHMARK(BM_AdoptDisk)->ArgName("disk")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_KeystrokeLocal(benchmark::State &state)
{
    Filled f(state.range(0) != 0);
    QKDictRef d = f.store->drafts().first();
    const QString base = d->qkString(QStringLiteral("text"));
    int n = 0;
    for (auto _ : state) // serializes the whole list and rewrites the file
        f.store->setText(base + ((++n & 1) ? QStringLiteral("x") : QStringLiteral("y")), d);
}
BENCHMARK(BM_KeystrokeLocal)->ArgName("disk")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    identifyApplication();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
