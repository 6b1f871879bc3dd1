#pragma once

// One request's answer: status, headers and body written to its connection, files streamed from
// disk in pieces with HTTP range support. An Exchange may outlive the request handler (a completion
// answers when its movie is assembled); it writes nothing once the client has gone.
// Main thread only.

#include "http/front_end.h"

#include <QByteArray>
#include <QIODevice>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace tamsel::server {

// The answer to a Range header for a file of a known size.
struct RangeAnswer {
    enum Kind { whole, partial, unsatisfiable };
    Kind kind = whole;
    qint64 first = 0;
    qint64 last = 0; // inclusive
};

// Reads a Range header ("bytes=a-b", "bytes=a-", "bytes=-n"). Anything it cannot serve as one range
// (several ranges, another unit, bad syntax) gives `whole`, which RFC 9110 allows.
RangeAnswer parseRange(QByteArrayView header, qint64 size);

class Exchange {
public:
    // `head`: answer a HEAD request (headers only).
    Exchange(Connection* connection, bool head);
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Called once with the status and the body bytes sent (streamed files: when the last byte went
    // out, or when the client left early).
    void onDone(std::function<void(int status, qint64 bytes)> done) { m_done = std::move(done); }
    bool answered() const { return m_answered; }
    bool isHead() const { return m_head; }

    void send(int status, const QByteArray& contentType, const QByteArray& body,
              const HeaderList& headers = {});
    // Compact JSON, never cached.
    void json(int status, const QJsonObject& body, const HeaderList& headers = {});
    // The error body {"error": text for people, "code": machine code}.
    void error(int status, const QString& code, const QString& message);
    void html(int status, const QByteArray& page, const HeaderList& headers = {});
    void seeOther(const QByteArray& location, const HeaderList& headers = {});
    // Streams the file at `path`, honouring `range`. False (nothing sent) when it cannot be opened.
    bool file(const QString& path, const QByteArray& contentType, QByteArrayView range,
              const HeaderList& headers = {});
    // Streams `length` bytes from `source` (a download as it arrives) with `status` (200, 206) and
    // `headers` (which carry Content-Range for 206).
    void stream(int status, const QByteArray& contentType, std::unique_ptr<QIODevice> source, qint64 length,
                const HeaderList& headers = {});
    // Closes the connection without an answer (a scripted transport failure).
    void drop();

private:
    static HeaderList withCommonFields(const HeaderList& headers);
    void finish(int status, qint64 bytes);

    QPointer<Connection> m_connection;
    bool m_head = false;
    bool m_answered = false;
    std::function<void(int, qint64)> m_done;
};

// A decimal number of digits only (no sign, no spaces), at most 18 of them so it cannot overflow;
// none for anything else. Used for Content-Length and Range values.
std::optional<qint64> parseDecimal(QByteArrayView text);

} // namespace tamsel::server
