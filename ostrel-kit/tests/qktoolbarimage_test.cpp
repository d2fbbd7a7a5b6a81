// The drawn toolbar pictures and their shaded fill.
#include "QKToolbarImage.h"

#include <QDir>
#include <QPainter>
#include <QPainterPath>

#include <gtest/gtest.h>

namespace {

const char *const Kinds[] = {"compose", "reload", "bookmark", "trash", "bell"};

int opaquePixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += qAlpha(image.pixel(x, y)) == 255;
    return n;
}

// Pixels neither empty nor solid: the soft edge of the drawing.
int partlyCoveredPixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const int a = qAlpha(image.pixel(x, y));
            n += a > 0 && a < 255;
        }
    return n;
}

}  // namespace

TEST(QKToolbarImage, FiveKindsAtOneAndTwoTimes)
{
    for (const char *kind : Kinds) {
        const QImage one = QKToolbarImage(QString::fromLatin1(kind));
        const QImage two = QKToolbarImage(QString::fromLatin1(kind), 2);
        EXPECT_EQ(one.size(), QSize(32, 32)) << kind;
        EXPECT_EQ(two.size(), QSize(64, 64)) << kind;
        EXPECT_EQ(two.deviceIndependentSize(), QSizeF(32, 32)) << kind;
        // Something solid is drawn at both scales, and the corners stay clear.
        EXPECT_GT(opaquePixels(one), 150) << kind;
        EXPECT_GT(opaquePixels(two), 4 * 150) << kind;
        for (const QPoint corner : {QPoint(0, 0), QPoint(31, 0), QPoint(0, 31), QPoint(31, 31)})
            EXPECT_EQ(qAlpha(one.pixel(corner)), 0) << kind;
        // Outlines are dark grey, and sharp enough at both scales that some pixels are wholly
        // outline: a picture blurred by scaling would have hardly any.
        for (const QImage &image : {one, two}) {
            int outline = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    outline += image.pixel(x, y) == qRgb(64, 64, 64);
            EXPECT_GT(outline, 0) << kind << " at " << image.width();
        }
    }
    // Any other kind, or a scale that makes no sense, still gives a picture of the right size.
    const struct {
        const char *kind;
        qreal scale;
        QSize pixels;
    } empty[] = {{"", 1, {32, 32}}, {"Bell", 1, {32, 32}}, {"gear", 2, {64, 64}}, {"bell", 0, {32, 32}}};
    for (const auto &c : empty) {
        const QImage image = QKToolbarImage(QString::fromLatin1(c.kind), c.scale);
        EXPECT_EQ(image.size(), c.pixels) << c.kind;
        if (c.scale > 0) {
            EXPECT_EQ(opaquePixels(image) + partlyCoveredPixels(image), 0) << c.kind;
        }
    }
    const QImage bad = QKToolbarImage(QStringLiteral("bell"), qQNaN());
    EXPECT_EQ(bad.size(), QSize(32, 32));
    EXPECT_GT(opaquePixels(bad), 150);

    const QIcon icon = QKToolbarIcon(QStringLiteral("trash"));
    EXPECT_EQ(icon.availableSizes().size(), 2);
}

TEST(QKToolbarImage, ShadedFillBlendsTwentyFourBands)
{
    // A 48-point square from black to white: band i covers rows 2i and 2i + 1 (plus half a
    // point of the next) and is i / 23 of the way to white.
    QImage image(60, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        QPainterPath square;
        square.addRect(QRectF(6, 6, 48, 48));
        fill_shaded(&p, square, Qt::black, Qt::white);
        fill_shaded(&p, QPainterPath(), Qt::red, Qt::red);
        fill_shaded(nullptr, square, Qt::red, Qt::red);
    }
    for (int i = 0; i < 24; ++i) {
        const int expected = qRound(255.0 * i / 23);
        EXPECT_NEAR(qRed(image.pixel(30, 6 + 2 * i)), expected, 1) << "band " << i;
        EXPECT_NEAR(qRed(image.pixel(30, 6 + 2 * i + 1)), expected, 1) << "band " << i;
    }
    // Nothing outside the path.
    for (const QPoint outside : {QPoint(5, 30), QPoint(54, 30), QPoint(30, 5), QPoint(30, 54)})
        EXPECT_EQ(qAlpha(image.pixel(outside)), 0) << outside.x() << "," << outside.y();

    // A round path keeps a soft, round edge: no band paints outside the circle.
    QImage round(40, 40, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    {
        QPainter p(&round);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath circle;
        circle.addEllipse(QPointF(20, 20), 15, 15);
        fill_shaded(&p, circle, Qt::blue, Qt::green);
    }
    EXPECT_EQ(qAlpha(round.pixel(7, 7)), 0);
    EXPECT_EQ(qAlpha(round.pixel(20, 20)), 255);
    EXPECT_GT(partlyCoveredPixels(round), 40);
}

TEST(QKToolbarImage, Screenshot)
{
    // The five pictures at 1× and at 2× on a light and a dark toolbar, for a person to look at.
    const int cell = 48;
    QImage sheet(5 * cell * 3, 4 * cell, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    p.fillRect(QRect(0, 2 * cell, sheet.width(), 2 * cell), QColor(45, 45, 48));
    for (int band = 0; band < 2; ++band) {
        for (int i = 0; i < 5; ++i) {
            const QString kind = QString::fromLatin1(Kinds[i]);
            const QImage one = QKToolbarImage(kind, 1);
            QImage two = QKToolbarImage(kind, 2);
            two.setDevicePixelRatio(1);  // drawn pixel for pixel, as a 2× screen shows it
            const int y = band * 2 * cell;
            p.drawImage(QPoint(i * cell + 8, y + 8), one);
            p.drawImage(QPoint(5 * cell + i * 2 * cell + 16, y + 16), two);
        }
    }
    p.end();
    const QString dir = QStringLiteral(OSTREL_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    ASSERT_TRUE(sheet.save(dir + QStringLiteral("/toolbar-images.png")));
}
