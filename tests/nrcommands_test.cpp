// The draft commands as a user meets them: the delete confirmation and where the window goes
// afterwards, accept and undo, new, clear, the copy commands through the clipboard, which
// menu items apply, and the list's context menu.
#include "nrcommands_fixture.h"


// Each case builds its own store, drafts and window, deletes one draft by id and answers the
// confirmation. It then compares the wording, the remaining rows, the shown draft and the fate of
// a running check with the case's row.
TEST_F(CommandsTest, DeleteAsksThenMovesOn)
{
    struct Case {
        const char *name;
        bool desk;           // a daemon is configured
        int target;          // row of the draft deleted (row 0 is shown)
        bool checking;       // a check of the target is in flight
        const char *answer;
        QString message;
        QStringList after;   // the list's titles afterwards
        QString shown;       // the shown draft's title afterwards
    };
    // The expected message is put together from what the case sets up. Row 2 is not the shown
    // draft, so its message has no sentence about the window moving on, but with a desk configured
    // it names the other desks. A check in flight adds its own sentence before the one about the
    // window.
    const Case cases[] = {
        {"the shown draft of three, local", false, 0, false, "Delete",
         QStringLiteral("The draft and its checked text go.") + movesOn,
         {QStringLiteral("Second"), QStringLiteral("First")}, QStringLiteral("Second")},
        {"another draft, with a desk", true, 2, false, "Delete",
         QStringLiteral("The draft and its checked text go") + everyDesk + QStringLiteral("."),
         {QStringLiteral("Third"), QStringLiteral("Second")}, QStringLiteral("Third")},
        {"the shown draft while it is checked", false, 0, true, "Delete",
         QStringLiteral("The draft and its checked text go.") + inFlight + movesOn,
         {QStringLiteral("Second"), QStringLiteral("First")}, QStringLiteral("Second")},
        {"Cancel changes nothing, the check goes on", false, 0, true, "Cancel",
         QStringLiteral("The draft and its checked text go.") + inFlight + movesOn,
         {QStringLiteral("Third"), QStringLiteral("Second"), QStringLiteral("First")}, QStringLiteral("Third")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The window goes first and the store second, so that the window does not outlive the
        // drafts it shows.
        w.reset();
        store.reset();
        // A fresh object for each case: the base set for the desk case would otherwise carry over
        // into the local cases after it.
        ixo = std::make_shared<NRIxo>(false);
        if (c.desk)
            ixo->setBase(QStringLiteral("http://127.0.0.1:9"));
        // The folder is named after the case, so no case finds the drafts or tombstones that an
        // earlier one wrote.
        store = std::make_unique<NRStore>(NRStore::Options{dir.path() + QLatin1Char('/') + QString::fromLatin1(c.name), ixo});
        ModelServer model;
        // The model has to be set, and told to stay silent, before the window opens. The check
        // would otherwise have no model to go to, or could be answered before the delete.
        if (c.checking) {
            useModel(model);
            // The model answers slowly: the check stays in flight.
            ASSERT_TRUE(model.control(R"({"end":"silent","silent_seconds":30})"));
        }
        // Each call moves the clock on by 60 seconds, which gives the three drafts distinct
        // stamps. The list shows the newest first, so row 0 is Third and row 2 is First.
        later(QStringLiteral("First"));
        later(QStringLiteral("Second"));
        later(QStringLiteral("Third"));
        open();
        ASSERT_EQ(titles(), (QStringList{QStringLiteral("Third"), QStringLiteral("Second"), QStringLiteral("First")}));
        if (c.checking) {
            // The delete must meet a running check of the shown draft, so the case waits until the
            // loop has a job and that job is for the selected id.
            ASSERT_TRUE(pumpUntil([&] { return loop().job() && loop().checkingId() == w->selectedId(); }, 10.0));
        }
        // Kept so that Cancel can be held to the very same job: a check that was aborted and sent
        // again would also leave a job, but a different one.
        const NRChatJobRef checkBefore = loop().job();
        // The id is taken while the row still exists; afterwards the same row number belongs to
        // another draft or to none.
        const QString target = id(rows().at(c.target));

        Alert alert;
        // The answer is set up before the command, because the delete does not return until its
        // confirmation is closed. The helper's timer fires while the alert is open and presses the
        // button there.
        answerNextAlert(QString::fromLatin1(c.answer), &alert);
        w->deleteDraftWithId(target);
        ASSERT_TRUE(alert.seen);
        EXPECT_EQ(alert.title, QStringLiteral("Delete \u201C") + (c.target == 0 ? QStringLiteral("Third") : QStringLiteral("First"))
                                   + QStringLiteral("\u201D?"));
        EXPECT_EQ(alert.message, c.message);
        EXPECT_EQ(alert.buttons, (QStringList{QStringLiteral("Delete"), QStringLiteral("Cancel")}));
        EXPECT_EQ(titles(), c.after);
        EXPECT_EQ(listModel()->titleOfRow(w->rowOf(w->selectedId())), c.shown);
        // Each draft is a single short line, so its title and its whole text are the same string
        // and one expected value serves for both.
        EXPECT_EQ(paneText(), c.shown);
        if (c.checking && QString::fromLatin1(c.answer) == QStringLiteral("Cancel")) {
            EXPECT_EQ(loop().job(), checkBefore) << "Cancel lost the check in flight";
        }
        // After a delete the loop may be idle or already busy with the next draft. Only a job for
        // the deleted id is wrong.
        if (c.checking && QString::fromLatin1(c.answer) == QStringLiteral("Delete")) {
            EXPECT_TRUE(!loop().job() || loop().checkingId() != target) << "the check of a deleted draft goes on";
        }
        model.stop();
    }
}

// The window is never left without a draft. When the last one goes, an empty one with a new id
// takes its place and is selected, so the list still has one row.
TEST_F(CommandsTest, DeletingTheOnlyDraftLeavesAFreshOne)
{
    const QKDictRef only = later(QStringLiteral("All I wrote"));
    open();
    Alert alert;
    answerNextAlert(QStringLiteral("Delete"), &alert);
    w->deleteDraft();
    ASSERT_TRUE(alert.seen);
    EXPECT_EQ(alert.title, QStringLiteral("Delete \u201CAll I wrote\u201D?"));
    ASSERT_EQ(rows().size(), 1);
    EXPECT_NE(id(rows().at(0)), id(only));
    EXPECT_EQ(w->selectedId(), id(rows().at(0)));
    EXPECT_EQ(paneText(), QString());
}

// The reload runs inside the alert's callback, while the delete command is still waiting for its
// answer. A command that held on to the record from before the question would mark an object the
// store has since replaced, so the draft has to be looked up by id again after the answer.
TEST_F(CommandsTest, ConfirmedDeleteActsOnTheDraftOfItsIdWhateverHappenedMeanwhile)
{
    // While the confirmation is open, a reload from the desk brings another version of the
    // draft: a new record, which the window did not hold when it asked.
    struct Case {
        const char *name;
        bool tombstone; // the reload says another client deleted it
    };
    const Case cases[] = {
        {"a newer version replaced the record", false},
        {"another client deleted the draft", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        w.reset();
        store = std::make_unique<NRStore>(NRStore::Options{dir.path() + QLatin1Char('/') + QString::fromLatin1(c.name), ixo});
        later(QStringLiteral("Kept"));
        const QKDictRef target = later(QStringLiteral("Doomed"));
        open();
        const QString targetId = id(target);
        ASSERT_EQ(w->selectedId(), targetId);

        Alert alert;
        onNextAlert(&alert, [&](QMessageBox *box) {
            // A null text makes the helper write a deletion, any other text a newer version. Both
            // carry a stamp 5000 ms after the held one and name that one in their lineage.
            reloadWith(*store, target, c.tombstone ? QString() : QStringLiteral("Doomed, edited elsewhere"));
            // This checks the premise of the test: if the store had updated the record in place, a
            // command using the old reference would pass as well.
            ASSERT_NE(store->draftWithId(targetId), target) << "the reload kept the record";
            for (QAbstractButton *b : box->buttons())
                if (b->text() == QStringLiteral("Delete"))
                    QTest::mouseClick(b, Qt::LeftButton);
        });
        w->deleteDraft();
        ASSERT_TRUE(alert.seen);
        // Both cases must end in a tombstone: in the first the command makes it over the newer
        // version, in the second the reload already did and the command must not bring the draft
        // back.
        EXPECT_TRUE(NRStore::isTombstone(store->draftWithId(targetId)));
        EXPECT_EQ(titles(), QStringList{QStringLiteral("Kept")});
        EXPECT_EQ(paneText(), QStringLiteral("Kept"));
        // And so it stays after a restart.
        w.reset();
        // The next line builds the new store before the assignment destroys the old one, so the
        // old store's writes have to be finished before the same folder is read.
        store->waitForWrites();
        store = std::make_unique<NRStore>(NRStore::Options{dir.path() + QLatin1Char('/') + QString::fromLatin1(c.name), ixo});
        store->start();
        // Two outcomes count as deleted after a restart: the store no longer has a record of that
        // id, or it has one that is a tombstone.
        EXPECT_TRUE(!store->draftWithId(targetId) || NRStore::isTombstone(store->draftWithId(targetId)));
    }
}

// Every way of losing the shown draft has to lead to the same note, and one click on the note must
// restore the id, the text, the place in the list and the correction. The cases pair the ways of
// removing it with and without a desk.
TEST_F(CommandsTest, ADeletedDraftComesBackWithItsWordsAndCorrections)
{
    const QString note = QStringLiteral("Draft deleted \u2014 Undo");
    // The shown draft goes by the command, or by being emptied and left for another.
    const auto byCommand = [this] {
        Alert alert;
        answerNextAlert(QStringLiteral("Delete"), &alert);
        w->deleteDraft();
        // A fatal assertion in a lambda leaves only the lambda, not the test, so the checks after
        // the removal still run and may fail as well.
        ASSERT_TRUE(alert.seen);
    };
    const auto byClearingAndLeaving = [this] {
        // Clearing alone does not delete anything: the emptied draft keeps its row, and Other is
        // still row 1. It is the move to another draft that removes it.
        QTest::mouseClick(clearButton(), Qt::LeftButton);
        ASSERT_EQ(paneText(), QString());
        // The click is a real one on the table's viewport, in the viewport's own coordinates,
        // which are also those visualRect gives.
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {},
                          table()->visualRect(listModel()->index(w->rowOf(id(rows().at(1))), 0)).center());
    };
    const auto byDeletingTheWordsAndLeaving = [this] {
        // The same end state as Clear, but reached by select all and Delete in the pane, so the
        // note cannot depend on which command emptied the draft.
        src()->setFocus();
        QTest::keyClick(src(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(src(), Qt::Key_Delete);
        ASSERT_EQ(paneText(), QString());
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {},
                          table()->visualRect(listModel()->index(1, 0)).center());
    };
    struct Case {
        const char *name;
        bool desk;
        std::function<void()> remove;
    };
    const Case cases[] = {
        {"Delete Draft, local", false, byCommand},
        {"Delete Draft, with a desk", true, byCommand},
        {"Clear, then another draft, local", false, byClearingAndLeaving},
        {"Clear, then another draft, with a desk", true, byClearingAndLeaving},
        {"words deleted by keys, then another draft", false, byDeletingTheWordsAndLeaving},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        w.reset();
        store.reset();
        const QString folder = dir.path() + QLatin1Char('/') + QString::fromLatin1(c.name);
        ixo = std::make_shared<NRIxo>(false);
        if (c.desk)
            ixo->setBase(QStringLiteral("http://127.0.0.1:9"));
        store = std::make_unique<NRStore>(NRStore::Options{folder, ixo});
        // The correction is put in the cache before the window opens, so the checked text is there
        // without a model. It is found by the paragraph's text, and the same words must find it
        // again after the undo.
        store->remember(QStringLiteral("Helo world."), QStringLiteral("Hello, world."));
        later(QStringLiteral("Other"));
        // Made last, so it is the newest draft and the one the window selects when it opens. Other
        // is what remains to be shown after the removal.
        const QString mine = id(later(QStringLiteral("Helo world.")));
        open();
        ASSERT_EQ(w->selectedId(), mine);

        c.remove();
        EXPECT_EQ(titles(), QStringList{QStringLiteral("Other")});
        EXPECT_EQ(paneText(), QStringLiteral("Other"));
        EXPECT_EQ(state()->text(), note);
        screenshot(QStringLiteral("commands-deleted-note"));

        // A click on the note brings it back, shown, with its correction.
        QTest::mouseClick(state(), Qt::LeftButton);
        // Back in first place and not at the end: the restored draft stands above Other as it did
        // before the delete.
        EXPECT_EQ(titles(), (QStringList{QStringLiteral("Helo world."), QStringLiteral("Other")}));
        EXPECT_EQ(w->selectedId(), mine);
        EXPECT_EQ(paneText(), QStringLiteral("Helo world."));
        EXPECT_EQ(checkedText(), QStringLiteral("Hello, world."));
        EXPECT_NE(state()->text(), note);
        // The undo can be used once. With the draft back there is nothing left to take back, and
        // the note has gone from the status text.
        EXPECT_FALSE(w->canUndoDelete());

        // And it is there after a restart.
        w.reset();
        // Here the old store is destroyed before the new one opens the folder, so the two never
        // work on it at the same time.
        store.reset();
        store = std::make_unique<NRStore>(NRStore::Options{folder, ixo});
        store->start();
        const QKDictRef back = store->draftWithId(mine);
        ASSERT_TRUE(back && !NRStore::isTombstone(back));
        EXPECT_EQ(back->qkString(QStringLiteral("text")), QStringLiteral("Helo world."));
    }
}

TEST_F(CommandsTest, OnlyADraftThatNeverHeldWordsGoesWithoutANote)
{
    const QString other = id(later(QStringLiteral("Other")));
    open();
    // The row is looked up at every click, because a new draft takes row 0 and pushes Other down
    // to row 1, and Other moves up again once that draft is gone.
    const auto clickOther = [&] {
        QTest::mouseClick(table()->viewport(), Qt::LeftButton, {},
                          table()->visualRect(listModel()->index(w->rowOf(other), 0)).center());
        ASSERT_EQ(w->selectedId(), other);
    };
    // A new draft, left untouched: it goes without a word.
    QTest::mouseClick(newButton(), Qt::LeftButton);
    ASSERT_EQ(rows().size(), 2);
    clickOther();
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Other")});
    EXPECT_FALSE(w->canUndoDelete());
    EXPECT_NE(state()->text(), QStringLiteral("Draft deleted \u2014 Undo"));

    // Words typed, then taken back by keys and the draft left: that is a delete to undo.
    QTest::mouseClick(newButton(), Qt::LeftButton);
    QTest::keyClicks(src(), QStringLiteral("Brief"));
    // Five backspaces for the five letters of Brief. The draft is now as empty as the untouched
    // one above, and the only difference is that it once held words.
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(src(), Qt::Key_Backspace);
    clickOther();
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Other")});
    EXPECT_TRUE(w->canUndoDelete());
    // The next edit is the next step to undo: the delete is then past taking back.
    QTest::keyClicks(src(), QStringLiteral("!"));
    // The mark lands after the last letter, so showing a draft by a click in the list leaves the
    // caret at the end of its text.
    EXPECT_EQ(paneText(), QStringLiteral("Other!"));
    EXPECT_FALSE(w->canUndoDelete());
    EXPECT_NE(state()->text(), QStringLiteral("Draft deleted \u2014 Undo"));
}

// Undo may step back only through what was typed in this pane. If a reload left the older steps in
// place, Ctrl+Z would return to a text without the other client's sentence, and the store would
// then save that as the writer's own edit.
TEST_F(CommandsTest, UndoNeverTakesAnotherClientsWordsBack)
{
    later(QStringLiteral("Mine."));
    open();
    src()->setFocus();
    QTest::keyClicks(src(), QStringLiteral(" Typed here."));
    ASSERT_EQ(paneText(), QStringLiteral("Mine. Typed here."));
    // Another client adds a sentence to that version; a reload brings it.
    reloadWith(*store, w->selectedDraft(), QStringLiteral("Mine. Typed here. Theirs."));
    ASSERT_EQ(paneText(), QStringLiteral("Mine. Typed here. Theirs."));

    QTest::keyClick(src(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(paneText(), QStringLiteral("Mine. Typed here. Theirs."));
    // The pane and the store are compared too, since an undo that changed only one of them would
    // show a text that is not the one kept.
    EXPECT_EQ(w->selectedDraft()->qkString(QStringLiteral("text")), paneText());
    // What is typed afterwards is the writer's own again.
    QTest::keyClicks(src(), QStringLiteral(" More."));
    // Text typed in one go is one undo step, so a single Ctrl+Z takes back all of " More." and
    // stops at the text the reload brought.
    QTest::keyClick(src(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(paneText(), QStringLiteral("Mine. Typed here. Theirs."));
}

TEST_F(CommandsTest, AcceptTakesTheCheckedParagraphsAndUndoBringsTheTextBack)
{
    ModelServer model;
    useModel(model);
    const QString before = QStringLiteral("Helo world.\n\nA second paragraph.");
    // The first paragraph was checked before; the second is still pending.
    store->remember(QStringLiteral("Helo world."), QStringLiteral("Hello, world."));
    // The model is silenced before the window opens, so the second paragraph stays unchecked for
    // as long as the test runs and accept meets a draft that is only partly checked.
    ASSERT_TRUE(model.control(R"({"end":"silent","silent_seconds":30})"));
    later(before);
    open();
    ASSERT_EQ(loop().checkedCount(w->selectedDraft()), 1);
    ASSERT_TRUE(w->validateMenuItem(QStringLiteral("accept:")));

    // Only paragraphs with a cached answer are replaced. The pending one and the blank line
    // between them stay exactly as they were.
    w->accept();
    EXPECT_EQ(paneText(), QStringLiteral("Hello, world.\n\nA second paragraph."));
    EXPECT_EQ(w->selectedDraft()->qkString(QStringLiteral("text")), paneText());
    // The caret belongs at the very end. A document counts one closing paragraph separator as a
    // character: this text has 34 characters, characterCount() gives 35, and the last caret
    // position is 34.
    EXPECT_EQ(src()->textCursor().position(), src()->document()->characterCount() - 1);
    // The accepted paragraph is known to be right; only the pending one goes to the model.
    EXPECT_EQ(store->fixedFor(QStringLiteral("Hello, world.")), QStringLiteral("Hello, world."));
    // One check at a time, and the model keeps this one waiting: no other is sent meanwhile.
    ASSERT_TRUE(pumpUntil([&] { return !chatParagraphs(model).isEmpty(); }, 10.0));
    // The messages are joined and searched for the paragraph rather than compared whole, so the
    // check holds even if a message carries more than the paragraph itself.
    const QStringList sent = chatParagraphs(model);
    EXPECT_TRUE(sent.join(QLatin1Char('|')).contains(QStringLiteral("A second paragraph.")));
    EXPECT_FALSE(sent.join(QLatin1Char('|')).contains(QStringLiteral("Hello, world."))) << qPrintable(sent.join('|'));

    // Undo, as Edit > Undo sends it to the source pane, restores the draft in pane and store.
    src()->setFocus();
    // One undo must bring back the whole text, so accept has to go into the document as a single
    // step and through the pane's own history.
    src()->undo();
    EXPECT_EQ(paneText(), before);
    EXPECT_EQ(w->selectedDraft()->qkString(QStringLiteral("text")), before);
    screenshot(QStringLiteral("commands-accept-undone"));
}

// The commands are called directly, without asking first whether their menu item is enabled, so
// each has to find out for itself that there is nothing to do.
TEST_F(CommandsTest, CommandsThatCannotApplyChangeNothing)
{
    later(QStringLiteral("Words"));
    open();
    const QString shown = w->selectedId();
    struct Case {
        const char *name;
        std::function<void()> command;
    };
    // Nothing is checked: accept and copy do nothing; the clipboard keeps what it had.
    QApplication::clipboard()->setText(QStringLiteral("kept"));
    const Case cases[] = {
        {"accept with nothing checked", [&] { w->accept(); }},
        {"copy checked with nothing checked", [&] { w->copyChecked(); }},
        {"copy from a draft the store no longer knows", [&] { w->copyRowText(QStringLiteral("gone")); }},
        {"delete a draft the store no longer knows", [&] { w->deleteDraftWithId(QStringLiteral("gone")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is set up to answer an alert here. A confirmation for the unknown id would keep
        // the test waiting in it, so the command has to return before it asks.
        c.command();
        EXPECT_EQ(paneText(), QStringLiteral("Words"));
        EXPECT_EQ(w->selectedId(), shown);
        EXPECT_EQ(rows().size(), 1);
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("kept"));
    }
}

TEST_F(CommandsTest, NewDraftUsesTheEmptyDraftAtHand)
{
    later(QStringLiteral("Written"));
    open();
    w->newDraft();
    ASSERT_EQ(rows().size(), 2);
    const QString fresh = w->selectedId();
    EXPECT_EQ(paneText(), QString());
    // Again, and with only white space typed: the same draft stays, with the focus in it.
    QTest::keyClicks(src(), QStringLiteral("  "));
    // The focus is moved off the pane first; otherwise the last check would hold even if the
    // command did nothing about it.
    w->window()->setFocus();
    w->newDraft();
    EXPECT_EQ(rows().size(), 2);
    EXPECT_EQ(w->selectedId(), fresh);
    EXPECT_TRUE(src()->hasFocus());
}

// The row commands work on the draft whose id they get, not on the shown one: Helo world. is
// copied while Shown text is in the pane.
TEST_F(CommandsTest, ClearIsAnEditAndCopyGoesThroughTheClipboard)
{
    store->remember(QStringLiteral("Helo world."), QStringLiteral("Hello, world."));
    const QKDictRef older = later(QStringLiteral("Helo world."));
    later(QStringLiteral("Shown text"));
    open();
    struct Case {
        const char *name;
        std::function<void()> command;
        QString clipboard;
    };
    // The last string holds a carriage return and a line feed, and both have to arrive on the
    // clipboard unchanged.
    const Case cases[] = {
        {"copy the text of a row", [&] { w->copyRowText(id(older)); }, QStringLiteral("Helo world.")},
        {"copy the checked text of a row", [&] { w->copyRowChecked(id(older)); }, QStringLiteral("Hello, world.")},
        {"copy a string", [&] { w->copyString(QStringLiteral("x\r\ny")); }, QStringLiteral("x\r\ny")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.command();
        EXPECT_EQ(QApplication::clipboard()->text(), c.clipboard);
    }
    EXPECT_TRUE(w->validateMenuItem(QStringLiteral("clear:")));
    w->clear();
    EXPECT_EQ(paneText(), QString());
    EXPECT_EQ(w->selectedDraft()->qkString(QStringLiteral("text")), QString());
    EXPECT_FALSE(w->validateMenuItem(QStringLiteral("clear:")));
    // Clear stays in the pane's history like typing does, so the ordinary undo brings the words
    // back.
    src()->undo();
    EXPECT_EQ(paneText(), QStringLiteral("Shown text"));
}

TEST_F(CommandsTest, MenuItemsApplyAsTheDraftAllows)
{
    store->remember(QStringLiteral("Checked."), QStringLiteral("Checked!"));
    const QKDictRef checked = later(QStringLiteral("Checked."));
    const QKDictRef plain = later(QStringLiteral("Plain"));
    open();
    struct Case {
        const char *name;
        QKDictRef shown;
        QString text; // typed over the shown draft's text; null: left as it is
        QStringList enabled;
    };
    // This list also sets the order of the result: the enabled items are collected by walking
    // through it, and lists compare equal only in the same order. The lists in the cases must
    // therefore follow it.
    const QStringList all = {QStringLiteral("accept:"), QStringLiteral("copyChecked:"), QStringLiteral("clear:"),
                             QStringLiteral("deleteDraft:"), QStringLiteral("newDraft:"), QStringLiteral("checkNow:")};
    // The last case writes over the plain draft that the one before it needs with its words, so it
    // has to stay last.
    const Case cases[] = {
        {"a checked draft", checked, QString(), all},
        {"an unchecked draft", plain, QString(),
         {QStringLiteral("clear:"), QStringLiteral("deleteDraft:"), QStringLiteral("newDraft:"), QStringLiteral("checkNow:")}},
        {"an empty draft", plain, QStringLiteral(""),
         {QStringLiteral("deleteDraft:"), QStringLiteral("newDraft:"), QStringLiteral("checkNow:")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        w->selectDraft(id(c.shown), true);
        // Null means the draft keeps its text; any other value, even an empty one, replaces it.
        if (!c.text.isNull())
            w->putText(c.text);
        QStringList on;
        for (const QString &a : all)
            if (w->validateMenuItem(a))
                on << a;
        EXPECT_EQ(on, c.enabled);
    }
}

TEST_F(CommandsTest, ContextMenuStartsWithWhenTheDraftWasMade)
{
    // Local times, as the user's calendar shows them.
    const auto at = [](int y, int m, int d, int h, int min) {
        return QDateTime(QDate(y, m, d), QTime(h, min)).toMSecsSinceEpoch();
    };
    // The menu's wording depends on the distance to now. With now at December 16, 2026, 3 PM, a
    // draft from that day gets only a time, one from March 2026 a weekday and date, and one from
    // 2025 a date with its year.
    clock = at(2026, 12, 16, 15, 0);
    struct Case {
        const char *name;
        int64_t created;
        QString line;
    };
    const Case cases[] = {
        {"today, five past nine in the morning", at(2026, 12, 16, 9, 5), QStringLiteral("Started today, 9:05 AM")},
        {"this year", at(2026, 3, 14, 21, 30), QStringLiteral("Started Sat, Mar 14, 9:30 PM")},
        {"an earlier year", at(2025, 3, 4, 12, 0), QStringLiteral("Started Mar 4, 2025, 12:00 PM")},
    };
    for (const Case &c : cases) {
        QKDictRef d = store->newDraft();
        store->setText(QString::fromLatin1(c.name), d);
        // The stamp is written straight into the record, after the text is set and before the
        // window opens, because the store gives a new draft the current time.
        d->set(QStringLiteral("created"), QKValue(qint64(c.created)));
    }
    // Only the first case's text gets a correction, so its menu alone offers Copy Checked Text as
    // enabled. The case names double as the drafts' texts.
    store->remember(QStringLiteral("today, five past nine in the morning"), QStringLiteral("Today."));
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The clock stands still while these drafts are made, so their order in the list is not
        // assumed. The draft is found in the store by its text, and its id then gives the window's
        // row.
        const int row = w->rowOf(id(store->drafts().at([&] {
            for (int i = 0; i < store->drafts().size(); ++i)
                if (store->drafts().at(i)->qkString(QStringLiteral("text")) == QString::fromLatin1(c.name))
                    return i;
            return -1;
        }())));
        ASSERT_GE(row, 0);
        // The menu is built but not opened, and the test owns it, so it is freed at the end of
        // each case.
        std::unique_ptr<QMenu> menu(w->menuForRow(row));
        QStringList items;
        for (QAction *a : menu->actions())
            items << (a->isSeparator() ? QStringLiteral("-")
                                       : a->text() + (a->isEnabled() ? QString() : QStringLiteral(" (off)")));
        const bool checkedRow = QString::fromLatin1(c.name).startsWith(QStringLiteral("today"));
        EXPECT_EQ(items, (QStringList{c.line + QStringLiteral(" (off)"), QStringLiteral("-"), QStringLiteral("New Draft"),
                                      QStringLiteral("-"), QStringLiteral("Copy Text"),
                                      checkedRow ? QStringLiteral("Copy Checked Text") : QStringLiteral("Copy Checked Text (off)"),
                                      QStringLiteral("-"), QStringLiteral("Delete\u2026")}));
        // The Delete item carries the draft's id and not its row, so it still means the same draft
        // if the list changes while the menu is open.
        EXPECT_EQ(menu->actions().last()->data().toString(), rows().at(row)->qkString(QStringLiteral("id")));
    }
}

TEST_F(CommandsTest, RightClickOnTheList)
{
    later(QStringLiteral("Older"));
    later(QStringLiteral("Newer"));
    open();
    QWidget *viewport = table()->viewport();
    struct Case {
        const char *name;
        QPoint at;
        QStringList items;
        QString shownAfter;
    };
    // The rectangle is taken once, before the loop. Showing a draft does not reorder the list, so
    // the second row stays where it was.
    const QRect second = table()->visualRect(listModel()->index(1, 0));
    // The second case starts with Older shown, as the first case left it, and a click on the empty
    // area must keep it so.
    const Case cases[] = {
        {"on the second row: it is shown and its menu opens", second.center(),
         {QStringLiteral("-"), QStringLiteral("New Draft"), QStringLiteral("-"), QStringLiteral("Copy Text"),
          QStringLiteral("Copy Checked Text (off)"), QStringLiteral("-"), QStringLiteral("Delete\u2026")},
         QStringLiteral("Older")},
        {"below the last row: only New Draft", QPoint(10, viewport->height() - 5), {QStringLiteral("New Draft")},
         QStringLiteral("Older")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList items;
        // The reader has to be waiting before the event is sent. It notes the items and closes the
        // menu, which would otherwise stay open.
        readNextPopup(&items);
        QContextMenuEvent event(QContextMenuEvent::Mouse, c.at, viewport->mapToGlobal(c.at));
        QApplication::sendEvent(viewport, &event);
        // The line with the start time depends on the time zone, and the test above covers its
        // wording, so it is dropped before the lists are compared. The menu of the empty area has
        // no such line.
        if (!items.isEmpty() && items.first().startsWith(QStringLiteral("Started ")))
            items.removeFirst();
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(paneText(), c.shownAfter);
    }
}
