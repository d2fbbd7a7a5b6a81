/*
 * Takes a run from its options to its exit status. exec reads the inputs and sorts their
 * paragraphs into units, one for each place in a text, and checks, one for each distinct text;
 * both refer to each other by index. The checks go to a work queue, and an event loop waits while
 * answered stores corrections or fail stops the run. output is reached only once every check has
 * its answer, so an incomplete result is not printed. The stopped flag makes late answers
 * harmless.
 */
#include "NRCheckRun.h"

#include "NRCheckReport.h"
#include "NRIxo.h"
#include "NRStore.h"
#include "NRStoreKeys.h"
#include "NRText.h"
#include "QKFiles.h"
#include "QKHTTP.h"
#include "QKJSON.h"
#include "QKWork.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {
// Messages go to standard error, which leaves standard output to the result, so that it can be
// piped or redirected.
void say(const QString &line)
{
    const QByteArray bytes = QStringLiteral("ostrel-check: %1\n").arg(line).toUtf8();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    fflush(stderr);
}

bool writeOut(const QByteArray &bytes)
{
    if (!bytes.isEmpty() && fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()))
        return false;
    // fwrite may only fill the buffer, so an error such as a full disk can first show when
    // flushing. The flush therefore counts towards success.
    return fflush(stdout) == 0;
}

// The queue lives as long as the process, like the window's checking queue: its worker
// threads are detached and must never find it gone.
QKWork *queueWith(int threads)
{
    // The thread count takes effect on the first call only; later calls get the same queue
    // whatever they pass.
    static QKWork *queue = new QKWork(threads);
    return queue;
}
}

NRCheckRun::NRCheckRun(NRCheckOptions o) : options(std::move(o)) {}

NROllama::Settings NRCheckRun::settingsFor(const NRCheckOptions &options,
                                           const NROllama::Settings &configured,
                                           const QString &envKey)
{
    // Starts from the configured settings, and a null option leaves its field alone. The order
    // below matters: the server has to be final before the keys are decided.
    NROllama::Settings s = configured;
    if (!options.server.isNull())
        s.base = NROllama::normaliseBase(options.server);
    if (!options.model.isNull())
        s.model = options.model;
    if (!options.think.isNull())
        s.effort = options.think;
    // The keyring's key was given for the configured server; another server named on the
    // command line must not receive it.
    if (s.base != configured.base)
        s.key = QString();
    // Comes after the configured key may have been dropped, so a key from the environment is used
    // with whichever server was chosen. One made of blanks counts as not set.
    if (!envKey.trimmed().isEmpty())
        s.key = envKey.trimmed();
    return s;
}

QString NRCheckRun::customInstructions()
{
    return NRStore::savedSettings(NRIxo::shared()->base()).prompt();
}

