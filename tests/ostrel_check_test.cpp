// ostrel-check driven as a user drives it: the real binary as a child process, its own
// home and settings folders, the scripted model server on a free loopback port, a real
// keyring (in the private session of the wrapper) and a pseudo-terminal where a terminal
// matters.
#include "Keychain.h"
#include "NRCheckInput.h"
#include "NRCheckReport.h"
#include "NROllama.h"
#include "NRText.h"
#include "QKJSON.h"
#include "model_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the built checker against a scripted model server and compares its exit status, its output
// and the requests the server received. A test scripts the answers with control(), writes inputs
// with file(), adds the server and model with on(), and gets a Result from run() or, on a
// pseudo-terminal, from runOnTerminal(). The server keeps its script and its requests from one run
// to the next, so tests that count requests call reset() first, then control(). Status 0 means
// nothing to correct, 1 that there were changes, 2 a failure. The last tests call the input and
// report classes directly.
const QString model = QStringLiteral("llama3.2:3b");

// The fixture every output form is shown on: CR LF line ends, a tab, an emoji before a
// fault (positions count UTF-16 code units), and a paragraph with nothing to correct.
const QByteArray fixture = "Teh start.\r\nSecond line \xF0\x9F\x98\x80 has recieve.\r\n\r\n"
                           "\tIndented teh paragraph.\n\nAll fine here.\n";
// Pairs of a word and its replacement, which the server applies to the passage it is sent. They
// distinguish case, hence one pair for "Teh" and one for "teh".
const QByteArray fixtureFixes = R"({"fixes": [["Teh", "The"], ["teh", "the"], ["recieve", "receive"]]})";

// The status stays -1 unless the program ended by itself: not started, timed out or killed by a
// signal all read as -1, which no test expects.
struct Result {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

QString checker() { return QStringLiteral(OSTREL_BINARY_DIR "/src/ostrel-check"); }

// Gives a null string when the file cannot be opened. The text is decoded as UTF-8, so comparing
// bytes by way of toUtf8() holds for files of valid UTF-8, as they are here.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class OstrelCheckTest : public ModelServerSuite<> {
protected:
    void SetUp() override
    {
        ModelServerSuite::SetUp();
        ASSERT_TRUE(home.isValid());
    }

