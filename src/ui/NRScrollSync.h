#pragma once
// The two panes scroll together: the paragraph at the top of the pane the writer scrolls
// stands at the top of the other, as far into it (in proportion to its height there) as in
// the first. Only the writer's scrolling (wheel, scroll bar, page keys) is passed on: a
// pane moved by the program (by this object, a redraw, the caret) does not move the other,
// so nothing echoes back. While typing, the caret's paragraph is kept in view in the
// checked pane. Main thread only.
#include <QObject>

class NRCheckedPane;
class NRSourceText;
class QScrollBar;
class QTextEdit;

class NRScrollSync : public QObject {
    Q_OBJECT
public:
    // Follows both panes' vertical scroll bars; both must outlive this object's use.
    NRScrollSync(QTextEdit *src, NRSourceText *source, NRCheckedPane *pane, QObject *parent);

    // After a keystroke's redraw: the caret's paragraph is brought into view in the checked
    // pane (the source pane keeps its caret in view itself).
    void showCaret();

private:
    void follow(QScrollBar *bar);
    // Places the other pane after the leading one.
    void align(bool fromSource);

    QTextEdit *src;
    NRSourceText *source;
    NRCheckedPane *pane;
    QScrollBar *moving = nullptr; // the bar the writer moves, from its action to its value
};
