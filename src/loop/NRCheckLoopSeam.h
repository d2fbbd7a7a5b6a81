#pragma once
// The one way into the checking loop's state from outside its operations, for tests and
// benchmarks that arrange a state directly or look at one the operations do not show. The
// program itself never includes this header.
#include "NRCheckLoop.h"

class QTimer;

struct NRCheckLoopSeam {
    static NRChatJobRef &current(NRCheckLoop &l) { return l.current; }
    static QString &currentId(NRCheckLoop &l) { return l.currentId; }
    static QString &currentText(NRCheckLoop &l) { return l.currentText; }
    static QString &partial(NRCheckLoop &l) { return l.partialText; }
    static QString &lastErr(NRCheckLoop &l) { return l.lastErr; }
    static QSet<QString> &unseen(NRCheckLoop &l) { return l.unseenIds; }
    // The pending typing pause's timer, or null.
    static QTimer *debounce(NRCheckLoop &l) { return l.debounce; }
    // The pending wait before a retry, or null.
    static QTimer *retryTimer(NRCheckLoop &l) { return l.retryTimer; }
};
