// The store's local files: where they lie, reading and writing them, the save hook and
// the start of the store in local or daemon mode.
#include "NRStore.h"
#include "NRStoreKeys.h"

#include "NRFileWriter.h"
#include "NRIxo.h"
#include "QKClock.h"
#include "QKFiles.h"
#include "QKJSON.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <mutex>

using namespace NRStoreKeys;

namespace {

// The file at path parsed as a JSON object, or null. *unreadable is set when the file
// exists but cannot be read or is not a JSON object: something is there that a write
// would destroy.
QKDictRef readDoc(const QString &path, bool *unreadable)
{
    *unreadable = false;
    if (path.isEmpty())
        return nullptr;
    QByteArray bytes;
    bool missing = false;
    if (!qkReadFile(path, &bytes, nullptr, &missing)) {
        *unreadable = !missing;
        return nullptr;
    }
    QKDictRef doc = QKJSON::parse(bytes, nullptr).dict();
    *unreadable = !doc;
    return doc;
}

} // namespace

QString NRStore::appDir() const
{
    if (!appDirOption.isEmpty())
        return appDirOption;
    // Without a data location the platform path comes back relative: no folder then.
    const QString dir = qkAppSupportDir();
    return QDir::isAbsolutePath(dir) ? dir : QString();
}

QString NRStore::folderForAddress(const QString &address)
{
    const qsizetype at = address.lastIndexOf(QLatin1String("://"));
    QString name = at < 0 ? address : address.mid(at + 3);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QLatin1Char(':'), QLatin1Char('_'));
    // "", "." and ".." would put the files in the program's folder or above it. Every ":"
    // was replaced above, so a name holding one belongs to no other address (and Qt takes
    // a leading ":" for a resource path, hence not there).
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name.prepend(QLatin1String("daemon:"));
    return name;
}

QString NRStore::modeFolder(const QString &appDir, const QString &daemonBase)
{
    return QDir(appDir).filePath(daemonBase.isEmpty() ? QStringLiteral("local")
                                                      : folderForAddress(daemonBase));
}

QString NRStore::cachePath(const QString &name)
{
    const QString dir = appDir();
    if (dir.isEmpty())
        return QString();
    const QString folder = modeFolder(dir, ixo->base());
    QDir().mkpath(folder); // a failure shows as a failed write, which is ignored
    return QDir(folder).filePath(name);
}

NRSharedSettings NRStore::savedSettings(const QString &daemonBase)
{
    NRSharedSettings settings;
    const QString dir = qkAppSupportDir();
    if (!QDir::isAbsolutePath(dir))
        return settings;
    bool unreadable = false;
    if (const QKDictRef doc = readDoc(QDir(modeFolder(dir, daemonBase)).filePath(kConfigFile), &unreadable)) {
        settings.adopt(doc);
        settings.setKnown(true);
    }
    return settings;
}

bool NRStore::writeCache(const QByteArray &bytes, const QString &name)
{
    // Rare writes (loads, accepted saves, settings) stay here; they follow whatever the
    // writer thread still has to write, so that no older content lands after them.
    const QString path = cachePath(name);
    waitForWrites();
    return !path.isEmpty() && qkWriteFileAtomically(path, bytes, nullptr);
}

void NRStore::waitForWrites() { NRFileWriter::shared().flush(); }

QKDictRef NRStore::readCache(const QString &name)
{
    waitForWrites(); // what was asked to be written is what is read
    bool unreadable = false;
    return readDoc(cachePath(name), &unreadable);
}

void NRStore::writePending() { keepOnDisk(); }

void NRStore::keepOnDisk()
{
    cancelTimer(diskRetryTimer);
    const QString name = local ? kDraftsFile : kPendingFile;
    const QString path = cachePath(name);
    if (path.isEmpty()) {
        // No folder at all is not a failure: the store then works in memory by design.
        wroteDrafts(QString());
        return;
    }
    // Serializing the whole list and syncing the file cost more than a keystroke may:
    // both happen on the writer thread, from the list as it is now.
    auto now = std::make_shared<const NRDraftRecords::Snapshot>(records_.snapshot(cache, now_ms()));
    std::weak_ptr<int> alive = life;
    NRFileWriter::shared().write(
        path, [now] { return NRDraftRecords::serialized(*now, nullptr, nullptr); },
        [this, alive](const QString &error) {
            if (!alive.expired())
                wroteDrafts(error);
        });
}

void NRStore::wroteDrafts(const QString &error)
{
    if (error.isNull()) {
        if (!diskError.isNull()) {
            diskError = QString();
            tell();
        }
        return;
    }
    // The file is the only copy of these edits on this computer (in local mode the only
    // copy at all): say so, and keep trying.
    const qsizetype colon = error.lastIndexOf(QLatin1String(": "));
    diskError = colon >= 0 ? error.mid(colon + 2) : error;
    cancelTimer(diskRetryTimer);
    diskRetryTimer = startTimer(5.0, [this](QTimer *) {
        diskRetryTimer = nullptr;
        if (local || sync.isDirty() || sync.isSaving())
            keepOnDisk();
        else if (!diskError.isNull()) {
            // The daemon took everything meanwhile: nothing is left to keep here.
            diskError = QString();
            tell();
        }
    });
    tell();
}

