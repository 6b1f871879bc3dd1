#pragma once

#include "media/error.h"
#include "service/account.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <map>
#include <optional>

class QIODevice;
class QNetworkAccessManager;

namespace tamsel {

// [start, end) of a file open for reading: a request body read from the file as it goes out, a
// few KiB at a time, instead of from a copy in memory. The descriptor stays the caller's.
struct FileRange {
    int fd = -1;
    qint64 start = 0;
    qint64 end = 0;
    qint64 size() const { return end - start; }
};

// The service's answer to the start request.
struct StartedRecording {
    QString id;
    QString url;
    std::optional<double> capSeconds;
    std::optional<bool> enforce;

    // Needs "id" and "url" strings; "capSeconds" a number and "enforce" a boolean when present.
    // Fails with the JSON reading error.
    static Result<StartedRecording> fromJSON(const QByteArray& bytes);

    friend bool operator==(const StartedRecording&, const StartedRecording&) = default;
};

// The service client for one account. A cheap value; copy it freely. Every operation runs on
// the thread of its session (a QNetworkAccessManager lives on one thread), suspends until the
// service answered, sends its request once (never retries, nor lets the network layer resend it
// when a connection closes before the answer), and fails with an APIError for an answer outside
// 200-299 or with the transport's own error, also when it breaks off a 2xx answer.
class TamselAPI {
public:
    // `session` must outlive every request made with it; sharedSession() gives the usual one.
    TamselAPI(Account account, QNetworkAccessManager* session);

    const Account& account() const { return m_account; }
    QNetworkAccessManager* session() const { return m_session; }

    // The calling thread's shared network session, made on first use and kept for the thread's
    // life (the application's for the GUI thread).
    static QNetworkAccessManager* sharedSession();

    // POST /api/recordings. A 2xx body that is no StartedRecording fails with the reading error.
    QCoro::Task<Result<StartedRecording>> start(QString surface, int width, int height) const;
    // PUT /api/recordings/{id}/parts with a fresh partAttempt on every call, the part read from
    // `part` while it is sent (the file must hold the whole range until the call has ended; a
    // file that ends early fails the call). `onSent`, when set, is told how many bytes of the
    // part have gone out so far, as they go (the session's thread).
    QCoro::Task<Result<void>> putPart(QString id, qint64 number, FileRange part,
                                      std::function<void(qint64 sent)> onSent = {}) const;
    // PUT /api/recordings/{id}/sidecar?kind=...
    QCoro::Task<Result<void>> putSidecar(QString id, QString kind, QString type, QByteArray data) const;
    // POST /api/recordings/{id}/complete. The duration goes as given: callers clamp it.
    QCoro::Task<Result<void>> complete(QString id, double duration, qint64 partCount, int width,
                                       int height) const;
    // DELETE /api/recordings/{id}?forever=1
    QCoro::Task<Result<void>> discard(QString id) const;

    // The one request routine: answers the body of a 2xx answer. `onSent`, when set, is told the
    // bytes of the body sent so far while it goes out.
    QCoro::Task<Result<QByteArray>> send(QString method, QString path, std::map<QString, QString> query,
                                         std::optional<QByteArray> contentType,
                                         std::optional<QByteArray> body,
                                         std::function<void(qint64 sent)> onSent = {}) const;

    // The request URL: the server's scheme, host and port with `path`; the query replaced by the
    // items sorted by name when there are any, else left as the server had it.
    static QUrl requestURL(const QUrl& server, const QString& path, const std::map<QString, QString>& query);

    // The error for a failed answer: "error" and "code" strings of a JSON object body when
    // present, else "Sign in again." for 401 and "The server answered N." otherwise.
    static APIError errorFor(int status, const QByteArray& body);

    // Idle time after which a request fails: no bytes moved for this long.
    static constexpr int idleTimeoutMs = 120'000;

private:
    // send() with the body read from `body`, which the request then owns.
    QCoro::Task<Result<QByteArray>> sendBody(QString method, QString path, std::map<QString, QString> query,
                                             std::optional<QByteArray> contentType, QIODevice* body,
                                             std::function<void(qint64 sent)> onSent) const;

    Account m_account;
    QNetworkAccessManager* m_session;
};

} // namespace tamsel
