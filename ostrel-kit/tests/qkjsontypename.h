#pragma once
// The name of a JSON value's type, for test messages that say which type came back.
#include "QKValue.h"

inline const char *typeName(QKValue::Type t)
{
    switch (t) {
    case QKValue::Type::None:
        return "none";
    case QKValue::Type::Null:
        return "null";
    case QKValue::Type::Bool:
        return "bool";
    case QKValue::Type::Long:
        return "long";
    case QKValue::Type::Double:
        return "double";
    case QKValue::Type::String:
        return "string";
    case QKValue::Type::Array:
        return "array";
    case QKValue::Type::Dict:
        return "dict";
    }
    return "?";
}
