#include "Keyring.h"

#include <QProcess>
#include <QStringList>

namespace keyhaven::test {
namespace {

QStringList withAttributes(QStringList arguments, const Attributes &attributes)
{
    for (const auto &[name, value] : attributes)
        arguments << name << value;
    return arguments;
}

} // namespace

bool storeItem(const Attributes &attributes, const QByteArray &secret, const QString &label)
{
    QProcess tool;
    tool.start(
        QStringLiteral("secret-tool"),
        withAttributes({QStringLiteral("store"), QStringLiteral("--label=") + label}, attributes));
    if (!tool.waitForStarted())
        return false;
    tool.write(secret);
    tool.closeWriteChannel();
    return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

bool storePassphrase(const QString &keyPath, const QByteArray &passphrase)
{
    return storeItem({{QStringLiteral("service"), QStringLiteral("ssh-agent")},
                      {QStringLiteral("account"), keyPath}},
                     passphrase);
}

bool clearItems(const Attributes &attributes)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               withAttributes({QStringLiteral("clear")}, attributes));
    return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit;
}

} // namespace keyhaven::test
