#include "QKEmoji.h"

#include "QKEmojiAttachment.h"
#include "QKEmojiMarks.h"
#include "QKFiles.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QStandardPaths>
#include <QTextBlock>
#include <QSyntaxHighlighter>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Pictures larger than this are refused before they are decoded: a pack is a file anyone
// can drop in, and one huge picture would cost hundreds of megabytes per size asked for.
constexpr int MaxPictureSide = 4096;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A plain run of decimal digits that fits in 63 bits; anything else is not a number here.
bool readDecimal(QByteArrayView field, qint64 *value)
{
    if (field.isEmpty())
        return false;
    qint64 v = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        const int d = c - '0';
        if (v > (std::numeric_limits<qint64>::max() - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

// "1F469-200D-1F4BB" as UTF-16. A code point is taken only while the units so far plus two
// stay within the limit, so a longer sequence keeps its head and loses the rest. A null
// string when the kept part is empty or not hexadecimal code points outside the surrogates.
QString readSequence(QByteArrayView field)
{
    QString seq;
    qsizetype at = 0;
    while (at <= field.size()) {
        qsizetype dash = field.indexOf('-', at);
        if (dash < 0)
            dash = field.size();
        const QByteArrayView part = field.sliced(at, dash - at);
        if (seq.size() + 2 > QKEmoji::MaxSequenceUnits)
            break;
        if (part.isEmpty() || part.size() > 6)
            return QString();
        char32_t cp = 0;
        for (char c : part) {
            const int d = hexDigit(c);
            if (d < 0)
                return QString();
            cp = cp * 16 + char32_t(d);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return QString();
        if (cp > 0xFFFF) {
            seq += QChar(QChar::highSurrogate(cp));
            seq += QChar(QChar::lowSurrogate(cp));
        } else {
            seq += QChar(char16_t(cp));
        }
        at = dash + 1;
    }
    return seq;
}

}  // namespace

QKEmoji *QKEmoji::shared()
{
    static QKEmoji *instance = new QKEmoji(defaultDirectories());
    return instance;
}

QStringList QKEmoji::defaultDirectories()
{
    const QDir data(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    QStringList dirs{data.filePath(QStringLiteral("Ostrel Apps/Emoji")),
                     data.filePath(QStringLiteral("Ostrel Vennet/Emoji"))};
    const QString bundled = qkResourcePath(QStringLiteral("Emoji"), QString());
    if (!bundled.isEmpty())
        dirs << bundled;
    return dirs;
}

QKEmoji::QKEmoji(const QStringList &directories)
{
    for (const QString &dir : directories) {
        if (QFileInfo(QDir(dir).filePath(QStringLiteral("emoji.idx"))).isFile()) {
            folder = dir;
            break;
        }
    }
    if (folder.isEmpty())
        return;
    const QDir dir(folder);
    auto file = std::make_unique<QFile>(dir.filePath(QStringLiteral("emoji.pack")));
    if (!file->open(QIODevice::ReadOnly))
        return;
    const qint64 size = file->size();
    // An empty file cannot be mapped, and a pack too large to address is not a pack.
    if (size <= 0 || size > std::numeric_limits<qsizetype>::max())
        return;
    uchar *mapped = file->map(0, size);
    if (!mapped)
        return;
    QByteArray text;
    if (!qkReadFile(dir.filePath(QStringLiteral("emoji.idx")), &text, nullptr))
        return;
    packFile = std::move(file);
    pack = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), qsizetype(size));
    readIndex(text);
    qkSyslog(QStringLiteral("Emoji: %1 sequences from %2").arg(uint(index.size())).arg(folder));
}

QKEmoji::QKEmoji(QByteArrayView indexText, const QByteArray &packBytes)
    : pack(packBytes)
{
    readIndex(indexText);
}

QKEmoji::~QKEmoji() = default;

void QKEmoji::readIndex(QByteArrayView text)
{
    const qint64 packSize = pack.size();
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype eol = text.indexOf('\n', at);
        if (eol < 0)
            eol = text.size();
        QByteArrayView line = text.sliced(at, eol - at);
        at = eol + 1;
        // Indexes written on other systems end their lines in CR LF.
        if (line.endsWith('\r'))
            line.chop(1);

        QByteArrayView fields[3];
        int count = 0;
        qsizetype from = 0;
        while (count <= 3) {
            qsizetype space = line.indexOf(' ', from);
            if (space < 0)
                space = line.size();
            if (count < 3)
                fields[count] = line.sliced(from, space - from);
            ++count;
            if (space == line.size())
                break;
            from = space + 1;
        }
        if (count != 3)
            continue;
        qint64 offset = 0, length = 0;
        if (!readDecimal(fields[1], &offset) || !readDecimal(fields[2], &length))
            continue;
        if (offset > packSize || length > packSize - offset)
            continue;
        const QString seq = readSequence(fields[0]);
        if (seq.isEmpty())
            continue;
        index.insert(seq, Range{offset, length});
        maxLength = std::max<unsigned>(maxLength, unsigned(seq.size()));
        const char16_t first = seq.front().unicode();
        starts[first >> 3] |= std::uint8_t(1u << (first & 7));
        lengths |= std::uint64_t(1) << (seq.size() - 1);
    }
}

QByteArrayView QKEmoji::bytesForSequence(const QString &sequence) const
{
    const auto it = index.constFind(sequence);
    if (it == index.constEnd())
        return QByteArrayView();
    return QByteArrayView(pack).sliced(qsizetype(it->offset), qsizetype(it->length));
}

QImage QKEmoji::imageForSequence(const QString &sequence, qreal size)
{
    if (!(size > 0) || !std::isfinite(size))
        return QImage();
    const QString key = sequence + QLatin1Char('/') + QString::number(size, 'f', 0);
    const auto cached = images.constFind(key);
    if (cached != images.constEnd())
        return *cached;
    const QByteArrayView bytes = bytesForSequence(sequence);
    if (bytes.isEmpty())
        return QImage();

    QByteArray data = QByteArray::fromRawData(bytes.data(), bytes.size());
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize declared = reader.size();
    QImage picture;
    if (!declared.isValid() || (declared.width() <= MaxPictureSide && declared.height() <= MaxPictureSide))
        picture = reader.read();
    if (picture.isNull() || picture.width() > MaxPictureSide || picture.height() > MaxPictureSide) {
        // Remembered as missing, so a broken picture is not decoded again on every paint.
        images.insert(key, QImage());
        return QImage();
    }
    // Keep the picture's own detail for sharp drawing on high-density screens, but no more
    // than four pixels per point; the device pixel ratio makes it size × size points.
    const int side = std::max(picture.width(), picture.height());
    const int pixels = int(std::clamp<double>(std::ceil(size * 4), 1, side));
    picture = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                  .scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    picture.setDevicePixelRatio(pixels / size);
    images.insert(key, picture);
    return picture;
}

qreal QKEmoji::pictureSize(const QTextCharFormat &format, const QFont *fallback)
{
    qreal points = 0;
    if (format.hasProperty(QTextFormat::FontPointSize))
        points = format.fontPointSize();
    else if (format.hasProperty(QTextFormat::FontPixelSize))
        points = format.intProperty(QTextFormat::FontPixelSize);  // one point is one pixel here
    else if (fallback)
        points = fallback->pointSizeF() > 0 ? fallback->pointSizeF() : fallback->pixelSize();
    else
        return 15;
    return std::floor(points * 1.25);
}

QKAttributedStringRef QKEmoji::string(const QString &text, const QTextCharFormat &attributes)
{
    return emojify(std::make_shared<const QKAttributedString>(text, attributes));
}

QList<QKEmojiMatch> QKEmoji::findIn(QStringView text, QKTextRange range) const
{
    QList<QKEmojiMatch> matches;
    if (index.isEmpty())
        return matches;
    const qsizetype from = std::clamp<qsizetype>(range.location, 0, text.size());
    const qsizetype to = from + std::clamp<qsizetype>(range.length, 0, text.size() - from);
    qsizetype i = from;
    while (i < to) {
        if (!startsWith(text[i].unicode())) {
            ++i;
            continue;
        }
        qsizetype found = 0;
        for (qsizetype n = std::min<qsizetype>(maxLength, to - i); n >= 1; --n) {
            if (!((lengths >> (n - 1)) & 1))
                continue;
            // A key over the text's own units: no copy for a look-up that mostly fails.
            const QString candidate = QString::fromRawData(text.data() + i, n);
            if (index.contains(candidate)) {
                found = n;
                break;
            }
        }
        if (!found) {
            ++i;
            continue;
        }
        matches.append(QKEmojiMatch{i, found, text.sliced(i, found).toString()});
        i += found;
    }
    return matches;
}

QKAttributedStringRef QKEmoji::emojify(const QKAttributedStringRef &text)
{
    if (!text)
        return text;
    const QList<QKEmojiMatch> matches = findIn(text->string(), QKTextRange{0, text->length()});
    if (matches.isEmpty())
        return text;
    auto copy = std::make_shared<QKAttributedString>(*text);
    for (auto m = matches.crbegin(); m != matches.crend(); ++m) {
        QTextCharFormat format = copy->attributesAt(m->location);
        const qreal size = pictureSize(format);
        const QImage picture = imageForSequence(m->sequence, size);
        if (picture.isNull())
            continue;
        format.clearBackground();
        copy->replace(m->location, m->length, QString(QChar::ObjectReplacementCharacter),
                      QKEmojiAttachment::format(format, picture, size, -std::floor(size * 0.2)));
    }
    return copy;
}

bool QKEmoji::markEmojiIn(QTextDocument *storage, QKTextRange range)
{
    if (!isLoaded() || !storage)
        return false;
    // Document positions run over the blocks' text with one separator between blocks.
    const qsizetype n = storage->characterCount() - 1;
    const qsizetype location = std::clamp<qsizetype>(range.location, 0, n);
    const qsizetype end = location + std::clamp<qsizetype>(range.length, 0, n - location);
    const qsizetype from = std::max<qsizetype>(location - maxLength, 0);
    const qsizetype to = std::min<qsizetype>(end + maxLength, n);

    // Whole blocks are searched again rather than the widened range alone: a block's marks
    // are kept relative to its start, so an edit moves every mark after it in the block,
    // and no sequence reaches over a block's end, so no mark is ever cut in two.
    bool changed = false;
    const QTextBlock last = storage->findBlock(int(to));
    for (QTextBlock block = storage->findBlock(int(from)); block.isValid(); block = block.next()) {
        const QString text = block.text();
        const QList<QKEmojiMatch> found = findIn(text, QKTextRange{0, text.size()});
        const QKEmojiMarks *old = QKEmojiMarks::of(block);
        const QList<QKEmojiMatch> before = old ? old->runs : QList<QKEmojiMatch>();
        if (found != before) {
            changed = true;
            if (found.isEmpty()) {
                if (old)
                    block.setUserData(nullptr);
            } else {
                auto *marks = new QKEmojiMarks;
                marks->runs = found;
                block.setUserData(marks);
            }
            // Views of the document draw the block again with its new marks.
            const auto hiders = storage->findChildren<QSyntaxHighlighter *>(QKEmojiAttribute, Qt::FindDirectChildrenOnly);
            for (QSyntaxHighlighter *hider : hiders)
                hider->rehighlightBlock(block);
            if (hiders.isEmpty())
                storage->markContentsDirty(block.position(), block.length());
        }
        if (block == last)
            break;
    }
    return changed;
}

QList<QKEmojiMatch> QKEmoji::marksIn(const QTextDocument *storage, QKTextRange range)
{
    QList<QKEmojiMatch> marks;
    if (!storage)
        return marks;
    const qsizetype n = storage->characterCount() - 1;
    const qsizetype from = std::clamp<qsizetype>(range.location, 0, n);
    const qsizetype to = from + std::clamp<qsizetype>(range.length, 0, n - from);
    for (QTextBlock block = storage->findBlock(int(from)); block.isValid() && block.position() < to;
         block = block.next()) {
        const QKEmojiMarks *own = QKEmojiMarks::of(block);
        if (!own)
            continue;
        for (QKEmojiMatch m : own->runs) {
            m.location += block.position();
            if (m.location >= from && m.location + m.length <= to)
                marks.append(m);
        }
    }
    return marks;
}
