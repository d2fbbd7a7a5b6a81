// Crash safety of the local drafts file: a store editing as fast as it can is killed with
// SIGKILL at random moments; the file must always hold a whole drafts document, and the
// next process must find exactly what the file holds.
#include "QKFiles.h"
#include "QKJSON.h"
#include "testsupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>
#include <unistd.h>

namespace {

TEST(StoreCrash, KilledMidWriteLeavesAWholeDocument)
{
    QTemporaryDir dir;
    const QString crasher = QStringLiteral(OSTREL_BINARY_DIR "/tests/store_crasher");
    ASSERT_TRUE(QFile::exists(crasher)) << crasher.toStdString();
    const QString file = dir.filePath(QStringLiteral("local/drafts.json"));
    std::mt19937 rng(20261216);
    int expected = 0; // live drafts the file held after the last kill
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        ChildProcess child;
        ASSERT_TRUE(child.start(crasher, {dir.path(), QString::number(round)}));
        const QString ready = child.readLine(20);
        ASSERT_TRUE(ready.startsWith(QStringLiteral("ready "))) << ready.toStdString();
        EXPECT_EQ(ready.mid(6).toInt(), expected);
        // Let it write for a random while: from a few to a few hundred saves.
        usleep(useconds_t(500 + rng() % 20000));
        child.kill();

        QByteArray bytes;
        ASSERT_TRUE(qkReadFile(file, &bytes, nullptr));
        QString error;
        QKDictRef doc = QKJSON::parse(bytes, &error).dict();
        ASSERT_TRUE(doc) << error.toStdString();
        EXPECT_EQ(doc->qkLong(QStringLiteral("version")), 2);
        QKArrayRef list = doc->qkArray(QStringLiteral("drafts"));
        ASSERT_TRUE(list);
        expected = 0;
        for (const QKValue &v : list->values()) {
            QKDictRef r = v.dict();
            ASSERT_TRUE(r);
            ASSERT_FALSE(r->qkString(QStringLiteral("id")).isEmpty());
            if (r->qkLong(QStringLiteral("deleted")) == 0) {
                ASSERT_TRUE(r->value(QStringLiteral("text")).isString());
                ++expected;
            }
        }
    }
}

} // namespace