    // The environment of one run: a home of its own, so the desktop settings it reads are
    // the ones a test wrote.
    QProcessEnvironment environment(const QMap<QString, QString> &extra) const
    {
        // Starts from the inherited environment, so the session that holds the keyring stays
        // reachable.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A key or a colour setting of whoever runs the tests would change the results, so both
        // are taken out here.
        env.remove(QStringLiteral("OLLAMA_API_KEY"));
        env.remove(QStringLiteral("NO_COLOR"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        // Applied last, so a test can put back a variable removed above, as the API key test does.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    Result run(const QStringList &args, const QByteArray &input = QByteArray(),
               const QMap<QString, QString> &extra = {}) const
    {
        QProcess p;
        p.setProcessEnvironment(environment(extra));
        // Relative names such as nowhere.txt are looked up in the test's own folder.
        p.setWorkingDirectory(home.path());
        p.start(checker(), args);
        Result r;
        if (!p.waitForStarted(10000))
            return r;
        p.write(input);
        // The child sees the end of its standard input here. Without it, a run that reads standard
        // input would wait until the time limit.
        p.closeWriteChannel();
        if (!p.waitForFinished(60000)) {
            // The second wait collects the killed process before QProcess is destroyed. The Result
            // returned still has status -1.
            p.kill();
            p.waitForFinished(5000);
            return r;
        }
        // exitCode() means something only after a normal exit, so a crash is turned into -1.
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }

    // The scripted server and the model, given on the command line.
    QStringList on(QStringList args) const
    {
        // The server and model come first and the test's own arguments after them, so file names
        // stay at the end.
        return QStringList{QStringLiteral("--server"), server->url(), QStringLiteral("--model"), model} + args;
    }

    QString file(const QString &name, const QByteArray &bytes) const
    {
        // Opening for writing empties an existing file, so a test can use the same name again. The
        // QFile closes on return, which puts the bytes on disk before a child is started.
        const QString path = home.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // The desktop program's settings, as its preferences leave them.
    void desktopSettings(const QString &url, const QString &effort, const QString &prompt) const
    {
        // The settings are spread over two places: server, model and effort in an INI file below
        // the config folder, the custom prompt in a JSON file below the data folder. Both folders
        // are those that environment() names, so the child finds them.
        QDir().mkpath(home.filePath(QStringLiteral("config/Ostrel")));
        QFile conf(home.filePath(QStringLiteral("config/Ostrel/Ostrel Scrivet.conf")));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        // The three values are filled in by one arg() call, so a percent sign in an address is not
        // taken for a place marker.
        conf.write(QStringLiteral("[General]\nOllamaURL=%1\nOllamaModel=%2\nOllamaEffort=%3\n")
                       .arg(url, model, effort).toUtf8());
        QDir().mkpath(home.filePath(QStringLiteral("data/Ostrel Scrivet/local")));
        QFile config(home.filePath(QStringLiteral("data/Ostrel Scrivet/local/config.json")));
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        QKDictRef doc = QKDict::make();
        doc->set(QStringLiteral("prompt"), prompt);
        doc->set(QStringLiteral("marks"), QKValue(true));
        config.write(QKJSON::dataWithObject(QKValue(doc)));
    }

    // The user messages of the chats the server received, in arrival order.
    static QStringList passages()
    {
        // The passage is the last message of a chat, after the system prompt. Bodies that are not
        // a JSON object, or that have no messages, are left out, so a missing passage shows up as
        // a shorter list.
        QStringList out;
        for (const ModelRequest &r : server->requests()) {
            const QKDictRef body = QKJSON::parse(r.body, nullptr).dict();
            const QKArrayRef messages = body ? body->qkArray(QStringLiteral("messages")) : nullptr;
            if (messages && messages->size() > 0)
                out.append(messages->at(messages->size() - 1).dict()->qkString(QStringLiteral("content")));
        }
        return out;
    }

    static QKDictRef lastBody()
    {
        // Null when nothing has arrived or the last body is not a JSON object; callers that are
        // not sure of a request check it first.
        const QList<ModelRequest> all = server->requests();
        return all.isEmpty() ? nullptr : QKJSON::parse(all.last().body, nullptr).dict();
    }

    QTemporaryDir home;
};

TEST_F(OstrelCheckTest, OutputFormsKeepEveryByteOutsideTheCorrections)
{
    // Scripted once for three runs with no reset between them. The requests pile up, which is why
    // just the first three passages are compared further down.
    ASSERT_TRUE(server->control(fixtureFixes));
    const QString path = file(QStringLiteral("draft.txt"), fixture);

    const struct {
        const char *name;
        QStringList args;
        QByteArray out;
    } cases[] = {
        {"marked", {},
         "[-Teh-]{+The+} start.\r\nSecond line \xF0\x9F\x98\x80 has [-recieve-]{+receive+}.\r\n\r\n"
         "\tIndented [-teh-]{+the+} paragraph.\n\nAll fine here.\n"},
        {"corrected", {QStringLiteral("--corrected")},
         "The start.\r\nSecond line \xF0\x9F\x98\x80 has receive.\r\n\r\n"
         "\tIndented the paragraph.\n\nAll fine here.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The path goes last, after the option under test. Both forms exit with 1, since the
        // status tells that there were changes, not how they are printed.
        const Result r = run(on(c.args + QStringList{path}));
        EXPECT_EQ(r.status, 1) << r.err.constData();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, QByteArray());
    }

    // Paragraphs go out as the window sends them: CR LF read as a line end, the leading
    // tab kept, the correct paragraph asked about too, and the copy editor's instruction.
    EXPECT_EQ(passages().mid(0, 3),
              (QStringList{NRAsk(QStringLiteral("Teh start.\nSecond line \U0001F600 has recieve.")),
                           NRAsk(QStringLiteral("\tIndented teh paragraph.")),
                           NRAsk(QStringLiteral("All fine here.\n"))}));
    // Message 0 is the system prompt. A null string gives the built-in instruction alone, as this
    // home holds no settings.
    const QKArrayRef messages = lastBody()->qkArray(QStringLiteral("messages"));
    EXPECT_EQ(messages->at(0).dict()->qkString(QStringLiteral("content")), NRSystemPrompt(QString()));

    const Result r = run(on({QStringLiteral("--json"), path}));
    EXPECT_EQ(r.status, 1) << r.err.constData();
    const QKDictRef doc = QKJSON::parse(r.out, nullptr).dict();
    ASSERT_TRUE(doc) << r.out.constData();
    const QKArrayRef files = doc->qkArray(QStringLiteral("files"));
    ASSERT_TRUE(files && files->size() == 1);
    EXPECT_EQ(files->at(0).dict()->qkString(QStringLiteral("file")), path);
    const QKArrayRef changes = files->at(0).dict()->qkArray(QStringLiteral("changes"));
    ASSERT_TRUE(changes);
    const struct {
        int paragraph, offset, length, line, column;
        const char *removed, *added;
    } want[] = {
        {1, 0, 3, 1, 1, "Teh", "The"},
        // After "Teh start.\r\n" (12 units), "Second line " (12), the emoji (2), " has " (5).
        {1, 31, 7, 2, 20, "recieve", "receive"},
        {2, 53, 3, 4, 11, "teh", "the"},
    };
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(changes->size(), std::size(want)) << r.out.constData();
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const QKDict *c = changes->at(qsizetype(i)).dictPtr();
        EXPECT_EQ(c->qkLong(QStringLiteral("paragraph")), want[i].paragraph);
        EXPECT_EQ(c->qkLong(QStringLiteral("offset")), want[i].offset);
        EXPECT_EQ(c->qkLong(QStringLiteral("length")), want[i].length);
        EXPECT_EQ(c->qkLong(QStringLiteral("line")), want[i].line);
        EXPECT_EQ(c->qkLong(QStringLiteral("column")), want[i].column);
        EXPECT_EQ(c->qkString(QStringLiteral("removed")), QString::fromUtf8(want[i].removed));
        EXPECT_EQ(c->qkString(QStringLiteral("added")), QString::fromUtf8(want[i].added));
    }
}

TEST_F(OstrelCheckTest, ExitStatusesAndOneLineErrors)
{
    const QString good = file(QStringLiteral("good.txt"), "All fine.\n\nStill fine.\n");
    const QString faulty = file(QStringLiteral("faulty.txt"), "Teh end.\n");
    const QString latin1 = file(QStringLiteral("latin1.txt"), "Caf\xE9 au lait.\n");
    // The length is given because the bytes contain NULs, at which a plain C string would end.
    const QString binary = file(QStringLiteral("picture.png"), QByteArray("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
    const QString blank = file(QStringLiteral("blank.txt"), "\n \n\t\n");

    // A wrong option or an unreadable file is reported before the first request: with a good file
    // ahead of the Latin-1 one, the count is still 0. An answer cut off at the length limit is not
    // asked for again, so its count is 1. The two good paragraphs and the faulty one make 3.
    const struct {
        const char *name;
        QByteArray scenario;
        QStringList args;
        int status;
        const char *err; // a part of the one line on standard error; "" for none
        int requests;    // chats the server must have seen; -1: any
    } cases[] = {
        {"nothing to correct", fixtureFixes, on({good}), 0, "", 2},
        {"nothing to check sends nothing", "{}", on({blank}), 0, "", 0},
        {"changes", fixtureFixes, on({faulty}), 1, "", 1},
        {"changes in the second file", fixtureFixes, on({good, faulty}), 1, "", 3},
        {"not UTF-8", fixtureFixes, on({good, latin1}), 2, "latin1.txt: not UTF-8 text (invalid byte at offset 3)", 0},
        {"binary", fixtureFixes, on({binary}), 2, "picture.png: binary file", 0},
        {"missing file", fixtureFixes, on({QStringLiteral("nowhere.txt")}), 2, "nowhere.txt: cannot read", 0},
        {"unknown model", fixtureFixes, {QStringLiteral("--server"), server->url(), QStringLiteral("--model"), QStringLiteral("nosuch"), faulty},
         2, "model server http://127.0.0.1:", -1},
        {"server error", R"({"end": "error", "error_text": "out of memory"})", on({faulty}), 2, ": out of memory", -1},
        {"answer breaks off", R"({"end": "break"})", on({faulty}), 2, "The model stopped mid-answer", -1},
        {"empty answer", R"({"pieces": ["  ", "\n"]})", on({faulty}), 2, "faulty.txt: paragraph 1: the model returned an empty answer", -1},
        {"answer cut off", R"({"pieces": ["The"], "done_reason": "length"})", on({QStringLiteral("--corrected"), faulty}), 2,
         "faulty.txt: paragraph 1: the answer was cut off at the model's length limit; nothing is changed", 1},
        {"answer cut off, writing", R"({"pieces": ["The"], "done_reason": "length"})", on({QStringLiteral("--write"), faulty}), 2,
         "faulty.txt: paragraph 1: the answer was cut off at the model's length limit; nothing is changed", 1},
        {"no server anywhere", "{}", {QStringLiteral("--model"), model, faulty}, 2, "no model server is set", 0},
        {"unknown option", "{}", on({QStringLiteral("--colour"), faulty}), 2, "unknown option --colour", 0},
        {"bad level", "{}", on({QStringLiteral("--think=huge"), faulty}), 2, "--think takes max, high", 0},
        {"two output forms", "{}", on({QStringLiteral("--json"), QStringLiteral("--corrected"), faulty}), 2, "choose one of", 0},
        {"writing standard input", "{}", on({QStringLiteral("--write")}), 2, "cannot replace standard input", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the requests of the previous case, without which the counts below would add up.
        // The script is set after it.
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(c.scenario));
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err.constData();
        // Looks at the first character: an empty string means that standard error must be empty
        // too.
        if (*c.err) {
            EXPECT_TRUE(r.err.startsWith("ostrel-check: ")) << r.err.constData();
            EXPECT_TRUE(r.err.contains(c.err)) << r.err.constData();
            EXPECT_EQ(r.err.count('\n'), 1) << r.err.constData();
            EXPECT_EQ(r.out, QByteArray()) << "an error prints nothing";
        } else {
            EXPECT_EQ(r.err, QByteArray());
        }
        if (c.requests >= 0) {
            EXPECT_EQ(server->requests().size(), c.requests);
        }
    }
    // Read after all the cases, including the one with --write whose answer was cut off.
    QFile written(faulty);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("Teh end.\n")) << "a failed run writes nothing";

    const Result help = run({QStringLiteral("--help")});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: ostrel-check [OPTION]... [FILE]...\n")) << help.out.constData();
    EXPECT_TRUE(help.out.contains("OLLAMA_API_KEY"));
}

TEST_F(OstrelCheckTest, DesktopSettingsAndTheirOverrides)
{
    ASSERT_TRUE(server->control(fixtureFixes));
    // The effort "off" has to reach the server as the boolean false, and the spaces and line end
    // around the prompt have to be gone by then.
    desktopSettings(server->url(), QStringLiteral("off"), QStringLiteral("  Use British spelling.\n"));
    const QString faulty = file(QStringLiteral("faulty.txt"), "Teh end.\n");

    // A model or level on the command line replaces that one setting. The rest, among them the
    // custom prompt, still come from the files. "default" leaves the think field out altogether,
    // which is not the same as false.
    const struct {
        const char *name;
        QStringList args;
        QString model;
        QKValue think; // none: no "think" field
    } cases[] = {
        {"as the window has them", {faulty}, model, QKValue(false)},
        {"another model and level", {QStringLiteral("--model"), QStringLiteral("qwen3:8b"), QStringLiteral("--think"), QStringLiteral("high"), faulty},
         QStringLiteral("qwen3:8b"), QKValue(QStringLiteral("high"))},
        {"the model's own level", {QStringLiteral("--think=default"), faulty}, model, QKValue()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(fixtureFixes));
        // Run without on(), so the server's address can come just from the settings file.
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.err.constData();
        EXPECT_EQ(r.out, "[-Teh-]{+The+} end.\n");
        const QKDictRef body = lastBody();
        ASSERT_TRUE(body);
        EXPECT_EQ(body->qkString(QStringLiteral("model")), c.model);
        EXPECT_EQ(body->value(QStringLiteral("think")), c.think);
        // The custom instructions travel with the window's settings, trimmed.
        EXPECT_EQ(body->qkArray(QStringLiteral("messages"))->at(0).dict()->qkString(QStringLiteral("content")),
                  NRSystemPrompt(QStringLiteral("Use British spelling.")));
    }

    // A server given on the command line wins over the one of the settings.
    desktopSettings(QStringLiteral("http://127.0.0.1:1"), QStringLiteral("off"), QString());
    // The settings now name a port where no server is expected, so success here shows that the
    // command line was used.
    const Result r = run({QStringLiteral("--server"), server->url(), faulty});
    EXPECT_EQ(r.status, 1) << r.err.constData();
    // The counterpart: the same settings without --server must fail, or the run before would prove
    // nothing.
    const Result away = run({faulty});
    EXPECT_EQ(away.status, 2);
    EXPECT_TRUE(away.err.contains("model server http://127.0.0.1:1: cannot connect")) << away.err.constData();
}

TEST_F(OstrelCheckTest, TheApiKeyGoesOnlyWhereItBelongs)
{
    const QString faulty = file(QStringLiteral("faulty.txt"), "Teh end.\n");
    // With a key in its script the server turns away requests that do not carry it, so success
    // shows that the key was sent.
    ASSERT_TRUE(server->control(R"({"key": "sesame", "fixes": [["Teh", "The"]]})"));
    desktopSettings(server->url(), QStringLiteral("default"), QString());

    // From the environment, for machines without a keyring.
    Result r = run({faulty}, QByteArray(), {{QStringLiteral("OLLAMA_API_KEY"), QStringLiteral("sesame")}});
    EXPECT_EQ(r.status, 1) << r.err.constData();
    EXPECT_EQ(server->requests().last().headers.value(QStringLiteral("authorization")), QStringLiteral("Bearer sesame"));

    // Leaves the test at this point; the part that takes the key from the environment has already
    // run.
    if (qEnvironmentVariableIsEmpty("OSTREL_TEST_KEYRING"))
        GTEST_SKIP() << "no keyring: " << qgetenv("OSTREL_KEYRING_UNAVAILABLE").constData();
    // environment() has removed OLLAMA_API_KEY, so the next run can get the key from nowhere but
    // the keyring.
    Keychain::store(NROllama::keychainService, NROllama::keychainAccount, QStringLiteral("sesame"));
    r = run({faulty});
    EXPECT_EQ(r.status, 1) << r.err.constData();
    EXPECT_EQ(server->requests().last().headers.value(QStringLiteral("authorization")), QStringLiteral("Bearer sesame"));

    // The same server under another address (a path in front of the API) is another
    // server as far as the key is concerned: the keyring's key stays home.
    r = run({QStringLiteral("--server"), server->url() + QStringLiteral("/elsewhere"), faulty});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.contains("the server wants an API key")) << r.err.constData();
    // The refusal alone could also come from a wrong key, so the missing header is checked as
    // well.
    EXPECT_FALSE(server->requests().last().headers.contains(QStringLiteral("authorization")));
    // The keyring outlives this test's home folder, so the entry has to be taken out again by
    // hand.
    Keychain::remove(NROllama::keychainService, NROllama::keychainAccount);
}

TEST_F(OstrelCheckTest, StandardInput)
{
    ASSERT_TRUE(server->control(fixtureFixes));
    // No file name at all and a single dash both stand for standard input.
    for (const QStringList &args : {QStringList{}, QStringList{QStringLiteral("-")}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Result r = run(on(QStringList{QStringLiteral("--corrected")} + args), fixture);
        EXPECT_EQ(r.status, 1) << r.err.constData();
        EXPECT_EQ(r.out, "The start.\r\nSecond line \xF0\x9F\x98\x80 has receive.\r\n\r\n"
                         "\tIndented the paragraph.\n\nAll fine here.\n");
    }
    // "ok" and two line ends are four bytes, so the bad sequence starts at offset 4. The report
    // counts bytes from the start of the input, not from the paragraph.
    const Result bad = run(on({}), "ok\n\n\xC0\xAF overlong\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.err.contains("standard input: not UTF-8 text (invalid byte at offset 4)")) << bad.err.constData();
}

TEST_F(OstrelCheckTest, WriteReplacesFilesOrLeavesThemAlone)
{
    const QString faulty = file(QStringLiteral("faulty.txt"), fixture);
    const QString good = file(QStringLiteral("good.txt"), "All fine here.\n");
    // A mode unlike the usual one for new files, so that a replacement which did not carry it over
    // would show.
    ASSERT_EQ(chmod(QFile::encodeName(faulty).constData(), 0640), 0);
    const QByteArray goodBefore = "All fine here.\n";

    // A server that fails, in several ways: the file keeps every byte, and no temporary
    // file is left beside it.
    for (const QByteArray &scenario : {QByteArray(R"({"end": "break", "fixes": [["teh", "the"]]})"),
                                       QByteArray(R"({"end": "error", "fixes": [["teh", "the"]]})"),
                                       QByteArray(R"({"override": {"/api/chat": {"status": 500, "body": "boom"}}})")}) {
        SCOPED_TRACE(scenario.constData());
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(scenario));
        // The correct file goes first, so the run has already dealt with one file when the other
        // fails.
        const Result r = run(on({QStringLiteral("--write"), good, faulty}));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(readAll(faulty).toUtf8(), fixture);
        // Hidden files are listed too, as a temporary file may well have a name with a leading
        // dot. The two are the inputs; folders are not counted.
        EXPECT_EQ(QDir(home.path()).entryList(QDir::Files | QDir::Hidden).size(), 2)
            << QDir(home.path()).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();
    }

    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->control(fixtureFixes));
    const QFileInfo goodInfo(good);
    const Result r = run(on({QStringLiteral("--write"), good, faulty}));
    EXPECT_EQ(r.status, 1) << r.err.constData();
    EXPECT_EQ(r.out, QByteArray());
    EXPECT_EQ(readAll(faulty).toUtf8(), "The start.\r\nSecond line \xF0\x9F\x98\x80 has receive.\r\n\r\n"
                                        "\tIndented the paragraph.\n\nAll fine here.\n");
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(faulty).constData(), &st), 0);
    // The mask takes off the bits for the file type and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A file with nothing to correct is not touched at all.
    EXPECT_EQ(readAll(good).toUtf8(), goodBefore);
    EXPECT_EQ(QFileInfo(good).lastModified(), goodInfo.lastModified());
    EXPECT_EQ(QDir(home.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);

    // Corrected once, the file now checks clean.
    const Result again = run(on({QStringLiteral("--write"), faulty}));
    EXPECT_EQ(again.status, 0) << again.err.constData();

    // Edits made while the file was being checked are not overwritten.
    const QString busy = file(QStringLiteral("busy.txt"), "Teh draft.\n");
    ASSERT_TRUE(server->reset());
    ASSERT_TRUE(server->control(R"({"fixes": [["Teh", "The"]], "slow": {"draft": 3}})"));
    // Started by hand because run() returns just after the child has ended, and the file has to
    // change while it is running.
    QProcess p;
    p.setProcessEnvironment(environment({}));
    p.start(checker(), on({QStringLiteral("--write"), busy}));
    // Once the request has arrived, the checker must have read the file. Its answer is held back,
    // which leaves time to rewrite the file before the result is written.
    ASSERT_TRUE(pumpUntil([] { return server->requests().size() == 1; }, 30.0));
    file(QStringLiteral("busy.txt"), "Teh draft, edited meanwhile.\n");
    ASSERT_TRUE(p.waitForFinished(60000));
    // Counts as a failure and not as changes found, since the correction could not be stored.
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains("busy.txt: changed while it was being checked; nothing written"));
    EXPECT_EQ(readAll(busy), QStringLiteral("Teh draft, edited meanwhile.\n"));

