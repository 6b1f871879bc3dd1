// The database of one machine: SQLite in the data folder, through Qt's QSQLITE driver.

#include "database/sql_database.h"

#include <QSqlError>

namespace tamsel::server {

Result<std::unique_ptr<Database>> openSqliteDatabase(const QString& path) {
    const QString name = SqlDatabase::newConnectionName();
    {
        auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        // A statement that meets another connection's lock waits up to 5000 ms before it fails as
        // busy.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open()) {
            const QString text = db.lastError().text();
            // Qt wants handles let go before removeDatabase(), so this one is emptied first, once
            // its error text is copied.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(name);
            return fail(Error::file(QStringLiteral("Database: ") + text));
        }
    }
    SqlDialect dialect;
    dialect.name = QStringLiteral("SQLite");
    dialect.description = QStringLiteral("the database %1").arg(path);
    // %SEQ% becomes nothing because SQLite's implicit rowid stands in for the column.
    dialect.words = {{QStringLiteral("%ID%"), QStringLiteral("INTEGER PRIMARY KEY")},
                     {QStringLiteral("%REAL%"), QStringLiteral("REAL")},
                     {QStringLiteral("%BIGINT%"), QStringLiteral("INTEGER")},
                     {QStringLiteral("%BLOB%"), QStringLiteral("BLOB")},
                     {QStringLiteral("%SEQ%"), QString()}};
    dialect.insertionOrder = QStringLiteral("rowid");
    dialect.connectionStatements = {QStringLiteral("PRAGMA journal_mode=WAL"),
                                    QStringLiteral("PRAGMA synchronous=FULL"),
                                    QStringLiteral("PRAGMA foreign_keys=ON")};
    dialect.beginStatement = QStringLiteral("BEGIN IMMEDIATE");
    return SqlDatabase::start(name, std::move(dialect));
}

} // namespace tamsel::server
