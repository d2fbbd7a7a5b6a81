/*
 * Supplies the look and geometry of the text panes, the status bar, the stacked fields, the drafts
 * list and a small bar drawn inside a document's text. One base font and line height is the 100 %
 * measure: zooming a pane sets its document's default font, and the bar in the text reads its
 * scale back from that font instead of being told. The container widgets are handed their
 * children, which may be null, and place them by fixed arithmetic when resized. The drafts list
 * takes its row data from model roles, and its cell painter and tooltip code must agree on how
 * much width a title gets.
 */
#include "NRViews.h"

#include "NRText.h"
#include "QKControls.h"
#include "QKUtil.h"

#include <QContextMenuEvent>
#include <QAbstractTextDocumentLayout>
#include <QHelpEvent>
#include <QImage>
#include <QFontDatabase>
#include <QMenu>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>

QColor grey(double w)
{
    return QColor::fromRgbF(float(w), float(w), float(w), 1.0f);
}

// Built once, on the first call, and shared from then on. The font database is asked for its
// families here, so the application object must exist before that call.
const NRBaseAttributes &baseAttributes()
{
    static const NRBaseAttributes attrs = [] {
        NRBaseAttributes a;
        if (QFontDatabase::families().contains(QStringLiteral("Geneva"))) {
            a.font = QFont(QStringLiteral("Geneva"));
            a.font.setPixelSize(12);
        } else {
            a.font = QKSystemFont(12);
        }
        a.chars.setForeground(QColor(Qt::black));
        // The fixed 18 is the height at 100 %. It is not rewritten when a pane is zoomed;
        // NRZoomPane scales it through the layout's paint device.
        a.block.setLineHeight(18, QTextBlockFormat::FixedHeight);
        return a;
    }();
    return attrs;
}

// Takes the nearest listed step strictly beyond percent, so a value between steps snaps to a
// neighbour: 105 goes up to 110 or down to 100, and 100 goes to 110 or 90. Past either end of the
// list the limit itself is returned.
int NRZoomStep(int percent, bool up)
{
    static constexpr int steps[] = {50, 67, 80, 90, 100, 110, 125, 150, 175, 200, 250, 300};
    if (up) {
        for (int s : steps)
            if (s > percent)
                return s;
        return NRZoomMax;
    }
    for (auto it = std::rbegin(steps); it != std::rend(steps); ++it)
        if (*it < percent)
            return *it;
    return NRZoomMin;
}

QFont NRZoomedFont(int percent)
{
    QFont f = baseAttributes().font;
    const int p = std::clamp(percent, NRZoomMin, NRZoomMax);
    // Scales from the base size each time, not from the pane's present font, so repeated zooming
    // gathers no rounding error. For a base of 12 pixels, 150 gives 18 and 67 gives 8.04, rounded
    // to 8.
    f.setPixelSize(std::max(1, int(std::lround(baseAttributes().font.pixelSize() * p / 100.0))));
    return f;
}

// Text and spacing are zoomed by two separate means, the font size and the resolution of the
// layout's device, and both must use the same clamped percentage or lines would no longer fit
// their height.
void NRZoomPane(QTextEdit *pane, int percent)
{
    const int p = std::clamp(percent, NRZoomMin, NRZoomMax);
    // A text layout scales fixed line heights and margins by its paint device's resolution
    // over 96 dpi; fonts sized in pixels it leaves alone, so they take the zoom themselves.
    // One small image a zoom, kept for the process: a layout only points at its device.
    static std::map<int, std::unique_ptr<QImage>> devices;
    QPaintDevice *device = nullptr;
    // At 100 the device stays null, which leaves fixed heights unscaled and also takes away the
    // device of an earlier zoom.
    if (p != 100) {
        std::unique_ptr<QImage> &image = devices[p];
        if (!image) {
            image = std::make_unique<QImage>(1, 1, QImage::Format_RGB32);
            // Converts dots per inch to dots per metre. At 150 that is 144 dpi, or 5669 dots per
            // metre, and 144 over 96 turns the fixed line height of 18 into 27.
            const int dotsPerMeter = int(std::lround(96.0 * p / 100.0 / 0.0254));
            image->setDotsPerMeterX(dotsPerMeter);
            image->setDotsPerMeterY(dotsPerMeter);
        }
        device = image.get();
    }
    const QFont font = NRZoomedFont(p);
    QTextDocument *doc = pane->document();
    doc->documentLayout()->setPaintDevice(device);
    pane->setFont(font);
    doc->setDefaultFont(font);
    // Laid out at once, so that positions asked for right after are those of the new size.
    doc->documentLayout()->blockBoundingRect(doc->lastBlock());
}

// Fixes the colours, selection included, so that a dark system theme cannot put light text on the
// white pane.
void paintWhite(QTextEdit *edit)
{
    QPalette pal = edit->palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Text, Qt::black);
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Highlight, QColor(181, 213, 255));
    pal.setColor(QPalette::HighlightedText, Qt::black);
    edit->setPalette(pal);
    edit->viewport()->setAutoFillBackground(true);
}

