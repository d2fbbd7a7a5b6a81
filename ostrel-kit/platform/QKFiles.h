#pragma once
// Files: the application-support folder, resources, whole-file atomic writes, the system log.
#include <QByteArray>
#include <QString>

// The program's own folder under the user's data location: the application's name
// (QCoreApplication::applicationName, set by the program's main) inside
// QStandardPaths::GenericDataLocation (normally ~/.local/share). Not created here.
QString qkAppSupportDir();

// Where the application's resources are: the build tree's resources folder and the
// installed data folder (its last component names the folder looked for relative to the
// executable, ../share/NAME). Set once by the program before the first qkResourcePath.
void qkSetResourceFolders(const QString &buildTree, const QString &installed);

// Names the application once, at the top of its main after the application object exists:
// organization and name for settings, keychain-free paths and the user agent, the version,
// and the resource folders (as qkSetResourceFolders).
void qkIdentifyApplication(const QString &organization, const QString &name, const QString &version,
                           const QString &buildResources, const QString &installedResources);

// The path of resource name.type in the installed data folder or the build tree's
// resources folder, or a null QString when it is in neither (or neither was set).
// type may be empty.
QString qkResourcePath(const QString &name, const QString &type);

// Writes data to path as a whole: a temporary file beside it, then a rename over it, so a
// crash leaves either the old or the new content. Creates missing parent folders.
// durable: the data is synced before the rename and the folder after it, so the new
// content survives a power cut once this returns (slow: for writers off the main thread).
// Returns false with a short lower-case reason in error (may be null) on failure.
bool qkWriteFileAtomically(const QString &path, const QByteArray &data, QString *error,
                           bool durable = false);

// Reads the whole file. Returns false with a reason in error when it cannot be read;
// *missing (may be null) is set when the file does not exist.
bool qkReadFile(const QString &path, QByteArray *data, QString *error, bool *missing = nullptr);

// One line to the system log (syslog, user facility, notice level).
void qkSyslog(const QString &line);
