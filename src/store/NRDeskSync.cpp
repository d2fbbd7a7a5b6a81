// The desk sync (see NRDeskSync.h): loads, saves, settings writes, retries.
#include "NRDeskSync.h"
#include "NRStore.h" // cancelTimer
#include "NRStoreKeys.h"

#include "NRIxo.h"
#include "QKFiles.h"
#include "QKJSON.h"

#include <QTimer>

using namespace NRStoreKeys;

const QString NRDeskSync::kDraftsPath = QStringLiteral("/v1/apps/nerith/data/drafts.json");
const QString NRDeskSync::kConfigPath = QStringLiteral("/v1/apps/nerith/data/config.json");

namespace {

const QString kHttp = QStringLiteral("http");
const QString kDoc = QStringLiteral("doc");
const QString kError = QStringLiteral("error");
const QString kConfig = QStringLiteral("config");
const QString kStatus = QStringLiteral("status");

QString wantsToken() { return QStringLiteral("the daemon wants a token (Edit > Preferences)"); }
QString answered(int status) { return QStringLiteral("the daemon answered %1").arg(status); }
QString noAnswer() { return QStringLiteral("no answer"); }

// What a write to the daemon carries: the document's bytes, its sequence number, the
// daemon address it was sent to and, for a drafts save, each written record's `updated`
// by id.
struct WriteContext {
    QByteArray data;
    QHash<QString, int64_t> stamps;
    int64_t seq = 0;
    QString base;
};

// What a load remembers from the moment it was asked for: its number, to tell it from
// later loads, the writes done so far, to tell whether one of our own writes may have
// reached the daemon after the load read it, and the daemon address it was sent to.
struct LoadContext {
    int64_t number = 0;
    int64_t savesAccepted = 0;
    int64_t configWritesDone = 0;
    QString base;
};

// The drafts document of a fetch result: the document, or an empty one when the daemon
// has none (404).
QKDictRef documentOf(const QKDictRef &f)
{
    QKDictRef doc = f ? f->qkDict(kDoc) : nullptr;
    if (!doc) {
        doc = QKDict::make();
        doc->set(kDrafts, QKArray::make());
    }
    return doc;
}

QKDictRef resultDict(const QKJobRef &job)
{
    if (!job)
        return nullptr;
    const auto *d = std::any_cast<QKDictRef>(&job->result());
    return d ? *d : nullptr;
}

// A fetch failed unless it brought a document or the daemon has none yet (404).
bool fetchFailed(const QKDictRef &f)
{
    if (!f)
        return true;
    return !f->qkDict(kDoc) && !(f->value(kHttp).isLong() && f->qkLong(kHttp) == 404);
}

} // namespace

NRDeskSync::NRDeskSync(Host &host) : store(host) {}

NRDeskSync::~NRDeskSync()
{
    NRStore::cancelTimer(saveTimer);
    NRStore::cancelTimer(retryTimer);
    NRStore::cancelTimer(saveRetryTimer);
    life.reset();
}

// ---- Worker side -------------------------------------------------------------------------

QKDictRef NRDeskSync::fetchWith(const NRIxo &ixo, const QString &path)
{
    QKDictRef result = QKDict::make();
    QString error;
    QKResponseRef r = ixo.get(path, &error);
    if (!r) {
        result->set(kError, error.isEmpty() ? noAnswer() : error);
        return result;
    }
    const int status = r->status();
    result->set(kHttp, int64_t(status));
    if (status == 200) {
        QString why;
        const QKValue v = QKJSON::parse(r->body(), &why);
        if (v.isDict())
            result->set(kDoc, v);
        else
            // Valid JSON that is not an object leaves the parser with nothing to say.
            result->set(kError, QStringLiteral("the file is not JSON (")
                                    + (v.isNone() ? why : QStringLiteral("not an object"))
                                    + QLatin1Char(')'));
    } else if (status == 401) {
        result->set(kError, wantsToken());
    } else if (status != 404) {
        result->set(kError, answered(status));
    }
    return result;
}

QKDictRef NRDeskSync::loadWith(const NRIxo &ixo)
{
    QKDictRef result = QKDict::make();
    result->set(kConfig, fetchWith(ixo, kConfigPath));
    result->set(kDrafts, fetchWith(ixo, kDraftsPath));
    return result;
}

QKDictRef NRDeskSync::putWith(const NRIxo &ixo, const QString &clientId, const QString &path,
                              QKCallJob &job)
{
    const auto *ctx = std::any_cast<WriteContext>(&job.context());
    if (!ctx) {
        job.setError(QStringLiteral("nothing to write"));
        return nullptr;
    }
    QKHeaders extra;
    extra.insert(QStringLiteral("X-Ixo-Seq"), QString::number(ctx->seq));
    extra.insert(QStringLiteral("X-Ixo-Client"), clientId);
    QString error;
    QKResponseRef r = ixo.put(path, ctx->data, extra, &error);
    if (!r) {
        job.setError(error.isEmpty() ? noAnswer() : error);
        return nullptr;
    }
    if (r->status() == 200) {
        QKDictRef answer = QKJSON::parse(r->body(), nullptr).dict();
        return answer ? answer : QKDict::make();
    }
    job.setError(r->status() == 401 ? wantsToken() : answered(r->status()));
    return nullptr;
}

