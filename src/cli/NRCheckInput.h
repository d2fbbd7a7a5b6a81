#pragma once
// One text to check, read from a file or standard input and cut into paragraphs the way
// the window cuts a draft. CR LF line ends count as line ends here: the text is cut as if
// they were LF, and each piece remembers where it lies in the text as read, so unchanged
// bytes are given back exactly.
#include "NRText.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

class NRCheckInput {
public:
    // One piece of the cut text.
    struct Piece {
        NRPara para;          // the piece with CR LF read as LF: what is checked
        qsizetype start = 0;  // its first code unit in text() (as read)
        qsizetype end = 0;    // just after its last code unit in text()
        bool crlf = false;    // it holds a CR LF: a correction gets CR LF line ends too
        int number = 0;       // 1, 2, … for checkable paragraphs; 0 for the other pieces
    };

    // The offset of the first byte that does not start a well-formed UTF-8 sequence
    // (overlong forms, surrogates, code points past U+10FFFF and a sequence cut off by the
    // end count as ill-formed), or -1 when all of data is UTF-8.
    static qsizetype invalidUtf8At(const QByteArray &data);

    // A text from bytes. name is what messages call it. Answers nothing, with a phrase in
    // error (may be null), for bytes that look binary (a NUL byte) or are not UTF-8 (the
    // phrase gives the byte offset). A UTF-8 byte-order mark is kept aside, not checked.
    static std::optional<NRCheckInput> fromBytes(const QString &name, const QByteArray &data,
                                                 QString *error);
    // Reads path ("-": standard input) and answers as fromBytes; a file that cannot be read
    // or is a folder fails with the reason.
    static std::optional<NRCheckInput> read(const QString &path, QString *error);

    // What messages call the text: the path as given, or "standard input".
    const QString &name() const { return inputName; }
    // The path as given; "-" for standard input.
    const QString &path() const { return inputPath; }
    // The bytes as read, byte-order mark included.
    const QByteArray &bytes() const { return data; }
    // The text as read, without the byte-order mark.
    const QString &text() const { return textRead; }
    bool hasBom() const { return bom; }
    const QList<Piece> &pieces() const { return cut; }

    // The position in text() of code unit k of piece's checked text (k from 0 to its
    // length, the end included).
    qsizetype originalOffset(const Piece &piece, qsizetype k) const;
    // The line and column (both from 1, the column in code units) of position at in text();
    // only LF ends a line.
    void lineAndColumn(qsizetype at, int *line, int *column) const;

private:
    QString inputName;
    QString inputPath;
    QByteArray data;
    QString textRead;
    bool bom = false;
    QList<Piece> cut;
    QList<qsizetype> lineStarts; // position in text() of the first code unit of each line
};
