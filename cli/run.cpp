// tamsel's subcommands: the command line of the recorder, for people, scripts and agents.

#include "run.h"
#include "app_bus.h"
#include "callbacks.h"
#include "commands.h"
#include "mcp.h"
#include "output.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QStringList>

#include <QCoroTask>

#include <cstdio>

namespace {

const char usage[] = R"(Usage: tamsel [COMMAND [OPTIONS] [--json] [--verbose]]
       tamsel --help | --version

Without a command, tamsel starts the tray application.

Commands:
  record     record the screen and upload it while recording; prints the link at once
             [--display ID | --window ID] [--no-microphone] [--no-system-audio]
             [--microphone SOURCE] [--duration SECONDS]
             stops on Ctrl+C, SIGTERM or after --duration, then finishes the upload
  sources    list the displays and windows that can be recorded
  pending    list the recordings waiting in the local store
  upload     finish the upload of every waiting recording of the signed-in server
  mcp        serve the Model Context Protocol on stdin and stdout, for AI agents: tools
             that record (through the running application when there is one), stop,
             and read recordings with their pointer and click documents
  toggle     in the running application, what Ctrl+Alt+Shift+R does: record the main
             display, or stop the recording (for desktop shortcuts)

The account comes from TAMSEL_SERVER (the service's address) and TAMSEL_TOKEN.
TAMSEL_CA_FILE names a PEM file of further certificate authorities to trust.
With --json the output is one JSON document on stdout, also when the command fails
({"result": "failed", "error": MESSAGE}). --verbose writes the diagnostics of every
part of the program (FFmpeg's among them) on stderr; QT_LOGGING_RULES="tamsel.media=true"
and the like choose some of them.
)";

// A usage error: the message and the usage on stderr, the error object on stdout with --json.
int usageError(const QString& message, bool json) {
    // The message comes before the long usage text. Status 2 marks a wrong command line, apart
    // from the 1 of a command that failed.
    tamsel::cli::failed(message, json);
    std::fprintf(stderr, "\n%s", usage);
    return 2;
}

} // namespace

namespace tamsel::cli {

bool wantsCommand(int argc, char** argv) {
    // False without arguments or when the first one is a callback, which leaves both to the tray
    // application.
    return argc >= 2 && !isCallback(argv[1]);
}

int run(int argc, char** argv) {
    // Has to come first: arguments() needs the application object, and the waits for `record` and
    // `upload` need its event loop.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tamsel"));
    QStringList args = QCoreApplication::arguments().mid(1);
    // Taken out wherever it stands, so `tamsel --json sources` and `tamsel sources --json` are the
    // same, and the commands' own parsing never meets it.
    const bool json = args.removeAll(QStringLiteral("--json")) > 0;
    // The program writes no diagnostics unless asked: its logging categories are off by default.
    if (args.removeAll(QStringLiteral("--verbose")) > 0)
        QLoggingCategory::setFilterRules(QStringLiteral("tamsel.*=true"));
    // value() gives an empty string for an empty list, where args[0] would be out of range.
    const QString command = args.value(0);

    // An empty command arises when only --json or --verbose was given. That is an error, with the
    // usage on stderr and status 2; help that was asked for goes to stdout with status 0.
    if (command.isEmpty() || command == u"--help" || command == u"help") {
        std::fputs(usage, command.isEmpty() ? stderr : stdout);
        return command.isEmpty() ? 2 : 0;
    }
    if (command == u"--version") {
        // Joined at compile time, so TAMSEL_VERSION must be a string literal.
        std::fputs("tamsel " TAMSEL_VERSION "\n", stdout);
        return 0;
    }
    // Handled ahead of the check for surplus arguments below, being the one command with options
    // of its own.
    if (command == u"record") {
        auto request = tamsel::cli::RecordRequest::parse(args.mid(1), json);
        if (!request)
            return usageError(request.error().description(), json);
        // Read after the options, so a mistyped option is reported even where no account is set.
        auto account = tamsel::accountFromEnvironment();
        if (!account) {
            tamsel::cli::failed(account.error().description(), json);
            return 1;
        }
        auto recording = tamsel::cli::record(tamsel::RecordingStore(), *account, *request);
        // Runs the event loop until the coroutine ends and passes on its exit status.
        return QCoro::waitFor(recording);
    }
    // The remaining commands take no options. This precedes the check of the name, so an unknown
    // command followed by another argument is reported for that argument.
    if (args.size() > 1)
        return usageError(QStringLiteral("unknown option") + shownArgument(args[1]), json);

    const tamsel::RecordingStore store;
    if (command == u"sources")
        return tamsel::cli::sources(json);
    if (command == u"toggle")
        return tamsel::cli::toggle(json);
    // Takes no json flag: its stdout carries the protocol's messages.
    if (command == u"mcp")
        return tamsel::cli::mcp();
    if (command == u"pending")
        return tamsel::cli::pending(store, json);
    // Needs the account to send anything, unlike `pending`, which gets only the store.
    if (command == u"upload") {
        auto account = tamsel::accountFromEnvironment();
        if (!account) {
            tamsel::cli::failed(account.error().description(), json);
            return 1;
        }
        auto uploading = tamsel::cli::upload(store, *account, json);
        return QCoro::waitFor(uploading);
    }
    // Reached when no command above matched; shownArgument() leaves the name out unless it is a
    // short plain word.
    return usageError(QStringLiteral("unknown command") + shownArgument(command), json);
}

} // namespace tamsel::cli