void NRStore::forgetDiskError()
{
    cancelTimer(diskRetryTimer);
    diskError = QString();
    tell();
}

void NRStore::dropPending()
{
    const QString path = cachePath(kPendingFile);
    waitForWrites(); // a pending file still being written would come back after this
    if (!path.isEmpty())
        QFile::remove(path);
}

void NRStore::scheduleSave()
{
    if (local) {
        keepOnDisk();
        return;
    }
    sync.scheduleSave();
    writePending();
    tell();
}

void NRStore::setAsideUnreadable(const QString &path, int64_t stamp)
{
    // Keep what is there under a name of its own beside it, so the user's drafts can be
    // recovered by hand; the first free name wins.
    const QString stem = path + QStringLiteral(".unreadable-") + QString::number(stamp);
    QString target = stem;
    for (int n = 1; QFileInfo::exists(target); ++n)
        target = stem + QLatin1Char('-') + QString::number(n);
    if (QFile::rename(path, target))
        return;
    QByteArray bytes;
    if (qkReadFile(path, &bytes, nullptr))
        qkWriteFileAtomically(target, bytes, nullptr);
}

void NRStore::giveId(const QKDictRef &d)
{
    if (d && d->qkString(kId).isEmpty())
        d->set(kId, newId(now_ms()));
}

void NRStore::removeLeftovers()
{
    // A crash between writing a temporary file and renaming it leaves the temporary file;
    // nothing else writes them, and nothing reads them.
    const QString path = cachePath(kDraftsFile);
    if (path.isEmpty())
        return;
    QDir folder = QFileInfo(path).dir();
    for (const QString &name : {kDraftsFile, kPendingFile, kConfigFile, kCorrectionsFile})
        for (const QString &left : folder.entryList({name + QStringLiteral(".tmp-*")}, QDir::Files | QDir::Hidden))
            folder.remove(left);
}

void NRStore::start()
{
    // The files are read, set aside and tidied below: the writes asked for before go first.
    waitForWrites();
    // A mode change (another desk address, or none) never drops an edit. Every edit the
    // window shows is already on disk in the folder of the mode it was made in: the local
    // "drafts.json", or the desk folder's "pending.json" until that desk confirmed it. The
    // list itself is carried into the new mode, so before anything else happens there it
    // is written to the new mode's own file too, merged with what that file held: a
    // restart in either mode finds every edit, and the next one cannot overwrite an edit
    // it did not know of.
    const bool carried = loaded_ || !records_.isEmpty();
    local = ixo->base().isEmpty();
    removeLeftovers();
    readShelf();
    if (!local || events.isRunning())
        startEvents(); // follows the address now; in local mode it stops a former one
    if (local) {
        const QString path = cachePath(kDraftsFile);
        bool unreadable = false;
        QKDictRef doc = readDoc(path, &unreadable);
        // The next write replaces the file, so a file we cannot use is moved aside first,
        // whether or not it is adopted now.
        if (unreadable)
            setAsideUnreadable(path, now_ms());
        if (!loaded_) {
            records_.forgetHeld();
            if (!doc) {
                doc = QKDict::make();
                doc->set(kDrafts, QKArray::make());
            } else if (QKArrayRef list = doc->qkArray(kDrafts)) {
                // A record without an id would be dropped by the merge, and its text
                // with it.
                for (const QKValue &v : list->values())
                    giveId(v.dict());
            }
            adoptDisk(doc);
            adoptConfig(readCache(kConfigFile));
            settings.setKnown(true);
            loaded_ = true;
        } else if (carried && doc && doc->qkArray(kDrafts)) {
            // The local drafts join the list that was shown.
            for (const QKValue &v : doc->qkArray(kDrafts)->values())
                giveId(v.dict());
            records_.merge(doc, cache, QString(), now_ms());
        }
        // Then all of it is kept here, whether or not the former mode ever loaded.
        if (carried)
            keepOnDisk();
        changed(QString());
        return;
    }

    // `told` names what one document held: the local file's or another daemon's. Drafts
    // kept in memory from there were never sent to this daemon, and taken as held by it
    // they would be dropped from the list at its first load.
    if (records_.toldBase() != ixo->base())
        records_.forgetHeld();
    // The pending file holds edits this address never confirmed, from an earlier run or
    // from before the address was changed away. It is rewritten (and at last removed) from
    // the list, so what it holds joins the list first, whenever the address is taken up.
    {
        const QString path = cachePath(kPendingFile);
        bool unreadable = false;
        QKDictRef pending = readDoc(path, &unreadable);
        // The next change rewrites the pending file; keep unconfirmed edits we cannot read.
        if (unreadable)
            setAsideUnreadable(path, now_ms());
        bool any = false;
        if (QKArrayRef list = pending ? pending->qkArray(kDrafts) : nullptr) {
            const bool empty = records_.isEmpty();
            for (const QKValue &v : list->values()) {
                QKDictRef r = v.dict();
                if (!r)
                    continue;
                QKDictRef copy = r->copy();
                giveId(copy);
                if (!empty) {
                    // Held here already: the newer version stays.
                    const QString id = copy->qkString(kId);
                    const qsizetype at = records_.indexOfId(id);
                    if (at >= 0) {
                        if (stamp(copy, kUpdated) > stamp(records_.records()[at], kUpdated)) {
                            records_.replace(at, copy);
                            records_.setFresh(id, false);
                            any = true;
                        }
                        continue;
                    }
                }
                records_.append(copy);
                any = true;
            }
        }
        if (any)
            sync.setDirty(true);
        // What the list carried from the former mode has not reached this desk either.
        if (carried)
            writePending();
    }
    if (!loaded_) {
        if (!loaded_ && records_.isEmpty() && !appDir().isEmpty()) {
            const QString path = QDir(appDir()).filePath(QStringLiteral("local/drafts.json"));
            bool unreadable = false;
            QKDictRef doc = readDoc(path, &unreadable);
            bool any = false;
            if (QKArrayRef list = doc ? doc->qkArray(kDrafts) : nullptr) {
                for (const QKValue &v : list->values()) {
                    QKDictRef r = v.dict();
                    if (!r || isTombstone(r) || r->qkString(kText).isEmpty())
                        continue;
                    QKDictRef copy = r->copy();
                    giveId(copy);
                    records_.append(copy);
                    adoptChecked(copy);
                    any = true;
                }
            }
            if (any) {
                sync.setDirty(true);
                // Until the daemon has them, the pending file is their only other home:
                // the local copy goes only once that is written.
                const QString pendingPath = cachePath(kPendingFile);
                if (!pendingPath.isEmpty()
                    && qkWriteFileAtomically(pendingPath, serialize(nullptr), nullptr, true))
                    QFile::remove(path);
            }
        }
    }
    load();
}

