// The sync half of the store: loading both documents from the desk daemon, saving the
// drafts document back, sequence numbers, and the shared settings.
//
// Worker jobs never reach the store itself: they carry the daemon client and the client
// id by value, so a store that goes away while a request is out (a test's own store) is
// not touched from a worker; completions check that the store is still alive.
#include "NRStore.h"
#include "NRStoreKeys.h"

#include "NRIxo.h"
#include "QKFiles.h"
#include "QKJSON.h"
#include "QKNotificationCenter.h"

#include <QTimer>

using namespace NRStoreKeys;

namespace {

const QString kDraftsPath = QStringLiteral("/v1/apps/nerith/data/drafts.json");
const QString kConfigPath = QStringLiteral("/v1/apps/nerith/data/config.json");

const QString kHttp = QStringLiteral("http");
const QString kDoc = QStringLiteral("doc");
const QString kError = QStringLiteral("error");
const QString kConfig = QStringLiteral("config");
const QString kStatus = QStringLiteral("status");

const double RETRY_DELAY = 5.0;

QString wantsToken() { return QStringLiteral("the daemon wants a token (Ostrel Scrivet > Preferences)"); }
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
    QKDictRef doc = f ? f->qkDict(QStringLiteral("doc")) : nullptr;
    if (!doc) {
        doc = QKDict::make();
        doc->set(NRStoreKeys::kDrafts, QKArray::make());
    }
    return doc;
}

// The next sequence number after last: the wall clock in milliseconds, or last + 1 when
// the clock has not moved past it.
int64_t nextSeq(int64_t last)
{
    const int64_t now = NRStore::now_ms();
    return now > last ? now : last + 1;
}

QKDictRef fetchWith(const NRIxo &ixo, const QString &path)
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

QKDictRef loadWith(const NRIxo &ixo)
{
    QKDictRef result = QKDict::make();
    result->set(kConfig, fetchWith(ixo, kConfigPath));
    result->set(kDrafts, fetchWith(ixo, kDraftsPath));
    return result;
}

QKDictRef putWith(const NRIxo &ixo, const QString &clientId, const QString &path, QKCallJob &job)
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

// ---- Loading -----------------------------------------------------------------------------

void NRStore::load()
{
    if (local)
        return;
    std::shared_ptr<NRIxo> client = ixo;
    std::weak_ptr<int> alive = life;
    auto job = QKCallJob::call(
        [client](QKCallJob &) -> std::any { return loadWith(*client); },
        LoadContext{++loadsAsked, savesAccepted, configWritesDone, ixo->base()},
        [this, alive](const QKJobRef &j) {
            if (!alive.expired())
                loaded(j);
        });
    QKWork::api()->add(job);
}

std::any NRStore::loadOnWorker(QKCallJob &) { return loadWith(*ixo); }

QKDictRef NRStore::fetch(const QString &path) { return fetchWith(*ixo, path); }

