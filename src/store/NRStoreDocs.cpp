// The drafts and settings documents: merging a drafts document into the list, learning
// its corrections, taking a settings document, and turning the list back into a document.
// The rules themselves are NRDraftRecords' and NRSharedSettings'.
#include "NRStore.h"
#include "NRStoreKeys.h"

#include "NRIxo.h"
#include "QKJSON.h"
#include "QKNotificationCenter.h"

using namespace NRStoreKeys;

void NRStore::adoptDisk(const QKDictRef &doc)
{
    if (!doc)
        return;
    if (records_.merge(doc, cache, ixo->base(), now_ms()))
        dirty = true;
    else if (!saving)
        dirty = false;
    writeCache(QKJSON::dataWithObject(QKValue(doc)), kDraftsFile);
}

void NRStore::adoptChecked(const QKDictRef &d) { cache.learn(d); }

void NRStore::adoptConfig(const QKDictRef &doc)
{
    if (settings.adopt(doc))
        QKNotificationCenter::post(NRConfigChangedNotification, this);
}

QByteArray NRStore::serialize(QHash<QString, int64_t> *stamps) { return serialize(stamps, false); }

QByteArray NRStore::serialize(QHash<QString, int64_t> *stamps, bool publish)
{
    return records_.serialize(cache, now_ms(), stamps, publish);
}
