// Typing while a change is reviewed: the highlighted change is found from the shown pieces
// and its own paragraph, not from all of the draft's changes. Whatever the edit, it must be
// the change the whole list names (or none once that list no longer has it).
#include "window_fixture.h"

#include <QApplication>
#include <QClipboard>

#include <functional>

namespace {

const QString twin = QStringLiteral("He go to the libary every day.");
const QString twinFixed = QStringLiteral("He goes to the library every day.");
const QString other = QStringLiteral("She dont like it their.");
const QString otherFixed = QStringLiteral("She doesn't like it there.");

class ReviewTypingTest : public WindowTest {
protected:
    void putCaret(qsizetype unit)
    {
        QTextCursor c = src()->textCursor();
        c.setPosition(int(source().documentPosition(unit)));
        src()->setTextCursor(c);
    }

    // The highlighted range of the checked pane, or (-1, -1).
    std::pair<int, int> highlight() const
    {
        const auto sels = out()->extraSelections();
        if (sels.isEmpty())
            return {-1, -1};
        return {sels.first().cursor.selectionStart(), sels.first().cursor.selectionEnd()};
    }

    // After an edit the current change is the one the whole list finds for ref, highlighted
    // where that list places it; or there is none when the list no longer has it.
    void expectAsWholeList(const NRChangeRef &ref, const char *step)
    {
        SCOPED_TRACE(step);
        const QList<NRChange> list = pane().changes();
        const int i = pane().changeIndex(list, ref);
        if (i < 0) {
            EXPECT_TRUE(pane().currentChange().draftId.isNull());
            EXPECT_EQ(highlight(), std::make_pair(-1, -1));
            return;
        }
        EXPECT_EQ(pane().currentChange().para, ref.para);
        EXPECT_EQ(pane().currentChange().occurrence, ref.occurrence);
        EXPECT_EQ(pane().currentChange().index, ref.index);
        ASSERT_GE(list[i].paneAt, 0);
        EXPECT_EQ(highlight(), std::make_pair(int(list[i].paneAt), int(list[i].paneAt + list[i].paneLength)));
    }
};

} // namespace

TEST_F(ReviewTypingTest, TheHighlightFollowsTheChangeTheWholeListNames)
{
    store->remember(twin, twinFixed);
    store->remember(other, otherFixed);
    const QString text = other + "\n\n" + twin + "\n\n" + other + "\n\n" + twin + "\n\n" + other;
    const QKDictRef d = draft(text);
    open();
    w->selectDraft(id(d), true);

    // Review the second change of the second "twin" paragraph.
    QList<NRChange> list = pane().changes();
    int pick = -1;
    for (int i = 0; i < list.size(); ++i) {
        if (list[i].para == twin && list[i].occurrence == 1 && list[i].index == 1)
            pick = i;
    }
    ASSERT_GE(pick, 0);
    pane().setCurrentChange(list[pick]);
    expectAsWholeList(pane().currentChange(), "reviewed");
    ASSERT_NE(highlight().first, -1);

    // Each edit is one render; the change named before it must be found as the whole list
    // finds it after it.
    const auto step = [&](const char *name, const std::function<void()> &edit) {
        const NRChangeRef before = pane().currentChange();
        edit();
        expectAsWholeList(before, name);
    };
    // Typing in a paragraph before it: the change moves down the pane with its paragraph.
    step("typed before", [&] {
        putCaret(3);
        QTest::keyClicks(src(), QStringLiteral("x"));
    });
    step("typed before again", [&] { QTest::keyClicks(src(), QStringLiteral("y")); });
    // After it, and a new paragraph at the end.
    step("typed after", [&] {
        putCaret(paneText().size());
        QTest::keyClicks(src(), QStringLiteral("z"));
    });
    step("a line break after", [&] { QTest::keyClick(src(), Qt::Key_Return); });
    step("a paragraph after", [&] { QTest::keyClick(src(), Qt::Key_Return); });
    EXPECT_NE(highlight().first, -1);
    // A paragraph that reads as the reviewed one put before both: the second of its kind
    // is now the first "twin" of before, as the whole list counts.
    step("a twin put first", [&] {
        putCaret(0);
        QApplication::clipboard()->setText(twin + "\n\n");
        QTest::keyClick(src(), Qt::Key_V, Qt::ControlModifier);
    });
    EXPECT_NE(highlight().first, -1);
    step("undone", [&] { QTest::keyClick(src(), Qt::Key_Z, Qt::ControlModifier); });
    EXPECT_NE(highlight().first, -1);
    // Typing into the reviewed paragraph itself ends the review: that paragraph is new.
    step("typed inside", [&] {
        putCaret(paneText().lastIndexOf(twin) + 3);
        QTest::keyClicks(src(), QStringLiteral("q"));
    });
    EXPECT_TRUE(pane().currentChange().draftId.isNull());
}
