#include "QKValue.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
const QString &nullString()
{
    static const QString none;
    return none;
}

bool keyLess(const QKDict::Entry &e, const QString &key) { return e.first < key; }
} // namespace

QKValue QKValue::null()
{
    QKValue v;
    v.t = Type::Null;
    return v;
}

QKValue::QKValue(bool v) : t(Type::Bool) { b = v; }
QKValue::QKValue(int v) : t(Type::Long) { l = v; }
QKValue::QKValue(int64_t v) : t(Type::Long) { l = v; }
QKValue::QKValue(long long v) : t(Type::Long) { l = int64_t(v); }
QKValue::QKValue(double v) : t(Type::Double) { d = v; }

QKValue::QKValue(const QString &s) : t(Type::String) { new (raw) QString(s); }
QKValue::QKValue(QString &&s) : t(Type::String) { new (raw) QString(std::move(s)); }

QKValue::QKValue(QKDictRef dict)
{
    if (dict) {
        t = Type::Dict;
        new (raw) std::shared_ptr<void>(std::move(dict));
    }
}

QKValue::QKValue(QKArrayRef array)
{
    if (array) {
        t = Type::Array;
        new (raw) std::shared_ptr<void>(std::move(array));
    }
}

const QString &QKValue::string() const { return t == Type::String ? str() : nullString(); }

bool QKValue::operator==(const QKValue &o) const
{
    if (t != o.t)
        return false;
    switch (t) {
    case Type::None:
    case Type::Null:
        return true;
    case Type::Bool:
        return b == o.b;
    case Type::Long:
        return l == o.l;
    case Type::Double:
        return d == o.d;
    case Type::String:
        return str() == o.str();
    case Type::Array: {
        if (ptr() == o.ptr())
            return true;
        const auto &x = arrayPtr()->values();
        const auto &y = o.arrayPtr()->values();
        return x == y;
    }
    case Type::Dict: {
        if (ptr() == o.ptr())
            return true;
        const auto &x = dictPtr()->entries();
        const auto &y = o.dictPtr()->entries();
        return x == y;
    }
    }
    return false;
}

bool QKValue::isSame(const QKValue &o) const
{
    if (t == Type::Array || t == Type::Dict)
        return t == o.t && ptr() == o.ptr();
    return *this == o;
}

QKValue QKValue::deepCopy() const
{
    if (t == Type::Array) {
        auto copy = QKArray::make();
        const auto &src = arrayPtr()->values();
        copy->reserve(int(src.size()));
        for (const QKValue &v : src)
            copy->append(v.deepCopy());
        return QKValue(std::move(copy));
    }
    if (t == Type::Dict) {
        auto copy = QKDict::make();
        const auto &src = dictPtr()->entries();
        copy->reserve(int(src.size()));
        // The source is sorted already, so appending keeps the order.
        for (const auto &e : src)
            copy->appendUnsorted(e.first, e.second.deepCopy());
        return QKValue(std::move(copy));
    }
    return *this;
}

bool QKDict::contains(const QString &key) const
{
    auto it = std::lower_bound(items.begin(), items.end(), key, keyLess);
    return it != items.end() && it->first == key;
}

QKValue QKDict::value(const QString &key) const
{
    auto it = std::lower_bound(items.begin(), items.end(), key, keyLess);
    if (it != items.end() && it->first == key)
        return it->second;
    return QKValue();
}

void QKDict::set(const QString &key, QKValue v)
{
    if (v.isNone()) {
        remove(key);
        return;
    }
    auto it = std::lower_bound(items.begin(), items.end(), key, keyLess);
    if (it != items.end() && it->first == key)
        it->second = std::move(v);
    else
        items.emplace(it, key, std::move(v));
}

void QKDict::remove(const QString &key)
{
    auto it = std::lower_bound(items.begin(), items.end(), key, keyLess);
    if (it != items.end() && it->first == key)
        items.erase(it);
}

QKDictRef QKDict::copy() const
{
    auto c = make();
    c->items = items;
    return c;
}

QString QKDict::qkString(const QString &key) const
{
    auto it = std::lower_bound(items.begin(), items.end(), key, keyLess);
    if (it != items.end() && it->first == key && it->second.isString())
        return it->second.string();
    return QString();
}

QKDictRef QKDict::qkDict(const QString &key) const
{
    auto it = std::lower_bound(items.begin(), items.end(), key, keyLess);
    if (it != items.end() && it->first == key)
        return it->second.dict();
    return nullptr;
}

QKArrayRef QKDict::qkArray(const QString &key) const
{
    auto it = std::lower_bound(items.begin(), items.end(), key, keyLess);
    if (it != items.end() && it->first == key)
        return it->second.array();
    return nullptr;
}

int64_t QKDict::qkLong(const QString &key) const
{
    auto it = std::lower_bound(items.begin(), items.end(), key, keyLess);
    if (it == items.end() || it->first != key)
        return 0;
    const QKValue &v = it->second;
    switch (v.type()) {
    case QKValue::Type::Bool:
        return v.boolValue() ? 1 : 0;
    case QKValue::Type::Long:
        return v.longValue();
    case QKValue::Type::Double: {
        // Converting an out-of-range double is undefined in C++; clamp instead, and
        // let not-a-number read as 0.
        double x = v.doubleValue();
        if (std::isnan(x))
            return 0;
        if (x >= 9223372036854775808.0)
            return std::numeric_limits<int64_t>::max();
        if (x <= -9223372036854775808.0)
            return std::numeric_limits<int64_t>::min();
        return int64_t(x); // truncates toward zero
    }
    default:
        return 0;
    }
}

bool QKDict::qkBool(const QString &key) const
{
    auto it = std::lower_bound(items.begin(), items.end(), key, keyLess);
    if (it == items.end() || it->first != key)
        return false;
    const QKValue &v = it->second;
    switch (v.type()) {
    case QKValue::Type::Bool:
        return v.boolValue();
    case QKValue::Type::Long:
        return v.longValue() != 0;
    case QKValue::Type::Double:
        return v.doubleValue() != 0.0;
    default:
        return false;
    }
}

void QKDict::finishBulk()
{
    const size_t n = items.size();
    if (n < 2)
        return;
    bool sorted = true;
    for (size_t i = 1; i < n && sorted; ++i)
        sorted = items[i - 1].first < items[i].first;
    if (sorted)
        return;
    // Stable, so that among equal keys the one read last stays last and wins below.
    std::stable_sort(items.begin(), items.end(),
                     [](const Entry &a, const Entry &b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i + 1 < n && items[i].first == items[i + 1].first)
            continue; // a later entry has the same key
        if (out != i)
            items[out] = std::move(items[i]);
        ++out;
    }
    items.erase(items.begin() + ptrdiff_t(out), items.end());
}

QKArrayRef QKArray::copy() const
{
    auto c = make();
    c->items = items;
    return c;
}
