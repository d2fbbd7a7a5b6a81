#pragma once
// The draft store: the user's drafts and the cache of corrected paragraphs, their local
// files, the drafts and settings documents, the sync with the desk daemon, the status
// text, the four notifications and the daemon's event stream.
//
// One object for the program (`shared`), made on first use on the main thread and never
// destroyed. Tests and tools may make stores of their own over a folder of their choice
// and a daemon client of their own (`Options`).
//
// Everything runs on the main thread except the operations marked "worker" (they read
// only clientId_, ixo and their job) and the event thread, which reads only clientId_ and
// ixo and hands words to the main thread.
//
// The store is a facade over small classes with their own state and rules:
// NRDraftRecords (the list, its merge and serialization), NRCorrectionCache,
// NRCorrectionShelf (the corrections of other settings), NRSharedSettings, NRDeskSync
// (loads and saves with the daemon), NREventStream (the event thread) and NRFileWriter
// (the writer thread). Its own source is split by concern: NRStore.cpp (records, cache,
// ids, titles), NRStoreFiles.cpp (local files, the corrections file, scheduleSave,
// start), NRStoreDocs.cpp (documents, shared settings), NRStoreEvents.cpp
// (status, notifications, events).
#include "NRCorrectionCache.h"
#include "NRCorrectionShelf.h"
#include "NRDeskSync.h"
#include "NRDraftRecords.h"
#include "NREventStream.h"
#include "NRSharedSettings.h"
#include "QKValue.h"
#include "QKWork.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class NRIxo;
class QTimer;

// Notification names, posted on the main thread through QKNotificationCenter.
inline const QString NRStoreChangedNotification = QStringLiteral("NRStoreChanged");
inline const QString NRStoreStateNotification = QStringLiteral("NRStoreState");
inline const QString NRConfigChangedNotification = QStringLiteral("NRConfigChanged");
inline const QString NRCacheClearedNotification = QStringLiteral("NRCacheCleared");

// The title of draft d for list rows and window titles: the first line of its text that
// is not blank, trimmed of spaces and tabs, cut to 60 UTF-16 code units. A null QString
// for a missing record, a text that is not a string, or a text of only white space.
QString NRDraftTitle(const QKDictRef &d);

class NRStore {
public:
    // Where a store keeps its files and which daemon client it uses.
    struct Options {
        // The program's own folder, which holds "local" and the daemon folders. Empty: the
        // platform's application-support folder with "Ostrel Scrivet" (qkAppSupportDir).
        QString appDir;
        // The daemon client (address and token). Null: NRIxo::shared().
        std::shared_ptr<NRIxo> ixo;
    };

    // The program's store, made on first use (main thread) and never destroyed.
    static NRStore *shared();

    // A store of its own (tests, tools): initial state, reads no file, starts nothing.
    explicit NRStore(Options options = {});
    // Waits for the file writes asked for (waitForWrites), cancels the store's timers; a
    // running event thread is told to stop and ends on its own (it no longer reaches this
    // store).
    ~NRStore();
    NRStore(const NRStore &) = delete;
    NRStore &operator=(const NRStore &) = delete;

    // ---- Module functions -------------------------------------------------------------

    // Milliseconds since the epoch from the replaceable clock (QKClock::nowMs).
    static int64_t now_ms();
    // The integer at key of record d (qkLong): 0 when d is null, the key is missing or
    // its value is not a number.
    static int64_t stamp(const QKDictRef &d, const QString &key) { return NRDraftRecords::stamp(d, key); }
    // A deleted draft kept so that other clients learn of it: its `deleted` is above 0.
    // False for null.
    static bool isTombstone(const QKDictRef &d) { return NRDraftRecords::isTombstone(d); }
    // The next `updated` for d: now_ms() when later than d's `updated`, else that + 1.
    static int64_t bumped(const QKDictRef &d);
    // n in base 36 (digits 0-9a-z), no leading zeros; "0" for 0 and for negative n.
    static QString base36(int64_t n) { return NRDraftRecords::base36(n); }
    // Display order: greater `created` first, then ascending id. -1, 0 or 1.
    static int by_newest(const QKDictRef &a, const QKDictRef &b, void *ctx = nullptr);
    // A new draft id made at time t: base36(t) and 6 base-36 digits of randomness.
    static QString newId(int64_t t);
    // The id of time t with the random part taken from 4 bytes (most significant first,
    // modulo 36^6, zero-padded to 6 digits).
    static QString idFrom(int64_t t, const unsigned char random[4]) { return NRDraftRecords::idFrom(t, random); }
    // Replaces the random source of ids (tests); an empty function restores qk_random.
    // A source that fails (answers -1) falls back to libsodium's generator.
    static void setRandomSource(std::function<int(void *, size_t)> fn);

