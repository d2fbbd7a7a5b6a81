#pragma once
// The list's model: the drafts the window lists, newest first, as rows it owns, with each
// row's title, dot and colour. The window hands it the store's drafts and what the dots
// follow; every change of the rows goes through the model's begin/end calls, so that the
// view keeps its selection and scroll position where the rows stayed.
//
// Main thread only.
#include "QKValue.h"

#include <QAbstractListModel>
#include <QColor>
#include <QSet>
#include <QString>

#include <vector>

class NRDraftList : public QAbstractListModel {
public:
    explicit NRDraftList(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // The records shown, in list order (the store's own records).
    const std::vector<QKDictRef> &rows() const { return records; }
    // The record of row, or null for a row out of range.
    QKDictRef at(int row) const;
    // Index of the first row whose record has this id, or -1 (also for a null id).
    int rowOf(const QString &id) const;
    // The row's title, "Untitled" for a draft without one or a row out of range; a
    // conflict copy's begins with "(conflict copy) ".
    QString titleOfRow(int row) const;
    // Whether row shows a conflict copy: a version kept aside when the draft was edited in
    // two places at once.
    bool isConflictCopy(int row) const;
    // The row's dot: 0 none (always for the shown draft), 1 a check of that draft is in
    // flight, 2 finished while not shown.
    int dotOfRow(int row) const;
    // The row's text colour when not highlighted: black, or grey for an untitled draft.
    QColor colourOfRow(int row) const;

    // The rows become after: rows that stayed at the start and the end keep their place,
    // those between are removed and inserted; every row is redrawn.
    void setRows(const QList<QKDictRef> &after);
    // What the dots follow: the shown draft (never dotted), the draft being checked (null:
    // none) and the drafts finished while not shown. Every row is redrawn (titles may have
    // changed as well).
    void setDots(const QString &shownId, const QString &checkingId, const QSet<QString> &unseen);

private:
    void redraw();

    std::vector<QKDictRef> records;
    QString shown;
    QString checking;
    QSet<QString> unseenIds;
};
