#pragma once
// The checking loop: keeps the store's cache of corrected paragraphs filled for every
// checkable paragraph of every draft. After a pause of 0.7 seconds in typing it picks the
// next paragraph without a correction (the shown draft first, then the list's order), sends
// it to the model as one check request on a queue of one worker thread, hands the streamed
// text on as it arrives, tidies and caches the answer, and moves on until nothing is left.
// A check whose paragraph has gone is aborted; new model settings or instructions put the
// corrections made so far aside and bring back those made earlier under the new settings,
// so only paragraphs never checked under them are sent.
//
// No widgets: the window tells the loop what it shows and what the user did, and redraws
// when the loop says something it shows has changed. One loop per window, made and used on
// the main thread only; the check request talks back through callbacks posted to it.
#include "NRChatJob.h"
#include "NRText.h"
#include "QKValue.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <vector>

class NRStore;
class QKWork;
class QTimer;

class NRCheckLoop : public QObject {
    Q_OBJECT
public:
    // The typing pause, in seconds.
    static constexpr double pause = 0.7;
    // A check whose server has not begun its answer after this many seconds is shown as
    // waiting for the model (which is loading, or busy with other requests).
    static constexpr double waitNotice = 2.0;

    // An idle loop over store, which must outlive it.
    explicit NRCheckLoop(NRStore *store, QObject *parent = nullptr);
    // Aborts the check in flight.
    ~NRCheckLoop() override;

    // The process-wide check queue, one thread, made by the first check.
    static QKWork *checkQueue();

    // What the window shows: the id of the shown draft (a null QString for none) and the
    // list's drafts in their order. Either may be empty: no shown draft / the store's
    // drafts.
    void setView(std::function<QString()> shownId, std::function<std::vector<QKDictRef>()> rows);

    // ---- What happened ----------------------------------------------------------------

    // The user edited draftId (the shown draft, null for none) to text, already handed to
    // the store: the error goes, a check whose paragraph is no longer in text is aborted,
    // and the pause starts again. edit, when known, is what changed since the text of the
    // last call: the paragraph checked is then looked for where it stood, not in the whole
    // text (which is read only when it is not found there).
    void edited(const QString &draftId, const QString &text, const NRTextEdit &edit = {});
    // The shown draft's text was changed from elsewhere: the loop waits as after typing.
    void changedElsewhere();
    // A draft is shown (selected): it is no longer unseen, the error goes, no pause.
    void shown(const QString &draftId);
    // The draft is going: it is no longer unseen.
    void forget(const QString &draftId);
    // The store changed: unseen drafts that are gone or changed lose their dot; a check
    // no longer needed (its paragraph cached, gone, or its draft gone) is aborted; then
    // changed() and kick.
    void storeChanged();
    // The shared settings changed: changed() when the settings key is the same, else
    // settingsChanged().
    void configChanged();
    // The model settings may have changed: settingsChanged() when the key differs.
    void compareSettings();
    // The key changed: the check in flight is aborted and the store's cache switched to the
    // new key's corrections (the window hears of it and calls cacheCleared); then
    // settingsApplied().
    void settingsChanged();
    // The store's cache was emptied or switched to other settings: no draft is unseen, the
    // error and the pause go, changed(), kick. Every paragraph without a correction under
    // these settings is checked, the shown draft first.
    void cacheCleared();

    // ---- Commands -----------------------------------------------------------------------

    // "Check Now": no pause, the error forgotten, no waiting for a retry, changed(), kick. A
    // check in flight goes on.
    void checkNow();
    // No pause: the next pass may start a check at once.
    void skipPause();
    // Stops the pending pause timer, if any: a check is asked for now or not at all.
    void cancelPause();
    // Forgets the error of the last check.
    void clearError();
    // Starts a check unless one is in flight.
    void kick();
    // Starts the check of the next pending paragraph when the pause is over, nothing is in
    // flight and checking is possible (changed() once it has started).
    void pass();
    // Cancels the check in flight, if any; says nothing (callers redraw).
    void abortCurrent();

    // ---- The check request's callbacks ---------------------------------------------------

