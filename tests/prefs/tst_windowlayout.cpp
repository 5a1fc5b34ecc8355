// The preferences window, its sheets and an alert on a real X screen of 1280x1024 (the fixture's
// Xvfb) managed by a real window manager (the fixture's openbox), at the scale that QT_SCALE_FACTOR
// sets (the test runs at 1 and at 2): every window fits the screen with every control in reach, and
// the preferences window can be resized down to the minimum that its layout needs.
#include "platform/Alerts.h"
#include "platform/UserDefaults.h"
#include "prefs/PrefController.h"
#include "session/LoginItems.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"
#include "support/XDisplay.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QtMath>

#include <functional>
#include <memory>

using namespace keyhaven;
using namespace Qt::StringLiterals;

namespace {

class NoLoginItems : public session::LoginItemsKit
{
public:
    session::LoginItemList copyLoginItems() override { return {0, {}}; }
    int addURLAtEnd(const QUrl &, bool) override { return 0; }
    int remove(int) override { return 0; }
};

// The controls of a window that the user works with, shown on its current page.
QList<QWidget *> visibleControls(QWidget *window)
{
    QList<QWidget *> controls;
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(window) || widget->window() != window)
            continue;
        if (qobject_cast<QAbstractButton *>(widget) != nullptr ||
            qobject_cast<QLineEdit *>(widget) != nullptr ||
            qobject_cast<QTreeWidget *>(widget) != nullptr ||
            qobject_cast<QTabBar *>(widget) != nullptr)
            controls << widget;
    }
    return controls;
}

// Why the window does not let the user reach all of it on its screen; empty when it does.
// `frame`: the window with the window manager's frame, on the screen.
QString unreachable(QWidget *window, const QRect &frame)
{
    const QRect screen = window->screen()->availableGeometry();
    if (!screen.contains(frame)) {
        return u"window %1,%2 %3x%4 is not within the screen %5x%6"_s.arg(frame.x())
            .arg(frame.y())
            .arg(frame.width())
            .arg(frame.height())
            .arg(screen.width())
            .arg(screen.height());
    }
    const QRect inside = window->rect();
    for (QWidget *control : visibleControls(window)) {
        const QRect at(control->mapTo(window, QPoint(0, 0)), control->size());
        // Its whole, or what the widgets above it show of it, is in the window.
        if (!inside.contains(at) || control->visibleRegion().isEmpty()) {
            return u"%1 \"%2\" at %3,%4 %5x%6 is out of the window's %7x%8"_s
                .arg(QString::fromLatin1(control->metaObject()->className()), control->objectName())
                .arg(at.x())
                .arg(at.y())
                .arg(at.width())
                .arg(at.height())
                .arg(inside.width())
                .arg(inside.height());
        }
    }
    return {};
}

} // namespace

class TestWindowLayout : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void windowsFitTheScreen_data();
    void windowsFitTheScreen();
    void preferencesWindowResizes();

private:
    QString showAndCheck(QWidget *window);

    test::XDisplay m_display;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<platform::UserDefaults> m_defaults;
    std::unique_ptr<prefs::PrefController> m_prefs;
};

void TestWindowLayout::initTestCase()
{
    // The fixture's openbox (--wm) manages the screen.
    QVERIFY2(m_display.hasWindowManager(), "no window manager: run under the fixture's --wm");
    const QSize screen = QGuiApplication::primaryScreen()->size();
    const qreal scale = qEnvironmentVariable("QT_SCALE_FACTOR", u"1"_s).toDouble();
    QCOMPARE(screen, (QSize(qRound(1280 / scale), qRound(1024 / scale))));
}

void TestWindowLayout::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_defaults = std::make_unique<platform::UserDefaults>(m_dir->filePath(u"prefs.conf"_s));
    m_defaults->setInteger(7, prefs::PrefVersionKey);
    // Long values, as a user may have them.
    m_defaults->setObject(u"/home/a-rather-long-user-name/.config/keyhaven/agent/socket"_s,
                          prefs::SocketPathKey);
    m_defaults->setObject(u"/home/a-rather-long-user-name/.config/keyhaven/agent-environment"_s,
                          prefs::EnvFileKey);
    m_prefs = std::make_unique<prefs::PrefController>(
        *m_defaults,
        platform::BundleInfo(
            {{platform::BundleVersionKey, u"7"_s},
             {platform::BundleShortVersionKey, u"1.0.0"_s},
             {platform::BundleCopyrightKey, u"Copyright © 2026 The Keyhaven developers"_s}}),
        u"/opt/keyhaven/KeyhavenHelper.app"_s, std::make_unique<NoLoginItems>());
}

void TestWindowLayout::cleanup()
{
    m_prefs.reset();
    m_defaults.reset();
    m_dir.reset();
}

