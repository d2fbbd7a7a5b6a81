/*
 * Holds corrections in a hash and the same paragraphs in a deque that records insertion order;
 * both change together, so each paragraph stands once in each.
 */
#include "NRCorrectionCache.h"
#include "NRStoreKeys.h"

#include <algorithm>

namespace {
const size_t CACHE_LIMIT = 2000;
}

void NRCorrectionCache::remember(const QString &p, const QString &fixed)
{
    auto it = map.find(p);
    if (it == map.end()) {
        map.insert(p, fixed);
        keys.push_back(p);
    } else {
        it.value() = fixed;
    }
    // At 2001 paragraphs one pass drops the front.
    while (keys.size() > CACHE_LIMIT) {
        map.remove(keys.front());
        keys.pop_front();
    }
}

void NRCorrectionCache::forget(const QString &p)
{
    // A removed entry has its paragraph in keys, so find cannot return end(), which erase must not
    // be given.
    if (map.remove(p) > 0)
        keys.erase(std::find(keys.begin(), keys.end(), p));
}

void NRCorrectionCache::learn(const QKDictRef &d)
{
    if (!d || d->qkLong(NRStoreKeys::kDeleted) > 0)
        return;
    const QKDictRef checked = d->qkDict(NRStoreKeys::kChecked);
    if (!checked)
        return;
    // Entries already cached are never replaced from documents.
    for (const auto &[key, value] : checked->entries())
        if (value.isString() && !value.string().isEmpty() && !map.contains(key))
            remember(key, value.string());
}

void NRCorrectionCache::clear()
{
    map.clear();
    keys.clear();
}
