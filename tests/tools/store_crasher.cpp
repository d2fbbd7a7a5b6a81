// A local-mode draft store that edits its drafts as fast as it can, for crash tests: the
// test kills it at a random moment and checks what is left on disk.
//
// Usage: store_crasher APPDIR SEED
// Starts a store over APPDIR (local mode), makes one draft and waits until it is on disk,
// prints "ready N" with the number of drafts it found, then edits forever: new drafts,
// typing, deletions, corrections. Never exits by itself.
#include "NRIxo.h"
#include "NRStore.h"
#include "QKFiles.h"

#include <QCoreApplication>

#include <cstdio>
#include <random>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qkIdentifyApplication(QStringLiteral(OSTREL_APP_ORG), QStringLiteral(OSTREL_APP_NAME),
                          QStringLiteral(OSTREL_APP_VERSION), QStringLiteral(OSTREL_BUILD_RESOURCES),
                          QStringLiteral(OSTREL_INSTALL_RESOURCES));
    if (argc < 3) {
        fprintf(stderr, "usage: store_crasher APPDIR SEED\n");
        return 2;
    }
    NRStore store({QString::fromLocal8Bit(argv[1]), std::make_shared<NRIxo>(false)});
    store.start();
    const int found = int(store.drafts().size());
    // The file is written on the store's writer thread: ready once one edit is on disk,
    // so that every kill finds a document this store wrote, however slow the build.
    store.setText(QStringLiteral("started"), store.newDraft());
    store.waitForWrites();
    printf("ready %d\n", found);
    fflush(stdout);

    std::mt19937 rng(uint32_t(strtoul(argv[2], nullptr, 10)));
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const QString words[] = {QStringLiteral("ostrel "), QStringLiteral("quill "),
                             QStringLiteral("über "), QStringLiteral("draft\n"),
                             QStringLiteral("\n\n"), QStringLiteral("emoji \U0001F600 ")};
    for (;;) {
        QList<QKDictRef> live = store.drafts();
        const int op = pick(100);
        if (live.size() < 3 || (op < 10 && live.size() < 25)) {
            QKDictRef d = store.newDraft();
            store.setText(words[pick(6)] + QString::number(rng()), d);
        } else if (op < 15) {
            store.deleteDraft(live[pick(int(live.size()))]);
        } else if (op < 25) {
            QKDictRef d = live[pick(int(live.size()))];
            const QString text = d->qkString(QStringLiteral("text"));
            store.remember(text.left(40), text.left(40).toUpper());
            store.touch(d);
        } else {
            QKDictRef d = live[pick(int(live.size()))];
            QString text = d->qkString(QStringLiteral("text"));
            if (text.size() > 3000)
                text = text.mid(pick(2000));
            store.setText(text + words[pick(6)], d);
        }
    }
}
