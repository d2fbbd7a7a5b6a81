#include "NRDraftList.h"

#include "NRViews.h"
#include "NRWindow.h"

#include <algorithm>

NRDraftList::NRDraftList(NRWindow *w) : QAbstractListModel(w), window(w) {}

int NRDraftList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count;
}

QVariant NRDraftList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= count)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return window->titleOfRow(index.row());
    case Qt::ToolTipRole:
        if (window->isConflictCopy(index.row()))
            return QStringLiteral("Kept when this draft was changed in two places at once. Compare it with the draft it "
                                  "was copied from and keep what you need.");
        return {};
    case NRDotRole:
        return window->dotOfRow(index.row());
    case NRColourRole:
        return window->colourOfRow(index.row());
    default:
        return {};
    }
}

void NRDraftList::follow(const QList<QKDictRef> &before, const QList<QKDictRef> &after)
{
    // Records are compared by identity: the store hands out its own records.
    const qsizetype n = std::min(before.size(), after.size());
    qsizetype pre = 0;
    while (pre < n && before[pre] == after[pre])
        ++pre;
    qsizetype suf = 0;
    while (suf < n - pre && before[before.size() - 1 - suf] == after[after.size() - 1 - suf])
        ++suf;
    const int removed = int(before.size() - pre - suf);
    const int added = int(after.size() - pre - suf);
    if (removed > 0) {
        beginRemoveRows(QModelIndex(), int(pre), int(pre) + removed - 1);
        count -= removed;
        endRemoveRows();
    }
    if (added > 0) {
        beginInsertRows(QModelIndex(), int(pre), int(pre) + added - 1);
        count += added;
        endInsertRows();
    }
    redraw();
}

void NRDraftList::redraw()
{
    if (count > 0)
        emit dataChanged(index(0), index(count - 1));
}
