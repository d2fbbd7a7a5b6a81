/*
 * Keeps at most one check in flight and feeds the next from the end of the last. pass() takes the
 * first uncorrected paragraph and queues a job for it; delta() gathers the stream, and answered()
 * stores the tidied result and calls pass() again. Edits, store changes and new settings drop the
 * job once its paragraph or key no longer holds. Late callbacks are recognised by comparing their
 * job with current. The typing pause and the retry wait are single-shot timers that lead back into
 * pass().
 */
#include "NRCheckLoop.h"

#include "NRCorrections.h"
#include "NROllama.h"
#include "NRStore.h"
#include "QKClock.h"
#include "QKUtil.h"
#include "QKWork.h"

#include <QTimer>

#include <algorithm>
#include <iterator>

namespace {

double nowSeconds()
{
    // Dividing by 1000.0 keeps the fraction, which the pause arithmetic in pass() needs: 1500 ms
    // gives 1.5.
    return QKClock::nowMs() / 1000.0;
}

// A record's text; a null QString for no record or a tombstone.
QString textOf(const QKDictRef &d)
{
    return d ? d->qkString(QStringLiteral("text")) : QString();
}

} // namespace

NRCheckLoop::NRCheckLoop(NRStore *s, QObject *parent) : QObject(parent), store(s)
{
    // Set from the start, so that the first compareSettings() does not take unchanged settings for
    // new ones.
    backendKey = keyNow();
}

NRCheckLoop::~NRCheckLoop()
{
    abortCurrent();
}

QKWork *NRCheckLoop::checkQueue()
{
    // One thread: a check started right after an abort waits for the aborted one to return.
    static QKWork *queue = QKWork::initWithThreads(1);
    return queue;
}

void NRCheckLoop::setView(std::function<QString()> shownIdFn, std::function<std::vector<QKDictRef>()> rowsFn)
{
    shownIdOf = std::move(shownIdFn);
    rowsOf = std::move(rowsFn);
}

QString NRCheckLoop::shownId() const
{
    return shownIdOf ? shownIdOf() : QString();
}

QString NRCheckLoop::keyNow() const
{
    const NROllama *o = NROllama::shared();
    const QString base = o->base(), model = o->model();
    // The four-argument arg() fills all places in one go, so a "%1" inside the prompt stays as it
    // is.
    return QStringLiteral("%1|%2|%3|%4")
        .arg(base.isNull() ? QStringLiteral("") : base, model.isNull() ? QStringLiteral("") : model,
             o->effort(), store->prompt());
}

// ---- The pause ------------------------------------------------------------------------------

void NRCheckLoop::cancelPause()
{
    if (!debounce)
        return;
    debounce->stop();
    debounce->deleteLater();
    debounce = nullptr;
}

void NRCheckLoop::schedule(double seconds)
{
    cancelPause();
    debounce = new QTimer(this);
    debounce->setSingleShot(true);
    QTimer *t = debounce;
    connect(t, &QTimer::timeout, this, [this, t] {
        // The timer acts only while it is still the pending one; one that schedule() has replaced
        // does nothing here.
        if (debounce == t)
            debounced();
        t->deleteLater();
    });
    debounce->start(QKClock::timerMs(seconds));
}

void NRCheckLoop::debounced()
{
    // Cleared before pass(), which may call schedule(): cancelPause() would otherwise stop and
    // delete the very timer that is firing.
    debounce = nullptr;
    pass();
}

void NRCheckLoop::skipPause()
{
    lastInputAt = 0;
    cancelPause();
}

// ---- Retrying after a failure on the way to the server ---------------------------------------

double NRCheckLoop::retryPause(int n)
{
    static constexpr double pauses[] = {5, 10, 30, 60};
    return pauses[std::clamp(n, 0, int(std::size(pauses)) - 1)];
}

void NRCheckLoop::scheduleRetry()
{
    cancelRetry();
    // Read before the count goes up: the first failure waits 5 seconds, the second 10. The count
    // returns to 0 with an answer or with new settings.
    const double wait = retryPause(failures);
    failures += 1;
    retryAtSeconds = nowSeconds() + wait;
    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    QTimer *t = retryTimer;
    connect(t, &QTimer::timeout, this, [this, t] {
        t->deleteLater();
        if (retryTimer != t)
            return;
        // Cleared before pass(), whose cancelRetry() then finds no timer to delete a second time.
        retryTimer = nullptr;
        retryAtSeconds = 0;
        lastErr.clear();
        pass();
        // pass() says changed() itself when it starts a check; otherwise the cleared error still
        // has to be redrawn.
        if (!current)
            emit changed();
    });
    retryTimer->start(QKClock::timerMs(wait));
}

