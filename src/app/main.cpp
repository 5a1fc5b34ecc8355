#include "app/CommandLine.h"
#include "app/Controller.h"
#include "app/KeyCommands.h"
#include "app/KeyRequests.h"
#include "keys/KeySession.h"
#include "platform/Alerts.h"
#include "platform/Application.h"
#include "platform/SessionEnvironment.h"
#include "prefs/ConfigureScriptCommand.h"

#include <cstdio>

namespace {

void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}

} // namespace

int main(int argc, char **argv)
{
    using keyhaven::app::CommandLine;
    // Read before anything else is made: --help and --version touch no bus, agent or file.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = keyhaven::app::parseCommandLine(arguments);
    switch (line.action) {
    case CommandLine::Action::Help:
        print(stdout, keyhaven::app::helpText());
        return keyhaven::app::ExitSuccess;
    case CommandLine::Action::Version:
        print(stdout, keyhaven::app::versionText());
        return keyhaven::app::ExitSuccess;
    case CommandLine::Action::Usage:
        print(stderr,
              QStringLiteral("keyhaven: %1\n").arg(line.error) + keyhaven::app::usageText());
        return keyhaven::app::ExitUsage;
    case CommandLine::Action::AddKey:
    case CommandLine::Action::ForgetKey:
    case CommandLine::Action::ListKeys:
        return keyhaven::app::runKeyCommand(argc, argv, line);
    case CommandLine::Action::Run:
    case CommandLine::Action::Preferences:
        break;
    }

    // The controller observes launch and termination, so it exists before the main routine
    // runs; it lives until the process ends.
    static auto *controller =
        new keyhaven::app::Controller(keyhaven::platform::modalAlertPresenter(),
                                      std::make_unique<keyhaven::platform::SessionEnvironment>());
    (void)controller;
    static auto *keyRequests = new keyhaven::app::KeyRequests(keyhaven::keys::KeySession::shared());
    return keyhaven::platform::applicationMain(
        argc, argv,
        keyhaven::platform::ScriptingDefinition{
            .configure =
                [] { keyhaven::prefs::ConfigureScriptCommand().performDefaultImplementation(); },
            .keys = keyRequests->handlers(),
            .configureAtLaunch = line.action == CommandLine::Action::Preferences,
        });
}
