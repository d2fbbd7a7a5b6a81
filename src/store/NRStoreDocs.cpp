// The drafts and settings documents: merging a drafts document into the list, learning
// its corrections, taking a settings document, and turning the list back into a document.
#include "NRStore.h"
#include "NRStoreKeys.h"

#include "NRIxo.h"
#include "NRText.h"
#include "QKJSON.h"
#include "QKNotificationCenter.h"

using namespace NRStoreKeys;

namespace {

// A tombstone older than this is no longer written.
const int64_t TOMBSTONE_LIFE = 2592000000LL;

} // namespace

void NRStore::adoptDisk(const QKDictRef &doc)
{
    if (!doc)
        return;
    // The list by id once, instead of a scan per document record.
    QHash<QString, QKDictRef> mine;
    mine.reserve(drafts_.size());
    for (const QKDictRef &m : drafts_) {
        const QString id = m->qkString(kId);
        if (!id.isEmpty() && !mine.contains(id)) // draftWithId answers the first
            mine.insert(id, m);
    }

    QList<QKDictRef> list;
    QHash<QString, QKDictRef> disk;
    QHash<QString, int64_t> newTold;
    bool kept = false;
    if (QKArrayRef records = doc->qkArray(kDrafts)) {
        list.reserve(records->size() + drafts_.size());
        for (const QKValue &v : records->values()) {
            const QKDictRef r = v.dict();
            if (!r)
                continue;
            const QString id = r->qkString(kId);
            if (id.isEmpty())
                continue;
            disk.insert(id, r);
            newTold.insert(id, stamp(r, kUpdated));
            adoptChecked(r);
            const QKDictRef m = mine.value(id);
            if (!m) {
                list.append(r->copy());
                continue;
            }
            const int64_t mu = stamp(m, kUpdated);
            auto t = told.constFind(id);
            if (t != told.constEnd() && t.value() == mu) {
                list.append(r->copy()); // unchanged here since the daemon had it
            } else if (mu > stamp(r, kUpdated)) {
                list.append(m);
                kept = true;
            } else {
                list.append(r->copy());
            }
        }
    }
    for (const QKDictRef &m : drafts_) {
        const QString id = m->qkString(kId);
        if (disk.contains(id))
            continue;
        if (fresh.contains(id)) {
            list.append(m);
            continue;
        }
        auto t = told.constFind(id);
        if (t == told.constEnd() || t.value() != stamp(m, kUpdated)) {
            list.append(m); // never sent, or changed here since
            kept = true;
        }
        // else: the daemon had exactly this version and has let it go
    }

    drafts_ = list;
    extra = QKDict::make();
    for (const auto &[key, value] : doc->entries())
        if (key != kDrafts && key != kVersion)
            extra->set(key, value);
    told = newTold;
    toldBase = ixo->base();
    if (kept)
        dirty = true;
    else if (!saving)
        dirty = false;
    writeCache(QKJSON::dataWithObject(QKValue(doc)), kDraftsFile);
}

void NRStore::adoptChecked(const QKDictRef &d)
{
    if (!d || stamp(d, kDeleted) > 0)
        return;
    const QKDictRef checked = d->qkDict(kChecked);
    if (!checked)
        return;
    for (const auto &[key, value] : checked->entries()) {
        if (!value.isString() || value.string().isEmpty() || cache.contains(key))
            continue;
        remember(key, value.string());
    }
}

void NRStore::adoptConfig(const QKDictRef &doc)
{
    const QString oldPrompt = prompt();
    const bool oldMarks = marks();
    config = QKDict::make();
    if (doc)
        for (const auto &[key, value] : doc->entries())
            config->set(key, value);
    if (prompt() != oldPrompt || marks() != oldMarks)
        QKNotificationCenter::post(NRConfigChangedNotification, this);
}

QByteArray NRStore::serialize(QHash<QString, int64_t> *stamps)
{
    const int64_t now = now_ms();
    QKDictRef doc = extra ? extra->copy() : QKDict::make();
    QKArrayRef list = QKArray::make();
    list->reserve(int(drafts_.size()));
    if (stamps)
        stamps->clear();
    for (const QKDictRef &m : drafts_) {
        const QString id = m->qkString(kId);
        const QString text = m->qkString(kText);
        if (fresh.contains(id) && text.isEmpty())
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
        } else {
            out = m->copy();
            QKDictRef checked = QKDict::make();
            const QString whole = text.isNull() ? QString(QLatin1String("")) : text;
            if (!cache.isEmpty()) {
                for (const NRPara &piece : NRSplitParas(whole)) {
                    if (!piece.isCheckable())
                        continue;
                    auto hit = cache.constFind(piece.text());
                    if (hit != cache.constEnd())
                        checked->appendUnsorted(piece.text(), hit.value());
                }
                checked->finishBulk(); // sorts once; a repeated paragraph counts once
            }
            out->set(kChecked, checked);
            if (!out->contains(kText))
                out->set(kText, whole);
        }
        list->append(out);
        if (stamps)
            stamps->insert(id, stamp(m, kUpdated));
    }
    doc->set(kVersion, 2);
    doc->set(kDrafts, list);
    return QKJSON::dataWithObject(QKValue(doc));
}
