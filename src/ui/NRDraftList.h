#pragma once
// The list's model: one row per record of the window's rows, answering each row's title,
// dot and colour from the window. The window tells it how its rows changed; every change
// goes through the model's begin/end calls so that the view keeps its selection and
// scroll position where the rows stayed.
#include "QKValue.h"

#include <QAbstractListModel>

class NRWindow;

class NRDraftList : public QAbstractListModel {
public:
    explicit NRDraftList(NRWindow *window);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // The window's rows go from before to after: rows that stayed at the start and end keep
    // their place, the rows between are removed and inserted, every row is redrawn.
    void follow(const QList<QKDictRef> &before, const QList<QKDictRef> &after);
    // Every row is redrawn (titles, dots and colours may have changed).
    void redraw();

private:
    NRWindow *window;
    int count = 0;
};
