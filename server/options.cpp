/*
 * Turns the program's arguments into one typed command and works out the origin the service
 * announces. parseCommandLine strips the subcommand words, then walks the options once, checking
 * values as it reads them and collecting them in ServerOptions and two smaller command structs;
 * the subcommand decides which command is returned. Problems come back as a Result error holding a
 * sentence, so printing and exiting are left to the caller. publicOrigin is a separate, later step
 * because it takes the port really bound, which is not known at parse time when --listen asks for
 * port 0.
 */
#include "options.h"

#include "database/database.h"
#include "service/account.h"
#include "store/s3_store.h"

#include <QDir>
#include <QStandardPaths>

#include <cmath>

namespace tamsel::server {

namespace {

// Uses code 0 because there is no system error number to report. The unexpected value converts to
// the Result of the calling function, so parseCommandLine and publicOrigin can both return it
// directly.
tl::unexpected<Error> usage(const QString& sentence) {
    return fail(SystemError{SystemError::Domain::Platform, 0, sentence});
}

bool isLoopback(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4); // also reads ::ffff:a.b.c.d
    if (isV4)
        return (v4 >> 24) == 127;
    return address.isLoopback();
}

// "127.0.0.1:8787", "[::1]:8787", "localhost:0".
std::optional<std::pair<QHostAddress, quint16>> parseListen(const QString& text) {
    QString host;
    QString port;
    // Brackets set off an IPv6 address, whose own colons could not be told from the one before the
    // port.
    if (text.startsWith(u'[')) {
        const auto close = text.indexOf(u']');
        // The size test must precede text[close + 1], or "[::1]" without a port would be read past
        // its end.
        if (close < 0 || close + 1 >= text.size() || text[close + 1] != u':')
            return std::nullopt;
        // For "[::1]:8787" close is 4, so the host is the 3 characters from 1, "::1", and the port
        // starts at 6.
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
    } else {
        const auto colon = text.lastIndexOf(u':');
        // A colon at 0 leaves no host, and differing first and last colons mean an IPv6 address
        // without brackets. "::1:8787" is refused rather than guessed at.
        if (colon <= 0 || text.indexOf(u':') != colon)
            return std::nullopt;
        host = text.left(colon);
        port = text.mid(colon + 1);
    }
    bool ok = false;
    const uint number = port.toUInt(&ok);
    if (!ok || number > 65535)
        return std::nullopt;
    QHostAddress address;
    // The one host name accepted, mapped to IPv4 loopback without a lookup. setAddress reads
    // numeric addresses only, so other names are refused.
    if (host == u"localhost")
        address = QHostAddress(QHostAddress::LocalHost);
    else if (!address.setAddress(host))
        return std::nullopt;
    return std::pair{address, quint16(number)};
}

// "500M", "20G", "1048576": bytes, with a binary K, M, G or T; none for anything else or 0.
std::optional<qint64> parseSize(const QString& text) {
    // The order matters: a unit's position here gives its power of 1024.
    static const QString units = QStringLiteral("KMGT");
    QString digits = text.trimmed().toUpper();
    int shift = 0;
    if (!digits.isEmpty() && units.contains(digits.back())) {
        // K is at 0 and shifts by 10, G is at 2 and shifts by 30, so "20G" becomes 20 << 30 =
        // 21474836480 bytes.
        shift = 10 * (int(units.indexOf(digits.back())) + 1);
        digits.chop(1);
    }
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    // Bounding n before the shift keeps it from overflowing: for T the shift is 40, so n may be at
    // most 2^22 = 4194304 and the result at most 2^62. A bare "M" fails in toLongLong, and 0 is
    // refused because a quotaBytes of 0 means no limit.
    if (!ok || n <= 0 || n > (qint64(1) << (62 - shift)))
        return std::nullopt;
    return n << shift;
}

// The field of `limits` that a --*-timeout option sets; none for an unknown one.
int* timeoutOf(FrontEndLimits& limits, const QString& option) {
    // The returned pointer serves parseCommandLine twice: as the test that the option exists and
    // as the place to store its milliseconds. It points into the caller's limits and lives no
    // longer than they do.
    if (option == u"--idle-timeout")
        return &limits.idleTimeoutMs;
    if (option == u"--head-timeout")
        return &limits.headTimeoutMs;
    if (option == u"--body-timeout")
        return &limits.bodyTimeoutMs;
    if (option == u"--write-timeout")
        return &limits.writeTimeoutMs;
    return nullptr;
}

} // namespace

