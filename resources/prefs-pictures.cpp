// Draws the preferences window's toolbar pictures, prefs-model, prefs-desk and prefs-scrivet,
// each at 32 and 64 pixels (the "@2x" file), into the folder given, resources/ by default.
// The drawings are made in a 32-unit square and scaled, so both sizes are the same picture
// drawn sharp rather than one blown up. Run it again after changing a drawing:
//   build/prefs-pictures resources
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <functional>

namespace {

// Colours that read on light and dark toolbars alike: mid-tone fills, a dark outline.
const QColor outline(38, 52, 74);
const QColor blue(58, 120, 220);
const QColor paleBlue(150, 192, 245);
const QColor paper(250, 250, 246);
const QColor steel(120, 132, 148);
const QColor amber(236, 168, 52);

QPen pen(const QColor &c, qreal w)
{
    QPen p(c, w);
    p.setCapStyle(Qt::RoundCap);
    p.setJoinStyle(Qt::RoundJoin);
    return p;
}

// The model: a speech bubble holding a spark, the server that answers.
void model(QPainter &p)
{
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(3, 4.5, 26, 18.5), 6, 6);
    QPainterPath tail;
    tail.moveTo(9, 21);
    tail.lineTo(7.5, 28.5);
    tail.lineTo(16, 22);
    tail.closeSubpath();
    bubble = bubble.united(tail);
    QLinearGradient fill(0, 4, 0, 28);
    fill.setColorAt(0, paleBlue);
    fill.setColorAt(1, blue);
    p.setPen(pen(outline, 1.3));
    p.setBrush(fill);
    p.drawPath(bubble);

    // A four-pointed spark in the middle of the bubble.
    QPainterPath spark;
    const QPointF c(16, 13.5);
    spark.moveTo(c.x(), c.y() - 6);
    spark.quadTo(c.x() + 1, c.y() - 1, c.x() + 6, c.y());
    spark.quadTo(c.x() + 1, c.y() + 1, c.x(), c.y() + 6);
    spark.quadTo(c.x() - 1, c.y() + 1, c.x() - 6, c.y());
    spark.quadTo(c.x() - 1, c.y() - 1, c.x(), c.y() - 6);
    p.setPen(pen(outline, 0.8));
    p.setBrush(paper);
    p.drawPath(spark);
}

// The desk: a screen on a stand, with a document on it and a link wave above.
void desk(QPainter &p)
{
    p.setPen(pen(outline, 1.3));
    p.setBrush(steel);
    QPainterPath stand;
    stand.moveTo(13.5, 22.5);
    stand.lineTo(18.5, 22.5);
    stand.lineTo(20, 27);
    stand.lineTo(12, 27);
    stand.closeSubpath();
    p.drawPath(stand);
    p.drawRoundedRect(QRectF(8, 26.5, 16, 2.5), 1.2, 1.2);

    QLinearGradient frame(0, 5, 0, 23);
    frame.setColorAt(0, QColor(96, 108, 126));
    frame.setColorAt(1, QColor(58, 66, 80));
    p.setBrush(frame);
    p.drawRoundedRect(QRectF(2.5, 5.5, 27, 17.5), 2.5, 2.5);

    QLinearGradient screen(0, 7, 0, 21);
    screen.setColorAt(0, paleBlue);
    screen.setColorAt(1, blue);
    p.setPen(Qt::NoPen);
    p.setBrush(screen);
    p.drawRect(QRectF(4.5, 7.5, 23, 13.5));

    // A page on the screen with lines of text.
    p.setPen(pen(outline, 0.8));
    p.setBrush(paper);
    p.drawRect(QRectF(11, 9, 10, 10.5));
    p.setPen(pen(steel, 1.0));
    for (qreal y : {11.5, 14.0, 16.5})
        p.drawLine(QPointF(13, y), QPointF(19, y));
}

// Scrivet: a sheet of writing with a pencil across it.
void scrivet(QPainter &p)
{
    p.setPen(pen(outline, 1.3));
    p.setBrush(paper);
    QPainterPath sheet;
    sheet.moveTo(5, 3.5);
    sheet.lineTo(19, 3.5);
    sheet.lineTo(25, 9.5);
    sheet.lineTo(25, 28.5);
    sheet.lineTo(5, 28.5);
    sheet.closeSubpath();
    p.drawPath(sheet);
    p.setBrush(QColor(220, 222, 226));
    QPainterPath fold;
    fold.moveTo(19, 3.5);
    fold.lineTo(19, 9.5);
    fold.lineTo(25, 9.5);
    fold.closeSubpath();
    p.drawPath(fold);

    p.setPen(pen(steel, 1.4));
    for (qreal y : {9.5, 13.5, 17.5, 21.5})
        p.drawLine(QPointF(8.5, y), QPointF(y < 10 ? 16 : 21.5, y));
    // One word marked as changed, in the checked text's blue.
    p.setPen(pen(blue, 2.2));
    p.drawLine(QPointF(8.5, 25), QPointF(15, 25));

    // The pencil, lying from the lower right towards the sheet.
    p.save();
    p.translate(22, 21);
    p.rotate(-45);
    p.setPen(pen(outline, 1.1));
    p.setBrush(amber);
    p.drawRect(QRectF(-2.5, -11, 5, 13));
    p.setBrush(QColor(240, 140, 150));
    p.drawRoundedRect(QRectF(-2.5, -14, 5, 3.2), 1, 1);
    QPainterPath tip;
    tip.moveTo(-2.5, 2);
    tip.lineTo(2.5, 2);
    tip.lineTo(0, 7);
    tip.closeSubpath();
    p.setBrush(QColor(238, 214, 170));
    p.drawPath(tip);
    p.setPen(Qt::NoPen);
    p.setBrush(outline);
    QPainterPath lead;
    lead.moveTo(-0.9, 5.2);
    lead.lineTo(0.9, 5.2);
    lead.lineTo(0, 7);
    lead.closeSubpath();
    p.drawPath(lead);
    p.restore();
}

bool draw(const QDir &dir, const QString &name, int scale, const std::function<void(QPainter &)> &art)
{
    QImage image(32 * scale, 32 * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        art(p);
    }
    const QString file = dir.filePath(name + (scale == 2 ? QStringLiteral("@2x.png") : QStringLiteral(".png")));
    if (!image.save(file, "PNG")) {
        std::fprintf(stderr, "prefs-pictures: cannot write %s\n", qPrintable(file));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("resources"));
    if (!dir.exists()) {
        std::fprintf(stderr, "prefs-pictures: no folder %s\n", qPrintable(dir.path()));
        return 1;
    }
    bool ok = true;
    for (int scale : {1, 2}) {
        ok = draw(dir, QStringLiteral("prefs-model"), scale, model) && ok;
        ok = draw(dir, QStringLiteral("prefs-desk"), scale, desk) && ok;
        ok = draw(dir, QStringLiteral("prefs-scrivet"), scale, scrivet) && ok;
    }
    return ok ? 0 : 1;
}
