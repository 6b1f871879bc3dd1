#pragma once

// The service's SQLite database (DIR/tamsel.sqlite, write-ahead log): accounts, browser sessions and
// recordings. Every statement binds its values; no outside text is ever put into SQL.
// A Database belongs to the thread that opened it.

#include "media/error.h"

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

    // Completed: the client's part is over and the movie can be watched.
    bool isFinished() const { return state == u"finished" || state == u"processing"; }
    bool isProcessing() const { return state == u"processing"; }
};

class Database {
public:
    // Opens (creating when needed) the database at `path` and brings its schema up to date.
    // Fails with the driver's message.
    static Result<std::unique_ptr<Database>> open(const QString& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // A new account whose bearer token has the SHA-256 `tokenHash`. Returns its id.
    Result<qint64> createAccount(const std::optional<QString>& workspace, const QString& tokenHash);
    // The account of a token hash, none when no account has it.
    Result<std::optional<AccountRow>> accountForToken(const QString& tokenHash);
    // The account with this id, none when there is none.
    Result<std::optional<AccountRow>> account(qint64 id);

    // A browser session (the SHA-256 of its cookie) for `account`.
    Result<void> createSession(const QString& cookieHash, qint64 account, double now);
    // The account of a session started after `notBefore` (Unix seconds); none otherwise.
    Result<std::optional<qint64>> accountForSession(const QString& cookieHash, double notBefore);

    Result<void> insertRecording(const RecordingRow& row);
    // None for an unknown id.
    Result<std::optional<RecordingRow>> recording(const QString& id);
    // Marks a recording completed ("processing") with the completion's values.
    Result<void> finishRecording(const QString& id, double duration, int partCount, int width, int height,
                                 qint64 movieBytes, double now);
    // Marks a processing recording "finished" with its final movie's size; nothing for another.
    Result<void> finishMovie(const QString& id, qint64 movieBytes);
    Result<void> deleteRecording(const QString& id);
    // An account's recordings, newest first.
    Result<QList<RecordingRow>> recordings(qint64 account);
    // Every recording id (start-up tidying).
    Result<QList<QString>> recordingIds();

    // An invitation to sign up, for when sign-up is closed: the SHA-256 of its code and the
    // workspace it names.
    Result<void> createInvitation(const QString& codeHash, const QString& workspace, double now);
    // Takes (deletes) the invitation with this code hash and returns its workspace; none when no
    // invitation has it. A code signs up one account.
    Result<std::optional<QString>> takeInvitation(const QString& codeHash);

    // A named random secret of 32 bytes, made on first use and kept (signs the sign-in form).
    Result<QByteArray> secret(const QString& name);

private:
    explicit Database(QString connection);
    QString m_connection;
};

} // namespace tamsel::server
