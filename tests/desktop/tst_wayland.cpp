// The real program on a Wayland compositor (the fixture's headless Weston, Qt's Wayland
// platform): it runs its agent, a configure request puts the preferences window on the screen,
// and SIGTERM ends it cleanly.
//
// The window is seen in the protocol that the process speaks with the compositor, which
// libwayland prints with WAYLAND_DEBUG=client: a toplevel surface with the window's title that
// the compositor has configured and that has committed a buffer is a window on the screen.
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

const QString PreferencesTitle = QStringLiteral("Keyhaven Preferences");

// The environment of the Keyhaven processes under test. Keyhaven draws its widgets in shared
// memory and never uses OpenGL, so Qt's EGL integration stays out: Mesa's software renderer,
// which it would load here, keeps allocations until exit and is unloaded before LeakSanitizer
// can name it, which would fail the sanitizer suite over a library that Keyhaven does not use.
QProcessEnvironment keyhavenEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION"),
                       QStringLiteral("none"));
    return environment;
}

// Follows a client's side of the Wayland protocol, line by line, as far as it tells which
// toplevel windows were mapped.
class WaylandTrace
{
public:
    void feed(const QByteArray &data)
    {
        m_partial += data;
        qsizetype end;
        while ((end = m_partial.indexOf('\n')) >= 0) {
            parseLine(QString::fromUtf8(m_partial.left(end)));
            m_partial.remove(0, end + 1);
        }
    }

    // True once the compositor announced `interface` to the client.
    bool sawGlobal(const QString &interface) const { return m_globals.contains(interface); }
    // True once a toplevel with this title has been on the screen.
    bool wasMapped(const QString &title) const { return m_mappedTitles.contains(title); }
    bool hadToplevel() const { return m_hadToplevel; }

private:
    struct Toplevel
    {
        quint32 xdgSurface = 0;
        QString title;
        bool configured = false;
    };

    void parseLine(const QString &line)
    {
        // "[1234567.890]  -> wl_surface@7.commit()" for a request, without the arrow for an event;
        // the time is padded with blanks to seven digits.
        static const QRegularExpression message(
            QStringLiteral(R"re(^\[\s*[\d.]+\]\s+(-> )?(\w+)@(\d+)\.(\w+)\((.*)\)$)re"));
        const QRegularExpressionMatch m = message.match(line);
        if (!m.hasMatch())
            return;
        const bool request = !m.captured(1).isEmpty();
        const QString interface = m.captured(2);
        const quint32 id = m.captured(3).toUInt();
        const QString name = m.captured(4);
        const QString args = m.captured(5);

        if (!request) {
            if (interface == QLatin1String("wl_registry") && name == QLatin1String("global")) {
                static const QRegularExpression global(QStringLiteral(R"re(^\d+, "(\w+)")re"));
                m_globals.insert(global.match(args).captured(1));
            } else if (interface == QLatin1String("xdg_toplevel") &&
                       name == QLatin1String("configure") && m_toplevels.contains(id)) {
                m_toplevels[id].configured = true;
            }
            return;
        }
        if (interface == QLatin1String("xdg_wm_base") && name == QLatin1String("get_xdg_surface")) {
            static const QRegularExpression ids(
                QStringLiteral(R"re(xdg_surface@(\d+), wl_surface@(\d+))re"));
            const QRegularExpressionMatch a = ids.match(args);
            m_surfaceOf[a.captured(1).toUInt()] = a.captured(2).toUInt();
        } else if (interface == QLatin1String("xdg_surface") &&
                   name == QLatin1String("get_toplevel")) {
            static const QRegularExpression newId(QStringLiteral(R"re(xdg_toplevel@(\d+))re"));
            m_toplevels[newId.match(args).captured(1).toUInt()] = Toplevel{id, {}, false};
            m_hadToplevel = true;
        } else if (interface == QLatin1String("xdg_toplevel") &&
                   name == QLatin1String("set_title") && m_toplevels.contains(id)) {
            m_toplevels[id].title = args.mid(1, args.size() - 2); // without the quotes
        } else if (interface == QLatin1String("xdg_toplevel") && name == QLatin1String("destroy")) {
            m_toplevels.remove(id);
        } else if (interface == QLatin1String("wl_surface") && name == QLatin1String("attach")) {
            if (args.startsWith(QLatin1String("wl_buffer@")))
                m_withBuffer.insert(id);
            else
                m_withBuffer.remove(id);
        } else if (interface == QLatin1String("wl_surface") && name == QLatin1String("commit") &&
                   m_withBuffer.contains(id)) {
            for (const Toplevel &toplevel : std::as_const(m_toplevels)) {
                if (toplevel.configured && m_surfaceOf.value(toplevel.xdgSurface) == id)
                    m_mappedTitles.insert(toplevel.title);
            }
        }
    }

