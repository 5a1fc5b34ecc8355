// qt-start FILE: starts a QApplication, takes a name on the session bus, and once the event loop
// runs writes FILE (a new file renamed into place, as Keyhaven puts its environment file) and
// quits.

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QTimer>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    if (argc != 2)
        return 2;
    const QString file = QString::fromLocal8Bit(argv[1]);
    QDBusConnection::sessionBus().registerService(QStringLiteral("org.keyhaven.BenchQtStart"));
    QTimer::singleShot(0, &app, [&] {
        QFile out(file + QStringLiteral(".new"));
        const bool written = out.open(QIODevice::WriteOnly) && out.write("ready\n") == 6;
        out.close();
        if (written && QFile::rename(out.fileName(), file))
            app.quit();
        else
            app.exit(1);
    });
    return app.exec();
}
