/*
 * Works out every change once, in the constructor, and lets the printing methods read the result.
 * Each corrected piece is compared word by word with its original, neighbouring removals and
 * additions are joined into one change, and its position is mapped back to the text as read. The
 * constructor leaves a chain of runs that covers the text without gaps, from which corrected and
 * marked are put together. json uses the list of changes instead.
 */
#include "NRCheckReport.h"

#include <QStringList>

namespace {
const QString colourRemoved = QStringLiteral("\x1b[31;9m");
const QString colourAdded = QStringLiteral("\x1b[32;4m");
const QString colourOff = QStringLiteral("\x1b[0m");

// Terminals and pagers (less -R) keep a style across a line end badly: style each line's
// part on its own.
QString styled(const QString &text, const QString &on)
{
    // An empty part gets no codes: "a\n\nb" becomes three parts, of which two are styled, and
    // joining restores both line ends. Empty text comes back empty.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &l : lines)
        if (!l.isEmpty())
            l = on + l + colourOff;
    return lines.join(QLatin1Char('\n'));
}
}

NRCheckReport::NRCheckReport(const NRCheckInput &input, const QHash<qsizetype, QString> &fixes,
                             QList<int> skipped)
    : in(input), skippedNumbers(std::move(skipped))
{
    const QList<NRCheckInput::Piece> &pieces = in.pieces();
    qsizetype keptFrom = 0; // start of the kept stretch not yet added to runs
    // Closes the kept stretch before a change. An empty stretch adds no run, so a change at offset
    // 0 is the first entry in runs.
    auto keepUpTo = [&](qsizetype to) {
        if (to > keptFrom)
            runs.append(Run{false, keptFrom, to, QString()});
        keptFrom = to;
    };

    for (qsizetype index = 0; index < pieces.size(); ++index) {
        const NRCheckInput::Piece &piece = pieces.at(index);
        const auto fix = fixes.constFind(index);
        if (fix == fixes.constEnd() || piece.para.isSep())
            continue;
        const QString &para = piece.para.text();
        const QString &fixed = fix.value();
        if (fixed == para)
            continue;

        // Kept and Removed operations together have to spell out para, and Kept and Added ones the
        // correction, because the positions below are found by adding up lengths.
        std::optional<QList<NROp>> ops = NRDiff(NRTokens(para), NRTokens(fixed));
        if (!ops) // too large to compare word by word: the paragraph changed as a whole
            ops = QList<NROp>{NROp::op(NROp::Removed, para), NROp::op(NROp::Added, fixed)};

        // Counts kept and removed text only, since added text has no place in para. For kept "a ",
        // removed "bad", added "good", at is 2 when the change begins and 5 after it.
        qsizetype at = 0; // in para
        for (qsizetype i = 0; i < ops->size();) {
            const NROp &op = ops->at(i);
            if (op.kind() == NROp::Kept) {
                at += op.text().size();
                ++i;
                continue;
            }
            qsizetype removedLength = 0;
            QString added;
            // Gathers everything up to the next kept word, so a replacement becomes one change
            // however its removals and additions are interleaved.
            for (; i < ops->size() && ops->at(i).kind() != NROp::Kept; ++i) {
                if (ops->at(i).kind() == NROp::Removed)
                    removedLength += ops->at(i).text().size();
                else
                    added += ops->at(i).text();
            }
            if (piece.crlf)
                added.replace(QLatin1String("\n"), QLatin1String("\r\n"));
            // Both ends are mapped separately, because a removed line end is one unit in para but
            // may be two in the text as read: removing "x\ny" can span 4 units there, not 3.
            const qsizetype from = in.originalOffset(piece, at);
            const qsizetype to = in.originalOffset(piece, at + removedLength);
            at += removedLength;
            // The kept text has to go in before the change so that runs stay in order; setting
            // keptFrom to the end of the change then leaves the removed text out of the next
            // stretch. For a pure addition from equals to.
            keepUpTo(from);
            runs.append(Run{true, from, to, added});
            keptFrom = to;

            Change c;
            c.paragraph = piece.number;
            c.offset = from;
            c.length = to - from;
            in.lineAndColumn(from, &c.line, &c.column);
            c.removed = in.text().mid(from, to - from);
            c.added = added;
            found.append(c);
        }
    }
    // Adds the tail after the last change. With no changes this is one run over the whole text,
    // and an empty text gets no run.
    keepUpTo(in.text().size());
}

QByteArray NRCheckReport::corrected() const
{
    QString out;
    out.reserve(in.text().size());
    // Kept runs are cut from the text as read, so their CR LF line ends survive. Encoding them
    // again gives the same bytes, because fromBytes accepts well-formed UTF-8 only.
    for (const Run &r : runs)
        out += r.change ? r.added : in.text().mid(r.from, r.to - r.from);
    return (in.hasBom() ? QByteArray("\xEF\xBB\xBF") : QByteArray()) + out.toUtf8();
}

QByteArray NRCheckReport::marked(bool colour) const
{
    QString out;
    for (const Run &r : runs) {
        const QString text = in.text().mid(r.from, r.to - r.from);
        if (!r.change) {
            out += text;
            continue;
        }
        if (colour) {
            // styled returns nothing for empty text, so a pure addition or removal leaves no stray
            // codes for its missing half, as the tests for empty text do in the bracket form.
            out += styled(text, colourRemoved);
            out += styled(r.added, colourAdded);
        } else {
            if (!text.isEmpty())
                out += QLatin1String("[-") + text + QLatin1String("-]");
            if (!r.added.isEmpty())
                out += QLatin1String("{+") + r.added + QLatin1String("+}");
        }
    }
    return out.toUtf8();
}

QKDictRef NRCheckReport::json() const
{
    QKArrayRef list = QKArray::make();
    for (const Change &c : found) {
        QKDictRef d = QKDict::make();
        d->set(QStringLiteral("paragraph"), QKValue(int64_t(c.paragraph)));
        // Offset and length are UTF-16 code units in the decoded text, not bytes in the file, and
        // a byte-order mark is not counted.
        d->set(QStringLiteral("offset"), QKValue(int64_t(c.offset)));
        d->set(QStringLiteral("length"), QKValue(int64_t(c.length)));
        d->set(QStringLiteral("line"), QKValue(int64_t(c.line)));
        d->set(QStringLiteral("column"), QKValue(int64_t(c.column)));
        d->set(QStringLiteral("removed"), QKValue(c.removed));
        d->set(QStringLiteral("added"), QKValue(c.added));
        list->append(QKValue(d));
    }
    QKArrayRef skipped = QKArray::make();
    for (int n : skippedNumbers)
        skipped->append(QKValue(int64_t(n)));
    QKDictRef file = QKDict::make();
    // Uses the path, so standard input appears as "-" here, while messages and headings use name()
    // and say "standard input".
    file->set(QStringLiteral("file"), QKValue(in.path()));
    file->set(QStringLiteral("changes"), QKValue(list));
    file->set(QStringLiteral("skipped"), QKValue(skipped));
    return file;
}
