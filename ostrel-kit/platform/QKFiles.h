#pragma once
// Files: the application-support folder, resources, whole-file atomic writes, the system log.
#include <QByteArray>
#include <QString>

// The program's own folder under the user's data location, "Ostrel Scrivet" inside
// QStandardPaths::GenericDataLocation (normally ~/.local/share). Not created here.
QString qkAppSupportDir();

// The path of resource name.type in the installed data folder or the build tree's
// resources folder, or a null QString when it is in neither. type may be empty.
QString qkResourcePath(const QString &name, const QString &type);

// Writes data to path as a whole: a temporary file beside it, then a rename over it, so a
// crash leaves either the old or the new content. Creates missing parent folders.
// Returns false with a short lower-case reason in error (may be null) on failure.
bool qkWriteFileAtomically(const QString &path, const QByteArray &data, QString *error);

// Reads the whole file. Returns false with a reason in error when it cannot be read;
// *missing (may be null) is set when the file does not exist.
bool qkReadFile(const QString &path, QByteArray *data, QString *error, bool *missing = nullptr);

// One line to the system log (syslog, user facility, notice level).
void qkSyslog(const QString &line);
