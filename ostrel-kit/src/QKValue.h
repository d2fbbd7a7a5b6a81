#pragma once
// The kit's JSON value: none, null, booleans, 64-bit integers, doubles, strings, arrays
// and dictionaries, all distinct. Containers have reference semantics: copying a QKValue
// that holds a dictionary copies the pointer, so two holders see the same dictionary (a
// draft record is such a shared, mutable dictionary). Scalars are copied by value.
// Thread safety: like std::shared_ptr; a container must not be changed while another
// thread reads it.
#include <QString>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

class QKValue;
class QKDict;
class QKArray;
using QKDictRef = std::shared_ptr<QKDict>;
using QKArrayRef = std::shared_ptr<QKArray>;

class QKValue {
public:
    enum class Type : uint8_t {
        None,   // no value at all (a missing key, a failed read)
        Null,   // JSON null
        Bool,   // true or false; never equal to a number
        Long,   // a 64-bit signed integer
        Double, // a double-precision number
        String,
        Array,
        Dict,
    };

    QKValue() noexcept {} // none
    static QKValue null();
    QKValue(bool b);
    QKValue(int v);
    QKValue(int64_t v);
    QKValue(long long v);
    QKValue(double v);
    QKValue(const QString &s);
    QKValue(QString &&s);
    QKValue(const char *) = delete; // say QStringLiteral(...) so the encoding is explicit
    QKValue(QKDictRef d);  // a null pointer gives none
    QKValue(QKArrayRef a); // a null pointer gives none

    Type type() const { return t; }
    bool isNone() const { return t == Type::None; }
    bool isNull() const { return t == Type::Null; }
    bool isBool() const { return t == Type::Bool; }
    bool isLong() const { return t == Type::Long; }
    bool isDouble() const { return t == Type::Double; }
    bool isNumber() const { return t == Type::Long || t == Type::Double; }
    bool isString() const { return t == Type::String; }
    bool isArray() const { return t == Type::Array; }
    bool isDict() const { return t == Type::Dict; }

    // Plain reads: the value when it has that type, else false, 0, 0.0 or a null QString.
    bool boolValue() const { return t == Type::Bool && b; }
    int64_t longValue() const { return t == Type::Long ? l : 0; }
    double doubleValue() const { return t == Type::Double ? d : 0.0; }
    // The string; an empty string read from JSON is empty but not null.
    const QString &string() const;
    // The container, or a null pointer when the value is something else.
    QKDictRef dict() const { return t == Type::Dict ? std::static_pointer_cast<QKDict>(ptr()) : nullptr; }
    QKArrayRef array() const { return t == Type::Array ? std::static_pointer_cast<QKArray>(ptr()) : nullptr; }
    // The raw container pointer without touching the reference count (hot paths).
    QKDict *dictPtr() const { return t == Type::Dict ? static_cast<QKDict *>(ptr().get()) : nullptr; }
    QKArray *arrayPtr() const { return t == Type::Array ? static_cast<QKArray *>(ptr().get()) : nullptr; }

    // Deep equality: same type and equal contents (containers compared element by element).
    bool operator==(const QKValue &o) const;
    bool operator!=(const QKValue &o) const { return !(*this == o); }
    // Identity: for containers, the very same object; for scalars, deep equality.
    bool isSame(const QKValue &o) const;
    // A copy that shares nothing with this value.
    QKValue deepCopy() const;

    QKValue(const QKValue &o) { copyFrom(o); }
    QKValue(QKValue &&o) noexcept { moveFrom(o); }
    QKValue &operator=(const QKValue &o)
    {
        if (this != &o) {
            QKValue tmp(o);
            destroy();
            moveFrom(tmp);
        }
        return *this;
    }
    QKValue &operator=(QKValue &&o) noexcept
    {
        if (this != &o) {
            destroy();
            moveFrom(o);
        }
        return *this;
    }
    ~QKValue() { destroy(); }

private:
    // One slot holds the payload, so a value is 32 bytes, scalars use no heap, and a
    // string or container costs only its own allocation. A string lives in the slot as a
    // QString, a container as a std::shared_ptr<void>; both are plain pointer holders
    // that may be moved by copying their bytes (Qt relocates QStrings the same way).
    Type t = Type::None;
    union {
        bool b;
        int64_t l = 0;
        double d;
        alignas(8) unsigned char raw[24];
    };
    static_assert(sizeof(QString) <= 24 && sizeof(std::shared_ptr<void>) <= 24);

