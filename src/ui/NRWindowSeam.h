#pragma once
// The one way into the state of the window and the checked pane from outside their
// operations, for tests and benchmarks that arrange a state directly or look at one the
// operations do not show (the loop's own: NRCheckLoopSeam.h). The program itself never
// includes this header.
#include "NRCheckLoopSeam.h"
#include "NRCheckedPane.h"
#include "NRWindow.h"

struct NRWindowSeam {
    // ---- The window's parts -------------------------------------------------------------
    static NRCheckLoop &loop(NRWindow &w) { return *w.loop; }
    static NRCheckedPane &pane(NRWindow &w) { return *w.pane; }
    static NRDraftList &list(NRWindow &w) { return *w.list; }
    static NRSourceText &source(NRWindow &w) { return *w.source; }
    static QTextEdit *src(NRWindow &w) { return w.src; }
    static QWidget *content(NRWindow &w) { return w.content; }
    static QSplitter *split(NRWindow &w) { return w.split; }
    static QWidget *listPane(NRWindow &w) { return w.listPane; }
    static NRDraftsTable *table(NRWindow &w) { return w.table; }
    static NRFieldsView *fields(NRWindow &w) { return w.fields; }
    static QPushButton *newButton(NRWindow &w) { return w.newButton; }
    static QPushButton *clearButton(NRWindow &w) { return w.clearButton; }
    static QPushButton *copyButton(NRWindow &w) { return w.copyButton; }
    static QPushButton *acceptButton(NRWindow &w) { return w.acceptButton; }
    static QPushButton *modelButton(NRWindow &w) { return w.modelButton; }
    static NRStatusBar *statusBar(NRWindow &w) { return w.statusBar; }
    static QLabel *state(NRWindow &w) { return w.state; }
    static QLabel *sync(NRWindow &w) { return w.sync; }
    static QLabel *words(NRWindow &w) { return w.words; }
    static NRFindBar *findBar(NRWindow &w) { return w.findBar; }
    // The status bar's count-down to the loop's next try, or null before the first.
    static QTimer *retryTick(NRWindow &w) { return w.retryTick; }

    // ---- The pane's state ----------------------------------------------------------------
    // False: every render rebuilds the whole pane.
    static bool &partialRender(NRCheckedPane &p) { return p.partialRender; }
    static NRChangeRef &review(NRCheckedPane &p) { return p.review; }
};