    // ---- Records (main thread) --------------------------------------------------------

    // The live records (no tombstones), newest first. The list is the caller's; its
    // elements are the store's records.
    QList<QKDictRef> drafts() const;
    // The first record with this id, tombstones included; null for a null/empty or
    // unknown id.
    QKDictRef draftWithId(const QString &id) const;
    // A new fresh, empty draft at the front of the list; posts NRStoreChanged with its id.
    QKDictRef newDraft();
    // Sets the draft's text (null counts as ""); nothing when unchanged or record is null.
    // A record a load has replaced (same id, another object) stands for the listed draft
    // of its id, which takes the text; a draft deleted or dropped meanwhile comes back
    // with it.
    void setText(const QString &text, const QKDictRef &ofDraft);
    // Asks for a save of d's corrections; nothing for null, a tombstone or an empty fresh
    // draft. A replaced record stands for the draft of its id.
    void touch(const QKDictRef &d);
    // Deletes the very record d (by identity): fresh ones vanish, others become
    // tombstones. Nothing when d is null or not in the list.
    void deleteDraft(const QKDictRef &d);
    // Removes d when its text is empty (see deleteDraft); nothing for null.
    void discardIfEmptyDraft(const QKDictRef &d);
    // The cached correction of paragraph p, or a null QString.
    QString fixedFor(const QString &p) const;
    // Caches fixed for p (first-in first-out, at most 2000 entries).
    void remember(const QString &p, const QString &fixed);
    // Drops the cached correction of p, if any, so that p is checked again.
    void forget(const QString &p) { cache.forget(p); }
    // Empties the cache, posts NRCacheCleared and saves when the list holds anything.
    void forgetAll();
    // The model settings changed from fromKey to toKey (settings keys: address, model,
    // thinking level and instructions, never the API key). The cache's corrections are
    // kept as those of fromKey in "corrections.json" beside the drafts, and the cache takes
    // back those kept for toKey, so that only paragraphs never checked under toKey are
    // sent again. Then as forgetAll: NRCacheCleared, and a save when the list holds
    // anything, which writes the drafts' `checked` maps from the cache as always.
    void switchSettings(const QString &fromKey, const QString &toKey);
    const QString &clientId() const { return clientId_; }

    // ---- Local files (main thread) ----------------------------------------------------

    // The full path of file name in the current mode folder (created when missing), or a
    // null QString when there is no application-support folder.
    QString cachePath(const QString &name);
    // Writes bytes to the file atomically, after the writes still queued for the writer
    // thread; false when it could not be written.
    bool writeCache(const QByteArray &bytes, const QString &name);
    // The file parsed as a JSON object, or null when missing, unreadable, not JSON or
    // not an object. Waits for the writes queued so far first.
    QKDictRef readCache(const QString &name);
    // Writes the serialized drafts to "pending.json".
    void writePending();
    // Blocks until every file write the store asked for so far is on disk (or failed). The
    // writes themselves run on the writer thread (NRFileWriter); the program's quit path
    // and the destructor wait here.
    void waitForWrites();
    // Writes the file that holds the edits not yet elsewhere ("drafts.json" in local mode,
    // "pending.json" otherwise): the drafts are taken as they are now and serialized and
    // written on the writer thread. A failure shows in the status once the write is over
    // and is retried until a write succeeds; the edits stay in memory meanwhile.
    void keepOnDisk();
    // Persists the drafts soon: at once in local mode, debounced to the daemon otherwise.
    void scheduleSave();
    // Deletes "pending.json" if present; errors are ignored.
    void dropPending();
    // Chooses local or daemon mode from the daemon address and brings the store up.
    void start();
    // The mode folder's name for a daemon address: after the last "://", with "/" and ":"
    // as "_"; a name that would be "", "." or ".." gets "daemon:" in front.
    static QString folderForAddress(const QString &address);
    // The folder of the mode for a daemon address ("local" without one) in appDir.
    static QString modeFolder(const QString &appDir, const QString &daemonBase);
    // The shared settings this program last kept for the daemon address (local mode for
    // none), read from the platform's data folder without starting a store; not known when
    // there is no such file (or it cannot be read).
    static NRSharedSettings savedSettings(const QString &daemonBase);

