// The text engine on the sizes it meets: the largest diff table allowed, a long paragraph
// with a few corrections, and a long draft cut into paragraphs and tokens.
#include "NRText.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

const QStringList &vocabulary()
{
    static const QStringList words = {
        "the", "proofreader", "reads", "every", "paragraph", "of", "a", "draft", "and",
        "marks", "each", "change", "word", "by", "with", "care", "while", "author", "keeps",
        "writing", "in", "other", "window", "don't", "it's", "quickly", "slowly", "text",
        "model", "answer", "is", "shown", "beside", "page", "sentence", "comma", "letter",
    };
    return words;
}

// Prose-like text: words, single spaces, now and then a comma or a full stop.
QString prose(std::mt19937 &rng, int words)
{
    const QStringList &v = vocabulary();
    QString out;
    for (int k = 0; k < words; ++k) {
        if (k > 0)
            out += (k % 11 == 0) ? QStringLiteral(". ") : (k % 7 == 0) ? QStringLiteral(", ")
                                                                     : QStringLiteral(" ");
        out += v[int(rng() % v.size())];
    }
    return out + QChar(u'.');
}

// The largest table the diff accepts: middle parts of 2000 and 2000 tokens (nothing shared
// at either end), 4,000,000 cells.
void BM_DiffLargestTable(benchmark::State &state)
{
    std::mt19937 rng(1);
    QStringList a = NRTokens(prose(rng, 1100));
    QStringList b = NRTokens(prose(rng, 1100));
    a = a.mid(0, 2000);
    b = b.mid(0, 2000);
    a.front() = QStringLiteral("First");
    b.front() = QStringLiteral("Initial");
    a.back() = QStringLiteral("end");
    b.back() = QStringLiteral("close");
    for (auto _ : state) {
        auto ops = NRDiff(a, b);
        if (!ops)
            state.SkipWithError("diff refused the table");
        benchmark::DoNotOptimize(ops);
    }
}
BENCHMARK(BM_DiffLargestTable)->Unit(benchmark::kMillisecond);

// A 300-token paragraph and its correction with three one-word changes spread over it,
// both tokenised and then diffed, as the checked pane does for each corrected paragraph.
void BM_DiffParagraphCorrections(benchmark::State &state)
{
    std::mt19937 rng(2);
    const QStringList tokens = NRTokens(prose(rng, 200)).mid(0, 300);
    const QString paragraph = tokens.join(QString());
    QStringList fixed = tokens;
    int changed = 0;
    for (qsizetype at : {qsizetype(40), qsizetype(150), qsizetype(260)}) {
        while (fixed[at].front().isSpace() || !fixed[at].front().isLetter())
            ++at;
        fixed[at] = fixed[at] + QStringLiteral("ly");
        ++changed;
    }
    const QString correction = fixed.join(QString());
    for (auto _ : state) {
        auto ops = NRDiff(NRTokens(paragraph), NRTokens(correction));
        benchmark::DoNotOptimize(ops);
    }
    state.counters["tokens"] = double(tokens.size());
    state.counters["changes"] = changed;
}
BENCHMARK(BM_DiffParagraphCorrections)->Unit(benchmark::kMicrosecond);

// A 20,000-code-unit draft of paragraphs of one to eight sentences.
QString draft()
{
    std::mt19937 rng(3);
    QString out;
    while (out.size() < 20000) {
        out += prose(rng, 10 + int(rng() % 120));
        out += (rng() % 4 == 0) ? QStringLiteral("\n") : QStringLiteral("\n\n");
    }
    out.truncate(20000);
    return out;
}

void BM_SplitParas(benchmark::State &state)
{
    const QString text = draft();
    for (auto _ : state) {
        auto pieces = NRSplitParas(text);
        benchmark::DoNotOptimize(pieces);
    }
    state.counters["pieces"] = double(NRSplitParas(text).size());
}
BENCHMARK(BM_SplitParas)->Unit(benchmark::kMicrosecond);

void BM_Tokens(benchmark::State &state)
{
    const QString text = draft();
    for (auto _ : state) {
        auto tokens = NRTokens(text);
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["tokens"] = double(NRTokens(text).size());
}
BENCHMARK(BM_Tokens)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
