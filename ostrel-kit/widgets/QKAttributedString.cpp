#include "QKAttributedString.h"

#include <QTextCursor>

#include <algorithm>

QKAttributedString::QKAttributedString(const QString &str, const QTextCharFormat &format)
{
    append(str, format);
}

QTextCharFormat QKAttributedString::attributesAt(qsizetype pos, qsizetype *runStart, qsizetype *runEnd) const
{
    qsizetype start = 0;
    for (const Run &run : formatRuns) {
        if (pos >= start && pos < start + run.length) {
            if (runStart)
                *runStart = start;
            if (runEnd)
                *runEnd = start + run.length;
            return run.format;
        }
        start += run.length;
    }
    if (runStart)
        *runStart = pos;
    if (runEnd)
        *runEnd = pos;
    return QTextCharFormat();
}

void QKAttributedString::append(const QString &more, const QTextCharFormat &format)
{
    if (more.isEmpty())
        return;
    text += more;
    if (!formatRuns.isEmpty() && formatRuns.last().format == format)
        formatRuns.last().length += more.size();
    else
        formatRuns.append(Run{more.size(), format});
}

void QKAttributedString::replace(qsizetype start, qsizetype length, const QString &with, const QTextCharFormat &format)
{
    start = std::clamp<qsizetype>(start, 0, text.size());
    length = std::clamp<qsizetype>(length, 0, text.size() - start);
    const qsizetype end = start + length;

    // Cut the runs into what lies before start and what lies from end on, then put the new
    // run between them.
    QList<Run> before, after;
    qsizetype at = 0;
    for (const Run &run : formatRuns) {
        const qsizetype runEnd = at + run.length;
        if (at < start)
            before.append(Run{std::min(runEnd, start) - at, run.format});
        if (runEnd > end)
            after.append(Run{runEnd - std::max(at, end), run.format});
        at = runEnd;
    }
    text.replace(start, length, with);
    formatRuns = before;
    if (!with.isEmpty())
        formatRuns.append(Run{with.size(), format});
    formatRuns += after;
    mergeNeighbours();
}

void QKAttributedString::mergeNeighbours()
{
    QList<Run> merged;
    for (const Run &run : std::as_const(formatRuns)) {
        if (run.length <= 0)
            continue;
        if (!merged.isEmpty() && merged.last().format == run.format)
            merged.last().length += run.length;
        else
            merged.append(run);
    }
    formatRuns = merged;
}

void QKAttributedString::insertInto(QTextCursor &cursor) const
{
    qsizetype at = 0;
    for (const Run &run : formatRuns) {
        const QString piece = text.mid(at, run.length);
        at += run.length;
        // insertText turns line feeds into block breaks; an object replacement character
        // keeps its object format, so pictures arrive as pictures.
        cursor.insertText(piece, run.format);
    }
}
