#pragma once
// The cache of corrected paragraphs: paragraph text to its correction, shared by all
// drafts, at most 2000 entries, the oldest insertion evicted first. Main thread only.
#include "QKValue.h"

#include <QHash>
#include <QString>

#include <deque>

class NRCorrectionCache {
public:
    // The correction of paragraph p, or a null QString when none is cached.
    QString fixedFor(const QString &p) const { return map.value(p); }
    bool contains(const QString &p) const { return map.contains(p); }
    bool isEmpty() const { return map.isEmpty(); }
    // Caches fixed for p. A known p keeps its place in the order and takes the new value;
    // past 2000 entries the first inserted goes (lookups do not refresh an entry).
    void remember(const QString &p, const QString &fixed);
    // Drops the entry of p, if any: p is then checked again.
    void forget(const QString &p);
    // Learns the corrections of record d's `checked` map: strings of at least one
    // character, for paragraphs not cached yet. Nothing for null or a tombstone.
    void learn(const QKDictRef &d);
    void clear();
    // Every entry; Qt shares it with a copy until the cache changes (cheap snapshots).
    const QHash<QString, QString> &entries() const { return map; }
    // The paragraphs in first-insertion order.
    const std::deque<QString> &order() const { return keys; }

private:
    QHash<QString, QString> map;
    std::deque<QString> keys;
};
