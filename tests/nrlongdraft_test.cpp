// Typing in a draft redraws only the paragraphs around the edit, and the panes' layout moves
// no block: after every kind of edit (typing, breaking and joining paragraphs, pasting many,
// deleting across several, undo and redo, a check streaming elsewhere) the source text, the
// store's text, the checked pane and both layouts must equal what a from-scratch
// computation gives.
#include "NRPaneLayout.h"
#include "window_fixture.h"

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QScrollBar>
#include <QWheelEvent>
#include <QTextBlock>

namespace {

// The paragraphs of the fixture; the ones with a correction get marks.
const QStringList paras = {
    QStringLiteral("He go to the libary every day."),
    QStringLiteral("   She dont like it their."),
    QStringLiteral("A paragraph that waits for its check, long enough to wrap across several lines "
                   "of the pane when it is narrow, as a writer's paragraphs do."),
    QStringLiteral("Its the last one."),
};

// The block rectangles of a pane, in document coordinates.
QList<QRectF> blockRects(QTextEdit *edit)
{
    QList<QRectF> out;
    QTextDocument *doc = edit->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        out.append(doc->documentLayout()->blockBoundingRect(b));
    return out;
}

class LongDraftTest : public WindowTest {
protected:
    QKDictRef shownDraft;

    void openOn(const QString &breakText)
    {
        store->remember(paras[0], QStringLiteral("He goes to the library every day."));
        store->remember(paras[1], QStringLiteral("   She doesn't like it there."));
        store->remember(paras[3], QStringLiteral("It's the last one."));
        shownDraft = draft(paras.join(breakText + breakText));
        open();
        w->window()->resize(560, 520);
        w->selectDraft(id(shownDraft), true);
    }

    // Everything the keystroke path keeps up to date equals what a fresh computation gives.
    void expectFresh(const char *step)
    {
        SCOPED_TRACE(step);
        const QString text = paneText();
        // The store holds what the pane shows, exactly.
        EXPECT_EQ(store->draftWithId(id(shownDraft))->qkString(QStringLiteral("text")), text);
        // The source document shows the text, and positions map as for the text set anew.
        EXPECT_EQ(src()->document()->toRawText(), NRSourceText::displayOf(text));
        QTextEdit scratch;
        NRSourceText anew(&scratch);
        anew.setText(text, true);
        for (qsizetype i = 0; i <= text.size(); ++i) {
            ASSERT_EQ(source().documentPosition(i), anew.documentPosition(i)) << "unit " << i;
        }
        // The checked pane as one drawn whole from the same content.
        NRCheckedPane whole(store.get(), nullptr);
        NRWindowSeam::partialRender(whole) = false;
        whole.resize(out()->size());
        NRCheckedPane::Content content;
        content.draftId = w->selectedId();
        content.text = text;
        if (loop().isChecking(w->selectedId())) {
            content.streamingPara = loop().checkingText();
            content.partial = loop().partial();
        }
        const NRCheckedPane::Counts fresh = whole.render(content);
        EXPECT_EQ(out()->document()->toRawText().toStdString(), whole.document()->toRawText().toStdString());
        EXPECT_EQ(out()->document()->toHtml().toStdString(), whole.document()->toHtml().toStdString());
        EXPECT_EQ(pane().streamRange().location, whole.streamRange().location);
        EXPECT_EQ(pane().streamRange().length, whole.streamRange().length);
        // Every piece where a whole render puts it, in the text and in the pane.
        auto same = [](const std::optional<NRCheckedPane::Span> &x, const std::optional<NRCheckedPane::Span> &y) {
            return x.has_value() == y.has_value()
                   && (!x
                       || (x->at == y->at && x->units == y->units && x->start == y->start
                           && x->length == y->length));
        };
        for (qsizetype i = 0; i <= text.size(); ++i) {
            ASSERT_TRUE(same(pane().spanOfUnit(i), whole.spanOfUnit(i))) << "unit " << i;
        }
        for (int i = 0; i < whole.document()->characterCount(); ++i) {
            ASSERT_TRUE(same(pane().spanAtPosition(i), whole.spanAtPosition(i))) << "position " << i;
        }
        // Both layouts as laid out from scratch.
        for (QTextEdit *edit : {src(), static_cast<QTextEdit *>(out())}) {
            const QList<QRectF> kept = blockRects(edit);
            QTextDocument *doc = edit->document();
            doc->setPageSize(doc->pageSize()); // lays every block out anew
            EXPECT_EQ(kept, blockRects(edit));
        }
        // What the pane counted as it went equals the count of a whole render (rendered
        // again unchanged, the pane tells what it holds).
        const NRCheckedPane::Counts counted = pane().render(content);
        EXPECT_EQ(counted.done, fresh.done);
        EXPECT_EQ(counted.pending, fresh.pending);
        EXPECT_EQ(counted.tooLong, fresh.tooLong);
        EXPECT_EQ(counted.changes, fresh.changes);
        EXPECT_EQ(counted.plain, fresh.plain);
    }