    // Through a link, the file it points to is corrected and the link stays a link.
    ASSERT_TRUE(server->control(R"({"slow": {}})"));
    // The script just before this empties the delays and leaves the replacement pairs in force, so
    // "Teh" is still corrected here.
    const QString target = file(QStringLiteral("target.txt"), "Teh link.\n");
    const QString link = home.filePath(QStringLiteral("link.txt"));
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_EQ(run(on({QStringLiteral("--write"), link})).status, 1);
    // Replacing the link itself with a new file would give the right text under this name, but
    // leave the target uncorrected.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readAll(target), QStringLiteral("The link.\n"));
}

TEST_F(OstrelCheckTest, SeveralAtOnceGiveTheSameOutput)
{
    // The first paragraph's answer comes last, so with four at once the answers arrive
    // out of order; equal paragraphs are asked about once. The first four each take a
    // while, so four at once are seen at once even on a slow, busy machine.
    QByteArray text;
    // Odd paragraphs have the fault and even ones do not, so an answer put in the wrong place
    // changes the output.
    for (int i = 1; i <= 9; ++i)
        text += QByteArray("Paragraph ") + QByteArray::number(i) + (i % 2 ? " has teh fault." : " is fine.") + "\n\n";
    // The tenth paragraph repeats the second, which leaves nine different ones to ask about. It
    // has no line end after it, as the last paragraph of a file may not.
    text += "Paragraph 2 is fine.";
    const QString path = file(QStringLiteral("many.txt"), text);

    QByteArray outputs[2];
    int mostAtOnce[2] = {0, 0};
    const char *jobs[2] = {"1", "4"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(R"({"fixes": [["teh", "the"]], "slow": {"Paragraph 1 ": 1.0, "Paragraph 2 ": 0.5, "Paragraph 3 ": 0.5, "Paragraph 4 ": 0.5}})"));
        const Result r = run(on({QStringLiteral("--jobs"), QString::fromLatin1(jobs[i]), path}));
        EXPECT_EQ(r.status, 1) << r.err.constData();
        outputs[i] = r.out;
        // The most chats the server saw open at the same moment during this run; reset() starts
        // the count again for the next one.
        mostAtOnce[i] = server->maxActive();
        EXPECT_EQ(server->requests().size(), 9);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_TRUE(outputs[0].startsWith("Paragraph 1 has [-teh-]{+the+} fault.\n\nParagraph 2 is fine.\n\n"))
        << outputs[0].constData();
    // The server counts a chat until its handler returns, a moment after the client has the
    // whole answer and may already have sent the next one: one at a time can read as two.
    EXPECT_LE(mostAtOnce[0], 2);
    // Three are enough as proof of working in parallel. Asking for exactly four would depend on
    // how the machine schedules the requests.
    EXPECT_GT(mostAtOnce[1], 2);
}

