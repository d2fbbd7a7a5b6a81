#pragma once
// Shows the sequences of a text view that QKEmoji::markEmojiIn marked as pictures: their
// glyphs are laid out as usual but not drawn, and the picture of the sequence stands on the
// baseline in their place (its top 0.82 of its size above the baseline, its left edge at the
// first glyph). The text itself is untouched, so copying, searching and saving see the
// characters.
// Also lets the view's document show the picture characters QKEmoji::emojify makes.
// The view's document gets a QSyntaxHighlighter of this object's own; a view that needs a
// highlighter of its own cannot use this one as well.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSyntaxHighlighter>

class QKEmoji;
class QTextEdit;

class QKEmojiLayoutManager : public QObject {
    Q_OBJECT

public:
    // Draws into view (with the document it has now) from emoji's pictures (the shared pack
    // when null). Owned by the view; a null view gives an object that does nothing.
    explicit QKEmojiLayoutManager(QTextEdit *view, QKEmoji *emoji = nullptr);
    ~QKEmojiLayoutManager() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void drawPictures(const QRect &area);

    QPointer<QTextEdit> view;
    QKEmoji *emoji;
    QPointer<QSyntaxHighlighter> hider;
    bool painting = false;
};
