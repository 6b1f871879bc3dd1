#pragma once

// The command line of tamsel-server.

#include "http/front_end.h"
#include "media/error.h"
#include "service/account.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <variant>

namespace tamsel::server {

// Where the recordings' files go when not in the data folder: an S3 bucket. Plain value.
struct StorageOptions {
    QString url;             // s3://BUCKET[/PREFIX]; empty: the data folder
    QUrl endpoint;           // --s3-endpoint; empty: AWS's endpoint of the region
    QString region;          // --s3-region; empty: AWS_REGION, else us-east-1
    QString credentialsFile; // --s3-credentials; empty: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY
};

// How one service instance runs. Plain value.
struct ServerOptions {
    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = 8787; // 0: any free port (tests, benchmarks)
    QString dataDir;     // empty: defaultDataDir()
    QString database;    // a postgresql:// URL; empty: SQLite in the data folder
    StorageOptions storage;
    // The origin people and the client reach the service at; none: http:// + the listening address.
    std::optional<QUrl> publicUrl;
    QString tokenPrefix = Account::tokenPrefix(); // the build's, as the app expects
    std::optional<double> capSeconds;             // sent with every started recording when set
    std::optional<bool> enforce;                  // likewise
    bool testHooks = false;                       // /_test/*, from loopback only
    bool accessLog = true;                        // one line per request on stderr
    // Start with an empty database even though recording folders are there (they are kept and
    // reported). Without it a missing database next to recordings refuses to start.
    bool newDatabase = false;
    FrontEndLimits limits; // connections, timeouts and the trusted proxies
    // Whether anyone who opens the sign-in page may make an account; none: open for a loopback
    // public origin, closed otherwise (people are then invited with `tamsel-server account add`).
    std::optional<bool> signUp;
    qint64 quotaBytes = 0; // the storage each account may use; 0: no limit
};

// `tamsel-server account add`: an invitation whose code signs up one account on the sign-in page.
struct AccountCommand {
    QString dataDir;
    QString database;
    QString workspace;
};

// `tamsel-server token`: creates a local account and prints its token.
struct TokenCommand {
    QString dataDir;
    QString database;
    std::optional<QString> workspace;
    QString tokenPrefix = Account::tokenPrefix(); // the build's, as the app expects
};

// `tamsel-server check`: reports what the data folder holds that the database does not know.
struct CheckCommand {
    QString dataDir;
    QString database;
    StorageOptions storage;
};

struct HelpCommand {};
struct VersionCommand {};

using Command =
    std::variant<ServerOptions, TokenCommand, CheckCommand, AccountCommand, HelpCommand, VersionCommand>;

// Reads the arguments after the program name. Fails with a sentence naming the bad option.
Result<Command> parseCommandLine(const QStringList& arguments);

// The usage text printed by --help and after a bad option.
QString usageText();

// $XDG_DATA_HOME/tamsel-server (default ~/.local/share/tamsel-server).
QString defaultDataDir();

// True for two lower-case letters and an underscore.
bool isTokenPrefix(const QString& prefix);

// The origin the service announces: the --public-url, else http:// + address + port. Fails when
// the service would be reachable from other machines without https, or when --public-url is not a
// bare origin (the client drops any path, so the service must sit at the root of its origin).
Result<QUrl> publicOrigin(const ServerOptions& options, quint16 boundPort);

} // namespace tamsel::server
