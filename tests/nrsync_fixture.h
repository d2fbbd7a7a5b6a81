// Shared by nrsync_test.cpp and nrsync_settings_test.cpp.
#pragma once

#include "NRIxo.h"
#include "NRStore.h"
#include "NRStoreSeam.h"
#include "QKClock.h"
#include "QKFiles.h"
#include "QKJSON.h"
#include "QKNotificationCenter.h"
#include "desk_control.h"
#include "desk_suite.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>


inline const QString kDraftsPath = QStringLiteral("/v1/apps/nerith/data/drafts.json");
inline const QString kConfigPath = QStringLiteral("/v1/apps/nerith/data/config.json");

inline QString S(const char *s) { return QString::fromUtf8(s); }

class SyncTest : public DeskSuite {
protected:
    void SetUp() override
    {
        DeskSuite::SetUp();
        // The 5-second retries fire after 0.2 s; shorter timers run as asked.
        timerRule = [](double seconds) { return seconds >= 5.0 ? 200 : int(seconds * 1000 + 0.5); };
        ixo = std::make_shared<NRIxo>(false);
        ixo->setBase(QStringLiteral("127.0.0.1:%1").arg(port));
        store = std::make_unique<NRStore>(NRStore::Options{dir.path(), ixo});
    }

    void TearDown() override
    {
        DeskSuite::TearDown();
        store.reset();
        QKClock::setNowMs({});
    }

    // Starts the store and waits for its first load.
    void startLoaded()
    {
        store->start();
        ASSERT_TRUE(pumpUntil([&] { return store->isLoaded() && !store->isBusy(); }, 10));
    }

    // A draft with text that the daemon holds.
    QKDictRef savedDraft(const QString &text)
    {
        QKDictRef d = store->newDraft();
        store->setText(text, d);
        store->flush();
        EXPECT_TRUE(pumpUntil([&] { return !store->isBusy(); }, 10));
        return d;
    }

    // A new draft with text, saved at once (flush) after the daemon's request record was
    // emptied and daemonFault queued on it.
    QKDictRef flushedDraft(const QByteArray &daemonFault, const QString &text)
    {
        QKDictRef d = store->newDraft();
        deskControl(port, R"({"op":"forget"})");
        EXPECT_TRUE(deskControl(port, daemonFault).isDict());
        store->setText(text, d);
        store->flush();
        return d;
    }

    QList<QKDictRef> puts(const QString &path = kDraftsPath) { return deskRequests(port, S("PUT"), path); }
    // The drafts saves this store sent.
    int ownPuts()
    {
        int n = 0;
        for (const QKDictRef &p : puts())
            n += p->qkString(S("client")) == store->clientId();
        return n;
    }
    QList<QKDictRef> gets(const QString &path = kDraftsPath) { return deskRequests(port, S("GET"), path); }

    // The daemon's drafts document: id -> text of its live records.
    QMap<QString, QString> daemonTexts()
    {
        QMap<QString, QString> out;
        QKDictRef doc = deskDocument(port, S("drafts.json")).dict();
        if (QKArrayRef list = doc ? doc->qkArray(S("drafts")) : nullptr)
            for (const QKValue &v : list->values())
                if (QKDictRef r = v.dict(); r && r->qkLong(S("deleted")) == 0)
                    out.insert(r->qkString(S("id")), r->qkString(S("text")));
        return out;
    }

    bool pendingExists()
    {
        store->waitForWrites();
        return QFile::exists(store->cachePath(S("pending.json")));
    }

    void fault(const QByteArray &json) { ASSERT_TRUE(deskControl(port, json).isDict()); }

    // How many requests the daemon holds back right now.
    int held() { return deskCount(port, S("held")); }

    // Once the store has settled: exactly n drafts saves went out, each with a greater seq
    // than the one before, the daemon holds text for d, and no pending file is left.
    void expectSaves(qsizetype n, const QKDictRef &d, const QString &text)
    {
        ASSERT_TRUE(settled(*store));
        const QList<QKDictRef> sent = puts();
        ASSERT_EQ(sent.size(), n);
        for (qsizetype i = 1; i < n; ++i)
            EXPECT_GT(sent[i]->qkLong(S("seq")), sent[i - 1]->qkLong(S("seq")));
        EXPECT_EQ(daemonTexts().value(d->qkString(S("id"))), text);
        EXPECT_FALSE(pendingExists());
    }

    // Stores a document on the daemon as another client would.
    void deskPut(const char *name, const QByteArray &json, const QByteArray &seq = "1")
    {
        DeskAnswer a = deskRequest(port, "PUT", QByteArray("/v1/apps/nerith/data/") + name,
                                   {{"X-Ixo-Seq", seq}, {"X-Ixo-Client", "00000000000000aa"},
                                    {"Content-Type", "application/json"}},
                                   json);
        ASSERT_EQ(a.status, 200);
    }

    QTemporaryDir dir;
    std::shared_ptr<NRIxo> ixo;
    std::unique_ptr<NRStore> store;
};
