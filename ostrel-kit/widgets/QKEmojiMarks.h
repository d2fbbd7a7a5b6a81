#pragma once
// The emoji marks of one paragraph (block) of a text document: each marked sequence with its
// place in the block. Kept as the block's user data, so marking never enters the document's
// undo history or changes its modified state, and a block that goes away takes its marks
// along. A document whose blocks carry other user data cannot carry marks as well.
#include "QKEmoji.h"

#include <QTextBlock>
#include <QTextBlockUserData>

class QKEmojiMarks : public QTextBlockUserData {
public:
    // Locations count from the block's first character, in the block's order.
    QList<QKEmojiMatch> runs;

    // The marks of block, or null when it has none (or its user data is something else).
    static const QKEmojiMarks *of(const QTextBlock &block)
    {
        return dynamic_cast<const QKEmojiMarks *>(block.userData());
    }
};
