// Display sentences and bottom-left frames.
#include "QKControls.h"
#include "QKUtil.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>

#include <gtest/gtest.h>

// Checks the sentence maker, the frame conversion and the label and text area makers against fixed
// expectations. The first two tests compare inputs with known results. The last two build real
// widgets under a local parent, so they need a running QApplication, and compare rendered pixels
// or pasted contents.
TEST(QKSentence, MakesDisplaySentences)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"too many redirects", "Too many redirects."},
        {"cannot connect to example.org: Connection refused", "Cannot connect to example.org: Connection refused."},
        {"is it there?", "Is it there?"},
        {"stop!", "Stop!"},
        {"already.", "Already."},
        {"x", "X."},
        {"Éclair", "Éclair."},
        {"42 left", "42 left."},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QKSentence(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    // The table cannot cover this, because QString compares null and empty as equal: a null input
    // must come back empty but not null.
    EXPECT_FALSE(QKSentence(QString()).isNull());
}

TEST(QKFrame, BottomLeftBecomesTopLeft)
{
    // The top edge is the first argument less the bottom offset less the height: 560 - 0 - 20 =
    // 540 here, and 560 - 3 - 14 = 543 below.
    EXPECT_EQ(QKFrame(560, 0, 0, 760, 20), QRect(0, 540, 760, 20));
    EXPECT_EQ(QKFrame(560, 8, 3, 372, 14), QRect(8, 543, 372, 14));
    EXPECT_EQ(QKFrame(20, 0, 0, 10, 20), QRect(0, 0, 10, 20));
}

TEST(QKControls, TailTruncatingLabelEndsInAnEllipsisAndKeepsItsText)
{
    // Drawn like a plain one-line label showing the shortened text, ellipsis included.
    const QString text = QStringLiteral("Checking paragraph 12 of 40 in a draft with a very long title indeed");
    for (Qt::Alignment align : {Qt::AlignLeft | Qt::AlignTop, Qt::AlignRight | Qt::AlignTop}) {
        QWidget parent;
        parent.resize(300, 40);
        QLabel *label = QKLabel(&parent, QRect(0, 0, 120, 14), text, 10, false, QKLabelLines::TruncateTail);
        label->setAlignment(align);
        EXPECT_EQ(label->text(), text);
        const QString shortened = label->fontMetrics().elidedText(text, Qt::ElideRight, 120);
        // If the text fitted into 120 pixels, both labels would show it whole and the image
        // comparison would prove nothing about truncation.
        ASSERT_TRUE(shortened.endsWith(QChar(0x2026)));
        QLabel *plain = QKLabel(&parent, QRect(0, 20, 120, 14), shortened, 10, false);
        plain->setWordWrap(false);
        plain->setAlignment(align);
        EXPECT_EQ(label->grab().toImage(), plain->grab().toImage());
    }
}

TEST(QKControls, LabelWithoutTextIsEmptyAndTextAreaPastesPlain)
{
    QWidget parent;
    QLabel *label = QKLabel(&parent, QRect(0, 0, 100, 14), QString(), 10, false);
    EXPECT_TRUE(label->text().isEmpty());
    EXPECT_EQ(label->parent(), &parent);

    QTextEdit *area = QKTextArea(&parent, QRect(0, 0, 200, 100), 12);
    auto *mime = new QMimeData;
    mime->setHtml(QStringLiteral("<b>bold</b> and <i>italic</i>"));
    mime->setText(QStringLiteral("bold and italic"));
    // The clipboard takes ownership of the mime data, so the test does not delete it.
    QApplication::clipboard()->setMimeData(mime);
    area->setFocus();
    area->paste();
    EXPECT_EQ(area->toPlainText(), QStringLiteral("bold and italic"));
    EXPECT_FALSE(area->toHtml().contains(QStringLiteral("font-weight:700")));
    EXPECT_TRUE(area->isUndoRedoEnabled());
}
