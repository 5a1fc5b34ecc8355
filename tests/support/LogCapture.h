#pragma once

#include <QStringList>
#include <QtGlobal>

#include <optional>
#include <utility>

namespace keyhaven::test {

// Keeps the messages written by qDebug, qInfo, qWarning, ... (platform::logLine, logWarning and
// logError among them) while it lives: all of them, or those of one type only. They are not
// passed on. Messages of other threads are kept too; read them once those threads are done.
class LogCapture
{
public:
    explicit LogCapture(std::optional<QtMsgType> onlyType = std::nullopt);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines;                             // the texts
    QList<std::pair<QtMsgType, QString>> messages; // the same, each with its type

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    std::optional<QtMsgType> m_onlyType;
    LogCapture *m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
};

} // namespace keyhaven::test