void NRCheckLoop::cancelRetry()
{
    retryAtSeconds = 0;
    if (!retryTimer)
        return;
    retryTimer->stop();
    retryTimer->deleteLater();
    retryTimer = nullptr;
}

void NRCheckLoop::clearError()
{
    lastErr.clear();
}

// ---- What happened --------------------------------------------------------------------------

void NRCheckLoop::edited(const QString &draftId, const QString &text, const NRTextEdit &edit)
{
    lastInputAt = nowSeconds();
    lastErr.clear();
    cancelRetry();
    if (current && !draftId.isNull() && currentId == draftId) {
        // Where the paragraph stood, moved by an edit before it; checked there first, so
        // that typing elsewhere in a long draft does not read the whole draft.
        qsizetype at = currentAt;
        // Only an edit that ends at or before the paragraph moves it: at 40, replacing 5
        // characters at 10 with 2 gives 37. An edit reaching further leaves the position for the
        // test below to judge.
        if (at >= 0 && edit.at >= 0 && edit.at + edit.removed <= at)
            at += edit.added - edit.removed;
        if (!NRIsParaAt(text, currentText, at))
            at = NRFindPara(text, currentText);
        currentAt = at;
        if (at < 0)
            abortCurrent();
    }
    // If a check is still running when this pause ends, pass() returns at once, and the next
    // successful answer calls it again.
    schedule(pause);
}

void NRCheckLoop::changedElsewhere()
{
    // No timer is started here; the next pass() sees the fresh time and schedules the rest of the
    // pause.
    lastInputAt = nowSeconds();
}

void NRCheckLoop::shown(const QString &draftId)
{
    unseenIds.remove(draftId);
    lastErr.clear();
    lastInputAt = 0;
}

void NRCheckLoop::forget(const QString &draftId)
{
    unseenIds.remove(draftId);
}

void NRCheckLoop::storeChanged()
{
    for (auto it = unseenIds.begin(); it != unseenIds.end();) {
        const QKDictRef d = store->draftWithId(*it);
        // The null text is tested by itself because a record without text also counts as having
        // nothing pending.
        if (d && !textOf(d).isNull() && pendingCount(d) == 0)
            ++it;
        else
            it = unseenIds.erase(it);
    }
    if (current) {
        const QKDictRef d = store->draftWithId(currentId);
        if (!store->fixedFor(currentText).isNull() || !d || !NRHasPara(textOf(d), currentText))
            abortCurrent();
    }
    emit changed();
    kick();
}

void NRCheckLoop::configChanged()
{
    if (keyNow() == backendKey)
        emit changed();
    else
        settingsChanged();
}

void NRCheckLoop::compareSettings()
{
    if (keyNow() != backendKey)
        settingsChanged();
}

void NRCheckLoop::settingsChanged()
{
    const QString was = backendKey;
    backendKey = keyNow();
    // Must come before the switch: an answer made under the old settings would otherwise be
    // remembered among the new key's corrections.
    abortCurrent();
    cancelRetry();
    failures = 0;
    store->switchSettings(was, backendKey);
    emit settingsApplied();
}

void NRCheckLoop::cacheCleared()
{
    unseenIds.clear();
    lastErr.clear();
    lastInputAt = 0;
    emit changed();
    kick();
}

// ---- Commands -------------------------------------------------------------------------------

void NRCheckLoop::checkNow()
{
    lastInputAt = 0;
    cancelPause();
    cancelRetry();
    lastErr.clear();
    emit changed();
    kick();
}

void NRCheckLoop::kick()
{
    if (!current)
        pass();
}

void NRCheckLoop::pass()
{
    const double now = nowSeconds();
    if (current)
        return;
    // With an edit at 100.0 and now at 100.3, 0.4 seconds remain and the timer is set for those. A
    // lastInputAt of 0 skips the wait.
    const double wait = pause - (now - lastInputAt);
    // Times are whole milliseconds: a wait under half of one is rounding, not a wait.
    if (lastInputAt > 0 && wait > 0.0005) {
        schedule(wait);
        return;
    }
    // The settings as they are now go with the check: the worker reads nothing shared.
    const NROllama::Settings settings = NROllama::shared()->settings();
    // Tested before nextPara(), so that no draft is read while checking is impossible.
    if (!NROllama::blockedFor(settings).isNull())
        return;
    QKDictRef d;
    QString para;
    if (!nextPara(&d, &para))
        return;
    // Only now, when a check is sure to start: a pass that returned above leaves a pending retry
    // and its error alone.
    cancelRetry();
    currentId = d->qkString(QStringLiteral("id"));
    currentText = para;
    // nextPara() does not say where the paragraph stood; the first edit during the check looks it
    // up.
    currentAt = -1;
    partialText.clear();
    lastErr.clear();
    current = NRChatJob::ask(
        NRAsk(para), NRSystemPrompt(store->prompt()), this,
        [this](const NRChatPiece &piece) { delta(piece); },
        [this](const QKJobRef &job) { answered(job); });
    // Has to precede add() below, after which the worker may take the job at any moment.
    current->useSettings(settings);
    waitingShown = false;
    // A plain pointer, used only for comparison: a counted reference inside the job's own callback
    // would keep the job alive.
    const NRChatJob *started = current.get();
    current->whenAnswering([this, started] {
        if (current.get() != started || !waitingShown)
            return;
        waitingShown = false;
        emit changed();
    });
    // A large model may take minutes to load before the first word: say so rather than
    // seem stuck.
    QTimer::singleShot(QKClock::timerMs(waitNotice), this, [this, weak = std::weak_ptr<NRChatJob>(current)] {
        // The weak reference lets a finished job go before the notice is due. If another check has
        // started since, the comparison with current stops this one.
        const NRChatJobRef job = weak.lock();
        if (!job || job != current || job->hasBegun())
            return;
        waitingShown = true;
        emit changed();
    });
    emit changed();
    checkQueue()->add(current);
}

