/*
 * Talks to the running application over the session bus with blocking calls. The method call is
 * built with service activation turned off and sent by appBus::call(), whose answer may be an
 * error message, so toggle() tests the reply's type and has appBus::errorText() word a failure.
 */
#include "app_bus.h"
#include "output.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace tamsel::cli {

namespace appBus {

bool running() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The tests run left to right, so the interface pointer is used only once it is known not to
    // be null.
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(QString::fromLatin1(service));
}

QDBusMessage call(const QString& method, const QVariantList& arguments, int timeoutMs) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interface), method);
    message.setArguments(arguments);
    // Nothing is started for the call: a program without the application gets an error at once.
    message.setAutoStartService(false);
    // QDBus::Block waits without running an event loop, so this thread handles no other events
    // until the answer or the timeout.
    return QDBusConnection::sessionBus().call(message, QDBus::Block, timeoutMs);
}

QString errorText(const QDBusMessage& reply) {
    if (reply.errorName() == u"org.freedesktop.DBus.Error.ServiceUnknown" ||
        reply.errorName() == u"org.freedesktop.DBus.Error.NameHasNoOwner")
        return QStringLiteral("Tamsel is not running.");
    // The error name alone does not prove that the bus is missing, so the connection is asked too;
    // with a live bus the error falls through to its own text below.
    if (reply.errorName() == u"org.freedesktop.DBus.Error.NotSupported" &&
        !QDBusConnection::sessionBus().isConnected())
        return QStringLiteral("There is no session bus to reach Tamsel on.");
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

} // namespace appBus

int toggle(bool json) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        failed(QStringLiteral("There is no session bus to reach Tamsel on."), json);
        return 1;
    }
    const QDBusMessage reply = appBus::call(QStringLiteral("Toggle"));
    if (reply.type() == QDBusMessage::ErrorMessage) {
        failed(appBus::errorText(reply), json);
        return 1;
    }
    if (json)
        outJSON(QJsonObject{{"result", "toggled"}});
    return 0;
}

} // namespace tamsel::cli
