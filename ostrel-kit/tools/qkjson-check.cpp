// qkjson-check FILE: exits 0 and prints nothing when FILE is a JSON document the kit's
// reader accepts; otherwise prints the reader's phrase and exits 1. A file that cannot
// be read is reported on standard error with exit status 2.
#include "QKJSON.h"

#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qkjson-check FILE\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s: %s\n", argv[1], qPrintable(file.errorString()));
        return 2;
    }
    const QByteArray data = file.readAll();
    QString error;
    if (QKJSON::parse(data, &error).isNone()) {
        std::printf("%s\n", error.toUtf8().constData());
        return 1;
    }
    return 0;
}
