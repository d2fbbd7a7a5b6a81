// Helpers and the fixture shared by the draft commands' tests.
#pragma once

#include "Keychain.h"
#include "NRApp.h"
#include "NRDraftList.h"
#include "NRViews.h"
#include "model_control.h"
#include "window_fixture.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <atomic>

namespace {

// What a confirmation showed and which button was pressed on it.
struct Alert {
    bool seen = false;
    QString title;
    QString message;
    QStringList buttons;
};

// On the next modal alert, records what it said, then acts on it: the action gets the box.
// The poll is answered: deleting it stops the wait.
inline QTimer *onNextAlert(Alert *alert, const std::function<void(QMessageBox *)> &act)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [=] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll->stop();
        poll->deleteLater();
        alert->seen = true;
        alert->title = box->text();
        alert->message = box->informativeText();
        for (QAbstractButton *b : box->buttons())
            alert->buttons << b->text();
        act(box);
    });
    poll->start(10);
    return poll;
}

// Presses the button titled answer on the next modal alert, with a real mouse click, and
// records what it said.
inline void answerNextAlert(const QString &answer, Alert *alert)
{
    onNextAlert(alert, [answer](QMessageBox *box) {
        for (QAbstractButton *b : box->buttons()) {
            if (b->text() == answer) {
                QTest::mouseClick(b, Qt::LeftButton);
                return;
            }
        }
        box->reject();
    });
}

// The items of the next popup menu (titles, with "-" for separators and "(off)" after
// disabled items); the popup is closed.
inline void readNextPopup(QStringList *items)
{
    onNextPopup([items](QMenu *menu) {
        for (QAction *a : menu->actions())
            *items << (a->isSeparator() ? QStringLiteral("-")
                                        : a->text() + (a->isEnabled() ? QString() : QStringLiteral(" (off)")));
        menu->close();
    });
}

// What a reload from the desk does when another client made a newer version of draft d
// from the one held here: text, or a deletion for a null text. The record is replaced.
inline void reloadWith(NRStore &store, const QKDictRef &d, const QString &text)
{
    const int64_t was = NRStore::stamp(d, QStringLiteral("updated"));
    QKDictRef version = QKDict::make();
    version->set(QStringLiteral("id"), d->value(QStringLiteral("id")));
    version->set(QStringLiteral("created"), d->value(QStringLiteral("created")));
    version->set(QStringLiteral("updated"), was + 5000);
    if (text.isNull())
        version->set(QStringLiteral("deleted"), was + 5000);
    else
        version->set(QStringLiteral("text"), text);
    QKArrayRef lineage = QKArray::make();
    lineage->append(was);
    version->set(QStringLiteral("lineage"), lineage);
    QKArrayRef drafts = QKArray::make();
    drafts->append(version);
    QKDictRef doc = QKDict::make();
    doc->set(QStringLiteral("version"), 2);
    doc->set(QStringLiteral("drafts"), drafts);
    store.adoptDisk(doc);
    store.changed(QString());
}

const QString movesOn = QStringLiteral(" The window moves to another draft, or starts a fresh one.");
const QString inFlight = QStringLiteral(" It is still being checked \u2014 the check in flight is lost.");
const QString everyDesk = QStringLiteral(" from every desk sharing this node");

} // namespace

class CommandsTest : public WindowTest {
protected:
    // Read by the workers too (the HTTP client's idle pool asks the clock).
    std::atomic<int64_t> clock{1700000000000LL};
    void SetUp() override
    {
        Keychain::useMemoryBackend();
        WindowTest::SetUp();
        QKClock::setNowMs([this] { return clock.load(); });
        QKClock::setTimerMs([](double seconds) { return std::max(1, int(seconds * 100.0)); });
        QApplication::clipboard()->clear();
    }
    void TearDown() override
    {
        WindowTest::TearDown();
        NROllama::shared()->setBase(QString());
    }
    QKDictRef later(const QString &text)
    {
        clock += 60000;
        return draft(text);
    }
    void useModel(ModelServer &model)
    {
        ASSERT_TRUE(model.start());
        NROllama::shared()->setBase(model.url());
        NROllama::shared()->setModel(QStringLiteral("llama3.2:3b"));
    }
    QStringList chatParagraphs(ModelServer &model)
    {
        QStringList out;
        for (const ModelRequest &r : model.requests()) {
            if (r.path != QStringLiteral("/api/chat"))
                continue;
            const QKValue body = QKJSON::parse(r.body, nullptr);
            const QKArrayRef messages = body.dict() ? body.dict()->qkArray(QStringLiteral("messages")) : nullptr;
            if (messages && !messages->values().empty())
                out << messages->values().back().dictPtr()->qkString(QStringLiteral("content"));
        }
        return out;
    }
    QStringList titles() const
    {
        QStringList out;
        for (int i = 0; i < rows().size(); ++i)
            out << listModel()->titleOfRow(i);
        return out;
    }
};
