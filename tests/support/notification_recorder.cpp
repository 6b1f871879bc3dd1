/*
 * Takes the notification service's name and object path on a bus and appends every Notify call to
 * a list for the test to read. The calls reach the exported slots through Qt's D-Bus dispatch, so
 * the recorder's thread has to run its event loop.
 */
#include "notification_recorder.h"

#include <QDBusConnectionInterface>

namespace tamsel::test {

namespace {
const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

NotificationRecorder::~NotificationRecorder() {
    // Skipped unless start succeeded, since the name may then belong to another service.
    if (m_registered) {
        QDBusConnection bus(m_connection);
        bus.unregisterObject(path);
        bus.unregisterService(service);
    }
}

bool NotificationRecorder::start(QDBusConnection bus) {
    if (!bus.isConnected())
        return false;
    // The object goes first, so a client that sees the name also finds the object. If the name is
    // taken, the object is withdrawn again.
    if (!bus.registerObject(path, this, QDBusConnection::ExportAllSlots))
        return false;
    if (!bus.registerService(service)) {
        bus.unregisterObject(path);
        return false;
    }
    m_connection = bus.name();
    m_registered = true;
    return true;
}

QStringList NotificationRecorder::summaries() const {
    QStringList list;
    for (const ReceivedNotification& n : m_received)
        list.append(n.summary);
    return list;
}

quint32 NotificationRecorder::Notify(const QString& application, quint32 replaces, const QString&,
                                     const QString& summary, const QString& body, const QStringList&,
                                     const QVariantMap&, int timeout) {
    m_received.append({application, replaces, summary, body, timeout});
    // A replacement keeps its id, a new notification gets the next one from 1 up, because 0 means
    // "replaces nothing". Both kinds are added to the list.
    return replaces ? replaces : ++m_next;
}

QStringList NotificationRecorder::GetCapabilities() {
    return {QStringLiteral("body")};
}

// Qt sends the return value as the first output argument and the references after it, in order.
QString NotificationRecorder::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("Tamsel tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("notification recorder");
}

void NotificationRecorder::CloseNotification(quint32) {}

} // namespace tamsel::test
