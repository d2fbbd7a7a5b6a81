// Shared by nrstore_test.cpp and nrstore_files_test.cpp.
#pragma once

#include "NRFileWriter.h"
#include "NRIxo.h"
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "QKClock.h"
#include "QKFiles.h"
#include "QKJSON.h"
#include "QKNotificationCenter.h"
#include "testsupport.h"
#include "writer_hold.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>


inline const int64_t T0 = 1700000000000LL; // a present-day time: 8 base-36 digits
inline const int64_t DAY = 86400000LL;

inline QKDictRef obj(const char *json)
{
    QString error;
    QKDictRef d = QKJSON::parse(QByteArray(json), &error).dict();
    EXPECT_TRUE(d) << json << ": " << error.toStdString();
    return d;
}

inline QKDictRef parseBytes(const QByteArray &bytes) { return QKJSON::parse(bytes, nullptr).dict(); }

// The store's files as they are once the writer thread has written what it was given.
inline QKDictRef readJson(const QString &path)
{
    NRFileWriter::shared().flush();
    QByteArray bytes;
    if (!qkReadFile(path, &bytes, nullptr))
        return nullptr;
    return parseBytes(bytes);
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    ASSERT_TRUE(qkWriteFileAtomically(path, bytes, nullptr)) << path.toStdString();
}

inline QKDictRef recordIn(const QKDictRef &doc, const QString &id)
{
    QKArrayRef list = doc ? doc->qkArray(QStringLiteral("drafts")) : nullptr;
    if (!list)
        return nullptr;
    for (const QKValue &v : list->values())
        if (v.dict() && v.dict()->qkString(QStringLiteral("id")) == id)
            return v.dict();
    return nullptr;
}

class StoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<NRIxo> ixo = std::make_shared<NRIxo>(false);
    int64_t clock = T0;
    std::map<QString, int> posted;
    QStringList changedIds; // "-" for a change without a draft id
    std::unique_ptr<NRStore> store;

    void SetUp() override
    {
        QKClock::setNowMs([this] { return clock; });
        for (const QString &name : {NRStoreChangedNotification, NRStoreStateNotification,
                                    NRConfigChangedNotification, NRCacheClearedNotification})
            QKNotificationCenter::observe(name, this, [this](const QString &n) {
                ++posted[n];
                if (n == NRStoreChangedNotification && store)
                    changedIds << (store->changedId().isNull() ? QStringLiteral("-") : store->changedId());
            });
        store = make();
    }
    void TearDown() override
    {
        store.reset();
        QKNotificationCenter::removeObserver(this);
        QKClock::setNowMs({});
        NRStore::setRandomSource({});
    }

    std::unique_ptr<NRStore> make()
    {
        return std::make_unique<NRStore>(NRStore::Options{dir.path(), ixo});
    }
    QString localFile(const QString &name) const { return dir.filePath(QStringLiteral("local/") + name); }
    QKDictRef draftText(const QString &text)
    {
        QKDictRef d = store->newDraft();
        store->setText(text, d);
        return d;
    }
};
