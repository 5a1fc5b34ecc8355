#include "LogCapture.h"

#include <QMutex>

namespace keyhaven::test {
namespace {

LogCapture *s_current = nullptr;
// Messages may come from several threads at once (the keys' jobs log on theirs).
QMutex s_appending;

} // namespace

LogCapture::LogCapture(std::optional<QtMsgType> onlyType) : m_onlyType(onlyType), m_outer(s_current)
{
    s_current = this;
    m_previous = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    s_current = m_outer;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const QMutexLocker locked(&s_appending);
    if (s_current == nullptr || (s_current->m_onlyType && *s_current->m_onlyType != type))
        return;
    s_current->lines.append(message);
    s_current->messages.append({type, message});
}

} // namespace keyhaven::test
