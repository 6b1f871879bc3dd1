#pragma once

// Scripted answers and the request log, for the client's integration tests (served under /_test/
// only with --test-hooks, and only to loopback peers). Main thread only.

#include "media/error.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <optional>

namespace tamsel::server {

// A scripted answer: the next `times` requests whose method and path match get `status` and `body`
// instead of being handled. Status 0 closes the connection without an answer.
struct Fault {
    QString method;      // empty: any method
    QString pathPattern; // '*' matches any run of characters, everything else itself
    int status = 503;
    QByteArray body;
    QByteArray contentType;
    int times = 1;

    bool matches(const QString& method, const QString& path) const;
};

// What the log keeps of one request: never a header's value, never the body itself.
struct LoggedRequest {
    QString method;
    QString path;
    QString query; // as sent
    QStringList headerNames;
    bool authorized = false; // the bearer token belonged to an account
    qint64 bodyLength = 0;
    QString bodySha256;
    int status = 0;
    bool fault = false; // answered by a scripted fault

    QJsonObject toJson() const;
};

class TestHooks {
public:
    // Reads one fault object or an array of them:
    // {"method","path","status","body" (string or JSON),"contentType","times"}.
    // Fails with a sentence naming the bad field; queues nothing then.
    Result<int> addFaults(const QJsonValue& value);
    // The first queued fault matching the request, counted down; none when no fault matches.
    std::optional<Fault> takeFault(const QString& method, const QString& path);
    void clearFaults() { m_faults.clear(); }

    void record(LoggedRequest request);
    QJsonArray requests() const;
    void clearRequests() { m_requests.clear(); }

private:
    QList<Fault> m_faults;
    std::deque<LoggedRequest> m_requests; // the latest 10000
};

} // namespace tamsel::server
