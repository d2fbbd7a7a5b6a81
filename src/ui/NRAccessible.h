#pragma once
// What a screen reader hears of the main window and the preferences: every control's name
// and what it is for, and the checked pane's marks in words. The names live here, in one
// table for each window, so they stay consistent and follow the controls wherever the
// windows build them.
#include <QList>
#include <QString>

#include <functional>

class QObject;
class QWidget;

// The main window's controls; any may be null (it is then skipped).
struct NRWindowControls {
    QWidget *drafts = nullptr;      // the list of drafts
    QWidget *newDraft = nullptr;    // "New Draft"
    QWidget *source = nullptr;      // the draft being written
    QWidget *checked = nullptr;     // the checked text with its marks
    QWidget *clear = nullptr;       // "Clear"
    QWidget *copy = nullptr;        // "Copy"
    QWidget *accept = nullptr;      // "Accept"
    QWidget *status = nullptr;      // the status text (its name is the text it shows)
    QWidget *sync = nullptr;        // where the drafts are kept (its name is the text)
    QWidget *model = nullptr;       // the model button (its name is the model it shows)
};

// The preferences' controls; any may be null.
struct NRPrefsControls {
    QWidget *ollama = nullptr, *key = nullptr, *model = nullptr, *list = nullptr,
            *effort = nullptr, *checkModel = nullptr, *modelResult = nullptr;
    QWidget *ixo = nullptr, *token = nullptr, *checkDesk = nullptr, *deskResult = nullptr;
    QWidget *prompt = nullptr, *marks = nullptr;
};

// Gives each control its accessible name and description (the preferences tie their fields
// to their labels as buddies as well), and lets keyboard focus reach the controls that would
// otherwise only take a click, and leave the text panes with Ctrl+Tab.
void NRNameWindowControls(const NRWindowControls &controls);
void NRNamePrefsControls(const NRPrefsControls &controls);

// Whether a screen reader listens (an assistive technology is connected to the program), so
// that words only it needs are worth working out; or a test asked to act as if one did.
bool NRScreenReaderListens();
void NRActAsIfScreenReaderListens(bool listens);
// Calls then each time a screen reader starts listening, while owner lives (a reader may
// connect after the window was drawn). Nothing for a null owner or an empty then.
void NRWhenScreenReaderListens(QObject *owner, std::function<void()> then);

// One change of a checked paragraph: the words the correction drops and those it puts there.
struct NRSpokenChange {
    QString removed;
    QString added;
};

// A change in words: "replaced “X” with “Y”", "removed “X”" or "added “Y”"; empty when both
// sides are empty.
QString NRSpeakChange(const NRSpokenChange &change);

// The checked pane's description: how many changes it shows and each in words, then how many
// paragraphs still wait for a check and whether one is being checked now. "No changes" when
// there is nothing to tell.
QString NRDescribeCheckedText(const QList<NRSpokenChange> &changes, int pending, bool checking);

// The list's row as spoken: the title, then what its dot shows (1: being checked, 2: checked
// while another draft was shown, not seen yet; anything else: nothing).
QString NRSpeakDraftRow(const QString &title, int dot);
