// The JSON reader against the JSONTestSuite parsing corpus: every file, one table.
//
// y_ files must parse, n_ files must fail and i_ files may go either way; none may crash
// or hang. Our reader is deliberately lax in two places and strict in one, so the
// exceptions are listed below with the rule behind each, and the outcome of every
// listed file is pinned so that a change of behaviour shows.
#include "QKJSON.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

// y_ files our limits reject, and why.
const std::map<std::string, std::string> rejectedValid = {
    {"y_number_double_close_to_zero.json",
     "its number is 81 bytes long; a number token is limited to 63 bytes (\"a bad number\")"},
};

// Rules that make the reader accept some n_ files:
const char *const numberRun =
    "a number runs over every following digit, '.', 'e', 'E', '+' and '-', and its longest "
    "valid prefix is converted (strtoll/strtod), the rest of the run is ignored";
const char *const rawControl = "raw control bytes inside a string are kept as they are";

struct Accepted {
    const char *rule;
    const char *written; // the value as the writer gives it back
};

const std::map<std::string, Accepted> acceptedInvalid = {
    {"n_array_just_minus.json", {numberRun, "[0]"}},
    {"n_number_-01.json", {numberRun, "[-1]"}},
    {"n_number_-1.0..json", {numberRun, "[-1]"}},
    {"n_number_-2..json", {numberRun, "[-2]"}},
    {"n_number_0.1.2.json", {numberRun, "[0.10000000000000001]"}},
    {"n_number_0.3e+.json", {numberRun, "[0.29999999999999999]"}},
    {"n_number_0.3e.json", {numberRun, "[0.29999999999999999]"}},
    {"n_number_0.e1.json", {numberRun, "[0]"}},
    {"n_number_0_capital_E+.json", {numberRun, "[0]"}},
    {"n_number_0_capital_E.json", {numberRun, "[0]"}},
    {"n_number_0e+.json", {numberRun, "[0]"}},
    {"n_number_0e.json", {numberRun, "[0]"}},
    {"n_number_1.0e+.json", {numberRun, "[1]"}},
    {"n_number_1.0e-.json", {numberRun, "[1]"}},
    {"n_number_1.0e.json", {numberRun, "[1]"}},
    {"n_number_1eE2.json", {numberRun, "[1]"}},
    {"n_number_2.e+3.json", {numberRun, "[2000]"}},
    {"n_number_2.e-3.json", {numberRun, "[0.002]"}},
    {"n_number_2.e3.json", {numberRun, "[2000]"}},
    {"n_number_9.e+.json", {numberRun, "[9]"}},
    {"n_number_expression.json", {numberRun, "[1]"}},
    {"n_number_invalid+-.json", {numberRun, "[0]"}},
    {"n_number_neg_int_starting_with_zero.json", {numberRun, "[-12]"}},
    {"n_number_neg_real_without_int_part.json", {numberRun, "[-0.123]"}},
    {"n_number_real_without_fractional_part.json", {numberRun, "[1]"}},
    {"n_number_with_leading_zero.json", {numberRun, "[12]"}},
    {"n_string_unescaped_ctrl_char.json", {rawControl, "[\"a\\u0000a\"]"}},
    {"n_string_unescaped_newline.json", {rawControl, "[\"new\\nline\"]"}},
    {"n_string_unescaped_tab.json", {rawControl, "[\"\\t\"]"}},
};

QString suiteDir() { return sharedDataDir() + QStringLiteral("/jsontestsuite/test_parsing"); }

TEST(JSONTestSuite, EveryFile)
{
    QDir dir(suiteDir());
    const QStringList files = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    std::set<char> kinds;
    std::set<std::string> seen;
    for (const QString &name : files) {
        const std::string file = name.toStdString();
        SCOPED_TRACE(file);
        seen.insert(file);
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray data = f.readAll();
        QString error;
        const QKValue v = QKJSON::parse(data, &error);
        const char kind = file[0];
        kinds.insert(kind);
        if (v.isNone()) {
            EXPECT_FALSE(error.isEmpty());
        } else {
            // Whatever was read can be written, and that text reads back to the same text.
            const QByteArray written = QKJSON::dataWithObject(v);
            EXPECT_EQ(QKJSON::dataWithObject(QKJSON::parse(written)), written);
        }
        if (kind == 'y') {
            if (rejectedValid.count(file))
                EXPECT_TRUE(v.isNone()) << "now accepted; take it off the list";
            else
                EXPECT_FALSE(v.isNone()) << error.toStdString();
        } else if (kind == 'n') {
            auto it = acceptedInvalid.find(file);
            if (it == acceptedInvalid.end()) {
                EXPECT_TRUE(v.isNone()) << "accepted as " << QKJSON::dataWithObject(v).toStdString();
            } else {
                ASSERT_FALSE(v.isNone()) << "no longer accepted (" << error.toStdString() << "); rule: "
                                         << it->second.rule;
                EXPECT_EQ(QKJSON::dataWithObject(v).toStdString(), std::string(it->second.written));
            }
        }
    }
    EXPECT_TRUE(kinds.count('y') && kinds.count('n') && kinds.count('i')) << "suite not found in "
                                                                           << suiteDir().toStdString();
    for (const auto &entry : rejectedValid)
        EXPECT_TRUE(seen.count(entry.first)) << entry.first << " is listed but missing";
    for (const auto &entry : acceptedInvalid)
        EXPECT_TRUE(seen.count(entry.first)) << entry.first << " is listed but missing";
}

// The checker is what outside suites drive: silence and 0 for JSON, the phrase and 1 for
// anything else.
TEST(JSONTestSuite, CheckerCommand)
{
    const QString checker = QStringLiteral(OSTREL_BINARY_DIR "/ostrel-kit/qkjson-check");
    ASSERT_TRUE(QFile::exists(checker)) << "build the qkjson-check target";
    struct Case {
        const char *file;
        int exitCode;
        QByteArray output;
    };
    const Case cases[] = {
        {"y_object_basic.json", 0, ""},
        {"n_structure_object_with_trailing_garbage.json", 1, "text after the value\n"},
        {"n_array_extra_comma.json", 1, "unexpected ']'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        QProcess process;
        process.start(checker, {suiteDir() + QLatin1Char('/') + QString::fromLatin1(c.file)});
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), c.exitCode);
        EXPECT_EQ(process.readAllStandardOutput(), c.output);
    }
    QProcess missing;
    missing.start(checker, {suiteDir() + QStringLiteral("/no such file.json")});
    ASSERT_TRUE(missing.waitForFinished(30000));
    EXPECT_EQ(missing.exitCode(), 2);
    EXPECT_TRUE(missing.readAllStandardOutput().isEmpty());
}

} // namespace
