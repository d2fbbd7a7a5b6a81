#include "NRScrollSync.h"

#include "NRCheckedPane.h"
#include "NRSourceText.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// The top of the line holding a document position, in document coordinates.
qreal lineTop(const QTextEdit *edit, qsizetype position)
{
    QTextDocument *doc = edit->document();
    const QTextBlock b = doc->findBlock(int(position));
    if (!b.isValid())
        return doc->documentLayout()->documentSize().height();
    const QRectF r = doc->documentLayout()->blockBoundingRect(b);
    const QTextLine line = b.layout()->lineForTextPosition(int(position - b.position()));
    return r.top() + (line.isValid() ? line.y() : 0);
}

// Where a paragraph stands in each pane: its top and the top of what follows it.
struct Extent {
    qreal top = 0;
    qreal end = 0;
    qreal at(qreal fraction) const { return top + fraction * (end - top); }
    qreal fraction(qreal y) const { return end > top ? std::clamp((y - top) / (end - top), 0.0, 1.0) : 0.0; }
};

} // namespace

NRScrollSync::NRScrollSync(QTextEdit *s, NRSourceText *text, NRCheckedPane *p, QObject *parent)
    : QObject(parent), src(s), source(text), pane(p)
{
    for (QScrollBar *bar : {src->verticalScrollBar(), pane->verticalScrollBar()}) {
        // An action is the writer's; the new value follows it at once (none at an end).
        connect(bar, &QScrollBar::actionTriggered, this, [this, bar] {
            moving = bar;
            QTimer::singleShot(0, this, [this] { moving = nullptr; });
        });
        connect(bar, &QScrollBar::valueChanged, this, [this, bar] { follow(bar); });
    }
}

void NRScrollSync::follow(QScrollBar *bar)
{
    if (moving != bar)
        return;
    moving = nullptr;
    align(bar == src->verticalScrollBar());
}

void NRScrollSync::align(bool fromSource)
{
    QTextEdit *lead = fromSource ? src : static_cast<QTextEdit *>(pane);
    QTextEdit *other = fromSource ? static_cast<QTextEdit *>(pane) : src;
    const qreal top = lead->verticalScrollBar()->value();
    // The paragraph under the leading pane's top edge.
    const int hit = lead->document()->documentLayout()->hitTest(QPointF(lead->document()->documentMargin(), top + 1),
                                                                  Qt::FuzzyHit);
    if (hit < 0)
        return;
    const std::optional<NRCheckedPane::Span> span
        = fromSource ? pane->spanOfUnit(source->exactIndex(hit)) : pane->spanAtPosition(hit);
    if (!span)
        return;
    const Extent inSource{lineTop(src, source->documentPosition(span->at)),
                          lineTop(src, source->documentPosition(span->at + span->units))};
    const Extent inPane{lineTop(pane, span->start), lineTop(pane, span->start + span->length)};
    const Extent &from = fromSource ? inSource : inPane;
    const Extent &to = fromSource ? inPane : inSource;
    other->verticalScrollBar()->setValue(int(std::lround(to.at(from.fraction(top)))));
}

void NRScrollSync::showCaret()
{
    const qsizetype caret = src->textCursor().position();
    const std::optional<NRCheckedPane::Span> span = pane->spanOfUnit(source->exactIndex(caret));
    if (!span)
        return;
    // The caret's line stands as far into its paragraph in the checked pane as in the source.
    const Extent inSource{lineTop(src, source->documentPosition(span->at)),
                          lineTop(src, source->documentPosition(span->at + span->units))};
    const Extent inPane{lineTop(pane, span->start), lineTop(pane, span->start + span->length)};
    const qreal y = inPane.at(inSource.fraction(lineTop(src, caret)));
    const qreal line = src->cursorRect().height();
    QScrollBar *bar = pane->verticalScrollBar();
    const int height = pane->viewport()->height();
    if (y < bar->value())
        bar->setValue(int(std::floor(y)));
    else if (y + line > bar->value() + height)
        bar->setValue(int(std::ceil(y + line - height)));
}
