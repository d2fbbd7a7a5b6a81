#include "QKAddress.h"

QString qkNormaliseBase(const QString &text, const QString &httpsHost)
{
    QString t = text.trimmed();
    while (t.endsWith(QLatin1Char('/')))
        t.chop(1);
    if (t.isEmpty())
        return QString();
    if (!t.contains(QLatin1String("://")))
        t.prepend(!httpsHost.isEmpty() && t == httpsHost ? QLatin1String("https://") : QLatin1String("http://"));
    return t;
}
