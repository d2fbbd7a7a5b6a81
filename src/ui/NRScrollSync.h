#pragma once
// The two panes scroll together: the paragraph at the top of the pane the writer scrolls
// stands at the top of the other, as far into it (in proportion to its height there) as in
// the first. While typing the source pane leads, and the caret's paragraph is kept in view
// in the checked pane too. A pane moved by this object does not move the other back.
// Main thread only.
#include <QObject>

class NRCheckedPane;
class NRSourceText;
class QTextEdit;

class NRScrollSync : public QObject {
    Q_OBJECT
public:
    // Follows both panes' vertical scroll bars; both must outlive this object's use.
    NRScrollSync(QTextEdit *src, NRSourceText *source, NRCheckedPane *pane, QObject *parent);

    // While one lives, the panes' scrolling is not passed on (the window redraws a pane and
    // puts its scroll position back).
    class Pause {
    public:
        explicit Pause(NRScrollSync &s) : sync(s), was(s.busy) { s.busy = true; }
        ~Pause() { sync.busy = was; }
        Pause(const Pause &) = delete;
        Pause &operator=(const Pause &) = delete;

    private:
        NRScrollSync &sync;
        bool was;
    };

    // After a redraw: the pane that follows is placed anew; typed: the source pane leads and
    // the caret's paragraph is brought into view in the checked pane.
    void follow(bool typed);

private:
    void scrolled(bool fromSource);
    // Places the other pane after the leading one.
    void align(bool fromSource);
    void showCaret();

    QTextEdit *src;
    NRSourceText *source;
    NRCheckedPane *pane;
    bool busy = false;
    bool sourceLeads = true;
};
