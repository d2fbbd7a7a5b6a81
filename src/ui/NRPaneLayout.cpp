/*
 * Lays out a text document as one column of blocks and keeps a row of measurements for each, so
 * that an edit costs little in a long text. documentChanged lays out only the blocks touched,
 * corrects the total height by the difference and lowers dirtyFrom, the index from which the tops
 * in rows are out of date. placeTo adds those tops up later, as far as drawing, hit testing or a
 * question about a block needs them. When stale is set the rows cannot be used at all, and
 * layoutAll has to run before anything reads them.
 */
#include "NRPaneLayout.h"

#include <QPainter>
#include <QPaintDevice>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

// Places are added up in 1/64 of a point as Qt's layout does, so that a line stands where
// it stood under Qt's layout, to the pixel.
qint64 fixed(qreal r) { return qint64(r * 64); }
// A whole number of 64ths is exact in a double, so fixed(real(f)) gives f back and stored heights
// and tops add up without drift.
qreal real(qint64 f) { return qreal(f) / 64; }

// The right edge when the page has no width. layoutBlock turns wrapping off in that case, so no
// line is broken to fit it.
constexpr qreal noWrapWidth = 1e7;

} // namespace

NRPaneLayout::NRPaneLayout(QTextDocument *doc) : QAbstractTextDocumentLayout(doc) {}

void NRPaneLayout::install(QTextEdit *edit)
{
    // The document owns its layout: it deletes the one it had and later this one, so no pointer is
    // kept here.
    QTextDocument *doc = edit->document();
    doc->setDocumentLayout(new NRPaneLayout(doc));
}

qreal NRPaneLayout::leftEdge() const
{
    const QTextFrameFormat f = document()->rootFrame()->frameFormat();
    return f.leftMargin() + f.border() + f.padding();
}

qreal NRPaneLayout::rightEdge() const
{
    const qreal page = document()->pageSize().width();
    if (page <= 0)
        return noWrapWidth;
    const QTextFrameFormat f = document()->rootFrame()->frameFormat();
    return page - f.rightMargin() - f.border() - f.padding();
}

// ---- Laying out ---------------------------------------------------------------------------

void NRPaneLayout::layoutBlock(const QTextBlock &block, Row &row) const
{
    QTextLayout *tl = block.layout();
    const QTextBlockFormat bf = block.blockFormat();
    const bool wraps = document()->pageSize().width() > 0;
    // The direction of a block of automatic direction comes from its text: read here, for
    // the blocks laid out, and never for the blocks that only move.
    const Qt::LayoutDirection dir = block.textDirection();
    QTextOption option = document()->defaultTextOption();
    option.setTextDirection(dir);
    option.setTabs(bf.tabPositions());
    Qt::Alignment align = option.alignment();
    if (bf.hasProperty(QTextFormat::BlockAlignment))
        align = bf.alignment();
    // visualAlignment swaps left and right for a right-to-left block, unless the alignment is
    // marked absolute.
    option.setAlignment(QStyle::visualAlignment(dir, align));
    if (bf.nonBreakableLines() || !wraps)
        option.setWrapMode(QTextOption::ManualWrap);
    tl->setTextOption(option);

    const qreal indent = bf.indent() * document()->indentWidth();
    const qreal leftMargin = bf.leftMargin() + (dir == Qt::RightToLeft ? 0 : indent);
    const qreal rightMargin = bf.rightMargin() + (dir == Qt::RightToLeft ? indent : 0);
    const qreal x0 = leftEdge();
    const qreal l = x0 + leftMargin, r = rightEdge() - rightMargin;
    const QPaintDevice *device = paintDevice();
    // Line heights given in the block format are meant for 96 dpi: on a device of 120 dpi the
    // factor is 1.25, and a fixed height of 20 becomes 25.
    const qreal scaling = device && device->logicalDpiY() != 96 ? device->logicalDpiY() / 96.0 : 1.0;

    qint64 y = 0;
    qreal right = 0;
    bool first = true;
    tl->beginLayout();
    for (;;) {
        QTextLine line = tl->createLine();
        if (!line.isValid())
            break;
        // Has to come before line.height() is read below, which then counts the leading in.
        line.setLeadingIncluded(true);
        qreal left = l, end = r;
        // The text indent applies to the first line only, on the side where reading starts.
        if (first) {
            if (dir == Qt::LeftToRight)
                left += bf.textIndent();
            else
                end -= bf.textIndent();
            first = false;
        }
        line.setLineWidth(std::max<qreal>(end - left, 0));
        const qint64 height = fixed(bf.lineHeight(line.height(), scaling));
        qint64 adjust = 0;
        if (bf.lineHeightType() == QTextBlockFormat::FixedHeight)
            adjust = fixed(line.ascent() + std::max<qreal>(line.leading(), 0)) - height * 4 / 5;
        else if (bf.lineHeightType() == QTextBlockFormat::MinimumHeight)
            adjust = fixed(line.height()) - height;
        // Lines are placed relative to the block's origin; the layout's own position, set below,
        // holds the left edge. Its y is left as it was until origin() supplies the row's top.
        line.setPosition(QPointF(left - x0, real(y - adjust)));
        y += height;
        right = std::max(right, line.x() + line.naturalTextWidth());
    }
    tl->endLayout();
    tl->setPosition(QPointF(x0, tl->position().y()));
    row.height = real(y);
    row.marginTop = bf.topMargin();
    row.marginBottom = bf.bottomMargin();
    // Measured from the document's left edge, margin included; resize takes the widest of these
    // when lines do not wrap.
    row.right = x0 + right + rightMargin;
}

