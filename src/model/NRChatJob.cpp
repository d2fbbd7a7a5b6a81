/*
 * Runs one streamed chat request on a worker thread. run() takes one snapshot of the settings,
 * posts the request and, while the server rejects the thinking value, loops with a weaker one;
 * readAnswer() then turns the JSON lines of an accepted request into pieces and a final result or
 * error. What the main thread has to see goes through post() or tell(), whose closures hold the
 * job until they have run. The limits and the remembered thinking values are shared by all jobs,
 * each behind its own lock, while streamLock belongs to one job and lets abort() reach the open
 * stream.
 */
#include "NRChatJob.h"

#include "NROllama.h"
#include "QKJSON.h"
#include "QKMainThread.h"

#include <QHash>

const QString NRChatJob::cutOffText = QStringLiteral("The answer was cut off at the model's length limit");

namespace {

std::mutex limitsLock;
// In milliseconds and in the order connect, first line, later reads: 30 seconds, ten minutes and
// three minutes.
QKStreamLimits currentLimits{30000, NRChatJob::answerTimeoutMs, NRChatJob::readTimeoutMs};

// The thinking value each server and model took last, keyed by "base|model|first value";
// a rejected level is not sent again to a server that took a weaker one.
std::mutex thinkingLock;
// Kept in memory only, so the first check after a start may have to step down again.
QHash<QString, QKValue> thinkingTaken;

// The key holds the value the level starts from, not the one that was taken, so choosing another
// level is tried afresh. Level "off" ends the key in "false", "default" ends it in "-", and "high"
// ends it in "high".
QString thinkingKey(const NROllama::Settings &s, const QKValue &first)
{
    const QString firstText = first.isNone() ? QStringLiteral("-")
        : first.isString()                  ? first.string()
        : first.boolValue()                 ? QStringLiteral("true")
                                            : QStringLiteral("false");
    return s.base + QLatin1Char('|') + s.model + QLatin1Char('|') + firstText;
}

} // namespace

QKStreamLimits NRChatJob::limits()
{
    std::lock_guard<std::mutex> g(limitsLock);
    return currentLimits;
}

void NRChatJob::setLimits(const QKStreamLimits &l)
{
    std::lock_guard<std::mutex> g(limitsLock);
    currentLimits = l;
}

void NRChatJob::forgetThinking()
{
    std::lock_guard<std::mutex> g(thinkingLock);
    thinkingTaken.clear();
}

// Only builds the job; the caller still has to queue it. It must be made as a shared_ptr, because
// post() and tell() call shared_from_this().
NRChatJobRef NRChatJob::ask(const QString &prompt, const QString &system, QObject *watcher,
                            Delta onDelta, Action target)
{
    auto job = std::make_shared<NRChatJob>();
    job->promptText = prompt;
    job->systemText = system;
    // A QPointer reads null both when no watcher was given and when the watcher has died. This
    // flag keeps the two apart, so that a job without a watcher still delivers its pieces.
    job->guardWatcher = watcher != nullptr;
    job->watcher = watcher;
    job->onDelta = std::move(onDelta);
    job->setTarget(std::move(target));
    return job;
}

QString NRChatJob::answerText() const
{
    // The pointer form of any_cast gives null instead of throwing when the result is empty or
    // holds another type, which is how an unfinished or failed job comes to return a null string.
    const QString *text = std::any_cast<QString>(&result());
    return text ? *text : QString();
}

QByteArray NRChatJob::bodyWithThink(const QKValue &think) const
{
    return bodyWithThink(think, NROllama::shared()->model());
}

