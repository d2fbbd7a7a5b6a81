#pragma once
// The store's draft records in list order (tombstones and fresh drafts included), with
// what belongs to the list: the ids of fresh drafts, the top-level keys the last adopted
// document brought (`extra`), and what the daemon is known to hold of each draft
// (`told`). It merges a drafts document into the list and turns the list back into one.
// Main thread only, except serialized(), which reads nothing but its snapshot.
#include "NRCorrectionCache.h"
#include "QKValue.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <utility>

class NRDraftRecords {
public:
    NRDraftRecords();

    // ---- Module functions of records --------------------------------------------------

    // The integer at key of record d (qkLong): 0 when d is null, the key is missing or
    // its value is not a number.
    static int64_t stamp(const QKDictRef &d, const QString &key);
    // A deleted draft kept so that other clients learn of it: its `deleted` is above 0.
    // False for null.
    static bool isTombstone(const QKDictRef &d);
    // n in base 36 (digits 0-9a-z), no leading zeros; "0" for 0 and for negative n.
    static QString base36(int64_t n);
    // The id of time t with the random part taken from 4 bytes (most significant first,
    // modulo 36^6, zero-padded to 6 digits).
    static QString idFrom(int64_t t, const unsigned char random[4]);
    // The lineage of a version made here from d (a deletion, a revival): d's `updated`,
    // then d's own lineage, at most 32 times in all. A copy of d that comes back later is
    // then known as stale.
    static QKArrayRef lineageMadeFrom(const QKDictRef &d);

    // ---- The list -----------------------------------------------------------------------

    const QList<QKDictRef> &records() const { return list_; }
    bool isEmpty() const { return list_.isEmpty(); }
    // The first record with id, tombstones included; null for an empty or unknown id.
    QKDictRef withId(const QString &id) const;
    // The index of the first record with id, or -1 (also for an empty id).
    qsizetype indexOfId(const QString &id) const;
    // The index of the very record d (identity), or -1.
    qsizetype indexOf(const QKDictRef &d) const { return list_.indexOf(d); }
    void prepend(const QKDictRef &d) { list_.prepend(d); }
    void append(const QKDictRef &d) { list_.append(d); }
    void replace(qsizetype i, const QKDictRef &d) { list_[i] = d; }
    void removeAt(qsizetype i) { list_.removeAt(i); }

    bool isFresh(const QString &id) const { return fresh_.contains(id); }
    void setFresh(const QString &id, bool fresh)
    {
        if (fresh)
            fresh_.insert(id);
        else
            fresh_.remove(id);
    }

    // What the daemon holds: the `updated` of each draft by id, and the address that
    // speaks for (null: the local files).
    const QHash<QString, int64_t> &told() const { return told_; }
    const QString &toldBase() const { return toldBase_; }
    // Adds the stamps of a save the daemon accepted (replacing equal ids).
    void noteHeld(const QHash<QString, int64_t> &stamps);
    void forgetHeld();

    // ---- Documents ------------------------------------------------------------------

    // Merges drafts document doc into the list, draft by draft (see the .cpp), learning
    // its corrections into cache; told becomes what doc holds, for the daemon at base.
    // now: for tombstones past their life. True when the list keeps something the
    // document lacks or has older (the daemon should get it). Null doc: nothing, false.
    bool merge(const QKDictRef &doc, NRCorrectionCache &cache, const QString &base, int64_t now);

    // What serializing reads, taken at one moment so that another thread can turn it into
    // a document while the list goes on changing.
    struct Snapshot {
        QList<QKDictRef> records;
        QSet<QString> fresh;
        QHash<QString, QString> cache;
        QKDictRef extra;
        int64_t now = 0;
    };
    // The records are copied (their values are shared, and the store replaces values
    // rather than changing them); the rest is shared by Qt until it changes.
    Snapshot snapshot(const NRCorrectionCache &cache, int64_t now) const;
    // The drafts document of snap as JSON bytes; *stamps (may be null) gets each written
    // record's `updated` by id; *lineages (may be null) each written record with the
    // lineage written for it.
    static QByteArray serialized(const Snapshot &snap, QHash<QString, int64_t> *stamps,
                                 QList<std::pair<QKDictRef, QKValue>> *lineages);
    // The document of the list as it is; publish (the document goes to the daemon) also
    // keeps each record's written lineage, so that later edits here name the version sent.
    QByteArray serialize(const NRCorrectionCache &cache, int64_t now, QHash<QString, int64_t> *stamps,
                         bool publish);

private:
    friend struct NRStoreSeam;

    QList<QKDictRef> list_;          // every record, tombstones and fresh ones included
    QKDictRef extra_;                // other top-level keys of the last adopted document
    QHash<QString, int64_t> told_;   // id -> `updated` the daemon is known to hold
    QString toldBase_;               // the daemon address told speaks for; null: local files
    QSet<QString> fresh_;            // ids of fresh drafts
};
