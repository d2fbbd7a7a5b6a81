// Ostrel Scrivet: a proofreader that checks each changed paragraph with a language model.
#include "NRInstance.h"
#include "QKFiles.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    qkIdentifyApplication(QStringLiteral(OSTREL_APP_ORG), QStringLiteral(OSTREL_APP_NAME),
                          QStringLiteral(OSTREL_APP_VERSION), QStringLiteral(OSTREL_BUILD_RESOURCES),
                          QStringLiteral(OSTREL_INSTALL_RESOURCES));

    QMainWindow window;
    // One program per user: a later launch shows the running window and ends without
    // touching the drafts.
    NRInstance instance;
    QString error;
    switch (instance.claim([&window] { window.show(); window.raise(); window.activateWindow(); }, &error)) {
    case NRInstance::Shown:
        return 0;
    case NRInstance::Unreachable:
        std::fprintf(stderr, "Ostrel Scrivet: %s\n", qPrintable(error));
        return 1;
    case NRInstance::First:
        if (!error.isEmpty())
            std::fprintf(stderr, "Ostrel Scrivet: %s\n", qPrintable(error));
        break;
    }
    window.setWindowTitle(QStringLiteral("Ostrel Scrivet"));
    window.setCentralWidget(new QLabel(QStringLiteral("Ostrel Scrivet")));
    window.resize(900, 600);
    window.show();
    return app.exec();
}