// ---- NRLayoutView ---------------------------------------------------------------------------

void NRLayoutView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The callback runs after the base class has handled the event and may be unset.
    if (onResize)
        onResize(this);
}

// ---- NRStatusBar ----------------------------------------------------------------------------

NRStatusBar::NRStatusBar(QWidget *parent) : QWidget(parent)
{
    // Promises Qt that paintEvent covers every pixel it is asked for, as Qt then no longer clears
    // the background first. The fill of the whole event rectangle there keeps that promise.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

// Only stores the pointers; the views get their places at the next resize.
void NRStatusBar::setViews(QWidget *s, QWidget *y, QWidget *m, QWidget *n)
{
    state = s;
    sync = y;
    model = m;
    words = n;
}

void NRStatusBar::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    p.fillRect(event->rect(), grey(0.91));
    p.fillRect(QKFrame(height(), 0, height() - 1, width(), 1), grey(0.62));
}

void NRStatusBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int W = width(), H = height();
    // The state text takes what the fixed columns leave. It ends at W - 380, where sync begins, or
    // 84 earlier at W - 464 when words is present. At a width of 800 that is 412 wide without
    // words and 328 with it. A change to one column's offset must be carried into this sum.
    if (state)
        state->setGeometry(QKFrame(H, 8, 3, W - 388 - (words ? 84 : 0), 14));
    if (words)
        words->setGeometry(QKFrame(H, W - 464, 3, 80, 14));
    if (sync)
        sync->setGeometry(QKFrame(H, W - 380, 3, 150, 14));
    if (model)
        model->setGeometry(QKFrame(H, W - 226, 1, 210, 18));
}

// ---- NRFieldsView ---------------------------------------------------------------------------

void NRFieldsView::setTop(QWidget *t, QWidget *b, QWidget *buttonBar)
{
    top = t;
    bottom = b;
    buttons = buttonBar;
}

void NRFieldsView::resizeSubviews()
{
    const int W = width(), H = height();
    const int w = W - 24;
    // What is left for the two fields after 12 at each edge, the 32 of the buttons and two gaps of
    // 8. For H = 400, f is 328 and each field gets 164; when f is odd, the top field gets the
    // extra point.
    const int f = H - 24 - 32 - 8 - 8;
    const int h = int(std::floor(f / 2.0));
    // Too small to divide: the children keep the geometry they had.
    if (w < 10 || h < 10)
        return;
    if (buttons)
        buttons->setGeometry(QKFrame(H, 12, 12, w, 32));
    if (bottom)
        bottom->setGeometry(QKFrame(H, 12, 52, w, h));
    // The find bar takes its height from the draft's share, down to a draft of 10 points.
    const int barHeight = bar && !bar->isHidden() ? std::min(bar->sizeHint().height(), f - h - 14) : 0;
    // With no room left for the bar, barHeight is zero or negative; the bar is then not moved and
    // gap stays 0, so the top field takes its full share.
    if (bar && barHeight > 0)
        bar->setGeometry(QKFrame(H, 12, h + 60, w, barHeight));
    const int gap = barHeight > 0 ? barHeight + 4 : 0;
    if (top)
        top->setGeometry(QKFrame(H, 12, h + 60 + gap, w, f - h - gap));
}

void NRFieldsView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    resizeSubviews();
}

// ---- NRDraftCell ----------------------------------------------------------------------------

QColor NRDraftCell::dotColour(int dot, bool highlighted)
{
    if (dot == 1)
        return QColor::fromRgbF(31 / 255.0f, 158 / 255.0f, 0.2f, 1.0f);
    return highlighted ? QColor(Qt::white) : QColor(Qt::black);
}

// Shared by the cell painter and the list's palette, so both show the same selection.
QColor NRDraftCell::selectionColour()
{
    return QColor(56, 117, 215);
}

QSize NRDraftCell::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return QSize(option.rect.width(), rowHeight + spacing);
}

// Draws the whole row itself without calling the base delegate, so the selection has to be filled
// here too. It covers the spacing as well, leaving no stripes above and below the cell.
void NRDraftCell::paint(QPainter *painter, const QStyleOptionViewItem &option,
                        const QModelIndex &index) const
{
    // The row's rectangle holds the spacing; the cell is the 16 points inside it.
    const QRect row = option.rect;
    const bool highlighted = option.state & QStyle::State_Selected;
    if (highlighted)
        painter->fillRect(row, selectionColour());
    const int x = row.x(), y = row.y() + spacing / 2, width = row.width(), height = rowHeight;
    const int dot = index.data(NRDotRole).toInt();
    QRect text(x, y, width, height);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (dot != 0) {
        // A draft being checked has a ring, a finished one a solid dot: told apart by shape,
        // not by colour alone.
        const QRectF disc(x + 6, std::floor(y + height / 2.0) - 3, 7, 7);
        if (dot == 1) {
            painter->setPen(QPen(dotColour(dot, highlighted), 1.6));
            painter->setBrush(Qt::NoBrush);
            // Drawn in by half the pen's width of 1.6, so that the ring's outer edge matches the 7
            // point solid dot.
            painter->drawEllipse(disc.adjusted(0.8, 0.8, -0.8, -0.8));
        } else {
            painter->setPen(Qt::NoPen);
            painter->setBrush(dotColour(dot, highlighted));
            painter->drawEllipse(disc);
        }
        text = QRect(x + 12, y, width - 12, height);
    }
    const QColor colour = highlighted ? QColor(Qt::white) : index.data(NRColourRole).value<QColor>();
    painter->setPen(colour);
    const QFont font = QKSystemFont(12);
    painter->setFont(font);
    // The title's own inset inside the cell, as a text cell draws it.
    const QRect inner = text.adjusted(8, 0, -2, 0);
    const QString title = QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(),
                                                        Qt::ElideRight, inner.width());
    painter->drawText(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
    painter->restore();
}

