#pragma once

// tamsel-server's HTTP service: the recording API for the client, the sign-in page, the library and
// watch pages, and the test hooks. Everything runs on the thread that started it, except the
// assembly of completed movies and the making of the viewers' movie from it, which run on worker
// threads of their own.

#include "api/test_hooks.h"
#include "database/database.h"
#include "http/front_end.h"
#include "options.h"
#include "store/final_movie.h"
#include "store/recording_store.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace tamsel::server {

class Exchange;

// Makes an account with a new token and returns the token (the only time it exists in clear); the
// account's id goes to `accountId` when given. Fails with the database's error.
Result<QString> issueToken(Database& database, const QString& prefix, const std::optional<QString>& workspace,
                           qint64* accountId = nullptr);

// An invitation for one person to sign up on the sign-in page while sign-up is closed: returns its
// code (the only time it exists in clear) and keeps its SHA-256 with `workspace`.
Result<QString> issueInvitation(Database& database, const QString& workspace);

// Tunes the process's allocator for the service: the buffers of small request bodies and of answers
// are served from the heap and kept there for reuse instead of being mapped and unmapped each time.
// Process-wide: call once, at start-up.
void keepUploadBuffersInHeap();

// Opens the database: the PostgreSQL one of `databaseUrl`, else SQLite in the data folder `dir`
// (both made when needed). A missing SQLite database next to existing recording folders is refused
// with a sentence naming the folder, unless `newDatabase`: a wrong folder, an old backup or a lost
// file must not look like an empty service.
Result<std::unique_ptr<Database>> openDatabase(const QString& dir, const QString& databaseUrl = {},
                                               bool newDatabase = false);

// What `tamsel-server check` reports: the lines describing the data folder `dir` (recording
// folders the database does not know, recordings whose folder is missing). Changes nothing.
// Fails when there is no database to compare with.
// With `storage` in a bucket: its recordings the database does not know, its unfinished uploads no
// recording waits for, and finished recordings without their movie.
Result<QStringList> checkDataFolder(const QString& dir, const QString& databaseUrl = {},
                                    const StorageOptions& storage = {});

// An access-log field as printable ASCII: bytes outside 0x20-0x7e, and the backslash, become \xHH.
QByteArray escapeForLog(QByteArrayView text);

class Service : public QObject, public RequestHandler {
    Q_OBJECT
public:
    // Opens the data folder, tidies what an interrupted run left and starts listening. Fails with a
    // sentence for the user (bad options, a port in use, an unreadable database).
    static Result<std::unique_ptr<Service>> start(const ServerOptions& options);
    ~Service() override;

    // The origin people and the client use, e.g. http://127.0.0.1:8787.
    QUrl origin() const { return m_origin; }
    quint16 port() const { return m_port; }
    Database& database() { return *m_database; }

    BodyPlan onHead(const RequestHead& head, const std::shared_ptr<Exchange>& exchange) override;
    void onRefused(const QByteArray& method, const QByteArray& target, int status) override;

private:
    struct Request;

    Service(ServerOptions options, std::unique_ptr<Database> database, std::unique_ptr<RecordingStore> store);

    void route(Request& r, const std::shared_ptr<Exchange>& ex);
    void routeApi(Request& r, const std::shared_ptr<Exchange>& ex, const QStringList& segments);
    void routeTestHooks(Request& r, const std::shared_ptr<Exchange>& ex, const QString& path);

    void startRecording(Request& r, const std::shared_ptr<Exchange>& ex, const AccountRow& account);
    // A part or side file: checked in full from the head, then its body streams to its file. None
    // for other requests, or when the request was refused (answered) already.
    std::optional<BodyPlan> beginUpload(const std::shared_ptr<Request>& r,
                                        const std::shared_ptr<Exchange>& ex);
    void finishUpload(Request& r, const std::shared_ptr<Exchange>& ex,
                      const std::shared_ptr<RecordingStore::Incoming>& body, const QString& id,
                      std::optional<int> number, const std::optional<SideKind>& kind);
    void complete(Request& r, const std::shared_ptr<Exchange>& ex, const RecordingRow& rec);
    void finishAssembly(const QString& id, int partCount, double duration, int width, int height,
                        qint64 expected, const Result<qint64>& assembled);
    void startFinalMovie(const QString& id, std::function<void()> answer = {});
    // The viewers' movies an earlier run (or a dead instance) did not finish: made again, each by
    // the instance that claims it. `ownStore`: this process alone uses the store (the data folder),
    // so every claim is an earlier run's of its own.
    void resumeFinalMovies(bool ownStore);
    void finishMovie(const QString& id, const Result<FinalMovie>& made);
    void discard(Request& r, const std::shared_ptr<Exchange>& ex, const RecordingRow& rec);
    void metadata(const std::shared_ptr<Exchange>& ex, const RecordingRow& rec);

    void signInPage(Request& r, const std::shared_ptr<Exchange>& ex);
    void signInSubmit(Request& r, const std::shared_ptr<Exchange>& ex);
    void libraryPage(Request& r, const std::shared_ptr<Exchange>& ex);
    // The recording behind a share link; none after answering with `missing` (unknown or malformed
    // id) or with a storage failure.
    std::optional<RecordingRow> publicRecording(const std::shared_ptr<Exchange>& ex, const QString& id,
                                                const std::function<void()>& missing);
    void watchPage(Request& r, const std::shared_ptr<Exchange>& ex, const QString& id);
    void recordingFile(Request& r, const std::shared_ptr<Exchange>& ex, const QString& id,
                       const QString& name);

    // Bytes the files of `account`'s recordings take.
    Result<qint64> storageUsed(qint64 account) const;
    QString recordingUrl(const QString& id) const;
    QJsonObject recordingJson(const RecordingRow& rec) const;
    void storageFailure(const std::shared_ptr<Exchange>& ex, const Error& error);
    qint64 bodyLimit(const QByteArray& method, const QByteArray& target) const;
    void accessLog(const QString& method, const QString& pathForLog, int status, qint64 bytesIn,
                   qint64 bytesOut, qint64 ms);
    QByteArray cookieHeader(const QString& name, const QString& value, const QString& path,
                            std::optional<int> maxAge) const;

    ServerOptions m_options;
    std::unique_ptr<Database> m_database;
    std::unique_ptr<RecordingStore> m_store;
    TestHooks m_hooks;
    FrontEnd* m_frontEnd = nullptr; // a child
    QUrl m_origin;
    quint16 m_port = 0;
    QByteArray m_formSecret;
    bool m_signUpOpen = true;
    // Recordings whose movie is being assembled, with every completion request waiting for it.
    QHash<QString, QList<std::shared_ptr<Exchange>>> m_completing;
    QTimer m_sweep; // shared stores: the viewers' movies other instances left
    // Completions waiting for the viewers' movie, and the movies made and being kept by the store
    // (their answer comes once the store has them).
    QHash<QString, std::function<void()>> m_movieAnswers;
    QSet<QString> m_keeping;
    void answerMovie(const QString& id);
    FinalMovies m_finalMovies{
        [this](const QString& id, const Result<FinalMovie>& made) { finishMovie(id, made); }};
};

} // namespace tamsel::server