    void putCaret(qsizetype unit)
    {
        QTextCursor c = src()->textCursor();
        c.setPosition(int(source().documentPosition(unit)));
        src()->setTextCursor(c);
    }
    void keys(const QString &typed) { QTest::keyClicks(src(), typed); }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(src(), k, mods); }
};

} // namespace

// The same edits in a draft of LF breaks and in one of CR LF breaks.
class LongDraftEdits : public LongDraftTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(LongDraftEdits, EveryEditLeavesWhatAFreshComputationGives)
{
    {
        openOn(QString::fromLatin1(GetParam()));
        expectFresh("opened");

        // Typing inside a corrected paragraph makes it wait; typing it back shows the marks again.
        putCaret(paneText().indexOf(QStringLiteral("libary")) + 3);
        keys(QStringLiteral("rr"));
        expectFresh("typed in a corrected paragraph");
        key(Qt::Key_Backspace);
        key(Qt::Key_Backspace);
        expectFresh("typed back");
        // (Only line feeds part paragraphs: a draft of CR LF breaks is one paragraph.)
        if (QString::fromLatin1(GetParam()) == QStringLiteral("\n")) {
            EXPECT_TRUE(checkedText().contains(QStringLiteral("library")));
        }

        // Return twice in the middle of a paragraph makes two; Backspace twice joins them.
        putCaret(paneText().indexOf(QStringLiteral("to the")));
        key(Qt::Key_Return);
        key(Qt::Key_Return);
        expectFresh("split a paragraph");
        key(Qt::Key_Backspace);
        key(Qt::Key_Backspace);
        expectFresh("joined it again");

        // A break before a paragraph that starts with spaces: the separator before it grows
        // over them, and a paragraph that starts with a blank line joins the separator.
        putCaret(paneText().indexOf(QStringLiteral("She")));
        key(Qt::Key_Return);
        expectFresh("a break after leading spaces");
        putCaret(paneText().indexOf(QStringLiteral("   She")));
        key(Qt::Key_Return);
        keys(QStringLiteral(" "));
        expectFresh("a blank line at a paragraph's start");

        // Pasting many paragraphs at once, then deleting a selection across several.
        QApplication::clipboard()->setText(QStringLiteral("One.\n\nTwo.\n\n\n  Three.\n\nHe go to the libary every day."));
        putCaret(paneText().indexOf(QStringLiteral("Its the")));
        key(Qt::Key_V, Qt::ControlModifier);
        expectFresh("pasted paragraphs");
        putCaret(paneText().indexOf(QStringLiteral("Two")));
        for (int i = 0; i < 4; ++i)
            key(Qt::Key_Down, Qt::ShiftModifier);
        key(Qt::Key_Delete);
        expectFresh("deleted across paragraphs");

        // Undo all of it step by step, then redo it.
        for (int i = 0; i < 12; ++i) {
            key(Qt::Key_Z, Qt::ControlModifier);
            expectFresh("undone a step");
        }
        for (int i = 0; i < 6; ++i) {
            key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
            expectFresh("redone a step");
        }
        // Everything at once, by a select all and typing over it.
        key(Qt::Key_A, Qt::ControlModifier);
        keys(QStringLiteral("x"));
        expectFresh("typed over everything");
        key(Qt::Key_Z, Qt::ControlModifier);
        expectFresh("and back");
    }
}