    // ---- Documents (main thread) ------------------------------------------------------

    // Merges a drafts document into the list and writes it to "drafts.json". Null: nothing.
    // Draft by draft the newer version wins, told from a stale copy by the records'
    // lineage; a version that loses to one not made from it leaves its text in a
    // conflict copy (a new draft with `conflictOf`); a live draft the document lacks is
    // kept and sent again (see NRStoreDocs.cpp).
    void adoptDisk(const QKDictRef &doc);
    // Feeds d's corrections into the cache without replacing cached ones.
    void adoptChecked(const QKDictRef &d);
    // Takes a settings document (null empties the settings); posts NRConfigChanged when
    // the instructions or the marks switch changed.
    void adoptConfig(const QKDictRef &doc);
    // The drafts document of the current list as JSON bytes; *stamps (may be null) gets
    // each written record's `updated` by id.
    QByteArray serialize(QHash<QString, int64_t> *stamps);
    // The same; publish (the document goes to the daemon) also keeps each record's written
    // lineage, so that later edits here name the version sent.
    QByteArray serialize(QHash<QString, int64_t> *stamps, bool publish);

    // ---- Status and events ------------------------------------------------------------

    const QString &status() const { return status_; }
    bool isLoaded() const { return loaded_; }
    bool isLocal() const { return local; }
    // Recomputes the status text and posts NRStoreState.
    void tell();
    // Posts NRStoreChanged (with id as its user info when id is not null), then tells.
    void changed(const QString &id);
    // The user info id of the NRStoreChanged being delivered right now: a null QString
    // when the notification names no draft (or none is being delivered).
    const QString &changedId() const { return changedIdNow; }
    // Starts the event thread for this store. When the daemon address changed since, the
    // thread of the former address is told to stop (its stream is cut) and a new one
    // starts, so the stream follows the current address at once.
    void startEvents();
    // Stops the event thread, if any (its stream is cut; a wait ends it at its end).
    void stopEvents();
    // Whether the shared settings are known (local start, or a settings load answered).
    bool isConfigLoaded() const { return settings.isKnown(); }
    // Carries out a word from the event thread: "live", "offline" or "reload".
    void onMain(const QKDictRef &dict);

    // Runs fn on the main thread (through its event loop) after the given seconds of the
    // replaceable clock (QKClock::timerMs); the timer deletes itself after firing.
    QTimer *startTimer(double seconds, std::function<void(QTimer *)> fn);
    // Stops and forgets timer (null: nothing).
    static void cancelTimer(QTimer *&timer);

    // ---- Sync with the desk (NRDeskSync) -----------------------------------------------

    // The operations of the sync, by their names; NRDeskSync.h says what each does.
    void load() { sync.load(); }
    void loaded(const QKJobRef &job) { sync.loaded(job); }
    void retry(QTimer *timer) { sync.retry(timer); }
    void saveNow(QTimer *timer) { sync.saveNow(timer); }
    // Sends a save when one is due: first reads the daemon's document and merges it, so
    // that what goes out holds what others saved meanwhile, then puts the document. No
    // save goes out before a load from the current address succeeded.
    void save() { sync.save(); }
    void fetchedForSave(const QKJobRef &job) { sync.fetchedForSave(job); }
    void saved(const QKJobRef &job) { sync.saved(job); }
    // A save that did not go through: offline with error, dirty, retried after 5 seconds.
    void saveFailed(const QString &error) { sync.saveFailed(error); }
    void retrySave(QTimer *timer) { sync.retrySave(timer); }
    void flush() { sync.flush(); }
    // Changes the daemon does not have yet, or a save on its way (never in local mode).
    bool isBusy() const { return !local && (sync.isDirty() || sync.isSaving()); }
    // Worker side: they read only clientId_, ixo and the job.
    std::any loadOnWorker(QKCallJob &job);
    QKDictRef fetch(const QString &path);
    std::any saveOnWorker(QKCallJob &job);
    QKDictRef putOnWorker(const QString &path, QKCallJob &job);

    // ---- Shared settings (NRStoreDocs.cpp) --------------------------------------------

    QString prompt() const;
    bool marks() const;
    void setPrompt(const QString &p);
    void setMarks(bool m);
    // Writes the settings to their file, posts NRConfigChanged and, with a daemon, sends
    // them there.
    void saveConfig();
    std::any saveConfigOnWorker(QKCallJob &job);
    void savedConfig(const QKJobRef &job) { sync.savedConfig(job); }

