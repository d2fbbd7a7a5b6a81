// The checking loop: after a pause in typing, one paragraph at a time goes to the model; its
// answer is tidied and cached, and the loop moves on until every paragraph is checked.
#include "NRWindow.h"

#include "NRDraftList.h"
#include "NROllama.h"
#include "NRSourceText.h"
#include "NRStore.h"
#include "QKClock.h"
#include "QKUtil.h"
#include "QKWork.h"

#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

namespace {

// Runs at most one model job at a time and feeds its answer back into the store and the pane. An
// edit saves the text and restarts a timer; when it fires, pass() takes the next uncorrected
// paragraph from nextPara() and queues a job for it. delta() shows the answer as it streams, and
// answered() stores it and calls pass() again until nothing is left. The member current marks the
// running job, and currentId, currentText and partial describe it. Clearing current is what makes
// late callbacks of a dropped job harmless, since both callbacks compare their job with it.
double nowSeconds()
{
    return QKClock::nowMs() / 1000.0;
}

// A record's text; a null QString for no record or a tombstone.
QString textOf(const QKDictRef &d)
{
    return d ? d->qkString(QStringLiteral("text")) : QString();
}

} // namespace

QKWork *NRWindow::checkQueue()
{
    // One thread: a check started right after an abort waits for the aborted one to return.
    static QKWork *queue = QKWork::initWithThreads(1);
    return queue;
}

// Joins the settings an answer depends on; when the result differs from backendKey, the stored
// corrections are forgotten. All four values go in through one arg() call, so a "%1" typed in the
// prompt is not taken for a placeholder.
QString NRWindow::keyNow() const
{
    const NROllama *o = NROllama::shared();
    const QString base = o->base(), model = o->model();
    return QStringLiteral("%1|%2|%3|%4")
        .arg(base.isNull() ? QStringLiteral("") : base, model.isNull() ? QStringLiteral("") : model,
             o->effort(), store->prompt());
}

void NRWindow::cancelDebounce()
{
    if (!debounce)
        return;
    debounce->stop();
    debounce->deleteLater();
    debounce = nullptr;
}

// Replaces any waiting timer, so each new edit starts the wait over.
void NRWindow::schedule(double seconds)
{
    cancelDebounce();
    debounce = new QTimer(this);
    debounce->setSingleShot(true);
    QTimer *t = debounce;
    connect(t, &QTimer::timeout, this, [this, t] {
        // Only the timer still in charge may start a pass. It is deleted here in either case,
        // because debounced() merely drops the pointer.
        if (debounce == t)
            debounced();
        t->deleteLater();
    });
    debounce->start(QKClock::timerMs(seconds));
}

void NRWindow::textDidChange()
{
    if (filling || selectedId.isNull())
        return;
    const QKDictRef d = selectedDraft();
    const QString &text = source->text();
    store->setText(text, d);
    lastInput = nowSeconds();
    lastErr.clear();
    // The job goes on through edits elsewhere in the draft and is dropped only when its paragraph
    // no longer occurs in the text.
    if (current && d && currentId == d->qkString(QStringLiteral("id")) && !NRHasPara(text, currentText))
        abortCurrent();
    reloadRows();
    selectRowOfSelected();
    render();
    schedule(pause);
}

void NRWindow::debounced()
{
    // Cleared before pass(), which may schedule a new timer; otherwise the member would keep
    // pointing at one about to be deleted.
    debounce = nullptr;
    pass();
}

void NRWindow::kick()
{
    if (!current)
        pass();
}

void NRWindow::pass()
{
    const double now = nowSeconds();
    if (current)
        return;
    // An early call waits only for the rest of the pause: were it 1 second and the last edit 0.4
    // seconds ago, wait would be 0.6. A lastInput of 0 means there is nothing to wait for.
    const double wait = pause - (now - lastInput);
    // Times are whole milliseconds: a wait under half of one is rounding, not a wait.
    if (lastInput > 0 && wait > 0.0005) {
        schedule(wait);
        return;
    }
    if (!NROllama::shared()->blocked().isNull())
        return;
    QKDictRef d;
    QString para;
    if (!nextPara(&d, &para))
        return;
    // These must be set before render() below, which compares them with each paragraph to find the
    // streaming one.
    currentId = d->qkString(QStringLiteral("id"));
    currentText = para;
    partial.clear();
    lastErr.clear();
    current = NRChatJob::ask(
        NRAsk(para), NRSystemPrompt(store->prompt()), this,
        [this](const NRChatPiece &piece) { delta(piece); },
        [this](const QKJobRef &job) { answered(job); });
    // Drawn before the job is queued, so the caret and streamRange are in place for the first
    // streamed text if its draft is shown.
    render();
    checkQueue()->add(current);
}

