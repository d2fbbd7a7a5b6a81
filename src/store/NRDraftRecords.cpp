#include "NRDraftRecords.h"
#include "NRStoreKeys.h"

#include "NRText.h"
#include "QKJSON.h"
#include "qkcrypto.h"

#include <algorithm>
#include <functional>

using namespace NRStoreKeys;

namespace {

// A tombstone older than this is no longer written.
const int64_t TOMBSTONE_LIFE = 2592000000LL;
// How many earlier versions a record remembers.
const int LINEAGE_KEEP = 32;

// Why records carry a lineage.
//
// The daemon keeps one whole document and takes whatever a client writes last. A client
// that saves before it has taken in another client's save writes its older copy of that
// client's draft back, and by `updated` alone an older copy cannot be told from a newer
// edit made on a computer whose clock runs behind (which is why the desk's copy of a
// draft we did not change wins). So each record carries the `updated` times of the
// versions it was made from, as written: its own first, then the earlier ones that left
// a client, newest first. A copy on the desk whose time is in our record's lineage is a
// stale write-back and loses; our version in the desk copy's lineage means the desk
// copy was made from it and wins, whatever the clocks say. A writer that keeps keys it
// does not know (the desk application) but does not update this one leaves a lineage
// whose first time is not the record's own: the record was then made from that version.
//
// The earlier versions of a record, newest first: its lineage without its own time.
QList<int64_t> ancestorsOf(const QKDictRef &d)
{
    QList<int64_t> out;
    const QKArrayRef list = d ? d->qkArray(kLineage) : nullptr;
    if (!list)
        return out;
    const int64_t own = NRDraftRecords::stamp(d, kUpdated);
    for (const QKValue &v : list->values())
        if (v.isLong() && v.longValue() != own && !out.contains(v.longValue()))
            out.append(v.longValue());
    return out;
}

bool hasLineage(const QKDictRef &d)
{
    const QKArrayRef list = d ? d->qkArray(kLineage) : nullptr;
    return list && list->size() > 0;
}

// The lineage to write for d: its own time, then its earlier versions and those in
// more, newest first, at most LINEAGE_KEEP in all.
QKArrayRef lineageFor(const QKDictRef &d, const QList<int64_t> &more = {})
{
    const int64_t own = NRDraftRecords::stamp(d, kUpdated);
    QList<int64_t> earlier = ancestorsOf(d);
    for (int64_t s : more)
        if (s != own && !earlier.contains(s))
            earlier.append(s);
    std::sort(earlier.begin(), earlier.end(), std::greater<int64_t>());
    QKArrayRef out = QKArray::make();
    out->append(own);
    for (int64_t s : earlier) {
        if (out->size() >= LINEAGE_KEEP)
            break;
        out->append(s);
    }
    return out;
}

// The same version: every key alike but the corrections and the lineage, which say
// nothing about what the writer wrote.
bool sameVersion(const QKDictRef &a, const QKDictRef &b)
{
    int counted = 0;
    for (const auto &[key, value] : a->entries()) {
        if (key == kChecked || key == kLineage)
            continue;
        ++counted;
        if (b->value(key) != value)
            return false;
    }
    int other = 0;
    for (const auto &entry : b->entries())
        if (entry.first != kChecked && entry.first != kLineage)
            ++other;
    return counted == other;
}

// A record as it is written, without the corrections and the lineage: what the tie rule
// below compares once the texts are equal. A tombstone is written with its four keys
// only, a live draft with all of them and a text even when it had none.
QByteArray writtenForm(const QKDictRef &d)
{
    QKDictRef out = QKDict::make();
    if (NRDraftRecords::isTombstone(d)) {
        for (const QString &key : {kId, kCreated, kUpdated, kDeleted})
            if (d->contains(key))
                out->set(key, d->value(key));
    } else {
        for (const auto &[key, value] : d->entries())
            if (key != kChecked && key != kLineage)
                out->set(key, value);
        if (!out->contains(kText))
            out->set(kText, QString(QLatin1String("")));
    }
    return QKJSON::dataWithObject(QKValue(out));
}

// Whether version a of a draft wins over version b when neither was made from the other
// (two computers changed the draft without knowing of each other). The newer `updated`
// wins. Versions of one millisecond are settled by what they hold, never by which of them
// the daemon happens to have or which a client read first, so that every client that meets
// the two settles them alike and keeps the same one, with one copy of the other's words:
// the text that sorts after the other by UTF-16 code units wins (a tombstone has none, so
// an edit wins over a deletion); of equal texts, the record whose other keys, written out
// with sorted keys, sort after. Two versions that are alike in all of that are one version
// as written, and a wins over b in neither order.
bool winsOver(const QKDictRef &a, const QKDictRef &b)
{
    const int64_t au = NRDraftRecords::stamp(a, kUpdated), bu = NRDraftRecords::stamp(b, kUpdated);
    if (au != bu)
        return au > bu;
    auto textOf = [](const QKDictRef &d) {
        return NRDraftRecords::isTombstone(d) ? QString() : d->qkString(kText);
    };
    const int byText = QString::compare(textOf(a), textOf(b), Qt::CaseSensitive);
    if (byText != 0)
        return byText > 0;
    return writtenForm(a) > writtenForm(b);
}

// The id of the conflict copy of draft id's version at time t: the same on every client,
// so two clients that keep the same loser make one draft, not two.
QString conflictId(const QString &id, int64_t t, const QString &text)
{
    // Every client that keeps the same losing version makes the same copy, so a copy is
    // made once. Two different versions may carry the same time (edits in the same
    // millisecond on two computers): their text keeps their copies apart, or the second
    // would be taken for the first and its words dropped.
    const QByteArray seed = (id + QLatin1Char(':') + QString::number(t) + QLatin1Char(':') + text).toUtf8();
    uint8_t digest[32];
    qk_sha256(seed.constData(), size_t(seed.size()), digest);
    return NRDraftRecords::idFrom(t, digest);
}

} // namespace