void NRPaneLayout::layoutAll() const
{
    QTextDocument *doc = document();
    width = doc->pageSize().width();
    rows.assign(size_t(doc->blockCount()), Row());
    size_t i = 0;
    for (QTextBlock b = doc->begin(); b.isValid() && i < rows.size(); b = b.next(), ++i)
        layoutBlock(b, rows[i]);
    // The flags are set before the sums: all rows are measured now, but none has a valid top yet.
    stale = false;
    dirtyFrom = 0;
    extent = advances(0, rows.size());
    resize();
}

qint64 NRPaneLayout::advances(size_t first, size_t end) const
{
    // A block advances the text by its lines and the gap above it: the larger of its top
    // margin and the bottom margin of the block before, as under Qt's layout.
    qint64 sum = 0;
    for (size_t i = first; i < std::min(end, rows.size()); ++i) {
        // The first block has no gap, so its top margin is ignored, as in placeTo. Two rows 20
        // high, with a bottom margin of 10 above a top margin of 6, advance by 20 + 10 + 20 = 50.
        if (i > 0)
            sum += fixed(std::max(rows[i].marginTop, rows[i - 1].marginBottom));
        sum += fixed(rows[i].height);
    }
    return sum;
}

void NRPaneLayout::resize() const
{
    const QTextFrameFormat f = document()->rootFrame()->frameFormat();
    // The height comes from extent alone, so the size is right even while the tops further down
    // are out of date.
    qint64 y = fixed(f.topMargin() + f.border() + f.padding()) + extent;
    if (!rows.empty())
        y += fixed(rows.back().marginBottom);
    y += fixed(f.bottomMargin() + f.border() + f.padding());
    qreal widest = std::max<qreal>(width, 0);
    // The width is that of the page, or of the widest line when lines do not wrap.
    if (width <= 0) {
        for (const Row &row : rows)
            widest = std::max(widest, row.right + f.rightMargin() + f.border() + f.padding());
    }
    size = QSizeF(widest, real(y));
}

void NRPaneLayout::placeTo(size_t last) const
{
    // Tops are added up only as far as someone looks: a keystroke near the top of a long
    // draft does not move the blocks below it until they are drawn or asked for.
    if (stale)
        layoutAll();
    if (rows.empty())
        return;
    last = std::min(last, rows.size() - 1);
    // Tops before dirtyFrom are valid, so there is nothing to do for a row among them.
    if (dirtyFrom > last)
        return;
    const QTextFrameFormat f = document()->rootFrame()->frameFormat();
    const qint64 first = fixed(f.topMargin() + f.border() + f.padding());
    for (size_t i = dirtyFrom; i <= last; ++i) {
        qint64 y = first;
        // Each term is cut to 64ths separately, exactly as in advances; summing first and rounding
        // afterwards could make the tops disagree with the total height.
        if (i > 0)
            y = fixed(rows[i - 1].top) + fixed(rows[i - 1].height)
                + fixed(std::max(rows[i].marginTop, rows[i - 1].marginBottom));
        rows[i].top = real(y);
    }
    dirtyFrom = last + 1;
}

