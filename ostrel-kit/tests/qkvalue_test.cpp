// The kit's JSON value type: kinds kept apart, shared containers, parts of a document that
// outlive it, sorted dictionaries, and the typed accessors.
#include "QKJSON.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------
// Typed accessors.

TEST(QKJSONAccessors, AnswerByType)
{
    // One key for each JSON kind, plus numbers at the edges: negative, fractional, zero and far
    // beyond 64 bits. "st" holds the word true as a string, to show that text is not read as a
    // boolean.
    QKValue doc = QKJSON::parse(
        "{\"s\":\"text\",\"d\":{\"x\":1},\"a\":[1],\"l\":42,\"neg\":-7,\"t\":true,\"f\":false,"
        "\"pi\":3.9,\"mpi\":-3.9,\"half\":0.5,\"zero\":0,\"big\":1e300,\"nul\":null,\"st\":\"true\"}");
    QKDictRef d = doc.dict();
    ASSERT_TRUE(d);
    struct Row {
        const char *key;
        bool isString, isDict, isArray;
        int64_t asLong;
        bool asBool;
    };
    // A key of the wrong kind, or none at all, answers null, 0 or false instead of failing.
    // Fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3, and 1e300 is held at the
    // int64_t maximum. The boolean is not taken from the cut number: 0.5 reads as 0 but is still
    // true.
    const Row rows[] = {
        {"s", true, false, false, 0, false},
        {"d", false, true, false, 0, false},
        {"a", false, false, true, 0, false},
        {"l", false, false, false, 42, true},
        {"neg", false, false, false, -7, true},
        {"t", false, false, false, 1, true},
        {"f", false, false, false, 0, false},
        {"pi", false, false, false, 3, true},
        {"mpi", false, false, false, -3, true},
        {"half", false, false, false, 0, true},
        {"zero", false, false, false, 0, false},
        {"big", false, false, false, std::numeric_limits<int64_t>::max(), true},
        {"nul", false, false, false, 0, false},
        {"st", true, false, false, 0, false},
        {"missing", false, false, false, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.key);
        const QString key = QString::fromLatin1(r.key);
        // Null, not empty, is how the string accessor says "no string here", so the test looks at
        // isNull.
        EXPECT_EQ(!d->qkString(key).isNull(), r.isString);
        EXPECT_EQ(d->qkDict(key) != nullptr, r.isDict);
        EXPECT_EQ(d->qkArray(key) != nullptr, r.isArray);
        EXPECT_EQ(d->qkLong(key), r.asLong);
        EXPECT_EQ(d->qkBool(key), r.asBool);
    }
    EXPECT_EQ(d->qkString(QStringLiteral("s")), QStringLiteral("text"));
    EXPECT_EQ(d->qkDict(QStringLiteral("d"))->qkLong(QStringLiteral("x")), 1);
    EXPECT_EQ(d->qkArray(QStringLiteral("a"))->size(), 1);
}

// ---------------------------------------------------------------------------------------
// The value type.

TEST(QKValueType, KindsStayDistinct)
{
    // No value at all and an explicit JSON null are two different things.
    EXPECT_FALSE(QKValue() == QKValue::null());
    EXPECT_FALSE(QKValue(true) == QKValue(1));
    EXPECT_FALSE(QKValue(false) == QKValue(0));
    EXPECT_FALSE(QKValue(1) == QKValue(1.0));
    // A null QString still makes a value of the string kind, whereas the null container references
    // below make none.
    EXPECT_FALSE(QKValue(QString()) == QKValue());
    EXPECT_TRUE(QKValue(QKDictRef()).isNone());
    EXPECT_TRUE(QKValue(QKArrayRef()).isNone());
    EXPECT_TRUE(QKValue(QStringLiteral("x")).string() == QStringLiteral("x"));
    EXPECT_TRUE(QKValue(5).string().isNull());
    // An empty string from a document is not null, which keeps it apart from the null that
    // string() gives for the number above.
    EXPECT_FALSE(QKJSON::parse("\"\"").string().isNull());
}

TEST(QKValueType, ContainersAreShared)
{
    QKValue record = QKJSON::parse("{\"text\":\"a\",\"tags\":[1]}");
    // Copying a value copies only the reference to its container, so the change made through alias
    // shows in record.
    QKValue alias = record;
    alias.dict()->set(QStringLiteral("text"), QKValue(QStringLiteral("b")));
    EXPECT_EQ(record.dict()->qkString(QStringLiteral("text")), QStringLiteral("b"));
    EXPECT_TRUE(alias.isSame(record));

    QKValue copy = record.deepCopy();
    // Equality compares contents while isSame asks for the very same container, so a fresh deep
    // copy is equal but not the same.
    EXPECT_TRUE(copy == record);
    EXPECT_FALSE(copy.isSame(record));
    copy.dict()->qkArray(QStringLiteral("tags"))->append(QKValue(2));
    EXPECT_EQ(record.dict()->qkArray(QStringLiteral("tags"))->size(), 1);
    EXPECT_FALSE(copy == record);

    // A shallow copy of a dictionary shares the containers inside it.
    QKDictRef shallow = record.dict()->copy();
    // The append reaches the array that record also holds, which grows from [1] to [1,3]. The
    // removal touches only the shallow copy's own entries, so record keeps "text".
    shallow->qkArray(QStringLiteral("tags"))->append(QKValue(3));
    shallow->remove(QStringLiteral("text"));
    EXPECT_EQ(record.dict()->qkArray(QStringLiteral("tags"))->size(), 2);
    EXPECT_TRUE(record.dict()->contains(QStringLiteral("text")));

    // Moving and reassigning values of every kind keeps them intact.
    std::vector<QKValue> values;
    // The index modulo 3 picks the kind: 0 a string, 1 the shared record, 2 an integer. The vector
    // reallocates as it grows, which relocates values of all three kinds.
    for (int i = 0; i < 100; ++i)
        values.push_back(i % 3 == 0 ? QKValue(QString::number(i)) : i % 3 == 1 ? record : QKValue(i));
    // Each assignment replaces one kind by another: string by container, container by double,
    // integer by string. Slot 0 must still hold the record after slot 1, its source, is
    // overwritten.
    values[0] = values[1];
    values[1] = QKValue(1.5);
    values[2] = values[3];
    EXPECT_TRUE(values[0].isSame(record));
    EXPECT_EQ(values[1].doubleValue(), 1.5);
    EXPECT_EQ(values[99].string(), QStringLiteral("99"));
    EXPECT_EQ(values[2].string(), QStringLiteral("3"));
}

