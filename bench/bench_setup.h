#pragma once
// What the benchmarks set up alike: the application's name for the kit, given as the
// program's own main gives it, and drafts of made-up prose.
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "QKFiles.h"

#include <QStringList>

#include <iterator>
#include <random>

inline void identifyApplication()
{
    qkIdentifyApplication(QStringLiteral(OSTREL_APP_ORG), QStringLiteral(OSTREL_APP_NAME),
                          QStringLiteral(OSTREL_APP_VERSION), QStringLiteral(OSTREL_BUILD_RESOURCES),
                          QStringLiteral(OSTREL_INSTALL_RESOURCES));
}

// One word of a small vocabulary.
inline QString proseWord(std::mt19937 &rng)
{
    static const char *const words[] = {"the", "proofreader", "reads", "every", "paragraph", "of",
                                        "a", "draft", "and", "marks", "each", "change", "word",
                                        "with", "care", "while", "author", "keeps", "writing"};
    return QString::fromLatin1(words[rng() % std::size(words)]);
}

// Short sentences of those words, at least chars long, the last one ended by a full stop.
inline QString prose(std::mt19937 &rng, int chars)
{
    QString out = proseWord(rng);
    while (out.size() < chars) {
        out += rng() % 9 == 0 ? QStringLiteral(". ") : QStringLiteral(" ");
        out += proseWord(rng);
    }
    return out + QLatin1Char('.');
}

// One sentence of those words, exactly chars long with its full stop.
inline QString sentence(std::mt19937 &rng, int chars)
{
    QString out = proseWord(rng);
    while (out.size() < chars)
        out += QLatin1Char(' ') + proseWord(rng);
    out.truncate(chars - 1);
    return out + QLatin1Char('.');
}

// A heavy user's drafts: 200 of them, each of 10 paragraphs of about 500 characters, so
// about 5 KB a draft and 1 MB in all.
constexpr int HEAVY_DRAFTS = 200;
constexpr int HEAVY_PARAS = 10;
constexpr int HEAVY_PARA_CHARS = 500;

// Adds a heavy user's drafts to the store's list, the same text on every run, and answers
// their paragraphs. They go in directly: a whole-file write per draft would only slow the
// set-up, so nothing is written until the caller saves.
inline QStringList addHeavyDrafts(NRStore &store)
{
    std::mt19937 rng(7);
    QStringList all;
    for (int i = 0; i < HEAVY_DRAFTS; ++i) {
        QStringList paras;
        for (int p = 0; p < HEAVY_PARAS; ++p)
            paras << prose(rng, HEAVY_PARA_CHARS);
        QKDictRef d = store.newDraft();
        d->set(QStringLiteral("text"), paras.join(QStringLiteral("\n\n")));
        NRStoreSeam::fresh(store).remove(d->qkString(QStringLiteral("id")));
        all += paras;
    }
    return all;
}
