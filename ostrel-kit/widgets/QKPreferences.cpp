#include "QKPreferences.h"

#include "Defaults.h"
#include "QKControls.h"
#include "QKFiles.h"
#include "QKUtil.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QToolBar>

namespace {

const int paneWidth = 500;
const int firstContentHeight = 200;
const int toolbarIconSide = 32;

// The corner as the text writes points: "{x, y}".
QString pointText(const QPoint &p) { return QStringLiteral("{%1, %2}").arg(p.x()).arg(p.y()); }

// Reads "{x, y}" (spaces optional, numbers possibly with a fraction); false for anything else.
bool pointFromText(const QString &text, QPoint *p)
{
    static const QRegularExpression form(QStringLiteral(
        R"(^\s*\{\s*(-?\d+(?:\.\d*)?)\s*,\s*(-?\d+(?:\.\d*)?)\s*\}\s*$)"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return false;
    *p = QPoint(qRound(m.captured(1).toDouble()), qRound(m.captured(2).toDouble()));
    return true;
}

// Whether a window whose top-left corner is at p would show its title bar on some screen;
// a corner remembered from a screen that is gone would put the window out of reach.
bool onSomeScreen(const QPoint &p)
{
    for (QScreen *s : QGuiApplication::screens()) {
        if (s->availableGeometry().adjusted(-8, 0, 0, -24).contains(p))
            return true;
    }
    return false;
}

// The hints' grey: white level 0.33 on a light window; on a dark one the same distance from
// the text colour, or the hints would vanish into the background.
QColor hintColour(const QPalette &palette)
{
    const bool dark = palette.color(QPalette::Window).lightnessF() < 0.5;
    const qreal w = dark ? 0.67 : 0.33;
    return QColor::fromRgbF(float(w), float(w), float(w), 1.0f);
}

} // namespace

// The panel itself: it tells its owner when it moves and before it closes.
class QKPreferences::Window : public QMainWindow {
public:
    explicit Window(QKPreferences *prefs) : owner(prefs) {}
    QKPreferences *owner;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (owner)
            owner->windowWillClose();
        // Only hidden: the window and its panes stay for the next show.
        event->accept();
    }
    void moveEvent(QMoveEvent *event) override
    {
        QMainWindow::moveEvent(event);
        if (owner && isVisible())
            owner->windowDidMove();
    }
    // The toolbar is fixed: no menu to hide it.
    QMenu *createPopupMenu() override { return nullptr; }
};

QKPreferences::QKPreferences(const QString &frameName) : name(frameName)
{
    win = new Window(this);
    win->setWindowTitle(QStringLiteral("Preferences"));
    win->setAttribute(Qt::WA_DeleteOnClose, false);
    // A utility window of its own: closable and minimisable, never resized by hand.
    win->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                        | Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);

