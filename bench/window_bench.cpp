// The main window at a heavy user's size, offscreen: a shown draft of 20,000 code units in
// paragraphs of 100, every paragraph corrected with changes and the marks on, in a local
// store of 50 drafts. OSTREL_BENCH_UNITS sets the shown draft's size for a long manuscript
// (the other drafts stay at 20,000 at most). One keystroke from the key event to the rebuilt
// checked pane (the store's write included; the marks' tooltips are placed on the first hover,
// measured apart), one streamed piece through the in-place path, and a render with a cold
// diff cache (every paragraph diffed).
#include "bench_setup.h"
#include "NRIxo.h"
#include "NROllama.h"
#include "NRSourceText.h"
#include "NRStore.h"
#include "NRWindow.h"
#include "NRWindowSeam.h"
#include "NRCheckedPane.h"

#include <QApplication>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

namespace {

const int DRAFTS = 50;
const int PARA_UNITS = 100;

// The shown draft's size in code units: OSTREL_BENCH_UNITS, 20,000 without it.
int draftUnits()
{
    const char *env = std::getenv("OSTREL_BENCH_UNITS");
    const int n = env ? std::atoi(env) : 0;
    return n >= 1000 ? n : 20000;
}

// The correction of a paragraph: a few words changed, so every paragraph has marks.
QString corrected(const QString &para)
{
    QString c = para;
    c.replace(QStringLiteral(" the "), QStringLiteral(" this "));
    c.replace(QStringLiteral(" word "), QStringLiteral(" words "));
    if (c == para)
        c.insert(0, QStringLiteral("Indeed "));
    return c;
}

struct Scene {
    QTemporaryDir dir;
    std::unique_ptr<NRStore> store;
    std::unique_ptr<NRWindow> window;
    QKDictRef shown;

