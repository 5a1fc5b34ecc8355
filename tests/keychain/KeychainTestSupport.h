#pragma once

// Helpers of the keychain tests: items stored the way a user stores them (secret-tool), the log
// lines of the process, and error delegates.

#include "keychain/KeychainHandler.h"
#include "platform/ErrorDelegate.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QtGlobal>

#include <utility>

namespace keyhaven::test {

// Stores one item in the session's keyring with `secret-tool store`: the secret is written to its
// standard input, exactly these bytes (no trailing line feed). `attributes` are name, value
// pairs. True when secret-tool succeeded.
inline bool storeItem(const QList<std::pair<QString, QString>> &attributes,
                      const QByteArray &secret, const QString &label = QStringLiteral("SSH key"))
{
    QStringList arguments{QStringLiteral("store"), QStringLiteral("--label=") + label};
    for (const auto &[name, value] : attributes)
        arguments << name << value;
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), arguments);
    if (!tool.waitForStarted())
        return false;
    tool.write(secret);
    tool.closeWriteChannel();
    return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

// Removes every item with these attributes from the session's keyring.
inline bool clearItems(const QList<std::pair<QString, QString>> &attributes)
{
    QStringList arguments{QStringLiteral("clear")};
    for (const auto &[name, value] : attributes)
        arguments << name << value;
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), arguments);
    return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit;
}

// Every line written by qDebug/qInfo/qWarning (platform::logLine among them) while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines;

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (s_current != nullptr)
            s_current->lines.append(message);
    }
    static inline LogCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
};

// Keeps every keychain message it receives.
class KeychainMessages : public platform::ErrorDelegate, public keychain::KeychainErrorReceiver
{
public:
    void dispatchKeychainError(const QString &message) override { messages.append(message); }
    QStringList messages;
};

// An error delegate that answers no operation.
class DeafDelegate : public platform::ErrorDelegate
{};

} // namespace keyhaven::test
