#include "QKUtil.h"

QString QKSentence(const QString &text)
{
    if (text.isEmpty())
        return QString(QLatin1String(""));
    QString s = text;
    s[0] = s[0].toUpper();
    const QChar last = s.back();
    if (last == QLatin1Char('.') || last == QLatin1Char('!') || last == QLatin1Char('?'))
        return s;
    return s + QLatin1Char('.');
}

QRect QKFrame(int parentHeight, int x, int y, int width, int height)
{
    return QRect(x, parentHeight - y - height, width, height);
}

QRectF QKFrameF(qreal parentHeight, qreal x, qreal y, qreal width, qreal height)
{
    return QRectF(x, parentHeight - y - height, width, height);
}
