/*
 * Keeps the settings as one QKDict and reads both values out of it on each call, so keys it
 * doesn't know pass from adopt to bytes. The setters refuse until setKnown(true), and adopt leaves
 * that flag alone.
 */
#include "NRSharedSettings.h"

#include "QKJSON.h"

namespace {
const QString kPrompt = QStringLiteral("prompt");
const QString kMarks = QStringLiteral("marks");
const int PROMPT_LIMIT = 2000;
}

NRSharedSettings::NRSharedSettings() : doc(QKDict::make()) {}

QString NRSharedSettings::prompt() const
{
    const QString p = doc->qkString(kPrompt);
    return p.isNull() ? QString(QLatin1String("")) : p;
}

bool NRSharedSettings::marks() const
{
    const QKValue v = doc->value(kMarks);
    if (v.isBool())
        return v.boolValue();
    if (v.isLong())
        return v.longValue() != 0;
    if (v.isDouble())
        return v.doubleValue() != 0.0;
    return true;
}

bool NRSharedSettings::adopt(const QKDictRef &from)
{
    // Both values are read before doc is replaced, to compare with afterwards.
    const QString oldPrompt = prompt();
    const bool oldMarks = marks();
    // Entries go into a new dictionary, so a later setPrompt or setMarks doesn't change the
    // caller's.
    doc = QKDict::make();
    if (from)
        for (const auto &[key, value] : from->entries())
            doc->set(key, value);
    return prompt() != oldPrompt || marks() != oldMarks;
}

bool NRSharedSettings::setPrompt(const QString &p)
{
    QString text = p.trimmed();
    if (text.size() > PROMPT_LIMIT) {
        // If a pair straddles the limit, at indexes 1999 and 2000, the cut leaves its first half
        // last and the chop gives 1999 units.
        text.truncate(PROMPT_LIMIT);
        // Cutting between the halves of a surrogate pair would leave half a character,
        // which the writer can only store as U+FFFD.
        if (text.back().isHighSurrogate())
            text.chop(1);
    }
    if (!known || text == prompt())
        return false;
    doc->set(kPrompt, text);
    return true;
}

bool NRSharedSettings::setMarks(bool m)
{
    if (!known || m == marks())
        return false;
    doc->set(kMarks, m);
    return true;
}

QByteArray NRSharedSettings::bytes() const { return QKJSON::dataWithObject(QKValue(doc)); }
