// libFuzzer target for the emoji index reader. The input is the index text and, at the same
// time, the pack its ranges point into, so an accepted range that reaches past the pack reads
// past the input, where AddressSanitizer is watching. Whatever the input, every sequence
// found must be a known one, lie inside the text searched and stay within the length limit.
#include "QKEmoji.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

volatile unsigned sink;

void searchAndRead(const QKEmoji &emoji, const QByteArray &pack, const QString &text)
{
    qsizetype end = 0;
    for (const QKEmojiMatch &m : emoji.findIn(text, QKTextRange{0, text.size()})) {
        check(m.location >= end && m.length >= 1 && m.length <= QKEmoji::MaxSequenceUnits);
        check(m.location + m.length <= text.size());
        check(m.sequence == QStringView(text).sliced(m.location, m.length));
        end = m.location + m.length;
        const QByteArrayView bytes = emoji.bytesForSequence(m.sequence);
        check(bytes.isEmpty() || (bytes.data() >= pack.constData()
                                  && bytes.data() + bytes.size() <= pack.constData() + pack.size()));
        unsigned sum = 0;
        for (char c : bytes)
            sum += static_cast<unsigned char>(c);
        sink = sum;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray pack = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const QKEmoji emoji(QByteArrayView(data, qsizetype(size)), pack);
    check(emoji.isLoaded() == (emoji.count() > 0));
    check(emoji.maxSequenceLength() <= QKEmoji::MaxSequenceUnits);
    // The same bytes as text two ways: as UTF-8, and as UTF-16 units, which lets the fuzzer
    // spell any sequence, surrogates included.
    searchAndRead(emoji, pack, QString::fromUtf8(pack));
    searchAndRead(emoji, pack,
                  QString(reinterpret_cast<const QChar *>(pack.constData()), pack.size() / 2));
    return 0;
}
