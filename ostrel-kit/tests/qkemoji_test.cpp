// The emoji pack: reading a pack a user dropped in (good and bad), finding sequences, turning
// them into pictures in attributed text, live marks in a document and drawing them in a view.
#include "QKEmoji.h"
#include "QKEmojiAttachment.h"
#include "QKEmojiLayoutManager.h"
#include "QKEmojiMarks.h"

#include <QBuffer>
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <ostream>

void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Solid pictures, so a test can tell which one was drawn by its colour.
QByteArray png(const QColor &colour, int side = 32)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct Picture {
    const char *sequence;  // as the index spells it
    QByteArray bytes;
};

// The pictures one after the other and an index line for each, plus extra lines.
struct Pack {
    QByteArray pack;
    QByteArray index;
};

Pack makePack(const QList<Picture> &pictures, const QByteArray &extraLines = QByteArray())
{
    Pack p;
    for (const Picture &pic : pictures) {
        p.index += QByteArray(pic.sequence) + ' ' + QByteArray::number(p.pack.size()) + ' '
            + QByteArray::number(pic.bytes.size()) + '\n';
        p.pack += pic.bytes;
    }
    p.index += extraLines;
    return p;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

const QColor Red(220, 30, 30), Green(30, 170, 60), Blue(40, 70, 220), Yellow(240, 200, 20), Magenta(200, 40, 200);

const QString Grin = QString::fromUtf8("😀");
const QString Woman = QString::fromUtf8("👩");
const QString Laptop = QString::fromUtf8("💻");
const QString Technologist = QString::fromUtf8("👩\u200d💻");
const QString Heart = QString::fromUtf8("❤");
const QString Keycap = QString::fromUtf8("#\ufe0f\u20e3");
const QString Pile = QString::fromUtf8("💩");

// The pack most tests use: a ZWJ sequence with both its parts, a BMP sequence, a keycap
// whose parts are not in the pack, a picture that is not an image, and a sequence of plain
// letters with a transparent picture (to see that a view hides the letters).
QList<Picture> standardPictures()
{
    return {
        {"1F600", png(Red)},
        {"1F469", png(Green)},
        {"1F4BB", png(Blue)},
        {"1F469-200D-1F4BB", png(Yellow)},
        {"2764", png(Magenta)},
        {"23-FE0F-20E3", png(Blue)},
        {"1F4A9", QByteArray("this is not a picture")},
        {"58-59-5A", png(Qt::transparent)},
    };
}

QKEmoji *standardPack()
{
    static const Pack p = makePack(standardPictures());
    static QKEmoji emoji(p.index, p.pack);
    return &emoji;
}

QString matchesText(const QList<QKEmojiMatch> &matches)
{
    QStringList parts;
    for (const QKEmojiMatch &m : matches)
        parts << QStringLiteral("%1+%2").arg(m.location).arg(m.length);
    return parts.join(QLatin1Char(' '));
}

// The marks of a document as "start+length" runs.
QString marksText(QTextDocument *doc)
{
    return matchesText(QKEmoji::marksIn(doc, QKTextRange{0, doc->characterCount()}));
}

QString screenshotPath(const QString &name)
{
    const QString dir = QStringLiteral(OSTREL_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

}  // namespace

TEST(QKEmoji, IndexLinesAreReadOrSkipped)
{
    const QByteArray pack(100, 'x');
    const struct {
        const char *line;
        const char *key;  // the sequence it names, as UTF-8
        bool kept;
    } cases[] = {
        {"1F600 0 10", "😀", true},
        {"1F601 0", "😁", false},                       // two fields
        {"1F602 0 10 7", "😂", false},                  // four fields
        {"1F603  0 10", "😃", false},                   // two spaces make an empty field
        {"1F604 0 10 ", "😄", false},                   // a trailing space is a fourth field
        {"1F605 -1 10", "😅", false},                   // negative offset
        {"1F606 0x10 10", "😆", false},                 // not decimal
        {"1F607 100 1", "😇", false},                   // starts at the pack's end
        {"1F608 0 101", "😈", false},                   // one byte past the end
        {"1F609 1 100", "😉", false},                   // ends one byte past the end
        {"1F60A 0 99999999999999999999", "😊", false},  // does not fit in 64 bits
        {"1F60B 9223372036854775807 9223372036854775807", "😋", false},
        {"1F60C 1 9223372036854775807", "😌", false},   // offset + length wraps
        {"G1F60D 0 10", "😍", false},                   // not hexadecimal
        {"1F60E- 0 10", "😎", false},                   // an empty code point
        {"-1F60F 0 10", "😏", false},
        {"110000 0 10", "\xf4\x90\x80\x80", false},     // past the last code point
        {"1F610 0 100", "😐", true},                    // exactly the whole pack
        {"1F611 100 0", "😑", true},                    // empty, at the very end
        {"1F612 7 3\r", "😒", true},                    // CR LF line end
        {"61-300 0 1", "a\xcc\x80", true},              // a BMP sequence
        {" 0 10", "", false},                           // no sequence
        {"", "", false},
    };
    QByteArray index;
    for (const auto &c : cases)
        index += QByteArray(c.line) + '\n';
    // A lone surrogate is no code point, so the line names nothing.
    index += "D83D 0 10\n";
    // A later line for the same sequence wins.
    index += "1F613 0 5\n1F613 5 7";

    QKEmoji emoji(index, pack);
    qsizetype kept = 1;
    for (const auto &c : cases) {
        const QString key = QString::fromUtf8(c.key);
        if (key.isEmpty())
            continue;
        kept += c.kept;
        const QList<QKEmojiMatch> found = emoji.findIn(key, QKTextRange{0, key.size()});
        EXPECT_EQ(found.size() == 1 && found[0].sequence == key, c.kept) << c.line;
    }
    EXPECT_EQ(emoji.count(), kept);
    EXPECT_TRUE(emoji.findIn(QString(QChar(0xD83D)), QKTextRange{0, 1}).isEmpty());
    const QByteArrayView last = emoji.bytesForSequence(QString::fromUtf8("😓"));
    EXPECT_EQ(last.data(), pack.constData() + 5);
    EXPECT_EQ(last.size(), 7);
    EXPECT_TRUE(emoji.isLoaded());
    EXPECT_EQ(emoji.maxSequenceLength(), 2u);
}

TEST(QKEmoji, LongSequencesKeepTheirFirstSixtyFourUnits)
{
    // A code point goes in only while the units so far plus two stay within 64: 32 astral
    // code points fill all 64 units, plain ones stop at 63.
    QByteArrayList astral(40, "1F600"), plain(70, "41");
    const QByteArray index = astral.join('-') + " 0 1\n" + plain.join('-') + " 1 1\n";
    QKEmoji emoji(index, QByteArray(2, 'x'));
    EXPECT_EQ(emoji.count(), 2);
    EXPECT_EQ(emoji.maxSequenceLength(), 64u);
    const QString grins = Grin.repeated(40), letters = QString(70, QLatin1Char('A'));
    EXPECT_EQ(matchesText(emoji.findIn(grins, QKTextRange{0, grins.size()})), QStringLiteral("0+64"));
    EXPECT_EQ(matchesText(emoji.findIn(letters, QKTextRange{0, letters.size()})), QStringLiteral("0+63"));
}

TEST(QKEmoji, LoadsFromTheFirstFolderWithAnIndex)
{
    QTemporaryDir tmp;
    const Pack good = makePack({{"1F600", png(Red)}, {"2764", png(Magenta)}});
    const Pack other = makePack({{"1F469", png(Green)}});
    const struct {
        const char *name;
        QList<QPair<QString, QByteArray>> files;  // path under the case's folder, contents
        qsizetype count;
        int folder;  // which of the three folders it came from, -1 for none
        bool grin;   // whether the first picture of the good pack is there
    } cases[] = {
        {"nothing", {}, 0, -1, false},
        {"third only", {{"c/emoji.idx", good.index}, {"c/emoji.pack", good.pack}}, 2, 2, true},
        {"first wins",
         {{"a/emoji.idx", other.index}, {"a/emoji.pack", other.pack}, {"b/emoji.idx", good.index},
          {"b/emoji.pack", good.pack}},
         1, 0, false},
        // The first folder with an index is the one, even when its pack is missing.
        {"pack missing", {{"a/emoji.idx", good.index}, {"b/emoji.idx", good.index}, {"b/emoji.pack", good.pack}}, 0, 0, false},
        {"pack empty", {{"a/emoji.idx", good.index}, {"a/emoji.pack", QByteArray()}}, 0, 0, false},
        // A truncated pack keeps the pictures that are still whole.
        {"pack truncated", {{"a/emoji.idx", good.index}, {"a/emoji.pack", good.pack.left(good.pack.size() - 1)}}, 1, 0, true},
        {"index without valid lines", {{"a/emoji.idx", "hello\n\n1F600\n"}, {"a/emoji.pack", good.pack}}, 0, 0, false},
        {"pack only", {{"a/emoji.pack", good.pack}, {"b/emoji.idx", other.index}, {"b/emoji.pack", other.pack}}, 1, 1, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const QString base = tmp.filePath(QString::number(n++));
        const QStringList folders{base + QStringLiteral("/a"), base + QStringLiteral("/b"), base + QStringLiteral("/c")};
        for (const auto &[path, bytes] : c.files)
            writeFile(base + QLatin1Char('/') + path, bytes);
        QKEmoji emoji(folders);
        EXPECT_EQ(emoji.count(), c.count) << c.name;
        EXPECT_EQ(emoji.isLoaded(), c.count > 0) << c.name;
        EXPECT_EQ(emoji.directory(), c.folder < 0 ? QString() : folders[c.folder]) << c.name;
        EXPECT_EQ(emoji.findIn(Grin, QKTextRange{0, 2}).size(), c.grin ? 1 : 0) << c.name;
    }
}

TEST(QKEmoji, PicturesFromAMappedPack)
{
    QTemporaryDir tmp;
    const Pack p = makePack(standardPictures());
    writeFile(tmp.filePath(QStringLiteral("emoji.idx")), p.index);
    writeFile(tmp.filePath(QStringLiteral("emoji.pack")), p.pack);
    QKEmoji emoji(QStringList{tmp.path()});
    ASSERT_EQ(emoji.count(), 8);

    const QImage heart = emoji.imageForSequence(Heart, 15);
    ASSERT_FALSE(heart.isNull());
    EXPECT_EQ(heart.deviceIndependentSize(), QSizeF(15, 15));
    // The 32-pixel picture keeps its detail; it is not shrunk to 15 pixels.
    EXPECT_EQ(heart.size(), QSize(32, 32));
    EXPECT_EQ(heart.pixelColor(16, 16).rgb(), Magenta.rgb());
    // Small sizes keep at most four pixels per point.
    EXPECT_EQ(emoji.imageForSequence(Heart, 5).size(), QSize(20, 20));
    // The cache answers the same picture for the same rounded size.
    EXPECT_EQ(emoji.imageForSequence(Heart, 15.2).cacheKey(), heart.cacheKey());

    const struct {
        const char *name;
        QString sequence;
        qreal size;
    } none[] = {
        {"not an image", Pile, 15},
        {"unknown", QStringLiteral("zz"), 15},
        {"part of a sequence", Woman.left(1), 15},
        {"zero size", Heart, 0},
        {"negative size", Heart, -3},
        {"not a number", Heart, qQNaN()},
    };
    for (const auto &c : none)
        EXPECT_TRUE(emoji.imageForSequence(c.sequence, c.size).isNull()) << c.name;
}

TEST(QKEmoji, FindsTheLongestSequenceAtEachPlace)
{
    QKEmoji *emoji = standardPack();
    const QString ab = QStringLiteral("a") + Technologist + QStringLiteral("b");
    const struct {
        const char *name;
        QString text;
        QKTextRange range;
        const char *expected;
    } cases[] = {
        {"ZWJ sequence whole, not its parts", ab, {0, ab.size()}, "1+5"},
        {"parts apart", Woman + QStringLiteral(" ") + Laptop, {0, 5}, "0+2 3+2"},
        {"range cuts the sequence", ab, {0, 4}, "1+2"},
        {"range starts inside it", ab, {3, 4}, "4+2"},
        {"twice in a row", Grin + Grin + Heart, {0, 5}, "0+2 2+2 4+1"},
        {"keycap", QStringLiteral("x") + Keycap, {0, 4}, "1+3"},
        {"keycap without its variation selector", QStringLiteral("#\u20e3"), {0, 2}, ""},
        {"letters", QStringLiteral("aXYZXYb"), {0, 7}, "1+3"},
        {"no emoji", QStringLiteral("plain text"), {0, 10}, ""},
        {"range past the end is clipped", Grin, {1, 100}, ""},
        {"negative location", Grin + Heart, {-5, 100}, "0+2 2+1"},
        {"empty text", QString(), {0, 3}, ""},
        {"lone high surrogate at the end", QStringLiteral("a") + Grin.left(1), {0, 2}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(matchesText(emoji->findIn(c.text, c.range)), QString::fromUtf8(c.expected)) << c.name;

    const QList<QKEmojiMatch> found = emoji->findIn(ab, QKTextRange{0, ab.size()});
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].sequence, Technologist);

    QKEmoji empty{QByteArrayView(), QByteArray()};
    EXPECT_FALSE(empty.isLoaded());
    EXPECT_TRUE(empty.findIn(ab, QKTextRange{0, ab.size()}).isEmpty());
}

TEST(QKEmoji, EmojifyPutsPicturesInPlaceOfSequences)
{
    QKEmoji *emoji = standardPack();

    // Nothing to replace: the very same object comes back.
    QTextCharFormat plain;
    plain.setFontPointSize(12);
    const auto text = std::make_shared<const QKAttributedString>(QStringLiteral("no pictures here"), plain);
    EXPECT_EQ(emoji->emojify(text), text);
    EXPECT_EQ(emoji->emojify(nullptr), nullptr);
    QKEmoji empty{QByteArrayView(), QByteArray()};
    const auto withEmoji = std::make_shared<const QKAttributedString>(Heart, plain);
    EXPECT_EQ(empty.emojify(withEmoji), withEmoji);
    const QKAttributedStringRef none = emoji->string(QString(), plain);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->string().isEmpty());

    // "I ❤ 👩‍💻💩!" in 12 points with a background, then 20 points for the last part.
    QTextCharFormat small = plain;
    small.setBackground(Qt::yellow);
    small.setForeground(Qt::darkGreen);
    QTextCharFormat large;
    large.setFontPointSize(20);
    QKAttributedString source(QStringLiteral("I ") + Heart + QStringLiteral(" ") + Technologist + Pile, small);
    source.append(Grin + QStringLiteral("!"), large);
    source.append(Grin, QTextCharFormat());
    const auto result = emoji->emojify(std::make_shared<const QKAttributedString>(source));
    const QChar obj = QChar::ObjectReplacementCharacter;
    // The picture that does not decode stays as text.
    EXPECT_EQ(result->string(), QStringLiteral("I ") + obj + QStringLiteral(" ") + obj + Pile + obj + QStringLiteral("!") + obj);

    const struct {
        qsizetype at;
        QColor colour;
        qreal size, offset;
    } pictures[] = {
        {2, Magenta, 15, -3},  // 12 points × 1.25
        {4, Yellow, 15, -3},
        {7, Red, 25, -5},      // 20 points
        {9, Red, 15, -3},      // no size: 15
    };
    for (const auto &p : pictures) {
        const QTextCharFormat f = result->attributesAt(p.at);
        EXPECT_EQ(f.objectType(), QKEmojiObjectType) << p.at;
        EXPECT_EQ(f.doubleProperty(QKEmojiPictureSizeProperty), p.size) << p.at;
        EXPECT_EQ(f.doubleProperty(QKEmojiBaselineOffsetProperty), p.offset) << p.at;
        EXPECT_FALSE(f.hasProperty(QTextFormat::BackgroundBrush)) << p.at;
        const QImage picture = qvariant_cast<QImage>(f.property(QKEmojiPictureProperty));
        EXPECT_EQ(picture.deviceIndependentSize(), QSizeF(p.size, p.size)) << p.at;
        EXPECT_EQ(picture.pixelColor(picture.width() / 2, picture.height() / 2).rgb(), p.colour.rgb()) << p.at;
    }
    // The rest keeps its attributes, background included.
    EXPECT_EQ(result->attributesAt(3), small);
    EXPECT_EQ(result->attributesAt(5), small);
    EXPECT_EQ(result->attributesAt(8), large);
}

TEST(QKEmoji, MarksFollowLiveEdits)
{
    QKEmoji *emoji = standardPack();
    QTextDocument doc;
    // Positions: "Hi " 0-2, 👩‍💻 3-7, " and " 8-12, 😀😀 13-16, "\n" 17, "#️⃣ ok" 18-23.
    doc.setPlainText(QStringLiteral("Hi ") + Technologist + QStringLiteral(" and ") + Grin + Grin
                     + QStringLiteral("\n") + Keycap + QStringLiteral(" ok"));
    doc.setModified(false);
    ASSERT_TRUE(emoji->markEmojiIn(&doc, QKTextRange{0, doc.characterCount()}));
    EXPECT_EQ(marksText(&doc), QStringLiteral("3+5 13+2 15+2 18+3"));
    // Marking is no edit: no undo step, no modification.
    EXPECT_EQ(doc.availableUndoSteps(), 0);
    EXPECT_FALSE(doc.isModified());
    // Nothing new to mark: no change.
    EXPECT_FALSE(emoji->markEmojiIn(&doc, QKTextRange{0, doc.characterCount()}));

    const struct {
        const char *name;
        int from, removed;  // what the edit removes
        const char *inserted;
        QKTextRange remark;  // the range handed to markEmojiIn (the edit's)
        bool changed;
        const char *marks;
    } steps[] = {
        // Taking the joiner out of the middle leaves the two parts, each its own picture.
        {"delete the joiner", 5, 1, "", {5, 0}, true, "3+2 5+2 12+2 14+2 17+3"},
        {"put it back", 5, 0, "\u200d", {5, 1}, true, "3+5 13+2 15+2 18+3"},
        // A keycap without its variation selector is no sequence at all.
        {"break the keycap", 19, 1, "", {19, 0}, true, "3+5 13+2 15+2"},
        {"mend the keycap", 19, 0, "\ufe0f", {19, 1}, true, "3+5 13+2 15+2 18+3"},
        // Text typed away from any sequence changes no mark.
        {"type elsewhere", 23, 0, "!", {23, 1}, false, "3+5 13+2 15+2 18+3"},
        {"split the pair", 15, 0, "-", {15, 1}, true, "3+5 13+2 16+2 19+3"},
        {"delete one whole", 13, 3, "", {13, 0}, true, "3+5 13+2 16+3"},
        // Marks further on in the paragraph move with the text typed before them.
        {"type at the start", 0, 0, "Oh ", {0, 3}, true, "6+5 16+2 19+3"},
        {"join the paragraphs", 18, 1, "", {18, 0}, true, "6+5 16+2 18+3"},
        {"split the paragraph", 11, 0, "\n", {11, 1}, true, "6+5 17+2 19+3"},
    };
    for (const auto &s : steps) {
        QTextCursor cursor(&doc);
        cursor.setPosition(s.from);
        cursor.setPosition(s.from + s.removed, QTextCursor::KeepAnchor);
        cursor.insertText(QString::fromUtf8(s.inserted));
        EXPECT_EQ(emoji->markEmojiIn(&doc, s.remark), s.changed) << s.name;
        EXPECT_EQ(marksText(&doc), QString::fromUtf8(s.marks)) << s.name;
    }

    // Undo and redo are edits like any other; marking after them keeps the redo step.
    doc.undo();
    EXPECT_TRUE(emoji->markEmojiIn(&doc, QKTextRange{11, 0}));
    EXPECT_EQ(marksText(&doc), QStringLiteral("6+5 16+2 18+3"));
    EXPECT_TRUE(doc.isRedoAvailable());
    doc.redo();
    EXPECT_TRUE(emoji->markEmojiIn(&doc, QKTextRange{11, 1}));
    EXPECT_EQ(marksText(&doc), QStringLiteral("6+5 17+2 19+3"));

    QKEmoji empty{QByteArrayView(), QByteArray()};
    EXPECT_FALSE(empty.markEmojiIn(&doc, QKTextRange{0, 10}));
    EXPECT_FALSE(emoji->markEmojiIn(nullptr, QKTextRange{0, 10}));
    QTextDocument blank;
    EXPECT_FALSE(emoji->markEmojiIn(&blank, QKTextRange{0, 0}));
    EXPECT_FALSE(emoji->markEmojiIn(&doc, QKTextRange{-100, 1000000}));
    EXPECT_EQ(marksText(&doc), QStringLiteral("6+5 17+2 19+3"));
}

TEST(QKEmoji, ViewDrawsMarkedRunsAsPictures)
{
    QKEmoji *emoji = standardPack();
    QTextEdit view;
    view.resize(420, 120);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(16);
    view.document()->setDefaultFont(font);
    view.setStyleSheet(QStringLiteral("QTextEdit { background: white; color: black; }"));
    new QKEmojiLayoutManager(&view, emoji);
    view.setPlainText(QStringLiteral("Code ") + Technologist + QStringLiteral(" with ") + Heart
                      + QStringLiteral(" and XYZ mark ") + Grin + Grin);
    emoji->markEmojiIn(view.document(), QKTextRange{0, view.document()->characterCount()});
    view.show();

    QImage shot = view.viewport()->grab().toImage();
    // The pictures' squares, from the text's own layout: left at the first glyph, top 0.82 of
    // the picture above the baseline; 16 points make pictures of 20.
    const QTextBlock block = view.document()->begin();
    const QTextLayout *layout = block.layout();
    auto square = [&](int pos) {
        const QTextLine line = layout->lineForTextPosition(pos);
        const qreal x = layout->position().x() + line.cursorToX(pos);
        const qreal baseline = layout->position().y() + line.y() + line.ascent();
        return QRectF(x, baseline - 0.82 * 20, 20, 20);
    };
    const QString text = view.toPlainText();
    const struct {
        int pos;
        QColor colour;
        bool alone;  // no other picture beside it
    } pictures[] = {
        {int(text.indexOf(Technologist)), Yellow, true},
        {int(text.indexOf(Heart)), Magenta, true},
        {int(text.indexOf(Grin)), Red, true},
        {int(text.lastIndexOf(Grin)), Red, false},
    };
    for (const auto &p : pictures) {
        const QRectF r = square(p.pos);
        for (const QPointF &inside : {r.center(), r.topLeft() + QPointF(2, 2), r.bottomRight() - QPointF(2, 2)})
            EXPECT_EQ(shot.pixelColor(inside.toPoint()).rgb(), p.colour.rgb()) << p.pos << " at " << inside.x() << "," << inside.y();
        // Nothing of the picture outside its square.
        if (!p.alone)
            continue;
        EXPECT_NE(shot.pixelColor((r.topLeft() + QPointF(-2, 10)).toPoint()).rgb(), p.colour.rgb()) << p.pos;
        EXPECT_NE(shot.pixelColor((r.topLeft() + QPointF(10, -2)).toPoint()).rgb(), p.colour.rgb()) << p.pos;
    }

    // "XYZ" is marked with a transparent picture: where its letters stand, only the page shows.
    const int xyz = int(text.indexOf(QStringLiteral("XYZ")));
    const QTextLine line = layout->lineForTextPosition(xyz);
    const QRect letters = QRectF(QPointF(layout->position().x() + line.cursorToX(xyz), layout->position().y() + line.y()),
                                 QPointF(layout->position().x() + line.cursorToX(xyz + 3),
                                         layout->position().y() + line.y() + line.height()))
                              .toAlignedRect()
                              .adjusted(1, 0, -1, 0);
    auto inkIn = [&](const QImage &image, const QRect &r) {
        int ink = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                ink += qGray(image.pixel(x, y)) < 128;
        return ink;
    };
    EXPECT_EQ(inkIn(shot, letters), 0);
    // The same text in a view without marks shows the letters there: the check above would see them.
    QTextEdit plain;
    plain.resize(view.size());
    plain.document()->setDefaultFont(font);
    plain.setStyleSheet(view.styleSheet());
    plain.setPlainText(view.toPlainText());
    plain.show();
    EXPECT_GT(inkIn(plain.viewport()->grab().toImage(), letters), 20);

    shot.save(screenshotPath(QStringLiteral("emoji-marked-text.png")));
    QImage twice(view.viewport()->size() * 2, QImage::Format_ARGB32_Premultiplied);
    twice.setDevicePixelRatio(2);
    twice.fill(Qt::white);
    view.viewport()->render(&twice);
    twice.save(screenshotPath(QStringLiteral("emoji-marked-text@2x.png")));
}

TEST(QKEmoji, ViewShowsPictureCharactersOnTheBaseline)
{
    QKEmoji *emoji = standardPack();
    QTextEdit view;
    view.resize(420, 80);
    view.setStyleSheet(QStringLiteral("QTextEdit { background: white; color: black; }"));
    new QKEmojiLayoutManager(&view, emoji);
    QTextCharFormat format;
    format.setFontFamilies({QStringLiteral("DejaVu Sans")});
    format.setFontPointSize(16);
    const QKAttributedStringRef text = emoji->string(QStringLiteral("Pictures ") + Grin + QStringLiteral(" in ")
                                                         + Technologist + QStringLiteral(" text"),
                                                     format);
    QTextCursor cursor(view.document());
    text->insertInto(cursor);
    view.show();
    const QImage shot = view.viewport()->grab().toImage();
    shot.save(screenshotPath(QStringLiteral("emoji-picture-characters.png")));

    // 16 points: pictures of 20, reaching 4 below the baseline.
    const QTextBlock block = view.document()->begin();
    const QTextLayout *layout = block.layout();
    for (const auto &[pos, colour] : {std::pair{9, Red}, std::pair{14, Yellow}}) {
        const QTextLine line = layout->lineForTextPosition(pos);
        const qreal x = layout->position().x() + line.cursorToX(pos);
        const qreal baseline = layout->position().y() + line.y() + line.ascent();
        const QRectF r(x, baseline + 4 - 20, 20, 20);
        EXPECT_EQ(shot.pixelColor((r.topLeft() + QPointF(1.5, 1.5)).toPoint()).rgb(), colour.rgb()) << pos;
        EXPECT_EQ(shot.pixelColor((r.bottomRight() - QPointF(1.5, 1.5)).toPoint()).rgb(), colour.rgb()) << pos;
        EXPECT_NE(shot.pixelColor((r.bottomLeft() + QPointF(10, 1.5)).toPoint()).rgb(), colour.rgb()) << pos;
        EXPECT_NE(shot.pixelColor((r.topLeft() + QPointF(10, -1.5)).toPoint()).rgb(), colour.rgb()) << pos;
    }
    EXPECT_EQ(view.toPlainText().count(QChar::ObjectReplacementCharacter), 2);
}

TEST(QKEmoji, SharedPackComesFromTheUsersDataFolders)
{
    // The test's data folder is a private temporary one; nothing has asked for the shared
    // pack before this test.
    const QStringList dirs = QKEmoji::defaultDirectories();
    ASSERT_GE(dirs.size(), 2);
    EXPECT_TRUE(dirs[0].endsWith(QStringLiteral("/Ostrel Apps/Emoji"))) << dirs[0].toStdString();
    EXPECT_TRUE(dirs[1].endsWith(QStringLiteral("/Ostrel Vennet/Emoji"))) << dirs[1].toStdString();
    const Pack p = makePack(standardPictures());
    writeFile(dirs[1] + QStringLiteral("/emoji.idx"), p.index);
    writeFile(dirs[1] + QStringLiteral("/emoji.pack"), p.pack);
    QKEmoji *shared = QKEmoji::shared();
    EXPECT_EQ(shared, QKEmoji::shared());
    EXPECT_EQ(shared->count(), 8);
    EXPECT_EQ(shared->directory(), dirs[1]);
}