NRDraftRecords::NRDraftRecords() : extra_(QKDict::make()) {}

int64_t NRDraftRecords::stamp(const QKDictRef &d, const QString &key) { return d ? d->qkLong(key) : 0; }

bool NRDraftRecords::isTombstone(const QKDictRef &d) { return stamp(d, kDeleted) > 0; }

QString NRDraftRecords::base36(int64_t n)
{
    // Qt writes the digits 0-9a-z, most significant first, no leading zeros.
    return n <= 0 ? QStringLiteral("0") : QString::number(qlonglong(n), 36);
}

QString NRDraftRecords::idFrom(int64_t t, const unsigned char random[4])
{
    const uint32_t v = (uint32_t(random[0]) << 24) | (uint32_t(random[1]) << 16) | (uint32_t(random[2]) << 8) | random[3];
    const QString r = base36(int64_t(v % 2176782336u));
    return base36(t) + QStringLiteral("000000").left(6 - int(r.size())) + r;
}

QKDictRef NRDraftRecords::withId(const QString &id) const
{
    if (id.isEmpty())
        return nullptr;
    for (const QKDictRef &d : list_)
        if (d->qkString(kId) == id)
            return d;
    return nullptr;
}

qsizetype NRDraftRecords::indexOfId(const QString &id) const
{
    for (qsizetype k = 0; k < list_.size() && !id.isEmpty(); ++k)
        if (list_[k]->qkString(kId) == id)
            return k;
    return -1;
}

QKArrayRef NRDraftRecords::lineageMadeFrom(const QKDictRef &d)
{
    QKArrayRef lineage = QKArray::make();
    lineage->append(stamp(d, kUpdated));
    if (const QKArrayRef earlier = d ? d->qkArray(kLineage) : nullptr)
        for (const QKValue &v : earlier->values())
            if (v.isLong() && lineage->size() < LINEAGE_KEEP)
                lineage->append(v);
    return lineage;
}

void NRDraftRecords::noteHeld(const QHash<QString, int64_t> &stamps)
{
    for (auto it = stamps.cbegin(); it != stamps.cend(); ++it)
        told_.insert(it.key(), it.value());
}

void NRDraftRecords::forgetHeld()
{
    told_.clear();
}

QByteArray NRDraftRecords::serialize(const NRCorrectionCache &cache, int64_t now,
                                     QHash<QString, int64_t> *stamps, bool publish)
{
    // On the main thread the list itself is the snapshot: nothing changes it meanwhile.
    const Snapshot snap{list_, fresh_, cache.entries(), extra_, now};
    QList<std::pair<QKDictRef, QKValue>> written;
    const QByteArray bytes = serialized(snap, stamps, publish ? &written : nullptr);
    // Once sent, this version is one others may hold: later edits here name it.
    for (const auto &[m, lineage] : written)
        m->set(kLineage, lineage);
    return bytes;
}

