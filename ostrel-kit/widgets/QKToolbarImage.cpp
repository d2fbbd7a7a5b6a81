/*
 * Builds toolbar pictures from vector paths, in a 32-point square whose y axis points down. The
 * icon function requests the image at two scales; the image function sets up a transparent canvas
 * and hands its painter to the drawing that matches the kind. Each drawing goes from back to
 * front, shading a shape before stroking its outline so that the line lies over the fill's edge.
 * The painter is the only state they share, and the stroking helpers leave their pen set on it.
 */
#include "QKToolbarImage.h"

#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <cmath>

namespace {

// The drawings use literal coordinates made for this size, so changing it alone resizes the canvas
// but not the pictures.
constexpr qreal Side = 32;

// Straight edges sit on half points: a one-point line there covers whole pixels at 1× and at
// 2×, so the pictures stay sharp on both kinds of screen.
QColor outlineColour() { return QColor::fromRgbF(0.25f, 0.25f, 0.25f); }

QColor rgb(double r, double g, double b, double a = 1.0)
{
    return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}

void outline(QPainter &p, const QPainterPath &path, qreal width = 1.0)
{
    // Without this, drawPath would also fill the shape with the painter's current brush and hide
    // the shading.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(outlineColour(), width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.drawPath(path);
}

void line(QPainter &p, QPointF a, QPointF b, const QColor &colour, qreal width = 1.0)
{
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(a, b);
}

void drawCompose(QPainter &p)
{
    QPainterPath sheet;
    sheet.addRect(QRectF(5.5, 3.5, 17, 25));
    fill_shaded(&p, sheet, rgb(1, 1, 1), rgb(0.84, 0.87, 0.92));
    for (qreal y : {9.5, 13.5, 17.5, 21.5})
        line(p, QPointF(8, y), QPointF(20, y), rgb(0.52, 0.66, 0.88));
    outline(p, sheet);

    // The pen is drawn lying along the x axis, then turned across the sheet.
    QTransform turn;
    // Qt applies the later call to the points first: they turn 50 degrees counter-clockwise about
    // the origin, then move. The pen's point at (0, 0) therefore lands on (12.5, 27.5), and its
    // far end at (22, 0) near (26.6, 10.6).
    turn.translate(12.5, 27.5);
    turn.rotate(-50);
    QPainterPath body;
    body.addRect(QRectF(5, -2.5, 17, 5));
    QPainterPath tip;
    tip.moveTo(5, -2.5);
    tip.lineTo(0, 0);
    tip.lineTo(5, 2.5);
    tip.closeSubpath();
    QPainterPath cap;
    cap.addRect(QRectF(19, -2.5, 3, 5));
    fill_shaded(&p, turn.map(tip), rgb(0.98, 0.88, 0.70), rgb(0.86, 0.70, 0.48));
    fill_shaded(&p, turn.map(body), rgb(1.0, 0.86, 0.35), rgb(0.93, 0.56, 0.10));
    fill_shaded(&p, turn.map(cap), rgb(0.95, 0.55, 0.60), rgb(0.75, 0.25, 0.30));
    QPainterPath lead;
    lead.addEllipse(QPointF(0.9, 0), 1.0, 0.8);
    p.fillPath(turn.map(lead), outlineColour());
    // Tip and body are joined before stroking, so they get one common outline; the cap keeps its
    // own.
    outline(p, turn.map(tip.united(body)));
    outline(p, turn.map(cap));
}

void drawReload(QPainter &p)
{
    const QPointF centre(16, 16.5);
    const qreal outer = 11, inner = 7;
    const QRectF outerBox(centre.x() - outer, centre.y() - outer, 2 * outer, 2 * outer);
    const QRectF innerBox(centre.x() - inner, centre.y() - inner, 2 * inner, 2 * inner);
    // The band runs counter-clockwise from the top round to the right side, leaving the
    // upper right open for the arrow's head.
    const qreal start = 90, sweep = 265;
    QPainterPath band;
    // Qt measures these angles counter-clockwise from three o'clock, so the band ends at 90 + 265
    // = 355 degrees, just below the right-hand side. The inner arc runs back by the same sweep,
    // and arcTo adds the straight edge between the two.
    band.arcMoveTo(outerBox, start);
    band.arcTo(outerBox, start, sweep);
    band.arcTo(innerBox, start + sweep, -sweep);
    band.closeSubpath();

    // The head points on along the band, from its end.
    const qreal end = (start + sweep) * M_PI / 180;
    // The sine is negated because y grows downwards. At 355 degrees radial is about (1.00, 0.09)
    // and along about (0.09, -1.00), so the head starts from about (25, 17.3) and points up to
    // about (25.6, 9.8).
    const QPointF radial(std::cos(end), -std::sin(end));
    const QPointF along(-std::sin(end), -std::cos(end));
    const qreal mid = (outer + inner) / 2;
    const QPointF base = centre + radial * mid;
    QPainterPath head;
    head.moveTo(base + radial * 6.5);
    head.lineTo(base + along * 7.5);
    head.lineTo(base - radial * 6.5);
    head.closeSubpath();

    const QPainterPath arrow = band.united(head).simplified();
    fill_shaded(&p, arrow, rgb(0.50, 0.78, 1.0), rgb(0.10, 0.40, 0.85));
    outline(p, arrow);
}

void drawBookmark(QPainter &p)
{
    QPainterPath ribbon;
    ribbon.moveTo(9.5, 2.5);
    ribbon.lineTo(22.5, 2.5);
    ribbon.lineTo(22.5, 29.5);
    ribbon.lineTo(16, 23);
    ribbon.lineTo(9.5, 29.5);
    ribbon.closeSubpath();
    fill_shaded(&p, ribbon, rgb(0.98, 0.42, 0.40), rgb(0.72, 0.10, 0.14));
    QPainterPath band;
    band.addRect(QRectF(12, 2.5, 2.5, 27));
    // The strip is cut to the ribbon, otherwise it would show in the notch: its lower end slants
    // from y = 27 at x = 12 to 24.5 at x = 14.5.
    p.fillPath(band.intersected(ribbon), rgb(1, 1, 1, 0.45));
    outline(p, ribbon);
}

void drawTrash(QPainter &p)
{
    QPainterPath body;
    body.moveTo(8.5, 11.5);
    body.lineTo(22.5, 11.5);
    body.lineTo(20.5, 28.5);
    body.lineTo(10.5, 28.5);
    body.closeSubpath();
    fill_shaded(&p, body, rgb(0.90, 0.92, 0.95), rgb(0.56, 0.60, 0.66));
    for (qreal x : {12.5, 15.5, 18.5})
        line(p, QPointF(x, 14), QPointF(x, 26), outlineColour());
    outline(p, body);

    QPainterPath handle;
    handle.addRoundedRect(QRectF(12.5, 4.5, 6, 5), 1.5, 1.5);
    QPainterPath lid;
    lid.addRoundedRect(QRectF(5.5, 7.5, 20, 3), 1, 1);
    // The handle reaches down to 9.5 but the lid starts at 7.5, so the overlap is removed before
    // stroking.
    outline(p, handle.subtracted(lid));
    fill_shaded(&p, lid, rgb(0.93, 0.95, 0.97), rgb(0.62, 0.66, 0.72));
    outline(p, lid);
}

void drawBell(QPainter &p)
{
    // Drawn first, so the bell's rim at 24.5 covers the clapper's top at 23.9.
    QPainterPath clapper;
    clapper.addEllipse(QPointF(16, 26.5), 2.6, 2.6);
    fill_shaded(&p, clapper, rgb(0.95, 0.80, 0.40), rgb(0.70, 0.45, 0.05));
    outline(p, clapper);

    QPainterPath bell;
    bell.moveTo(16, 5);
    bell.cubicTo(11, 5, 8.5, 9, 8.5, 14);
    bell.lineTo(8.5, 18.5);
    bell.cubicTo(8.5, 21, 7, 22.5, 5, 24.5);
    bell.lineTo(27, 24.5);
    bell.cubicTo(25, 22.5, 23.5, 21, 23.5, 18.5);
    bell.lineTo(23.5, 14);
    bell.cubicTo(23.5, 9, 21, 5, 16, 5);
    bell.closeSubpath();
    QPainterPath knob;
    knob.addEllipse(QPointF(16, 4), 1.8, 1.8);
    const QPainterPath whole = bell.united(knob).simplified();
    fill_shaded(&p, whole, rgb(1.0, 0.90, 0.50), rgb(0.86, 0.58, 0.08));
    outline(p, whole);
}

}  // namespace

