/*
 * Passes every call to one QSettings object shared by the process, so a read sees an earlier write
 * even before sync().
 */
#include "Defaults.h"

#include <QCoreApplication>
#include <QSettings>

namespace {
// Built on the first call; names set later have no effect.
QSettings &settings()
{
    // The application names itself before the first setting is read.
    static QSettings s(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    return s;
}
}

QString Defaults::string(const QString &key)
{
    const QVariant v = settings().value(key);
    // Without the type test, an int 5 just stored through setValue would come back as "5".
    if (!v.isValid() || v.typeId() != QMetaType::QString)
        return QString();
    return v.toString();
}

QVariant Defaults::value(const QString &key) { return settings().value(key); }

void Defaults::setString(const QString &key, const QString &value) { settings().setValue(key, value); }

void Defaults::setValue(const QString &key, const QVariant &value) { settings().setValue(key, value); }

void Defaults::remove(const QString &key) { settings().remove(key); }

// Also takes in changes other processes made meanwhile.
void Defaults::sync() { settings().sync(); }
