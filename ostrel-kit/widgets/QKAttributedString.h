#pragma once
// Text with character formats: the kit's attributed string. The string is kept whole and its
// formats as runs that cover it from start to end, so a position always has a format.
// Shared as QKAttributedStringRef: an operation that changes nothing may hand back the very
// same object, and callers can tell by comparing the pointers.
#include <QList>
#include <QString>
#include <QTextCharFormat>

#include <memory>

class QTextCursor;

class QKAttributedString {
public:
    // One run: length UTF-16 units in format, following the run before it.
    struct Run {
        qsizetype length;
        QTextCharFormat format;
    };

    QKAttributedString() = default;
    // The whole text in one format; a null or empty text gives an empty string without runs.
    QKAttributedString(const QString &str, const QTextCharFormat &format);

    const QString &string() const { return text; }
    qsizetype length() const { return text.size(); }
    const QList<Run> &runs() const { return formatRuns; }

    // The format at pos and, when the pointers are not null, the run's start and end.
    // A position outside the text gives an empty format and an empty run at pos.
    QTextCharFormat attributesAt(qsizetype pos, qsizetype *runStart = nullptr, qsizetype *runEnd = nullptr) const;

    // Appends text in format (nothing for empty text); a run in the same format grows.
    void append(const QString &text, const QTextCharFormat &format);
    // Replaces length units from start by text in format; the range is clipped to the text.
    void replace(qsizetype start, qsizetype length, const QString &text, const QTextCharFormat &format);

    // Inserts the text at the cursor, each run in its format (line feeds become block breaks).
    void insertInto(QTextCursor &cursor) const;

private:
    void mergeNeighbours();

    QString text;
    QList<Run> formatRuns;
};

using QKAttributedStringRef = std::shared_ptr<const QKAttributedString>;
