/*
 * Asks the session bus to hold off the screen saver for the life of an object. The constructor
 * stores the cookie it is answered with, and the destructor hands that cookie back.
 */
#include "capture/screen_saver.h"

#include <QDBusConnection>
#include <QDBusMessage>

namespace tamsel {

namespace {

const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
const QString path = QStringLiteral("/org/freedesktop/ScreenSaver");
constexpr int answerMs = 1000;

} // namespace

ScreenSaverInhibit::ScreenSaverInhibit() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Inhibit"));
    call << QStringLiteral("Tamsel") << QStringLiteral("Recording the screen");
    const QDBusMessage answer = bus.call(call, QDBus::Block, answerMs);
    // An error reply or a timeout leaves m_cookie empty, so active() is false and the destructor
    // sends nothing.
    if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty())
        m_cookie = answer.arguments().constFirst().toUInt();
}

ScreenSaverInhibit::~ScreenSaverInhibit() {
    if (!m_cookie)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("UnInhibit"));
    call << *m_cookie;
    // The release does not wait, so destruction is not held up by a slow service.
    QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
}

} // namespace tamsel
