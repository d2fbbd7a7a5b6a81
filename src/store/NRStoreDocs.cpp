// The drafts and settings documents: merging a drafts document into the list, learning
// its corrections, taking a settings document, and turning the list back into a document;
// the shared settings and their writes; the sync's worker-side operations. The rules
// themselves are NRDraftRecords', NRSharedSettings' and NRDeskSync's.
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
        sync.setDirty(true);
    else if (!sync.isSaving())
        sync.setDirty(false);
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

// ---- Shared settings ---------------------------------------------------------------------

QString NRStore::prompt() const { return settings.prompt(); }

bool NRStore::marks() const { return settings.marks(); }

void NRStore::setPrompt(const QString &p)
{
    if (settings.setPrompt(p))
        saveConfig();
}

void NRStore::setMarks(bool m)
{
    if (settings.setMarks(m))
        saveConfig();
}

void NRStore::saveConfig()
{
    const QByteArray data = settings.bytes();
    writeCache(data, kConfigFile);
    QKNotificationCenter::post(NRConfigChangedNotification, this);
    if (!local)
        sync.putConfig(data);
}

// ---- The sync's worker side --------------------------------------------------------------

std::any NRStore::loadOnWorker(QKCallJob &) { return NRDeskSync::loadWith(*ixo); }

QKDictRef NRStore::fetch(const QString &path) { return NRDeskSync::fetchWith(*ixo, path); }

std::any NRStore::saveOnWorker(QKCallJob &job) { return putOnWorker(NRDeskSync::kDraftsPath, job); }

QKDictRef NRStore::putOnWorker(const QString &path, QKCallJob &job)
{
    return NRDeskSync::putWith(*ixo, clientId_, path, job);
}

std::any NRStore::saveConfigOnWorker(QKCallJob &job) { return putOnWorker(NRDeskSync::kConfigPath, job); }
