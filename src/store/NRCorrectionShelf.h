#pragma once
// Corrections made under other model settings than the current ones, so that going back to
// those settings shows them again without asking the model a second time. They are kept by
// settings in the order the settings were left, oldest first, and paragraph by paragraph
// in the order they were learnt.
//
// Settings are known by a fingerprint only, a hash of what makes a correction differ (the
// server's address, the model, the thinking level and the author's instructions): the file
// the store keeps this in never holds any of them in the clear, and the API key is no part
// of them at all.
//
// Main thread, except bytes() and fromDocument(), which read only the shelf they are given
// (copies share their data until one of them changes).
#include "QKValue.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <utility>

class NRCorrectionCache;

class NRCorrectionShelf {
public:
    // The file is bounded: at most 10,000 corrections and 8,000,000 UTF-16 code units of
    // paragraph and correction text together (some 10 MB of JSON at worst, read once per
    // start). Past either bound the corrections of the settings left longest ago go
    // first, the oldest of them first. Ten thousand is five full caches of the current
    // settings, enough for switching back and forth between a few models.
    static constexpr qsizetype maxEntries = 10000;
    static constexpr qsizetype maxUnits = 8000000;

    using Correction = std::pair<QString, QString>; // paragraph, its correction
    struct Group {
        QString settings;         // fingerprint
        QList<Correction> items;  // oldest first
    };

    // The fingerprint of a settings key ("base|model|effort|prompt"): 64 hex digits.
    static QString fingerprint(const QString &settingsKey);

    bool isEmpty() const { return list.isEmpty(); }
    // The number of corrections held.
    qsizetype size() const;
    // The groups, the settings left longest ago first.
    const QList<Group> &groups() const { return list; }

    // Keeps every correction of cache as one of settings, the settings just left: it
    // replaces what was kept for the same paragraph, and the group moves to the newest end.
    void put(const QString &settings, const NRCorrectionCache &cache);
    // Takes the group of settings out and answers its corrections, oldest first (none
    // when nothing is kept for them).
    QList<Correction> take(const QString &settings);
    // Adds what older holds and this shelf does not, behind this shelf's own (a file
    // read after this shelf changed in memory: memory is the newer).
    void mergeOlder(const NRCorrectionShelf &older);

    // The shelf as the JSON document of its file.
    QByteArray bytes() const;
    // The shelf a document holds; *ok is false when doc is not one (null, or without its
    // "settings" array). Elements of another shape are passed over.
    static NRCorrectionShelf fromDocument(const QKDictRef &doc, bool *ok);

private:
    // Drops the oldest corrections until both bounds hold.
    void trim();
    qsizetype indexOf(const QString &settings) const;

    QList<Group> list; // the settings left longest ago first
};
