#include "NRDraftList.h"

#include "NRAccessible.h"
#include "NRStore.h"
#include "NRText.h"
#include "NRViews.h"

NRDraftList::NRDraftList(QObject *parent) : QAbstractListModel(parent) {}

int NRDraftList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(records.size());
}

QVariant NRDraftList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return titleOfRow(index.row());
    case Qt::AccessibleTextRole:
        return NRSpeakDraftRow(titleOfRow(index.row()), dotOfRow(index.row()));
    case Qt::ToolTipRole:
        if (isConflictCopy(index.row()))
            return QStringLiteral("Kept when this draft was changed in two places at once. Compare it with the draft it "
                                  "was copied from and keep what you need.");
        return {};
    case NRDotRole:
        return dotOfRow(index.row());
    case NRColourRole:
        return colourOfRow(index.row());
    default:
        return {};
    }
}

QKDictRef NRDraftList::at(int row) const
{
    return row >= 0 && row < rowCount() ? records[size_t(row)] : nullptr;
}

int NRDraftList::rowOf(const QString &id) const
{
    if (id.isNull())
        return -1;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i] && records[i]->qkString(QStringLiteral("id")) == id)
            return int(i);
    }
    return -1;
}

QString NRDraftList::titleOfRow(int row) const
{
    const QKDictRef d = at(row);
    if (!d)
        return QStringLiteral("Untitled");
    const QString t = NRDraftTitle(d);
    const QString title = t.isNull() ? QStringLiteral("Untitled") : t;
    // A version the sync kept aside when two computers edited the draft at once: the
    // writer merges it by hand, so it must not pass for an ordinary draft.
    if (isConflictCopy(row))
        return QStringLiteral("(conflict copy) ") + title;
    return title;
}

bool NRDraftList::isConflictCopy(int row) const
{
    const QKDictRef d = at(row);
    return d && !d->qkString(QStringLiteral("conflictOf")).isEmpty();
}

int NRDraftList::dotOfRow(int row) const
{
    const QKDictRef d = at(row);
    const QString id = d ? d->qkString(QStringLiteral("id")) : QString();
    if (id.isNull() || id == shown)
        return 0;
    if (!checking.isNull() && checking == id)
        return 1;
    if (unseenIds.contains(id))
        return 2;
    return 0;
}

QColor NRDraftList::colourOfRow(int row) const
{
    const QKDictRef d = at(row);
    const bool titled = d && !NRDraftTitle(d).isNull();
    return titled ? QColor(Qt::black) : grey(0.47);
}

void NRDraftList::setRows(const QList<QKDictRef> &after)
{
    // Records are compared by identity: the store hands out its own records.
    const NRCommonEnds ends = NRCommonEndsOf(records, after);
    const int removed = int(qsizetype(records.size()) - ends.prefix - ends.suffix);
    const int added = int(after.size() - ends.prefix - ends.suffix);
    const int at = int(ends.prefix);
    if (removed > 0) {
        beginRemoveRows(QModelIndex(), at, at + removed - 1);
        records.erase(records.begin() + at, records.begin() + at + removed);
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows(QModelIndex(), at, at + added - 1);
        records.insert(records.begin() + at, after.begin() + at, after.begin() + at + added);
        endInsertRows();
    }
    redraw();
}

void NRDraftList::setDots(const QString &shownId, const QString &checkingId, const QSet<QString> &unseen)
{
    shown = shownId;
    checking = checkingId;
    unseenIds = unseen;
    redraw();
}

void NRDraftList::redraw()
{
    if (!records.empty())
        emit dataChanged(index(0), index(rowCount() - 1));
}
