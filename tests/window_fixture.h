#pragma once
// A main window over a real store in local mode in a temporary folder, driven through real
// key and mouse events on the offscreen platform. The store is the window's only state
// besides the user defaults, which each test starts without.
#include "Defaults.h"
#include "NRDraftList.h"
#include "NRIxo.h"
#include "NROllama.h"
#include "NRSourceText.h"
#include "NRViews.h"
#include "NRStore.h"
#include "NRWindow.h"
#include "NRWindowSeam.h"
#include "QKClock.h"
#include "testsupport.h"

#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// Runs act on the next popup menu as soon as it shows. A menu runs an event loop of its
// own, so the event that opens it returns only once it is closed: act must close it (or
// trigger or click one of its items).
inline void onNextPopup(const std::function<void(QMenu *)> &act)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        poll->stop();
        poll->deleteLater();
        act(menu);
    });
    poll->start(10);
}

class WindowTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<NRIxo> ixo = std::make_shared<NRIxo>(false);
    std::unique_ptr<NRStore> store;
    std::unique_ptr<NRWindow> w;

    void SetUp() override
    {
        for (const char *key : {"ColumnWidth", "NRTestFrame", "Scrivet"})
            Defaults::remove(QString::fromLatin1(key));
        // No model server: nothing is checked unless a test sets one.
        NROllama::shared()->setBase(QString());
        NROllama::shared()->setModel(QString());
        store = std::make_unique<NRStore>(NRStore::Options{dir.path(), ixo});
    }
    void TearDown() override
    {
        w.reset();
        store.reset();
        QKClock::setNowMs({});
        QKClock::setTimerMs({});
    }

    // A draft made before the window exists (newest first in the list).
    QKDictRef draft(const QString &text)
    {
        QKDictRef d = store->newDraft();
        store->setText(text, d);
        return d;
    }
    // Starts the store (local mode: loaded at once) and opens the window on it.
    void open()
    {
        store->start();
        w = std::make_unique<NRWindow>(store.get(), nullptr);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window()));
    }
    QString id(const QKDictRef &d) const { return d->qkString(QStringLiteral("id")); }
    QString paneText() const { return source().text(); }
    QString checkedText() const { return out()->toPlainText(); }

    // The window's parts and views (NRWindowSeam).
    NRCheckLoop &loop() const { return NRWindowSeam::loop(*w); }
    NRCheckedPane &pane() const { return NRWindowSeam::pane(*w); }
    NRCheckedPane *out() const { return &NRWindowSeam::pane(*w); }
    NRDraftList *listModel() const { return &NRWindowSeam::list(*w); }
    NRSourceText &source() const { return NRWindowSeam::source(*w); }
    QTextEdit *src() const { return NRWindowSeam::src(*w); }
    QWidget *content() const { return NRWindowSeam::content(*w); }
    QSplitter *split() const { return NRWindowSeam::split(*w); }
    QWidget *listPane() const { return NRWindowSeam::listPane(*w); }
    NRDraftsTable *table() const { return NRWindowSeam::table(*w); }
    NRFieldsView *fields() const { return NRWindowSeam::fields(*w); }
    QPushButton *newButton() const { return NRWindowSeam::newButton(*w); }
    QPushButton *clearButton() const { return NRWindowSeam::clearButton(*w); }
    QPushButton *copyButton() const { return NRWindowSeam::copyButton(*w); }
    QPushButton *acceptButton() const { return NRWindowSeam::acceptButton(*w); }
    QPushButton *modelButton() const { return NRWindowSeam::modelButton(*w); }
    NRStatusBar *statusBar() const { return NRWindowSeam::statusBar(*w); }
    QLabel *state() const { return NRWindowSeam::state(*w); }
    QLabel *sync() const { return NRWindowSeam::sync(*w); }
    // The list's rows, newest first.
    QList<QKDictRef> rows() const
    {
        const std::vector<QKDictRef> &r = listModel()->rows();
        return QList<QKDictRef>(r.begin(), r.end());
    }

    // Writes the window's image to <build>/screenshots/name.png and answers the path.
    QString screenshot(const QString &name)
    {
        const QString folder = QStringLiteral(OSTREL_BINARY_DIR "/screenshots");
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
        w->window()->grab().save(path);
        return path;
    }
};
