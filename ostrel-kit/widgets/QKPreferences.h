#pragma once
// The kit's preferences window: a toolbar with one selectable item per pane above the pane
// now shown. Picking an item swaps the pane and gives the window the pane's height, keeping
// its top edge where it is. The last pane and the window's top-left corner are remembered in
// the user defaults under "<name> pane" and "<name> at" (the corner as "{x, y}"). Editing
// ends before a pane is swapped or the window closes, and a delegate hears about both.
//
// Also the layout functions that give every pane the same grid. Their y values count up from
// the bottom edge of the pane, as the panes are written down; they go through QKFrame.
//
// Main thread only.
#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QAbstractButton;
class QAction;
class QActionGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolBar;
class QKPreferences;

// What the owner of a preferences window may hear. Every call is optional: the defaults do
// nothing.
class QKPreferencesDelegate {
public:
    virtual ~QKPreferencesDelegate() = default;
    // Before a pane swap, after editing has ended; ident is the pane about to be shown.
    virtual void preferencesWillShowPane(QKPreferences *prefs, const QString &ident) {}
    // After a pane swap is complete; ident is the pane now shown.
    virtual void preferencesDidShowPane(QKPreferences *prefs, const QString &ident) {}
    // When the window is about to close, after editing has ended.
    virtual void preferencesWillClose(QKPreferences *prefs) {}
};

class QKPreferences {
public:
    // A hidden window titled "Preferences" with an empty toolbar named "<name> tabs".
    explicit QKPreferences(const QString &name);
    // Forgets the delegate and deletes the window with its panes.
    ~QKPreferences();
    QKPreferences(const QKPreferences &) = delete;
    QKPreferences &operator=(const QKPreferences &) = delete;

    // Appends pane (taking it over) and its toolbar item, labelled label, with the picture
    // QKPrefsPicture(kind); an empty kind gives an item without a picture. Add every pane
    // before the first show.
    void addPane(QWidget *pane, const QString &identifier, const QString &label, const QString &kind);

    QMainWindow *window() const;
    // Not owned; null for none. The delegate must outlive the window or be unset first.
    void setDelegate(QKPreferencesDelegate *d) { delegate = d; }
    // The identifier of the shown pane, or a null QString before any pane was shown.
    QString shown() const;

    // Shows the window and brings it to the front. The first time, when no pane was shown
    // yet, the remembered pane (the first one when none is remembered or it is gone) and the
    // remembered corner (centred on the screen when none) are applied.
    void show();
    // Swaps in the pane with that identifier. Unknown or already shown: nothing at all.
    void showPane(const QString &identifier);

    // The toolbar's items, in pane order (all three lists the toolbar knows are these).
    QStringList identifiers() const { return idents; }
    // The toolbar item of a pane, or null for an unknown identifier.
    QAction *toolbarItem(const QString &identifier) const;

    // Ends editing in the window: the focused control gives up the focus, so that a field
    // being edited reports its value (with QKTakes) before anything else happens.
    void endEditing();

private:
    class Window;
    friend class Window;

    void pickPane(QAction *item);
    void windowWillClose();
    void windowDidMove();
    QString defaultsKey(const char *suffix) const;

    Window *win = nullptr;
    QToolBar *toolbar = nullptr;
    QActionGroup *group = nullptr;
    QStringList idents;
    QStringList labels;
    std::vector<QWidget *> views;
    QStringList kinds;
    QWidget *shownView = nullptr;
    QString name;
    QKPreferencesDelegate *delegate = nullptr;
};

// A new pane 500 wide and height high; it stays pinned to the window's top edge.
QWidget *QKPrefsPane(int height);
// The right-aligned 13-point label of a row whose control sits at y: (12, y + 2, 116, 17).
QLabel *QKPrefsLabel(QWidget *pane, int y, const QString &text);
// A text field at (136, y, 344, 22); a password field (never shown in clear) when secure;
// the placeholder shown while it is empty when given (null: none).
QLineEdit *QKPrefsField(QWidget *pane, int y, const QString &placeholder, bool secure);
// A grey 11-point explanatory label at (138, y, 342, lines × 14 + 2).
QLabel *QKPrefsHint(QWidget *pane, int y, int lines, const QString &text);
// The picture "prefs-<kind>.png" of the application's resources, with its "@2x" partner
// when there is one, so it is sharp on both kinds of screen; a null QIcon when missing.
QIcon QKPrefsPicture(const QString &kind);
// Makes control call action when the user is done with it: a text field (or an editable
// combo box) on Return, on Tab, on a click elsewhere and when editing is ended for it; a
// combo box also when an item is picked; a button when clicked. Other widgets, or a null
// control: nothing. The connection lasts as long as the control.
void QKTakes(QWidget *control, std::function<void()> action);
