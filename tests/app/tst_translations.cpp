// Every visible text goes through Qt's translation system: each window, sheet and alert is shown
// under a pseudo-translation that marks every text it translates, and no text is left unmarked
// but the user's own data. The German translation is complete and current, and it is what a
// German user sees; in each window and language every key of a mnemonic is used once.
#include "keychain/KeychainHandler.h"
#include "platform/Mnemonics.h"
#include "platform/Translations.h"
#include "prefs/KeyPolicyDialog.h"
#include "prefs/KeysPane.h"
#include "support/ControllerFixture.h"
#include "support/FileSupport.h"
#include "support/Keyring.h"
#include "support/SshKeys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QDomDocument>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QTreeWidget>

#include <functional>
#include <memory>

using namespace keyhaven;
using namespace Qt::StringLiterals;

namespace {

// escaped() removes only a span that starts with Open and ends with Close with neither bracket
// inside it, so a text that PseudoTranslator wraps counts as translated, and a nested one is
// cleared by repeating that removal.
const QString Open = u"⟦"_s;
const QString Close = u"⟧"_s;

// Marks every text that asks for a translation, in any context.
class PseudoTranslator : public QTranslator
{
public:
    // The context, disambiguation and plural count are ignored: any source text comes back
    // wrapped, so tr("Cancel") in any class shows as ⟦Cancel⟧ and an unwrapped word on screen
    // never went through a translator.
    QString translate(const char *, const char *source, const char *, int) const override
    {
        return Open + QString::fromUtf8(source) + Close;
    }
    // A QTranslator with nothing loaded reports itself empty; this one has no file, so it answers
    // false to count as holding a translation for every text.
    bool isEmpty() const override { return false; }
};

// The texts a window shows, with where each is.
QList<std::pair<QString, QString>> shownTexts(QWidget *window)
{
    QList<std::pair<QString, QString>> texts;
    // Blank or whitespace-only values are dropped, so unset properties add no entries; the
    // location is the object name plus the kind of text, so an unnamed widget shows as " title"
    // and so on.
    const auto add = [&texts](const QObject *where, const QString &what, const QString &text) {
        if (!text.trimmed().isEmpty())
            texts.append({where->objectName() + u" "_s + what, text});
    };
    // findChildren is recursive and leaves out the window itself, hence the prepend; dialogs
    // parented to the window are collected too.
    QList<QWidget *> widgets = window->findChildren<QWidget *>();
    widgets.prepend(window);
    for (QWidget *widget : widgets) {
        // Only a widget that is a window shows its title, so other widgets pass an empty string,
        // which add() drops.
        add(widget, u"title"_s, widget->isWindow() ? widget->windowTitle() : QString());
        add(widget, u"tool tip"_s, widget->toolTip());
        add(widget, u"accessible name"_s, widget->accessibleName());
        if (auto *label = qobject_cast<QLabel *>(widget))
            add(widget, u"text"_s, label->text());
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            add(widget, u"text"_s, button->text());
        if (auto *group = qobject_cast<QGroupBox *>(widget))
            add(widget, u"title"_s, group->title());
        if (auto *field = qobject_cast<QLineEdit *>(widget))
            add(widget, u"placeholder"_s, field->placeholderText());
        if (auto *tabs = qobject_cast<QTabWidget *>(widget)) {
            for (int i = 0; i < tabs->count(); ++i)
                add(widget, u"tab"_s, tabs->tabText(i));
        }
        if (auto *tree = qobject_cast<QTreeWidget *>(widget)) {
            for (int column = 0; column < tree->columnCount(); ++column)
                add(widget, u"header"_s, tree->headerItem()->text(column));
            // The words of the list; its other cells are the keys' own facts.
            for (int row = 0; row < tree->topLevelItemCount(); ++row) {
                // Only these two columns and column 3's tool tip are read from the rows; the
                // header row is checked for every column above.
                for (const int column : {3, 4})
                    add(widget, u"cell"_s, tree->topLevelItem(row)->text(column));
                add(widget, u"cell tip"_s, tree->topLevelItem(row)->toolTip(3));
            }
        }
    }
    return texts;
}

// What of a text escaped the translation: the text without its marked parts and the data given,
// when letters are left.
QString escaped(QString text, const QStringList &data)
{
    // The class excludes both brackets, so each match is an innermost span: in ⟦Open ⟦Keys⟧⟧ it
    // first finds ⟦Keys⟧.
    static const QRegularExpression marked(u"⟦[^⟦⟧]*⟧"_s);
    // The data goes before the marks, and in the order given. In show() the key's full path comes
    // before the home folder: removing the home first would leave /.ssh/id_ed25519, whose letters
    // would count as escaped. A value inside a marked text, as in ⟦Key /home/u/.ssh/id_ed25519⟧,
    // leaves ⟦Key ⟧, which the loop then removes.
    for (const QString &value : data)
        text.replace(value, QString());
    // Inside out: a translated text may hold another one.
    for (QString before; before != text;) {
        before = text;
        text.remove(marked);
    }
    // Only letters fail a text, so leftover spaces, digits and punctuation such as ": " or "…" are
    // accepted; the residue is returned so the caller can tell the text failed.
    for (const QChar c : text) {
        if (c.isLetter())
            return text;
    }
    return {};
}

// Each mnemonic of the window's controls, with its control, from the texts that carry one.
QStringList mnemonicClashes(QWidget *window)
{
    // Ordered by key, so the report lists clashes alphabetically by character; each value holds
    // the object names that use that key.
    QMap<QChar, QStringList> byKey;
    QStringList missing;
    const auto note = [&](const QString &where, const QString &text) {
        // A null QChar from platform::mnemonicOf means the text gives no key, and the control is
        // listed as having none.
        const QChar key = platform::mnemonicOf(text);
        if (key.isNull())
            missing << where;
        else
            byKey[key] << where;
    };
    // The search reaches child dialogs too, so only controls whose own window is this one are
    // checked.
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (widget->window() != window)
            continue;
        // Buttons count only when they can take focus, have a parent and text, and their object
        // name does not start with qt_.
        auto *button = qobject_cast<QAbstractButton *>(widget);
        // The link has no keyboard focus at all.
        if (button != nullptr && button->focusPolicy() != Qt::NoFocus &&
            button->parent() != nullptr && !button->text().isEmpty() &&
            !button->objectName().startsWith(u"qt_"_s))
            note(button->objectName(), button->text());
        // A label's mnemonic only moves focus to its buddy, so labels without one are left out.
        if (auto *label = qobject_cast<QLabel *>(widget); label != nullptr && label->buddy())
            note(label->objectName(), label->text());
        // Each tab is reported under its page's object name, since the tab bar itself has no
        // per-tab name.
        if (auto *tabs = qobject_cast<QTabWidget *>(widget)) {
            for (int i = 0; i < tabs->count(); ++i)
                note(tabs->widget(i)->objectName(), tabs->tabText(i));
        }
    }
    QStringList clashes;
    for (auto it = byKey.cbegin(); it != byKey.cend(); ++it) {
        // Two controls that give the same key produce one line, such as "K: first, second"; a key
        // used once is fine.
        if (it.value().size() > 1)
            clashes << QString(it.key()) + u": "_s + it.value().join(u", "_s);
    }
    // Controls without a mnemonic are listed after all clashes, each as "name: no mnemonic".
    for (const QString &where : missing)
        clashes << where + u": no mnemonic"_s;
    return clashes;
}

} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void everyTextIsTranslated_data();
    void everyTextIsTranslated();
    void germanIsCompleteAndCurrent();
    void mnemonicsAreUnique_data();
    void mnemonicsAreUnique();
    void germanForAGermanUser();