void NRStore::loaded(const QKJobRef &job)
{
    const QKDictRef result = resultDict(job);
    const QKDictRef d = result ? result->qkDict(kDrafts) : nullptr;
    const QKDictRef c = result ? result->qkDict(kConfig) : nullptr;
    const auto *asked = job ? std::any_cast<LoadContext>(&job->context()) : nullptr;
    // The address changed while this load was out: its answer speaks for another daemon
    // (or for none, in local mode) and would fill `told` and the new mode's files with
    // that daemon's documents. start() has asked the current address for its own.
    if (asked && asked->base != ixo->base())
        return;
    if (asked) {
        // Loads run side by side and may finish in any order. One asked for later has
        // already brought what the daemon held then; taking this older answer after it
        // would turn drafts `told` as the daemon's back to earlier versions.
        if (asked->number < loadsDone)
            return;
        loadsDone = asked->number;
    }
    cancelTimer(retryTimer);

    if (fetchFailed(d)) {
        const QString error = d ? d->qkString(kError) : QString();
        away = error.isEmpty() ? noAnswer() : error;
        if (!loaded_) {
            QKDictRef cached = readCache(kDraftsFile);
            if (cached && cached->qkArray(kDrafts)) {
                adoptDisk(cached);
                loaded_ = true;
            }
        }
        // Loads are tried again until one succeeds, whatever saves do meanwhile: no save
        // goes out before one has.
        retryTimer = startTimer(RETRY_DELAY, [this](QTimer *t) { retry(t); });
    } else if (asked && asked->savesAccepted != savesAccepted) {
        // A save of ours was accepted after this load was asked for, so the daemon may
        // have read its document before that save arrived. Merging it would only find
        // our own versions older there and send them again. Ask again instead.
        away = QString();
        load();
    } else {
        away = QString();
        adoptDisk(documentOf(d));
        loaded_ = true;
        syncedBase = ixo->base();
        if (dirty)
            scheduleSave();
        else if (!saving)
            // The daemon holds everything we have: what the pending file keeps is
            // outdated, and read at the next start it would bring back drafts that
            // others have deleted since.
            dropPending();
    }

    if (fetchFailed(c)) {
        if (!settings.isKnown())
            adoptConfig(readCache(kConfigFile));
    } else if (configWritesOut > 0 || (asked && asked->configWritesDone != configWritesDone)) {
        // A settings write of ours is on its way or arrived after this load was asked
        // for: what the load read may predate it, and the settings here are the newer.
    } else {
        adoptConfig(c->qkDict(kDoc));
        settings.setKnown(true);
        writeCache(settings.bytes(), kConfigFile);
    }

    changed(QString());
}

void NRStore::retry(QTimer *)
{
    retryTimer = nullptr;
    load();
}

// ---- Saving ------------------------------------------------------------------------------

void NRStore::saveNow(QTimer *)
{
    saveTimer = nullptr;
    save();
}

void NRStore::save()
{
    if (local || !loaded_ || !dirty || syncedBase.isNull() || syncedBase != ixo->base())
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
    std::shared_ptr<NRIxo> client = ixo;
    std::weak_ptr<int> alive = life;
    auto job = QKCallJob::call(
        [client](QKCallJob &) -> std::any {
            QKDictRef result = QKDict::make();
            result->set(kDrafts, fetchWith(*client, kDraftsPath));
            return result;
        },
        LoadContext{++loadsAsked, savesAccepted, configWritesDone, ixo->base()},
        [this, alive](const QKJobRef &j) {
            if (!alive.expired())
                fetchedForSave(j);
        });
    QKWork::api()->add(job);
    tell();
}

void NRStore::fetchedForSave(const QKJobRef &job)
{
    const QKDictRef result = resultDict(job);
    const QKDictRef d = result ? result->qkDict(kDrafts) : nullptr;
    const auto *asked = job ? std::any_cast<LoadContext>(&job->context()) : nullptr;
    if (!asked || asked->base != ixo->base() || local) {
        // The address changed meanwhile: the current daemon's load decides.
        saving = false;
        if (!local && (dirty || again)) {
            again = false;
            scheduleSave();
        } else {
            tell();
        }
        return;
    }
    if (fetchFailed(d)) {
        const QString error = d ? d->qkString(kError) : QString();
        saveFailed(error);
        return;
    }
    // A load that succeeded, as far as anyone can tell.
    away = QString();
    if (asked->number >= loadsDone) {
        loadsDone = asked->number;
        cancelTimer(retryTimer);
        adoptDisk(documentOf(d));
        changed(QString());
    }

    dirty = false;
    WriteContext ctx;
    ctx.data = serialize(&ctx.stamps, true);
    ctx.seq = nextSeq(lastSeq);
    ctx.base = ixo->base();
    lastSeq = ctx.seq;
    std::shared_ptr<NRIxo> client = ixo;
    const QString id = clientId_;
    std::weak_ptr<int> alive = life;
    auto put = QKCallJob::call(
        [client, id](QKCallJob &j) -> std::any { return putWith(*client, id, kDraftsPath, j); },
        std::move(ctx),
        [this, alive](const QKJobRef &j) {
            if (!alive.expired())
                saved(j);
        });
    QKWork::api()->add(put);
    tell();
}

