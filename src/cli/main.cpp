// ostrel-check: proofreads files and pipes from a terminal with Ostrel Scrivet's engine and
// settings.
#include "NRCheckOptions.h"
#include "NRCheckRun.h"
#include "QKFiles.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qkIdentifyApplication(QStringLiteral(OSTREL_APP_ORG), QStringLiteral(OSTREL_APP_NAME),
                          QStringLiteral(OSTREL_APP_VERSION), QStringLiteral(OSTREL_BUILD_RESOURCES),
                          QStringLiteral(OSTREL_INSTALL_RESOURCES));

    QString why;
    // mid(1) drops the program's own name, so parse() sees only what the user typed.
    const std::optional<NRCheckOptions> options = NRCheckOptions::parse(app.arguments().mid(1), &why);
    if (!options) {
        fprintf(stderr, "ostrel-check: %s\n", why.toUtf8().constData());
        // Status 2, so that a script can tell a bad command line from status 1, which reports that
        // corrections were found.
        return NRCheckRun::failed;
    }
    NRCheckRun run(*options);
    return run.exec();
}