    QString &str() { return *std::launder(reinterpret_cast<QString *>(raw)); }
    const QString &str() const { return *std::launder(reinterpret_cast<const QString *>(raw)); }
    std::shared_ptr<void> &ptr() { return *std::launder(reinterpret_cast<std::shared_ptr<void> *>(raw)); }
    const std::shared_ptr<void> &ptr() const
    {
        return *std::launder(reinterpret_cast<const std::shared_ptr<void> *>(raw));
    }
    bool isContainer() const { return t == Type::Array || t == Type::Dict; }

    void destroy() noexcept
    {
        if (t == Type::String)
            str().~QString();
        else if (isContainer())
            ptr().~shared_ptr();
        t = Type::None;
    }
    void copyFrom(const QKValue &o)
    {
        if (o.t == Type::String)
            new (raw) QString(o.str());
        else if (o.isContainer())
            new (raw) std::shared_ptr<void>(o.ptr());
        else
            l = o.l;
        t = o.t;
    }
    void moveFrom(QKValue &o) noexcept
    {
        // Scalars copy only their 8 bytes: a wider copy of a value just written as 8
        // bytes would stall the processor's store forwarding.
        if (o.t == Type::String || o.isContainer())
            std::memcpy(raw, o.raw, sizeof raw);
        else
            l = o.l;
        t = o.t;
        o.t = Type::None;
    }
    friend class QKJSONReader;
};

// A mutable dictionary from string to value. Keys are kept sorted by QString's code-unit
// order (the order the writer uses), so lookups are binary searches.
class QKDict {
public:
    using Entry = std::pair<QString, QKValue>;

    static QKDictRef make() { return std::make_shared<QKDict>(); }

    int size() const { return int(items.size()); }
    bool isEmpty() const { return items.empty(); }
    bool contains(const QString &key) const;
    // The value under key, or none when absent.
    QKValue value(const QString &key) const;
    // Sets or replaces; a none value removes the key.
    void set(const QString &key, QKValue v);
    void remove(const QString &key);
    void clear() { items.clear(); }
    void reserve(int n) { items.reserve(size_t(n)); }
    // Entries in ascending key order.
    const std::vector<Entry> &entries() const { return items; }
    // A new dictionary holding the same values (containers inside are shared, not copied).
    QKDictRef copy() const;

    // Typed accessors: the value when it has that type, else a null QString, a null
    // pointer, 0 or false. qkLong counts a boolean (true is 1) and truncates a double
    // toward zero; qkBool is true for true and for a non-zero integer, false for strings.
    QString qkString(const QString &key) const;
    QKDictRef qkDict(const QString &key) const;
    QKArrayRef qkArray(const QString &key) const;
    int64_t qkLong(const QString &key) const;
    bool qkBool(const QString &key) const;

    // For the reader: appends without keeping order; call finishBulk() once afterwards.
    void appendUnsorted(QString key, QKValue v) { items.emplace_back(std::move(key), std::move(v)); }
    // Sorts what appendUnsorted added; a repeated key keeps its last value.
    void finishBulk();

private:
    std::vector<Entry> items;
};

// Where arrays keep their elements. The JSON reader hands out small element buffers from
// the slabs it cuts container headers from (a document of many short arrays otherwise
// spends a quarter of its time in malloc and free); everything else comes from the heap.
// A buffer from either may be released by any holder on any thread.
void *qkElementsAllocate(size_t bytes);
void qkElementsFree(void *p) noexcept;
template <class T>
struct QKElementAllocator {
    using value_type = T;
    QKElementAllocator() = default;
    template <class U>
    QKElementAllocator(const QKElementAllocator<U> &)
    {
    }
    T *allocate(size_t n) { return static_cast<T *>(qkElementsAllocate(n * sizeof(T))); }
    void deallocate(T *p, size_t) noexcept { qkElementsFree(p); }
    template <class U>
    bool operator==(const QKElementAllocator<U> &) const
    {
        return true;
    }
};

// A mutable array of values.
class QKArray {
public:
    using Values = std::vector<QKValue, QKElementAllocator<QKValue>>;

    static QKArrayRef make() { return std::make_shared<QKArray>(); }

    int size() const { return int(items.size()); }
    bool isEmpty() const { return items.empty(); }
    // The element at i, or none when i is out of range.
    QKValue at(int i) const { return i >= 0 && i < size() ? items[size_t(i)] : QKValue(); }
    void append(QKValue v) { items.push_back(std::move(v)); }
    void insert(int i, QKValue v) { items.insert(items.begin() + i, std::move(v)); }
    void removeAt(int i) { items.erase(items.begin() + i); }
    void clear() { items.clear(); }
    void reserve(int n) { items.reserve(size_t(n)); }
    Values &values() { return items; }
    const Values &values() const { return items; }
    QKArrayRef copy() const;

private:
    Values items;
};
