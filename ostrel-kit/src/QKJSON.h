#pragma once
// The kit's JSON reader and writer over QKValue.
//
// The reader checks the whole document, limits nesting to 64 values deep, and reports the
// first problem as a short lower-case phrase ("unexpected 'x'", "a string is not UTF-8",
// ...). Objects become QKDict, arrays QKArray, integral numbers of up to 18 characters
// 64-bit integers and every other number a double. The writer produces compact UTF-8 JSON
// with dictionary keys in ascending QString code-unit order.
#include "QKValue.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

class QKJSON {
public:
    // Reads one JSON document (a UTF-8 byte-order mark in front is skipped). Returns the
    // value, or none on failure; then *error (when error is not null) receives the first
    // problem's phrase. Empty input fails with "the text ends early". On success *error is
    // left untouched.
    static QKValue parse(QByteArrayView data, QString *error = nullptr);

    // The compact JSON text of value as UTF-8 bytes without a byte-order mark. None and
    // null are written as null, a double that is not finite as null, U+0000 as \u0000, and
    // an unpaired surrogate in a string as U+FFFD. Never fails.
    static QByteArray dataWithObject(const QKValue &value);

    // The same text as dataWithObject, as a string.
    static QString stringify(const QKValue &value);
};
