#pragma once
// The one way into the store's state from outside its operations, for tests, test tools
// and benchmarks that arrange a state directly or look at one the operations do not
// show. The program itself never includes this header.
#include "NRStore.h"

struct NRStoreSeam {
    // The records in list order, tombstones and fresh drafts included.
    static QList<QKDictRef> &drafts_(NRStore &s) { return s.records_.list_; }
    static QSet<QString> &fresh(NRStore &s) { return s.records_.fresh_; }
    static QHash<QString, int64_t> &told(NRStore &s) { return s.records_.told_; }
    static QString &toldBase(NRStore &s) { return s.records_.toldBase_; }
    static QKDictRef &extra(NRStore &s) { return s.records_.extra_; }
    static const QHash<QString, QString> &cache(NRStore &s) { return s.cache.entries(); }
    static const std::deque<QString> &cacheOrder(NRStore &s) { return s.cache.order(); }
    static const NRCorrectionShelf &shelf(NRStore &s) { return s.shelf; }
    static const QKDictRef &config(NRStore &s) { return s.settings.document(); }
    static NRSharedSettings &settings(NRStore &s) { return s.settings; }
    static bool &local(NRStore &s) { return s.local; }
    static bool &loaded_(NRStore &s) { return s.loaded_; }
    static bool &live(NRStore &s) { return s.live; }
    static bool &dirty(NRStore &s) { return s.sync.dirty; }
    static bool &saving(NRStore &s) { return s.sync.saving; }
    static bool &again(NRStore &s) { return s.sync.again; }
    static QString &away(NRStore &s) { return s.sync.away_; }
    static int64_t &lastSeq(NRStore &s) { return s.sync.lastSeq; }
    static int64_t &loadsAsked(NRStore &s) { return s.sync.loadsAsked; }
    static int64_t &loadsDone(NRStore &s) { return s.sync.loadsDone; }
    static int &configWritesOut(NRStore &s) { return s.sync.configWritesOut; }
    static QTimer *&saveTimer(NRStore &s) { return s.sync.saveTimer; }
    static QTimer *&retryTimer(NRStore &s) { return s.sync.retryTimer; }
    static QTimer *&saveRetryTimer(NRStore &s) { return s.sync.saveRetryTimer; }
};