int NRCheckRun::exec()
{
    // Help and version are answered before any input is read, so neither waits on standard input.
    if (options.help) {
        writeOut(NRCheckOptions::usage().toUtf8());
        return noChanges;
    }
    if (options.version) {
        writeOut(QStringLiteral("ostrel-check %1\n").arg(QCoreApplication::applicationVersion()).toUtf8());
        return noChanges;
    }

    // Every input is read and judged before the model hears of any of them.
    const QStringList paths = options.files.isEmpty() ? QStringList{QStringLiteral("-")} : options.files;
    for (const QString &path : paths) {
        QString why;
        std::optional<NRCheckInput> in = NRCheckInput::read(path, &why);
        if (!in) {
            // With no NRCheckInput to ask for its name, the label for "-" is spelled out here. One
            // unreadable input ends the run, even when the others are fine.
            say(QStringLiteral("%1: %2").arg(path == QLatin1String("-") ? QStringLiteral("standard input") : path, why));
            return failed;
        }
        inputs.append(*in);
    }

    // Maps a paragraph's text to its place in checks. The same paragraph in two files makes two
    // units but one check, so the model is asked once and both places get the same correction.
    QHash<QString, int> checkOf;
    for (int i = 0; i < inputs.size(); ++i) {
        // fixes, skipped and unitsPerInput each gain one entry per input, so index i means the
        // same text in each of them and in inputs.
        fixes.append(QHash<qsizetype, QString>());
        skipped.append(QList<int>());
        unitsPerInput.append(0);
        const QList<NRCheckInput::Piece> &pieces = inputs.at(i).pieces();
        for (qsizetype p = 0; p < pieces.size(); ++p) {
            const NRCheckInput::Piece &piece = pieces.at(p);
            if (!piece.para.isCheckable())
                continue;
            const QString &text = piece.para.text();
            // The length is in UTF-16 code units. An overlong paragraph does not fail the run: its
            // number goes to the report and the others are still checked.
            if (text.size() > maxParagraph) {
                say(QStringLiteral("%1: paragraph %2 is longer than %3 characters; left unchecked")
                        .arg(inputs.at(i).name()).arg(piece.number).arg(maxParagraph));
                skipped[i].append(piece.number);
                continue;
            }
            Unit u;
            u.input = i;
            u.piece = p;
            // Counts only paragraphs that will be checked, unlike piece.number. If paragraph 2 of
            // 3 is too long, the third has number 3 but ordinal 2, and progress shows it as 2 of
            // 2.
            u.ordinal = ++unitsPerInput[i];
            auto known = checkOf.constFind(text);
            if (known == checkOf.constEnd()) {
                known = checkOf.insert(text, int(checks.size()));
                checks.push_back(Check{text, {}, nullptr});
            }
            u.check = known.value();
            // Links are indexes, not pointers, because both containers are still growing and may
            // move their elements.
            checks[size_t(u.check)].units.append(int(units.size()));
            units.push_back(u);
        }
    }

    // With nothing to check, such as an empty file, no server or model has to be set and the run
    // goes straight to the output.
    if (!checks.empty()) {
        const NROllama::Settings configured = NROllama::shared()->settings();
        settings = settingsFor(options, configured, qEnvironmentVariable("OLLAMA_API_KEY"));
        if (settings.base.isEmpty()) {
            say(QStringLiteral("no model server is set (Edit > Preferences, or --server)"));
            return failed;
        }
        if (settings.model.isEmpty()) {
            say(QStringLiteral("no model is chosen (Edit > Preferences, or --model)"));
            return failed;
        }
        // The trust anchors are needed for https addresses only, and have to be in place before
        // the first job connects.
        if (settings.base.startsWith(QLatin1String("https:"), Qt::CaseInsensitive)) {
            QString why;
            const QString pem = qkResourcePath(QStringLiteral("cacert"), QStringLiteral("pem"));
            if (pem.isEmpty() || !QKHTTP::setUpWithAnchors(pem, &why)) {
                say(QStringLiteral("cannot load the trust anchors for %1: %2")
                        .arg(settings.base, pem.isEmpty() ? QStringLiteral("cacert.pem is not installed") : why));
                return failed;
            }
        }

        // A single paragraph shows no progress, and neither does a run whose standard error is
        // redirected, where the control codes would only clutter a log.
        progress = !options.quiet && units.size() > 1 && isatty(STDERR_FILENO);
        const QString system = NRSystemPrompt(customInstructions());
        // The thread count is what limits how many paragraphs are checked at once.
        QKWork *queue = queueWith(options.jobs);
        for (size_t c = 0; c < checks.size(); ++c) {
            const int index = int(c);
            // The callback carries the check's index and this, so this object has to outlive the
            // jobs; drainJobs sees to that. Each job is created before the first is queued,
            // because fail aborts the job of every check and would meet a null one otherwise.
            NRChatJobRef job = NRChatJob::ask(NRAsk(checks[c].text), system, nullptr, {},
                                              [this, index](const QKJobRef &j) { answered(index, j); });
            // Has to come before the job is queued, since a worker may start it at once.
            job->useSettings(settings);
            checks[c].job = job;
        }
        // Queued in text order, so with one job at a time the paragraphs go out in order.
        for (const Check &c : checks)
            queue->add(c.job);

        showProgress();
        QEventLoop waiting;
        loop = &waiting;
        // Skips the wait if the last answer or a failure is already in, since nothing would be
        // left to end the loop.
        if (answers < int(checks.size()) && !stopped)
            waiting.exec();
        // waiting is a local object, so the pointer is cleared before drainJobs runs events that
        // could still reach answered.
        loop = nullptr;
        if (progress)
            fputs("\r\x1b[K", stderr);
        if (!drainJobs()) {
            // A worker still holds a job (a connection that does not give up); ending
            // the process normally would pull the engine away under it.
            fflush(stderr);
            // _exit runs no destructors or exit handlers and flushes no streams, which is why
            // standard error is flushed by hand just before.
            _exit(failed);
        }
        // Looked at after draining, so a failed run also lets go of its jobs before it returns.
        if (stopped)
            return failed;
    }
    return output();
}