int64_t NRDeskSync::takeSeq()
{
    const int64_t now = NRStore::now_ms();
    lastSeq = now > lastSeq ? now : lastSeq + 1;
    return lastSeq;
}

void NRDeskSync::sendPut(const QString &path, QByteArray data, QHash<QString, int64_t> stamps,
                         void (NRDeskSync::*done)(const QKJobRef &))
{
    WriteContext ctx;
    ctx.data = std::move(data);
    ctx.stamps = std::move(stamps);
    ctx.seq = takeSeq();
    ctx.base = store.daemon()->base();
    std::shared_ptr<NRIxo> client = store.daemon();
    const QString id = store.clientId();
    std::weak_ptr<int> alive = life;
    auto job = QKCallJob::call(
        [client, id, path](QKCallJob &j) -> std::any { return putWith(*client, id, path, j); },
        std::move(ctx),
        [this, alive, done](const QKJobRef &j) {
            if (!alive.expired())
                (this->*done)(j);
        });
    QKWork::api()->add(job);
}

// ---- Loading -----------------------------------------------------------------------------

void NRDeskSync::load()
{
    if (store.isLocal())
        return;
    std::shared_ptr<NRIxo> client = store.daemon();
    std::weak_ptr<int> alive = life;
    auto job = QKCallJob::call(
        [client](QKCallJob &) -> std::any { return loadWith(*client); },
        LoadContext{++loadsAsked, savesAccepted, configWritesDone, store.daemon()->base()},
        [this, alive](const QKJobRef &j) {
            if (!alive.expired())
                loaded(j);
        });
    QKWork::api()->add(job);
}

void NRDeskSync::loaded(const QKJobRef &job)
{
    const QKDictRef result = resultDict(job);
    const QKDictRef d = result ? result->qkDict(kDrafts) : nullptr;
    const QKDictRef c = result ? result->qkDict(kConfig) : nullptr;
    const auto *asked = job ? std::any_cast<LoadContext>(&job->context()) : nullptr;
    // The address changed while this load was out: its answer speaks for another daemon
    // (or for none, in local mode) and would fill `told` and the new mode's files with
    // that daemon's documents. start() has asked the current address for its own.
    if (asked && asked->base != store.daemon()->base())
        return;
    if (asked) {
        // Loads run side by side and may finish in any order. One asked for later has
        // already brought what the daemon held then; taking this older answer after it
        // would turn drafts `told` as the daemon's back to earlier versions.
        if (asked->number < loadsDone)
            return;
        loadsDone = asked->number;
    }
    NRStore::cancelTimer(retryTimer);

    if (fetchFailed(d)) {
        const QString error = d ? d->qkString(kError) : QString();
        away_ = error.isEmpty() ? noAnswer() : error;
        if (!store.isLoaded()) {
            QKDictRef cached = store.readCache(kDraftsFile);
            if (cached && cached->qkArray(kDrafts)) {
                store.adoptDrafts(cached, true);
            }
        }
        // Loads are tried again until one succeeds, whatever saves do meanwhile: no save
        // goes out before one has.
        retryTimer = store.startTimer(kRetryDelay, [this](QTimer *t) { retry(t); });
    } else if (asked && asked->savesAccepted != savesAccepted) {
        // A save of ours was accepted after this load was asked for, so the daemon may
        // have read its document before that save arrived. Merging it would only find
        // our own versions older there and send them again. Ask again instead.
        away_ = QString();
        load();
    } else {
        away_ = QString();
        store.adoptDrafts(documentOf(d), true);
        syncedBase = store.daemon()->base();
        if (dirty)
            store.scheduleSave();
        else if (!saving)
            // The daemon holds everything we have: what the pending file keeps is
            // outdated, and read at the next start it would bring back drafts that
            // others have deleted since.
            store.dropPending();
    }

    if (fetchFailed(c)) {
        if (!store.isConfigLoaded())
            store.adoptConfig(store.readCache(kConfigFile), false);
    } else if (configWritesOut > 0 || (asked && asked->configWritesDone != configWritesDone)) {
        // A settings write of ours is on its way or arrived after this load was asked
        // for: what the load read may predate it, and the settings here are the newer.
    } else {
        store.adoptConfig(c->qkDict(kDoc), true);
    }

    store.changed();
}

void NRDeskSync::retry(QTimer *)
{
    retryTimer = nullptr;
    load();
}

// ---- Saving ------------------------------------------------------------------------------

void NRDeskSync::scheduleSave()
{
    dirty = true;
    NRStore::cancelTimer(saveTimer);
    saveTimer = store.startTimer(0.5, [this](QTimer *t) { saveNow(t); });
}

void NRDeskSync::saveNow(QTimer *)
{
    saveTimer = nullptr;
    save();
}

