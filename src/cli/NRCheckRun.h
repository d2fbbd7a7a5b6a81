#pragma once
// One run of ostrel-check: reads every input, sends each checkable paragraph to the model
// server with the window's prompts (several at once with --jobs), tidies the answers, and
// prints, or writes, the result in input order. Nothing is printed or written until every
// paragraph has its answer; the first error stops the run.
#include "NRCheckInput.h"
#include "NRCheckOptions.h"
#include "NRChatJob.h"
#include "NROllama.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

class QEventLoop;

class NRCheckRun {
public:
    // The exit statuses.
    static constexpr int noChanges = 0;
    static constexpr int changesFound = 1;
    static constexpr int failed = 2;

    // The longest paragraph that is checked, in UTF-16 code units, as in the window.
    static constexpr qsizetype maxParagraph = NRMaxParagraph;

    explicit NRCheckRun(NRCheckOptions options);

    // Runs the check on the main thread of a QCoreApplication and answers the exit status.
    // Errors and warnings go to standard error as "ostrel-check: …" lines.
    int exec();

    // The settings in force: the desktop program's (configured, with its keychain key),
    // overridden by the options. envKey (OLLAMA_API_KEY) is the key when not empty; the
    // keychain key is sent only to the configured address, never to a --server elsewhere.
    static NROllama::Settings settingsFor(const NRCheckOptions &options,
                                          const NROllama::Settings &configured,
                                          const QString &envKey);

    // The author's custom instructions as the window has them in the current mode's
    // local settings file ("config.json" of the local folder, or the copy kept of the desk
    // daemon's); empty when there are none or the file cannot be read.
    static QString customInstructions();

private:
    // One checkable paragraph of one input.
    struct Unit {
        int input = 0;
        qsizetype piece = 0;
        int check = 0;     // index in checks
        int ordinal = 0;   // 1, 2, … among its input's units
        bool done = false;
    };
    // One distinct paragraph text sent to the model (equal paragraphs are sent once).
    struct Check {
        QString text;
        QList<int> units;
        NRChatJobRef job;
    };

    void answered(int check, const QKJobRef &job);
    void fail(const QString &message);
    void showProgress();
    // Drops the run's jobs and waits (for a bounded time) until the workers let go of
    // them, so none is still running when the process ends.
    bool drainJobs();
    int output();

    NRCheckOptions options;
    NROllama::Settings settings;
    QList<NRCheckInput> inputs;
    QList<QHash<qsizetype, QString>> fixes;   // per input: piece index -> correction
    QList<QList<int>> skipped;                // per input: numbers of paragraphs too long
    QList<int> unitsPerInput;
    std::vector<Unit> units;
    std::vector<Check> checks;
    int answers = 0;
    bool stopped = false;
    bool progress = false;
    QString progressShown;
    QEventLoop *loop = nullptr;
};
