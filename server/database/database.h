#pragma once

// What the service keeps about its accounts and recordings, and where (see Database).

#include "media/error.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace tamsel::server {

struct AccountRow {
    qint64 id = 0;
    std::optional<QString> workspace;
};

struct RecordingRow {
    QString id;
    qint64 account = 0;
    // "uploading"; "processing" once completed, while the viewers' movie is being made (the
    // assembled movie is served meanwhile); then "finished".
    QString state;
    QString surface;
    int width = 0;
    int height = 0;
    double created = 0; // Unix seconds
    double duration = 0;
    int partCount = 0;
    std::optional<double> finished; // Unix seconds
    qint64 movieBytes = 0;
    QString uploadId; // the object store's multipart upload of the movie; empty in the data folder

    // Completed: the client's part is over and the movie can be watched.
    bool isFinished() const { return state == u"finished" || state == u"processing"; }
    bool isProcessing() const { return state == u"processing"; }
};

// The service's database: accounts, browser sessions, recordings and their parts, invitations and
// secrets. Two implementations stand behind it, chosen once at start-up (openDatabase): SQLite in
// the data folder (DIR/tamsel.sqlite, write-ahead log) for one machine, and PostgreSQL for any
// number of instances sharing it. Both bind every value; no outside text is ever put into SQL.
// A Database belongs to the thread that opened it.
// A part the object store holds for a recording.
struct PartRow {
    int number = 0;
    qint64 bytes = 0;
    QByteArray etag;
};

class Database {
public:
    virtual ~Database() = default;

    // "SQLite at PATH" or "PostgreSQL database NAME on HOST", for messages.
    virtual QString description() const = 0;

    // A new account whose bearer token has the SHA-256 `tokenHash`. Returns its id.
    virtual Result<qint64> createAccount(const std::optional<QString>& workspace,
                                         const QString& tokenHash) = 0;
    // The account of a token hash, none when no account has it.
    virtual Result<std::optional<AccountRow>> accountForToken(const QString& tokenHash) = 0;
    // The account with this id, none when there is none.
    virtual Result<std::optional<AccountRow>> account(qint64 id) = 0;

    // A browser session (the SHA-256 of its cookie) for `account`.
    virtual Result<void> createSession(const QString& cookieHash, qint64 account, double now) = 0;
    // The account of a session started after `notBefore` (Unix seconds); none otherwise.
    virtual Result<std::optional<qint64>> accountForSession(const QString& cookieHash, double notBefore) = 0;

    virtual Result<void> insertRecording(const RecordingRow& row) = 0;
    // None for an unknown id.
    virtual Result<std::optional<RecordingRow>> recording(const QString& id) = 0;
    // Marks a recording completed ("processing") with the completion's values.
    virtual Result<void> finishRecording(const QString& id, double duration, int partCount, int width,
                                         int height, qint64 movieBytes, double now) = 0;
    // Marks a processing recording "finished" with its final movie's size; nothing for another.
    virtual Result<void> finishMovie(const QString& id, qint64 movieBytes) = 0;
    virtual Result<void> deleteRecording(const QString& id) = 0;
    // An account's recordings, newest first.
    virtual Result<QList<RecordingRow>> recordings(qint64 account) = 0;
    // Every recording id (start-up tidying).
    virtual Result<QList<QString>> recordingIds() = 0;
    // The recordings completed whose viewers' movie is not made yet.
    virtual Result<QList<QString>> processingIds() = 0;

    // The parts and files an object store holds for a recording (the data folder's own files say
    // as much): a part kept again replaces the one with its number, likewise a file of a name.
    virtual Result<void> keepPart(const QString& id, int number, qint64 bytes, const QByteArray& etag) = 0;
    virtual Result<QList<PartRow>> parts(const QString& id) = 0; // by number
    virtual Result<void> keepFile(const QString& id, const QString& name, qint64 bytes) = 0;
    virtual Result<QHash<QString, qint64>> files(const QString& id) = 0; // name: bytes
    // Bytes of a recording's parts and files.
    virtual Result<qint64> storedBytes(const QString& id) = 0;

    // One instance of many works on a recording at a time (its assembly, its viewers' movie): a
    // claim until `until` (Unix seconds), taken when none is held or the last one ran out by `now`
    // (its instance died). True when taken. One statement, so two instances cannot both take it.
    virtual Result<bool> claim(const QString& id, double now, double until) = 0;
    virtual Result<void> release(const QString& id) = 0;
    virtual Result<bool> isClaimed(const QString& id, double now) = 0;

    // An invitation to sign up, for when sign-up is closed: the SHA-256 of its code and the
    // workspace it names.
    virtual Result<void> createInvitation(const QString& codeHash, const QString& workspace, double now) = 0;
    // Takes (deletes) the invitation with this code hash and returns its workspace; none when no
    // invitation has it. A code signs up one account.
    virtual Result<std::optional<QString>> takeInvitation(const QString& codeHash) = 0;

    // A named random secret of 32 bytes, made on first use and kept (signs the sign-in form). Two
    // instances asking at once get the same one.
    virtual Result<QByteArray> secret(const QString& name) = 0;
};

// The SQLite database at `path`, created when needed, its schema brought up to date.
Result<std::unique_ptr<Database>> openSqliteDatabase(const QString& path);

// The PostgreSQL database of a `postgresql://` URL (postgresql://user@host:port/dbname, or
// postgresql:///dbname?host=/socket/folder), its schema brought up to date. The password comes
// from libpq's own PGPASSWORD or password file (PGPASSFILE, ~/.pgpass): a URL with one is refused,
// since every user of the machine can read a command line.
Result<std::unique_ptr<Database>> openPostgresDatabase(const QString& url);

// True for a URL openPostgresDatabase takes the scheme of (postgresql:, postgres:).
bool isPostgresUrl(const QString& url);
// What openPostgresDatabase would say of `url` before connecting: a sentence for the user when it
// cannot be used (no database named, a password in it, an option it does not pass on).
Result<void> checkPostgresUrl(const QString& url);

} // namespace tamsel::server
