// The database that any number of instances share: PostgreSQL through Qt's QPSQL driver (libpq).

#include "database/sql_database.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QUrl>
#include <QUrlQuery>

namespace tamsel::server {

// Looks at the scheme alone, and case-sensitively, so true does not mean the URL can be used:
// parsePostgresUrl still has to accept the rest.
bool isPostgresUrl(const QString& url) {
    return url.startsWith(u"postgresql:") || url.startsWith(u"postgres:");
}

namespace {

// The unexpected value converts to whichever Result the caller returns, so parsePostgresUrl can
// return it directly.
tl::unexpected<Error> badUrl(const QString& sentence) {
    return fail(SystemError{SystemError::Domain::Platform, 0, sentence});
}

// Held while the schema changes: two instances starting at once apply each migration once.
constexpr qint64 migrationLock = 0x74616d73656c; // "tamsel"

// What parsePostgresUrl hands to openPostgresDatabase. The order of the fields matters:
// openPostgresDatabase unpacks them by position, and several share a type, so a swap would compile
// and mix up their values.
struct PostgresTarget {
    QString dbname;
    QString host; // empty: libpq's default (PGHOST, the usual socket)
    // -1 when the URL names none; the connection's port is then left unset.
    int port = -1;
    QString user;
    QStringList options; // key=value, plain
};

// Checks a URL and splits it without connecting, so checkPostgresUrl and openPostgresDatabase
// refuse the same URLs with the same sentences.
Result<PostgresTarget> parsePostgresUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || !isPostgresUrl(text))
        return badUrl(QStringLiteral("--database takes a URL such as postgresql://user@host:5432/dbname or "
                                     "postgresql:///dbname?host=/run/postgresql."));
    const QUrlQuery query(url);
    // The search for a colon also catches a user part such as "user:@host", whose password is
    // empty and which the first test would let through.
    if (!url.password().isEmpty() || url.userInfo().contains(u':') ||
        query.hasQueryItem(QStringLiteral("password")))
        return badUrl(
            QStringLiteral("The --database URL holds a password, which every user of this machine can "
                           "read on a command line. Leave it out and put it in PGPASSWORD or in a "
                           "password file (PGPASSFILE, by default ~/.pgpass)."));
    PostgresTarget target;
    // The path starts with a slash: "/tamsel" gives "tamsel". A second slash is refused below
    // rather than taken as part of the name.
    const QString dbname = url.path(QUrl::FullyDecoded).mid(1);
    if (dbname.isEmpty() || dbname.contains(u'/'))
        return badUrl(
            QStringLiteral("The --database URL must name the database, as in postgresql:///tamsel."));

    // Host and port of the authority are only starting values: the same keys in the query replace
    // them. That is how a socket folder, which cannot stand in the authority, is given as
    // ?host=/run/postgresql.
    QString host = url.host(QUrl::FullyDecoded);
    int port = url.port(-1);
    // libpq's options of the URL query that make sense here; values plain (no quoting needed).
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./-]{1,200}$"));
    QStringList options;
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == u"host") {
            host = value;
        } else if (key == u"port") {
            bool ok = false;
            port = value.toInt(&ok);
            if (!ok || port < 1 || port > 65535)
                return badUrl(QStringLiteral("The --database URL has a bad port."));
        } else if (key == u"sslmode" || key == u"connect_timeout" || key == u"application_name" ||
                   key == u"sslrootcert" || key == u"target_session_attrs") {
            // The options are later joined with semicolons into one string, so a value holding a
            // semicolon would be read as a further option. The pattern admits none, nor an empty
            // value.
            if (!plain.match(value).hasMatch())
                return badUrl(
                    QStringLiteral("The --database URL's %1 has characters it cannot take.").arg(key));
            options.append(key + u'=' + value);
        } else {
            // An unknown option is refused rather than dropped, so that a misspelt sslmode does
            // not go unnoticed.
            return badUrl(
                QStringLiteral("The --database URL's %1 is not one tamsel-server passes on (host, port, "
                               "sslmode, connect_timeout, application_name, sslrootcert, "
                               "target_session_attrs).")
                    .arg(key));
        }
    }
    target.dbname = dbname;
    target.host = host;
    target.port = port;
    target.user = url.userName(QUrl::FullyDecoded);
    target.options = options;
    return target;
}

} // namespace

Result<void> checkPostgresUrl(const QString& url) {
    auto parsed = parsePostgresUrl(url);
    if (!parsed)
        return fail(parsed.error());
    return {};
}

// Parses, connects under a fresh connection name, then describes PostgreSQL's differences in a
// SqlDialect and leaves the schema to SqlDatabase::start.
Result<std::unique_ptr<Database>> openPostgresDatabase(const QString& text) {
    auto target = parsePostgresUrl(text);
    if (!target)
        return fail(target.error());
    const auto& [dbname, host, port, user, options] = *target;
    const QString name = SqlDatabase::newConnectionName();
    const QString where = QStringLiteral("the PostgreSQL database %1%2")
                              .arg(dbname, host.isEmpty() ? QString() : QStringLiteral(" on ") + host);
    {
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
            return fail(Error::file(QStringLiteral("Qt's PostgreSQL driver is not installed (Debian: "
                                                   "libqt6sql6-psql).")));
        // Registers the connection under `name` for the whole process. The inner block ends this
        // handle before SqlDatabase::start takes over by name.
        auto db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setDatabaseName(dbname);
        if (!host.isEmpty())
            db.setHostName(host);
        if (port > 0)
            db.setPort(port);
        if (!user.isEmpty())
            db.setUserName(user);
        // Gives for example "sslmode=require;connect_timeout=5", the form Qt expects; an empty
        // list gives an empty string.
        db.setConnectOptions(options.join(u';'));
        // No password is set: libpq takes it from PGPASSWORD or the password file itself.
        if (!db.open()) {
            const QString error = db.lastError().text();
            // The handle has to let go of the connection before removeDatabase, which otherwise
            // warns that it is still in use. The error text is copied first for the same reason.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
            return fail(Error::file(QStringLiteral("Could not open %1: %2").arg(where, error.trimmed())));
        }
    }
    SqlDialect dialect;
    dialect.name = QStringLiteral("PostgreSQL");
    dialect.description = where;
    // Replacements for the placeholders in sqlMigrations. The one for %SEQ% brings its own comma,
    // since it follows the last column of a table.
    dialect.words = {
        {QStringLiteral("%ID%"), QStringLiteral("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY")},
        {QStringLiteral("%REAL%"), QStringLiteral("DOUBLE PRECISION")},
        {QStringLiteral("%BIGINT%"), QStringLiteral("BIGINT")},
        {QStringLiteral("%BLOB%"), QStringLiteral("BYTEA")},
        {QStringLiteral("%SEQ%"), QStringLiteral(", seq BIGINT GENERATED ALWAYS AS IDENTITY")}};
    // The column %SEQ% adds to recordings; it orders recordings created at the same time.
    dialect.insertionOrder = QStringLiteral("seq");
    // The schema's IF NOT EXISTS would otherwise print a notice on every start.
    dialect.connectionStatements = {QStringLiteral("SET client_min_messages TO WARNING")};
    // An advisory lock belongs to the database session and makes a second instance wait here until
    // the first has unlocked or disconnected.
    dialect.lockStatement = QStringLiteral("SELECT pg_advisory_lock(%1)").arg(migrationLock);
    dialect.unlockStatement = QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(migrationLock);
    return SqlDatabase::start(name, std::move(dialect));
}

} // namespace tamsel::server
