/*
 * Reads the argument list in one pass, splitting each option into a name and perhaps a value
 * before one chain of comparisons acts on it. A repeated setting replaces the earlier one, while
 * output forms are counted so that a clash can be refused. Rules that join several options wait
 * until the loop has seen every argument. A bad argument ends parsing at once with its reason.
 */
#include "NRCheckOptions.h"

#include "NROllama.h"

namespace {
bool isLevel(const QString &v)
{
    // The comparison is exact, case included, against the value column of the shared NREfforts
    // table, so a level added there is accepted here too.
    for (const NREffort &e : NREfforts)
        if (v == QLatin1String(e.value))
            return true;
    return false;
}
}

std::optional<NRCheckOptions> NRCheckOptions::parse(const QStringList &args, QString *error)
{
    // Yields the empty optional, so that each refusal below is a single return, and stores the
    // reason only if the caller gave a place for it.
    auto fail = [&](const QString &why) -> std::optional<NRCheckOptions> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    NRCheckOptions o;
    int outputs = 0;
    bool onlyFiles = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        // Files and options may be mixed in any order. A lone "-" counts as a file, and after "--"
        // so does a name such as "-notes.txt", which would otherwise be read as an option.
        if (onlyFiles || a == QLatin1String("-") || !a.startsWith(QLatin1Char('-'))) {
            o.files.append(a);
            continue;
        }
        if (a == QLatin1String("--")) {
            onlyFiles = true;
            continue;
        }
        // "--name=value" and "--name value" both work for options that take a value.
        QString name = a;
        QString value;
        bool inlineValue = false;
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        // The name needs at least one character after the dashes, so "--=x" stays whole and ends
        // as an unknown option. "--jobs=4" has eq = 6 and splits into "--jobs" and "4". Short
        // options are not split: "-j=4" is unknown, "-j 4" works.
        if (a.startsWith(QLatin1String("--")) && eq > 2) {
            name = a.left(eq);
            value = a.mid(eq + 1);
            inlineValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (inlineValue)
                return true;
            if (i + 1 >= args.size())
                return false;
            // Moves the loop's own index, so the value is not read a second time as a file or an
            // option. It is taken whatever it begins with.
            value = args.at(++i);
            return true;
        };
        const bool wantsValue = name == QLatin1String("--server") || name == QLatin1String("--model")
            || name == QLatin1String("--think") || name == QLatin1String("--jobs")
            || name == QLatin1String("-j");
        // The value is fetched before the comparisons below, so their branches can rely on it
        // being set. An empty inline value, as in "--model=", gets through here and is left to
        // that option's own check.
        if (wantsValue) {
            if (!takeValue())
                return fail(QStringLiteral("%1 needs a value").arg(name));
        } else if (inlineValue) {
            // Catches "--json=1", and also an unknown name written with a value: "--foo=1" is
            // answered with this message, not the one for unknown options.
            return fail(QStringLiteral("%1 takes no value").arg(name));
        }

        if (name == QLatin1String("--corrected")) {
            o.output = Output::Corrected;
            ++outputs;
        } else if (name == QLatin1String("--json")) {
            o.output = Output::Json;
            ++outputs;
        } else if (name == QLatin1String("--write")) {
            o.output = Output::Write;
            ++outputs;
        } else if (name == QLatin1String("--server")) {
            // normaliseBase serves only as a test here. The address is stored as typed, and
            // NRCheckRun::settingsFor normalises it when the settings are put together.
            if (NROllama::normaliseBase(value).isNull())
                return fail(QStringLiteral("--server needs an address"));
            o.server = value;
        } else if (name == QLatin1String("--model")) {
            if (value.trimmed().isEmpty())
                return fail(QStringLiteral("--model needs a model name"));
            o.model = value.trimmed();
        } else if (name == QLatin1String("--think")) {
            if (!isLevel(value))
                return fail(QStringLiteral("--think takes max, high, medium, low, off or default, not \"%1\"").arg(value));
            o.think = value;
        } else if (name == QLatin1String("--jobs") || name == QLatin1String("-j")) {
            bool ok = false;
            // toInt accepts the string only as a whole, so "4x" clears ok, while 0 and 33 fail the
            // range. The lower bound matters because the number becomes the thread count of the
            // work queue. The message repeats the name as typed, -j or --jobs.
            const int n = value.toInt(&ok);
            if (!ok || n < 1 || n > maxJobs)
                return fail(QStringLiteral("%1 takes a number from 1 to %2, not \"%3\"").arg(name).arg(maxJobs).arg(value));
            o.jobs = n;
        } else if (name == QLatin1String("--quiet") || name == QLatin1String("-q")) {
            o.quiet = true;
        } else if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            o.help = true;
        } else if (name == QLatin1String("--version")) {
            o.version = true;
        } else {
            return fail(QStringLiteral("unknown option %1 (see --help)").arg(name));
        }
    }
    // Asking for help or the version skips the checks on combinations, so "--help --json --write"
    // still shows the help. Errors found inside the loop come first: "--help --foo" fails.
    if (o.help || o.version)
        return o;
    // Counts mentions, not different forms, so "--json --json" gives 2 and is refused as well.
    if (outputs > 1)
        return fail(QStringLiteral("choose one of --corrected, --json and --write"));
    // An empty file list stands for standard input, so --write needs at least one named file and
    // no "-" among them.
    if (o.output == Output::Write && (o.files.isEmpty() || o.files.contains(QStringLiteral("-"))))
        return fail(QStringLiteral("--write replaces files; it cannot replace standard input"));
    return o;
}

