#pragma once
// Finding in the draft: the search over a text, and the bar under the draft that asks for
// it, as Linux editors have one: the text to find, Previous and Next, Match case, and on
// request a second row with the replacement, Replace and Replace All. Return finds the next
// match, Shift+Return the previous one, Return in the replacement replaces; Escape closes
// the bar. The bar only asks: the window searches when asked, never while the draft is
// typed in, and does the replacing.
#include <QList>
#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;

// Where a search landed: at the index of the match (-1: none), and whether it went round
// the end (or the start) of the text to get there.
struct NRFound {
    qsizetype at = -1;
    bool wrapped = false;
};
// The next match of needle in text: forward, the first starting at or after from; backward,
// the last starting before from. When there is none that way, the search goes round from
// the other end of the text (wrapped). An empty needle or text finds nothing.
NRFound NRFindIn(const QString &text, const QString &needle, qsizetype from, bool forward,
                 Qt::CaseSensitivity cs);
// The starts of every match of needle in text, left to right, none overlapping the one
// before; empty for an empty needle.
QList<qsizetype> NRFindAll(const QString &text, const QString &needle, Qt::CaseSensitivity cs);

class NRFindBar : public QWidget {
    Q_OBJECT
public:
    // A hidden bar in parent.
    explicit NRFindBar(QWidget *parent);

    // Shows the bar, with the replacement row or without it; seed (unless empty) becomes
    // the text to find; focus puts the keyboard in the find field with its text selected.
    void open(bool withReplace, const QString &seed, bool focus);
    // Puts the bar's controls in the tab order right after before (the draft).
    void setTabOrderAfter(QWidget *before);
    // Hides the bar (the window gives the draft the keyboard back).
    void close();

    // The text to find (may be empty), the replacement (may be empty), and the case rule.
    QString needle() const;
    QString replacement() const;
    Qt::CaseSensitivity caseSensitivity() const;
    // Whether the replacement row is shown.
    bool replacing() const;
    // The note at the right end of the find field ("Not found", "Continued from the top"),
    // in the error colour when failed; empty: none.
    void setNote(const QString &note, bool failed);
    QString note() const;

    // The bar's controls, for the window's tab order and for tests.
    QLineEdit *findField() const { return findEdit; }
    QLineEdit *replaceField() const { return replaceEdit; }
    QCheckBox *matchCaseBox() const { return matchCase; }

signals:
    void findNext();
    void findPrevious();
    void replaceOne();
    void replaceAll();
    // Escape or the close button: the bar is hidden already.
    void closed();
    // The bar was shown, hidden, or grew or lost its replacement row.
    void heightChanged();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeNote();

    QLineEdit *findEdit = nullptr;
    QLineEdit *replaceEdit = nullptr;
    QLabel *noteLabel = nullptr;       // inside the find field, at its right end
    QString noteText;                  // the note in full
    QCheckBox *matchCase = nullptr;
    QToolButton *previousButton = nullptr;
    QToolButton *nextButton = nullptr;
    QToolButton *replaceButton = nullptr;
    QToolButton *replaceAllButton = nullptr;
    QToolButton *closeButton = nullptr;
};
