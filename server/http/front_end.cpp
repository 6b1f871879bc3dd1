#include "http/front_end.h"

#include "http/exchange.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTcpSocket>

#include <algorithm>
#include <chrono>
#include <limits>
#include <sys/socket.h>

namespace tamsel::server {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

Q_LOGGING_CATEGORY(lcHttp, "tamsel.server.http", QtWarningMsg)

namespace {

constexpr qsizetype readChunkBytes = 256 * 1024; // the most a connection holds unparsed
constexpr qint64 fileChunkBytes = 256 * 1024;
constexpr qint64 writeBacklogBytes = 512 * 1024; // answer bytes queued before waiting for the client

qint64 monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QByteArrayView view(string_view s) {
    return QByteArrayView(s.data(), qsizetype(s.size()));
}

QByteArray bytes(string_view s) {
    return QByteArray(s.data(), qsizetype(s.size()));
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return status < 400 ? "OK" : status < 500 ? "Client Error" : "Server Error";
    }
}

QByteArray errorBody(const QByteArray& code, const QByteArray& message) {
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromUtf8(message)},
                                     {QStringLiteral("code"), QString::fromLatin1(code)}})
        .toJson(QJsonDocument::Compact);
}

// The client a trusted proxy names: the last entry of the last X-Forwarded-For field, the one the
// proxy itself wrote (anything before it came from the client). A null address when there is no
// such field (a client on the proxy's own machine); none when the entry is not an address.
std::optional<QHostAddress> forwardedClient(const HeaderList& fields) {
    const QByteArray* last = nullptr;
    for (const auto& [name, value] : fields)
        if (name.compare("x-forwarded-for", Qt::CaseInsensitive) == 0)
            last = &value;
    if (!last)
        return QHostAddress();
    const QByteArray entry = last->mid(last->lastIndexOf(',') + 1).trimmed();
    QHostAddress client;
    if (entry.isEmpty() || !client.setAddress(QString::fromLatin1(entry)))
        return std::nullopt;
    return client;
}

} // namespace

