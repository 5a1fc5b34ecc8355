#pragma once

#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace keyhaven::test {

// Keeps the lines written by qDebug, qInfo, qWarning, ... (platform::logLine among them) while it
// lives: all of them, or those of one type only. They are not passed on.
class LogCapture
{
public:
    explicit LogCapture(std::optional<QtMsgType> onlyType = std::nullopt);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines;

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message);

    std::optional<QtMsgType> m_onlyType;
    LogCapture *m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
};

} // namespace keyhaven::test
