/*
 * Carries out the Database interface in SQL that SQLite and PostgreSQL share, with their
 * differences supplied by a SqlDialect. A connection is opened elsewhere and handed over by name
 * to SqlDatabase::start, which runs the dialect's connection statements, applies outstanding
 * migrations and only then gives out the object. From there the methods send their statements
 * through run, which binds the values and can reopen a dropped PostgreSQL connection, and turn
 * rows into plain structs. Nothing is cached between calls: what instances must agree on, such as
 * claims, invitations and secrets, is settled by single statements in the database.
 */
#include "database/sql_database.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

namespace tamsel::server {

namespace {

// Wraps the driver's message in the error type the interface returns; the prefix tells the reader
// that the database reported it.
tl::unexpected<Error> sqlError(const QSqlError& error) {
    return fail(Error::file(QStringLiteral("Database: ") + error.text()));
}

// One attempt, with no retry. The connection is looked up by name each time, so a call after run
// has reopened it gets the new one.
Result<QSqlQuery> runOnce(const QString& connection, const QString& sql, const QVariantList& values) {
    // With false, Qt does not open a closed connection by itself; opening again is left to run.
    QSqlQuery query(QSqlDatabase::database(connection, false));
    if (values.isEmpty()) {
        if (!query.exec(sql))
            return sqlError(query.lastError());
        return query;
    }
    if (!query.prepare(sql))
        return sqlError(query.lastError());
    // Bound by position: the values must stand in the order of the question marks in `sql`.
    for (const auto& v : values)
        query.addBindValue(v);
    if (!query.exec())
        return sqlError(query.lastError());
    return query;
}

// Runs `sql` with `values` bound in order (a prepared statement); one without values runs as it
// stands (PostgreSQL prepares no schema statements). A connection the server dropped (a restart,
// a fail-over, an idle connection cut) is opened again and the statement run once more; not
// inside a transaction, which the dropped connection took with it.
Result<QSqlQuery> run(const QString& connection, const QString& sql, const QVariantList& values = {}) {
    static QSet<QString> inTransaction; // connections between BEGIN and COMMIT or ROLLBACK
    // The first word, so a longer form such as "BEGIN IMMEDIATE" also counts as BEGIN. Statements
    // passed here must therefore start with their verb and a space, not with a line break.
    const QString verb = sql.section(u' ', 0, 0);
    auto done = runOnce(connection, sql, values);
    if (verb == u"BEGIN" && done)
        inTransaction.insert(connection);
    else if (verb == u"COMMIT" || verb == u"ROLLBACK")
        inTransaction.remove(connection);
    if (done)
        return done;
    auto db = QSqlDatabase::database(connection, false);
    // A reopened connection would have no transaction, so the remaining statements of a migration
    // would each take effect on their own. SQLite has no server to lose, so its errors are
    // returned as they are.
    if (db.driverName() != u"QPSQL" || inTransaction.contains(connection) || verb == u"BEGIN")
        return done;
    // Tells a lost connection from a refused statement. Without this probe, a duplicate key, for
    // example, would close and reopen a working connection and then fail again.
    if (runOnce(connection, QStringLiteral("SELECT 1"), {}))
        return done; // the connection is fine: the statement itself failed
    // Closing first lets open start afresh with the settings stored under the connection's name.
    // If that fails too, the caller gets the first error.
    db.close();
    if (!db.open())
        return done;
    // There is no third attempt: whatever this one returns, error or rows, goes to the caller.
    return runOnce(connection, sql, values);
}

// None becomes a null value of text type, which is stored as NULL, so "no workspace" stays
// distinct from an empty one.
QVariant optionalText(const std::optional<QString>& text) {
    return text ? QVariant(*text) : QVariant(QMetaType(QMetaType::QString));
}

// Reads by position in the order of recordingColumns, from a query already moved onto a row by
// next(). A NULL `finished` stays unset instead of turning into 0, and a NULL upload_id becomes an
// empty string.
RecordingRow readRecording(const QSqlQuery& q) {
    RecordingRow r;
    r.id = q.value(0).toString();
    r.account = q.value(1).toLongLong();
    r.state = q.value(2).toString();
    r.surface = q.value(3).toString();
    r.width = q.value(4).toInt();
    r.height = q.value(5).toInt();
    r.created = q.value(6).toDouble();
    r.duration = q.value(7).toDouble();
    r.partCount = q.value(8).toInt();
    if (!q.value(9).isNull())
        r.finished = q.value(9).toDouble();
    r.movieBytes = q.value(10).toLongLong();
    r.uploadId = q.value(11).toString();
    return r;
}

// One list for reading and writing. A column added here needs its index in readRecording, and its
// question mark and value at the same place in insertRecording; there are twelve of each now.
const QString recordingColumns = QStringLiteral("id, account, state, surface, width, height, created, "
                                                "duration, part_count, finished, movie_bytes, upload_id");

} // namespace

// An entry's place is its version: the first list is version 1. Databases record the versions they
// have, so a change to an old entry never reaches those that already applied it; add a new list at
// the end instead. The words between percent signs are filled in by migrate from the dialect.
const QList<QStringList>& sqlMigrations() {
    static const QList<QStringList> migrations = {
        // 1: accounts, sessions, recordings, invitations, secrets (what databases made before
        // migrations were counted hold already: hence IF NOT EXISTS).
        {
            QStringLiteral(
                "CREATE TABLE IF NOT EXISTS secrets (name TEXT PRIMARY KEY, value %BLOB% NOT NULL)"),
            QStringLiteral("CREATE TABLE IF NOT EXISTS accounts (id %ID%, workspace TEXT, "
                           "token_hash TEXT NOT NULL UNIQUE, created %REAL% NOT NULL)"),
            QStringLiteral("CREATE TABLE IF NOT EXISTS sessions (cookie_hash TEXT PRIMARY KEY, "
                           "account BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
                           "created %REAL% NOT NULL)"),
            QStringLiteral("CREATE TABLE IF NOT EXISTS recordings (id TEXT PRIMARY KEY, "
                           "account BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
                           "state TEXT NOT NULL, surface TEXT NOT NULL, width INTEGER NOT NULL, "
                           "height INTEGER NOT NULL, created %REAL% NOT NULL, "
                           "duration %REAL% NOT NULL DEFAULT 0, part_count INTEGER NOT NULL DEFAULT 0, "
                           "finished %REAL%, movie_bytes %BIGINT% NOT NULL DEFAULT 0%SEQ%)"),
            QStringLiteral(
                "CREATE INDEX IF NOT EXISTS recordings_by_account ON recordings (account, created)"),
            QStringLiteral("CREATE TABLE IF NOT EXISTS invitations (code_hash TEXT PRIMARY KEY, "
                           "workspace TEXT NOT NULL, created %REAL% NOT NULL)"),
        },
        // 2: what a store that is not the data folder keeps here: each recording's multipart
        // upload, its parts (number, size, ETag) and its other files, and the claim by which one
        // instance of many assembles a recording or makes its viewers' movie.
        {
            QStringLiteral("ALTER TABLE recordings ADD COLUMN upload_id TEXT"),
            QStringLiteral("ALTER TABLE recordings ADD COLUMN claimed_until %REAL%"),
            QStringLiteral(
                "CREATE TABLE parts (recording TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE, "
                "number INTEGER NOT NULL, bytes %BIGINT% NOT NULL, etag TEXT NOT NULL, "
                "PRIMARY KEY (recording, number))"),
            QStringLiteral("CREATE TABLE stored_files (recording TEXT NOT NULL REFERENCES recordings(id) "
                           "ON DELETE CASCADE, name TEXT NOT NULL, bytes %BIGINT% NOT NULL, "
                           "PRIMARY KEY (recording, name))"),
        },
    };
    return migrations;
}

// `connection` names a connection that is already open; the object owns it from here and closes it
// in the destructor.
SqlDatabase::SqlDatabase(QString connection, SqlDialect dialect)
    : m_connection(std::move(connection))
    , m_dialect(std::move(dialect)) {}

// The inner block makes the local handle go away before removeDatabase, which warns when a handle
// to the connection still exists.
SqlDatabase::~SqlDatabase() {
    {
        auto db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

// Qt keeps connections in one table for the process, and adding a name twice replaces the earlier
// connection. The counter gives tamsel-server-0, then tamsel-server-1 and so on; relaxed order is
// enough, since only uniqueness counts.
QString SqlDatabase::newConnectionName() {
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("tamsel-server-%1").arg(counter.fetchAndAddRelaxed(1));
}

// Expects an open connection and takes it over at once: each early return below destroys
// `database`, which closes and unregisters it, so the caller has nothing to clean up.
Result<std::unique_ptr<Database>> SqlDatabase::start(const QString& connection, SqlDialect dialect) {
    std::unique_ptr<SqlDatabase> database(new SqlDatabase(connection, std::move(dialect)));
    for (const auto& statement : database->m_dialect.connectionStatements) {
        // SQLite changes the journal mode of a new file without waiting for its busy timeout
        // when another program opens it at the same moment: tried again for a few seconds.
        auto done = run(connection, statement);
        // Up to 50 more tries with 100 ms before each, so about 5 seconds of pauses. Only an error
        // whose text mentions "locked" is worth waiting for; another one ends the loop
        // immediately.
        for (int attempt = 0; !done && attempt < 50 && done.error().description().contains(u"locked");
             ++attempt) {
            QThread::msleep(100);
            done = run(connection, statement);
        }
        if (!done)
            return fail(done.error());
    }
    if (auto migrated = database->migrate(); !migrated)
        return fail(migrated.error());
    return std::unique_ptr<Database>(std::move(database));
}

// Brings the schema from the version the database records to the newest in sqlMigrations. Each
// version has its own transaction: if version 2 fails on a new database, version 1 stays and the
// next start resumes at 2.
Result<void> SqlDatabase::migrate() {
    // Works on its own copy of the statement, leaving the shared list as it is. On PostgreSQL
    // "created %REAL% NOT NULL" becomes "created DOUBLE PRECISION NOT NULL".
    auto words = [&](QString statement) {
        for (auto it = m_dialect.words.cbegin(); it != m_dialect.words.cend(); ++it)
            statement.replace(it.key(), it.value());
        return statement;
    };
    // A dialect without a lock statement relies on the second look at the version inside each
    // transaction below.
    if (!m_dialect.lockStatement.isEmpty()) {
        if (auto locked = run(m_connection, m_dialect.lockStatement); !locked)
            return fail(locked.error());
    }
    // Set up only once the lock is held, and run on each way out, errors included. Its own result
    // is ignored, so it cannot hide the error being returned.
    auto unlock = qScopeGuard([&] {
        if (!m_dialect.unlockStatement.isEmpty())
            (void)run(m_connection, m_dialect.unlockStatement);
    });
    // Has to exist before the version can be asked for. On a new database it is empty, and
    // COALESCE turns the missing maximum into 0.
    if (auto made = run(m_connection,
                        words(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_migrations "
                                             "(version INTEGER PRIMARY KEY, applied %REAL% NOT NULL)")));
        !made)
        return fail(made.error());
    auto current =
        run(m_connection, QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
    if (!current)
        return fail(current.error());
    const int applied = current->next() ? current->value(0).toInt() : 0;
    current->finish(); // a statement left open holds SQLite's read lock: the other program's commit would
                       // wait on it
    const auto& migrations = sqlMigrations();
    // A schema from a newer program may have tables this one would misuse, so it is refused: with
    // two migrations known, a database at version 3 stops the start.
    if (applied > migrations.size())
        return fail(
            Error::file(QStringLiteral("%1 has schema version %2; this tamsel-server knows versions up "
                                       "to %3. Run the newer tamsel-server that made it.")
                            .arg(m_dialect.description)
                            .arg(applied)
                            .arg(migrations.size())));
    // A database at version 1 enters with 2 and runs only migrations[1]; one that is up to date
    // does not enter at all.
    for (int version = applied + 1; version <= migrations.size(); ++version) {
        if (auto begun = run(m_connection, m_dialect.beginStatement); !begun)
            return fail(begun.error());
        // The outcome is dropped on purpose: the caller reports the error that led here, not a
        // later one from ROLLBACK.
        auto rollback = [&] { (void)run(m_connection, QStringLiteral("ROLLBACK")); };
        // Another process may have applied it meanwhile (SQLite: a second program on the same folder).
        auto now =
            run(m_connection, QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
        if (!now) {
            rollback();
            return fail(now.error());
        }
        // The version read before the loop may be out of date by now. This second look is taken
        // inside the transaction, so a version applied in between is skipped instead of failing on
        // an ALTER TABLE whose column exists already.
        const bool done = now->next() && now->value(0).toInt() >= version;
        // Ends the read before the ROLLBACK or the schema changes that follow on the same
        // connection.
        now->finish();
        if (done) {
            rollback();
            continue;
        }
        // SQLite and PostgreSQL both take schema changes into a transaction, so a failure halfway
        // through the list leaves none of this version's tables or columns behind.
        for (const auto& statement : migrations[version - 1]) {
            if (auto done = run(m_connection, words(statement)); !done) {
                rollback();
                return fail(Error::file(QStringLiteral("Migration %1 of %2: %3")
                                            .arg(version)
                                            .arg(m_dialect.description, done.error().description())));
            }
        }
        // Written in the same transaction as the changes it stands for, so the recorded version
        // and the real schema cannot differ. The time is in seconds with a fraction: 1500 ms is
        // kept as 1.5.
        if (auto noted = run(m_connection,
                             QStringLiteral("INSERT INTO schema_migrations (version, applied) VALUES (?, ?)"),
                             {version, double(QDateTime::currentMSecsSinceEpoch()) / 1000.0});
            !noted) {
            rollback();
            return fail(noted.error());
        }
        if (auto committed = run(m_connection, QStringLiteral("COMMIT")); !committed)
            return fail(committed.error());
    }
    return {};
}

// RETURNING hands back the generated id with the insert itself, so no second query has to find it.
// A token hash that is already there breaks the column's UNIQUE rule and comes back as an error.
Result<qint64> SqlDatabase::createAccount(const std::optional<QString>& workspace, const QString& tokenHash) {
    auto q = run(
        m_connection,
        QStringLiteral("INSERT INTO accounts (workspace, token_hash, created) VALUES (?, ?, ?) RETURNING id"),
        {optionalText(workspace), tokenHash, double(QDateTime::currentMSecsSinceEpoch()) / 1000.0});
    if (!q)
        return fail(q.error());
    if (!q->next())
        return fail(Error::file(QStringLiteral("Database: no id for the new account.")));
    return q->value(0).toLongLong();
}

// The first row of `SELECT id, workspace FROM accounts ...`, if any.
static Result<std::optional<AccountRow>> firstAccount(Result<QSqlQuery> q) {
    // Takes the whole result of run, so that both account lookups share the handling of errors, of
    // no row and of a NULL workspace.
    if (!q)
        return fail(q.error());
    if (!q->next())
        return std::optional<AccountRow>();
    AccountRow row{q->value(0).toLongLong(), std::nullopt};
    if (!q->value(1).isNull())
        row.workspace = q->value(1).toString();
    return std::optional(row);
}

// token_hash is UNIQUE, so there is at most one row and the first is the only one.
Result<std::optional<AccountRow>> SqlDatabase::accountForToken(const QString& tokenHash) {
    return firstAccount(run(m_connection,
                            QStringLiteral("SELECT id, workspace FROM accounts WHERE token_hash = ?"),
                            {tokenHash}));
}

Result<std::optional<AccountRow>> SqlDatabase::account(qint64 id) {
    return firstAccount(
        run(m_connection, QStringLiteral("SELECT id, workspace FROM accounts WHERE id = ?"), {id}));
}

// The hash is the table's primary key: a second session with the same hash is an error and does
// not replace the first.
Result<void> SqlDatabase::createSession(const QString& cookieHash, qint64 account, double now) {
    auto q = run(m_connection,
                 QStringLiteral("INSERT INTO sessions (cookie_hash, account, created) VALUES (?, ?, ?)"),
                 {cookieHash, account, now});
    if (!q)
        return fail(q.error());
    return {};
}

// An outdated session is simply not matched; its row stays in the table. One created exactly at
// `notBefore` still counts.
Result<std::optional<qint64>> SqlDatabase::accountForSession(const QString& cookieHash, double notBefore) {
    auto q = run(m_connection,
                 QStringLiteral("SELECT account FROM sessions WHERE cookie_hash = ? AND created >= ?"),
                 {cookieHash, notBefore});
    if (!q)
        return fail(q.error());
    if (!q->next())
        return std::optional<qint64>();
    return std::optional(q->value(0).toLongLong());
}

// The values follow recordingColumns one for one. An unset `finished` and an empty upload id are
// stored as NULL, which readRecording turns back into the same unset and empty values.
Result<void> SqlDatabase::insertRecording(const RecordingRow& r) {
    auto q = run(m_connection,
                 QStringLiteral("INSERT INTO recordings (") + recordingColumns +
                     QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                 {r.id, r.account, r.state, r.surface, r.width, r.height, r.created, r.duration, r.partCount,
                  r.finished ? QVariant(*r.finished) : QVariant(QMetaType(QMetaType::Double)), r.movieBytes,
                  r.uploadId.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(r.uploadId)});
    if (!q)
        return fail(q.error());
    return {};
}

// An unknown id is a success holding no row; only a failed statement is an error. Callers have to
// check both levels.
Result<std::optional<RecordingRow>> SqlDatabase::recording(const QString& id) {
    auto q = run(
        m_connection,
        QStringLiteral("SELECT ") + recordingColumns + QStringLiteral(" FROM recordings WHERE id = ?"), {id});
    if (!q)
        return fail(q.error());
    if (!q->next())
        return std::optional<RecordingRow>();
    return std::optional(readRecording(*q));
}

// The WHERE names only the id, so the state is set whatever it was before. An unknown id changes
// no row and still returns success.
Result<void> SqlDatabase::finishRecording(const QString& id, double duration, int partCount, int width,
                                          int height, qint64 movieBytes, double now) {
    auto q = run(m_connection,
                 QStringLiteral("UPDATE recordings SET state = 'processing', duration = ?, part_count = ?, "
                                "width = ?, height = ?, movie_bytes = ?, finished = ? WHERE id = ?"),
                 {duration, partCount, width, height, movieBytes, now, id});
    if (!q)
        return fail(q.error());
    return {};
}

// The test on the state is part of the UPDATE, so a recording still uploading or already finished
// keeps its values. The result does not tell whether a row changed.
Result<void> SqlDatabase::finishMovie(const QString& id, qint64 movieBytes) {
    auto q = run(m_connection,
                 QStringLiteral("UPDATE recordings SET state = 'finished', movie_bytes = ? WHERE id = ? AND "
                                "state = 'processing'"),
                 {movieBytes, id});
    if (!q)
        return fail(q.error());
    return {};
}

// No separate deletes are written for parts and stored_files: their tables declare ON DELETE
// CASCADE on the recording. What the object store itself holds is not touched here.
Result<void> SqlDatabase::deleteRecording(const QString& id) {
    auto q = run(m_connection, QStringLiteral("DELETE FROM recordings WHERE id = ?"), {id});
    if (!q)
        return fail(q.error());
    return {};
}

// The second sort key settles recordings with an equal `created`, the later inserted first, so the
// list does not change order between calls. It is put into the SQL as text because a column name
// cannot be bound; it comes from the dialect, never from a caller.
Result<QList<RecordingRow>> SqlDatabase::recordings(qint64 account) {
    auto q = run(m_connection,
                 QStringLiteral("SELECT ") + recordingColumns +
                     QStringLiteral(" FROM recordings WHERE account = ? ORDER BY created DESC, ") +
                     m_dialect.insertionOrder + QStringLiteral(" DESC"),
                 {account});
    if (!q)
        return fail(q.error());
    QList<RecordingRow> rows;
    while (q->next())
        rows.append(readRecording(*q));
    return rows;
}

// finishRecording puts a recording into this list and finishMovie takes it out, so after a restart
// it still holds the movies left undone.
Result<QList<QString>> SqlDatabase::processingIds() {
    auto q = run(m_connection, QStringLiteral("SELECT id FROM recordings WHERE state = ?"),
                 {QStringLiteral("processing")});
    if (!q)
        return fail(q.error());
    QList<QString> ids;
    while (q->next())
        ids.append(q->value(0).toString());
    return ids;
}

Result<QList<QString>> SqlDatabase::recordingIds() {
    auto q = run(m_connection, QStringLiteral("SELECT id FROM recordings"));
    if (!q)
        return fail(q.error());
    QList<QString> ids;
    while (q->next())
        ids.append(q->value(0).toString());
    return ids;
}

// The primary key is recording and number together, so part 3 sent twice ends as one row with the
// later size and ETag. The ETag is stored as text, one Latin-1 character per byte, and parts turns
// it back the same way.
Result<void> SqlDatabase::keepPart(const QString& id, int number, qint64 bytes, const QByteArray& etag) {
    auto q = run(m_connection,
                 QStringLiteral("INSERT INTO parts (recording, number, bytes, etag) VALUES (?, ?, ?, ?) "
                                "ON CONFLICT (recording, number) DO UPDATE SET bytes = excluded.bytes, "
                                "etag = excluded.etag"),
                 {id, number, bytes, QString::fromLatin1(etag)});
    if (!q)
        return fail(q.error());
    return {};
}

// The sort is numeric, so part 10 comes after part 9. A recording without parts gives an empty
// list, not an error.
Result<QList<PartRow>> SqlDatabase::parts(const QString& id) {
    auto q = run(m_connection,
                 QStringLiteral("SELECT number, bytes, etag FROM parts WHERE recording = ? ORDER BY number"),
                 {id});
    if (!q)
        return fail(q.error());
    QList<PartRow> rows;
    while (q->next())
        rows.append({q->value(0).toInt(), q->value(1).toLongLong(), q->value(2).toString().toLatin1()});
    return rows;
}

// Keyed by recording and name: writing a file again updates its size, so storedBytes does not
// count it twice.
Result<void> SqlDatabase::keepFile(const QString& id, const QString& name, qint64 bytes) {
    auto q = run(m_connection,
                 QStringLiteral("INSERT INTO stored_files (recording, name, bytes) VALUES (?, ?, ?) "
                                "ON CONFLICT (recording, name) DO UPDATE SET bytes = excluded.bytes"),
                 {id, name, bytes});
    if (!q)
        return fail(q.error());
    return {};
}

// A name occurs once per recording by the primary key, so no insert into the hash overwrites
// another.
Result<QHash<QString, qint64>> SqlDatabase::files(const QString& id) {
    auto q =
        run(m_connection, QStringLiteral("SELECT name, bytes FROM stored_files WHERE recording = ?"), {id});
    if (!q)
        return fail(q.error());
    QHash<QString, qint64> out;
    while (q->next())
        out.insert(q->value(0).toString(), q->value(1).toLongLong());
    return out;
}

// Two separate sums, since joining the tables would repeat each part for each file. Parts of 5 and
// 7 bytes and a file of 3 give 15; COALESCE makes an empty table count as 0, where a NULL would
// void the whole sum. The id is bound once for each question mark.
Result<qint64> SqlDatabase::storedBytes(const QString& id) {
    auto q = run(m_connection,
                 QStringLiteral("SELECT (SELECT COALESCE(SUM(bytes), 0) FROM parts WHERE recording = ?) + "
                                "(SELECT COALESCE(SUM(bytes), 0) FROM stored_files WHERE recording = ?)"),
                 {id, id});
    if (!q)
        return fail(q.error());
    return q->next() ? q->value(0).toLongLong() : 0;
}

// Test and change are one UPDATE, and the count of changed rows is the answer. With now 100 and
// until 160, a row holding NULL or 90 is taken and gives true; one holding 130 is left alone and
// gives false. So does an unknown id. A claim ending exactly at `now` is still held, as in
// isClaimed.
Result<bool> SqlDatabase::claim(const QString& id, double now, double until) {
    auto q = run(m_connection,
                 QStringLiteral("UPDATE recordings SET claimed_until = ? WHERE id = ? AND "
                                "(claimed_until IS NULL OR claimed_until < ?)"),
                 {until, id, now});
    if (!q)
        return fail(q.error());
    return q->numRowsAffected() == 1;
}

// The row does not say who holds the claim, so this clears it whoever took it: call it only after
// claim returned true. Without a release the claim ends by itself once its time has passed.
Result<void> SqlDatabase::release(const QString& id) {
    auto q =
        run(m_connection, QStringLiteral("UPDATE recordings SET claimed_until = NULL WHERE id = ?"), {id});
    if (!q)
        return fail(q.error());
    return {};
}

// Uses the reverse of claim's condition: at now 100 a claim until 100 is held, one until 99 is
// not. An unknown id counts as unclaimed. The answer can be out of date at once, so work must
// start from claim, not from this.
Result<bool> SqlDatabase::isClaimed(const QString& id, double now) {
    auto q = run(m_connection, QStringLiteral("SELECT claimed_until FROM recordings WHERE id = ?"), {id});
    if (!q)
        return fail(q.error());
    return q->next() && !q->value(0).isNull() && q->value(0).toDouble() >= now;
}

// The code's hash is the primary key, so a code already waiting to be used cannot be entered a
// second time.
Result<void> SqlDatabase::createInvitation(const QString& codeHash, const QString& workspace, double now) {
    auto q = run(m_connection,
                 QStringLiteral("INSERT INTO invitations (code_hash, workspace, created) VALUES (?, ?, ?)"),
                 {codeHash, workspace, now});
    if (!q)
        return fail(q.error());
    return {};
}

// Reading and deleting are one statement, so of two sign-ups using the same code at once only one
// gets the workspace; the other finds no row. The invitation is gone from then on, even if the
// caller's next step fails.
Result<std::optional<QString>> SqlDatabase::takeInvitation(const QString& codeHash) {
    auto q =
        run(m_connection, QStringLiteral("DELETE FROM invitations WHERE code_hash = ? RETURNING workspace"),
            {codeHash});
    if (!q)
        return fail(q.error());
    if (!q->next())
        return std::optional<QString>();
    return std::optional<QString>(q->value(0).toString());
}

// Looks, inserts when nothing is there, then looks again. The value returned is thus one read from
// the table, never merely the one generated here.
Result<QByteArray> SqlDatabase::secret(const QString& name) {
    // Keeps three outcomes apart: an error, no such secret, and its bytes.
    auto read = [&]() -> Result<std::optional<QByteArray>> {
        auto q = run(m_connection, QStringLiteral("SELECT value FROM secrets WHERE name = ?"), {name});
        if (!q)
            return fail(q.error());
        if (q->next())
            return std::optional(q->value(0).toByteArray());
        return std::optional<QByteArray>();
    };
    auto found = read();
    // Leaves here on a failed read as well as on a secret found. Only a read that worked and found
    // nothing goes on, so a passing error does not lead to a new secret.
    if (!found || *found)
        return found ? Result<QByteArray>(**found) : fail(found.error());
    // Left uninitialized because the loop below fills all 32 bytes.
    QByteArray value(32, Qt::Uninitialized);
    // Takes each byte, 0 to 255, from the operating system's random source, not from a seeded
    // generator whose output could be worked out.
    for (auto& b : value)
        b = char(QRandomGenerator::system()->bounded(256));
    // Another instance may make it at the same moment: the first one kept is everyone's.
    auto insert =
        run(m_connection,
            QStringLiteral("INSERT INTO secrets (name, value) VALUES (?, ?) ON CONFLICT (name) DO NOTHING"),
            {name, value});
    if (!insert)
        return fail(insert.error());
    // When another instance was first, the insert did nothing and `value` is discarded; this read
    // fetches the row that won.
    found = read();
    if (!found)
        return fail(found.error());
    // Reached only if the row is missing right after the insert. An error is returned rather than
    // `value`, which no other instance could ever see.
    if (!*found)
        return fail(Error::file(QStringLiteral("Database: the secret %1 was not kept.").arg(name)));
    return **found;
}

} // namespace tamsel::server