// Shows the window and waits until the window manager has framed and placed it; then gives why
// it does not fit (see unreachable()), or an empty text.
QString TestWindowLayout::showAndCheck(QWidget *window)
{
    if (!window->isVisible())
        window->show();
    if (!QTest::qWaitForWindowExposed(window, 20000))
        return u"<not shown>"_s;
    // The frame as the window manager announces it, in the screen's own pixels.
    std::optional<std::array<unsigned int, 4>> extents;
    if (!test::waitUntil([&] {
            extents = m_display.frameExtents(static_cast<unsigned int>(window->winId()));
            return extents.has_value();
        }))
        return u"<not framed>"_s;
    const qreal scale = window->devicePixelRatioF();
    const auto logical = [scale](unsigned int pixels) { return qCeil(pixels / scale); };
    const QRect frame =
        window->geometry().marginsAdded(QMargins(logical((*extents)[0]), logical((*extents)[2]),
                                                 logical((*extents)[1]), logical((*extents)[3])));
    return unreachable(window, frame);
}

void TestWindowLayout::windowsFitTheScreen_data()
{
    QTest::addColumn<QString>("shown");
    QTest::newRow("preferences, General") << u"General"_s;
    QTest::newRow("preferences, Keys") << u"Keys"_s;
    QTest::newRow("About sheet") << u"About"_s;
    QTest::newRow("Add Key sheet") << u"Add Key"_s;
    QTest::newRow("restart sheet") << u"restart"_s;
    QTest::newRow("socket alert") << u"socket alert"_s;
}

void TestWindowLayout::windowsFitTheScreen()
{
    QFETCH(QString, shown);
    QWidget *window = m_prefs->window();
    auto *tabs = window->findChild<QTabWidget *>(u"preferencesTabs"_s);

    if (shown == u"socket alert"_s) {
        QString why = u"<the alert did not come up>"_s;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr || !box->isVisible())
                return;
            poll.stop();
            why = showAndCheck(box);
            box->buttons().constFirst()->click();
        });
        poll.start(10);
        platform::modalAlertPresenter().runModalAlert(
            {test::SocketAlertTitle,
             test::socketAlertMessage(
                 u"/home/a-rather-long-user-name/.config/keyhaven/agent/socket"_s),
             u"Overwrite"_s, u"Quit Keyhaven"_s, u"Configure..."_s});
        QVERIFY2(why.isEmpty(), qPrintable(why));
        return;
    }

    tabs->setCurrentWidget(
        window->findChild<QWidget *>(shown == u"Keys"_s ? u"keysTab"_s : u"generalTab"_s));
    m_prefs->makeKeyAndOrderFront();
    QString why = showAndCheck(window);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QWidget *sheet = window;
    if (shown == u"About"_s) {
        m_prefs->showAboutPanel();
        sheet = window->findChild<QDialog *>(u"aboutWindow"_s);
    } else if (shown == u"Add Key"_s) {
        tabs->setCurrentWidget(window->findChild<QWidget *>(u"keysTab"_s));
        window->findChild<QPushButton *>(u"addKeyButton"_s)->click();
        sheet = window->findChild<QDialog *>(u"addKeyDialog"_s);
    } else if (shown == u"restart"_s) {
        m_prefs->quitProgram();
        sheet = window->findChild<QMessageBox *>();
    }
    QVERIFY(sheet != nullptr);
    why = showAndCheck(sheet);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    if (sheet != window) {
        QVERIFY(qobject_cast<QDialog *>(sheet) != nullptr);
        static_cast<QDialog *>(sheet)->reject();
        if (auto *box = qobject_cast<QMessageBox *>(sheet))
            box->buttons().constFirst()->click();
    }
}

void TestWindowLayout::preferencesWindowResizes()
{
    QWidget *window = m_prefs->window();
    m_prefs->makeKeyAndOrderFront();
    QString why = showAndCheck(window);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // Not of a fixed size, and no smaller than its layout needs.
    QVERIFY(window->minimumSize() != window->maximumSize());
    QCOMPARE(window->minimumSize(), window->layout()->totalMinimumSize());

    // The window manager shrinks it to that, and it still fits, with all in reach, on each page.
    auto *tabs = window->findChild<QTabWidget *>(u"preferencesTabs"_s);
    window->resize(window->minimumSize());
    QVERIFY(test::waitUntil([&] { return window->size() == window->minimumSize(); }));
    for (const QString &page : {u"generalTab"_s, u"keysTab"_s}) {
        tabs->setCurrentWidget(window->findChild<QWidget *>(page));
        why = showAndCheck(window);
        QVERIFY2(why.isEmpty(), qPrintable(page + u": "_s + why));
    }

    // And makes it larger.
    const QSize larger = window->minimumSize() + QSize(100, 60);
    window->resize(larger);
    QVERIFY(test::waitUntil([&] { return window->size() == larger; }));
    why = showAndCheck(window);
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

QTEST_MAIN(TestWindowLayout)
#include "tst_windowlayout.moc"