// Looks through the shown draft first and then the other rows in their order, skipping drafts
// without text or over checkLimit. Either output pointer may be null.
bool NRWindow::nextPara(QKDictRef *draft, QString *text) const
{
    QList<QKDictRef> order;
    const QKDictRef first = selectedDraft();
    if (first)
        order.append(first);
    for (const QKDictRef &r : rows) {
        if (r != first)
            order.append(r);
    }
    for (const QKDictRef &d : order) {
        const QKValue v = d->value(QStringLiteral("text"));
        if (!v.isString())
            continue;
        const QString t = v.string();
        if (t.size() > checkLimit)
            continue;
        for (const NRPara &p : NRSplitParas(t)) {
            if (p.isCheckable() && store->fixedFor(p.text()).isNull()) {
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

void NRWindow::delta(const NRChatPiece &piece)
{
    if (!current || piece.job != current)
        return;
    partial += piece.text;
    QTextDocument *doc = out->document();
    // Without a valid range, with another draft shown or with a document too short for the range,
    // the whole pane is rendered instead.
    if (streamRange.location != NRNotFound && currentId == selectedId
        && doc->characterCount() - 1 >= streamRange.location + streamRange.length) {
        // In place: the caret right after the streamed text stays behind it.
        QTextCursor c(doc);
        c.setPosition(int(streamRange.location));
        c.setPosition(int(streamRange.location + streamRange.length), QTextCursor::KeepAnchor);
        c.insertText(partial, baseAttributes().chars);
        // The whole partial text replaces the old one, so only the difference counts: a range at
        // 100 of length 5 rewritten to 8 characters ends at 108, and grown is 3.
        const qsizetype grown = c.position() - streamRange.location - streamRange.length;
        streamRange.length += grown;
        tipsDirty = true;
        // The pieces after the streamed one moved by as much.
        for (ShownPiece &piece : shown) {
            if (piece.kind == ShownPiece::Streaming)
                piece.length += int(grown);
            else if (piece.start > streamRange.location)
                piece.start += int(grown);
        }
        return;
    }
    render();
}

void NRWindow::answered(const QKJobRef &job)
{
    if (!current || job != current)
        return;
    // Keeps the job alive while current is cleared, which must come before render() and pass() so
    // that the one sees no streaming piece and the other may start a new job.
    const NRChatJobRef done = current;
    current.reset();
    streamRange = NRRange();
    // An error ends the chain without another pass(): nextPara() would find the same paragraph
    // again and ask for it without end.
    if (!done->error().isNull()) {
        lastErr = QKSentence(done->error());
        render();
        return;
    }
    // The pointer form of any_cast gives null for a result of another type instead of throwing;
    // that is then treated as an empty answer.
    const QString *result = std::any_cast<QString>(&done->result());
    const QString clean = NRTidy(currentText, result ? *result : QString());
    if (clean.isNull()) {
        lastErr = QStringLiteral("The model returned an empty answer");
        render();
        return;
    }
    // Stored before pendingCount() runs below, so this paragraph no longer counts as pending. The
    // correction is kept by the paragraph's text, even if the draft was edited or removed
    // meanwhile.
    store->remember(currentText, clean);
    const QKDictRef d = store->draftWithId(currentId);
    if (d && NRHasPara(textOf(d), currentText)) {
        store->touch(d);
        if (currentId != selectedId && pendingCount(d) == 0)
            unseen.insert(currentId);
    }
    render();
    pass();
}

void NRWindow::abortCurrent()
{
    if (!current)
        return;
    current->abort();
    current.reset();
    streamRange = NRRange();
}

void NRWindow::checkNow()
{
    // Zero lifts the typing pause in pass(), so the check can start at once.
    lastInput = 0;
    cancelDebounce();
    lastErr.clear();
    render();
    kick();
}

void NRWindow::configChanged()
{
    opsCache.clear();
    if (keyNow() == backendKey)
        render();
    else
        backendChanged();
}

void NRWindow::backendChanged()
{
    // The key is updated first because stateChanged() compares it again. The old job is aborted
    // before the corrections are forgotten, so its answer cannot be stored among the new ones.
    backendKey = keyNow();
    abortCurrent();
    store->forgetAll();
    stateChanged();
}

void NRWindow::cacheCleared()
{
    opsCache.clear();
    unseen.clear();
    lastErr.clear();
    lastInput = 0;
    render();
    kick();
}

void NRWindow::refreshLoop()
{
    // A draft stays marked as unseen only while it exists, has text and has nothing pending.
    // erase() returns the next position, so the loop steps forward itself only when it keeps an
    // entry.
    for (auto it = unseen.begin(); it != unseen.end();) {
        const QKDictRef d = store->draftWithId(*it);
        if (d && !textOf(d).isNull() && pendingCount(d) == 0)
            ++it;
        else
            it = unseen.erase(it);
    }
    if (current) {
        const QKDictRef d = store->draftWithId(currentId);
        // The job is no longer needed once its paragraph has a correction from elsewhere, or the
        // draft or the paragraph is gone.
        if (!store->fixedFor(currentText).isNull() || !d || !NRHasPara(textOf(d), currentText))
            abortCurrent();
    }
    render();
    kick();
}

// Counts occurrences, not distinct texts: the same unchecked paragraph twice gives 2, though one
// answer settles both.
int NRWindow::pendingCount(const QKDictRef &d) const
{
    int n = 0;
    for (const NRPara &p : NRSplitParas(textOf(d).isNull() ? QString() : textOf(d))) {
        if (p.isCheckable() && store->fixedFor(p.text()).isNull())
            ++n;
    }
    return n;
}

int NRWindow::checkedCount(const QKDictRef &d) const
{
    int n = 0;
    for (const NRPara &p : NRSplitParas(textOf(d).isNull() ? QString() : textOf(d))) {
        if (p.isCheckable() && !store->fixedFor(p.text()).isNull())
            ++n;
    }
    return n;
}

QString NRWindow::correctedTextOf(const QKDictRef &d) const
{
    QString out;
    const QString t = textOf(d);
    if (t.isNull())
        return QStringLiteral("");
    for (const NRPara &p : NRSplitParas(t)) {
        // A paragraph without a correction goes in as written, so the result is complete even
        // while checks are pending. The pieces are joined with nothing added between them.
        const QString f = p.isCheckable() ? store->fixedFor(p.text()) : QString();
        out += f.isNull() ? p.text() : f;
    }
    return out;
}
