// libFuzzer target for the JSON reader. Any input must be read without a crash, a leak or
// undefined behaviour. When it is accepted, what the writer makes of it must read again,
// and from then on writing is stable: write(read(write(v))) == write(v) for v read back
// from the first writing (the first pass may still turn a double such as -0 into the
// integer 0). A failure must come with a phrase.
#include "QKJSON.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString error;
    QKValue v = QKJSON::parse(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)), &error);
    if (v.isNone()) {
        if (error.isEmpty())
            std::abort();
        return 0;
    }
    const QByteArray first = QKJSON::dataWithObject(v);
    QKValue again = QKJSON::parse(first);
    if (again.isNone())
        std::abort();
    const QByteArray second = QKJSON::dataWithObject(again);
    QKValue third = QKJSON::parse(second);
    if (third.isNone() || QKJSON::dataWithObject(third) != second)
        std::abort();
    if (QKJSON::stringify(v).toUtf8() != first)
        std::abort();
    return 0;
}
