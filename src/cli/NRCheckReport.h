#pragma once
// What the checker prints for one checked text: the text with its changes marked, the
// corrected text, or its changes as JSON. Built from the text as read and the tidied
// corrections of its paragraphs; unchanged pieces come out byte for byte as read.
#include "NRCheckInput.h"
#include "QKValue.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

class NRCheckReport {
public:
    // One change: a run of removed and added words between kept ones.
    struct Change {
        int paragraph = 0;     // the paragraph's number in its text (1, 2, …)
        qsizetype offset = 0;  // where the removed text starts in the text as read
        qsizetype length = 0;  // the removed text's length (0 for a pure addition)
        int line = 0;          // offset's line and column, both from 1
        int column = 0;
        QString removed;       // as read (may be empty)
        QString added;         // as the correction has it (may be empty)
    };

    // fixes maps a piece's index in input.pieces() to its tidied correction; pieces with
    // no entry, or whose correction equals them, stay as they are. skipped lists the
    // numbers of paragraphs left unchecked.
    NRCheckReport(const NRCheckInput &input, const QHash<qsizetype, QString> &fixes,
                  QList<int> skipped = {});

    const NRCheckInput &input() const { return in; }
    // Every change in text order; empty when the correction changes nothing.
    const QList<Change> &changes() const { return found; }
    bool hasChanges() const { return !found.isEmpty(); }

    // The corrected text as bytes, the byte-order mark kept.
    QByteArray corrected() const;
    // The text with the changes marked: colour = ANSI colours (removed red and struck
    // through, added green and underlined), otherwise [-removed-]{+added+}.
    QByteArray marked(bool colour) const;
    // {"file": path, "changes": [{"paragraph", "offset", "length", "line", "column",
    // "removed", "added"}, …], "skipped": [paragraph numbers]}.
    QKDictRef json() const;

private:
    // A stretch of the text: kept as read, or a change (removed as read, then added).
    struct Run {
        bool change = false;
        qsizetype from = 0;    // in the text as read
        qsizetype to = 0;
        QString added;
    };

    NRCheckInput in;
    QList<int> skippedNumbers;
    QList<Run> runs;           // cover the whole text, in order
    QList<Change> found;
};
