// Ostrel Scrivet: a proofreader that checks each changed paragraph with a language model.
#include "NRApp.h"
#include "NRInstance.h"
#include "QKFiles.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    qkIdentifyApplication(QStringLiteral(OSTREL_APP_ORG), QStringLiteral(OSTREL_APP_NAME),
                          QStringLiteral(OSTREL_APP_VERSION), QStringLiteral(OSTREL_BUILD_RESOURCES),
                          QStringLiteral(OSTREL_INSTALL_RESOURCES));
    // The desktop entry's name, so window managers match the window to its launcher; the
    // icon has the same name in the theme and in the resources.
    QGuiApplication::setDesktopFileName(QStringLiteral(OSTREL_APP_ID));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral(OSTREL_APP_ID),
                                                 QIcon(qkResourcePath(QStringLiteral(OSTREL_APP_ID),
                                                                      QStringLiteral("png")))));

    NRApp delegate;
    delegate.buildMenus();

    // One program per user: a later launch shows the running window and ends without
    // touching the drafts.
    NRInstance instance;
    QString error;
    switch (instance.claim([&delegate] { delegate.applicationShouldHandleReopen(false); }, &error)) {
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
    delegate.setQuittingHook([&instance] { instance.stopListening(); });
    delegate.installQuitRoutes();

    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