QString NRCheckOptions::usage()
{
    // The limits are spelled out in the text: "1 to 32" repeats maxJobs, and the paragraph length
    // repeats the limit that NRCheckRun tests as maxParagraph. A change to either constant has to
    // be made here too, and the list of levels also appears in the --think message in parse.
    return QStringLiteral(
        "Usage: ostrel-check [OPTION]... [FILE]...\n"
        "Proofreads text files with the language model Ostrel Scrivet uses, paragraph by\n"
        "paragraph (paragraphs are separated by blank lines), and shows what it would change.\n"
        "With no FILE, or when FILE is -, reads standard input.\n"
        "\n"
        "What to print (one of):\n"
        "      (none)         the text with the changes marked: in colour on a terminal\n"
        "                     (removed words red and struck through, added words green and\n"
        "                     underlined), otherwise as [-removed-]{+added+}\n"
        "      --corrected    the corrected text only; everything else stays byte for byte\n"
        "      --json         one JSON document: for each file, every change with its\n"
        "                     paragraph number, offset and length in UTF-16 code units, line\n"
        "                     and column (from 1; columns in code units), removed and added text\n"
        "      --write        replace each FILE by its corrected text (atomically, keeping\n"
        "                     its permissions); prints nothing\n"
        "\n"
        "Settings (by default those of Ostrel Scrivet: server, model, thinking level, API key\n"
        "from the keyring, and the custom instructions):\n"
        "      --server URL   the model server, such as localhost:11434 or https://ollama.com\n"
        "      --model NAME   the model\n"
        "      --think LEVEL  max, high, medium, low, off or default (the model's own)\n"
        "  -j, --jobs N       check up to N paragraphs at once (1 to 32, default 1); the\n"
        "                     output is the same\n"
        "  -q, --quiet        no progress on standard error\n"
        "  -h, --help         show this help and stop\n"
        "      --version      show the version and stop\n"
        "\n"
        "Environment:\n"
        "  OLLAMA_API_KEY     the API key, used instead of the one in the keyring\n"
        "                     (the keyring's key is only sent to Ostrel Scrivet's own server)\n"
        "  NO_COLOR           when set and not empty, marks changes with brackets, not colours\n"
        "\n"
        "Paragraphs longer than 20000 characters are skipped with a warning. Files that are\n"
        "not UTF-8 or look binary are refused. Progress goes to standard error when it is a\n"
        "terminal.\n"
        "\n"
        "Exit status: 0 when nothing needs changing, 1 when there are changes (with --write:\n"
        "when files were corrected), 2 on an error. An error stops the run before anything\n"
        "is printed or any file is replaced.\n");
}
