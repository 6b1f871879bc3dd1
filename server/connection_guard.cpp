/*
 * Watches the bytes of each connection ahead of the HTTP server and refuses requests with too
 * large a head, too large a body or no declared length. onReadyRead() follows the stream by turns
 * through heads and bodies, and processHead() judges each head once it is whole. A refusal is
 * final for the connection: refuse() cuts the HTTP server off and prepares the answer, onDrain()
 * throws away what still arrives, and answerAndClose() sends the answer. This depends on the guard
 * being connected to readyRead before the HTTP server is.
 */
#include "connection_guard.h"

#include "exchange.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>

namespace tamsel::server {

namespace {

constexpr qsizetype maxHeadBytes = 64 * 1024;
// A refused body up to this size is read and dropped before the answer, so that clients which do
// not read an answer before they have sent their body still see it; beyond it the answer goes out
// at once and the connection closes.
constexpr qint64 maxDrainBytes = 512LL << 20;
// Runs from the refusal and is not stopped by the answer, so it also ends a connection whose
// client never lets it close.
constexpr int drainDeadlineMs = 60'000;

// A steady clock, so that setting the system time cannot distort the elapsed time.
qint64 monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Must be kept in step with code(): a status missing from either falls back to the wording for a
// bad request.
QByteArray reason(int status) {
    switch (status) {
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Bad Request";
    }
}

QByteArray code(int status) {
    switch (status) {
    case 411:
        return "length_required";
    case 413:
        return "too_large";
    case 431:
        return "head_too_large";
    default:
        return "bad_request";
    }
}

} // namespace

// The socket is the parent, so the guard is deleted along with it.
ConnectionGuard::ConnectionGuard(QTcpSocket* socket, BodyLimit limit, Refused refused)
    : QObject(socket)
    , m_socket(socket)
    , m_limit(std::move(limit))
    , m_refused(std::move(refused)) {
    connect(socket, &QTcpSocket::readyRead, this, &ConnectionGuard::onReadyRead);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_socket)
            m_socket->abort();
    });
}

void ConnectionGuard::onReadyRead() {
    if (!m_socket)
        return;
    // Peek only: the HTTP server's own slot reads these same bytes right after this one.
    const QByteArray data = m_socket->peek(m_socket->bytesAvailable());
    qsizetype pos = 0;
    // One read can hold the end of a body and several further requests, so this goes on until the
    // data is used up or a refusal changes the phase.
    while (pos < data.size() && (m_phase == Phase::Head || m_phase == Phase::Body)) {
        if (m_phase == Phase::Body) {
            // Body bytes are only counted, not looked at; a blank line inside a body is therefore
            // not taken for the end of a head.
            const qint64 take = std::min<qint64>(m_bodyLeft, data.size() - pos);
            pos += take;
            m_bodyLeft -= take;
            if (m_bodyLeft == 0)
                m_phase = Phase::Head;
            continue;
        }
        m_head.append(data.constData() + pos, data.size() - pos);
        pos = data.size();
        qsizetype lead = 0; // empty lines before a request line are allowed
        while (lead < m_head.size() && (m_head[lead] == '\r' || m_head[lead] == '\n'))
            ++lead;
        m_head.remove(0, lead);
        // Searched in everything gathered so far, so an end mark split between two reads is still
        // found.
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_head.size() > maxHeadBytes) {
                // No request line has been parsed yet, so method and target are reported as "?".
                m_refusal = {QByteArray("?"), QByteArray("?"), 431, 0, 0};
                refuse(431, "The request head is too large.", 0, true);
            }
            return;
        }
        const qsizetype headSize = end + 4;
        // Steps back over what follows the head. With 100 bytes kept from before and 80 new ones,
        // a head of 150 leaves 30, so pos goes from 80 to 50.
        pos -= m_head.size() - headSize; // the rest belongs to the body or the next request
        const QByteArray head = m_head.left(headSize);
        m_head.clear();
        processHead(head, data.size() - pos);
    }
}

