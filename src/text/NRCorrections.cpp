#include "NRCorrections.h"

// ---------------------------------------------------------------------------------------
// Counts and the corrected text

namespace {

// Counts the checkable paragraphs of text whose correction is there (or, of those short
// enough to be checked, not).
int countChecked(const QString &text, const NRFixedFor &fixedFor, bool checked)
{
    int n = 0;
    for (const NRPara &p : NRSplitParas(text)) {
        if (p.isCheckable() && fixedFor(p.text()).isNull() != checked && (checked || !p.isTooLong()))
            ++n;
    }
    return n;
}

} // namespace

int NRPendingCount(const QString &text, const NRFixedFor &fixedFor)
{
    return countChecked(text, fixedFor, false);
}

int NRCheckedCount(const QString &text, const NRFixedFor &fixedFor)
{
    return countChecked(text, fixedFor, true);
}

QString NRCorrectedText(const QString &text, const NRFixedFor &fixedFor)
{
    if (text.isNull())
        return QStringLiteral("");
    QString out;
    for (const NRPara &p : NRSplitParas(text)) {
        const QString f = p.isCheckable() ? fixedFor(p.text()) : QString();
        out += f.isNull() ? p.text() : f;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Diffs kept by paragraph

std::optional<QList<NROp>> NRCachedDiff(NRDiffCache &cache, const QString &para, const QString &fixed)
{
    // Diffs are kept by paragraph alone: one made against another correction of the
    // paragraph (a change rejected, undone, or cached anew) does not give this correction
    // back, and is made again.
    if (const auto it = cache.constFind(para); it != cache.constEnd()) {
        if (!it->has_value())
            return std::nullopt;
        QString rebuilt;
        for (const NROp &op : **it) {
            if (op.kind() != NROp::Removed)
                rebuilt += op.text();
        }
        if (rebuilt == fixed)
            return *it;
    }
    std::optional<QList<NROp>> ops;
    if (para == fixed)
        ops = QList<NROp>{NROp::op(NROp::Kept, fixed)};
    else
        ops = NRDiff(NRTokens(para), NRTokens(fixed));
    cache.insert(para, ops);
    if (cache.size() > NRDiffCacheLimit) {
        cache.clear();
        cache.insert(para, ops);
    }
    return ops;
}

// ---------------------------------------------------------------------------------------
// Single changes

qsizetype NRDocumentLength(const QString &s)
{
    qsizetype n = s.size();
    for (qsizetype i = 0; i + 1 < s.size(); ++i) {
        if (s[i] == u'\r' && s[i + 1] == u'\n') {
            --n;
            ++i;
        }
    }
    return n;
}

QList<NRChange> NRChangesOf(const QString &text, const NRFixedFor &fixedFor, const NRDiffOf &diffOf,
                            bool marks)
{
    QList<NRChange> out;
    if (trimmed(text).isEmpty())
        return out;
    const QList<NRPara> paras = NRSplitParas(text);
    QHash<QString, int> seen;
    qsizetype start = 0;
    for (int i = 0; i < paras.size(); ++i) {
        const NRPara &p = paras[i];
        const QString &t = p.text();
        const qsizetype paraStart = start;
        start += t.size();
        if (!p.isCheckable())
            continue;
        const int occurrence = seen[t]++;
        const QString fixed = fixedFor(t);
        if (fixed.isNull())
            continue;
        const std::optional<QList<NROp>> ops = diffOf(t, fixed);
        if (!ops)
            continue;
        qsizetype at = 0, fixedAt = 0, markAt = 0;
        int index = 0;
        const qsizetype n = ops->size();
        for (qsizetype k = 0; k < n;) {
            const NROp &op = ops->at(k);
            if (op.kind() == NROp::Kept) {
                at += op.text().size();
                fixedAt += op.text().size();
                // Tokens keep a CR LF together, so no pair is split between two ops and
                // the lengths of the ops add up to the paragraph's.
                markAt += NRDocumentLength(op.text());
                ++k;
                continue;
            }
            NRChange c;
            c.piece = i;
            c.paraStart = paraStart;
            c.para = t;
            c.fixed = fixed;
            c.occurrence = occurrence;
            c.index = index++;
            c.at = at;
            c.fixedAt = fixedAt;
            // Kept text between two changed ops belongs to both sides of the change, so
            // that taking or leaving it moves every word it replaces (NRKeptInsideChange).
            bool adds = false;
            for (; k < n && (ops->at(k).kind() != NROp::Kept || NRKeptInsideChange(*ops, k)); ++k) {
                const NROp &part = ops->at(k);
                if (part.kind() != NROp::Added)
                    c.removed += part.text();
                if (part.kind() != NROp::Removed)
                    c.added += part.text();
                adds = adds || part.kind() == NROp::Added;
            }
            const QString &shown = marks && !adds ? c.removed : c.added;
            c.markAt = markAt;
            c.markLength = NRDocumentLength(shown);
            markAt += c.markLength;
            at += c.removed.size();
            fixedAt += c.added.size();
            out.append(c);
        }
    }
    return out;
}

QString NRParaWithChange(const NRChange &c)
{
    QString taken = c.para;
    taken.replace(c.at, c.removed.size(), c.added);
    return taken;
}

QString NRFixedWithoutChange(const NRChange &c)
{
    QString kept = c.fixed;
    kept.replace(c.fixedAt, c.added.size(), c.removed);
    return kept;
}

bool NRReviewLeavesTheOtherChanges(const NRChange &c, const QString &para, const QString &fixed,
                                   const NRDiffOf &diffOf)
{
    // Changes compare by their words: a diff of other texts may place a space that both
    // sides share before a change rather than after it.
    using Words = std::pair<QString, QString>;
    const auto changesOf = [&diffOf](const QString &p, const QString &f) {
        QList<Words> out;
        const auto correction = [&f](const QString &) { return f; };
        for (const NRChange &each : NRChangesOf(p, correction, diffOf, false))
            out.append({each.removed.trimmed(), each.added.trimmed()});
        return out;
    };
    QList<Words> others = changesOf(c.para, c.fixed);
    const Words acted{c.removed.trimmed(), c.added.trimmed()};
    if (c.index < 0 || c.index >= others.size() || others[c.index] != acted)
        return false; // c is not one whole change of its paragraph
    others.removeAt(c.index);
    return changesOf(para, fixed) == others;
}
