#include "throttled_proxy.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>

#include <sys/socket.h>

namespace tamsel::test {

namespace {
constexpr int stepMs = 20;
// Small enough that the client's bytes wait in the kernel, not in our buffer.
constexpr qint64 clientBuffer = 16 * 1024;
// How long a client may go on sending after the server has closed.
constexpr qint64 drainMs = 60'000;
} // namespace

ThrottledProxy::ThrottledProxy(quint16 targetPort, qint64 rate, QObject* parent)
    : QObject(parent)
    , bytesPerSecond(rate)
    , m_targetPort(targetPort) {
    connect(&m_listener, &QTcpServer::newConnection, this, &ThrottledProxy::onConnection);
    m_clock.setInterval(stepMs);
    m_clock.setTimerType(Qt::PreciseTimer);
    connect(&m_clock, &QTimer::timeout, this, &ThrottledProxy::step);
}

ThrottledProxy::~ThrottledProxy() {
    for (Link& link : m_links) {
        delete link.client;
        delete link.server;
    }
}

bool ThrottledProxy::listen() {
    if (!m_listener.listen(QHostAddress::LocalHost, 0))
        return false;
    m_clock.start();
    m_time.start();
    return true;
}

QUrl ThrottledProxy::origin() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_listener.serverPort()));
}

void ThrottledProxy::onConnection() {
    while (QTcpSocket* client = m_listener.nextPendingConnection()) {
        client->setParent(nullptr);
        client->setReadBufferSize(clientBuffer);
        auto* server = new QTcpSocket;
        server->connectToHost(QHostAddress::LocalHost, m_targetPort);
        // Answers go back at once.
        connect(server, &QTcpSocket::readyRead, client,
                [client, server] { client->write(server->readAll()); });
        m_links.append(Link{client, server, false});
    }
}

void ThrottledProxy::step() {
    const qint64 allowance = std::max<qint64>(1, bytesPerSecond * stepMs / 1000);
    for (qsizetype i = 0; i < m_links.size();) {
        Link& link = m_links[i];
        const bool serverUp = link.server->state() == QAbstractSocket::ConnectedState;
        if (link.drainUntil > 0)
            link.client->skip(allowance); // still coming down the slow line, to no one
        else if (serverUp && link.client->bytesAvailable() > 0)
            link.server->write(link.client->read(allowance));
        if (link.client->state() != QAbstractSocket::ConnectedState && link.client->bytesAvailable() == 0)
            link.clientGone = true;
        const bool serverGone = link.server->state() == QAbstractSocket::UnconnectedState;
        if (serverGone && !link.clientGone && link.drainUntil == 0) {
            // As a proxy does when the server answers before the whole request is through: pass
            // the answer on, end the sending side, and let the client finish sending before
            // closing (a close with unread bytes is a reset, which would lose the answer).
            if (link.server->bytesAvailable() > 0)
                link.client->write(link.server->readAll());
            link.client->flush();
            ::shutdown(int(link.client->socketDescriptor()), SHUT_WR);
            link.drainUntil = m_time.elapsed() + drainMs;
        }
        if (link.clientGone || (link.drainUntil > 0 && m_time.elapsed() >= link.drainUntil)) {
            close(link);
            m_links.removeAt(i);
            continue;
        }
        ++i;
    }
}

void ThrottledProxy::close(Link& link) {
    if (link.server->bytesAvailable() > 0)
        link.client->write(link.server->readAll());
    link.client->disconnectFromHost();
    link.server->disconnectFromHost();
    link.client->deleteLater();
    link.server->deleteLater();
}

} // namespace tamsel::test