// With no system text, prompt "Hi", model "m" and level "high" this gives
// {"messages":[{"content":"Hi","role":"user"}],"model":"m","options":{"temperature":0},"stream":true,"think":"high"}.
QByteArray NRChatJob::bodyWithThink(const QKValue &think, const QString &model) const
{
    QKArrayRef messages = QKArray::make();
    if (!systemText.isEmpty()) {
        QKDictRef m = QKDict::make();
        m->set(QStringLiteral("content"), systemText);
        m->set(QStringLiteral("role"), QStringLiteral("system"));
        messages->append(m);
    }
    QKDictRef user = QKDict::make();
    user->set(QStringLiteral("content"), promptText.isNull() ? QStringLiteral("") : promptText);
    user->set(QStringLiteral("role"), QStringLiteral("user"));
    messages->append(user);

    QKDictRef options = QKDict::make();
    // Temperature 0 makes the model prefer its likeliest words, so the same paragraph tends to get
    // the same answer.
    options->set(QStringLiteral("temperature"), QKValue(int64_t(0)));

    QKDictRef body = QKDict::make();
    body->set(QStringLiteral("messages"), messages);
    body->set(QStringLiteral("model"), model.isNull() ? QStringLiteral("") : model);
    body->set(QStringLiteral("options"), options);
    body->set(QStringLiteral("stream"), QKValue(true));
    if (!think.isNone())
        body->set(QStringLiteral("think"), think);
    return QKJSON::dataWithObject(QKValue(body));
}

QKValue NRChatJob::thinkForEffort(const QString &effort)
{
    if (effort == QLatin1String("off"))
        return QKValue(false);
    if (effort == QLatin1String("default") || effort.isEmpty())
        return QKValue();
    // Any other string goes to the server as it is; the known levels are enforced in
    // NROllama::setEffort(), not here.
    return QKValue(effort);
}

// From "high" the steps are true, then none; from false the next is none. None gives none again,
// so the caller has to stop there itself, as run() does.
QKValue NRChatJob::weakerThink(const QKValue &think)
{
    if (think.isString())
        return QKValue(true);
    return QKValue();
}

void NRChatJob::run()
{
    // The whole run uses this copy, so a change in the preferences cannot send a retry to another
    // server or under another key.
    const NROllama::Settings s = ownSettings ? *ownSettings : NROllama::shared()->settings();
    if (const QString why = NROllama::blockedFor(s); !why.isNull()) {
        setError(why);
        return;
    }
    const QKHeaders headers = NROllama::headersFor(s);
    const QString url = s.base + QStringLiteral("/api/chat");
    const QKValue first = thinkForEffort(s.effort);
    const QString rememberAs = thinkingKey(s, first);
    QKValue think = first;
    {
        std::lock_guard<std::mutex> g(thinkingLock);
        // A remembered value replaces only the starting point. Should the server reject it later,
        // the loop weakens it further and the insert after a 200 overwrites the entry.
        const auto known = thinkingTaken.constFind(rememberAs);
        if (known != thinkingTaken.constEnd())
            think = known.value();
    }
    const QKStreamLimits bounds = limits();

    for (;;) {
        if (isCancelled())
            return;
        QString httpError;
        QKStreamRef opened = QKHTTP::stream(QStringLiteral("POST"), url, headers,
                                            bodyWithThink(think, s.model), bounds, &opening,
                                            &httpError);
        if (!opened) {
            if (isCancelled())
                return;
            retryable = true;
            setError(httpError.isEmpty() ? QStringLiteral("no answer") : httpError);
            return;
        }
        {
            std::lock_guard<std::mutex> g(streamLock);
            // Publishing the stream comes before the next cancellation test. As abort() cancels
            // first and looks for the stream second, either it finds this stream or the test below
            // sees the cancellation.
            stream = opened;
        }
        // An abort that came while the request was being opened found no stream to break
        // off; without this test the read below could wait out the whole read time-out.
        if (isCancelled()) {
            opened->close();
            return;
        }

        const int status = opened->status();
        if (status == 200) {
            {
                std::lock_guard<std::mutex> g(thinkingLock);
                thinkingTaken.insert(rememberAs, think);
            }
            // Posted before any piece is told. Capturing the bare this is enough, since post()
            // holds its own reference to the job until the closure has run.
            post([this] {
                begun = true;
                if (onAnswering)
                    onAnswering();
            });
            readAnswer(opened);
            return;
        }

        QString text;
        // A null line marks the end of the body; an empty line does not stop the loop.
        for (QString line = opened->readLine(); !line.isNull(); line = opened->readLine())
            text += line;
        opened->close();
        if (isCancelled())
            return;

        // Only a 400 whose text mentions "think" counts as a rejected level. The test for none
        // ends the loop: "high", true and none make three requests at most, and a 400 to the last
        // falls through to the error below.
        if (status == 400 && !think.isNone() && text.toLower().contains(QLatin1String("think"))) {
            think = weakerThink(think);
            continue;
        }
        const QByteArray body = text.toUtf8();
        const QKValue parsed = QKJSON::parse(body, nullptr);
        const QKDict *object = parsed.dictPtr();
        const QString msg = object ? object->qkString(QStringLiteral("error")) : QString();
        // A server error may be gone when asked again later; a refusal stays until the
        // writer changes something.
        retryable = status >= 500;
        // A 404 without a message is put down to the model name, unless the address ends in
        // "/api"; then refusal() explains the address instead.
        if (status == 404 && msg.isEmpty() && !s.base.endsWith(QLatin1String("/api"), Qt::CaseInsensitive))
            setError(QStringLiteral("the server answered 404: no model named %1?").arg(s.model));
        else
            setError(NROllama::refusal(s, status, body));
        return;
    }
}

