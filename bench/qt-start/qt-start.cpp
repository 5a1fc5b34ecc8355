// qt-start FILE [--stay]: starts a QApplication, takes a name on the session bus, and once the
// event loop runs writes FILE (a new file renamed into place, as Keyhaven puts its environment
// file) and quits; with --stay it keeps running instead, until a signal ends it, so that its
// memory can be read.

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QTimer>

#include <cstring>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    const bool stay = argc == 3 && std::strcmp(argv[2], "--stay") == 0;
    if (argc != 2 && !stay)
        return 2;
    const QString file = QString::fromLocal8Bit(argv[1]);
    QDBusConnection::sessionBus().registerService(QStringLiteral("org.keyhaven.BenchQtStart"));
    QTimer::singleShot(0, &app, [&] {
        QFile out(file + QStringLiteral(".new"));
        const bool written = out.open(QIODevice::WriteOnly) && out.write("ready\n") == 6;
        out.close();
        if (!written || !QFile::rename(out.fileName(), file))
            app.exit(1);
        else if (!stay)
            app.quit();
    });
    return app.exec();
}
