/*
 * Groups corrections by settings fingerprint and turns the groups into JSON and back. Age is
 * position alone: put() appends a group at the end, mergeOlder() places unknown groups in front,
 * and trim() evicts from the front, so put(), mergeOlder() and fromDocument() finish with it. A
 * fingerprint occurs once in the list and a paragraph once in its group; indexOf() and take() rely
 * on the former, as they stop at the first match.
 */
#include "NRCorrectionShelf.h"

#include "NRCorrectionCache.h"
#include "NRStoreKeys.h"
#include "QKJSON.h"
#include "qkcrypto.h"

#include <QSet>

namespace {
const QString kSettings = QStringLiteral("settings");
const QString kKey = QStringLiteral("key");
const int64_t FILE_VERSION = 1;

qsizetype unitsOf(const NRCorrectionShelf::Correction &c)
{
    return c.first.size() + c.second.size();
}
} // namespace

QString NRCorrectionShelf::fingerprint(const QString &settingsKey)
{
    const QByteArray utf8 = settingsKey.toUtf8();
    uint8_t digest[32];
    qk_sha256(utf8.constData(), size_t(utf8.size()), digest);
    // The 32 digest bytes become 64 hex digits, all ASCII, so fromLatin1 loses nothing.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
}

qsizetype NRCorrectionShelf::size() const
{
    qsizetype n = 0;
    for (const Group &g : list)
        n += g.items.size();
    return n;
}

qsizetype NRCorrectionShelf::indexOf(const QString &settings) const
{
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].settings == settings)
            return i;
    return -1;
}

void NRCorrectionShelf::put(const QString &settings, const NRCorrectionCache &cache)
{
    // An empty cache leaves a group already kept for these settings as it is, in its old place.
    if (cache.isEmpty())
        return;
    Group g;
    g.settings = settings;
    if (const qsizetype at = indexOf(settings); at >= 0) {
        g = list.takeAt(at);
        // What remains are corrections the cache no longer holds; they stay in front of the
        // cache's own and so are evicted before them.
        g.items.removeIf([&cache](const Correction &c) { return cache.contains(c.first); });
    }
    const QHash<QString, QString> &entries = cache.entries();
    // The order must come from order(), as iterating the hash would give an arbitrary one.
    for (const QString &p : cache.order())
        g.items.append({p, entries.value(p)});
    list.append(std::move(g));
    trim();
}

QList<NRCorrectionShelf::Correction> NRCorrectionShelf::take(const QString &settings)
{
    const qsizetype at = indexOf(settings);
    return at < 0 ? QList<Correction>() : list.takeAt(at).items;
}

void NRCorrectionShelf::mergeOlder(const NRCorrectionShelf &older)
{
    // Unknown groups are collected apart, so list keeps its length during the loop and the
    // reference taken into it below stays valid.
    QList<Group> before;
    for (const Group &o : older.list) {
        const qsizetype at = indexOf(o.settings);
        if (at < 0) {
            before.append(o);
            continue;
        }
        Group &mine = list[at];
        QSet<QString> known;
        for (const Correction &c : mine.items)
            known.insert(c.first);
        QList<Correction> items;
        for (const Correction &c : o.items)
            if (!known.contains(c.first))
                items.append(c);
        // With a, b in the older group and b, c in this one, the result is a, b, c, with this
        // shelf's correction of b.
        mine.items = items + mine.items;
    }
    list = before + list;
    trim();
}

void NRCorrectionShelf::trim()
{
    qsizetype count = 0, units = 0;
    for (const Group &g : list) {
        count += g.items.size();
        for (const Correction &c : g.items)
            units += unitsOf(c);
    }
    // Both totals are kept up to date while dropping. Groups of 6000 and 5000 short corrections
    // make 11000, so the first loses 1000; had it run empty, it would be removed and the next one
    // cut.
    while (!list.isEmpty() && (count > maxEntries || units > maxUnits)) {
        Group &g = list.front();
        qsizetype drop = 0;
        while (drop < g.items.size() && (count > maxEntries || units > maxUnits)) {
            count -= 1;
            units -= unitsOf(g.items[drop]);
            ++drop;
        }
        g.items.remove(0, drop);
        if (g.items.isEmpty())
            list.removeFirst();
    }
}

QByteArray NRCorrectionShelf::bytes() const
{
    QKArrayRef groups = QKArray::make();
    for (const Group &g : list) {
        QKArrayRef items = QKArray::make();
        for (const Correction &c : g.items) {
            // Pairs in an array keep the order that eviction depends on, which a JSON object does
            // not promise.
            QKArrayRef pair = QKArray::make();
            pair->append(c.first);
            pair->append(c.second);
            items->append(pair);
        }
        QKDictRef d = QKDict::make();
        d->set(kKey, g.settings);
        d->set(NRStoreKeys::kChecked, items);
        groups->append(d);
    }
    QKDictRef doc = QKDict::make();
    doc->set(NRStoreKeys::kVersion, FILE_VERSION);
    doc->set(kSettings, groups);
    return QKJSON::dataWithObject(QKValue(doc));
}

NRCorrectionShelf NRCorrectionShelf::fromDocument(const QKDictRef &doc, bool *ok)
{
    NRCorrectionShelf shelf;
    const QKArrayRef groups = doc ? doc->qkArray(kSettings) : nullptr;
    *ok = groups != nullptr;
    if (!groups)
        return shelf;
    for (const QKValue &v : groups->values()) {
        const QKDict *d = v.dictPtr();
        const QString settings = d ? d->qkString(kKey) : QString();
        const QKArrayRef items = d ? d->qkArray(NRStoreKeys::kChecked) : nullptr;
        if (settings.isEmpty() || !items)
            continue;
        Group g;
        g.settings = settings;
        // The first usable pair of a paragraph wins; one with an empty correction is not entered
        // here, so a later pair can still count.
        QSet<QString> seen;
        for (const QKValue &e : items->values()) {
            const QKArray *pair = e.arrayPtr();
            if (!pair || pair->size() != 2 || !pair->at(0).isString() || !pair->at(1).isString())
                continue;
            const QString p = pair->at(0).string(), f = pair->at(1).string();
            // A correction of an empty string is never learnt, as from the drafts.
            if (f.isEmpty() || seen.contains(p))
                continue;
            seen.insert(p);
            g.items.append({p, f});
        }
        // A fingerprint twice: the later group is the newer.
        if (const qsizetype at = shelf.indexOf(settings); at >= 0)
            shelf.list.removeAt(at);
        if (!g.items.isEmpty())
            shelf.list.append(std::move(g));
    }
    shelf.trim();
    return shelf;
}