    // The daemon client this store uses; fixed after construction, read by workers.
    const std::shared_ptr<NRIxo> ixo;

private:
    friend struct NRStoreSeam; // the one way tests reach the state (NRStoreSeam.h)

    // What the desk sync may do to this store (NRDeskSync::Host), and nothing more.
    class SyncHost final : public NRDeskSync::Host {
    public:
        explicit SyncHost(NRStore &store) : s(store) {}
        const std::shared_ptr<NRIxo> &daemon() const override { return s.ixo; }
        QString clientId() const override { return s.clientId_; }
        bool isLocal() const override { return s.local; }
        bool isLoaded() const override { return s.loaded_; }
        bool isConfigLoaded() const override { return s.isConfigLoaded(); }
        void adoptDrafts(const QKDictRef &doc, bool loaded) override;
        void adoptConfig(const QKDictRef &doc, bool fromDaemon) override;
        QKDictRef readCache(const QString &name) override { return s.readCache(name); }
        bool writeCache(const QByteArray &bytes, const QString &name) override
        {
            return s.writeCache(bytes, name);
        }
        QByteArray serializeForDaemon(QHash<QString, int64_t> *stamps) override
        {
            return s.serialize(stamps, true);
        }
        void noteHeld(const QHash<QString, int64_t> &stamps) override { s.records_.noteHeld(stamps); }
        void scheduleSave() override { s.scheduleSave(); }
        void dropPending() override { s.dropPending(); }
        void forgetDiskError() override { s.forgetDiskError(); }
        void tell() override { s.tell(); }
        void changed() override { s.changed(QString()); }
        QTimer *startTimer(double seconds, std::function<void(QTimer *)> fn) override
        {
            return s.startTimer(seconds, std::move(fn));
        }

    private:
        NRStore &s;
    };

    // The drafts or pending file no longer needs writing (the daemon has every edit): its
    // failure and retry are forgotten, and the status told.
    void forgetDiskError();

    // The writer's answer for the drafts or pending file (see keepOnDisk).
    void wroteDrafts(const QString &error);

    // The program's folder (Options::appDir or the platform's); null when there is none.
    QString appDir() const;
    // Removes temporary files a crash left in the mode folder.
    void removeLeftovers();
    // Moves an unreadable file aside before it is replaced, under a name made from stamp
    // (milliseconds). Any thread.
    static void setAsideUnreadable(const QString &path, int64_t stamp);
    // Reads the mode folder's "corrections.json" on the writer thread into a slot that
    // takeShelf merges into the shelf; what the shelf held already is written there then.
    // When corrections come back into the cache, announce says to save and tell of it
    // (switchSettings does both itself).
    struct ShelfRead;
    void readShelf();
    void takeShelf(const std::shared_ptr<ShelfRead> &slot, bool announce);
    // Writes the shelf to its file (on the writer thread), or once the file is read.
    void keepShelf();
    // Records without a non-empty id get a new one (they keep their text).
    void giveId(const QKDictRef &d);
    // The listed record an edit of d goes to (see setText); *revived when it had to be
    // listed again. Null for null.
    QKDictRef editable(const QKDictRef &d, bool *revived);

    // ---- State (main thread only) --------------------------------------------------------

    NRDraftRecords records_;           // the records, fresh ids, `extra`, `told`
    NRCorrectionCache cache;           // corrected paragraphs
    NRCorrectionShelf shelf;           // corrected paragraphs of other settings
    bool shelfKnown = true;            // the current folder's shelf file was read
    bool shelfDirty = false;           // the shelf changed before that: write it then
    std::shared_ptr<ShelfRead> shelfReading; // the read of that file, until taken
    QString shelfWanted;               // fingerprint of the current settings, once told
    NRSharedSettings settings;         // the shared settings document
    QString clientId_;                 // 16 lower-case hex digits, fixed after construction
    QString status_;                   // the status text
    bool local = false;                // no daemon address: local files only
    bool loaded_ = false;              // drafts adopted at least once
    bool live = false;                 // the event stream is open
    QString diskError;                 // why the drafts or pending file was not written
    QTimer *diskRetryTimer = nullptr;  // pending retry of that write

    QString appDirOption;
    QString changedIdNow;
    std::shared_ptr<int> life = std::make_shared<int>(0); // weakly held by posted calls
    SyncHost syncHost{*this};          // the sync's narrow way into the store
    NRDeskSync sync{syncHost};         // loads and saves with the daemon
    NREventStream events;              // last: its thread stops first
};
