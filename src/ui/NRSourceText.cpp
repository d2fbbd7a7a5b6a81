#include "NRSourceText.h"

#include "NRText.h"

#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>

namespace {

constexpr char16_t ParaSep = 0x2029;
constexpr int piecesKept = 16;

// Units the document turns into a block break (a CR LF pair is one unit).
bool isBreakUnit(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\r' || u == ParaSep || u == 0xFDD0 || u == 0xFDD1;
}

} // namespace

NRSourceText::NRSourceText(QTextEdit *e) : QObject(e), edit(e)
{
    QTextDocument *doc = edit->document();
    exact = doc->toRawText();
    connect(doc, &QTextDocument::contentsChange, this, &NRSourceText::contentsChange);
    edit->installEventFilter(this);
    connect(doc, &QTextDocument::contentsChanged, this, [this] {
        if (userEdit) {
            userEdit = false;
            emit edited();
        }
    });
}

QString NRSourceText::displayOf(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n') {
            out.append(QChar(ParaSep));
            ++i;
        } else if (isBreakUnit(c)) {
            out.append(QChar(ParaSep));
        } else {
            out.append(c);
        }
    }
    return out;
}

NRSourceText::Edit NRSourceText::takeEdit()
{
    Edit e;
    if (editKnown) {
        e.at = edits ? keptFront : 0;
        e.removed = edits ? editBase - keptFront - keptBack : 0;
        e.added = edits ? exact.size() - keptFront - keptBack : 0;
        if (e.removed < 0 || e.added < 0)
            e = Edit();
    }
    editKnown = true;
    edits = false;
    editBase = exact.size();
    return e;
}

void NRSourceText::rescan()
{
    pairs.clear();
    const qsizetype n = exact.size();
    const QChar *d = exact.constData();
    for (qsizetype i = 0; i + 1 < n; ++i) {
        if (d[i] == u'\r' && d[i + 1] == u'\n') {
            pairs.push_back(i);
            ++i;
        }
    }
}

qsizetype NRSourceText::documentPosition(qsizetype index) const
{
    index = std::clamp<qsizetype>(index, 0, exact.size());
    // Pairs that end at or before index each count one position less.
    auto it = std::upper_bound(pairs.begin(), pairs.end(), index - 2);
    qsizetype before = it - pairs.begin();
    if (it != pairs.end() && *it == index - 1) // inside a pair: its start
        return index - 1 - before;
    return index - before;
}

qsizetype NRSourceText::exactIndex(qsizetype position) const
{
    position = std::clamp<qsizetype>(position, 0, displaySize());
    // Pair k stands at document position pairs[k] - k, ascending.
    qsizetype lo = 0, hi = qsizetype(pairs.size());
    while (lo < hi) {
        const qsizetype mid = (lo + hi) / 2;
        if (pairs[size_t(mid)] - mid < position)
            lo = mid + 1;
        else
            hi = mid;
    }
    return position + lo;
}

QString NRSourceText::breakFor(qsizetype exactPos) const
{
    for (qsizetype i = std::min(exactPos, exact.size()) - 1; i >= 0; --i) {
        const QChar c = exact[i];
        if (c == u'\n')
            return (i > 0 && exact[i - 1] == u'\r') ? QStringLiteral("\r\n") : QStringLiteral("\n");
        if (c == u'\r')
            return QStringLiteral("\r");
        if (isBreakUnit(c))
            break;
    }
    return QStringLiteral("\n");
}

void NRSourceText::remember(qsizetype from, const QString &shown, const QString &text)
{
    if (!shown.contains(QChar(ParaSep)))
        return;
    removedPieces.append({from, shown, text});
    while (removedPieces.size() > piecesKept)
        removedPieces.removeFirst();
}