void fill_shaded(QPainter *painter, const QPainterPath &path, const QColor &top, const QColor &bottom)
{
    if (!painter || path.isEmpty())
        return;
    // The bands are painted whole-pixel sharp into a layer in device pixels, so neighbours
    // meet without a half-covered seam, and the path then cuts the layer with an
    // antialiased edge; clipping to the path instead would leave a jagged one.
    const QTransform toDevice = painter->deviceTransform();
    // Rounded outwards to whole pixels, so partly covered edge pixels fit in the layer. The box
    // (5.5, 3.5, 17, 25) becomes 18 × 26 pixels at 1×, and exactly 34 × 50 at 2×.
    const QRect pixels = toDevice.mapRect(path.boundingRect()).toAlignedRect();
    if (pixels.isEmpty())
        return;
    // The left factor applies first: points go to device pixels, then shift so that the box's
    // corner becomes the layer's (0, 0).
    const QTransform toLayer = toDevice * QTransform::fromTranslate(-pixels.left(), -pixels.top());
    QImage mask(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter mp(&mask);
        mp.setTransform(toLayer);
        mp.setRenderHint(QPainter::Antialiasing);
        // Only the alpha of this fill is used later; the black never shows.
        mp.fillPath(path, Qt::black);
    }
    QImage layer(pixels.size(), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    {
        QPainter lp(&layer);
        lp.setTransform(toLayer);
        const QRectF box = path.boundingRect();
        const qreal band = box.height() / 24;
        const float t[4] = {top.redF(), top.greenF(), top.blueF(), top.alphaF()};
        const float b[4] = {bottom.redF(), bottom.greenF(), bottom.blueF(), bottom.alphaF()};
        for (int i = 0; i < 24; ++i) {
            // Dividing by 23 rather than 24 makes the last band exactly the bottom colour.
            const float f = float(i) / 23.0f;
            const QColor colour = QColor::fromRgbF(t[0] + (b[0] - t[0]) * f, t[1] + (b[1] - t[1]) * f,
                                                   t[2] + (b[2] - t[2]) * f, t[3] + (b[3] - t[3]) * f);
            // Source replaces instead of blending, so where a band overlaps the previous one by
            // half a point, translucent colours are not laid on twice.
            lp.setCompositionMode(QPainter::CompositionMode_Source);
            lp.fillRect(QRectF(box.left(), box.top() + i * band, box.width(), band + 0.5), colour);
        }
        // The mask is already in layer pixels and must not be transformed again. DestinationIn
        // then multiplies the bands by the mask's alpha, which leaves them inside the path only.
        lp.resetTransform();
        lp.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        lp.drawImage(0, 0, mask);
    }
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    layer.setDevicePixelRatio(ratio);
    painter->save();
    painter->resetTransform();
    // After the reset the painter still counts in points of the device's ratio, so the pixel
    // corner is divided by it: pixel 11 at ratio 2 is point 5.5. With the layer at the same ratio,
    // its pixels map one to one.
    painter->drawImage(QPointF(pixels.left() / ratio, pixels.top() / ratio), layer);
    painter->restore();
}

QImage QKToolbarImage(const QString &kind, qreal scale)
{
    // Written as a negation so that NaN is caught along with zero and negative scales. The limit
    // of 64 keeps the image at no more than 2048 pixels a side.
    if (!(scale > 0) || !std::isfinite(scale) || scale > 64)
        scale = 1;
    // Rounded up so that a fractional scale loses no edge: 1.3 gives 41.6, hence 42 pixels.
    const int pixels = int(std::ceil(Side * scale));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (kind == QLatin1String("compose"))
        drawCompose(p);
    else if (kind == QLatin1String("reload"))
        drawReload(p);
    else if (kind == QLatin1String("bookmark"))
        drawBookmark(p);
    else if (kind == QLatin1String("trash"))
        drawTrash(p);
    else if (kind == QLatin1String("bell"))
        drawBell(p);
    p.end();
    return image;
}

QIcon QKToolbarIcon(const QString &kind)
{
    QIcon icon;
    // Each image carries its own pixel ratio, so the 64-pixel one also counts as 32 points in the
    // icon.
    for (qreal scale : {1.0, 2.0})
        icon.addPixmap(QPixmap::fromImage(QKToolbarImage(kind, scale)));
    return icon;
}