private:
    // Shows the window or alert that the row names; `check` gets it while it is up, with the
    // data it shows. For an alert of the controller, `alert` gets its texts instead.
    void show(const QString &what, const std::function<void(QWidget *, const QStringList &)> &check,
              const std::function<void(const platform::AlertText &)> &alert = {});

    // Set only by rows that install one; cleanup() removes it from the application before
    // destroying it.
    std::unique_ptr<QTranslator> m_translator;
    // Recreated for every row in init(), so alerts answered, preferences set and windows opened in
    // one row do not reach the next.
    std::unique_ptr<test::ControllerFixture> m_fixture;
};

// Runs once for all rows; show() later expects this to be the only key in the Keys list.
void TestTranslations::initTestCase()
{
    // A key without its passphrase, and the message of a key that failed to load.
    QVERIFY(test::makeKey(QDir::home().filePath(u".ssh/id_ed25519"_s),
                          {u"ed25519"_s, u"secret"_s, u"me@example"_s}));
}

void TestTranslations::init()
{
    m_fixture = std::make_unique<test::ControllerFixture>();
    QVERIFY(m_fixture->isValid());
}

// The translator goes first, then the preferences window is ordered out before the fixture's
// finish() is verified.
void TestTranslations::cleanup()
{
    if (m_translator) {
        QCoreApplication::removeTranslator(m_translator.get());
        m_translator.reset();
    }
    if (m_fixture) {
        m_fixture->prefs().orderOut();
        QVERIFY(m_fixture->finish());
        m_fixture.reset();
    }
}