void NRSourceText::contentsChange(int from, int removed, int added)
{
    if (own)
        return;
    // Only the stretch Qt reports is read from the document: a keystroke costs what it
    // changed, not the draft.
    QTextDocument *doc = edit->document();
    const qsizetype nowSize = doc->characterCount() - 1;
    const qsizetype shownSize = displaySize();
    qsizetype f = from, r = removed, a = added;
    QString addedShown;
    if (f < 0 || r < 0 || a < 0 || f + r > shownSize || f + a > nowSize || nowSize != shownSize - r + a) {
        // The reported range does not fit (Qt widens it at times): compare whole texts.
        const QString was = displayOf(exact);
        const QString now = doc->toRawText();
        const NRCommonEnds ends = NRCommonEndsOf(QStringView(was), QStringView(now));
        f = ends.prefix;
        r = was.size() - f - ends.suffix;
        a = now.size() - f - ends.suffix;
        addedShown = now.mid(f, a);
    } else {
        // A change can be reported wider than it is (formats, merged edits): keep what
        // stayed the same on both ends, so those characters keep their exact form.
        const QString seg = documentText(f, f + a);
        const NRCommonEnds ends = NRCommonEndsOf(QStringView(displayed(f, f + r)), QStringView(seg));
        f += ends.prefix;
        r -= ends.prefix + ends.suffix;
        a -= ends.prefix + ends.suffix;
        addedShown = seg.mid(ends.prefix, a);
    }
    if (r == 0 && a == 0)
        return;
    const qsizetype exStart = exactIndex(f);
    const qsizetype exEnd = exactIndex(f + r);
    const QString removedShown = displayed(f, f + r);
    const QString removedExact = exact.mid(exStart, exEnd - exStart);

    QString addedExact;
    bool known = false;
    for (qsizetype k = removedPieces.size() - 1; k >= 0; --k) {
        const Piece &piece = removedPieces[k];
        if (piece.from == f && piece.shown == addedShown) {
            addedExact = piece.text;
            known = true;
            break;
        }
    }
    if (!known) {
        addedExact.reserve(addedShown.size());
        QString brk;
        for (QChar c : addedShown) {
            if (c == QChar(ParaSep)) {
                if (brk.isNull())
                    brk = breakFor(exStart);
                addedExact += brk;
            } else {
                addedExact += c;
            }
        }
    }
    if (removedExact != QString(removedShown).replace(QChar(ParaSep), u'\n'))
        remember(f, removedShown, removedExact);

    const qsizetype back = exact.size() - exEnd;
    keptFront = edits ? std::min(keptFront, exStart) : exStart;
    keptBack = edits ? std::min(keptBack, back) : back;
    edits = true;
    if (exact.isDetached()) {
        exact.replace(exStart, exEnd - exStart, addedExact);
    } else {
        // The store holds the text too: one copy of it, where replacing would copy it and
        // then move its tail.
        QString next;
        next.reserve(exact.size() - (exEnd - exStart) + addedExact.size());
        next.append(QStringView(exact).left(exStart)).append(addedExact).append(QStringView(exact).sliced(exEnd));
        exact = std::move(next);
    }
    repair(exStart, exEnd, addedExact.size());
    userEdit = true;

    // A CR and a LF that now meet make one break where the document shows two: the
    // document follows the text.
    const qsizetype joins[2] = {exStart, exStart + addedExact.size()};
    for (int k = 0; k < (addedExact.isEmpty() ? 1 : 2); ++k) {
        const qsizetype j = joins[k];
        if (j > 0 && j < exact.size() && exact[j - 1] == u'\r' && exact[j] == u'\n') {
            const qsizetype pos = documentPosition(j - 1);
            QTextCursor c(doc);
            own = true;
            c.setPosition(int(pos + 1));
            c.setPosition(int(pos + 2), QTextCursor::KeepAnchor);
            c.removeSelectedText();
            own = false;
        }
    }
}

qsizetype NRSourceText::displaySize() const
{
    return exact.size() - qsizetype(pairs.size());
}

QString NRSourceText::displayed(qsizetype from, qsizetype to) const
{
    const qsizetype a = exactIndex(from), b = exactIndex(to);
    return displayOf(exact.mid(a, b - a));
}

QString NRSourceText::documentText(qsizetype from, qsizetype to) const
{
    if (to <= from)
        return QString();
    QTextCursor c(edit->document());
    c.setPosition(int(from));
    c.setPosition(int(to), QTextCursor::KeepAnchor);
    return c.selectedText();
}

void NRSourceText::repair(qsizetype start, qsizetype end, qsizetype added)
{
    // Units [start, end) of the text became added units. The pairs before stay, those
    // after move; the pairs around the seam are looked for anew.
    const qsizetype from = std::max<qsizetype>(start - 1, 0);
    const auto lo = std::lower_bound(pairs.begin(), pairs.end(), from);
    const auto hi = std::lower_bound(lo, pairs.end(), end);
    const qsizetype delta = added - (end - start);
    for (auto it = hi; it != pairs.end(); ++it)
        *it += delta;
    std::vector<qsizetype> found;
    const qsizetype stop = std::min(start + added + 1, exact.size());
    const QChar *d = exact.constData();
    qsizetype i = from;
    // A pair that began before from ends at from: skip its LF.
    if (lo != pairs.begin() && *(lo - 1) + 1 == from)
        ++i;
    for (; i + 1 < exact.size() && i < stop; ++i) {
        if (d[i] == u'\r' && d[i + 1] == u'\n') {
            found.push_back(i);
            ++i;
        }
    }
    // A pair found at the end of the stretch may already stand, moved, after it.
    auto next = pairs.erase(lo, hi);
    while (!found.empty() && next != pairs.end() && *next <= found.back())
        next = pairs.erase(next);
    pairs.insert(next, found.begin(), found.end());
}

