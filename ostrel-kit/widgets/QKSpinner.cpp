#include "QKSpinner.h"

#include <QPainter>

namespace {
const int spokes = 12;
const int tickMs = 80;
}

QKSpinner::QKSpinner(QWidget *parent, const QRect &frame) : QWidget(parent)
{
    setGeometry(frame);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    ticker.setInterval(tickMs);
    QObject::connect(&ticker, &QTimer::timeout, this, [this] {
        step = (step + 1) % spokes;
        update();
    });
    hide();
}

void QKSpinner::startAnimation()
{
    if (ticker.isActive())
        return;
    step = 0;
    ticker.start();
    show();
}

void QKSpinner::stopAnimation()
{
    ticker.stop();
    hide();
}

void QKSpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    // The text colour of the palette, so the wheel reads on light and dark themes alike.
    QColor ink = palette().color(QPalette::WindowText);
    QPen pen;
    pen.setWidthF(qMax(1.5, side / 9.0));
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < spokes; ++i) {
        // The leading spoke is darkest; the ones behind it fade out.
        const int age = (step - i + spokes) % spokes;
        ink.setAlphaF(1.0 - 0.75 * age / (spokes - 1));
        pen.setColor(ink);
        p.setPen(pen);
        p.save();
        p.rotate(360.0 * i / spokes);
        p.drawLine(QPointF(0, -side * 0.22), QPointF(0, -side * 0.44));
        p.restore();
    }
}
