// The store's records: ids and times, the editing operations, titles and the cache of
// corrected paragraphs; making the store.
#include "NRStore.h"
#include "NRStoreKeys.h"

#include "NRIxo.h"
#include "QKClock.h"
#include "QKNotificationCenter.h"
#include "qkcrypto.h"

#include <QTimer>

#include <sodium.h>

#include <algorithm>

using namespace NRStoreKeys;

namespace {


std::function<int(void *, size_t)> &randomSource()
{
    static std::function<int(void *, size_t)> fn;
    return fn;
}

// Random bytes for ids. An id that repeats would merge two drafts, so a failing source
// never yields zeros: libsodium's generator, which cannot fail, takes over.
void fillRandom(void *out, size_t len)
{
    const auto &fn = randomSource();
    if ((fn ? fn(out, len) : qk_random(out, len)) == 0)
        return;
    static const int ready = sodium_init();
    (void)ready;
    randombytes_buf(out, len);
}

QString makeClientId()
{
    char bytes[8];
    fillRandom(bytes, sizeof bytes);
    return QString::fromLatin1(QByteArray(bytes, sizeof bytes).toHex());
}

} // namespace

void NRStore::setRandomSource(std::function<int(void *, size_t)> fn)
{
    randomSource() = std::move(fn);
}

// ---- Making the store -------------------------------------------------------------------

NRStore *NRStore::shared()
{
    // Made on first use and never destroyed: the event thread and queued calls may
    // still reach it while the process exits.
    static NRStore *s = new NRStore();
    return s;
}

NRStore::NRStore(Options options)
    : ixo(options.ixo ? options.ixo : NRIxo::sharedRef()), clientId_(makeClientId()),
      status_(QLatin1String("")), appDirOption(options.appDir)
{
}

// ---- Module functions ---------------------------------------------------------------------

int64_t NRStore::now_ms() { return QKClock::nowMs(); }

int64_t NRStore::bumped(const QKDictRef &d)
{
    const int64_t now = now_ms();
    const int64_t was = stamp(d, kUpdated);
    return now > was ? now : was + 1;
}

int NRStore::by_newest(const QKDictRef &a, const QKDictRef &b, void *)
{
    const int64_t ca = stamp(a, kCreated), cb = stamp(b, kCreated);
    if (ca != cb)
        return ca > cb ? -1 : 1;
    const QString ia = a ? a->qkString(kId) : QString();
    const QString ib = b ? b->qkString(kId) : QString();
    const int c = QString::compare(ia, ib, Qt::CaseSensitive);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

QString NRStore::newId(int64_t t)
{
    unsigned char b[4];
    fillRandom(b, sizeof b);
    return idFrom(t, b);
}


QString NRDraftTitle(const QKDictRef &d)
{
    if (!d)
        return QString();
    const QString text = d->qkString(kText);
    if (text.isNull())
        return QString();
    // Spaces and tabs only: line breaks other than the line feed stay in the line.
    auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
    qsizetype start = 0;
    const qsizetype n = text.size();
    while (start <= n) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = n;
        qsizetype a = start, z = end;
        while (a < z && blank(text[a]))
            ++a;
        while (z > a && blank(text[z - 1]))
            --z;
        if (z > a)
            return text.mid(a, std::min<qsizetype>(z - a, 60));
        start = end + 1;
    }
    return QString();
}

// ---- Records ----------------------------------------------------------------------------

QList<QKDictRef> NRStore::drafts() const
{
    QList<QKDictRef> out;
    out.reserve(records_.records().size());
    for (const QKDictRef &d : records_.records())
        if (!isTombstone(d))
            out.append(d);
    std::stable_sort(out.begin(), out.end(),
                     [](const QKDictRef &a, const QKDictRef &b) { return by_newest(a, b) < 0; });
    return out;
}

QKDictRef NRStore::draftWithId(const QString &id) const { return records_.withId(id); }

QKDictRef NRStore::newDraft()
{
    const int64_t t = now_ms();
    const QString id = newId(t);
    QKDictRef d = QKDict::make();
    d->set(kId, id);
    d->set(kText, QString(QLatin1String("")));
    d->set(kChecked, QKDict::make());
    d->set(kCreated, t);
    d->set(kUpdated, t);
    records_.prepend(d);
    records_.setFresh(id, true);
    changed(id);
    return d;
}

QKDictRef NRStore::editable(const QKDictRef &d, bool *revived)
{
    *revived = false;
    if (!d || records_.indexOf(d) >= 0) // shared_ptr equality: the very same record
        return d;
    // A load replaced the record the caller holds (same id, another object), or it is no
    // longer listed. The caller's edit is newer than either: it goes to the draft of that
    // id, and brings it back when it was deleted meanwhile.
    const QString id = d->qkString(kId);
    const qsizetype i = records_.indexOfId(id);
    if (i >= 0 && !isTombstone(records_.records()[i]))
        return records_.records()[i];
    *revived = true;
    QKDictRef back = d->copy();
    back->remove(kDeleted);
    if (i >= 0) {
        const QKDictRef tomb = records_.records()[i];
        back->set(kUpdated, std::max(stamp(tomb, kUpdated), stamp(d, kUpdated)));
        back->set(kLineage, NRDraftRecords::lineageMadeFrom(tomb));
        records_.replace(i, back);
    } else {
        records_.prepend(back);
    }
    records_.setFresh(id, false);
    changed(id);
    return back;
}

