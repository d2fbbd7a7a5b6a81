#include "QKControls.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QStyle>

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

namespace {

// QLabel clips a line that does not fit; this one ends it in an ellipsis instead.
class TailTruncatingLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const QRect r = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
        style()->drawItemText(&p, r, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
    }
};

} // namespace

QLabel *QKLabel(QWidget *parent, const QRect &frame, const QString &text, qreal fontSize, bool selectable,
                QKLabelLines lines)
{
    const QString shown = text.isNull() ? QString(QLatin1String("")) : text;
    QLabel *label = lines == QKLabelLines::TruncateTail && !selectable ? new TailTruncatingLabel(shown, parent)
                                                                      : new QLabel(shown, parent);
    label->setGeometry(frame);
    label->setFont(QKSystemFont(fontSize));
    label->setFrameShape(QFrame::NoFrame);
    label->setAutoFillBackground(false);
    label->setWordWrap(lines == QKLabelLines::Wrap);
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
    QKSetUpTextArea(text, frame, fontSize);
    return text;
}

void QKSetUpTextArea(QTextEdit *text, const QRect &frame, qreal fontSize)
{
    if (!text)
        return;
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
}