void TestTranslations::show(const QString &what,
                            const std::function<void(QWidget *, const QStringList &)> &check,
                            const std::function<void(const platform::AlertText &)> &alert)
{
    prefs::PrefController &prefs = m_fixture->prefs();
    const QString home = QDir::homePath();
    const QString keyPath = QDir::home().filePath(u".ssh/id_ed25519"_s);
    // Values a window may show that are the user's or the program's own, not texts to translate;
    // they are cut out of each text before it is judged, in this order.
    const QStringList data{keyPath,
                           u"~/.ssh/id_ed25519"_s,
                           u"me@example"_s,
                           home,
                           u"https://keyhaven.org/"_s,
                           u"Keyhaven"_s,
                           u"ED25519 256"_s,
                           QString::fromUtf8(KEYHAVEN_COPYRIGHT),
                           u"SHA256:"_s};

    // Rows ending in "alert" open no window: they make the controller raise one alert and hand its
    // texts to `alert`, with answerNext supplying the user's answer.
    if (what.endsWith(u"alert"_s)) {
        // Captures `alert`, a reference parameter, so it is cleared below before show() returns.
        m_fixture->alerts.whileShown = [&](const platform::AlertText &text) { alert(text); };
        if (what == u"socket alert"_s) {
            const QString socket = m_fixture->path(u"s.sock"_s);
            // The stale socket set as the explicit socket path is what makes appDidLaunch raise
            // the socket alert.
            QVERIFY(test::makeStaleSocket(socket));
            m_fixture->alerts.answerNext(platform::AlertAnswer::AlternateButton);
            prefs.setExplicitSocketPath(socket);
            m_fixture->makeController().appDidLaunch({});
        } else if (what == u"agent error alert"_s) {
            m_fixture->alerts.answerNext(platform::AlertAnswer::NoButton);
            m_fixture->makeController().dispatchAgentError(u"message"_s);
        } else {
            m_fixture->alerts.answerNext(platform::AlertAnswer::NoButton);
            m_fixture->makeController().dispatchKeychainError(u"message"_s);
        }
        m_fixture->alerts.whileShown = nullptr;
        // Exactly one alert per row: a second would have gone unchecked after whileShown was
        // cleared.
        QCOMPARE(m_fixture->alerts.shown.size(), 1);
        return;
    }

    QWidget *window = prefs.window();
    auto *tabs = window->findChild<QTabWidget *>(u"preferencesTabs"_s);
    // Ordered to the front before any check, so the General row reads the window as it first
    // opens.
    prefs.makeKeyAndOrderFront();
    if (what == u"General"_s) {
        check(window, data);
        return;
    }
    // The Keys page, read.
    QSignalSpy listed(prefs.keysPane(), &prefs::KeysPane::listUpdated);
    tabs->setCurrentWidget(window->findChild<QWidget *>(u"keysTab"_s));
    // Waits up to 30 seconds for the list to be read.
    QVERIFY(listed.wait(30000));
    auto *list = window->findChild<QTreeWidget *>(u"keysList"_s);
    // The key made in initTestCase; the rows below select it as row 0.
    QCOMPARE(list->topLevelItemCount(), 1);
    if (what == u"Keys"_s) {
        check(window, data);
    } else if (what == u"About"_s) {
        prefs.showAboutPanel();
        check(window->findChild<QDialog *>(u"aboutWindow"_s), data);
        prefs.dismissAboutPanel();
    } else if (what == u"Add Key"_s) {
        // The key is selected before the button is clicked, so the dialog concerns it.
        list->setCurrentItem(list->topLevelItem(0));
        window->findChild<QPushButton *>(u"addKeyButton"_s)->click();
        auto *dialog = window->findChild<QDialog *>(u"addKeyDialog"_s);
        QVERIFY(dialog != nullptr);
        check(dialog, data);
        dialog->reject();
    } else if (what == u"Key Policy"_s) {
        list->setCurrentItem(list->topLevelItem(0));
        window->findChild<QPushButton *>(u"keyPolicyButton"_s)->click();
        // Found by type rather than by object name.
        auto *dialog = window->findChild<prefs::KeyPolicyDialog *>();
        QVERIFY(dialog != nullptr);
        check(dialog, data);
        dialog->reject();
    } else if (what == u"restart sheet"_s || what == u"Forget sheet"_s) {
        if (what == u"restart sheet"_s) {
            prefs.quitProgram();
        } else {
            // Stores the key's passphrase, then refreshes; the spy's wait returns on a new
            // listUpdated, not the one already recorded.
            QVERIFY(test::storePassphrase(keyPath, "secret"));
            prefs.keysPane()->refresh();
            QVERIFY(listed.wait(30000));
            list->setCurrentItem(list->topLevelItem(0));
            prefs.keysPane()->forgetSelectedKey();
        }
        // The first message box child of the window is taken as the sheet.
        auto *sheet = window->findChild<QMessageBox *>();
        QVERIFY(sheet != nullptr);
        check(sheet, data);
        sheet->reject();
    }
}