TEST_F(OstrelCheckTest, LongParagraphsAreSkippedWithAWarning)
{
    ASSERT_TRUE(server->control(R"({"fixes": [["teh", "the"]]})"));
    // Words of five letters and a space: 20,000 and 20,001 code units.
    const QByteArray atLimit = QByteArray("abcde ").repeated(3333) + "ab";
    // One character past the limit, so the two cases lie on either side of it: 3333 × 6 + 2 =
    // 20,000, and then 20,001.
    const QByteArray overLimit = atLimit + "c";
    const struct {
        const char *name;
        QByteArray paragraph;
        int requests;
        const char *err;
    } cases[] = {
        {"at the limit", atLimit, 2, ""},
        {"over the limit", overLimit, 1, "long.txt: paragraph 1 is longer than 20000 characters; left unchecked\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the arithmetic above: a slip in building the text would move both cases to the
        // same side of the limit without a sign.
        ASSERT_EQ(c.paragraph.size(), qsizetype(strcmp(c.name, "at the limit") == 0 ? 20000 : 20001));
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(R"({"fixes": [["teh", "the"]]})"));
        const QString path = file(QStringLiteral("long.txt"), c.paragraph + "\n\nTeh end, teh.\n");
        const Result r = run(on({QStringLiteral("--json"), path}));
        // Status 1 in both cases: a skipped paragraph brings a warning but does not turn the run
        // into a failure, and the second paragraph is still checked.
        EXPECT_EQ(r.status, 1) << r.err.constData();
        EXPECT_EQ(r.err.isEmpty(), !*c.err) << r.err.constData();
        // An empty expected text is contained in anything, so for the first case the check on
        // isEmpty() before it is the one that counts.
        EXPECT_TRUE(r.err.contains(c.err)) << r.err.constData();
        EXPECT_EQ(server->requests().size(), c.requests);
        const QKDictRef doc = QKJSON::parse(r.out, nullptr).dict();
        ASSERT_TRUE(doc);
        const QKDictRef f = doc->qkArray(QStringLiteral("files"))->at(0).dict();
        EXPECT_EQ(f->qkArray(QStringLiteral("skipped"))->size(), c.requests == 1 ? 1 : 0);
        // The second paragraph has "Teh" and "teh", but the script replaces just the lower-case
        // one, hence a single change.
        EXPECT_EQ(f->qkArray(QStringLiteral("changes"))->size(), 1);
    }
}

