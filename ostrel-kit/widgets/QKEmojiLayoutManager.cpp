#include "QKEmojiLayoutManager.h"

#include "QKEmoji.h"
#include "QKEmojiAttachment.h"
#include "QKEmojiMarks.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSyntaxHighlighter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

namespace {

// Display-only formats over the marked runs: the glyphs are laid out exactly as before (the
// font is untouched) but drawn in no colour and without lines. Being a highlighter's formats,
// they never reach the document, its undo history or what is copied out of it.
class GlyphHider : public QSyntaxHighlighter {
public:
    explicit GlyphHider(QTextDocument *document) : QSyntaxHighlighter(document)
    {
        // QKEmoji::markEmojiIn finds it by this name to show new marks at once.
        setObjectName(QKEmojiAttribute);
    }

protected:
    void highlightBlock(const QString &text) override
    {
        const QKEmojiMarks *marks = QKEmojiMarks::of(currentBlock());
        if (!marks)
            return;
        QTextCharFormat hidden;
        hidden.setForeground(Qt::transparent);
        hidden.setFontUnderline(false);
        hidden.setUnderlineStyle(QTextCharFormat::NoUnderline);
        hidden.setFontStrikeOut(false);
        hidden.setFontOverline(false);
        hidden.setTextOutline(Qt::NoPen);
        for (const QKEmojiMatch &m : marks->runs) {
            // Marks not yet renewed after an edit may point past the text.
            if (m.location + m.length <= text.size())
                setFormat(int(m.location), int(m.length), hidden);
        }
    }
};

// The character format at a place in the block (the block's own for an empty block).
QTextCharFormat formatAt(const QTextBlock &block, int posInBlock)
{
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const int start = fragment.position() - block.position();
        if (posInBlock >= start && posInBlock < start + fragment.length())
            return fragment.charFormat();
    }
    return block.charFormat();
}

}  // namespace

QKEmojiLayoutManager::QKEmojiLayoutManager(QTextEdit *textView, QKEmoji *pack)
    : QObject(textView), view(textView), emoji(pack ? pack : QKEmoji::shared())
{
    if (!view)
        return;
    QKEmojiAttachment::registerWith(view->document());
    hider = new GlyphHider(view->document());
    view->viewport()->installEventFilter(this);
}

// The view may be half gone when its children go (its document and viewport before this
// object), so only what is certainly alive is touched; Qt forgets a deleted event filter.
QKEmojiLayoutManager::~QKEmojiLayoutManager()
{
    // The highlighter is the document's child; take its formats away with this object.
    delete hider.data();
}

bool QKEmojiLayoutManager::eventFilter(QObject *watched, QEvent *event)
{
    // The event's type is looked at first: while the view is being destroyed it still sends
    // events to its viewport, and then it is no longer a text view to ask anything.
    if (event->type() != QEvent::Paint || painting || !view || watched != view->viewport())
        return false;
    // Let the view draw its text first (this filter lets the repeated event through), then
    // draw the pictures over the hidden runs in the same paint.
    painting = true;
    QCoreApplication::sendEvent(watched, event);
    painting = false;
    drawPictures(static_cast<QPaintEvent *>(event)->rect());
    return true;
}

void QKEmojiLayoutManager::drawPictures(const QRect &area)
{
    QTextDocument *doc = view->document();
    QAbstractTextDocumentLayout *layout = doc->documentLayout();
    const QScrollBar *hbar = view->horizontalScrollBar();
    const int dx = view->isRightToLeft() ? hbar->maximum() - hbar->value() : hbar->value();
    const int dy = view->verticalScrollBar()->value();
    const QRectF visible = QRectF(area).translated(dx, dy);

    QPainter painter(view->viewport());
    painter.setClipRect(area);
    painter.translate(-dx, -dy);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);

    const QFont documentFont = doc->defaultFont();
    const int first = layout->hitTest(visible.topLeft(), Qt::FuzzyHit);
    for (QTextBlock block = doc->findBlock(std::max(first, 0)); block.isValid(); block = block.next()) {
        const QRectF bounds = layout->blockBoundingRect(block);
        if (bounds.top() > visible.bottom())
            break;
        if (bounds.bottom() < visible.top())
            continue;
        const QTextLayout *lines = block.layout();
        const QPointF origin = lines->position();
        const QString blockText = block.text();

        const QKEmojiMarks *marks = QKEmojiMarks::of(block);
        if (!marks)
            continue;
        for (const QKEmojiMatch &m : marks->runs) {
            if (m.location + m.length > blockText.size())
                continue;
            const qreal size = QKEmoji::pictureSize(formatAt(block, int(m.location)), &documentFont);
            const QImage picture = emoji->imageForSequence(m.sequence, size);
            const QTextLine line = lines->lineForTextPosition(int(m.location));
            if (picture.isNull() || !line.isValid())
                continue;
            const qreal x = origin.x() + line.cursorToX(int(m.location));
            const qreal baseline = origin.y() + line.y() + line.ascent();
            painter.drawImage(QRectF(x, baseline - 0.82 * size, size, size), picture);
        }
    }
}
