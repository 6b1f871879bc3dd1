/*
 * A scripted HTTP server on the loopback address: it records each complete request and replies
 * with the next queued answer, or with the fallback once the queue is empty. All connections share
 * that one queue, so answers are used up in the order in which requests complete. The work happens
 * in socket signals, so an event loop must run in the server's thread, and listen() must succeed
 * before origin() gives a usable address.
 */
#include "http_server.h"

#include <QTcpSocket>

namespace tamsel::test {

// The first match wins. A missing header and an empty one look the same here; hasHeader() tells
// them apart.
QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray& name) const {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

HttpServer::HttpServer(QObject* parent)
    : QObject(parent) {
    connect(&m_server, &QTcpServer::newConnection, this, &HttpServer::onConnection);
}

bool HttpServer::listen() {
    // Port 0 lets the system pick a free port, which origin() reads back.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl HttpServer::origin() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

static QByteArray reasonFor(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

void HttpServer::onConnection() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // One buffer per connection, kept alive by the lambda that captures it; it holds a partial
        // request between reads.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // Answer every complete request in the buffer (keep-alive connections send several).
            for (;;) {
                const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
                if (headerEnd < 0)
                    return;
                RecordedRequest request;
                const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
                const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
                request.method = requestLine.value(0);
                request.target = requestLine.value(1);
                qsizetype length = 0;
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const QByteArray line = lines[i].trimmed();
                    const qsizetype colon = line.indexOf(':');
                    if (colon <= 0)
                        continue;
                    request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
                }
                length = request.header("content-length").toLongLong();
                // Nothing has been removed yet, so the next read parses the request again from its
                // start. With headerEnd 50 and length 10, it is complete at 64 bytes.
                if (buffer->size() < headerEnd + 4 + length)
                    return;
                request.body = buffer->mid(headerEnd + 4, length);
                buffer->remove(0, headerEnd + 4 + length);
                requests.append(request);

                const ScriptedAnswer answer = m_answers.isEmpty() ? fallback : m_answers.takeFirst();
                if (answer.ending == ScriptedAnswer::Ending::Close ||
                    answer.ending == ScriptedAnswer::Ending::NotHTTP) {
                    if (answer.ending == ScriptedAnswer::Ending::NotHTTP)
                        socket->write("SSH-2.0-OpenSSH_9.2\r\n");
                    // Drops any further requests already received. disconnectFromHost() still
                    // sends pending output before closing.
                    buffer->clear();
                    socket->disconnectFromHost();
                    return;
                }
                QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                                 reasonFor(answer.status) +
                                 "\r\ncontent-length: " + QByteArray::number(answer.body.size()) + "\r\n";
                for (const auto& [n, v] : answer.headers)
                    out += n + ": " + v + "\r\n";
                if (answer.ending == ScriptedAnswer::Ending::CutShort) {
                    // The header above announced the full size: a body of 10 bytes is sent as 5
                    // under "content-length: 10".
                    out += "\r\n" + answer.body.left(answer.body.size() / 2);
                    socket->write(out);
                    buffer->clear();
                    socket->disconnectFromHost();
                    return;
                }
                out += "\r\n" + answer.body;
                socket->write(out);
            }
        });
    }
}

QUrl refusedOrigin() {
    // Bind a port, then free it: nothing listens there for the short life of a test.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // Read before close(), after which serverPort() returns 0.
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

} // namespace tamsel::test
