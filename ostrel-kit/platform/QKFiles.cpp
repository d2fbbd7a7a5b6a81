#include "QKFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {
QString &buildResourcesFolder()
{
    static QString folder;
    return folder;
}
QString &installResourcesFolder()
{
    static QString folder;
    return folder;
}
}

QString qkAppSupportDir()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(base).filePath(QCoreApplication::applicationName());
}

void qkSetResourceFolders(const QString &buildTree, const QString &installed)
{
    buildResourcesFolder() = buildTree;
    installResourcesFolder() = installed;
}

void qkIdentifyApplication(const QString &organization, const QString &name, const QString &version,
                           const QString &buildResources, const QString &installedResources)
{
    QCoreApplication::setOrganizationName(organization);
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(version);
    qkSetResourceFolders(buildResources, installedResources);
}

QString qkResourcePath(const QString &name, const QString &type)
{
    if (name.isEmpty())
        return QString();
    const QString file = type.isEmpty() ? name : name + QLatin1Char('.') + type;
    const QString buildResources = buildResourcesFolder();
    const QString installResources = installResourcesFolder();
    if (buildResources.isEmpty() && installResources.isEmpty())
        return QString();
    // A program started from the build tree uses the resources built beside it, even
    // when an older copy is installed; an installed program prefers its own data folder,
    // then one relative to its executable (an install moved elsewhere).
    QString exeDir;
    if (QCoreApplication::instance())
        exeDir = QCoreApplication::applicationDirPath();
    const QString buildRoot = QFileInfo(buildResources).absolutePath();
    const QString installedName = QFileInfo(installResources).fileName();
    const bool fromBuildTree = !exeDir.isEmpty()
        && (exeDir == buildRoot || exeDir.startsWith(buildRoot + QLatin1Char('/')));
    QStringList places;
    if (fromBuildTree)
        places << buildResources;
    places << installResources;
    if (!exeDir.isEmpty())
        places << QDir(exeDir).absoluteFilePath(QStringLiteral("../share/") + installedName);
    places << QStandardPaths::locate(QStandardPaths::GenericDataLocation, installedName,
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

bool qkWriteFileAtomically(const QString &path, const QByteArray &data, QString *error, bool durable)
{
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    auto fail = [&](const QString &what) {
        if (error)
            *error = what;
        return false;
    };
    if (!QDir().mkpath(dir))
        return fail(QStringLiteral("cannot create the folder %1").arg(dir));

    // A temporary file beside the target, then a rename over it: a reader or a crash sees
    // the old content or the new, never a mix. Without durable there is no sync: the
    // rename orders the data before the new name on the journalling file systems we run
    // on, and a power cut can cost the last moments of writing, not the file.
    QByteArray tmpl = QFile::encodeName(info.absoluteFilePath()) + ".tmp-XXXXXX";
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))));
    // Keep the target's permissions; a new file stays private to the user (mkostemp's 0600).
    struct stat st;
    if (::stat(QFile::encodeName(info.absoluteFilePath()).constData(), &st) == 0)
        fchmod(fd, st.st_mode & 07777);

    const char *p = data.constData();
    qsizetype left = data.size();
    int err = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        p += n;
        left -= n;
    }
    if (!err && durable && ::fdatasync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && !err)
        err = errno;
    if (!err && ::rename(tmpl.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) != 0)
        err = errno;
    if (err) {
        ::unlink(tmpl.constData());
        return fail(QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(strerror(err))));
    }
    if (durable) {
        // The new name lives in the folder: until the folder is synced, a power cut may
        // bring back the old file.
        const int dfd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || ::fsync(dfd) != 0) {
            const int e = errno;
            if (dfd >= 0)
                ::close(dfd);
            return fail(QStringLiteral("cannot sync the folder %1: %2").arg(dir, QString::fromLocal8Bit(strerror(e))));
        }
        ::close(dfd);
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
