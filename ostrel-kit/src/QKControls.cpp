#include "QKControls.h"

#include <QApplication>
#include <QFontDatabase>

#include <algorithm>
#include <cmath>

QFont QKSystemFont(qreal size)
{
    // Layout sizes count one point as one device-independent pixel; a font "point" at the
    // desktop's 96 dpi would draw a third larger than the frames it was sized for.
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setPixelSize(std::max(1, int(std::lround(size))));
    return f;
}

QLabel *QKLabel(QWidget *parent, const QRect &frame, const QString &text, qreal fontSize, bool selectable)
{
    auto *label = new QLabel(text.isNull() ? QString(QLatin1String("")) : text, parent);
    label->setGeometry(frame);
    label->setFont(QKSystemFont(fontSize));
    label->setFrameShape(QFrame::NoFrame);
    label->setAutoFillBackground(false);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                              : Qt::NoTextInteraction);
    return label;
}

QPushButton *QKButton(QWidget *parent, const QRect &frame, const QString &title, std::function<void()> action)
{
    auto *button = new QPushButton(title, parent);
    button->setGeometry(frame);
    button->setFont(QKSystemFont(13));
    button->setAutoDefault(false);
    if (action)
        QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

QTextEdit *QKTextArea(QWidget *parent, const QRect &frame, qreal fontSize)
{
    auto *text = new QTextEdit(parent);
    text->setGeometry(frame);
    text->setFrameShape(QFrame::StyledPanel);
    text->setFrameShadow(QFrame::Sunken);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setLineWrapMode(QTextEdit::WidgetWidth);
    text->setAcceptRichText(false);
    text->setUndoRedoEnabled(true);
    text->setFont(QKSystemFont(fontSize));
    text->document()->setDefaultFont(QKSystemFont(fontSize));
    return text;
}