INSTANTIATE_TEST_SUITE_P(Breaks, LongDraftEdits, ::testing::Values("\n", "\r\n"));

TEST_F(LongDraftTest, TypingElsewhereKeepsACheckStreamingInPlace)
{
    openOn(QStringLiteral("\n"));
    // A check in flight for the waiting paragraph, part of its answer shown.
    NRCheckLoop &l = loop();
    NRCheckLoopSeam::currentId(l) = w->selectedId();
    NRCheckLoopSeam::currentText(l) = paras[2];
    NRCheckLoopSeam::partial(l).clear();
    NRCheckLoopSeam::current(l) = NRChatJob::ask(QString(), QString(), nullptr, {}, {});
    w->render();
    l.delta(NRChatPiece{l.job(), QStringLiteral("A paragraph")});
    expectFresh("streaming");

    // Typing before it and after it moves the stream; it goes on in its place.
    putCaret(paneText().indexOf(QStringLiteral("every day")));
    keys(QStringLiteral("and "));
    key(Qt::Key_Return);
    key(Qt::Key_Return);
    expectFresh("typed before the stream");
    l.delta(NRChatPiece{l.job(), QStringLiteral(" that")});
    expectFresh("streamed on");
    putCaret(paneText().indexOf(QStringLiteral("last one")));
    keys(QStringLiteral("very "));
    l.delta(NRChatPiece{l.job(), QStringLiteral(" waits")});
    expectFresh("typed after the stream");
    EXPECT_TRUE(checkedText().contains(QStringLiteral("A paragraph that waits")));
    ASSERT_TRUE(l.job());

    // A letter in the blank line before it joins it to the paragraph above: that paragraph
    // is no longer in the draft, and its check stops.
    putCaret(paneText().indexOf(paras[2]) - 1);
    keys(QStringLiteral("x"));
    EXPECT_FALSE(l.job());
    expectFresh("joined the paragraph checked to the one before");
    NRCheckLoopSeam::current(l).reset();
}

// The panes' layout places blocks, lines and hits where Qt's own layout does.
TEST(PaneLayout, PlacesAsQtsLayoutDoes)
{
    const NRBaseAttributes &a = baseAttributes();
    QTextEdit qt, ours;
    NRPaneLayout::install(&ours);
    for (QTextEdit *edit : {&qt, &ours}) {
        edit->resize(300, 400);
        edit->document()->setDocumentMargin(5);
        QTextCursor c(edit->document());
        c.setBlockFormat(a.block);
        edit->setReadOnly(true); // no caret to blink
        c.insertText(paras.join(QStringLiteral("\n\n")) + QStringLiteral("\n\tTabbed\n\x05d0\x05d1\x05d2 \x05d3"),
                     a.chars);
        edit->show();
    }
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ours));
    EXPECT_EQ(qt.document()->documentLayout()->documentSize(), ours.document()->documentLayout()->documentSize());
    EXPECT_EQ(blockRects(&qt), blockRects(&ours));
    for (int pos = 0; pos < qt.document()->characterCount(); pos += 7) {
        QTextCursor c(qt.document());
        c.setPosition(pos);
        QTextCursor d(ours.document());
        d.setPosition(pos);
        EXPECT_EQ(qt.cursorRect(c), ours.cursorRect(d)) << "position " << pos;
    }
    for (int y = -5; y < 400; y += 9) {
        for (int x = -5; x < 300; x += 23) {
            const QPointF p(x, y);
            EXPECT_EQ(qt.document()->documentLayout()->hitTest(p, Qt::FuzzyHit),
                      ours.document()->documentLayout()->hitTest(p, Qt::FuzzyHit))
                << x << "," << y;
        }
    }
    // Drawn alike, pixel for pixel.
    qt.setTextCursor(QTextCursor(qt.document()));
    ours.setTextCursor(QTextCursor(ours.document()));
    EXPECT_EQ(qt.viewport()->grab().toImage(), ours.viewport()->grab().toImage());
}

