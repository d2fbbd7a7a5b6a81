#pragma once
// User defaults: per-computer settings in QSettings under the application's organization
// and name (QCoreApplication, set by the program's main before the first use). Main thread
// only; workers read copies that their owners keep.
#include <QString>
#include <QVariant>

class Defaults {
public:
    // The string stored under key, or a null QString when absent or not a string.
    static QString string(const QString &key);
    // The value under key, or an invalid QVariant when absent.
    static QVariant value(const QString &key);
    static void setString(const QString &key, const QString &value);
    static void setValue(const QString &key, const QVariant &value);
    static void remove(const QString &key);
    // Writes pending changes to disk (QSettings also does this by itself on its own time).
    static void sync();
};
