#pragma once
// The kit's control factories: labels, push buttons and plain-text areas with one look.
// Frames are Qt geometry in the parent (turn bottom-left frames into it with QKFrame).
// Every control is created as a child of parent, which owns it; parent may be null.
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>

#include <functional>

enum class QKLabelLines { Wrap, TruncateTail };

// A static label showing text (empty for a null text) in the system font at fontSize points;
// no border, no background. selectable lets the user select (and copy) its text. Long text
// wraps onto further lines, or with TruncateTail stays on one line and ends in "…" where it
// would not fit (text() keeps the whole text).
QLabel *QKLabel(QWidget *parent, const QRect &frame, const QString &text, qreal fontSize, bool selectable,
                QKLabelLines lines = QKLabelLines::Wrap);

// A push button in the 13-point system font; clicking it calls action (which may be empty).
QPushButton *QKButton(QWidget *parent, const QRect &frame, const QString &title, std::function<void()> action);

// The same, calling a member function of target; nothing is called once target is gone.
template <class T>
QPushButton *QKButton(QWidget *parent, const QRect &frame, const QString &title, T *target, void (T::*action)())
{
    QPushButton *b = QKButton(parent, frame, title, std::function<void()>());
    QObject::connect(b, &QPushButton::clicked, target, [target, action] { (target->*action)(); });
    return b;
}

// A scrolling plain-text editor: pasted styled text stays plain, undo on, the system font at
// fontSize points, lines wrapped at the visible width, a vertical scroller as needed.
QTextEdit *QKTextArea(QWidget *parent, const QRect &frame, qreal fontSize);
// Makes text (a text view of the caller's, of any QTextEdit class) such a text area, at
// frame, in the system font of fontSize. Null text: nothing.
void QKSetUpTextArea(QTextEdit *text, const QRect &frame, qreal fontSize);

// The system font at the given size in points, one point being one device-independent
// pixel as in every frame (so 12 points are 12 pixels at 1x, 24 at 2x).
QFont QKSystemFont(qreal size);
