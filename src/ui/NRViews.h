#pragma once
// Small views of the main window and the colours they share: the status bar, the layout of
// the right-hand pane, plain views that lay out their children when resized, the list's row
// drawing with its status dot, the list view with its context menu, and the caret that
// follows the streamed text. Frames are given with their origin at the bottom left (QKFrame).
#include <QColor>
#include <QFont>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextObjectInterface>
#include <QWidget>

#include <functional>

class QMenu;
class QTextEdit;

// The grey of white level w (0 black … 1 white), opaque.
QColor grey(double w);

// The text attributes of both panes: Geneva 12 where installed (else the 12-point system
// font), lines exactly 18 points high, black, at 100 %. Nothing of the size is in the text's
// formats: the zoom is the panes' own font and the measure their layout uses (NRZoomPane),
// so that it changes without touching the text or its undo history.
struct NRBaseAttributes {
    QFont font;             // at 100 %
    QTextCharFormat chars;  // black foreground; family and size from the pane's font
    QTextBlockFormat block; // the fixed 18-point line height (at 100 %)
};
// Built on first use and kept for the process.
const NRBaseAttributes &baseAttributes();

// The panes' zoom, in percent of the base size: from zoomMin to zoomMax in the steps Linux
// programs use, 100 being the actual size.
inline constexpr int NRZoomMin = 50;
inline constexpr int NRZoomMax = 300;
// The step after percent up (or down when !up); percent itself at either end. A percent
// between steps goes to the nearest step in that direction.
int NRZoomStep(int percent, bool up);
// The base font at percent (clamped to the range); its size in whole pixels, at least 1.
QFont NRZoomedFont(int percent);
// Draws pane's text at percent (clamped): its font, and a layout that measures the fixed
// line height and the margins that much larger. Not an edit: no undo step, no change
// signalled.
void NRZoomPane(QTextEdit *pane, int percent);

// Keeps a text pane white with black text under any theme, so that the marks stay readable.
void paintWhite(QTextEdit *edit);

// A plain view that calls onResize with itself whenever it is resized (empty: nothing).
class NRLayoutView : public QWidget {
public:
    explicit NRLayoutView(QWidget *parent = nullptr) : QWidget(parent) {}
    void setOnResize(std::function<void(QWidget *self)> fn) { onResize = std::move(fn); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    std::function<void(QWidget *self)> onResize;
};

// The status bar along the bottom of the window: a light grey band with a darker line on
// its top edge. It places the status text (following the width), the store's status and the
// model button (both keeping their distance from the right edge).
class NRStatusBar : public QWidget {
public:
    explicit NRStatusBar(QWidget *parent = nullptr);
    // Records the children it lays out (any may be null).
    void setViews(QWidget *state, QWidget *sync, QWidget *model, QWidget *words = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QPointer<QWidget> state, sync, model, words;
};

// The right-hand pane: the draft on top, the checked text below it, the button row at the
// bottom, 12-point margins and 8 points between them. While the find bar is shown it sits
// under the draft, 4 points from it, and the draft gives up its height. Too small a pane
// (either part under 10 points) is left as it was.
class NRFieldsView : public QWidget {
public:
    explicit NRFieldsView(QWidget *parent = nullptr) : QWidget(parent) {}
    // Records the three subviews (children of this view); lays nothing out by itself.
    void setTop(QWidget *top, QWidget *bottom, QWidget *buttons);
    // Records the find bar (a child of this view, may be null).
    void setBar(QWidget *findBar) { bar = findBar; }
    // Places the subviews for the current size.
    void resizeSubviews();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QPointer<QWidget> top, bottom, buttons, bar;
};

// Item data roles the list's rows answer besides the title (DisplayRole).
enum NRDraftRole {
    NRDotRole = Qt::UserRole + 1,  // int: 0 no dot, 1 being checked (green), 2 finished unseen
    NRColourRole,                  // QColor of the title when the row is not selected
};

// Draws one row of the list: 16 points high with 2 points between rows; a 7-point dot at
// the left when the row has one, the title 12 points further right then; white text on
// the selection colour for the selected row.
class NRDraftCell : public QStyledItemDelegate {
public:
    explicit NRDraftCell(QObject *parent = nullptr) : QStyledItemDelegate(parent) {}
    static constexpr int rowHeight = 16;
    static constexpr int spacing = 2;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // The colour of the dot (1 green; anything else black, or white on the selection).
    static QColor dotColour(int dot, bool highlighted);
    // The selection colour, the same under every theme.
    static QColor selectionColour();
};

// The list of drafts: a right click selects the row under the pointer (which shows it)
// and opens the menu that menuForRow makes for it (-1 below the last row).
class NRDraftsTable : public QListView {
public:
    explicit NRDraftsTable(QWidget *parent = nullptr);
    // Makes the menu for a row (the table deletes it after use); empty: no menu.
    void setMenuForRow(std::function<QMenu *(int row)> fn) { menuForRow = std::move(fn); }
    // The row at a point of the viewport, or -1.
    int rowAt(const QPoint &viewportPoint) const;
    // The tooltip of a row: its whole title when the row cuts it, what its dot means, and
    // the model's own tooltip (a conflict copy's note), one per line; empty when none
    // applies or the row is out of range.
    QString toolTipOfRow(int row) const;

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    std::function<QMenu *(int row)> menuForRow;
};

// The caret behind the streamed text: an inline object 8 × 12 points at 100 % (growing with
// the document's font), drawn as a 6-point wide bar in the marks' blue, 2 points below the
// baseline.
class NRCaretCell : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    // The object type of caret characters in a text document.
    static constexpr int type = QTextFormat::UserObject + 1;
    using QObject::QObject;
    QSizeF intrinsicSize(QTextDocument *doc, int posInDocument, const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int posInDocument,
                    const QTextFormat &format) override;
};
