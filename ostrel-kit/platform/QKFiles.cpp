#include "QKFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <syslog.h>

QString qkAppSupportDir()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(base).filePath(QStringLiteral(OSTREL_BUNDLE_NAME));
}

QString qkResourcePath(const QString &name, const QString &type)
{
    if (name.isEmpty())
        return QString();
    const QString file = type.isEmpty() ? name : name + QLatin1Char('.') + type;
    const QString buildResources = QStringLiteral(OSTREL_BUILD_RESOURCES);
    const QString installResources = QStringLiteral(OSTREL_INSTALL_RESOURCES);
    // A program started from the build tree uses the resources built beside it, even
    // when an older copy is installed; an installed program prefers its own data folder,
    // then one relative to its executable (an install moved elsewhere).
    QString exeDir;
    if (QCoreApplication::instance())
        exeDir = QCoreApplication::applicationDirPath();
    const QString buildRoot = QFileInfo(buildResources).absolutePath();
    const bool fromBuildTree = !exeDir.isEmpty()
        && (exeDir == buildRoot || exeDir.startsWith(buildRoot + QLatin1Char('/')));
    QStringList places;
    if (fromBuildTree)
        places << buildResources;
    places << installResources;
    if (!exeDir.isEmpty())
        places << QDir(exeDir).absoluteFilePath(QStringLiteral("../share/ostrel-scrivet"));
    places << QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                     QStringLiteral("ostrel-scrivet"),
                                     QStandardPaths::LocateDirectory);
    if (!fromBuildTree)
        places << buildResources;
    for (const QString &dir : places) {
        if (dir.isEmpty())
            continue;
        const QString path = QDir(dir).filePath(file);
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}

bool qkWriteFileAtomically(const QString &path, const QByteArray &data, QString *error)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString().toLower();
        return false;
    }
    if (file.write(data) != data.size()) {
        if (error)
            *error = file.errorString().toLower();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString().toLower();
        return false;
    }
    return true;
}

bool qkReadFile(const QString &path, QByteArray *data, QString *error, bool *missing)
{
    QFile file(path);
    if (missing)
        *missing = !file.exists();
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString().toLower();
        return false;
    }
    *data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString().toLower();
        return false;
    }
    return true;
}

void qkSyslog(const QString &line)
{
    const QByteArray bytes = line.toUtf8();
    syslog(LOG_USER | LOG_NOTICE, "%s", bytes.constData());
}