namespace {

// A wheel turned by notches (negative: down the text) over a pane.
void wheel(QTextEdit *edit, int notches)
{
    const QPointF at(edit->viewport()->width() / 2.0, edit->viewport()->height() / 2.0);
    for (int i = 0; i < std::abs(notches); ++i) {
        QWheelEvent e(at, edit->viewport()->mapToGlobal(at), QPoint(), QPoint(0, notches < 0 ? -120 : 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(edit->viewport(), &e);
    }
    QApplication::processEvents();
}

} // namespace

TEST_F(LongDraftTest, PanesScrollTogether)
{
    // A long draft whose corrections are longer than what they correct, every third one
    // much longer, so that the panes' paragraphs differ in height.
    QStringList text;
    for (int i = 0; i < 300; ++i) {
        const QString p = QStringLiteral("Paragraph %1 has a few words in it, and a typo or two in it.").arg(i);
        text << p;
        store->remember(p, i % 3 ? p + QStringLiteral(" Fixed.") : p + QStringLiteral(" Fixed, and said at length. ").repeated(4));
    }
    shownDraft = draft(text.join(QStringLiteral("\n\n")));
    open();
    w->window()->resize(640, 560);
    w->selectDraft(id(shownDraft), true);
    putCaret(0);
    QApplication::processEvents();

    // The paragraph at the top of each pane.
    auto topOfSource = [&] {
        const int hit = src()->cursorForPosition(QPoint(1, 1)).position();
        return pane().spanOfUnit(source().exactIndex(hit))->at;
    };
    auto topOfPane = [&] { return pane().spanAtPosition(out()->cursorForPosition(QPoint(1, 1)).position())->at; };
    auto values = [&] { return std::pair(src()->verticalScrollBar()->value(), out()->verticalScrollBar()->value()); };

    // The wheel over the source pane down to the middle of the draft: the checked pane
    // follows, the same paragraph at its top, and stays there.
    wheel(src(), -150);
    ASSERT_GT(topOfSource(), paneText().size() / 3);
    EXPECT_EQ(topOfSource(), topOfPane());
    const auto settled = values();
    QApplication::processEvents();
    EXPECT_EQ(values(), settled);
    screenshot(QStringLiteral("long-draft-middle"));

    // The wheel over the checked pane, back up a little: the source pane follows.
    wheel(out(), 7);
    EXPECT_EQ(topOfSource(), topOfPane());
    EXPECT_LT(values().second, settled.second);
    const auto back = values();
    QApplication::processEvents();
    EXPECT_EQ(values(), back);

    // Typing in a paragraph at the bottom of the source pane: the caret's paragraph is in
    // view in both panes.
    const int bottom = src()->cursorForPosition(QPoint(1, src()->viewport()->height() - 4)).position();
    QTextCursor c = src()->textCursor();
    c.setPosition(bottom);
    src()->setTextCursor(c);
    keys(QStringLiteral("Typed "));
    key(Qt::Key_Return);
    key(Qt::Key_Return);
    keys(QStringLiteral("A new paragraph at the bottom"));
    const QRect caret = src()->cursorRect();
    EXPECT_TRUE(src()->viewport()->rect().contains(caret)) << caret.y();
    const qsizetype unit = source().exactIndex(src()->textCursor().position());
    const NRCheckedPane::Span span = *pane().spanOfUnit(unit);
    const QRectF shown = out()->paneRect(span.start, span.start + span.length)
                             .translated(0, -out()->verticalScrollBar()->value());
    EXPECT_TRUE(shown.intersects(QRectF(out()->viewport()->rect()))) << shown.top() << " " << shown.bottom();
    screenshot(QStringLiteral("long-draft-typing"));
}