void NRDeskSync::save()
{
    if (store.isLocal() || !store.isLoaded() || !dirty || syncedBase.isNull()
        || syncedBase != store.daemon()->base())
        return;
    if (saving) {
        again = true;
        return;
    }
    saving = true;
    again = false;
    // The daemon takes whole documents, last writer wins: read what it holds right before
    // writing, so that what others saved since our last load is merged in, not written
    // over. Saves never overlap, so this read is not overtaken by one of ours.
    std::shared_ptr<NRIxo> client = store.daemon();
    std::weak_ptr<int> alive = life;
    auto job = QKCallJob::call(
        [client](QKCallJob &) -> std::any {
            QKDictRef result = QKDict::make();
            result->set(kDrafts, fetchWith(*client, kDraftsPath));
            return result;
        },
        LoadContext{++loadsAsked, savesAccepted, configWritesDone, store.daemon()->base()},
        [this, alive](const QKJobRef &j) {
            if (!alive.expired())
                fetchedForSave(j);
        });
    QKWork::api()->add(job);
    store.tell();
}

void NRDeskSync::fetchedForSave(const QKJobRef &job)
{
    const QKDictRef result = resultDict(job);
    const QKDictRef d = result ? result->qkDict(kDrafts) : nullptr;
    const auto *asked = job ? std::any_cast<LoadContext>(&job->context()) : nullptr;
    if (!asked || asked->base != store.daemon()->base() || store.isLocal()) {
        // The address changed meanwhile: the current daemon's load decides.
        saveOvertaken();
        return;
    }
    if (fetchFailed(d)) {
        const QString error = d ? d->qkString(kError) : QString();
        saveFailed(error);
        return;
    }
    // A load that succeeded, as far as anyone can tell.
    away_ = QString();
    if (asked->number >= loadsDone) {
        loadsDone = asked->number;
        NRStore::cancelTimer(retryTimer);
        store.adoptDrafts(documentOf(d), false);
        store.changed();
    }

    dirty = false;
    QHash<QString, int64_t> stamps;
    QByteArray data = store.serializeForDaemon(&stamps);
    sendPut(kDraftsPath, std::move(data), std::move(stamps), &NRDeskSync::saved);
    store.tell();
}

void NRDeskSync::saveOvertaken()
{
    saving = false;
    if (!store.isLocal() && (dirty || again)) {
        again = false;
        store.scheduleSave();
    } else {
        store.tell();
    }
}

void NRDeskSync::saveFailed(const QString &error)
{
    saving = false;
    away_ = error.isEmpty() ? noAnswer() : error;
    dirty = true;
    NRStore::cancelTimer(saveRetryTimer);
    saveRetryTimer = store.startTimer(kRetryDelay, [this](QTimer *t) { retrySave(t); });
    store.tell();
}

void NRDeskSync::saved(const QKJobRef &job)
{
    saving = false;
    const auto *sent = job ? std::any_cast<WriteContext>(&job->context()) : nullptr;
    if (sent && sent->base != store.daemon()->base()) {
        // Sent to the address used before the change: whatever became of it says nothing
        // about the current daemon or folder. The current daemon's load takes the drafts
        // it lacks as unsent; a save asked for meanwhile goes out now.
        saveOvertaken();
        return;
    }
    const QKDictRef answer = resultDict(job);
    if (!answer) {
        saveFailed(job ? job->error() : QString());
        return;
    }
    away_ = QString();
    if (answer->qkString(kStatus) == QLatin1String("stale")) {
        load();
        again = false;
        store.scheduleSave();
        return;
    }
    ++savesAccepted;
    if (sent) {
        store.noteHeld(sent->stamps);
        store.writeCache(sent->data, kDraftsFile);
    }
    if (dirty || again) {
        again = false;
        store.scheduleSave();
    } else {
        store.dropPending();
        // The daemon has every edit: a pending file that could not be written no longer
        // matters.
        store.forgetDiskError();
    }
}

void NRDeskSync::retrySave(QTimer *)
{
    saveRetryTimer = nullptr;
    save();
}

void NRDeskSync::flush()
{
    if (!saveTimer)
        return;
    NRStore::cancelTimer(saveTimer);
    save();
}

// ---- Settings ----------------------------------------------------------------------------

void NRDeskSync::putConfig(const QByteArray &data)
{
    ++configWritesOut;
    sendPut(kConfigPath, data, {}, &NRDeskSync::savedConfig);
}

void NRDeskSync::savedConfig(const QKJobRef &job)
{
    --configWritesOut;
    const auto *sent = job ? std::any_cast<WriteContext>(&job->context()) : nullptr;
    if (sent && sent->base != store.daemon()->base())
        return; // written to the daemon used before the address changed: not ours now
    ++configWritesDone;
    if (resultDict(job))
        return; // stored, or refused as stale: either way nothing more to do
    const QString error = job ? job->error() : QString();
    qkSyslog(QStringLiteral("Ostrel Scrivet: settings not saved: ")
             + (error.isEmpty() ? noAnswer() : error));
}
