/*
 * Turns raw bytes into numbered pieces that can be traced back to where they lay. fromBytes
 * refuses binary or malformed data, decodes the rest, lets NRSplitParas cut a copy with LF line
 * ends, and then walks that copy and the decoded text in step to give each piece its range.
 * originalOffset and lineAndColumn answer from the ranges and line starts recorded there. read
 * only finds the bytes and hands them to fromBytes.
 */
#include "NRCheckInput.h"

#include "QKFiles.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

qsizetype NRCheckInput::invalidUtf8At(const QByteArray &data)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData());
    const qsizetype n = data.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int more;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        // C0 and C1 could only begin overlong forms, and F5 to FF would pass U+10FFFF. Like a
        // stray continuation byte (80 to BF), they match no branch and are refused in the last
        // else.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // past U+10FFFF
        } else {
            return i;
        }
        // The offset named is where the sequence that cannot be read starts: for a file
        // in Latin-1, the accented letter itself.
        for (int k = 1; k <= more; ++k) {
            // Tested before the byte is read, so a sequence cut off by the end is not read past.
            // For E2 82 alone, k = 1 passes, then k = 2 finds 0 + 2 >= 2 and 0 is returned.
            if (i + k >= n)
                return i;
            const unsigned char b = p[i + k];
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF))
                return i;
        }
        i += 1 + more;
    }
    return -1;
}

std::optional<NRCheckInput> NRCheckInput::fromBytes(const QString &name, const QByteArray &data,
                                                    QString *error)
{
    auto fail = [&](const QString &why) -> std::optional<NRCheckInput> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    // A NUL never occurs in text a person writes; it is the usual mark of a binary file,
    // which would also be a waste of the model's time.
    if (data.contains('\0'))
        return fail(QStringLiteral("binary file, not text"));
    // Has to come before decoding: fromUtf8 would quietly put U+FFFD in place of bad bytes, and
    // the original bytes could no longer be given back.
    const qsizetype bad = invalidUtf8At(data);
    if (bad >= 0)
        return fail(QStringLiteral("not UTF-8 text (invalid byte at offset %1)").arg(bad));

    NRCheckInput in;
    in.inputName = name;
    in.data = data;
    in.bom = data.startsWith("\xEF\xBB\xBF");
    in.textRead = QString::fromUtf8(in.bom ? data.mid(3) : data);

    const QString &text = in.textRead;
    const QString norm = text.contains(QLatin1String("\r\n"))
        ? QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n"))
        : text;
    // Relies on the pieces, joined in order, giving back norm in full. For "a\r\nb" the walk over
    // "a\nb" takes 1, 2 and 1 units and ends at 4, the length of the text as read.
    qsizetype at = 0; // walks text() as the pieces walk the normalised text
    int number = 0;
    for (const NRPara &p : NRSplitParas(norm)) {
        Piece piece;
        piece.para = p;
        piece.start = at;
        for (const QChar ch : p.text()) {
            if (ch == QLatin1Char('\n') && text.at(at) == QLatin1Char('\r')) {
                piece.crlf = true;
                at += 2;
            } else {
                at += 1;
            }
        }
        piece.end = at;
        if (p.isCheckable())
            piece.number = ++number;
        in.cut.append(piece);
    }

    // A text ending in LF gets a last entry equal to its size, so the position at the very end
    // still has a line.
    in.lineStarts.append(0);
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text.at(i) == QLatin1Char('\n'))
            in.lineStarts.append(i + 1);
    return in;
}

std::optional<NRCheckInput> NRCheckInput::read(const QString &path, QString *error)
{
    QByteArray data;
    if (path == QLatin1String("-")) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("cannot read: %1").arg(in.errorString().toLower());
            return std::nullopt;
        }
        data = in.readAll();
    } else {
        if (QFileInfo(path).isDir()) {
            if (error)
                *error = QStringLiteral("is a folder, not a file");
            return std::nullopt;
        }
        QString why;
        if (!qkReadFile(path, &data, &why)) {
            if (error)
                *error = QStringLiteral("cannot read: %1").arg(why);
            return std::nullopt;
        }
    }
    auto in = fromBytes(path == QLatin1String("-") ? QStringLiteral("standard input") : path, data, error);
    if (in)
        in->inputPath = path;
    return in;
}

// Walks from the piece's start when it holds a CR LF, so the cost grows with k. With start 10 and
// "a\r\nb" as read, k = 2 passes 'a' (11) and the line end (13) and answers 13, where 'b' lies.
qsizetype NRCheckInput::originalOffset(const Piece &piece, qsizetype k) const
{
    if (!piece.crlf)
        return piece.start + k;
    qsizetype at = piece.start;
    const QString &t = piece.para.text();
    for (qsizetype j = 0; j < k && j < t.size(); ++j)
        at += (t.at(j) == QLatin1Char('\n') && textRead.at(at) == QLatin1Char('\r')) ? 2 : 1;
    return at;
}

void NRCheckInput::lineAndColumn(qsizetype at, int *line, int *column) const
{
    const auto it = std::upper_bound(lineStarts.begin(), lineStarts.end(), at);
    const qsizetype index = (it - lineStarts.begin()) - 1;
    *line = int(index + 1);
    *column = int(at - lineStarts.at(index) + 1);
}
