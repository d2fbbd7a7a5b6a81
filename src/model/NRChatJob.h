#pragma once
// One check: sends one paragraph to the model server's chat endpoint with streaming on,
// hands every piece of the answer to a watcher on the main thread as it arrives, and
// finishes with the whole answer (result: a QString) or an error phrase (error). When
// the server rejects the thinking level it asks again with a weaker one (at most three
// requests), and remembers for the server and model which value it took, so that later
// checks ask once. An answer the model's length limit cut off is an error, never a
// result. A cancelled or aborted check ends with neither result nor error, and its
// completion is never called.
#include "NROllama.h"
#include "QKHTTP.h"
#include "QKStream.h"
#include "QKValue.h"
#include "QKWork.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class NRChatJob;
using NRChatJobRef = std::shared_ptr<NRChatJob>;

// A piece of streamed text: the job it belongs to (so a watcher can ignore pieces of a
// check it no longer waits for) and the new text, never empty.
struct NRChatPiece {
    NRChatJobRef job;
    QString text;
};

class NRChatJob : public QKJob {
public:
    using Delta = std::function<void(const NRChatPiece &piece)>;

    // Each single read of the streamed answer waits at most this long.
    static constexpr int readTimeoutMs = 180000;
    // How long the server may take before its first answer line: it may have to load the
    // model, evaluate the prompt and wait for other requests first.
    static constexpr int answerTimeoutMs = 600000;
    // What a check whose answer the length limit cut off fails with.
    static const QString cutOffText;

    // The bounds of each step of a check's request (connect, first line, each later
    // read); tests shorten them. Any thread.
    static QKStreamLimits limits();
    static void setLimits(const QKStreamLimits &l);
    // Forgets which thinking values servers took (tests start from nothing).
    static void forgetThinking();

    // A new check of prompt (the user message) with system (the system message; empty
    // leaves it out). onDelta is called on the main thread for each piece; watcher is not
    // held: when it is given and has been destroyed, pieces are dropped (null: the caller
    // keeps whatever onDelta uses alive). target is the completion, held until finished.
    static NRChatJobRef ask(const QString &prompt, const QString &system, QObject *watcher,
                            Delta onDelta, Action target);

    // Makes this check use these settings instead of the shared ones, which stay as they
    // are (a tool that overrides the server, model or level for one run). Call before the
    // job is queued.
    void useSettings(const NROllama::Settings &s) { ownSettings = s; }

    // The request body for a thinking value: none leaves "think" out, otherwise a level
    // string or a boolean. Compact JSON with sorted keys. The first form uses the model
    // of the shared settings (the empty string when none is set).
    QByteArray bodyWithThink(const QKValue &think) const;
    QByteArray bodyWithThink(const QKValue &think, const QString &model) const;

    // The work, on the worker thread.
    void run() override;
    // Posts text (not empty) to the watcher on the main thread without waiting.
    void tell(const QString &text);
    // Cancels the check and breaks off the read that is waiting on the network; the
    // worker then closes the stream and returns. Main thread; harmless when repeated,
    // before the job runs, or after it ended.
    void abort();

    // The whole answer of a check that ended well; a null QString before, after an error
    // and for a cancelled check. Main thread, once the job has finished.
    QString answerText() const;
    // Whether the check failed because the length limit cut its answer off. Main thread,
    // once the job has finished.
    bool wasCutOff() const { return cutOff; }

    // Called on the main thread when the server has accepted the request and begun its
    // answer (the status line came), with the same watcher rule as the pieces. Set before
    // the job is queued.
    void whenAnswering(std::function<void()> fn) { onAnswering = std::move(fn); }
    // Whether that has happened. Main thread.
    bool hasBegun() const { return begun; }

    // Whether the check failed on the way to the server rather than on what it said: no
    // connection, a time-out, an answer cut off, or a server error (5xx). Such a check may
    // succeed when asked again later; a refused key or a missing model will not. Main
    // thread, once the job has finished.
    bool canRetry() const { return retryable; }

    const QString &system() const { return systemText; }
    const QString &prompt() const { return promptText; }

    // The first thinking value for a level ("off": false, "default": none, the other
    // levels: their own string) and the next weaker one after a rejection (a string:
    // true; a boolean: none).
    static QKValue thinkForEffort(const QString &effort);
    static QKValue weakerThink(const QKValue &think);

private:
    // Reads a status-200 answer to its end; sets result or error unless cancelled.
    void readAnswer(const QKStreamRef &s);
    // Posts fn to the main thread unless the watcher has gone by then.
    void post(std::function<void()> fn);

    QString systemText;
    QString promptText;
    std::optional<NROllama::Settings> ownSettings;
    std::mutex streamLock; // guards stream between the worker and abort()
    QKStreamRef stream;
    QKAbortSwitch opening; // breaks off the request while it waits for the status line
    QString answer;        // touched by the worker only
    bool cutOff = false;   // set by the worker before it finishes
    std::function<void()> onAnswering;
    bool begun = false;    // main thread only
    bool guardWatcher = false;
    bool retryable = false; // set by the worker before it finishes
    QPointer<QObject> watcher;
    Delta onDelta;
};