// The size test comes first so that the indexing stays in range. Comparing with a to z, unlike
// QChar::isLower, keeps out letters such as é.
bool isTokenPrefix(const QString& p) {
    return p.size() == 3 && p[0] >= u'a' && p[0] <= u'z' && p[1] >= u'a' && p[1] <= u'z' && p[2] == u'_';
}

// GenericDataLocation holds no application name, so the result does not depend on what the program
// has set in QCoreApplication. Only the path is built; the folder is not created here.
QString defaultDataDir() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("tamsel-server"));
}

// Written by hand, defaults included: an option or default changed in parseCommandLine or
// ServerOptions must be changed here too.
QString usageText() {
    return QStringLiteral(
        "Usage:\n"
        "  tamsel-server [--listen 127.0.0.1:8787] [--data DIR] [--database URL] [--public-url URL]\n"
        "                [--token-prefix ts_]\n"
        "                [--cap-seconds N] [--enforce yes|no] [--test-hooks] [--new-database]\n"
        "                [--max-connections 1000] [--max-connections-per-address 100]\n"
        "                [--idle-timeout 60] [--head-timeout 20] [--body-timeout 30] [--write-timeout 30]\n"
        "                [--sign-up open|closed] [--quota SIZE] [--trusted-proxy ADDRESS]\n"
        "                [--storage s3://BUCKET[/PREFIX] [--s3-endpoint URL] [--s3-region REGION]\n"
        "                 [--s3-credentials FILE]]\n"
        "  tamsel-server token --data DIR|--database URL [--workspace NAME] [--token-prefix ts_]\n"
        "  tamsel-server check [--data DIR] [--database URL] [--storage s3://BUCKET[/PREFIX] ...]\n"
        "  tamsel-server account add --workspace NAME [--data DIR] [--database URL]\n"
        "  tamsel-server --help | --version\n"
        "\n"
        "The data folder defaults to $XDG_DATA_HOME/tamsel-server. Listening on anything but a loopback\n"
        "address needs --public-url with an https origin. The service refuses to start when the\n"
        "database is missing but recording folders are there; --new-database starts a new one anyway\n"
        "(the folders are kept). tamsel-server check lists what the database does not know.\n"
        "Sign-up is closed by default when the public URL is not on this machine: account add then\n"
        "prints a code with which one person signs up on the sign-in page.\n"
        "Behind a reverse proxy, --trusted-proxy names its address (more than once for several): only\n"
        "from it the client's address is taken from X-Forwarded-For.\n"
        "--database postgresql://user@host:port/dbname (or postgresql:///dbname?host=/socket/folder)\n"
        "keeps the database in PostgreSQL; its password goes in PGPASSWORD or ~/.pgpass, never in the "
        "URL.\n"
        "--storage s3://BUCKET[/PREFIX] keeps the recordings in S3 object storage (--s3-endpoint for\n"
        "another gateway than AWS's, addressed path-style); its keys come from AWS_ACCESS_KEY_ID and\n"
        "AWS_SECRET_ACCESS_KEY or from the credentials file of --s3-credentials, never the command line.\n");
}

