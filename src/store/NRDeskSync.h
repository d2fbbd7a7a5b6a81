#pragma once
// The store's sync with the desk daemon: loading the drafts and settings documents,
// saving the drafts document back (debounced, never two at once, each after a read of
// what the daemon holds), settings writes, sequence numbers, and the retries after a
// failure.
//
// One per store, made with it and living as long as it. Its state is the main thread's;
// the worker side (fetchWith, loadWith, putWith) takes the daemon client and client id by
// value and never reaches the store, so that a store going away while a request is out is
// not touched from a worker. Completions check that this object is still alive.
//
// What a load or save finds goes into the store through NRDeskSync::Host, the little the
// sync may do to its store (adopt documents, cache files, timers, the status); the store
// implements it and keeps its own state to itself. NRStore keeps the operation names and
// hands them on to this class.
#include "QKValue.h"
#include "QKWork.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class NRIxo;
class QTimer;

class NRDeskSync {
public:
    // The path of each document on the daemon.
    static const QString kDraftsPath;
    static const QString kConfigPath;
    // The one-shot delay before a failed load or save is tried again, in seconds.
    static constexpr double kRetryDelay = 5.0;

    // What the sync needs of its store, and all it reaches of it.
    class Host {
    public:
        // The daemon client (fixed for the store's life) and this client's id.
        virtual const std::shared_ptr<NRIxo> &daemon() const = 0;
        virtual QString clientId() const = 0;
        virtual bool isLocal() const = 0;
        // Drafts adopted at least once (from the daemon or the cache file).
        virtual bool isLoaded() const = 0;
        virtual bool isConfigLoaded() const = 0;
        // Merges a drafts document into the list and writes it to "drafts.json" (see
        // NRStore::adoptDisk); loaded: from now on the drafts count as loaded.
        virtual void adoptDrafts(const QKDictRef &doc, bool loaded) = 0;
        // Takes a settings document; fromDaemon: the daemon's own answer, so the settings
        // are known and go to the cache file as well.
        virtual void adoptConfig(const QKDictRef &doc, bool fromDaemon) = 0;
        virtual QKDictRef readCache(const QString &name) = 0;
        virtual bool writeCache(const QByteArray &bytes, const QString &name) = 0;
        // The drafts document as it goes to the daemon; *stamps gets each record's
        // `updated` by id.
        virtual QByteArray serializeForDaemon(QHash<QString, int64_t> *stamps) = 0;
        // The daemon holds these versions (`updated` by id).
        virtual void noteHeld(const QHash<QString, int64_t> &stamps) = 0;
        // The store's own: persist soon, drop "pending.json", forget a failed write.
        virtual void scheduleSave() = 0;
        virtual void dropPending() = 0;
        virtual void forgetDiskError() = 0;
        // Recompute the status; post that the drafts changed (no draft named).
        virtual void tell() = 0;
        virtual void changed() = 0;
        virtual QTimer *startTimer(double seconds, std::function<void(QTimer *)> fn) = 0;

    protected:
        ~Host() = default;
    };

    explicit NRDeskSync(Host &store);
    // Cancels the timers; answers still out no longer reach this object.
    ~NRDeskSync();
    NRDeskSync(const NRDeskSync &) = delete;
    NRDeskSync &operator=(const NRDeskSync &) = delete;

    // ---- Loading --------------------------------------------------------------------------

    // Asks the daemon for both documents (nothing in local mode). Loads may overlap; an
    // answer older than one already taken is dropped.
    void load();
    // A load's answer: adopts what it brought, or keeps retrying every kRetryDelay.
    void loaded(const QKJobRef &job);
    void retry(QTimer *timer);

    // ---- Saving ---------------------------------------------------------------------------

    // Marks the drafts dirty and (re)starts the 0.5-second debounce before a save.
    void scheduleSave();
    void saveNow(QTimer *timer);
    // Sends a save when one is due: first reads the daemon's document and merges it, so
    // that what goes out holds what others saved meanwhile (fetchedForSave), then puts
    // the document. No save goes out before a load from the current address succeeded.
    void save();
    void fetchedForSave(const QKJobRef &job);
    void saved(const QKJobRef &job);
    // A save that did not go through: offline with error, dirty, retried after kRetryDelay.
    void saveFailed(const QString &error);
    void retrySave(QTimer *timer);
    // Sends a debounced save now; nothing when none is waiting.
    void flush();

    // ---- Settings -------------------------------------------------------------------------

    // Writes a settings document (its bytes) to the daemon with the next sequence number.
    void putConfig(const QByteArray &data);
    void savedConfig(const QKJobRef &job);

    // ---- State ----------------------------------------------------------------------------

    // Changes the daemon does not have yet.
    bool isDirty() const { return dirty; }
    void setDirty(bool d) { dirty = d; }
    // A save is on its way.
    bool isSaving() const { return saving; }
    // Why the last load or save failed; null when the last one went through.
    const QString &away() const { return away_; }

    // ---- Worker side ----------------------------------------------------------------------

    // {"http": status, "doc": document} or {"error": text} for a GET of path.
    static QKDictRef fetchWith(const NRIxo &ixo, const QString &path);
    // {"config": fetch, "drafts": fetch}: the settings first, then the drafts.
    static QKDictRef loadWith(const NRIxo &ixo);
    // PUTs the job's write context to path with its sequence number and the client id;
    // the daemon's answer object, or null with the job's error set.
    static QKDictRef putWith(const NRIxo &ixo, const QString &clientId, const QString &path,
                             QKCallJob &job);

private:
    friend struct NRStoreSeam;

    // The next sequence number: the wall clock in milliseconds, or lastSeq + 1 when the
    // clock has not moved past it; lastSeq takes it.
    int64_t takeSeq();
    // A save that went to the address used before a change has ended, whatever became of
    // it: the next save, when one is due, goes to the current daemon.
    void saveOvertaken();
    void sendPut(const QString &path, QByteArray data, QHash<QString, int64_t> stamps,
                 void (NRDeskSync::*done)(const QKJobRef &));

    Host &store;

    // A load remembers the counters when it is asked for, so that a document the daemon
    // may have read before one of our own writes arrived is not taken as newer.
    QString away_;                     // last load or save error; null when none
    int64_t lastSeq = 0;               // last sequence number sent to the daemon
    bool dirty = false;                // changes the daemon does not have yet
    bool saving = false;               // a save is on its way
    bool again = false;                // another save was asked for during one
    QTimer *saveTimer = nullptr;       // pending debounced save
    QTimer *retryTimer = nullptr;      // pending retry of a failed load
    QTimer *saveRetryTimer = nullptr;  // pending retry of a failed save
    int64_t savesAccepted = 0;         // drafts saves the daemon accepted
    int64_t configWritesDone = 0;      // settings writes answered (or failed)
    int configWritesOut = 0;           // settings writes on their way
    int64_t loadsAsked = 0;            // loads asked for, numbered from 1
    int64_t loadsDone = 0;             // the greatest number of a load that completed
    QString syncedBase;                // the address of the last load that succeeded

    std::shared_ptr<int> life = std::make_shared<int>(0); // weakly held by completions
};