// ---- Corrections of other settings ------------------------------------------------------

struct NRStore::ShelfRead {
    std::mutex lock;
    bool done = false;  // the writer thread has read the file
    bool taken = false; // the main thread has merged it
    NRCorrectionShelf found;
};

void NRStore::readShelf()
{
    // A new folder: what the shelf holds in memory is carried into its file, merged with
    // what that file holds, once it is read.
    const QString path = cachePath(kCorrectionsFile);
    shelfDirty = shelfDirty || !shelf.isEmpty();
    shelfReading.reset();
    if (path.isEmpty()) {
        shelfKnown = true; // no folder: the shelf lives in memory
        return;
    }
    shelfKnown = false;
    // The file may be large: it is read and parsed on the writer thread, after the writes
    // already queued for it.
    auto slot = std::make_shared<ShelfRead>();
    shelfReading = slot;
    const int64_t stamp = now_ms();
    std::weak_ptr<int> alive = life;
    NRFileWriter::shared().run(
        [path, stamp, slot]() -> std::any {
            bool unreadable = false;
            const QKDictRef doc = readDoc(path, &unreadable);
            bool ok = false;
            NRCorrectionShelf found = NRCorrectionShelf::fromDocument(doc, &ok);
            // The next write replaces the file: one we cannot use goes aside first.
            if (unreadable || (doc && !ok))
                setAsideUnreadable(path, stamp);
            std::lock_guard<std::mutex> g(slot->lock);
            slot->found = std::move(found);
            slot->done = true;
            return {};
        },
        [this, alive, slot](std::any) {
            if (!alive.expired())
                takeShelf(slot, true);
        });
}

void NRStore::takeShelf(const std::shared_ptr<ShelfRead> &slot, bool announce)
{
    NRCorrectionShelf found;
    {
        std::lock_guard<std::mutex> g(slot->lock);
        if (!slot->done || slot->taken)
            return;
        slot->taken = true;
        found = std::move(slot->found);
    }
    shelf.mergeOlder(found);
    if (slot != shelfReading)
        return; // a former folder's file: the read of the folder now in use writes it all
    shelfReading.reset();
    shelfKnown = true;
    // What the file kept for the settings in use belongs in the cache (entries there
    // already are newer).
    bool restored = false;
    if (!shelfWanted.isNull()) {
        const QList<NRCorrectionShelf::Correction> back = shelf.take(shelfWanted);
        for (const auto &[para, fixed] : back) {
            if (!cache.contains(para)) {
                cache.remember(para, fixed);
                restored = true;
            }
        }
        shelfDirty = shelfDirty || !back.isEmpty();
    }
    if (shelfDirty)
        keepShelf();
    if (restored && announce) {
        if (!records_.isEmpty())
            scheduleSave();
        changed(QString());
    }
}

void NRStore::keepShelf()
{
    if (!shelfKnown) {
        shelfDirty = true; // the file is not read yet: writing now would lose it
        return;
    }
    shelfDirty = false;
    const QString path = cachePath(kCorrectionsFile);
    // A failed write loses no edit, only the chance to skip a check later: not reported.
    if (!path.isEmpty())
        NRFileWriter::shared().write(path, [now = shelf] { return now.bytes(); });
}
