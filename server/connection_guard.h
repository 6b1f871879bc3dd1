#pragma once

// Qt HttpServer 6.4 hands a request over only once its whole body has arrived, keeping it twice in
// memory on the way. The guard reads the raw bytes of each connection just ahead of the HTTP server
// (its readyRead slot runs first) and follows the request framing itself, so that it can:
//  - refuse a body larger than the route allows from its Content-Length alone (413), reading and
//    discarding the body without keeping it, then closing the connection;
//  - answer "Expect: 100-continue" (curl sends it for large uploads);
//  - refuse chunked request bodies (411) and oversized request heads (431).
// Everything else passes to the HTTP server untouched. Main thread, like the socket.

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace tamsel::server {

// What the guard refused, for the access log.
struct RefusedRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    int status = 0;
    qint64 contentLength = 0;
    qint64 elapsedMs = 0;
};

class ConnectionGuard : public QObject {
    Q_OBJECT
public:
    // Largest body the route of (method, target) accepts.
    using BodyLimit = std::function<qint64(const QByteArray& method, const QByteArray& target)>;
    using Refused = std::function<void(const RefusedRequest&)>;

    // Becomes a child of `socket`. Must be made before anything else connects to its readyRead.
    ConnectionGuard(QTcpSocket* socket, BodyLimit limit, Refused refused);

    // Nanoseconds on the monotonic clock when the head of the latest request was complete.
    qint64 requestStartedNs() const { return m_requestStartedNs; }

private:
    void onReadyRead();
    void onDrain();
    // Takes the connection away from the HTTP server and answers `status` once the rest of the body
    // (`bodyLeft` bytes) has been read and dropped, or at once when `now` is set.
    void refuse(int status, const QByteArray& message, qint64 bodyLeft, bool now);
    void answerAndClose();
    void processHead(const QByteArray& head, qint64 bytesAfterHead);

    QPointer<QTcpSocket> m_socket;
    BodyLimit m_limit;
    Refused m_refused;

    enum class Phase { Head, Body, Draining, Closed };
    Phase m_phase = Phase::Head;
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
    qint64 m_requestStartedNs = 0;
    QByteArray m_answer;
    RefusedRequest m_refusal;
    QTimer m_deadline;
};

// A TCP server whose connections each carry a ConnectionGuard.
class GuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    GuardedTcpServer(ConnectionGuard::BodyLimit limit, ConnectionGuard::Refused refused,
                     QObject* parent = nullptr);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    ConnectionGuard::BodyLimit m_limit;
    ConnectionGuard::Refused m_refused;
};

} // namespace tamsel::server
