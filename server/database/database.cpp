/*
 * Stores accounts, sessions, recordings, invitations and secrets in SQLite through a named Qt
 * connection. open() registers the connection and creates the tables; after that the methods send
 * their SQL through run(), which looks the connection up by name, binds the values and hands back
 * the executed query. SQL errors come back as a failed Result, while a lookup that finds no row
 * succeeds with an empty optional. Tokens, cookies and invitation codes are handled here only as
 * hashes, which the caller computes.
 */
#include "database/database.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace tamsel::server {

namespace {

tl::unexpected<Error> sqlError(const QSqlError& error) {
    return fail(Error::file(QStringLiteral("Database: ") + error.text()));
}

// Runs a prepared statement with `values` bound in order.
Result<QSqlQuery> run(const QString& connection, const QString& sql, const QVariantList& values = {}) {
    // `false` keeps the lookup from opening a closed connection; open() is the place that does so.
    QSqlQuery query(QSqlDatabase::database(connection, false));
    if (!query.prepare(sql))
        return sqlError(query.lastError());
    // Placeholders are positional: the list needs one value per '?', in the order they stand in
    // the SQL. The returned query stands before its first row, so callers must call next() before
    // value().
    for (const auto& v : values)
        query.addBindValue(v);
    if (!query.exec())
        return sqlError(query.lastError());
    return query;
}

// A typed null QVariant is bound as SQL NULL, which keeps "no workspace" distinct from an empty
// name; firstAccount() turns NULL back into nullopt.
QVariant optionalText(const std::optional<QString>& text) {
    return text ? QVariant(*text) : QVariant(QMetaType(QMetaType::QString));
}

// The indexes follow the order of recordingColumns. `finished` stays unset when the column is
// NULL.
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
    return r;
}

// One list shared by the INSERT and the SELECTs. Changing its order or length means changing
// readRecording() and the placeholders and values of insertRecording() in step.
const QString recordingColumns = QStringLiteral(
    "id, account, state, surface, width, height, created, duration, part_count, finished, movie_bytes");

} // namespace

Database::Database(QString connection)
    : m_connection(std::move(connection)) {}

