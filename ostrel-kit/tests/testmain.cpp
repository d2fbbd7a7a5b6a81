// Shared main of every test: a Qt application on the offscreen platform, settings and
// data folders inside a private temporary home, then GoogleTest.
#include "QKFiles.h"

#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Keep every test's settings and files away from the user's own.
    QTemporaryDir home;
    home.setAutoRemove(true);
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8().constData(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8().constData(), 1);
    QStandardPaths::setTestModeEnabled(false);
    QApplication app(argc, argv);
    qkIdentifyApplication(QStringLiteral(OSTREL_APP_ORG), QStringLiteral(OSTREL_APP_NAME),
                          QStringLiteral(OSTREL_APP_VERSION), QStringLiteral(OSTREL_BUILD_RESOURCES),
                          QStringLiteral(OSTREL_INSTALL_RESOURCES));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