bool NRDraftRecords::merge(const QKDictRef &doc, NRCorrectionCache &cache, const QString &base, int64_t now)
{
    if (!doc)
        return false;
    // The list by id once, instead of a scan per document record.
    QHash<QString, QKDictRef> mine;
    mine.reserve(list_.size());
    for (const QKDictRef &m : list_) {
        const QString id = m->qkString(kId);
        if (!id.isEmpty() && !mine.contains(id)) // draftWithId answers the first
            mine.insert(id, m);
    }

    QList<QKDictRef> list;
    QHash<QString, QKDictRef> disk;
    QHash<QString, int64_t> newTold;
    QList<QKDictRef> copies; // conflict copies, placed after the version that won
    bool kept = false;

    // A copy of the desk's record as it goes into the list: its lineage starts with its
    // own time, so that a later edit here names the version it was made from.
    auto taken = [](const QKDictRef &r, const QList<int64_t> &more = {}) {
        QKDictRef c = r->copy();
        c->set(kLineage, lineageFor(r, more));
        return c;
    };
    // Two versions of one draft were made without either knowing the other. One wins by
    // the rules; a person may still want the words of the other, so its text is kept as
    // a draft of its own that names the draft it split from.
    auto keepLoser = [&](const QKDictRef &loser, const QKDictRef &winner, const QString &id) {
        if (isTombstone(loser))
            return;
        const QString text = loser->qkString(kText);
        if (text.isEmpty() || (!isTombstone(winner) && winner->qkString(kText) == text))
            return;
        const int64_t t = stamp(loser, kUpdated);
        QKDictRef c = QKDict::make();
        for (const auto &[key, value] : loser->entries())
            if (key != kLineage && key != kChecked)
                c->set(key, value);
        c->set(kId, conflictId(id, t, text));
        c->set(kConflictOf, id);
        c->set(kCreated, t);
        c->set(kUpdated, t);
        c->set(kChecked, QKDict::make());
        copies.append(c);
        list.append(c);
    };

    if (QKArrayRef records = doc->qkArray(kDrafts)) {
        list.reserve(records->size() + list_.size());
        for (const QKValue &v : records->values()) {
            const QKDictRef r = v.dict();
            if (!r)
                continue;
            const QString id = r->qkString(kId);
            if (id.isEmpty())
                continue;
            disk.insert(id, r);
            const int64_t ru = stamp(r, kUpdated);
            newTold.insert(id, ru);
            cache.learn(r);
            const QKDictRef m = mine.value(id);
            if (!m) {
                list.append(taken(r));
                continue;
            }
            const int64_t mu = stamp(m, kUpdated);
            if (mu == ru && sameVersion(m, r)) {
                // The same version: keep our record (the window holds it), with what
                // both lineages know. A lineage that knows more goes back to the desk.
                const QList<int64_t> theirs = ancestorsOf(r);
                const QKArrayRef both = lineageFor(m, theirs);
                bool more = false;
                for (const QKValue &s : both->values())
                    if (s.longValue() != ru && !theirs.contains(s.longValue()))
                        more = true;
                m->set(kLineage, both);
                list.append(m);
                kept = kept || more;
                continue;
            }
            if (ancestorsOf(m).contains(ru)) {
                // The desk holds a version ours was made from: changed here since, or an
                // older copy written back by a client that had not seen ours.
                list.append(m);
                kept = true;
                continue;
            }
            if (ancestorsOf(r).contains(mu)) {
                list.append(taken(r)); // made from ours, whatever the clocks say
                continue;
            }
            // Neither was made from the other.
            auto t = told_.constFind(id);
            const bool changedHere = t == told_.constEnd() || t.value() != mu;
            if (!changedHere && !hasLineage(r)) {
                // The desk's copy wins over one we did not change, even with an earlier
                // time: its writer keeps no lineages, so it may well have made it from
                // ours, with a clock that runs behind.
                list.append(taken(r));
            } else if (winsOver(m, r)) {
                // Two versions made without knowing of each other. Which one the desk
                // holds, and which we read first, differ from client to client, so only
                // the two versions decide; the winner names the loser among the versions
                // it replaced, and the loser's words are kept.
                m->set(kLineage, lineageFor(m, {ru}));
                list.append(m);
                kept = true;
                keepLoser(r, m, id);
            } else {
                const QKDictRef c = taken(r, {mu});
                list.append(c);
                keepLoser(m, c, id);
                kept = true; // the desk learns that its copy replaced ours
            }
        }
    }
    for (const QKDictRef &m : list_) {
        const QString id = m->qkString(kId);
        if (disk.contains(id))
            continue;
        if (fresh_.contains(id)) {
            list.append(m);
            continue;
        }
        // Drafts are deleted by tombstones, so a live draft missing from the document
        // was not deleted: the document was written by a client that never had it, or
        // the daemon lost it. It goes back. Only a tombstone past its life leaves.
        if (isTombstone(m) && now - stamp(m, kDeleted) > TOMBSTONE_LIFE)
            continue;
        list.append(m);
        kept = true;
    }
    // A conflict copy the document or our list already holds is not made twice.
    for (const QKDictRef &c : copies) {
        const QString id = c->qkString(kId);
        if (disk.contains(id) || mine.contains(id))
            list.removeOne(c);
        else
            kept = true;
    }

    list_ = list;
    extra_ = QKDict::make();
    for (const auto &[key, value] : doc->entries())
        if (key != kDrafts && key != kVersion)
            extra_->set(key, value);
    told_ = newTold;
    toldBase_ = base;
    return kept;
}