    // A streamed piece: added to partial() and streamed() said; pieces of a job that is
    // no longer in flight are ignored.
    void delta(const NRChatPiece &piece);
    // The check ended: the tidied answer is cached (the draft saved when it still holds
    // the paragraph, marked unseen when it is not shown and has nothing pending), changed()
    // and the next pass; or the error is kept and changed(). After a failure on the way to
    // the server the loop tries again by itself after retryPause(n) for the n-th failure in
    // a row; a failure that needs the writer (a refused key, no such model) waits for them.
    // A job no longer in flight is ignored.
    void answered(const QKJobRef &job);

    // ---- State ----------------------------------------------------------------------------

    // The check in flight, or null.
    const NRChatJobRef &job() const { return current; }
    // Whether a check of draftId is in flight.
    bool isChecking(const QString &draftId) const { return current && currentId == draftId; }
    // The draft and paragraph of the last started check (kept after it ends).
    const QString &checkingId() const { return currentId; }
    const QString &checkingText() const { return currentText; }
    // The streamed answer so far.
    const QString &partial() const { return partialText; }
    // Whether the check in flight has waited waitNotice seconds or more and its server
    // has not begun to answer.
    bool waitingForModel() const { return current && waitingShown; }
    // The sentence that says why the last check failed; null when none.
    const QString &lastError() const { return lastErr; }
    // Seconds (of QKClock) of the last edit; 0 when no pause is needed.
    double lastInput() const { return lastInputAt; }
    // When the loop tries again by itself after a failure, in seconds of QKClock; 0 when it
    // does not.
    double retryAt() const { return retryAtSeconds; }
    // The wait before the n-th retry in a row (from 0): 5, 10, 30, 60 seconds, then 60.
    static double retryPause(int n);
    // Whether a pause timer is pending.
    bool isWaiting() const { return debounce != nullptr; }
    // Drafts whose last pending paragraph was checked while another one was shown.
    const QSet<QString> &unseen() const { return unseenIds; }
    // The settings the cached corrections depend on: "base|model|effort|prompt".
    QString keyNow() const;
    // The next pending paragraph and its draft, the shown draft first, then the list's
    // order; false when every checkable paragraph of every draft is checked, but those too
    // long to check (NRMaxParagraph).
    // Either out pointer may be null.
    bool nextPara(QKDictRef *draft, QString *text) const;
    // Checkable paragraphs of d without / with a cached correction (0 for null d).
    int pendingCount(const QKDictRef &d) const;
    int checkedCount(const QKDictRef &d) const;
    // d's text with every checked paragraph replaced by its correction ("" for null d).
    QString correctedTextOf(const QKDictRef &d) const;

signals:
    // Something the window shows from the loop changed: redraw.
    void changed();
    // A streamed piece arrived (partial() grew): the window writes it in place, or redraws.
    void streamed();
    // New settings were taken: the status bar shows them.
    void settingsApplied();

private:
    friend struct NRCheckLoopSeam; // tests (NRCheckLoopSeam.h)

    void debounced();
    // Starts the wait before the next retry; cancelRetry stops it (the count stays).
    void scheduleRetry();
    void cancelRetry();
    // Starts (or restarts) the pause timer with the given seconds.
    void schedule(double seconds);
    QString shownId() const;

    NRStore *store;
    std::function<QString()> shownIdOf;
    std::function<std::vector<QKDictRef>()> rowsOf;

    NRChatJobRef current;              // the check in flight
    QString currentId;                 // draft of the last started check
    QString currentText;               // paragraph of the last started check
    qsizetype currentAt = -1;          // where it last stood in its draft's text; -1: not known
    QString partialText;               // streamed answer so far
    bool waitingShown = false;         // the check in flight waits for its server
    QTimer *debounce = nullptr;        // the pending typing pause
    double lastInputAt = 0;            // seconds (QKClock::nowMs) of the last edit; 0: no pause
    QString lastErr;                   // why the last check failed
    QString backendKey;                // keyNow of the cached corrections
    QSet<QString> unseenIds;           // drafts finished while not shown
    QTimer *retryTimer = nullptr;      // the pending wait before a retry
    double retryAtSeconds = 0;         // when it ends (QKClock seconds); 0: none
    int failures = 0;                  // failures worth a retry in a row
};