// The request parser: Beast's, with the fields kept in a RequestHead and the body handed on as it
// is parsed. Refuses what Beast accepts but RFC 9112 lets a server refuse and a proxy in front may
// read differently: a repeated Content-Length (even with equal values), a missing or repeated
// Host, and a repeated Authorization (one field that names one account: which of two?).
class RequestParser : public http::basic_parser<true> {
public:
    RequestHead head;
    std::function<void(QByteArrayView)> onBody;
    int contentLengths = 0;
    int hosts = 0;
    int authorizations = 0;

private:
    void on_request_impl(http::verb, string_view method, string_view target, int version,
                         error_code&) override {
        head.method = bytes(method);
        head.target = bytes(target);
        head.version = version;
    }
    void on_response_impl(int, string_view, int, error_code& ec) override { ec = http::error::bad_version; }
    void on_field_impl(http::field name, string_view nameText, string_view value, error_code& ec) override {
        // One length of digits only: Beast also takes a list of equal values ("10, 10").
        if (name == http::field::content_length &&
            (++contentLengths > 1 ||
             std::any_of(value.begin(), value.end(), [](char c) { return c < '0' || c > '9'; })))
            ec = http::error::bad_content_length;
        if (name == http::field::host)
            ++hosts;
        if (name == http::field::authorization)
            ++authorizations;
        head.fields.emplaceBack(bytes(nameText), bytes(value));
    }
    void on_header_impl(error_code& ec) override {
        if ((head.version == 11 && hosts != 1) || authorizations > 1)
            ec = http::error::bad_field;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override {
        if (onBody)
            onBody(view(body));
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override {
        ec = http::error::bad_transfer_encoding; // refused from the head already
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view, error_code& ec) override {
        ec = http::error::bad_transfer_encoding;
        return 0;
    }
    void on_finish_impl(error_code&) override {}
};

QByteArray RequestHead::value(QByteArrayView name) const {
    for (const auto& [n, v] : fields) {
        if (QByteArrayView(n).compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

bool RequestHead::has(QByteArrayView name) const {
    for (const auto& field : fields) {
        if (QByteArrayView(field.first).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

Connection::Connection(QTcpSocket* socket, QHostAddress peer, FrontEnd* frontEnd, RequestHandler* handler,
                       const FrontEndLimits& limits)
    : QObject(socket)
    , m_socket(socket)
    , m_peer(std::move(peer))
    , m_countedAs(m_peer)
    , m_frontEnd(frontEnd)
    , m_handler(handler)
    , m_limits(limits) {
    // Qt reads no further than this ahead of the parser: a connection that is not being read
    // (its request is being handled) pushes back on its client instead of filling memory.
    m_socket->setReadBufferSize(readChunkBytes);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &Connection::onTimeout);
    connect(m_socket, &QTcpSocket::readyRead, this, &Connection::pump);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_state == State::Answering && m_file)
            writeFilePieces();
        else if (m_state == State::Answering)
            maybeNextRequest();
        else if (m_state == State::Closing)
            startClosing();
        if (m_state == State::Answering || m_state == State::Closing)
            armTimer(); // progress: the write timeout starts again
    });
    connect(m_socket, &QTcpSocket::disconnected, m_socket, &QObject::deleteLater);
    armTimer();
}

Connection::~Connection() {
    if (m_fileDone) {
        auto done = std::move(m_fileDone);
        done(m_fileSent);
    }
    if (m_frontEnd)
        m_frontEnd->released(m_countedAs);
}

void Connection::armTimer() {
    switch (m_state) {
    case State::Idle:
        m_timer.start(m_limits.idleTimeoutMs);
        break;
    case State::Head:
        m_timer.start(std::max<qint64>(0, m_limits.headTimeoutMs - m_phaseClock.elapsed()));
        break;
    case State::Body:
        m_timer.start(
            std::clamp<qint64>(m_bodyDeadlineMs - m_phaseClock.elapsed(), 0, m_limits.bodyTimeoutMs));
        break;
    case State::Handling:
        m_timer.stop(); // the service answers in its own time (a completion waits for its movie)
        break;
    case State::Answering:
        if (m_socket->bytesToWrite() > 0)
            m_timer.start(m_limits.writeTimeoutMs);
        else
            m_timer.stop();
        break;
    case State::Closing:
        if (m_socket->bytesToWrite() > 0)
            m_timer.start(m_limits.writeTimeoutMs);
        else
            m_timer.start(std::clamp<qint64>(m_closingEndMs - m_phaseClock.elapsed(), 0, m_limits.lingerMs));
        break;
    }
}

void Connection::onTimeout() {
    // An idle connection closes quietly; one caught mid-request or mid-answer has no one to tell.
    abortNow();
}

void Connection::abortNow() {
    m_aborted = true;
    m_timer.stop();
    m_socket->abort();
    m_socket->deleteLater();
}

void Connection::readIntoBuffer() {
    if (m_pos > 0 && (m_pos == m_in.size() || m_pos >= readChunkBytes / 2)) {
        m_in.remove(0, m_pos);
        m_pos = 0;
    }
    const qint64 room = readChunkBytes - (m_in.size() - m_pos);
    const qint64 available = m_socket->bytesAvailable();
    if (room <= 0 || available <= 0)
        return;
    const qsizetype old = m_in.size();
    const qint64 take = std::min(room, available);
    m_in.resize(old + take);
    const qint64 got = m_socket->read(m_in.data() + old, take);
    m_in.resize(old + std::max<qint64>(got, 0));
}

void Connection::pump() {
    if (m_pumping)
        return;
    m_pumping = true;
    for (;;) {
        if (m_aborted)
            break;
        if (m_state == State::Closing) {
            const qint64 dropped = m_socket->skip(m_socket->bytesAvailable()); // never kept
            if (dropped > 0) {
                m_unreadBody = std::max<qint64>(0, m_unreadBody - dropped);
                armTimer(); // still sending: the pause allowed starts again
            }
            break;
        }
        if (m_state == State::Handling || m_state == State::Answering)
            break; // a pipelined request waits for the answer before it
        readIntoBuffer();
        if (m_pos == m_in.size())
            break;
        if (m_state == State::Idle) {
            m_state = State::Head;
            m_unreadBody = 0;
            m_phaseClock.start();
            m_parser = std::make_unique<RequestParser>();
            m_parser->header_limit(std::uint32_t(m_limits.maxHeadBytes));
            // The service's limit is checked from the head. (Not boost::none: Beast 1.74 compares a
            // Content-Length with an empty limit as larger.)
            m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
            m_parser->head.peer = m_peer;
            m_parser->head.startedNs = monotonicNs();
            armTimer();
        }
        if (m_state == State::Head) {
            if (!parseHead())
                break;
            continue;
        }
        if (m_state == State::Body) {
            const qsizetype before = m_pos;
            parseBody();
            if (m_state == State::Body && m_pos == before)
                break;
        }
    }
    m_pumping = false;
}

// True when the head was complete and handled; false when more bytes are needed or the request
// was refused.
bool Connection::parseHead() {
    error_code ec;
    const std::size_t used = m_parser->put(
        boost::asio::const_buffer(m_in.constData() + m_pos, std::size_t(m_in.size() - m_pos)), ec);
    if (ec == http::error::need_more)
        return false;
    if (ec == http::error::header_limit) {
        refuse(431, "head_too_large", "The request head is too large.");
        return false;
    }
    if (ec) {
        qCDebug(lcHttp) << "refused a request head:" << QString::fromStdString(ec.message());
        refuse(400, "bad_request", "The request is malformed.");
        return false;
    }
    // Obsolete line folding, which Beast joins into one value and a proxy may read otherwise.
    const QByteArrayView headBytes(m_in.constData() + m_pos, qsizetype(used));
    if (headBytes.contains("\n ") || headBytes.contains("\n\t")) {
        refuse(400, "bad_request", "The request is malformed.");
        return false;
    }
    m_pos += qsizetype(used);
    headComplete();
    return true;
}

void Connection::headComplete() {
    m_head = std::move(m_parser->head);
    m_parser->head = RequestHead{};
    if (const auto length = m_parser->content_length())
        m_head.contentLength = qint64(std::min<std::uint64_t>(*length, std::numeric_limits<qint64>::max()));
    m_unreadBody = m_head.contentLength.value_or(0);
    m_headRequest = m_head.method == "HEAD";
    // No protocol is ever switched to: after answering an upgrade request the client may send
    // anything, so the connection ends with the answer.
    m_closeAfterAnswer = !m_parser->keep_alive() || m_parser->upgrade();
    m_body.clear();
    m_bodyBytes = 0;

    if (!m_head.target.startsWith('/')) {
        refuse(400, "bad_request", "The request target must be a path.");
        return;
    }
    if (m_head.has("transfer-encoding")) {
        refuse(411, "length_required", "Send the body with a Content-Length.");
        return;
    }
    if (m_frontEnd && m_frontEnd->isTrustedProxy(m_peer)) {
        const auto client = forwardedClient(m_head.fields);
        if (!client) {
            refuse(400, "bad_request", "X-Forwarded-For must end with the client's address.");
            return;
        }
        if (!client->isNull())
            m_head.peer = *client;
        if (!m_frontEnd->countUnder(m_countedAs, m_head.peer)) {
            refuse(503, "busy", "Too many connections; try again shortly.");
            return;
        }
    }

    m_state = State::Handling; // an answer given during onHead is a refusal
    {
        // Held by the service for as long as it needs; dropped unanswered, it answers 500 itself.
        auto exchange = std::make_shared<Exchange>(this, m_headRequest);
        m_plan = m_handler->onHead(m_head, exchange);
    }
    if (m_state != State::Handling || m_aborted)
        return; // refused or dropped: answered() already moved on

    const qint64 length = m_head.contentLength.value_or(0);
    if (length > 0 && m_head.version == 11 &&
        m_head.value("expect").compare("100-continue", Qt::CaseInsensitive) == 0)
        m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    m_state = State::Body;
    m_phaseClock.start();
    m_bodyDeadlineMs =
        m_limits.bodyTimeoutMs + length * 1000 / std::max<qint64>(1, m_limits.minBodyBytesPerSecond);
    m_parser->eager(true);
    m_parser->onBody = [this](QByteArrayView piece) {
        m_bodyBytes += piece.size();
        m_unreadBody = std::max<qint64>(0, m_unreadBody - piece.size());
        if (m_plan.sink)
            m_plan.sink(piece);
        else
            m_body.append(piece);
    };
    armTimer();
    parseBody();
}

void Connection::parseBody() {
    if (!m_parser->is_done()) {
        error_code ec;
        const std::size_t used = m_parser->put(
            boost::asio::const_buffer(m_in.constData() + m_pos, std::size_t(m_in.size() - m_pos)), ec);
        m_pos += qsizetype(used);
        if (ec && ec != http::error::need_more) {
            abortNow();
            return;
        }
        if (used > 0)
            armTimer(); // progress: the stall limit starts again
    }
    if (!m_parser->is_done())
        return;
    m_parser.reset();
    m_state = State::Handling;
    m_timer.stop();
    auto plan = std::move(m_plan);
    m_plan = {};
    if (plan.done)
        plan.done(std::move(m_body));
    m_body = QByteArray();
}

void Connection::refuse(int status, const QByteArray& code, const QByteArray& message) {
    if (m_handler)
        m_handler->onRefused(
            m_parser && !m_parser->head.method.isEmpty() ? m_parser->head.method : m_head.method,
            m_parser && !m_parser->head.target.isEmpty() ? m_parser->head.target : m_head.target, status);
    m_closeAfterAnswer = true;
    m_headRequest = false;
    m_state = State::Handling;
    answer(status, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
           errorBody(code, message));
}

void Connection::answer(int status, const HeaderList& fields, const QByteArray& body) {
    if (m_state != State::Handling || m_aborted)
        return;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : fields) {
        hasLength = hasLength || name.compare("content-length", Qt::CaseInsensitive) == 0;
        out += name + ": " + value + "\r\n";
    }
    if (!hasLength)
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    // An answer before the body was read leaves the rest of the body on the wire: the connection
    // cannot carry another request.
    if (m_state == State::Handling && m_parser && !m_parser->is_done())
        m_closeAfterAnswer = true;
    if (m_closeAfterAnswer)
        out += "Connection: close\r\n";
    out += "\r\n";
    if (!m_headRequest)
        out += body;
    m_socket->write(out);
    answered();
}

void Connection::answerWithFile(int status, const HeaderList& fields, std::unique_ptr<QIODevice> file,
                                qint64 length, std::function<void(qint64)> done) {
    if (m_state != State::Handling) {
        if (done)
            done(0);
        return;
    }
    m_fileEnded = false;
    if (file->isSequential()) {
        connect(file.get(), &QIODevice::readyRead, this, [this] {
            if (m_state == State::Answering && m_file)
                writeFilePieces();
        });
        connect(file.get(), &QIODevice::readChannelFinished, this, [this] {
            m_fileEnded = true;
            if (m_state == State::Answering && m_file)
                writeFilePieces();
        });
    }
    m_file = std::move(file);
    m_fileLeft = length;
    m_fileSent = 0;
    m_fileDone = std::move(done);
    answer(status, fields, QByteArray()); // the fields carry the file's length
}

void Connection::answered() {
    if (m_file) { // the file's body goes out first, whatever follows
        m_state = State::Answering;
        writeFilePieces();
        if (m_state == State::Answering)
            armTimer();
        return;
    }
    if (m_closeAfterAnswer) {
        m_parser.reset();
        startClosing();
        return;
    }
    m_state = State::Answering;
    maybeNextRequest();
    if (m_state == State::Answering)
        armTimer();
}

void Connection::writeFilePieces() {
    while (m_fileLeft > 0 && m_socket->bytesToWrite() < writeBacklogBytes) {
        const QByteArray piece = m_file->read(std::min(m_fileLeft, fileChunkBytes));
        if (piece.isEmpty() && m_file->isSequential() && !m_fileEnded)
            return;            // more comes with readyRead
        if (piece.isEmpty()) { // the file shrank or failed: the promised length cannot be kept
            abortNow();
            return;
        }
        m_socket->write(piece);
        m_fileLeft -= piece.size();
        m_fileSent += piece.size();
    }
    if (m_fileLeft == 0) {
        m_file.reset();
        if (m_fileDone) {
            auto done = std::move(m_fileDone);
            done(m_fileSent);
        }
        if (m_closeAfterAnswer) {
            m_parser.reset();
            startClosing();
        } else {
            maybeNextRequest();
        }
    }
}

void Connection::maybeNextRequest() {
    if (m_state != State::Answering || m_file)
        return;
    // The next request is read only once this answer has mostly gone: a client that sends many
    // requests and reads no answers holds one answer's worth of memory at most.
    if (m_socket->bytesToWrite() > writeBacklogBytes / 4) {
        armTimer();
        return;
    }
    m_state = State::Idle;
    armTimer();
    if (m_pos < m_in.size() || m_socket->bytesAvailable() > 0) {
        if (m_pumping)
            return; // the running pump() goes on with it
        QMetaObject::invokeMethod(this, &Connection::pump, Qt::QueuedConnection);
    }
}

void Connection::startClosing() {
    m_state = State::Closing;
    if (m_socket->bytesToWrite() > 0) {
        armTimer();
        return;
    }
    // Everything is out: close the sending side and drop what the client still sends, so that a
    // client busy sending its body reads the answer instead of a reset (closing a socket with
    // unread bytes resets it, and the reset discards the answer waiting in the client's kernel).
    // A client behind a slow line may need as long for the rest of its body as reading it would
    // have taken: it is given that, within lingerMaxMs, for as long as it keeps sending.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        ::shutdown(int(m_socket->socketDescriptor()), SHUT_WR);
    m_phaseClock.start();
    m_closingEndMs = m_limits.lingerMs;
    if (m_unreadBody > 0)
        m_closingEndMs =
            std::clamp<qint64>(m_limits.bodyTimeoutMs +
                                   m_unreadBody * 1000 / std::max<qint64>(1, m_limits.minBodyBytesPerSecond),
                               m_limits.lingerMs, std::max(m_limits.lingerMs, m_limits.lingerMaxMs));
    m_unreadBody =
        std::max<qint64>(0, m_unreadBody - std::max<qint64>(0, m_socket->skip(m_socket->bytesAvailable())));
    armTimer();
}

void Connection::drop() {
    abortNow();
}

FrontEnd::FrontEnd(RequestHandler* handler, FrontEndLimits limits, QObject* parent)
    : QTcpServer(parent)
    , m_handler(handler)
    , m_limits(limits) {}

void FrontEnd::incomingConnection(qintptr descriptor) {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QHostAddress peer = socket->peerAddress();
    qCDebug(lcHttp) << "connection from" << peer << "with" << m_total << "open," << m_perAddress.value(peer)
                    << "from there";
    // A proxy's connections carry many clients: each is counted once its request says whose it is.
    if (m_total >= m_limits.maxConnections ||
        (m_perAddress.value(peer) >= m_limits.maxConnectionsPerAddress && !isTrustedProxy(peer))) {
        // Told plainly, then closed; nothing it sends is read.
        const QByteArray body = errorBody("busy", "Too many connections; try again shortly.");
        socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: "
                      "5\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(m_limits.lingerMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        return;
    }
    ++m_total;
    ++m_perAddress[peer];
    auto* connection = new Connection(socket, peer, this, m_handler, m_limits);
    Q_UNUSED(connection); // lives as long as its socket; the socket's readyRead drives it
}

bool FrontEnd::isTrustedProxy(const QHostAddress& peer) const {
    return std::any_of(
        m_limits.trustedProxies.begin(), m_limits.trustedProxies.end(),
        [&](const QHostAddress& proxy) { return proxy.isEqual(peer, QHostAddress::TolerantConversion); });
}

bool FrontEnd::countUnder(QHostAddress& countedAs, const QHostAddress& client) {
    if (client == countedAs)
        return true;
    if (m_perAddress.value(client) >= m_limits.maxConnectionsPerAddress && !isTrustedProxy(client))
        return false;
    if (auto it = m_perAddress.find(countedAs); it != m_perAddress.end() && --*it <= 0)
        m_perAddress.erase(it);
    ++m_perAddress[client];
    countedAs = client;
    return true;
}

void FrontEnd::released(const QHostAddress& countedAs) {
    --m_total;
    if (auto it = m_perAddress.find(countedAs); it != m_perAddress.end() && --*it <= 0)
        m_perAddress.erase(it);
}

} // namespace tamsel::server