void NRStore::setText(const QString &text, const QKDictRef &ofDraft)
{
    bool revived = false;
    const QKDictRef d = editable(ofDraft, &revived);
    if (!d)
        return;
    const QString t = text.isNull() ? QString(QLatin1String("")) : text;
    const QKValue old = d->value(kText);
    if (old.isString() && old.string() == t && !revived)
        return;
    d->set(kText, t);
    d->set(kUpdated, bumped(d));
    if (d != ofDraft) {
        // The caller's record shows what was typed, too.
        ofDraft->set(kText, t);
        ofDraft->set(kUpdated, d->value(kUpdated));
    }
    const QString id = d->qkString(kId);
    if (records_.isFresh(id)) {
        if (t.isEmpty())
            return;
        records_.setFresh(id, false);
    }
    scheduleSave();
}

void NRStore::touch(const QKDictRef &record)
{
    // A record a load replaced stands for the draft of its id.
    const QKDictRef d = record && records_.indexOf(record) < 0 ? draftWithId(record->qkString(kId)) : record;
    if (!d || isTombstone(d))
        return;
    if (records_.isFresh(d->qkString(kId)) && d->qkString(kText).isEmpty())
        return;
    scheduleSave();
}

void NRStore::deleteDraft(const QKDictRef &d)
{
    if (!d)
        return;
    const qsizetype i = records_.indexOf(d); // shared_ptr equality: the very same record
    if (i < 0)
        return;
    const QString id = d->qkString(kId);
    if (records_.isFresh(id)) {
        records_.setFresh(id, false);
        records_.removeAt(i);
    } else {
        const int64_t t = bumped(d);
        QKDictRef tomb = QKDict::make();
        tomb->set(kId, d->value(kId));
        const QKValue created = d->value(kCreated);
        tomb->set(kCreated, created.isNone() ? QKValue(t) : created);
        tomb->set(kUpdated, t);
        tomb->set(kDeleted, t);
        // The deletion was made from this version: a stale copy of it must not revive it.
        tomb->set(kLineage, NRDraftRecords::lineageMadeFrom(d));
        records_.replace(i, tomb);
        scheduleSave();
    }
    changed(id);
}

void NRStore::discardIfEmptyDraft(const QKDictRef &d)
{
    if (!d || !d->qkString(kText).isEmpty())
        return;
    const QString id = d->qkString(kId);
    if (!records_.isFresh(id)) {
        deleteDraft(d);
        return;
    }
    records_.setFresh(id, false);
    const qsizetype i = records_.indexOf(d);
    if (i >= 0)
        records_.removeAt(i);
    changed(id);
}

// ---- Cache ------------------------------------------------------------------------------

QString NRStore::fixedFor(const QString &p) const { return cache.fixedFor(p); }

void NRStore::remember(const QString &p, const QString &fixed) { cache.remember(p, fixed); }

void NRStore::forgetAll()
{
    cache.clear();
    QKNotificationCenter::post(NRCacheClearedNotification, this);
    if (!records_.isEmpty())
        scheduleSave();
}

void NRStore::switchSettings(const QString &fromKey, const QString &toKey)
{
    // Right after a start the file may still be on its way in: it is waited for, so that
    // its corrections are there to come back (a switch is rare; the read is short).
    if (const std::shared_ptr<ShelfRead> reading = shelfReading) {
        waitForWrites();
        takeShelf(reading, false);
    }
    shelfWanted = NRCorrectionShelf::fingerprint(toKey);
    const bool had = !cache.isEmpty();
    shelf.put(NRCorrectionShelf::fingerprint(fromKey), cache);
    cache.clear();
    const QList<NRCorrectionShelf::Correction> back = shelf.take(shelfWanted);
    for (const auto &[para, fixed] : back)
        cache.remember(para, fixed);
    if (had || !back.isEmpty())
        keepShelf();
    QKNotificationCenter::post(NRCacheClearedNotification, this);
    if (!records_.isEmpty())
        scheduleSave();
}

// ---- Timers -----------------------------------------------------------------------------

QTimer *NRStore::startTimer(double seconds, std::function<void(QTimer *)> fn)
{
    auto *t = new QTimer();
    t->setSingleShot(true);
    QObject::connect(t, &QTimer::timeout, t, [t, fn = std::move(fn)] {
        t->deleteLater();
        fn(t);
    });
    t->start(QKClock::timerMs(seconds));
    return t;
}

void NRStore::cancelTimer(QTimer *&timer)
{
    if (!timer)
        return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

void NRStore::SyncHost::adoptDrafts(const QKDictRef &doc, bool loaded)
{
    s.adoptDisk(doc);
    if (loaded)
        s.loaded_ = true;
}

void NRStore::SyncHost::adoptConfig(const QKDictRef &doc, bool fromDaemon)
{
    s.adoptConfig(doc);
    if (fromDaemon) {
        s.settings.setKnown(true);
        s.writeCache(s.settings.bytes(), NRStoreKeys::kConfigFile);
    }
}
