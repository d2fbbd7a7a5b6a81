#include "NRFindBar.h"

#include "QKControls.h"

#include <QCheckBox>
#include <QEvent>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

NRFound NRFindIn(const QString &text, const QString &needle, qsizetype from, bool forward,
                 Qt::CaseSensitivity cs)
{
    NRFound found;
    if (needle.isEmpty() || text.isEmpty())
        return found;
    from = std::clamp<qsizetype>(from, 0, text.size());
    if (forward) {
        found.at = text.indexOf(needle, from, cs);
        if (found.at < 0) {
            found.at = text.indexOf(needle, 0, cs);
            found.wrapped = found.at >= 0;
        }
    } else {
        found.at = from > 0 ? text.lastIndexOf(needle, from - 1, cs) : -1;
        if (found.at < 0) {
            found.at = text.lastIndexOf(needle, cs);
            found.wrapped = found.at >= 0;
        }
    }
    return found;
}

QList<qsizetype> NRFindAll(const QString &text, const QString &needle, Qt::CaseSensitivity cs)
{
    QList<qsizetype> out;
    if (needle.isEmpty())
        return out;
    for (qsizetype at = text.indexOf(needle, 0, cs); at >= 0; at = text.indexOf(needle, at + needle.size(), cs))
        out.append(at);
    return out;
}

namespace {
// A tool button drawn as a button: no wider than its title, so that the bar fits beside the
// draft at the window's smallest.
QToolButton *barButton(QWidget *parent, const QString &title, const QString &tip)
{
    auto *b = new QToolButton(parent);
    b->setText(title);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // As wide as the other button of its column: Previous as Replace, Next as Replace All.
    b->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    b->setFont(QKSystemFont(12));
    b->setToolTip(tip);
    return b;
}
}

NRFindBar::NRFindBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("findBar"));
    const QFont font = QKSystemFont(12);
    findEdit = new QLineEdit(this);
    findEdit->setObjectName(QStringLiteral("findField"));
    findEdit->setFont(font);
    findEdit->setPlaceholderText(QStringLiteral("Find in the draft"));
    findEdit->setAccessibleName(QStringLiteral("Find"));
    findEdit->setClearButtonEnabled(false);
    replaceEdit = new QLineEdit(this);
    replaceEdit->setObjectName(QStringLiteral("replaceField"));
    replaceEdit->setFont(font);
    replaceEdit->setPlaceholderText(QStringLiteral("Replace with"));
    replaceEdit->setAccessibleName(QStringLiteral("Replace with"));
    noteLabel = new QLabel(findEdit);
    noteLabel->setFont(QKSystemFont(11));
    noteLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    noteLabel->hide();

    // Access keys that none of the menus' titles use (File, Edit, View, Draft, Window, Help).
    previousButton = barButton(this, QStringLiteral("&Previous"), QStringLiteral("Find the previous match (Shift+F3)"));
    nextButton = barButton(this, QStringLiteral("&Next"), QStringLiteral("Find the next match (F3)"));
    replaceButton = barButton(this, QStringLiteral("&Replace"), QStringLiteral("Replace this match and find the next"));
    replaceAllButton = barButton(this, QStringLiteral("Replace &All"), QStringLiteral("Replace every match in the draft"));
    matchCase = new QCheckBox(QStringLiteral("Match &case"), this);
    matchCase->setFont(font);
    closeButton = new QToolButton(this);
    closeButton->setText(QStringLiteral("\u00D7"));
    closeButton->setToolTip(QStringLiteral("Close (Escape)"));
    closeButton->setAccessibleName(QStringLiteral("Close the find bar"));
    closeButton->setAutoRaise(true);
    closeButton->setFocusPolicy(Qt::NoFocus);
    closeButton->setFont(QKSystemFont(14));

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(4);
    grid->addWidget(findEdit, 0, 0);
    grid->addWidget(previousButton, 0, 1);
    grid->addWidget(nextButton, 0, 2);
    grid->addWidget(matchCase, 0, 3);
    grid->addWidget(closeButton, 0, 4);
    grid->addWidget(replaceEdit, 1, 0);
    grid->addWidget(replaceButton, 1, 1);
    grid->addWidget(replaceAllButton, 1, 2);
    grid->setColumnStretch(0, 1);

    connect(previousButton, &QToolButton::clicked, this, &NRFindBar::findPrevious);
    connect(nextButton, &QToolButton::clicked, this, &NRFindBar::findNext);
    connect(replaceButton, &QToolButton::clicked, this, &NRFindBar::replaceOne);
    connect(replaceAllButton, &QToolButton::clicked, this, &NRFindBar::replaceAll);
    connect(closeButton, &QToolButton::clicked, this, [this] {
        close();
        emit closed();
    });
    // What the note said was about the text that was asked for.
    connect(findEdit, &QLineEdit::textEdited, this, [this] { setNote(QString(), false); });
    connect(matchCase, &QCheckBox::toggled, this, [this] { setNote(QString(), false); });
    findEdit->installEventFilter(this);
    replaceEdit->installEventFilter(this);
    hide();
}

