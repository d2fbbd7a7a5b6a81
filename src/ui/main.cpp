// Ostrel Scrivet: a proofreader that checks each changed paragraph with a language model.
#include "QKFiles.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    qkIdentifyApplication(QStringLiteral(OSTREL_APP_ORG), QStringLiteral(OSTREL_APP_NAME),
                          QStringLiteral(OSTREL_APP_VERSION), QStringLiteral(OSTREL_BUILD_RESOURCES),
                          QStringLiteral(OSTREL_INSTALL_RESOURCES));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Ostrel Scrivet"));
    window.setCentralWidget(new QLabel(QStringLiteral("Ostrel Scrivet")));
    window.resize(900, 600);
    window.show();
    return app.exec();
}