// Options may come in any order and a repeated one replaces the earlier value, except
// --trusted-proxy, which accumulates. The first error ends parsing, and so does --help or
// --version: a bad option before them wins, one after them is not seen. Rules that involve several
// options wait until the loop is done.
Result<Command> parseCommandLine(const QStringList& arguments) {
    QStringList args = arguments;
    // A subcommand counts only as the first argument; later on, the same word ends as an unknown
    // option.
    const bool token = !args.isEmpty() && args.first() == u"token";
    const bool check = !args.isEmpty() && args.first() == u"check";
    const bool account = args.size() >= 2 && args.first() == u"account" && args[1] == u"add";
    if (!args.isEmpty() && args.first() == u"account" && !account)
        return usage(QStringLiteral("tamsel-server account takes add."));
    // account add is two words, so it needs this removal in addition to the one below.
    if (account)
        args.removeFirst();
    if (token || check || account)
        args.removeFirst();
    AccountCommand accountCommand;

    // Collects the shared options for every subcommand; the parts that check, token and account
    // need are copied out after the loop.
    ServerOptions server;
    TokenCommand tokenCommand;

    for (qsizetype i = 0; i < args.size(); ++i) {
        QString name = args[i];
        std::optional<QString> inlineValue;
        if (const auto eq = name.indexOf(u'='); name.startsWith(u"--") && eq > 0) {
            inlineValue = name.mid(eq + 1);
            name = name.left(eq);
        }
        // Taking the next argument advances i, so a branch may call this only once, and only after
        // its option matched. The next argument is taken even if it starts with dashes. An empty
        // inline value, as in --data=, counts as present, so branches that need text test for
        // emptiness themselves.
        auto value = [&]() -> std::optional<QString> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        auto needsValue = [&](const QString& n) { return usage(n + QStringLiteral(" needs a value.")); };

        if (name == u"--help" || name == u"-h")
            return HelpCommand{};
        if (name == u"--version")
            return VersionCommand{};
        if (name == u"--data") {
            auto v = value();
            if (!v || v->isEmpty())
                return needsValue(name);
            server.dataDir = tokenCommand.dataDir = *v;
        } else if (name == u"--database") {
            auto v = value();
            if (!v || v->isEmpty())
                return needsValue(name);
            // Tested separately so that a file path gets a hint about SQLite, while a malformed
            // PostgreSQL URL gets the specific error of checkPostgresUrl.
            if (!isPostgresUrl(*v))
                return usage(
                    QStringLiteral("--database takes a postgresql:// URL (without it the database is "
                                   "SQLite in the data folder)."));
            if (auto checked = checkPostgresUrl(*v); !checked)
                return fail(checked.error());
            server.database = *v;
        } else if (name == u"--token-prefix") {
            auto v = value();
            if (!v)
                return needsValue(name);
            if (!isTokenPrefix(*v))
                return usage(
                    QStringLiteral("--token-prefix must be two lower-case letters and an underscore."));
            server.tokenPrefix = tokenCommand.tokenPrefix = *v;
        } else if (token && name == u"--workspace") {
            auto v = value();
            if (!v || v->trimmed().isEmpty())
                return needsValue(name);
            tokenCommand.workspace = v->trimmed();
        } else if (account && name == u"--workspace") {
            auto v = value();
            // The same limit of 80 after trimming that Service::signInSubmit puts on a typed name.
            if (!v || v->trimmed().isEmpty() || v->trimmed().size() > 80)
                return usage(QStringLiteral("--workspace takes a name of 1 to 80 characters."));
            accountCommand.workspace = v->trimmed();
        } else if (!token && !account && name == u"--storage") {
            auto v = value();
            if (!v || v->isEmpty())
                return needsValue(name);
            // Parsed only to report a bad URL now; the options keep the text itself.
            if (auto parsed = parseStorageUrl(*v); !parsed)
                return fail(parsed.error());
            server.storage.url = *v;
        } else if (!token && !account && name == u"--s3-endpoint") {
            auto v = value();
            if (!v)
                return needsValue(name);
            const QUrl url(*v, QUrl::StrictMode);
            // Accepts scheme, host and port only. A lone "/" is tolerated and removed below, so
            // both spellings store the same endpoint.
            if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http") ||
                url.host().isEmpty() || !url.userInfo().isEmpty() ||
                (!url.path().isEmpty() && url.path() != u"/") || url.hasQuery())
                return usage(QStringLiteral(
                    "--s3-endpoint takes the gateway's origin, such as https://s3.example.org."));
            server.storage.endpoint = url.adjusted(QUrl::RemovePath);
        } else if (!token && !account && name == u"--s3-region") {
            auto v = value();
            if (!v || v->isEmpty() || v->contains(u'/') || v->contains(u' '))
                return usage(QStringLiteral("--s3-region takes a region name, such as eu-central-1."));
            server.storage.region = *v;
        } else if (!token && !account && name == u"--s3-credentials") {
            auto v = value();
            if (!v || v->isEmpty())
                return needsValue(name);
            server.storage.credentialsFile = *v;
        } else if ((check || account) && name != u"--data" && name != u"--database") {
            // Ends the list for check and account: what they accept is matched above. An option
            // meant for serving alone belongs below this branch, or needs its own guard above it.
            return usage(QStringLiteral("Unknown option ") + args[i] + QStringLiteral("."));
        } else if (!token && name == u"--listen") {
            auto v = value();
            if (!v)
                return needsValue(name);
            auto listen = parseListen(*v);
            if (!listen)
                return usage(QStringLiteral("--listen takes an address and a port, such as 127.0.0.1:8787."));
            server.address = listen->first;
            server.port = listen->second;
        } else if (!token && name == u"--public-url") {
            auto v = value();
            if (!v)
                return needsValue(name);
            QUrl url(*v, QUrl::StrictMode);
            // Only the shape is checked here. Whether the scheme is acceptable depends on the
            // listening address, which may still follow, so publicOrigin decides that.
            if (!url.isValid() || url.host().isEmpty())
                return usage(QStringLiteral("--public-url must be an absolute URL."));
            server.publicUrl = url;
        } else if (!token && name == u"--cap-seconds") {
            auto v = value();
            if (!v)
                return needsValue(name);
            bool ok = false;
            const double seconds = v->toDouble(&ok);
            if (!ok || !std::isfinite(seconds) || seconds <= 0)
                return usage(QStringLiteral("--cap-seconds must be a number of seconds greater than 0."));
            server.capSeconds = seconds;
        } else if (!token && name == u"--enforce") {
            auto v = value();
            if (!v || (*v != u"yes" && *v != u"no"))
                return usage(QStringLiteral("--enforce takes yes or no."));
            server.enforce = *v == u"yes";
        } else if (!token && !check && name == u"--test-hooks" && !inlineValue) {
            // A flag takes no value: --test-hooks=yes fails this branch's condition and ends as an
            // unknown option.
            server.testHooks = true;
        } else if (!token && !check &&
                   (name == u"--max-connections" || name == u"--max-connections-per-address")) {
            auto v = value();
            if (!v)
                return needsValue(name);
            bool ok = false;
            const int n = v->toInt(&ok);
            if (!ok || n < 1 || n > 1'000'000)
                return usage(name + QStringLiteral(" must be a whole number of at least 1."));
            (name == u"--max-connections" ? server.limits.maxConnections
                                          : server.limits.maxConnectionsPerAddress) = n;
        } else if (!token && !check && name.endsWith(u"-timeout") && timeoutOf(server.limits, name)) {
            auto v = value();
            if (!v)
                return needsValue(name);
            bool ok = false;
            const double seconds = v->toDouble(&ok);
            // The upper bound keeps the milliseconds within an int: 86400 seconds are 86400000.
            // The lower one gives 50, so rounding cannot produce a timeout of 0.
            if (!ok || !std::isfinite(seconds) || seconds < 0.05 || seconds > 86400)
                return usage(name + QStringLiteral(" must be a number of seconds from 0.05 to 86400."));
            *timeoutOf(server.limits, name) = int(std::lround(seconds * 1000));
        } else if (!token && !check && !account && name == u"--sign-up") {
            auto v = value();
            if (!v || (*v != u"open" && *v != u"closed"))
                return usage(QStringLiteral("--sign-up takes open or closed."));
            server.signUp = *v == u"open";
        } else if (!token && !check && !account && name == u"--quota") {
            auto v = value();
            const auto bytes = v ? parseSize(*v) : std::nullopt;
            if (!bytes)
                return usage(QStringLiteral("--quota takes a size such as 500M or 20G."));
            server.quotaBytes = *bytes;
        } else if (!token && !check && !account && name == u"--trusted-proxy") {
            auto v = value();
            QHostAddress proxy;
            if (!v || !proxy.setAddress(*v))
                return usage(QStringLiteral("--trusted-proxy takes an address, such as 127.0.0.1."));
            server.limits.trustedProxies.append(proxy);
        } else if (!token && !check && name == u"--new-database" && !inlineValue) {
            server.newDatabase = true;
        } else {
            // Shows args[i] rather than name, so that an inline value appears as typed; i still
            // points at the option because no branch has called value().
            return usage(QStringLiteral("Unknown option ") + args[i] + QStringLiteral("."));
        }
    }

    // token has no default folder, unlike check and account add: it must be told which database
    // receives the account.
    if (token) {
        if (tokenCommand.dataDir.isEmpty() && server.database.isEmpty())
            return usage(QStringLiteral("tamsel-server token needs --data DIR or --database URL."));
        tokenCommand.database = server.database;
        return tokenCommand;
    }
    if (check)
        return CheckCommand{server.dataDir.isEmpty() ? defaultDataDir() : server.dataDir, server.database,
                            server.storage};
    if (account) {
        accountCommand.database = server.database;
        if (accountCommand.workspace.isEmpty())
            return usage(QStringLiteral("tamsel-server account add needs --workspace NAME."));
        accountCommand.dataDir = server.dataDir.isEmpty() ? defaultDataDir() : server.dataDir;
        return accountCommand;
    }
    // Can only be judged after the loop, since --s3-region may come before --storage.
    if (server.storage.url.isEmpty() &&
        (!server.storage.endpoint.isEmpty() || !server.storage.region.isEmpty() ||
         !server.storage.credentialsFile.isEmpty()))
        return usage(
            QStringLiteral("--s3-endpoint, --s3-region and --s3-credentials go with --storage s3://BUCKET."));
    return server;
}

Result<QUrl> publicOrigin(const ServerOptions& options, quint16 boundPort) {
    if (!options.publicUrl) {
        if (!isLoopback(options.address))
            return usage(QStringLiteral("Listening on a non-loopback address needs --public-url with an "
                                        "https origin: tokens must not travel in the clear."));
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(options.address.toString());
        url.setPort(boundPort);
        return url;
    }
    QUrl url = *options.publicUrl;
    // Allows a lone "/", which is cleared below so that the origin has one spelling with and
    // without it.
    const bool bare = (url.path().isEmpty() || url.path() == u"/") && !url.hasQuery() && !url.hasFragment() &&
                      url.userInfo().isEmpty();
    if (!bare)
        return usage(QStringLiteral("--public-url must be an origin, such as https://tamsel.example.org."));
    url.setPath(QString());
    if (!isLoopback(options.address) && url.scheme() != u"https")
        return usage(QStringLiteral("Listening on a non-loopback address needs --public-url with an "
                                    "https origin: tokens must not travel in the clear."));
    if (!isSafeOrigin(url))
        return usage(QStringLiteral("--public-url must be https, or http to a loopback host."));
    return url;
}

} // namespace tamsel::server
