// tamsel-server: the reference service for development, tests and self-hosting.

#include "options.h"
#include "service.h"

#include <QCoreApplication>

#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace tamsel::server;

namespace {

// Exit status 2 for a bad command line, 1 for anything else that stops the service.
int failWith(const QString& sentence, bool badCommandLine) {
    std::fprintf(stderr, "tamsel-server: %s\n", qPrintable(sentence));
    if (badCommandLine)
        std::fprintf(stderr, "\n%s", qPrintable(usageText()));
    return badCommandLine ? 2 : 1;
}

} // namespace

int main(int argc, char** argv) {
    ::umask(077); // everything the service creates is its own: folders 0700, files 0600
    // Each connection takes a descriptor: room for the connection limit and the files besides.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    keepUploadBuffersInHeap();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tamsel-server"));

    auto command = parseCommandLine(QCoreApplication::arguments().mid(1));
    if (!command)
        return failWith(command.error().description(), true);

    if (std::holds_alternative<HelpCommand>(*command)) {
        std::fputs(qPrintable(usageText()), stdout);
        return 0;
    }
    if (std::holds_alternative<VersionCommand>(*command)) {
        std::fputs("tamsel-server " TAMSEL_VERSION "\n", stdout);
        return 0;
    }

    if (const auto* token = std::get_if<TokenCommand>(&*command)) {
        auto database = openDatabase(token->dataDir, token->database);
        if (!database)
            return failWith(database.error().description(), false);
        auto issued = issueToken(**database, token->tokenPrefix, token->workspace);
        if (!issued)
            return failWith(issued.error().description(), false);
        // The one place a token is shown: this command exists to hand it to a script or the CLI.
        std::fputs(qPrintable(*issued + u'\n'), stdout);
        return 0;
    }

    if (const auto* account = std::get_if<AccountCommand>(&*command)) {
        auto database = openDatabase(account->dataDir, account->database);
        if (!database)
            return failWith(database.error().description(), false);
        auto code = issueInvitation(**database, account->workspace);
        if (!code)
            return failWith(code.error().description(), false);
        // Shown once: the person signs up with it on the sign-in page.
        std::printf("Sign-in code for %s (works once): %s\n", qPrintable(account->workspace),
                    qPrintable(*code));
        return 0;
    }

    if (const auto* check = std::get_if<CheckCommand>(&*command)) {
        auto lines = checkDataFolder(check->dataDir, check->database, check->storage);
        if (!lines)
            return failWith(lines.error().description(), false);
        for (const auto& line : *lines)
            std::printf("%s\n", qPrintable(line));
        if (lines->isEmpty())
            std::printf("%s: every recording %s is in the database.\n",
                        qPrintable(check->storage.url.isEmpty() ? check->dataDir : check->storage.url),
                        check->storage.url.isEmpty() ? "folder" : "in the bucket");
        return 0;
    }

    auto service = Service::start(std::get<ServerOptions>(*command));
    if (!service)
        return failWith(service.error().description(), false);
    const auto& options = std::get<ServerOptions>(*command);
    const QString host = options.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? u'[' + options.address.toString() + u']'
                             : options.address.toString();
    // Scripts read the origin after "listening on"; the socket actually bound follows in brackets.
    std::printf("tamsel-server listening on %s (%s:%u)\n", qPrintable((*service)->origin().toString()),
                qPrintable(host), unsigned((*service)->port()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
