#pragma once
// The layout of both text panes: blocks stacked top to bottom in the root frame, each block
// wrapped to the pane's width, as Qt's own document layout places them.
//
// Qt's layout walks every block after an edit to move it, so a keystroke near the top of a
// long draft costs the whole draft. Here a block's place is the sum of the heights before
// it, kept in a plain array: an edit lays out the blocks it touched and adds up numbers,
// and a block's lines are moved to their place only when it is drawn or asked for.
//
// Handles what the panes use: block margins, indents, fixed and other line heights, tab
// stops, alignment and text direction per block, inline objects of registered handlers,
// selections, the cursor and a preedit. No tables, frames, floats or lists.
#include <QAbstractTextDocumentLayout>
#include <QSizeF>

#include <vector>

class QTextEdit;

class NRPaneLayout : public QAbstractTextDocumentLayout {
    Q_OBJECT
    Q_PROPERTY(int cursorWidth READ cursorWidth WRITE setCursorWidth)
public:
    explicit NRPaneLayout(QTextDocument *doc);

    // Gives edit's document this layout (before anything is registered on its layout).
    static void install(QTextEdit *edit);

    void draw(QPainter *painter, const PaintContext &context) override;
    int hitTest(const QPointF &point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override { return 1; }
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame *frame) const override;
    QRectF blockBoundingRect(const QTextBlock &block) const override;

    int cursorWidth() const { return caretWidth; }
    void setCursorWidth(int pixels) { caretWidth = pixels; }

protected:
    void documentChanged(int from, int charsRemoved, int charsAdded) override;

private:
    // One block: its lines' height and margins; top is where its lines start.
    struct Row {
        qreal height = 0;    // the lines, without margins
        qreal marginTop = 0;
        qreal marginBottom = 0;
        qreal top = 0;       // the block's origin in the document (valid below dirtyFrom)
        qreal right = 0;     // where its widest line ends
    };

    void layoutAll() const;
    void layoutBlock(const QTextBlock &block, Row &row) const;
    // The advances of rows [first, end) (clamped): their gaps above and their heights.
    qint64 advances(size_t first, size_t end) const;
    // The document's size from extent.
    void resize() const;
    // Places the rows from dirtyFrom up to last (their tops).
    void placeTo(size_t last) const;
    // The block's origin, its lines moved there.
    QPointF origin(const QTextBlock &block) const;
    // The row under a document y (clamped).
    size_t rowAt(qreal y) const;
    qreal leftEdge() const;
    qreal rightEdge() const;

    mutable std::vector<Row> rows;
    mutable size_t dirtyFrom = 0;       // rows from here on have stale tops
    mutable qint64 extent = 0;          // the rows' advances added up (1/64 point)
    mutable bool stale = true;          // everything must be laid out anew
    mutable QSizeF size;
    mutable qreal width = -1;           // the width the rows were laid out for
    int caretWidth = 1;
};