bool NRCheckLoop::nextPara(QKDictRef *draft, QString *text) const
{
    std::vector<QKDictRef> order;
    const QString shown = shownId();
    const QKDictRef first = shown.isNull() ? nullptr : store->draftWithId(shown);
    if (first)
        order.push_back(first);
    if (rowsOf) {
        for (const QKDictRef &r : rowsOf()) {
            if (r != first)
                order.push_back(r);
        }
    } else {
        for (const QKDictRef &r : store->drafts()) {
            if (r != first)
                order.push_back(r);
        }
    }
    for (const QKDictRef &d : order) {
        const QKValue v = d->value(QStringLiteral("text"));
        if (!v.isString())
            continue;
        for (const NRPara &p : NRSplitParas(v.string())) {
            // answered() stores a correction even when it equals the paragraph, so a faultless
            // paragraph counts as done and is not sent again.
            if (p.isCheckable() && !p.isTooLong() && store->fixedFor(p.text()).isNull()) {
                if (draft)
                    *draft = d;
                if (text)
                    *text = p.text();
                return true;
            }
        }
    }
    return false;
}

void NRCheckLoop::abortCurrent()
{
    if (!current)
        return;
    current->abort();
    // Letting go of the job is what makes delta() and answered() ignore anything it still
    // delivers.
    current.reset();
    waitingShown = false;
}

// ---- The check request's callbacks ----------------------------------------------------------

void NRCheckLoop::delta(const NRChatPiece &piece)
{
    if (!current || piece.job != current)
        return;
    partialText += piece.text;
    emit streamed();
}

void NRCheckLoop::answered(const QKJobRef &job)
{
    if (!current || job != current)
        return;
    const NRChatJobRef done = current;
    // Cleared first, since pass() at the end returns at once while a check is in flight; done
    // keeps the job for reading.
    current.reset();
    waitingShown = false;
    if (!done->error().isNull()) {
        lastErr = QKSentence(done->error());
        if (done->canRetry())
            scheduleRetry();
        emit changed();
        // No pass() here: the paragraph is still pending and would be sent again at once, without
        // the retry wait.
        return;
    }
    failures = 0;
    const QString clean = NRTidy(currentText, done->answerText());
    if (clean.isNull()) {
        lastErr = QStringLiteral("The model returned an empty answer");
        emit changed();
        return;
    }
    // Comes before pendingCount() below, which must count this paragraph as done. The correction
    // is kept by text, so it is stored even if the draft has gone.
    store->remember(currentText, clean);
    // Fetched anew by id, as the draft may have been changed or removed while the model worked.
    const QKDictRef d = store->draftWithId(currentId);
    if (d && NRHasPara(textOf(d), currentText)) {
        store->touch(d);
        if (currentId != shownId() && pendingCount(d) == 0)
            unseenIds.insert(currentId);
    }
    emit changed();
    pass();
}

// ---- Counts -----------------------------------------------------------------------------------

int NRCheckLoop::pendingCount(const QKDictRef &d) const
{
    // Uses the same lookup as nextPara(), so the count falls as soon as a correction is
    // remembered.
    return NRPendingCount(textOf(d), [this](const QString &p) { return store->fixedFor(p); });
}

int NRCheckLoop::checkedCount(const QKDictRef &d) const
{
    return NRCheckedCount(textOf(d), [this](const QString &p) { return store->fixedFor(p); });
}

QString NRCheckLoop::correctedTextOf(const QKDictRef &d) const
{
    return NRCorrectedText(textOf(d), [this](const QString &p) { return store->fixedFor(p); });
}
