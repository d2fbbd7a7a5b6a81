// Ostrel Scrivet: a proofreader that checks each changed paragraph with a language model.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Ostrel"));
    QApplication::setApplicationName(QStringLiteral("Ostrel Scrivet"));
    QApplication::setApplicationVersion(QStringLiteral(OSTREL_BUNDLE_VERSION));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Ostrel Scrivet"));
    window.setCentralWidget(new QLabel(QStringLiteral("Ostrel Scrivet")));
    window.resize(900, 600);
    window.show();
    return app.exec();
}
