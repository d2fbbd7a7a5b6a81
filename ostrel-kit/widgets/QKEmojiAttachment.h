#pragma once
// A picture inside a line of text: one object replacement character whose character format
// carries the picture, its size and how far it sits below the baseline. A document shows
// such characters only after registerWith() has been called on it.
#include <QImage>
#include <QObject>
#include <QTextCharFormat>
#include <QTextObjectInterface>

class QTextDocument;

inline constexpr int QKEmojiObjectType = QTextFormat::UserObject + 0x5100;
inline constexpr int QKEmojiPictureProperty = QTextFormat::UserProperty + 0x5101;
inline constexpr int QKEmojiPictureSizeProperty = QTextFormat::UserProperty + 0x5102;
// Points the picture is moved up from the baseline (negative: down).
inline constexpr int QKEmojiBaselineOffsetProperty = QTextFormat::UserProperty + 0x5103;

class QKEmojiAttachment : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    // Lets the document lay out and draw picture characters; calling it again does nothing
    // more. A null document is ignored.
    static void registerWith(QTextDocument *document);

    // base with the picture attached: size × size points, its bottom baselineOffset points
    // above the baseline (negative: below).
    static QTextCharFormat format(const QTextCharFormat &base, const QImage &picture, qreal size, qreal baselineOffset);

    QSizeF intrinsicSize(QTextDocument *doc, int posInDocument, const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int posInDocument,
                    const QTextFormat &format) override;

private:
    explicit QKEmojiAttachment(QObject *parent) : QObject(parent) {}
};