void NRPaneLayout::documentChanged(int from, int charsRemoved, int charsAdded)
{
    QTextDocument *doc = document();
    const int length = doc->characterCount();
    // All rows are redone when the whole text is reported as added, when there are no usable rows
    // to correct, or when the page width differs from the one the lines were broken for.
    const bool whole = (charsRemoved == 0 && charsAdded == length) || stale || rows.empty()
                       || doc->pageSize().width() != width;
    const QSizeF before = size;
    qreal changedTop = 0;
    if (!whole) {
        // The blocks from the one holding from to the one holding the end of what was
        // added are laid out anew; they stand for as many blocks before the change as the
        // count of blocks says.
        const QTextBlock first = doc->findBlock(from);
        QTextBlock last = doc->findBlock(from + charsAdded);
        if (!last.isValid())
            last = doc->lastBlock();
        const qsizetype fb = first.isValid() ? first.blockNumber() : -1;
        const qsizetype lb = last.blockNumber();
        const qsizetype oldCount = qsizetype(rows.size()), newCount = doc->blockCount();
        // Counting blocks from 0, Return pressed inside block 3 of 10 gives fb 3, lb 4 and 10 - 11
        // + 4 - 3 + 1 = 1: one old row makes way for two. Joining blocks 3 and 4 gives fb and lb 3
        // and 10 - 9 + 0 + 1 = 2: two rows make way for one.
        const qsizetype replaced = oldCount - newCount + lb - fb + 1;
        // If the counts do not fit the rows held, replacing a range would go out of bounds or pair
        // rows with the wrong blocks; everything is laid out anew instead.
        if (fb >= 0 && lb >= fb && replaced >= 1 && fb + replaced <= oldCount) {
            std::vector<Row> fresh(size_t(lb - fb + 1));
            size_t k = 0;
            for (QTextBlock b = first; k < fresh.size(); b = b.next(), ++k)
                layoutBlock(b, fresh[k]);
            // The advances of the rows replaced and of the one after them (its gap) change.
            extent -= advances(size_t(fb), size_t(fb + replaced + 1));
            // With the same number of blocks, as in ordinary typing, the rows are overwritten and
            // the vector's tail need not move.
            if (qsizetype(fresh.size()) == replaced) {
                std::copy(fresh.begin(), fresh.end(), rows.begin() + fb);
            } else {
                rows.erase(rows.begin() + fb, rows.begin() + fb + replaced);
                rows.insert(rows.begin() + fb, fresh.begin(), fresh.end());
            }
            // The matching sum over the new rows, again with the one after them. The old sum had
            // to be taken off before rows was altered, and this one added after; advances stops at
            // the end if no row follows.
            extent += advances(size_t(fb), size_t(fb) + fresh.size() + 1);
            // Repainting starts at the row above the change if its top is known, otherwise at the
            // top of the document.
            if (fb > 0 && size_t(fb - 1) < dirtyFrom)
                changedTop = rows[size_t(fb - 1)].top;
            // Rows above the change keep their tops; those from it downwards are added up when
            // next needed.
            dirtyFrom = std::min(dirtyFrom, size_t(fb));
            resize();
        } else {
            stale = true;
        }
    } else {
        stale = true;
    }
    if (stale) {
        if (doc->pageSize().isNull())
            return; // laid out when first asked
        layoutAll();
    }
    if (size != before)
        emit documentSizeChanged(size);
    // The rectangle reaches far below the text, so blocks that only moved and the space freed
    // under a shortened text are repainted too.
    emit update(QRectF(0, changedTop, 1e9, 1e9));
}

// ---- Asking -------------------------------------------------------------------------------

QPointF NRPaneLayout::origin(const QTextBlock &block) const
{
    const qsizetype n = block.blockNumber();
    placeTo(size_t(std::max<qsizetype>(n, 0)));
    if (n < 0 || size_t(n) >= rows.size())
        return QPointF();
    const QPointF at(leftEdge(), rows[size_t(n)].top);
    // The layout carries the position itself, which is why draw() can pass an empty offset.
    // Anything that draws a block must therefore call origin() for it first.
    QTextLayout *tl = block.layout();
    if (tl->position() != at)
        tl->setPosition(at);
    return at;
}

// Needs rows that are not stale, which hitTest and draw see to before they call it. A y above the
// first row gives 0, one past the end gives the last row, and the gap between two rows belongs to
// the upper one.
size_t NRPaneLayout::rowAt(qreal y) const
{
    // Placed far enough that the row below y is known, then looked up.
    while (dirtyFrom < rows.size() && (dirtyFrom == 0 || rows[dirtyFrom - 1].top <= y))
        placeTo(dirtyFrom + 63);
    const auto end = rows.begin() + qsizetype(dirtyFrom);
    // Finds the first top beyond y and takes the row before it: with tops 4, 24 and 44 and y 30 it
    // stops at 44, so the answer is row 1.
    const auto it = std::upper_bound(rows.begin(), end, y, [](qreal v, const Row &r) { return v < r.top; });
    return it == rows.begin() ? 0 : size_t(it - rows.begin() - 1);
}

QSizeF NRPaneLayout::documentSize() const
{
    if (stale)
        layoutAll();
    return size;
}

QRectF NRPaneLayout::frameBoundingRect(QTextFrame *frame) const
{
    // Only the root frame has a place in this layout; other frames get an empty rectangle.
    if (frame != document()->rootFrame())
        return QRectF();
    return QRectF(QPointF(0, 0), documentSize());
}

QRectF NRPaneLayout::blockBoundingRect(const QTextBlock &block) const
{
    if (!block.isValid() || block.document() != document())
        return QRectF();
    // Its top left is the block's origin, whatever the lines' offsets, as under Qt's layout
    // (the editor adds the line's offset to it for the cursor).
    QRectF r = block.layout()->boundingRect();
    r.moveTopLeft(origin(block));
    return r;
}