// Changes checks, units and fixes without a lock, so it has to run on the thread that runs exec.
void NRCheckRun::answered(int index, const QKJobRef &job)
{
    // After a failure the aborted jobs may still report back; without this each could add its own
    // error message after the first.
    if (stopped)
        return;
    Check &check = checks[size_t(index)];
    const auto *chat = dynamic_cast<const NRChatJob *>(job.get());
    if (chat && chat->wasCutOff()) {
        // A cut-off answer would put half a paragraph in place of the whole one.
        const Unit &u = units[size_t(check.units.first())];
        fail(QStringLiteral("%1: paragraph %2: the answer was cut off at the model's length limit; "
                            "nothing is changed")
                 .arg(inputs.at(u.input).name())
                 .arg(inputs.at(u.input).pieces().at(u.piece).number));
        return;
    }
    if (!job->error().isEmpty()) {
        fail(QStringLiteral("model server %1: %2").arg(settings.base, job->error()));
        return;
    }
    // The pointer form of any_cast gives null instead of throwing when the result is not a
    // QString, so that case ends in the same message as an empty answer.
    const QString *raw = std::any_cast<QString>(&job->result());
    const QString clean = raw ? NRTidy(check.text, *raw) : QString();
    if (clean.isNull()) {
        // Several units may share the failed check; the message names the first of them in text
        // order.
        const Unit &u = units[size_t(check.units.first())];
        fail(QStringLiteral("%1: paragraph %2: the model returned an empty answer")
                 .arg(inputs.at(u.input).name())
                 .arg(inputs.at(u.input).pieces().at(u.piece).number));
        return;
    }
    // Gives the one answer to each place that holds this text. The key is the piece's index, not
    // its paragraph number, as NRCheckReport expects.
    for (int u : check.units) {
        units[size_t(u)].done = true;
        fixes[units[size_t(u)].input].insert(units[size_t(u)].piece, clean);
    }
    // Counts checks, not units: five paragraphs of which two are equal are finished after four
    // answers.
    ++answers;
    showProgress();
    if (answers == int(checks.size()) && loop)
        loop->quit();
}

void NRCheckRun::fail(const QString &message)
{
    // Set before the jobs are aborted, so that a callback caused by the abort returns at once.
    stopped = true;
    if (progress)
        fputs("\r\x1b[K", stderr);
    // Turned off once the line is wiped, so that nothing draws progress again after the message.
    progress = false;
    say(message);
    for (const Check &c : checks)
        c.job->abort();
    if (loop)
        loop->quit();
}

void NRCheckRun::showProgress()
{
    if (!progress)
        return;
    // The first paragraph in text order still waiting: with one job at a time, the one
    // being checked.
    for (const Unit &u : units) {
        // With several jobs, later paragraphs may finish first; the line then stays on the
        // earliest one still open.
        if (u.done)
            continue;
        const QString line = QStringLiteral("%1: paragraph %2 of %3")
                                 .arg(inputs.at(u.input).name())
                                 .arg(u.ordinal)
                                 .arg(unitsPerInput.at(u.input));
        if (line != progressShown) {
            progressShown = line;
            // The carriage return goes back to the start of the line and the code at the end
            // erases what a longer earlier line left behind. Without a line feed, the next update
            // overwrites this one.
            const QByteArray bytes = (QStringLiteral("\rostrel-check: ") + line + QStringLiteral("\x1b[K")).toUtf8();
            fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
            fflush(stderr);
        }
        return;
    }
}