// Ten rows: five windows and dialogs, two sheets and three controller alerts.
void TestTranslations::everyTextIsTranslated_data()
{
    QTest::addColumn<QString>("what");
    for (const char *what :
         {"General", "Keys", "About", "Add Key", "Key Policy", "restart sheet", "Forget sheet",
          "socket alert", "agent error alert", "keychain error alert"})
        QTest::newRow(what) << QString::fromLatin1(what);
}

void TestTranslations::everyTextIsTranslated()
{
    QFETCH(QString, what);
    // Installed before show() so every translation asked for while the window or alert is shown
    // goes through the marker.
    m_translator = std::make_unique<PseudoTranslator>();
    QCoreApplication::installTranslator(m_translator.get());

    QStringList untranslated;
    show(
        what,
        [&](QWidget *window, const QStringList &data) {
            for (const auto &[where, text] : shownTexts(window)) {
                // A text fails when letters remain once data and marked parts are gone; it is
                // recorded with its location and full text.
                if (const QString left = escaped(text, data); !left.isEmpty())
                    untranslated << where + u": "_s + text;
            }
        },
        [&](const platform::AlertText &alert) {
            // The socket alert's message holds this path, so it is treated as data.
            const QString path = m_fixture->path(u"s.sock"_s);
            // Title and button texts carry no data; an absent button's empty text leaves nothing
            // and passes.
            for (const QString &text :
                 {alert.title, alert.defaultButton, alert.alternateButton, alert.otherButton}) {
                if (!escaped(text, {}).isEmpty())
                    untranslated << text;
            }
            // The message is the caller's (an error's own, or the socket alert's with its path).
            if (!escaped(alert.message, {path, u"message"_s}).isEmpty())
                untranslated << alert.message;
        });
    // All failures of a row are reported together, one per line.
    QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join(u"\n"_s)));
}

