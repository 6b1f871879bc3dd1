#pragma once

// The Database on Qt Sql, for SQLite and PostgreSQL alike: the statements are the same, and what
// differs (the driver and how it connects, a few column types, how two processes keep out of each
// other's way while the schema changes) is a Dialect. The schema is one list of versioned
// migrations (sqlMigrations()); each runs once, in a transaction, in order, and the versions
// applied are kept in schema_migrations.

#include "database/database.h"

#include <QHash>
#include <QSqlDatabase>
#include <QStringList>

#include <functional>

namespace tamsel::server {

struct SqlDialect {
    QString name;        // "SQLite", "PostgreSQL"
    QString description; // for messages: where the database is
    // Written for the words of the schema: %ID% (an account's generated id), %REAL% (seconds),
    // %BIGINT% (byte counts), %BLOB%, %SEQ% (a column that counts insertions, for ordering).
    QHash<QString, QString> words;
    QString insertionOrder; // the column %SEQ% names, or SQLite's rowid
    // Run once on every new connection (SQLite's pragmas).
    QStringList connectionStatements;
    // Held while migrations run, so that two instances starting at once apply each one once.
    QString lockStatement;
    QString unlockStatement;
    // Starts a migration's transaction (SQLite: IMMEDIATE, so that two programs on one file take
    // turns instead of both reading the old version).
    QString beginStatement = QStringLiteral("BEGIN");
};

// The schema, oldest first: migration N is entry N-1. Words as in SqlDialect.
const QList<QStringList>& sqlMigrations();

class SqlDatabase : public Database {
public:
    // Takes the connection named `connection` (opened), runs the dialect's connection statements
    // and the migrations not yet applied.
    static Result<std::unique_ptr<Database>> start(const QString& connection, SqlDialect dialect);
    ~SqlDatabase() override;

    // A name for a new Qt Sql connection.
    static QString newConnectionName();

    QString description() const override { return m_dialect.description; }
    Result<qint64> createAccount(const std::optional<QString>& workspace, const QString& tokenHash) override;
    Result<std::optional<AccountRow>> accountForToken(const QString& tokenHash) override;
    Result<std::optional<AccountRow>> account(qint64 id) override;
    Result<void> createSession(const QString& cookieHash, qint64 account, double now) override;
    Result<std::optional<qint64>> accountForSession(const QString& cookieHash, double notBefore) override;
    Result<void> insertRecording(const RecordingRow& row) override;
    Result<std::optional<RecordingRow>> recording(const QString& id) override;
    Result<void> finishRecording(const QString& id, double duration, int partCount, int width, int height,
                                 qint64 movieBytes, double now) override;
    Result<void> finishMovie(const QString& id, qint64 movieBytes) override;
    Result<void> deleteRecording(const QString& id) override;
    Result<QList<RecordingRow>> recordings(qint64 account) override;
    Result<QList<QString>> recordingIds() override;
    Result<QList<QString>> processingIds() override;
    Result<void> keepPart(const QString& id, int number, qint64 bytes, const QByteArray& etag) override;
    Result<QList<PartRow>> parts(const QString& id) override;
    Result<void> keepFile(const QString& id, const QString& name, qint64 bytes) override;
    Result<QHash<QString, qint64>> files(const QString& id) override;
    Result<qint64> storedBytes(const QString& id) override;
    Result<bool> claim(const QString& id, double now, double until) override;
    Result<void> release(const QString& id) override;
    Result<bool> isClaimed(const QString& id, double now) override;
    Result<void> createInvitation(const QString& codeHash, const QString& workspace, double now) override;
    Result<std::optional<QString>> takeInvitation(const QString& codeHash) override;
    Result<QByteArray> secret(const QString& name) override;

private:
    SqlDatabase(QString connection, SqlDialect dialect);
    Result<void> migrate();

    QString m_connection;
    SqlDialect m_dialect;
};

} // namespace tamsel::server
