// The draft store at a heavy user's size: 200 drafts of about 5 KB, every paragraph
// corrected. Turning the list into a document, merging a document back, and one
// keystroke in local mode with its whole-file write.
#include "QKFiles.h"
#include "NRIxo.h"
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "NRText.h"
#include "QKJSON.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <random>

namespace {

const int DRAFTS = 200;
const int PARAS = 10;       // per draft
const int PARA_CHARS = 500; // so a draft is about 5 KB

QString prose(std::mt19937 &rng, int chars)
{
    static const char *words[] = {"the", "proofreader", "reads", "every", "paragraph", "of",
                                  "a", "draft", "and", "marks", "each", "change", "word",
                                  "with", "care", "while", "author", "keeps", "writing"};
    QString out;
    while (out.size() < chars) {
        if (!out.isEmpty())
            out += (rng() % 9 == 0) ? QStringLiteral(". ") : QStringLiteral(" ");
        out += QString::fromLatin1(words[rng() % (sizeof words / sizeof *words)]);
    }
    return out + QLatin1Char('.');
}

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
        std::mt19937 rng(7);
        for (int i = 0; i < DRAFTS; ++i) {
            QStringList paras;
            for (int p = 0; p < PARAS; ++p)
                paras << prose(rng, PARA_CHARS);
            // Filled directly: a whole-file write per draft would only slow the set-up.
            QKDictRef d = store->newDraft();
            d->set(QStringLiteral("text"), paras.join(QStringLiteral("\n\n")));
            NRStoreSeam::fresh(*store).remove(d->qkString(QStringLiteral("id")));
            for (const QString &p : paras)
                store->remember(p, QString(p).replace(QStringLiteral(" the "), QStringLiteral(" a ")));
        }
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
    qkIdentifyApplication(QStringLiteral(OSTREL_APP_ORG), QStringLiteral(OSTREL_APP_NAME),
                          QStringLiteral(OSTREL_APP_VERSION), QStringLiteral(OSTREL_BUILD_RESOURCES),
                          QStringLiteral(OSTREL_INSTALL_RESOURCES));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
