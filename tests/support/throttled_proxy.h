#pragma once

// A slow uplink on loopback for upload tests: a TCP forwarder that passes what a client sends on
// to a server at no more than a set rate, and the server's answers back at full speed. The
// client's sends back up in the kernel, as they would behind a slow line.

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

class QTcpSocket;

namespace tamsel::test {

class ThrottledProxy : public QObject {
public:
    // Forwards to 127.0.0.1:`targetPort`, the client's bytes at `bytesPerSecond`.
    ThrottledProxy(quint16 targetPort, qint64 bytesPerSecond, QObject* parent = nullptr);
    ~ThrottledProxy() override;

    // Listens on 127.0.0.1 at a free port.
    bool listen();
    // http://127.0.0.1:port
    QUrl origin() const;

    // May change at any time; takes effect at the next step.
    qint64 bytesPerSecond;

private:
    struct Link {
        QTcpSocket* client = nullptr;
        QTcpSocket* server = nullptr;
        bool clientGone = false;
        qint64 drainUntil = 0; // the server has closed: the client's bytes are dropped until then
    };
    void onConnection();
    void step();
    void close(Link& link);

    quint16 m_targetPort;
    QTcpServer m_listener;
    QTimer m_clock;
    QElapsedTimer m_time;
    QList<Link> m_links;
};

} // namespace tamsel::test