    Scene()
    {
        NROllama::shared()->setBase(QString()); // nothing is sent anywhere
        store = std::make_unique<NRStore>(NRStore::Options{dir.path(), std::make_shared<NRIxo>(false)});
        store->start();
        std::mt19937 rng(11);
        const int paraUnits = PARA_UNITS - 2; // "\n\n" between paragraphs
        for (int i = 0; i < DRAFTS; ++i) {
            // The last draft made is the one shown.
            const int units = i == DRAFTS - 1 ? draftUnits() : std::min(draftUnits(), 20000);
            QStringList paras;
            for (int p = 0; p < units / PARA_UNITS; ++p) {
                QString para = sentence(rng, paraUnits);
                paras << para;
                store->remember(para, corrected(para));
            }
            QString text = paras.join(QStringLiteral("\n\n"));
            text.append(QString(std::max<qsizetype>(units - text.size(), 0), QLatin1Char(' ')));
            QKDictRef d = store->newDraft();
            store->setText(text, d);
            shown = d;
        }
        window = std::make_unique<NRWindow>(store.get(), nullptr);
        window->selectDraft(shown->qkString(QStringLiteral("id")), true);
        window->show();
        (void)QTest::qWaitForWindowExposed(window->window());
        QTextCursor c = NRWindowSeam::src(*window)->textCursor();
        c.setPosition(5000);
        NRWindowSeam::src(*window)->setTextCursor(c);
    }
};

Scene &scene()
{
    static Scene *s = new Scene();
    return *s;
}

void BM_Keystroke(benchmark::State &state)
{
    Scene &s = scene();
    int n = 0;
    for (auto _ : state) {
        QTest::keyClick(NRWindowSeam::src(*s.window), (n++ % 2) ? Qt::Key_Backspace : Qt::Key_X);
        benchmark::DoNotOptimize(NRWindowSeam::pane(*s.window).document()->characterCount());
    }
}
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A keystroke and the first hover after it: the tooltips of the marks placed anew.
void BM_KeystrokeThenTips(benchmark::State &state)
{
    Scene &s = scene();
    int n = 0;
    for (auto _ : state) {
        QTest::keyClick(NRWindowSeam::src(*s.window), (n++ % 2) ? Qt::Key_Backspace : Qt::Key_X);
        benchmark::DoNotOptimize(NRWindowSeam::pane(*s.window).tips().size());
    }
}
BENCHMARK(BM_KeystrokeThenTips)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A keystroke while a paragraph at the end of the draft is being checked: the loop looks
// for that paragraph where it stood.
void BM_KeystrokeWhileChecking(benchmark::State &state)
{
    Scene &s = scene();
    NRWindow &w = *s.window;
    NRCheckLoop &loop = NRWindowSeam::loop(w);
    const QString text = s.shown->qkString(QStringLiteral("text"));
    const qsizetype lastBreak = text.lastIndexOf(QStringLiteral("\n\n"));
    NRCheckLoopSeam::currentId(loop) = w.selectedId();
    NRCheckLoopSeam::currentText(loop) = text.mid(lastBreak + 2);
    NRCheckLoopSeam::partial(loop).clear();
    NRCheckLoopSeam::current(loop) = NRChatJob::ask(QString(), QString(), nullptr, {}, {});
    w.render();
    int n = 0;
    for (auto _ : state) {
        QTest::keyClick(NRWindowSeam::src(w), (n++ % 2) ? Qt::Key_Backspace : Qt::Key_X);
        benchmark::DoNotOptimize(NRWindowSeam::pane(w).document()->characterCount());
    }
    if (!loop.job())
        state.SkipWithError("the check in flight was stopped");
    NRCheckLoopSeam::current(loop).reset();
    w.render();
}
BENCHMARK(BM_KeystrokeWhileChecking)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A keystroke while a change near the end of the draft is reviewed (highlighted).
void BM_KeystrokeWhileReviewing(benchmark::State &state)
{
    Scene &s = scene();
    NRWindow &w = *s.window;
    NRCheckedPane &pane = NRWindowSeam::pane(w);
    const QList<NRChange> changes = pane.changes();
    if (changes.isEmpty()) {
        state.SkipWithError("no change to review");
        return;
    }
    pane.setCurrentChange(changes.last());
    int n = 0;
    for (auto _ : state) {
        QTest::keyClick(NRWindowSeam::src(w), (n++ % 2) ? Qt::Key_Backspace : Qt::Key_X);
        benchmark::DoNotOptimize(pane.extraSelections().size());
    }
    if (pane.currentChange().draftId.isNull())
        state.SkipWithError("the review ended");
    pane.clearCurrentChange();
    pane.markCurrentChange();
}
BENCHMARK(BM_KeystrokeWhileReviewing)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_StreamedPiece(benchmark::State &state)
{
    Scene &s = scene();
    NRWindow &w = *s.window;
    NRCheckLoop &loop = NRWindowSeam::loop(w);
    QTextEdit *src = NRWindowSeam::src(w);
    // A check in flight for a new paragraph at the end of the shown draft.
    QTest::keyClick(src, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(src, Qt::Key_Return);
    QTest::keyClick(src, Qt::Key_Return);
    QTest::keyClicks(src, QStringLiteral("A new paragraph waits"));
    NRCheckLoopSeam::currentId(loop) = w.selectedId();
    NRCheckLoopSeam::currentText(loop) = QStringLiteral("A new paragraph waits");
    NRCheckLoopSeam::partial(loop).clear();
    NRCheckLoopSeam::current(loop) = NRChatJob::ask(QString(), QString(), nullptr, {}, {});
    w.render();
    for (auto _ : state) {
        loop.delta(NRChatPiece{loop.job(), QStringLiteral(" word")});
        if (loop.partial().size() > 2000) {
            state.PauseTiming();
            NRCheckLoopSeam::partial(loop).clear();
            w.render();
            state.ResumeTiming();
        }
    }
    NRCheckLoopSeam::current(loop).reset();
    QTest::keyClick(src, Qt::Key_Z, Qt::ControlModifier);
    w.render();
}
BENCHMARK(BM_StreamedPiece)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RenderColdDiffs(benchmark::State &state)
{
    Scene &s = scene();
    NRCheckedPane &pane = NRWindowSeam::pane(*s.window);
    NRWindowSeam::partialRender(pane) = false; // every paragraph drawn and diffed anew
    for (auto _ : state) {
        pane.forgetDiffs();
        s.window->render();
    }
    NRWindowSeam::partialRender(pane) = true;
}
BENCHMARK(BM_RenderColdDiffs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The parts of a keystroke: the store's text and the hand-over of the drafts to the writer
// thread (the serializing and the synced write happen there, off the keystroke).
void BM_StoreWrite(benchmark::State &state)
{
    Scene &s = scene();
    const QString text = s.shown->qkString(QStringLiteral("text"));
    int n = 0;
    for (auto _ : state)
        s.store->setText((n++ % 2) ? text : text + QLatin1Char('x'), s.shown);
    s.store->setText(text, s.shown);
}
BENCHMARK(BM_StoreWrite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A whole rebuild with every diff cached, as before a render redrew only what changed.
void BM_RenderFullWarm(benchmark::State &state)
{
    Scene &s = scene();
    NRWindowSeam::partialRender(NRWindowSeam::pane(*s.window)) = false;
    for (auto _ : state)
        s.window->render();
    NRWindowSeam::partialRender(NRWindowSeam::pane(*s.window)) = true;
}
BENCHMARK(BM_RenderFullWarm)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RenderWarm(benchmark::State &state)
{
    Scene &s = scene();
    for (auto _ : state)
        s.window->render();
}
BENCHMARK(BM_RenderWarm)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QTemporaryDir home;
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8().constData(), 1);
    QApplication app(argc, argv);
    identifyApplication();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