// ---- NRDraftsTable --------------------------------------------------------------------------

NRDraftsTable::NRDraftsTable(QWidget *parent) : QListView(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFocusPolicy(Qt::StrongFocus);
    setTextElideMode(Qt::ElideRight);
    // Black and grey titles need a light list under any theme.
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Text, Qt::black);
    pal.setColor(QPalette::Highlight, NRDraftCell::selectionColour());
    pal.setColor(QPalette::HighlightedText, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
}

int NRDraftsTable::rowAt(const QPoint &viewportPoint) const
{
    const QModelIndex i = indexAt(viewportPoint);
    return i.isValid() ? i.row() : -1;
}

// Gathers up to three lines: the full title if the cell had to shorten it, the meaning of the dot,
// and the row's own tip. An empty answer means that no tip is shown.
QString NRDraftsTable::toolTipOfRow(int row) const
{
    if (!model() || row < 0 || row >= model()->rowCount())
        return QString();
    const QModelIndex index = model()->index(row, 0);
    QStringList lines;
    // The same room for the title as the cell gives it when drawing.
    const int dot = index.data(NRDotRole).toInt();
    // In a row 200 wide, a title has 190 without a dot and 178 with one.
    const int room = visualRect(index).width() - (dot != 0 ? 12 : 0) - 10;
    const QString title = index.data(Qt::DisplayRole).toString();
    if (QFontMetrics(QKSystemFont(12)).horizontalAdvance(title) > room)
        lines << title;
    if (dot == 1)
        lines << QStringLiteral("Being checked now");
    else if (dot == 2)
        lines << QStringLiteral("Checked while you were in another draft \u2014 not looked at yet");
    const QString own = index.data(Qt::ToolTipRole).toString();
    if (!own.isEmpty())
        lines << own;
    return lines.join(QLatin1Char('\n'));
}

// Tooltip events are answered here and not passed on, since the base class would show the model's
// tip alone. The row's rectangle goes along so that the tip disappears once the pointer leaves
// that row.
bool NRDraftsTable::viewportEvent(QEvent *event)
{
    if (event->type() != QEvent::ToolTip)
        return QListView::viewportEvent(event);
    auto *help = static_cast<QHelpEvent *>(event);
    const QString tip = toolTipOfRow(rowAt(help->pos()));
    if (tip.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), tip, viewport(), visualRect(indexAt(help->pos())));
    return true;
}

void NRDraftsTable::contextMenuEvent(QContextMenuEvent *event)
{
    // A scroll area hands on its viewport's events with viewport positions.
    const int row = rowAt(event->pos());
    // The row becomes current before the menu is built, so menuForRow already finds it selected. A
    // click below the last row leaves the selection alone and passes -1.
    if (row >= 0 && model())
        setCurrentIndex(model()->index(row, 0));
    if (!menuForRow)
        return;
    // menuForRow hands over ownership: the menu is deleted below once it closes, so each call must
    // return a new one, or null for no menu.
    QMenu *menu = menuForRow(row);
    if (!menu)
        return;
    menu->exec(event->globalPos());
    delete menu;
}

// ---- NRCaretCell ----------------------------------------------------------------------------

namespace {
// How much larger than at 100 % the document's text is drawn.
qreal zoomOf(const QTextDocument *doc)
{
    const int base = baseAttributes().font.pixelSize();
    const int now = doc ? doc->defaultFont().pixelSize() : base;
    return base > 0 && now > 0 ? qreal(now) / base : 1.0;
}
}

// Reserves 8 by 12 at 100 % in the line, and 12 by 18 at 150 %. The bar drawn by drawObject is 6
// wide with 1 free on each side, so the two sets of numbers belong together.
QSizeF NRCaretCell::intrinsicSize(QTextDocument *doc, int, const QTextFormat &)
{
    const qreal z = zoomOf(doc);
    return QSizeF(8 * z, 12 * z);
}

void NRCaretCell::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int,
                             const QTextFormat &)
{
    // The bar stands 2 points below the baseline, as a descender would.
    const qreal z = zoomOf(doc);
    painter->fillRect(QRectF(rect.x() + z, rect.y() + 2 * z, 6 * z, rect.height()), NRBlue());
}