    toolbar = new QToolBar(win);
    toolbar->setObjectName(name + QStringLiteral(" tabs"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar->setIconSize(QSize(toolbarIconSide, toolbarIconSide));
    toolbar->toggleViewAction()->setVisible(false);
    win->addToolBar(Qt::TopToolBarArea, toolbar);
    group = new QActionGroup(toolbar);
    group->setExclusive(true);

    auto *content = new QWidget(win);
    content->setFixedSize(paneWidth, firstContentHeight);
    win->setCentralWidget(content);
    win->setFixedSize(paneWidth, toolbar->sizeHint().height() + firstContentHeight);
    win->setGeometry(QRect(QPoint(200, 160), win->size()));

    auto *close = new QShortcut(QKeySequence::Close, win);
    QObject::connect(close, &QShortcut::activated, win, &QWidget::close);
    // Escape closes it as it closes a dialog.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), win);
    QObject::connect(escape, &QShortcut::activated, win, &QWidget::close);
}

QKPreferences::~QKPreferences()
{
    delegate = nullptr;
    win->owner = nullptr;
    delete win;
}

void QKPreferences::addPane(QWidget *pane, const QString &identifier, const QString &label,
                            const QString &kind)
{
    if (!pane)
        return;
    idents.append(identifier);
    labels.append(label);
    views.push_back(pane);
    kinds.append(kind.isNull() ? QString(QLatin1String("")) : kind);
    pane->hide();
    pane->setParent(win->centralWidget());

    auto *item = new QAction(label, group);
    item->setObjectName(identifier);
    item->setCheckable(true);
    item->setIconText(label);
    item->setToolTip(label);
    if (!kinds.last().isEmpty())
        item->setIcon(QKPrefsPicture(kinds.last()));
    QObject::connect(item, &QAction::triggered, win, [this, item] { pickPane(item); });
    toolbar->addAction(item);
    // Tool bar buttons take no focus by default: the panes must be reachable by keyboard.
    if (QWidget *button = toolbar->widgetForAction(item))
        button->setFocusPolicy(Qt::TabFocus);
    toolbar->setFixedHeight(toolbar->sizeHint().height());
}

QMainWindow *QKPreferences::window() const { return win; }

QString QKPreferences::shown() const
{
    for (size_t i = 0; i < views.size(); ++i) {
        if (views[i] == shownView)
            return idents[qsizetype(i)];
    }
    return QString();
}

QAction *QKPreferences::toolbarItem(const QString &identifier) const
{
    const qsizetype i = idents.indexOf(identifier);
    return i < 0 ? nullptr : group->actions().value(i);
}

QString QKPreferences::defaultsKey(const char *suffix) const
{
    return name + QLatin1String(suffix);
}

void QKPreferences::show()
{
    if (!shownView && !idents.isEmpty()) {
        QString ident = Defaults::string(defaultsKey(" pane"));
        if (!idents.contains(ident))
            ident = idents.first();
        showPane(ident);
        QPoint corner;
        if (pointFromText(Defaults::string(defaultsKey(" at")), &corner) && onSomeScreen(corner)) {
            win->move(corner);
        } else if (QScreen *screen = QGuiApplication::primaryScreen()) {
            QRect r(QPoint(0, 0), win->size());
            r.moveCenter(screen->availableGeometry().center());
            win->move(r.topLeft());
        }
    }
    win->show();
    win->raise();
    win->activateWindow();
}

void QKPreferences::showPane(const QString &identifier)
{
    const qsizetype i = idents.indexOf(identifier);
    if (i < 0)
        return;
    QWidget *view = views[size_t(i)];
    if (view == shownView)
        return;

    endEditing();
    if (delegate)
        delegate->preferencesWillShowPane(this, identifier);

    if (shownView)
        shownView->hide();
    shownView = nullptr;

    // Qt keeps a window's top-left corner when it changes size, so the top edge and the
    // title bar stay where they are while the bottom edge follows the pane.
    QWidget *content = win->centralWidget();
    const int height = view->height();
    content->setFixedSize(paneWidth, height);
    win->setFixedSize(paneWidth, toolbar->height() + height);

    view->move(0, 0);
    view->show();
    shownView = view;

    win->setWindowTitle(labels[i]);
    if (QAction *item = toolbarItem(identifier))
        item->setChecked(true);
    Defaults::setString(defaultsKey(" pane"), identifier);

    if (delegate)
        delegate->preferencesDidShowPane(this, identifier);
}

void QKPreferences::pickPane(QAction *item)
{
    showPane(item->objectName());
}

void QKPreferences::endEditing()
{
    QWidget *focused = win->focusWidget();
    if (!focused)
        return;
    if (win->isActiveWindow()) {
        // Taking the focus to the window sends the control its focus-out, and a field
        // reports its value on that.
        win->setFocus(Qt::OtherFocusReason);
        return;
    }
    // A window in the background gets no focus events from Qt; the control is told itself.
    QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
    QCoreApplication::sendEvent(focused, &out);
    focused->clearFocus();
}

void QKPreferences::windowWillClose()
{
    endEditing();
    if (delegate)
        delegate->preferencesWillClose(this);
}

void QKPreferences::windowDidMove()
{
    Defaults::setString(defaultsKey(" at"), pointText(win->pos()));
}

// ---- Layout functions ---------------------------------------------------------------------

QWidget *QKPrefsPane(int height)
{
    auto *pane = new QWidget();
    pane->setFixedSize(paneWidth, height);
    return pane;
}

QLabel *QKPrefsLabel(QWidget *pane, int y, const QString &text)
{
    QLabel *label = QKLabel(pane, QKFrame(pane->height(), 12, y + 2, 116, 17), text, 13, false);
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    return label;
}

QLineEdit *QKPrefsField(QWidget *pane, int y, const QString &placeholder, bool secure)
{
    auto *field = new QLineEdit(pane);
    field->setGeometry(QKFrame(pane->height(), 136, y, 344, 22));
    if (secure) {
        field->setEchoMode(QLineEdit::Password);
        field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText
                                   | Qt::ImhNoAutoUppercase);
    }
    if (!placeholder.isNull())
        field->setPlaceholderText(placeholder);
    return field;
}

QLabel *QKPrefsHint(QWidget *pane, int y, int lines, const QString &text)
{
    QLabel *hint = QKLabel(pane, QKFrame(pane->height(), 138, y, 342, lines * 14 + 2), text, 11, false);
    QPalette p = hint->palette();
    p.setColor(QPalette::WindowText, hintColour(QApplication::palette()));
    hint->setPalette(p);
    return hint;
}

QIcon QKPrefsPicture(const QString &kind)
{
    const QString one = qkResourcePath(QStringLiteral("prefs-") + kind, QStringLiteral("png"));
    if (one.isEmpty())
        return QIcon();
    QIcon icon;
    icon.addFile(one);
    const QString two = qkResourcePath(QStringLiteral("prefs-") + kind + QStringLiteral("@2x"),
                                       QStringLiteral("png"));
    if (!two.isEmpty())
        icon.addFile(two);
    return icon;
}

void QKTakes(QWidget *control, std::function<void()> action)
{
    if (!control || !action)
        return;
    if (auto *field = qobject_cast<QLineEdit *>(control)) {
        QObject::connect(field, &QLineEdit::editingFinished, field, action);
    } else if (auto *combo = qobject_cast<QComboBox *>(control)) {
        QObject::connect(combo, &QComboBox::activated, combo, [action](int) { action(); });
        if (QLineEdit *edit = combo->lineEdit())
            QObject::connect(edit, &QLineEdit::editingFinished, combo, action);
    } else if (auto *button = qobject_cast<QAbstractButton *>(control)) {
        QObject::connect(button, &QAbstractButton::clicked, button, [action] { action(); });
    }
}