void TestTranslations::germanIsCompleteAndCurrent()
{
    QFile file(QStringLiteral(KEYHAVEN_SOURCE_DIR "/translations/keyhaven_de.ts"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QDomDocument committed;
    QVERIFY(committed.setContent(&file));
    QSet<QString> sources;
    QStringList unfinished;
    const QDomNodeList messages = committed.elementsByTagName(u"message"_s);
    for (int i = 0; i < messages.size(); ++i) {
        const QDomElement message = messages.at(i).toElement();
        // A message's context is the name element of its parent context, so keys read
        // "Context|source" and the same words in two classes count separately.
        const QString context = message.parentNode().firstChildElement(u"name"_s).text();
        const QString source = message.firstChildElement(u"source"_s).text();
        const QDomElement translation = message.firstChildElement(u"translation"_s);
        sources.insert(context + u"|"_s + source);
        // A type attribute on the translation (such as "unfinished" in the .ts format) or an empty
        // translation counts as not done.
        if (translation.hasAttribute(u"type"_s) || translation.text().isEmpty())
            unfinished << context + u": "_s + source;
    }
    QVERIFY2(unfinished.isEmpty(), qPrintable(unfinished.join(u"\n"_s)));

    // lupdate finds in the sources exactly the texts that the file translates.
    QTemporaryDir scratch;
    const QString current = scratch.filePath(u"current.ts"_s);
    QProcess lupdate;
    lupdate.setProcessChannelMode(QProcess::MergedChannels);
    // The sources are scanned into a fresh file in a scratch folder, leaving the committed file
    // untouched; -no-obsolete keeps texts gone from the sources out of it.
    lupdate.start(QStringLiteral(KEYHAVEN_LUPDATE),
                  {u"-no-obsolete"_s, u"-locations"_s, u"none"_s,
                   QStringLiteral(KEYHAVEN_SOURCE_DIR "/src"), u"-ts"_s, current});
    QVERIFY(lupdate.waitForFinished(60000));
    // Merged channels put lupdate's errors and normal output together in the failure message.
    QVERIFY2(lupdate.exitCode() == 0, lupdate.readAll().constData());
    QFile fresh(current);
    QVERIFY(fresh.open(QIODevice::ReadOnly));
    QDomDocument found;
    QVERIFY(found.setContent(&fresh));
    QStringList missing;
    const QDomNodeList foundMessages = found.elementsByTagName(u"message"_s);
    QSet<QString> foundSources;
    for (int i = 0; i < foundMessages.size(); ++i) {
        const QDomElement message = foundMessages.at(i).toElement();
        const QString key = message.parentNode().firstChildElement(u"name"_s).text() + u"|"_s +
                            message.firstChildElement(u"source"_s).text();
        foundSources.insert(key);
        // A text that lupdate finds in the sources but the committed file lacks.
        if (!sources.contains(key))
            missing << key;
    }
    QVERIFY2(missing.isEmpty(),
             qPrintable(u"not in keyhaven_de.ts (run the update_translations target):\n"_s +
                        missing.join(u"\n"_s)));
    // Also fails when the committed file holds texts that lupdate no longer finds.
    QCOMPARE(sources, foundSources);
}

void TestTranslations::mnemonicsAreUnique_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("what");
    // Two languages times five windows: ten rows, named like "de, About".
    for (const char *language : {"en", "de"}) {
        for (const char *what : {"General", "About", "Add Key", "Key Policy", "restart sheet"})
            QTest::addRow("%s, %s", language, what) << language << what;
    }
}

void TestTranslations::mnemonicsAreUnique()
{
    QFETCH(QString, language);
    QFETCH(QString, what);
    // English rows install nothing and check the source texts themselves.
    if (language == u"de"_s) {
        m_translator = std::make_unique<QTranslator>();
        QVERIFY(m_translator->load(u"keyhaven_de"_s, QStringLiteral(KEYHAVEN_QM_DIR)));
        QCoreApplication::installTranslator(m_translator.get());
    }
    QStringList clashes;
    // The shown data is not needed here; only the controls' texts are read.
    show(what, [&](QWidget *window, const QStringList &) { clashes = mnemonicClashes(window); });
    QVERIFY2(clashes.isEmpty(), qPrintable(clashes.join(u"\n"_s)));
}

void TestTranslations::germanForAGermanUser()
{
    // The returned folders must include the build's .qm folder, found from a bundle path given
    // relative to it.
    const QStringList folders = platform::translationFolders(
        QStringLiteral(KEYHAVEN_QM_DIR "/../../../KeyhavenHelper.app"));
    QVERIFY(folders.contains(QStringLiteral(KEYHAVEN_QM_DIR)));
    // English, the texts' own language, needs none, even when German follows it.
    QVERIFY(!platform::installTranslations(QLocale(u"en_GB"_s), folders));
    // An Austrian locale still gets the German translation.
    QVERIFY(platform::installTranslations(QLocale(u"de_AT"_s), folders));
    // installTranslations keeps no handle here, so every QTranslator child of the application is
    // removed when the function ends, also on an early return from a failed QCOMPARE.
    const auto restore = qScopeGuard([] {
        for (QTranslator *translator : QCoreApplication::instance()->findChildren<QTranslator *>())
            QCoreApplication::removeTranslator(translator);
    });
    QWidget *window = m_fixture->prefs().window();
    QCOMPARE(window->windowTitle(), u"Keyhaven-Einstellungen"_s);
    // The German text keeps its own mnemonic marker.
    QCOMPARE(window->findChild<QPushButton *>(u"cancelButton"_s)->text(), u"&Abbrechen"_s);
}

QTEST_MAIN(TestTranslations)
#include "tst_translations.moc"
