#pragma once

// tamsel-server's HTTP/1.1 front end. Boost.Beast's request parser reads every byte a client sends
// (one framing truth: a repeated or malformed Content-Length, a bare line feed, a line starting
// with white space, chunked framing next to a length, control characters are all refused with
// 400); the sockets are Qt's, so that handlers run on the service's thread.
//
// Each connection holds at most one request at a time: a pipelined request waits, unread, until
// the answer before it is out, so answers go in order and a client that never reads stalls only
// itself. Memory per connection is bounded by a fixed read buffer whatever the body sizes: the
// service sees the head first and decides there whether the body is buffered (small requests),
// streamed to it piece by piece as it arrives, or refused (answered at once, the body never read,
// the connection closed). Idle, head, body and write timeouts and connection limits (in total and
// per peer address) hold against clients that send slowly, never send, or never read.
// Main thread only.

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QIODevice;
class QTcpSocket;

namespace tamsel::server {

class Exchange;
class RequestParser;

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

// Limits and timeouts of the front end. Plain value; the defaults suit a service on the open
// network behind a proxy, tests shorten the timeouts.
struct FrontEndLimits {
    int maxConnections = 1000;                // in total; more are answered 503 and closed
    int maxConnectionsPerAddress = 100;       // from one peer address
    qsizetype maxHeadBytes = 64 * 1024;       // request line and fields; larger: 431
    int idleTimeoutMs = 60'000;               // waiting for the first byte of a request
    int headTimeoutMs = 20'000;               // from the first byte of a head to its end
    int bodyTimeoutMs = 30'000;               // a body that stalls this long, or falls behind the rate below
    qint64 minBodyBytesPerSecond = 16 * 1024; // a body may take bodyTimeout + length / this rate
    int writeTimeoutMs = 30'000;              // an answer the client does not read for this long
    int lingerMs = 2'000;      // after a closing answer: unread bytes dropped until a pause this long
    int lingerMaxMs = 120'000; // ... or, while a declared body still arrives, at most this long
    // Reverse proxies in front of the service: only on connections from one of them the client's
    // address is taken from X-Forwarded-For (its last entry, the one the proxy wrote), for the
    // per-address limit and RequestHead::peer. Their own connections count in total only.
    QList<QHostAddress> trustedProxies;
};

// A request head as the parser read it.
struct RequestHead {
    QByteArray method;
    QByteArray target; // origin form, as sent: path and query
    int version = 11;  // 10 or 11
    HeaderList fields; // names as sent, values without surrounding white space
    QHostAddress peer; // the client: the connection's peer, or whom a trusted proxy forwarded
    std::optional<qint64> contentLength;
    qint64 startedNs = 0; // monotonic clock, first byte of the head

    // The first value of the field `name` (case-insensitive); empty when absent.
    QByteArray value(QByteArrayView name) const;
    bool has(QByteArrayView name) const;
};

// What the service does with a request's body, decided from its head.
struct BodyPlan {
    // Called with each piece of the body as it arrives. Without it the body is kept in memory and
    // handed to `done` (the service refuses too large ones from the head).
    std::function<void(QByteArrayView piece)> sink;
    // Called once the whole body has arrived (with it when buffered, else empty).
    std::function<void(QByteArray body)> done;
};

// The service behind the front end.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // A request head has arrived. Answering through `exchange` now refuses the request: its body is
    // never read and the connection closes after the answer. Otherwise the returned plan takes the
    // body, and the answer comes through `exchange` then or later.
    virtual BodyPlan onHead(const RequestHead& head, const std::shared_ptr<Exchange>& exchange) = 0;
    // A request the front end refused itself (malformed, too large a head): for the access log.
    virtual void onRefused(const QByteArray& method, const QByteArray& target, int status) = 0;
};

class FrontEnd;

// One client connection. Lives as long as its socket; Exchanges keep only a guarded pointer.
class Connection : public QObject {
    Q_OBJECT
public:
    Connection(QTcpSocket* socket, QHostAddress peer, FrontEnd* frontEnd, RequestHandler* handler,
               const FrontEndLimits& limits);
    ~Connection() override;

    // Writes the answer to the current request: status line, `fields`, Content-Length of `body`
    // (unless `fields` carries one), and the body unless the request was HEAD.
    void answer(int status, const HeaderList& fields, const QByteArray& body);
    // Writes the head of an answer and then `length` bytes of `file` from its current position,
    // a piece at a time as the client reads them. `done` gets the body bytes sent when the last
    // went out or the connection ended first.
    // The device may be a file or a stream that fills as it comes (a download from the object
    // store: sequential, read when it says readyRead, at its end when it says readChannelFinished;
    // it is read no faster than the client takes the answer).
    void answerWithFile(int status, const HeaderList& fields, std::unique_ptr<QIODevice> file, qint64 length,
                        std::function<void(qint64 sent)> done);
    // Closes the connection without an answer.
    void drop();
    bool isHeadRequest() const { return m_headRequest; }

private:
    enum class State { Idle, Head, Body, Handling, Answering, Closing };

    void pump();
    void readIntoBuffer();
    bool parseHead();
    void parseBody();
    void headComplete();
    void refuse(int status, const QByteArray& code, const QByteArray& message);
    void answered();
    void writeFilePieces();
    void maybeNextRequest();
    void startClosing();
    void armTimer();
    void onTimeout();
    void abortNow();

    QTcpSocket* m_socket;
    QHostAddress m_peer;
    QHostAddress m_countedAs; // the address the front end counts this connection under
    bool m_aborted = false;
    QPointer<FrontEnd> m_frontEnd;
    RequestHandler* m_handler;
    FrontEndLimits m_limits;
    State m_state = State::Idle;
    bool m_pumping = false;
    bool m_closeAfterAnswer = false;
    bool m_headRequest = false;

    QByteArray m_in; // bytes read from the socket; m_pos onwards not yet parsed
    qsizetype m_pos = 0;
    std::unique_ptr<RequestParser> m_parser;
    RequestHead m_head;
    BodyPlan m_plan;
    QByteArray m_body; // a buffered body
    qint64 m_bodyBytes = 0;

    QTimer m_timer;
    QElapsedTimer m_phaseClock;  // since the head's first byte, or the body's start
    qint64 m_bodyDeadlineMs = 0; // m_phaseClock time by which the body must be complete
    qint64 m_unreadBody = 0;     // bytes of the declared body not read yet
    qint64 m_closingEndMs = 0;   // m_phaseClock time at which a closing connection is cut

    // An answer's file being sent.
    std::unique_ptr<QIODevice> m_file;
    bool m_fileEnded = false; // a stream said it has no more
    qint64 m_fileLeft = 0;
    qint64 m_fileSent = 0;
    std::function<void(qint64)> m_fileDone;
};

// Listens and hands each accepted connection a Connection, within the connection limits.
class FrontEnd : public QTcpServer {
    Q_OBJECT
public:
    FrontEnd(RequestHandler* handler, FrontEndLimits limits, QObject* parent = nullptr);

    int connectionCount() const { return m_total; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class Connection;
    bool isTrustedProxy(const QHostAddress& peer) const;
    // Counts a connection counted under `countedAs` under `client` from now on (its request came
    // through a trusted proxy); false, and nothing changed, when `client` is at its limit.
    bool countUnder(QHostAddress& countedAs, const QHostAddress& client);
    void released(const QHostAddress& countedAs);

    RequestHandler* m_handler;
    FrontEndLimits m_limits;
    int m_total = 0;
    QHash<QHostAddress, int> m_perAddress;
};

} // namespace tamsel::server
