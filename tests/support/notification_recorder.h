#pragma once

// A desktop notification service for tests: it owns org.freedesktop.Notifications on the session
// bus (the test's private one) and keeps every notification it is sent, as a notification daemon
// would show them.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace tamsel::test {

struct ReceivedNotification {
    QString application;
    quint32 replaces = 0;
    QString summary;
    QString body;
    int timeout = 0;
};

class NotificationRecorder : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    NotificationRecorder() = default;
    ~NotificationRecorder() override;

    // Takes the service's name on `bus`; false when another owns it or the bus is not there.
    bool start(QDBusConnection bus = QDBusConnection::sessionBus());

    const QList<ReceivedNotification>& received() const { return m_received; }
    // The summaries received, oldest first.
    QStringList summaries() const;
    void clear() { m_received.clear(); }

public slots:
    quint32 Notify(const QString& application, quint32 replaces, const QString& icon, const QString& summary,
                   const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);
    void CloseNotification(quint32 id);

private:
    QList<ReceivedNotification> m_received;
    quint32 m_next = 0;
    bool m_registered = false;
    QString m_connection;
};

} // namespace tamsel::test
