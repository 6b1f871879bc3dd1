/*
 * Sends each message to the notification service as an asynchronous Notify call and keeps the id
 * from the reply, which the next call hands back as the one to replace.
 */
#include "controller/notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

namespace tamsel {

Notifier::Notifier(QObject* parent)
    : QObject(parent) {}

void Notifier::notify(const QString& text, int milliseconds) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The second argument is the id to replace: 0 at first, later the last one answered, so two
    // messages sent before a reply carry the same id.
    call << QStringLiteral("Tamsel") << m_last << QStringLiteral("app.tamsel.Tamsel") << text << QString()
         << QStringList()
         << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("app.tamsel.Tamsel")}}
         << qint32(milliseconds);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<quint32> reply = *w;
        // An error or a timeout keeps the earlier id.
        if (reply.isValid())
            m_last = reply.value();
        w->deleteLater();
    });
}

} // namespace tamsel
