#pragma once

// The real systemd user manager of a test that runs in the fixture's --systemd session.

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

namespace keyhaven::test {

// Whether the fixture runs this test under a real user manager.
bool underUserManager();

// Runs `systemctl --user` with `arguments` and waits for it. Its standard output, or none when
// it failed (what it said is logged).
std::optional<QString> systemctl(const QStringList &arguments);

// The manager's environment, the one that the units it starts get, read over the bus.
QMap<QString, QString> managerEnvironment();

// The unit whose control group holds the process ("keyhaven.service"), empty when none.
QString unitOfProcess(pid_t pid);

} // namespace keyhaven::test