Database::~Database() {
    {
        // The handle must be gone before removeDatabase(), or Qt warns that the connection is
        // still in use; hence the inner scope.
        auto db = QSqlDatabase::database(m_connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

Result<std::unique_ptr<Database>> Database::open(const QString& path) {
    static QAtomicInteger<quint64> counter;
    // Each open gets its own connection name, tamsel-server-0, then tamsel-server-1, so two
    // Database objects never replace each other's connection. The counter only has to be unique,
    // so relaxed ordering is enough.
    const QString name = QStringLiteral("tamsel-server-%1").arg(counter.fetchAndAddRelaxed(1));
    std::unique_ptr<Database> database(new Database(name));
    {
        // This scope ends before `database` can be destroyed, also on the early return, so its
        // destructor finds no handle left when it removes the connection.
        auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open())
            return sqlError(db.lastError());
    }
    // Runs on every open. SQLite keeps foreign_keys and synchronous per connection, so they must
    // be set each time; without foreign_keys the ON DELETE CASCADE clauses would do nothing. IF
    // NOT EXISTS leaves an existing table as it is, so a column added here does not reach
    // databases already created.
    const QStringList schema = {
        QStringLiteral("PRAGMA journal_mode=WAL"),
        QStringLiteral("PRAGMA synchronous=FULL"),
        QStringLiteral("PRAGMA foreign_keys=ON"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS secrets (name TEXT PRIMARY KEY, value BLOB NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, workspace TEXT, "
                       "token_hash TEXT NOT NULL UNIQUE, created REAL NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS sessions (cookie_hash TEXT PRIMARY KEY, "
                       "account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
                       "created REAL NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS recordings (id TEXT PRIMARY KEY, "
                       "account INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE, "
                       "state TEXT NOT NULL, surface TEXT NOT NULL, width INTEGER NOT NULL, "
                       "height INTEGER NOT NULL, created REAL NOT NULL, duration REAL NOT NULL DEFAULT 0, "
                       "part_count INTEGER NOT NULL DEFAULT 0, finished REAL, "
                       "movie_bytes INTEGER NOT NULL DEFAULT 0)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS recordings_by_account ON recordings (account, created)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS invitations (code_hash TEXT PRIMARY KEY, "
                       "workspace TEXT NOT NULL, created REAL NOT NULL)"),
    };
    for (const auto& statement : schema) {
        auto done = run(name, statement);
        if (!done)
            return fail(done.error());
    }
    return database;
}

// Creation time is in seconds with a fraction: 1500 ms is stored as 1.5. A token hash already in
// use breaks the UNIQUE constraint and fails.
Result<qint64> Database::createAccount(const std::optional<QString>& workspace, const QString& tokenHash) {
    auto q = run(m_connection,
                 QStringLiteral("INSERT INTO accounts (workspace, token_hash, created) VALUES (?, ?, ?)"),
                 {optionalText(workspace), tokenHash, double(QDateTime::currentMSecsSinceEpoch()) / 1000.0});
    if (!q)
        return fail(q.error());
    // `id` is an INTEGER PRIMARY KEY and so an alias of the rowid, which is what lastInsertId()
    // returns.
    return q->lastInsertId().toLongLong();
}

// The first row of `SELECT id, workspace FROM accounts ...`, if any.
static Result<std::optional<AccountRow>> firstAccount(Result<QSqlQuery> q) {
    if (!q)
        return fail(q.error());
    if (!q->next())
        return std::optional<AccountRow>();
    AccountRow row{q->value(0).toLongLong(), std::nullopt};
    if (!q->value(1).isNull())
        row.workspace = q->value(1).toString();
    return std::optional(row);
}

Result<std::optional<AccountRow>> Database::accountForToken(const QString& tokenHash) {
    return firstAccount(run(m_connection,
                            QStringLiteral("SELECT id, workspace FROM accounts WHERE token_hash = ?"),
                            {tokenHash}));
}

Result<std::optional<AccountRow>> Database::account(qint64 id) {
    return firstAccount(
        run(m_connection, QStringLiteral("SELECT id, workspace FROM accounts WHERE id = ?"), {id}));
}

// Fails when the cookie hash exists already or the account does not. `now` must be on the same
// scale as the `notBefore` given to accountForSession().
Result<void> Database::createSession(const QString& cookieHash, qint64 account, double now) {
    auto q = run(m_connection,
                 QStringLiteral("INSERT INTO sessions (cookie_hash, account, created) VALUES (?, ?, ?)"),
                 {cookieHash, account, now});
    if (!q)
        return fail(q.error());
    return {};
}

// The age limit is inclusive: a session created at 1000 is found with notBefore 1000 but not with
// 1001. An expired session looks like a missing one, and its row stays in the table.
Result<std::optional<qint64>> Database::accountForSession(const QString& cookieHash, double notBefore) {
    auto q = run(m_connection,
                 QStringLiteral("SELECT account FROM sessions WHERE cookie_hash = ? AND created >= ?"),
                 {cookieHash, notBefore});
    if (!q)
        return fail(q.error());
    if (!q->next())
        return std::optional<qint64>();
    return std::optional(q->value(0).toLongLong());
}

// The values stand in the order of recordingColumns. A duplicate id or an unknown account fails on
// the table's constraints.
Result<void> Database::insertRecording(const RecordingRow& r) {
    auto q = run(m_connection,
                 QStringLiteral("INSERT INTO recordings (") + recordingColumns +
                     QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                 {r.id, r.account, r.state, r.surface, r.width, r.height, r.created, r.duration, r.partCount,
                  r.finished ? QVariant(*r.finished) : QVariant(QMetaType(QMetaType::Double)), r.movieBytes});
    if (!q)
        return fail(q.error());
    return {};
}

Result<std::optional<RecordingRow>> Database::recording(const QString& id) {
    auto q = run(
        m_connection,
        QStringLiteral("SELECT ") + recordingColumns + QStringLiteral(" FROM recordings WHERE id = ?"), {id});
    if (!q)
        return fail(q.error());
    if (!q->next())
        return std::optional<RecordingRow>();
    return std::optional(readRecording(*q));
}

// Moves the recording to 'processing' and stamps `finished` with `now`; finishMovie() makes the
// next step. An unknown id updates no row and still returns success.
Result<void> Database::finishRecording(const QString& id, double duration, int partCount, int width,
                                       int height, qint64 movieBytes, double now) {
    auto q = run(m_connection,
                 QStringLiteral("UPDATE recordings SET state = 'processing', duration = ?, part_count = ?, "
                                "width = ?, height = ?, movie_bytes = ?, finished = ? WHERE id = ?"),
                 {duration, partCount, width, height, movieBytes, now, id});
    if (!q)
        return fail(q.error());
    return {};
}

// The state condition allows only the step from 'processing' to 'finished'. In any other state, or
// once the row is deleted, nothing changes and the call still succeeds. Replaces the movie_bytes
// set by finishRecording() and leaves `finished` alone.
Result<void> Database::finishMovie(const QString& id, qint64 movieBytes) {
    auto q = run(m_connection,
                 QStringLiteral("UPDATE recordings SET state = 'finished', movie_bytes = ? WHERE id = ? AND "
                                "state = 'processing'"),
                 {movieBytes, id});
    if (!q)
        return fail(q.error());
    return {};
}

// Removes the row only; an id that is not there counts as success.
Result<void> Database::deleteRecording(const QString& id) {
    auto q = run(m_connection, QStringLiteral("DELETE FROM recordings WHERE id = ?"), {id});
    if (!q)
        return fail(q.error());
    return {};
}

// Newest first. The rowid settles equal times: of two rows created at 100.0 with rowids 4 and 5, 5
// comes first. The recordings_by_account index covers both the filter and the order by time.
Result<QList<RecordingRow>> Database::recordings(qint64 account) {
    auto q = run(m_connection,
                 QStringLiteral("SELECT ") + recordingColumns +
                     QStringLiteral(" FROM recordings WHERE account = ? ORDER BY created DESC, rowid DESC"),
                 {account});
    if (!q)
        return fail(q.error());
    QList<RecordingRow> rows;
    while (q->next())
        rows.append(readRecording(*q));
    return rows;
}

// Covers all accounts and states; without ORDER BY the order is not defined.
Result<QList<QString>> Database::recordingIds() {
    auto q = run(m_connection, QStringLiteral("SELECT id FROM recordings"));
    if (!q)
        return fail(q.error());
    QList<QString> ids;
    while (q->next())
        ids.append(q->value(0).toString());
    return ids;
}

Result<void> Database::createInvitation(const QString& codeHash, const QString& workspace, double now) {
    auto q = run(m_connection,
                 QStringLiteral("INSERT INTO invitations (code_hash, workspace, created) VALUES (?, ?, ?)"),
                 {codeHash, workspace, now});
    if (!q)
        return fail(q.error());
    return {};
}

// Deleting and reading in one statement makes a code work once: a separate SELECT would let two
// callers read the same invitation before either deleted it. An unknown or used code gives an
// empty optional.
Result<std::optional<QString>> Database::takeInvitation(const QString& codeHash) {
    auto q =
        run(m_connection, QStringLiteral("DELETE FROM invitations WHERE code_hash = ? RETURNING workspace"),
            {codeHash});
    if (!q)
        return fail(q.error());
    if (!q->next())
        return std::optional<QString>();
    return std::optional<QString>(q->value(0).toString());
}

// Creates the secret on first use and returns the stored bytes from then on.
Result<QByteArray> Database::secret(const QString& name) {
    auto q = run(m_connection, QStringLiteral("SELECT value FROM secrets WHERE name = ?"), {name});
    if (!q)
        return fail(q.error());
    if (q->next())
        return q->value(0).toByteArray();
    // Left uninitialized because the loop below writes all 32 bytes; bounded(256) gives 0 to 255.
    QByteArray value(32, Qt::Uninitialized);
    for (auto& b : value)
        b = char(QRandomGenerator::system()->bounded(256));
    auto insert =
        run(m_connection, QStringLiteral("INSERT INTO secrets (name, value) VALUES (?, ?)"), {name, value});
    // An unsaved value must not be handed out, since the next call would generate a different one.
    if (!insert)
        return fail(insert.error());
    return value;
}

} // namespace tamsel::server