void NRStore::saveFailed(const QString &error)
{
    saving = false;
    away = error.isEmpty() ? noAnswer() : error;
    dirty = true;
    cancelTimer(saveRetryTimer);
    saveRetryTimer = startTimer(RETRY_DELAY, [this](QTimer *t) { retrySave(t); });
    tell();
}

std::any NRStore::saveOnWorker(QKCallJob &job) { return putOnWorker(kDraftsPath, job); }

QKDictRef NRStore::putOnWorker(const QString &path, QKCallJob &job)
{
    return putWith(*ixo, clientId_, path, job);
}

void NRStore::saved(const QKJobRef &job)
{
    saving = false;
    const auto *sent = job ? std::any_cast<WriteContext>(&job->context()) : nullptr;
    if (sent && sent->base != ixo->base()) {
        // Sent to the address used before the change: whatever became of it says nothing
        // about the current daemon or folder. The current daemon's load takes the drafts
        // it lacks as unsent; a save asked for meanwhile goes out now.
        if (!local && (dirty || again)) {
            again = false;
            dirty = true;
            scheduleSave();
        } else {
            tell();
        }
        return;
    }
    const QKDictRef answer = resultDict(job);
    if (!answer) {
        saveFailed(job ? job->error() : QString());
        return;
    }
    away = QString();
    auto saveAgain = [this] {
        again = false;
        dirty = true;
        scheduleSave();
    };
    if (answer->qkString(kStatus) == QLatin1String("stale")) {
        dirty = true;
        load();
        saveAgain();
        return;
    }
    ++savesAccepted;
    if (const auto *ctx = std::any_cast<WriteContext>(&job->context())) {
        records_.noteHeld(ctx->stamps);
        writeCache(ctx->data, kDraftsFile);
    }
    if (dirty || again) {
        saveAgain();
    } else {
        dropPending();
        // The daemon has every edit: a pending file that could not be written no longer
        // matters.
        cancelTimer(diskRetryTimer);
        diskError = QString();
        tell();
    }
}

void NRStore::retrySave(QTimer *)
{
    saveRetryTimer = nullptr;
    save();
}

void NRStore::flush()
{
    if (!saveTimer)
        return;
    cancelTimer(saveTimer);
    save();
}

bool NRStore::isBusy() const { return !local && (dirty || saving); }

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
    WriteContext ctx;
    ctx.data = settings.bytes();
    ctx.seq = nextSeq(lastSeq);
    ctx.base = ixo->base();
    writeCache(ctx.data, kConfigFile);
    QKNotificationCenter::post(NRConfigChangedNotification, this);
    if (local)
        return;
    lastSeq = ctx.seq;
    ++configWritesOut;
    std::shared_ptr<NRIxo> client = ixo;
    const QString id = clientId_;
    std::weak_ptr<int> alive = life;
    auto job = QKCallJob::call(
        [client, id](QKCallJob &j) -> std::any { return putWith(*client, id, kConfigPath, j); },
        std::move(ctx),
        [this, alive](const QKJobRef &j) {
            if (!alive.expired())
                savedConfig(j);
        });
    QKWork::api()->add(job);
}

std::any NRStore::saveConfigOnWorker(QKCallJob &job) { return putOnWorker(kConfigPath, job); }

void NRStore::savedConfig(const QKJobRef &job)
{
    --configWritesOut;
    const auto *sent = job ? std::any_cast<WriteContext>(&job->context()) : nullptr;
    if (sent && sent->base != ixo->base())
        return; // written to the daemon used before the address changed: not ours now
    ++configWritesDone;
    if (resultDict(job))
        return; // stored, or refused as stale: either way nothing more to do
    const QString error = job ? job->error() : QString();
    qkSyslog(QStringLiteral("Ostrel Scrivet: settings not saved: ")
             + (error.isEmpty() ? noAnswer() : error));
}
