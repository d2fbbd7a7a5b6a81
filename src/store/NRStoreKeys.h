#pragma once
// Names the store's files share: record keys, document keys and local file names.
#include <QString>

namespace NRStoreKeys {

// Keys of a draft record.
inline const QString kId = QStringLiteral("id");
inline const QString kText = QStringLiteral("text");
inline const QString kChecked = QStringLiteral("checked");
inline const QString kCreated = QStringLiteral("created");
inline const QString kUpdated = QStringLiteral("updated");
inline const QString kDeleted = QStringLiteral("deleted");
// The `updated` times of the versions a record was made from, its own first (see
// NRStoreDocs.cpp), and, on a conflict copy, the id of the draft it was split from.
inline const QString kLineage = QStringLiteral("lineage");
inline const QString kConflictOf = QStringLiteral("conflictOf");

// Keys of the drafts document.
inline const QString kDrafts = QStringLiteral("drafts");
inline const QString kVersion = QStringLiteral("version");

// Files in the store's folder.
inline const QString kDraftsFile = QStringLiteral("drafts.json");
inline const QString kPendingFile = QStringLiteral("pending.json");
inline const QString kConfigFile = QStringLiteral("config.json");
// Corrections made under other model settings (NRCorrectionShelf); never leaves this
// computer.
inline const QString kCorrectionsFile = QStringLiteral("corrections.json");

} // namespace NRStoreKeys