void NRChatJob::readAnswer(const QKStreamRef &s)
{
    bool done = false;
    QString lineError;
    for (QString line = s->readLine(); !line.isNull(); line = s->readLine()) {
        const QKValue parsed = QKJSON::parse(line.toUtf8(), nullptr);
        // Tested after each read, because the cancellation may have come while the read was
        // waiting; the line just read is then dropped.
        if (isCancelled())
            break;
        const QKDict *object = parsed.dictPtr();
        if (!object)
            continue; // blank or malformed line
        const QString e = object->qkString(QStringLiteral("error"));
        if (!e.isEmpty()) {
            lineError = e;
            break;
        }
        if (const QKDictRef message = object->qkDict(QStringLiteral("message"))) {
            const QString content = message->qkString(QStringLiteral("content"));
            if (!content.isEmpty()) {
                answer += content;
                tell(content);
            }
        }
        // Looked at after the content, so text carried by the final line still reaches the answer
        // and the watcher.
        if (object->qkBool(QStringLiteral("done"))) {
            done = true;
            // The model ran into its length limit: what came is the start of an answer,
            // and taken as the whole one it would cut the writer's paragraph short.
            cutOff = object->qkString(QStringLiteral("done_reason")) == QLatin1String("length");
            break;
        }
    }
    s->close();
    // The order below matters: an error line wins over everything, and a cut-off answer, which
    // also has done set, must be caught before it could become a result. A stream that ends with
    // no done line is a failure that may be retried.
    if (isCancelled())
        return;
    if (!lineError.isEmpty())
        setError(lineError);
    else if (cutOff)
        setError(cutOffText);
    else if (done)
        setResult(QString(answer));
    else {
        retryable = true;
        setError(QStringLiteral("The model stopped mid-answer"));
    }
}

void NRChatJob::post(std::function<void()> fn)
{
    auto self = std::static_pointer_cast<NRChatJob>(shared_from_this());
    qkPostToMain([self, fn = std::move(fn)]() {
        // Tested when the closure runs on the main thread, not when it is posted, so a watcher
        // destroyed in between is noticed.
        if (self->guardWatcher && !self->watcher)
            return;
        fn();
    });
}

void NRChatJob::tell(const QString &text)
{
    auto self = std::static_pointer_cast<NRChatJob>(shared_from_this());
    // The piece gets characters of its own: shared with the answer, which the worker goes
    // on appending to, the main thread's release of the piece and the worker's growing of
    // the answer would meet in Qt's reference count, where the thread sanitizer cannot
    // see Qt's side of the ordering.
    const QString piece(text.constData(), text.size());
    // Cancellation is not tested here, so a piece queued before abort() can still arrive after it;
    // the job inside the piece lets the watcher tell.
    qkPostToMain([self, text = piece]() {
        if (self->guardWatcher && !self->watcher)
            return;
        if (self->onDelta)
            self->onDelta(NRChatPiece{self, text});
    });
}

void NRChatJob::abort()
{
    // Cancelling has to come first, so that the worker takes the broken-off request or read for a
    // cancellation and sets no error.
    cancel();
    opening.abort();
    QKStreamRef current;
    {
        std::lock_guard<std::mutex> g(streamLock);
        // Copied under the lock and aborted outside it, so the worker is not held up at streamLock
        // while the abort runs.
        current = stream;
    }
    if (current)
        current->abort();
}