void ConnectionGuard::processHead(const QByteArray& head, qint64 bytesAfterHead) {
    m_requestStartedNs = monotonicNs();
    const auto lines = head.split('\n');
    const auto requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray method = requestLine.value(0);
    const QByteArray target = requestLine.value(1);

    std::optional<qint64> contentLength;
    bool chunked = false;
    bool expectContinue = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const auto colon = line.indexOf(':');
        // Skips lines without a header name, including the blank ones at the end.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length")
            contentLength = parseDecimal(value);
        else if (name == "transfer-encoding")
            chunked = true;
        else if (name == "expect")
            expectContinue = value.compare("100-continue", Qt::CaseInsensitive) == 0;
    }

    // Status and elapsed time are still 0 here; refuse() and answerAndClose() fill them in.
    m_refusal = {method, target, 0, contentLength.value_or(0), 0};
    // Any Transfer-Encoding value leads here. Without a length the guard could not tell where the
    // next head begins.
    if (chunked) {
        refuse(411, "Send the body with a Content-Length.", 0, true);
        return;
    }
    const qint64 length = contentLength.value_or(0); // a malformed length is the HTTP server's to refuse
    const qint64 limit = m_limit(method, target);
    if (length > limit) {
        // With 1000 bytes declared and 300 already here, 700 are left to drain. The min keeps the
        // bytes of a following request from making this negative.
        const qint64 left = length - std::min(length, bytesAfterHead);
        // A client that sent Expect waits for a reply before its body, so draining first would
        // leave both sides waiting.
        refuse(413, QByteArray("This request takes at most ") + QByteArray::number(limit) + " bytes.", left,
               expectContinue || length > maxDrainBytes);
        return;
    }
    // Sent only once the length has passed the limit check, since it invites the client to send
    // the body.
    if (expectContinue && length > 0)
        m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    m_bodyLeft = length;
    m_phase = length > 0 ? Phase::Body : Phase::Head;
}

void ConnectionGuard::refuse(int status, const QByteArray& message, qint64 bodyLeft, bool now) {
    // Such a request never reached processHead(), which otherwise sets the start time.
    if (status == 431)
        m_requestStartedNs = monotonicNs();
    m_refusal.status = status;
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromUtf8(message)},
                                  {QStringLiteral("code"), QString::fromLatin1(code(status))}})
            .toJson(QJsonDocument::Compact);
    m_answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;

    // Take the connection away from the HTTP server: nothing more of it reaches a handler.
    disconnect(m_socket, &QTcpSocket::readyRead, nullptr, nullptr);
    // Bytes read within an open transaction are kept for a rollback; committing lets go of them
    // before the rest is skipped.
    if (m_socket->isTransactionStarted())
        m_socket->commitTransaction();
    m_socket->skip(m_socket->bytesAvailable());
    // The bytes on hand are already gone and were left out of bodyLeft, so onDrain() counts only
    // new arrivals.
    connect(m_socket, &QTcpSocket::readyRead, this, &ConnectionGuard::onDrain);
    m_deadline.start(drainDeadlineMs);

    m_bodyLeft = bodyLeft;
    m_phase = Phase::Draining;
    if (now || m_bodyLeft <= 0)
        answerAndClose();
}

void ConnectionGuard::onDrain() {
    if (!m_socket)
        return;
    const qint64 n = m_socket->skip(m_socket->bytesAvailable());
    // After the answer, late bytes are still thrown away but no longer counted, so no second
    // answer can go out.
    if (m_phase != Phase::Draining)
        return;
    m_bodyLeft -= std::max<qint64>(n, 0);
    if (m_bodyLeft <= 0)
        answerAndClose();
}

void ConnectionGuard::answerAndClose() {
    m_phase = Phase::Closed;
    m_socket->write(m_answer);
    // Whole milliseconds, rounded down: 2,999,999 ns gives 2.
    m_refusal.elapsedMs = (monotonicNs() - m_requestStartedNs) / 1'000'000;
    if (m_refused)
        m_refused(m_refusal);
    // Closes only after the pending answer has been written, unlike the abort() of the deadline.
    m_socket->disconnectFromHost();
}

GuardedTcpServer::GuardedTcpServer(ConnectionGuard::BodyLimit limit, ConnectionGuard::Refused refused,
                                   QObject* parent)
    : QTcpServer(parent)
    , m_limit(std::move(limit))
    , m_refused(std::move(refused)) {}

void GuardedTcpServer::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Qt calls slots in the order they were connected, so the guard must exist before the socket
    // is handed on as a pending connection.
    new ConnectionGuard(socket, m_limit, m_refused); // first to hear readyRead
    addPendingConnection(socket);
}

} // namespace tamsel::server
