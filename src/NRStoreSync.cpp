// The sync half of the store: loads and saves with the desk daemon, sequence numbers and
// the shared settings. (Placeholder definitions until the sync lands.)
#include "NRStore.h"

#include "NRIxo.h"

#include <QTimer>

void NRStore::load() {}
void NRStore::loaded(const QKJobRef &) {}
void NRStore::retry(QTimer *) { retryTimer = nullptr; }
void NRStore::saveNow(QTimer *) { saveTimer = nullptr; }
void NRStore::save() {}
void NRStore::saved(const QKJobRef &) {}
void NRStore::retrySave(QTimer *) { retryTimer = nullptr; }
void NRStore::flush() {}
bool NRStore::isBusy() const { return !local && (dirty || saving); }
std::any NRStore::loadOnWorker(QKCallJob &) { return {}; }
QKDictRef NRStore::fetch(const QString &) { return nullptr; }
std::any NRStore::saveOnWorker(QKCallJob &) { return {}; }
QKDictRef NRStore::putOnWorker(const QString &, QKCallJob &) { return nullptr; }

QString NRStore::prompt() const
{
    const QString p = config ? config->qkString(QStringLiteral("prompt")) : QString();
    return p.isNull() ? QString(QLatin1String("")) : p;
}
bool NRStore::marks() const { return true; }
void NRStore::setPrompt(const QString &) {}
void NRStore::setMarks(bool) {}
void NRStore::saveConfig() {}
std::any NRStore::saveConfigOnWorker(QKCallJob &) { return {}; }
void NRStore::savedConfig(const QKJobRef &) {}