bool NRSourceText::eventFilter(QObject *watched, QEvent *event)
{
    // Return on an empty line whose block has a format (our fixed line height) only resets
    // that format in Qt's editor instead of starting a new line: insert the break ourselves.
    if (watched == edit && event->type() == QEvent::KeyPress && !edit->isReadOnly()) {
        auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
            QTextCursor c = edit->textCursor();
            c.insertBlock();
            edit->setTextCursor(c);
            edit->ensureCursorVisible();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void NRSourceText::setText(const QString &text, bool clearUndo)
{
    QTextDocument *doc = edit->document();
    own = true;
    QTextCursor c(doc);
    c.select(QTextCursor::Document);
    c.insertText(text);
    own = false;
    exact = text;
    editKnown = false;
    rescan();
    removedPieces.clear();
    if (clearUndo)
        doc->clearUndoRedoStacks();
    QTextCursor end(doc);
    end.movePosition(QTextCursor::End);
    edit->setTextCursor(end);
}

void NRSourceText::widen(qsizetype &pos, qsizetype len, qsizetype &end, QString &with) const
{
    pos = std::clamp<qsizetype>(pos, 0, exact.size());
    len = std::clamp<qsizetype>(len, 0, exact.size() - pos);
    end = pos + len;
    // Over a lone CR before or a LF after, so that no CR LF is split or made across the
    // edges.
    if (pos > 0 && exact[pos - 1] == u'\r') {
        --pos;
        with.prepend(u'\r');
    }
    if (end < exact.size() && exact[end] == u'\n') {
        with.append(u'\n');
        ++end;
    }
}

void NRSourceText::replace(qsizetype pos, qsizetype len, const QString &with)
{
    qsizetype end = 0;
    QString w = with;
    widen(pos, len, end, w);
    const qsizetype dp0 = documentPosition(pos);
    const qsizetype dp1 = documentPosition(end);
    own = true;
    QTextCursor c(edit->document());
    c.setPosition(int(dp0));
    c.setPosition(int(dp1), QTextCursor::KeepAnchor);
    c.insertText(w);
    own = false;
    exact.replace(pos, end - pos, w);
    editKnown = false;
    rescan();
}

bool NRSourceText::putText(const QString &text) { return putExact(text, false); }

bool NRSourceText::putText(qsizetype pos, qsizetype len, const QString &with)
{
    if (edit->isReadOnly())
        return false;
    qsizetype end = 0;
    QString w = with;
    widen(pos, len, end, w);
    QString next = exact;
    next.replace(pos, end - pos, w);
    return putExact(next, true);
}

bool NRSourceText::putExact(const QString &next, bool onlyDifference)
{
    if (edit->isReadOnly())
        return false;
    const QString oldExact = exact;
    const QString oldDisplay = displayOf(exact);
    const QString newDisplay = displayOf(next);
    // Undo and redo replay this change as plain document edits: remember both sides as
    // they will be seen then, so that either way the exact characters come back.
    const NRCommonEnds ends = NRCommonEndsOf(QStringView(oldDisplay), QStringView(newDisplay));
    const qsizetype p = ends.prefix, s = ends.suffix;
    {
        const qsizetype a0 = exactIndex(p), a1 = exactIndex(oldDisplay.size() - s);
        remember(p, oldDisplay.mid(p, oldDisplay.size() - p - s), oldExact.mid(a0, a1 - a0));
    }
    QTextCursor c(edit->document());
    own = true;
    if (!onlyDifference) {
        c.select(QTextCursor::Document);
        c.insertText(next);
    } else if (p + s < oldDisplay.size() || p + s < newDisplay.size()) {
        c.setPosition(int(p));
        c.setPosition(int(oldDisplay.size() - s), QTextCursor::KeepAnchor);
        c.insertText(newDisplay.mid(p, newDisplay.size() - p - s));
    }
    own = false;
    exact = next;
    editKnown = false;
    rescan();
    {
        const qsizetype b0 = exactIndex(p), b1 = exactIndex(displaySize() - s);
        remember(p, displayed(p, displaySize() - s), exact.mid(b0, b1 - b0));
    }
    emit edited();
    return true;
}

void NRSourceText::applyFormats(const QTextCharFormat &chars, const QTextBlockFormat &block)
{
    own = true;
    QTextCursor c(edit->document());
    c.select(QTextCursor::Document);
    c.setCharFormat(chars);
    c.setBlockFormat(block);
    own = false;
    edit->setCurrentCharFormat(chars);
}