NRDraftRecords::Snapshot NRDraftRecords::snapshot(const NRCorrectionCache &cache, int64_t now) const
{
    // The records are copied (their values are shared, and the store replaces values
    // rather than changing them), the rest is shared by Qt until the store changes it:
    // cheap on the main thread, and what another thread reads stays as it was.
    Snapshot snap{{}, fresh_, cache.entries(), extra_->copy(), now};
    snap.records.reserve(list_.size());
    for (const QKDictRef &m : list_)
        snap.records.append(m->copy());
    return snap;
}

QByteArray NRDraftRecords::serialized(const Snapshot &snap, QHash<QString, int64_t> *stamps,
                               QList<std::pair<QKDictRef, QKValue>> *lineages)
{
    const int64_t now = snap.now;
    QKDictRef doc = snap.extra ? snap.extra->copy() : QKDict::make();
    QKArrayRef list = QKArray::make();
    list->reserve(int(snap.records.size()));
    if (stamps)
        stamps->clear();
    for (const QKDictRef &m : snap.records) {
        const QString id = m->qkString(kId);
        const QString text = m->qkString(kText);
        if (snap.fresh.contains(id) && text.isEmpty())
            continue;
        QKDictRef out;
        const int64_t deleted = stamp(m, kDeleted);
        if (deleted > 0) {
            if (now - deleted > TOMBSTONE_LIFE)
                continue;
            out = QKDict::make();
            out->set(kId, m->value(kId));
            const QKValue created = m->value(kCreated);
            out->set(kCreated, created.isNone() ? QKValue(now) : created);
            out->set(kUpdated, m->value(kUpdated));
            out->set(kDeleted, m->value(kDeleted));
            out->set(kLineage, lineageFor(m));
        } else {
            out = m->copy();
            QKDictRef checked = QKDict::make();
            const QString whole = text.isNull() ? QString(QLatin1String("")) : text;
            if (!snap.cache.isEmpty()) {
                for (const NRPara &piece : NRSplitParas(whole)) {
                    if (!piece.isCheckable())
                        continue;
                    auto hit = snap.cache.constFind(piece.text());
                    if (hit != snap.cache.constEnd())
                        checked->appendUnsorted(piece.text(), hit.value());
                }
                checked->finishBulk(); // sorts once; a repeated paragraph counts once
            }
            out->set(kChecked, checked);
            if (!out->contains(kText))
                out->set(kText, whole);
            out->set(kLineage, lineageFor(m));
        }
        if (lineages)
            lineages->append({m, out->value(kLineage)});
        list->append(out);
        if (stamps)
            stamps->insert(id, stamp(m, kUpdated));
    }
    doc->set(kVersion, 2);
    doc->set(kDrafts, list);
    return QKJSON::dataWithObject(QKValue(doc));
}