bool NRCheckRun::drainJobs()
{
    std::vector<std::weak_ptr<NRChatJob>> held;
    for (Check &c : checks) {
        held.push_back(c.job);
        // The check's own reference has to go first, or the weak pointer could not expire. After
        // that it expires as soon as the queue and its workers have let go.
        c.job.reset();
    }
    auto released = [&] {
        for (const auto &w : held)
            if (!w.expired())
                return false;
        return true;
    };
    // Aborted checks return at once; one still connecting to a server that does not
    // answer would hold the run for the connection's whole time-out, which is not worth
    // waiting for once the run has failed.
    if (released())
        return true;
    QDeadlineTimer deadline(5000);
    // An event loop, unlike a sleep, keeps delivering events queued for this thread during the
    // wait. The timer looks every 20 ms and gives up after 5 seconds.
    QEventLoop waiting;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &waiting, [&] {
        if (released() || deadline.hasExpired())
            waiting.quit();
    });
    tick.start(20);
    waiting.exec();
    // Asked again because the loop also ends at the deadline; false then tells exec that a job is
    // still held.
    return released();
}

int NRCheckRun::output()
{
    QList<NRCheckReport> reports;
    bool changes = false;
    for (int i = 0; i < inputs.size(); ++i) {
        reports.append(NRCheckReport(inputs.at(i), fixes.at(i), skipped.at(i)));
        changes = changes || reports.last().hasChanges();
    }
    const int status = changes ? changesFound : noChanges;

    if (options.output == NRCheckOptions::Output::Write) {
        // Every file is looked at again before any is replaced: one that changed while it
        // was being checked would lose the new edits.
        QList<QString> targets;
        // targets runs parallel to reports, so a text without changes still adds an entry, left
        // empty, to keep the indexes in line.
        for (const NRCheckReport &r : reports) {
            QString target;
            if (r.hasChanges()) {
                const QString path = r.input().path();
                const QString real = QFileInfo(path).canonicalFilePath(); // a link's file, not the link
                // canonicalFilePath is empty when the file no longer exists. Falling back to the
                // given path lets the read below fail and report the reason.
                target = real.isEmpty() ? path : real;
                QByteArray now;
                QString why;
                if (!qkReadFile(target, &now, &why)) {
                    say(QStringLiteral("%1: cannot read it again: %2; nothing written").arg(path, why));
                    return failed;
                }
                // Compares the raw bytes, byte-order mark included, so any edit counts, even one
                // that only alters line ends.
                if (now != r.input().bytes()) {
                    say(QStringLiteral("%1: changed while it was being checked; nothing written").arg(path));
                    return failed;
                }
            }
            targets.append(target);
        }
        for (int i = 0; i < reports.size(); ++i) {
            // A file without changes is not rewritten, so its modification time stays as it was.
            if (targets.at(i).isEmpty())
                continue;
            QString why;
            if (!qkWriteFileAtomically(targets.at(i), reports.at(i).corrected(), &why)) {
                say(QStringLiteral("%1: %2; the file is as it was").arg(reports.at(i).input().path(), why));
                return failed;
            }
        }
        return status;
    }

    QByteArray out;
    if (options.output == NRCheckOptions::Output::Json) {
        QKArrayRef files = QKArray::make();
        // Each input gets an entry, with an empty list of changes if nothing was found, so a
        // reader can match entries to the files it named.
        for (const NRCheckReport &r : reports)
            files->append(QKValue(r.json()));
        QKDictRef doc = QKDict::make();
        doc->set(QStringLiteral("files"), QKValue(files));
        out = QKJSON::dataWithObject(QKValue(doc)) + '\n';
    } else {
        const char *noColor = getenv("NO_COLOR");
        const bool colour = options.output == NRCheckOptions::Output::Marked
            && isatty(STDOUT_FILENO) && !(noColor && *noColor);
        for (int i = 0; i < reports.size(); ++i) {
            const NRCheckReport &r = reports.at(i);
            // Several files get a heading each, as head(1) gives them.
            if (reports.size() > 1) {
                // Leaves one blank line before the next heading: a text that ends in a line feed
                // needs one more, any other needs two.
                if (i > 0)
                    out += out.endsWith('\n') ? "\n" : "\n\n";
                out += "==> " + r.input().name().toUtf8() + " <==\n";
            }
            out += options.output == NRCheckOptions::Output::Corrected ? r.corrected() : r.marked(colour);
        }
    }
    // A failed or short write turns the status into failed, even when changes were found, so a
    // caller does not take a truncated result for a full one.
    if (!writeOut(out)) {
        say(QStringLiteral("cannot write the output"));
        return failed;
    }
    return status;
}