    QByteArray m_partial;
    QSet<QString> m_globals;
    QHash<quint32, quint32> m_surfaceOf; // xdg_surface -> wl_surface
    QHash<quint32, Toplevel> m_toplevels;
    QSet<quint32> m_withBuffer; // wl_surfaces with a buffer attached
    QSet<QString> m_mappedTitles;
    bool m_hadToplevel = false;
};

} // namespace

class TestWayland : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void configureRequestShowsWindow_data();
    void configureRequestShowsWindow();

private:
    QTemporaryDir m_dir;
    QString m_socket;
    QString m_envFile;
    std::unique_ptr<QProcess> m_keyhaven;
    WaylandTrace m_trace; // what m_keyhaven said to the compositor
    pid_t m_agent = -1;
};

void TestWayland::init()
{
    QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("wayland"));
    QVERIFY(!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
    m_socket = m_dir.filePath(QStringLiteral("agent.sock"));
    m_envFile = m_dir.filePath(QStringLiteral("agent.env"));
    QVERIFY(keyhaven::test::configureAgent(m_socket, m_envFile));
    m_trace = WaylandTrace();
}

void TestWayland::cleanup()
{
    // Asked to quit first, so that Keyhaven stops its own agent; whatever still serves the socket
    // is stopped, so that the next case starts on a free path.
    if (m_keyhaven)
        keyhaven::test::endProgram(*m_keyhaven);
    m_keyhaven.reset();
    QVERIFY(keyhaven::test::stopAgentsServing(m_socket));
    m_agent = -1;
    QFile::remove(m_envFile);
    QFile::remove(m_socket);
}

void TestWayland::configureRequestShowsWindow_data()
{
    QTest::addColumn<bool>("secondStart");
    QTest::newRow("method call on the bus") << false;
    QTest::newRow("second start") << true;
}

void TestWayland::configureRequestShowsWindow()
{
    QFETCH(bool, secondStart);

    m_keyhaven = std::make_unique<QProcess>();
    QProcessEnvironment environment = keyhavenEnvironment();
    environment.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
    m_keyhaven->setProcessEnvironment(environment);
    m_keyhaven->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    m_keyhaven->setProcessChannelMode(QProcess::ForwardedOutputChannel);
    connect(m_keyhaven.get(), &QProcess::readyReadStandardError, this,
            [this] { m_trace.feed(m_keyhaven->readAllStandardError()); });
    m_keyhaven->start();
    QVERIFY(m_keyhaven->waitForStarted());

    const std::optional<pid_t> agent = keyhaven::test::waitForAgentNamedIn(m_envFile);
    QVERIFY(agent);
    m_agent = *agent;
    // It speaks Wayland with the compositor, and shows nothing until asked.
    // Its Wayland traffic arrives on a pipe of its own, so it may still be on the way.
    QVERIFY(keyhaven::test::waitUntil(
        [&] { return m_trace.sawGlobal(QStringLiteral("xdg_wm_base")); }));
    QVERIFY(!m_trace.hadToplevel());

    if (secondStart) {
        QProcess second;
        second.setProcessEnvironment(keyhavenEnvironment());
        second.setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        second.start();
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
    } else {
        QCOMPARE(keyhaven::test::requestConfigure(), std::nullopt);
    }
    QVERIFY2(keyhaven::test::waitUntil([&] { return m_trace.wasMapped(PreferencesTitle); }),
             "the preferences window did not appear on the compositor");

    QVERIFY(keyhaven::test::signalProcess(m_keyhaven->processId(), SIGTERM));
    QVERIFY(m_keyhaven->waitForFinished(20000));
    QCOMPARE(m_keyhaven->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_keyhaven->exitCode(), 0);
    QVERIFY(keyhaven::test::waitUntil([&] { return !keyhaven::test::processIsAlive(m_agent); }));
    QVERIFY(!QFile::exists(m_envFile));
}

QTEST_GUILESS_MAIN(TestWayland)
#include "tst_wayland.moc"
