#pragma once
// The emoji pack: emoji sequences in text shown as small pictures from a packed image file.
// A pack is a folder with "emoji.idx" (one line per sequence: code points in hexadecimal
// joined by "-", the byte offset and the byte length of its picture in the pack) and
// "emoji.pack" (the pictures one after the other, in any format Qt can decode).
// Main thread only, like the text views it serves.
#include "QKAttributedString.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextFormat>

#include <array>
#include <cstdint>
#include <memory>

class QFile;
class QFont;
class QTextDocument;

// The name of the text attribute that marks a run as one emoji sequence; its value is the
// sequence string. In a Qt text document the marks of a block are kept as its QKEmojiMarks.
inline const QString QKEmojiAttribute = QStringLiteral("QKEmoji");

// A stretch of text in UTF-16 units.
struct QKTextRange {
    qsizetype location = 0;
    qsizetype length = 0;
    friend bool operator==(const QKTextRange &, const QKTextRange &) = default;
};

// One sequence found in text: where it is and which sequence it is.
struct QKEmojiMatch {
    qsizetype location = 0;
    qsizetype length = 0;
    QString sequence;
    friend bool operator==(const QKEmojiMatch &, const QKEmojiMatch &) = default;
};

class QKEmoji {
public:
    // The longest sequence the index keeps, in UTF-16 units.
    static constexpr int MaxSequenceUnits = 64;

    // The process-wide pack, loaded from defaultDirectories() on first use; never destroyed.
    static QKEmoji *shared();
    // Where a pack is looked for, in order: "Ostrel Apps/Emoji" and "Ostrel Vennet/Emoji"
    // in the user's data folder, then "Emoji" in the application's resources (left out when
    // the application has none).
    static QStringList defaultDirectories();

    // Loads the pack of the first directory that holds "emoji.idx". Without one, or when the
    // pack cannot be mapped or the index read, the pack stays unloaded. Logs one line when
    // it loads.
    explicit QKEmoji(const QStringList &directories);
    // A pack already in memory (the index text and the pack's bytes, kept by the object).
    QKEmoji(QByteArrayView indexText, const QByteArray &pack);
    ~QKEmoji();
    QKEmoji(const QKEmoji &) = delete;
    QKEmoji &operator=(const QKEmoji &) = delete;

    // Whether at least one sequence was read.
    bool isLoaded() const { return !index.isEmpty(); }
    // The number of sequences.
    qsizetype count() const { return index.size(); }
    // The directory the pack came from; empty when nothing was loaded from a folder.
    QString directory() const { return folder; }

    // The picture's bytes inside the pack for a known sequence; empty for an unknown one.
    QByteArrayView bytesForSequence(const QString &sequence) const;
    // The picture of the sequence drawn size × size points (its pixels keep the picture's
    // own resolution up to four times the size), or a null image when the sequence is
    // unknown, the size not positive or the bytes do not decode. Cached per sequence and size.
    QImage imageForSequence(const QString &sequence, qreal size);

    // The text (empty for a null text) in the given format, passed through emojify().
    QKAttributedStringRef string(const QString &text, const QTextCharFormat &attributes);
    // The matches inside range (clipped to the text), longest first at every place, in order.
    // Empty without a pack.
    QList<QKEmojiMatch> findIn(QStringView text, QKTextRange range) const;
    // A copy in which every match whose picture decodes is one picture character
    // (QChar::ObjectReplacementCharacter carrying a QKEmojiAttachment format); the very same
    // object when nothing matches or there is no pack. A null string gives null.
    QKAttributedStringRef emojify(const QKAttributedStringRef &text);
    // Marks the sequences around an edited range of the document anew: every paragraph the
    // range, widened by the longest sequence on both sides, reaches is searched again, so
    // marks that no longer hold their sequence go and new ones come. Call it for every edit
    // (QTextDocument::contentsChange), undo and redo included. Answers whether any mark
    // changed; false without a pack or a document. Marking is not an edit: no undo step,
    // no change of the modified flag.
    bool markEmojiIn(QTextDocument *storage, QKTextRange range);
    // The marks of the document inside range (clipped), in document positions.
    static QList<QKEmojiMatch> marksIn(const QTextDocument *storage, QKTextRange range);

    // The picture size for text in a format: the font's point size × 1.25 rounded down, 15
    // when the format names no size (fallback, when not null, supplies the size instead).
    static qreal pictureSize(const QTextCharFormat &format, const QFont *fallback = nullptr);

    // Whether a sequence begins with unit u.
    bool startsWith(char16_t u) const { return (starts[u >> 3] >> (u & 7)) & 1; }
    // The length of the longest sequence, in UTF-16 units.
    unsigned maxSequenceLength() const { return maxLength; }

private:
    struct Range {
        qint64 offset;
        qint64 length;
    };
    void readIndex(QByteArrayView text);

    QHash<QString, Range> index;
    QByteArray pack;  // the mapped file's bytes, or the bytes given
    QHash<QString, QImage> images;
    unsigned maxLength = 0;
    std::array<std::uint8_t, 8192> starts{};
    std::uint64_t lengths = 0;  // bit n - 1 set when some sequence is n units long

    std::unique_ptr<QFile> packFile;  // keeps the mapping alive
    QString folder;
};
