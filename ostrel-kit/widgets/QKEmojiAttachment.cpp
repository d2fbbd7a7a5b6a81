#include "QKEmojiAttachment.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextDocument>

#include <algorithm>

void QKEmojiAttachment::registerWith(QTextDocument *document)
{
    if (!document)
        return;
    QAbstractTextDocumentLayout *layout = document->documentLayout();
    if (layout->handlerForObject(QKEmojiObjectType))
        return;
    // The handler belongs to the document, so it lives exactly as long as the layout that
    // calls it.
    layout->registerHandler(QKEmojiObjectType, new QKEmojiAttachment(document));
}

QTextCharFormat QKEmojiAttachment::format(const QTextCharFormat &base, const QImage &picture, qreal size,
                                          qreal baselineOffset)
{
    QTextCharFormat f = base;
    f.setObjectType(QKEmojiObjectType);
    f.setProperty(QKEmojiPictureProperty, picture);
    f.setProperty(QKEmojiPictureSizeProperty, size);
    f.setProperty(QKEmojiBaselineOffsetProperty, baselineOffset);
    return f;
}

// Qt stands an inline object on the baseline with all of its height as ascent. A picture
// that hangs below the baseline therefore reports only the part above it; the rest is
// drawn into the line's descent, as a lowered glyph would be.
QSizeF QKEmojiAttachment::intrinsicSize(QTextDocument *, int, const QTextFormat &format)
{
    const qreal size = format.doubleProperty(QKEmojiPictureSizeProperty);
    if (!(size > 0))
        return QSizeF(0, 0);
    const qreal offset = format.doubleProperty(QKEmojiBaselineOffsetProperty);
    return QSizeF(size, std::max<qreal>(size + offset, 0));
}

void QKEmojiAttachment::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *, int,
                                   const QTextFormat &format)
{
    const QImage picture = qvariant_cast<QImage>(format.property(QKEmojiPictureProperty));
    const qreal size = format.doubleProperty(QKEmojiPictureSizeProperty);
    if (picture.isNull() || !(size > 0))
        return;
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter->setOpacity(1.0);
    painter->drawImage(QRectF(rect.left(), rect.top(), size, size), picture);
    painter->restore();
}
