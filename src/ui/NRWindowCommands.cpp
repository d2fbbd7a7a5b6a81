// Draft commands and menus. Placeholders until the commands land: each does nothing yet.
#include "NRWindow.h"

#include <QMenu>

void NRWindow::newDraft() {}
void NRWindow::deleteDraft() {}
void NRWindow::deleteRow(const QString &) {}
void NRWindow::deleteDraftWithId(const QString &) {}
void NRWindow::copyChecked() {}
void NRWindow::copyRowText(const QString &) {}
void NRWindow::copyRowChecked(const QString &) {}
void NRWindow::copyString(const QString &) {}
void NRWindow::clear() {}
void NRWindow::accept() {}
void NRWindow::putText(const QString &) {}

void NRWindow::showOptions()
{
    if (showPreferencesHook)
        showPreferencesHook();
}

QMenu *NRWindow::menuForRow(int)
{
    return nullptr;
}

bool NRWindow::validateMenuItem(const QString &) const
{
    return true;
}