void NRFindBar::setTabOrderAfter(QWidget *before)
{
    QWidget *chain[] = {findEdit, replaceEdit, previousButton, nextButton, replaceButton, replaceAllButton, matchCase};
    for (QWidget *w : chain) {
        setTabOrder(before, w);
        before = w;
    }
}

void NRFindBar::open(bool withReplace, const QString &seed, bool focus)
{
    if (!seed.isEmpty() && seed != findEdit->text()) {
        findEdit->setText(seed);
        setNote(QString(), false);
    }
    const bool grows = isHidden() || withReplace != replacing();
    replaceEdit->setVisible(withReplace);
    replaceButton->setVisible(withReplace);
    replaceAllButton->setVisible(withReplace);
    show();
    if (focus) {
        findEdit->setFocus(Qt::ShortcutFocusReason);
        findEdit->selectAll();
    }
    if (grows)
        emit heightChanged();
}

void NRFindBar::close()
{
    if (isHidden())
        return;
    hide();
    emit heightChanged();
}

QString NRFindBar::needle() const { return findEdit->text(); }
QString NRFindBar::replacement() const { return replaceEdit->text(); }
bool NRFindBar::replacing() const { return !replaceEdit->isHidden(); }

Qt::CaseSensitivity NRFindBar::caseSensitivity() const
{
    return matchCase->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
}

QString NRFindBar::note() const { return noteText; }

void NRFindBar::setNote(const QString &note, bool failed)
{
    noteText = note;
    QPalette pal = noteLabel->palette();
    const QColor base = findEdit->palette().color(QPalette::Base);
    // Red on a light field, a lighter red on a dark one; grey for a plain note.
    const QColor red = base.lightness() < 128 ? QColor(255, 120, 120) : QColor(190, 30, 30);
    pal.setColor(QPalette::WindowText, failed ? red : findEdit->palette().color(QPalette::PlaceholderText));
    noteLabel->setPalette(pal);
    placeNote();
}

void NRFindBar::placeNote()
{
    // The note leaves the field room for a few characters of what is being found; in a
    // narrow field it is cut short, and whole in the tooltip.
    const QFontMetrics fm(noteLabel->font());
    const int room = findEdit->width() - 60 - 6;
    const QString shown = room < 30 ? QString() : fm.elidedText(noteText, Qt::ElideRight, room);
    noteLabel->setText(shown);
    noteLabel->setVisible(!shown.isEmpty());
    findEdit->setToolTip(shown != noteText ? noteText : QString());
    if (shown.isEmpty()) {
        findEdit->setTextMargins(0, 0, 0, 0);
        return;
    }
    const int w = fm.horizontalAdvance(shown) + 2;
    noteLabel->setGeometry(findEdit->width() - w - 6, 0, w, findEdit->height());
    findEdit->setTextMargins(0, 0, w + 6, 0);
}

bool NRFindBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == findEdit && event->type() == QEvent::Resize)
        placeNote();
    if (event->type() == QEvent::KeyPress && (watched == findEdit || watched == replaceEdit)) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && (mods == Qt::NoModifier || mods == Qt::ShiftModifier)) {
            if (watched == replaceEdit)
                emit replaceOne();
            else if (mods == Qt::ShiftModifier)
                emit findPrevious();
            else
                emit findNext();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void NRFindBar::keyPressEvent(QKeyEvent *event)
{
    // Escape from any of the bar's controls; the window gives the draft the keyboard back.
    if (event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        close();
        emit closed();
        return;
    }
    QWidget::keyPressEvent(event);
}