int NRPaneLayout::hitTest(const QPointF &point, Qt::HitTestAccuracy accuracy) const
{
    if (stale)
        layoutAll();
    if (rows.empty())
        return -1;
    const bool exact = accuracy == Qt::ExactHit;
    const QTextBlock block = document()->findBlockByNumber(int(rowAt(point.y())));
    if (!block.isValid())
        return -1;
    const QPointF p = point - origin(block);
    const QTextLayout *tl = block.layout();
    const QRectF box = tl->boundingRect();
    // In the space above or below the lines an exact hit fails; otherwise the block's first or
    // last cursor position is taken, the last being the one before its closing break.
    if (p.y() < box.top())
        return exact ? -1 : block.position();
    if (p.y() > box.bottom())
        return exact ? -1 : block.position() + block.length() - 1;
    // For a point that falls between two lines: a line above it moves offset to that line's end,
    // and a line below limits it to that line's start.
    int offset = 0;
    for (int i = 0; i < tl->lineCount(); ++i) {
        const QTextLine line = tl->lineAt(i);
        const QRectF lr = line.naturalTextRect();
        if (lr.top() > p.y()) {
            offset = std::min(offset, line.textStart());
        } else if (lr.bottom() <= p.y()) {
            offset = std::max(offset, line.textStart() + line.textLength());
        } else {
            if (exact && (p.x() < lr.left() || p.x() > lr.right()))
                return -1;
            // An exact hit asks for the character under the point, any other for the nearest gap
            // between characters, where a cursor can stand.
            offset = line.xToCursor(p.x(), exact ? QTextLine::CursorOnCharacter : QTextLine::CursorBetweenCharacters);
            return block.position() + offset;
        }
    }
    return exact ? -1 : block.position() + offset;
}

// ---- Drawing ------------------------------------------------------------------------------

void NRPaneLayout::draw(QPainter *painter, const PaintContext &context)
{
    if (stale)
        layoutAll();
    if (rows.empty())
        return;
    QTextDocument *doc = document();
    const QRectF clip = context.clip;
    // Starting at the row under the clip's top and stopping below its bottom means that only the
    // rows as far as the visible part need their tops.
    size_t i = clip.isValid() ? rowAt(clip.top()) : 0;
    const QPen pen = painter->pen();
    for (QTextBlock b = doc->findBlockByNumber(int(i)); b.isValid() && i < rows.size(); b = b.next(), ++i) {
        const QPointF at = origin(b);
        if (clip.isValid() && at.y() > clip.bottom())
            break;
        if (!b.isVisible())
            continue;
        QTextLayout *tl = b.layout();
        const int pos = b.position(), len = b.length();
        const QBrush bg = b.blockFormat().background();
        if (bg.style() != Qt::NoBrush)
            painter->fillRect(tl->boundingRect().translated(at), bg);

        QList<QTextLayout::FormatRange> selections;
        for (const Selection &s : context.selections) {
            // Counted from the block's start, so a selection over several blocks can begin below 0
            // or end past len: one from 95 to 110 in a block at 100 runs from -5 to 10. One that
            // ends exactly at the block's start, with s1 at 0, is left out.
            const int s0 = s.cursor.selectionStart() - pos, s1 = s.cursor.selectionEnd() - pos;
            if (s0 < len && s1 > 0 && s1 > s0) {
                selections.append({s0, s1 - s0, s.format});
            } else if (!s.cursor.hasSelection() && s.format.hasProperty(QTextFormat::FullWidthSelection)
                       && b.contains(s.cursor.position())) {
                const QTextLine l = tl->lineForTextPosition(s.cursor.position() - pos);
                int n = l.textLength();
                if (l.textStart() + n == len - 1)
                    ++n; // the line's break too
                selections.append({l.textStart(), n, s.format});
            }
        }
        // Text without a colour of its own is drawn with the painter's pen; the caller's pen is
        // put back after the loop.
        painter->setPen(context.palette.color(QPalette::Text));
        tl->draw(painter, QPointF(), selections, clip.isValid() ? clip : QRectF());
        // A value of -1 draws no caret. Below that it counts places inside text still being
        // composed: -2 is its start and -5 is three places further. From 0 up it is a document
        // position, and the test against pos + len lets just one block draw it.
        int caret = context.cursorPosition;
        if (caret < -1 && !tl->preeditAreaText().isEmpty())
            tl->drawCursor(painter, QPointF(), tl->preeditAreaPosition() - (caret + 2), caretWidth);
        else if (caret >= pos && caret < pos + len)
            tl->drawCursor(painter, QPointF(), caret - pos, caretWidth);
    }
    painter->setPen(pen);
}