// Runs the checker with standard output and error on a pseudo-terminal, as in a shell.
Result runOnTerminal(const QStringList &args, const QMap<QString, QString> &env)
{
    Result r;
    int master = -1;
    // The child gets the new terminal as its standard input, output and error; the parent holds
    // the other end. Output and errors therefore arrive mixed in r.out, and r.err stays empty.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return r;
    if (pid == 0) {
        // Past the fork, these calls change the child's environment and leave the test program's
        // as it is.
        for (auto it = env.begin(); it != env.end(); ++it)
            setenv(it.key().toUtf8().constData(), it.value().toUtf8().constData(), 1);
        // Whatever the test run inherited is dropped, and the variable is set again just when the
        // case names it. An empty value counts as set here, which is a case of its own.
        unsetenv("NO_COLOR");
        if (env.contains(QStringLiteral("NO_COLOR")))
            setenv("NO_COLOR", env.value(QStringLiteral("NO_COLOR")).toUtf8().constData(), 1);
        unsetenv("OLLAMA_API_KEY");
        // These arrays own the characters that argv points to, so they must be complete before the
        // pointers are taken and stay alive until execv().
        QList<QByteArray> bytes{QFile::encodeName(checker())};
        for (const QString &a : args)
            bytes.append(a.toUtf8());
        std::vector<char *> argv;
        for (QByteArray &b : bytes)
            argv.push_back(b.data());
        // execv() finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached just when execv() fails. _exit() skips the exit handlers and the buffered output
        // that the child copied from the test program.
        _exit(127);
    }
    // Until the child closes the terminal (EIO on Linux), bounded generously.
    for (int waited = 0; waited < 600;) {
        pollfd p{master, POLLIN, 0};
        const int n = poll(&p, 1, 100);
        // Time is counted in polls that bring nothing, 600 of 100 ms each, so about a minute of
        // silence in total ends the loop, however much output came in between.
        if (n == 0) {
            ++waited;
            continue;
        }
        char buf[4096];
        const ssize_t got = read(master, buf, sizeof buf);
        if (got > 0)
            r.out.append(buf, got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    // Closed before waiting: a child that is still running loses its terminal and is sent a hangup
    // signal, so the wait below does not normally hang on it.
    close(master);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

TEST_F(OstrelCheckTest, OnATerminal)
{
    const QString path = file(QStringLiteral("draft.txt"), fixture);
    QMap<QString, QString> env;
    // runOnTerminal() inherits the test program's own environment, so the private folders have to
    // be handed over one by one. Without them the child would read the settings of whoever runs
    // the tests.
    for (const QString &name : {QStringLiteral("HOME"), QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("XDG_DATA_HOME"),
                                QStringLiteral("XDG_CACHE_HOME")})
        env.insert(name, environment({}).value(name));

    // Colours and progress are separate switches: NO_COLOR takes away the colours and leaves the
    // progress, --quiet does the reverse. An empty NO_COLOR counts as not set. --corrected prints
    // plain text, so it has neither colours nor brackets.
    const struct {
        const char *name;
        QStringList args;
        const char *noColor; // null: unset
        bool colour;
        bool progress;
    } cases[] = {
        {"colours and progress", {}, nullptr, true, true},
        {"NO_COLOR", {}, "1", false, true},
        {"empty NO_COLOR", {}, "", true, true},
        {"quiet", {QStringLiteral("--quiet")}, nullptr, true, false},
        {"corrected text has no marks", {QStringLiteral("--corrected")}, nullptr, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->control(fixtureFixes));
        QMap<QString, QString> e = env;
        if (c.noColor)
            e.insert(QStringLiteral("NO_COLOR"), QString::fromLatin1(c.noColor));
        const Result r = runOnTerminal(on(c.args + QStringList{path}), e);
        EXPECT_EQ(r.status, 1) << r.out.constData();
        // 31;9 is red and struck through for what goes, 32;4 green and underlined for what comes,
        // and 0 ends each. Single words are searched for, as a terminal turns LF into CR LF on
        // output and whole lines would not match.
        EXPECT_EQ(r.out.contains("\x1b[31;9mrecieve\x1b[0m\x1b[32;4mreceive\x1b[0m"), c.colour) << r.out.constData();
        EXPECT_EQ(r.out.contains("[-recieve-]{+receive+}"), !c.colour && !c.args.contains(QStringLiteral("--corrected")));
        // Progress is drawn on the same terminal as the text. The fixture has three paragraphs,
        // hence "of 3".
        EXPECT_EQ(r.out.contains("ostrel-check: " + QFile::encodeName(path) + ": paragraph 1 of 3"), c.progress)
            << r.out.constData();
    }
}

TEST(NRCheckInputTest, Utf8IsJudgedByteByByte)
{
    // The offset is that of the first byte of the bad sequence, not of the byte at which it
    // breaks: E2 28 A1 gives 0 and "ab" with a cut-off E2 80 gives 2. C0 AF would be a slash in
    // two bytes, ED A0 80 the surrogate U+D800 and F4 90 80 80 the number 110000 in hexadecimal;
    // all three are refused though their shape is regular.
    const struct {
        const char *name;
        QByteArray bytes;
        qsizetype invalidAt;
    } cases[] = {
        {"ASCII", "plain text\n", -1},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", -1},
        {"a Latin-1 byte", "caf\xE9!", 3},
        {"a lone continuation byte", "a\x80", 1},
        {"an overlong slash", "\xC0\xAF", 0},
        {"an overlong three-byte form", "\xE0\x80\xAF", 0},
        {"an encoded surrogate", "ok\xED\xA0\x80", 2},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"cut off at the end", "ab\xE2\x80", 2},
        {"a broken sequence", "\xE2\x28\xA1", 0},
        {"after a good one", "\xC3\xA9\xFF", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NRCheckInput::invalidUtf8At(c.bytes), c.invalidAt);
    }
}

TEST(NRCheckInputTest, PiecesMapBackToTheTextAsRead)
{
    // Joining the pieces' stretches gives the text back, whatever its line ends.
    for (const QByteArray &bytes : {QByteArray("a\r\n\r\nb\r\n"), QByteArray("a\r\r\n\r\nb"), QByteArray("\xEF\xBB\xBFx\n\ny\r\n \r\nz"),
                                    QByteArray("\r\n\r\n"), QByteArray("")}) {
        SCOPED_TRACE(bytes.toHex().constData());
        const std::optional<NRCheckInput> in = NRCheckInput::fromBytes(QStringLiteral("t"), bytes, nullptr);
        ASSERT_TRUE(in);
        QString joined;
        // The pieces have to follow one another without a gap or an overlap, separators included,
        // for the joined stretches to equal the text.
        for (const NRCheckInput::Piece &p : in->pieces()) {
            joined += in->text().mid(p.start, p.end - p.start);
            // A paragraph's text has LF where the input may have CR LF, so its offsets run behind.
            // For "Two LF lines" in the example below, the paragraph ends at 9 in its own text and
            // at 17 in the input.
            EXPECT_EQ(in->originalOffset(p, p.para.text().size()), p.end);
        }
        EXPECT_EQ(joined, in->text());
    }
    const std::optional<NRCheckInput> crlf = NRCheckInput::fromBytes(QStringLiteral("t"), "One\r\n\r\nTwo\r\nlines", nullptr);
    ASSERT_TRUE(crlf);
    ASSERT_EQ(crlf->pieces().size(), 3);
    EXPECT_EQ(crlf->pieces().at(2).para.text(), QStringLiteral("Two\nlines"));
    // The number counts paragraphs and not pieces: the blank stretch in between is a piece of its
    // own, so index 2 holds paragraph 2.
    EXPECT_EQ(crlf->pieces().at(2).number, 2);
}

TEST(NRCheckReportTest, AParagraphTooLargeToCompareChangesAsAWhole)
{
    // 10,000 one-letter words whose first and last change: no common start or end to
    // strip, far more token pairs than the word diff compares.
    const QByteArray words = QByteArray("a ").repeated(9999) + "a";
    const QByteArray bytes = "Keep.\r\n\r\nx " + words + " y\r\nz\r\n";
    const std::optional<NRCheckInput> in = NRCheckInput::fromBytes(QStringLiteral("big"), bytes, nullptr);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->pieces().size(), 3);
    const QString fixed = QStringLiteral("X ") + QString::fromLatin1(words) + QStringLiteral(" Y\nz\n");
    // The point of the sizes above: the word diff has to give up on these two texts, or the report
    // would list small changes and the fallback would go untested.
    ASSERT_FALSE(NRDiff(NRTokens(in->pieces().at(2).para.text()), NRTokens(fixed)));

    // Answers are given by the index of the piece, so the second paragraph is 2 and the separator
    // at 1 is passed over. The first answer equals its paragraph and yields no change.
    const NRCheckReport report(*in, {{0, QStringLiteral("Keep.")}, {2, fixed}});
    ASSERT_EQ(report.changes().size(), 1);
    const NRCheckReport::Change &c = report.changes().first();
    EXPECT_EQ(c.paragraph, 2);
    EXPECT_EQ(c.offset, 9);
    EXPECT_EQ(c.line, 3);
    EXPECT_EQ(c.column, 1);
    EXPECT_EQ(c.removed, in->text().mid(9));
    // The answer came with LF line ends. The report puts them back as CR LF, the way this
    // paragraph had them, so the line ends do not count as edits.
    EXPECT_EQ(c.added, QStringLiteral("X ") + QString::fromLatin1(words) + QStringLiteral(" Y\r\nz\r\n"));
    // The first paragraph and the separator come out as they were read; just the second paragraph
    // is exchanged.
    EXPECT_EQ(report.corrected(), "Keep.\r\n\r\nX " + words + " Y\r\nz\r\n");
}

} // namespace