// Containers of one document are released one by one: a part kept from a document
// outlives the rest and stays whole, also when the parts are let go on several threads
// and while other documents are read.
TEST(QKValueType, PartsOfADocumentLiveOnTheirOwn)
{
    QByteArray doc = "[";
    // Element i has its own number inside, so a mixed-up part would show: i = 97 gives
    // {"n":97,"p":[97.5,[]]}.
    for (int i = 0; i < 3000; ++i)
        doc += (i ? "," : "") + QByteArray("{\"n\":") + QByteArray::number(i) + ",\"p\":[" +
               QByteArray::number(i) + ".5,[]]}";
    doc += "]";
    std::vector<QKValue> kept;
    std::vector<QKValue> elsewhere;
    {
        const QKValue all = QKJSON::parse(doc);
        ASSERT_TRUE(all.isArray());
        const auto &items = all.arrayPtr()->values();
        // Every 97th element is kept. The multiples of 97 below 3000 run from 0 to 97 * 30 = 2910,
        // which makes the 31 expected below.
        for (size_t i = 0; i < items.size(); ++i)
            (i % 97 == 0 ? kept : elsewhere).push_back(items[i]);
    }
    // This thread lets go of its elements while the main thread parses, so containers are released
    // and created on two threads at once.
    std::thread releaser([&elsewhere] {
        for (int round = 0; round < 20; ++round)
            QKJSON::parse(QByteArray("[[1],[2],{\"a\":[3]}]"));
        elsewhere.clear();
    });
    for (int round = 0; round < 20; ++round)
        ASSERT_TRUE(QKJSON::parse(doc).isArray());
    releaser.join();
    ASSERT_EQ(kept.size(), size_t(31));
    for (size_t k = 0; k < kept.size(); ++k) {
        // The k-th kept element was number k * 97 in the document, so k = 2 must read 194 and hold
        // 194.5.
        const int n = int(k * 97);
        const QKDict *d = kept[k].dictPtr();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->qkLong(QStringLiteral("n")), n);
        const QKArrayRef p = d->qkArray(QStringLiteral("p"));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->at(0).doubleValue(), n + 0.5);
        // The array came with two items, the number and an empty array, so one append makes three.
        p->append(QKValue(QStringLiteral("still mutable")));
        EXPECT_EQ(p->size(), 3);
    }
}

TEST(QKValueType, DictionaryKeepsKeysSorted)
{
    auto d = QKDict::make();
    d->set(QStringLiteral("b"), QKValue(1));
    d->set(QStringLiteral("a"), QKValue(2));
    d->set(QStringLiteral("B"), QKValue(3));
    // Setting an existing key replaces its value, 2 by 4, and adds no second entry. With "gone"
    // removed again, three keys remain.
    d->set(QStringLiteral("a"), QKValue(4));
    d->set(QStringLiteral("gone"), QKValue(5));
    d->set(QStringLiteral("gone"), QKValue()); // none removes
    ASSERT_EQ(d->size(), 3);
    // Capitals sort before small letters, so the order is B, a, b and not alphabetical without
    // regard to case.
    EXPECT_EQ(d->entries()[0].first, QStringLiteral("B"));
    EXPECT_EQ(d->entries()[1].first, QStringLiteral("a"));
    EXPECT_EQ(d->entries()[1].second.longValue(), 4);
    EXPECT_FALSE(d->contains(QStringLiteral("gone")));
    EXPECT_TRUE(d->value(QStringLiteral("zzz")).isNone());

    // These appends leave the keys out of order and "b" present twice until finishBulk sorts them
    // and keeps the later value. The result is A, B, a, b, with b changed from 1 to 7.
    d->appendUnsorted(QStringLiteral("A"), QKValue(6));
    d->appendUnsorted(QStringLiteral("b"), QKValue(7));
    d->finishBulk();
    ASSERT_EQ(d->size(), 4);
    EXPECT_EQ(d->entries()[0].first, QStringLiteral("A"));
    EXPECT_EQ(d->qkLong(QStringLiteral("b")), 7);
}

} // namespace
