// tamsel: the command line of the recorder, for people, scripts and agents.

#include "commands.h"

#include <QCoreApplication>
#include <QStringList>

#include <QCoroTask>

#include <cstdio>

namespace {

const char usage[] = R"(Usage: tamsel COMMAND [OPTIONS] [--json]

Commands:
  record     record the screen and upload it while recording; prints the link at once
             [--display ID | --window ID] [--no-microphone] [--no-system-audio]
             [--microphone SOURCE] [--duration SECONDS]
             stops on Ctrl+C, SIGTERM or after --duration, then finishes the upload
  sources    list the displays and windows that can be recorded
  pending    list the recordings waiting in the local store
  upload     finish the upload of every waiting recording of the signed-in server

The account comes from TAMSEL_SERVER (the service's address) and TAMSEL_TOKEN.
With --json the output is one JSON document on stdout.
)";

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tamsel"));
    QStringList args = QCoreApplication::arguments().mid(1);
    const bool json = args.removeAll(QStringLiteral("--json")) > 0;
    const QString command = args.value(0);

    if (command.isEmpty() || command == u"--help" || command == u"help") {
        std::fputs(usage, command.isEmpty() ? stderr : stdout);
        return command.isEmpty() ? 2 : 0;
    }
    if (command == u"record") {
        auto request = tamsel::cli::RecordRequest::parse(args.mid(1), json);
        if (!request) {
            std::fprintf(stderr, "tamsel: %s\n\n%s", qPrintable(request.error().description()), usage);
            return 2;
        }
        auto account = tamsel::cli::accountFromEnvironment();
        if (!account) {
            std::fprintf(stderr, "tamsel: %s\n", qPrintable(account.error().description()));
            return 1;
        }
        auto recording = tamsel::cli::record(tamsel::RecordingStore(), *account, *request);
        return QCoro::waitFor(recording);
    }
    if (args.size() > 1) {
        std::fprintf(stderr, "tamsel: unknown option %s\n\n%s", qPrintable(args[1]), usage);
        return 2;
    }

    const tamsel::RecordingStore store;
    if (command == u"sources")
        return tamsel::cli::sources(json);
    if (command == u"pending")
        return tamsel::cli::pending(store, json);
    if (command == u"upload") {
        auto account = tamsel::cli::accountFromEnvironment();
        if (!account) {
            std::fprintf(stderr, "tamsel: %s\n", qPrintable(account.error().description()));
            return 1;
        }
        auto uploading = tamsel::cli::upload(store, *account, json);
        return QCoro::waitFor(uploading);
    }
    std::fprintf(stderr, "tamsel: unknown command %s\n\n%s", qPrintable(command), usage);
    return 2;
}
