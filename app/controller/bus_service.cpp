/*
 * Puts the controller on the session bus as an object with properties, signals and methods. Calls
 * are passed on to the controller, and its refusals become D-Bus error replies with a name for
 * each kind. In the other direction, the controller's signals are relayed or lead to a comparison
 * of the current properties with those last announced, and only the differences are sent. Nothing
 * is announced until registerOn() has succeeded, since m_bus stays unconnected up to that point.
 */
#include "controller/bus_service.h"

#include "controller/app_delegate.h"
#include "controller/window_model.h"
#include "home/main_window.h"
#include "tamsel1_adaptor.h"

#include "engine/recorder.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMetaType>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace tamsel {

namespace {

// A kind without a case of its own ends in the general Failed name, as `failed` itself does.
QString errorName(AppDelegate::Refusal::Kind kind) {
    switch (kind) {
    case AppDelegate::Refusal::notSignedIn:
        return QStringLiteral("app.tamsel.Tamsel1.Error.NotSignedIn");
    case AppDelegate::Refusal::busy:
        return QStringLiteral("app.tamsel.Tamsel1.Error.Busy");
    case AppDelegate::Refusal::noRecording:
        return QStringLiteral("app.tamsel.Tamsel1.Error.NoRecording");
    case AppDelegate::Refusal::failed:
        break;
    }
    return QStringLiteral("app.tamsel.Tamsel1.Error.Failed");
}

const QString invalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");

// Bool and double are left out on purpose of the check: QVariant would convert both to a number,
// and `true` would pass as display 1.
bool isInteger(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

// The options of RecordScreen, or the sentence that says which one is wrong. A window id is a
// `t`, but any integer type a caller's tools make by default (gdbus writes `int32`) is taken.
tl::expected<AppDelegate::StartRequest, QString> readOptions(const QVariantMap& options) {
    // An option that is not given stays unset in the request, so an empty map is valid. The first
    // wrong option ends the reading.
    AppDelegate::StartRequest request;
    for (auto it = options.begin(); it != options.end(); ++it) {
        const QString& key = it.key();
        const QVariant& value = it.value();
        // Writes only when the value is a real boolean, so an unset optional still tells "not
        // said" from "false".
        const auto flag = [&](std::optional<bool>& into) -> bool {
            if (value.typeId() != QMetaType::Bool)
                return false;
            into = value.toBool();
            return true;
        };
        bool ok = false;
        if (key == u"display") {
            // A display is given by a non-empty name or by a number, which is kept as decimal
            // text: the integer 2 becomes "2".
            if (value.typeId() == QMetaType::QString && !value.toString().isEmpty()) {
                request.display = value.toString();
                ok = true;
            } else if (isInteger(value) && value.toLongLong() >= 0) {
                request.display = QString::number(value.toULongLong());
                ok = true;
            }
        } else if (key == u"window") {
            // The upper bound keeps the cast below from wrapping: 4294967295 is taken, while
            // 4294967296 would turn into window 0 and is refused. An unsigned value too large for
            // a signed 64-bit integer reads as negative and fails the first test.
            if (isInteger(value) && value.toLongLong() >= 0 && value.toULongLong() <= 0xffffffffu) {
                request.window = quint32(value.toULongLong());
                ok = true;
            }
        } else if (key == u"countdown") {
            // The helper fills an optional, but here a missing value and false mean the same, so
            // it goes through a local one.
            std::optional<bool> countdown;
            ok = flag(countdown);
            request.countdown = countdown.value_or(false);
        } else if (key == u"microphone") {
            ok = flag(request.microphone);
        } else if (key == u"systemAudio") {
            ok = flag(request.systemAudio);
        } else if (key == u"camera") {
            ok = flag(request.camera);
        } else {
            return tl::unexpected(QStringLiteral("Unknown option \"%1\": the options are display, window, "
                                                 "countdown, microphone, systemAudio and camera.")
                                      .arg(key));
        }
        if (!ok)
            return tl::unexpected(QStringLiteral("The option \"%1\" has the wrong type.").arg(key));
    }
    // Tested after the loop, when both options have been seen.
    if (request.display && request.window)
        return tl::unexpected(QStringLiteral("Choose a display or a window, not both."));
    return request;
}

} // namespace

BusService::BusService(AppDelegate* controller)
    : m_controller(controller)
    , m_bus(QString()) {
    // Owned by this object as its child; ExportAdaptors in registerOn() is what makes it visible
    // on the bus.
    new Tamsel1Adaptor(this);
    connect(controller, &AppDelegate::changed, this, &BusService::announceChanges);
    connect(controller, &AppDelegate::linkReady, this, &BusService::LinkReady);
    connect(controller, &AppDelegate::uploaded, this, &BusService::Uploaded);
    // The uploads' count changes after the signal that ends them.
    connect(controller, &AppDelegate::uploadEnded, this, &BusService::announceChanges, Qt::QueuedConnection);
}

BusService::~BusService() {
    // m_bus is set only once both registrations have succeeded, so a failed or skipped
    // registerOn() leaves nothing to undo here.
    if (m_bus.isConnected()) {
        m_bus.unregisterService(QString::fromLatin1(serviceName));
        m_bus.unregisterObject(QString::fromLatin1(objectPath));
    }
}

bool BusService::registerOn(QDBusConnection bus, QString* why) {
    if (!bus.isConnected()) {
        if (why)
            *why = QStringLiteral("there is no session bus");
        return false;
    }
    // The object comes before the name: a client that waits for the name to appear finds the
    // object already there.
    if (!bus.registerObject(QString::fromLatin1(objectPath), this, QDBusConnection::ExportAdaptors)) {
        if (why)
            *why = QStringLiteral("the object %1 is taken").arg(QString::fromLatin1(objectPath));
        return false;
    }
    if (!bus.registerService(QString::fromLatin1(serviceName))) {
        // Takes the object back, so that a failure leaves nothing of this service on the
        // connection.
        bus.unregisterObject(QString::fromLatin1(objectPath));
        if (why)
            *why = QStringLiteral("another program holds the name %1").arg(QString::fromLatin1(serviceName));
        return false;
    }
    // From here on announceChanges() gets past its connection check.
    m_bus = bus;
    // What a client reads first needs no announcement.
    m_announced = properties();
    return true;
}

QString BusService::state() const {
    return m_controller ? m_controller->state() : QStringLiteral("idle");
}

QString BusService::recording() const {
    return m_controller && m_controller->recorder() ? m_controller->recorder()->id() : QString();
}

uint BusService::uploading() const {
    return m_controller ? uint(m_controller->uploading().size()) : 0;
}

double BusService::elapsed() const {
    return m_controller && m_controller->recorder() ? m_controller->recorder()->elapsed() : 0.0;
}

QString BusService::lastLink() const {
    return m_controller ? m_controller->lastLink() : QString();
}

uint BusService::pendingCount() const {
    // As the last sync() counted them for the window: the store is read once a sync, not twice.
    return m_controller ? uint(std::max(0, m_controller->mainWindow().model().waiting())) : 0;
}

QVariantMap BusService::properties() const {
    // Elapsed is rounded down here so that the comparison in announceChanges() changes once a
    // second; elapsed() itself keeps the fraction.
    return {{QStringLiteral("State"), state()},         {QStringLiteral("Recording"), recording()},
            {QStringLiteral("Uploading"), uploading()}, {QStringLiteral("Elapsed"), std::floor(elapsed())},
            {QStringLiteral("LastLink"), lastLink()},   {QStringLiteral("PendingCount"), pendingCount()}};
}

void BusService::announceChanges() {
    if (!m_bus.isConnected())
        return;
    // Elapsed is announced at each whole second (and whenever something else changes): a panel
    // showing m:ss needs no more, and the bus is spared ten messages a second.
    const QVariantMap now = properties();
    // With 12 announced last, an elapsed time of 12.9 is still 12 and is left out; at 13.04 the
    // whole second differs, and the exact 13.04 is sent.
    QVariantMap changed;
    for (auto it = now.begin(); it != now.end(); ++it)
        if (m_announced.value(it.key()) != it.value())
            changed.insert(it.key(), it.key() == u"Elapsed" ? QVariant(elapsed()) : it.value());
    if (changed.isEmpty())
        return;
    // The rounded values are stored, not the sent ones: a stored 13.04 would differ from 13 at the
    // next comparison.
    m_announced = now;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(objectPath),
                                                     QStringLiteral("org.freedesktop.DBus.Properties"),
                                                     QStringLiteral("PropertiesChanged"));
    // The last argument lists properties whose new value a client must fetch itself; it is empty
    // because the values are sent along.
    signal << QString::fromLatin1(interfaceName) << changed << QStringList();
    m_bus.send(signal);
}

// ---- Methods ----

QString BusService::RecordScreen(const QVariantMap& options) {
    const auto request = readOptions(options);
    if (!request) {
        sendErrorReply(invalidArgs, request.error());
        // Once an error reply is sent, Qt sends no other reply for this call, so the value
        // returned is dropped.
        return {};
    }
    if (!m_controller) {
        sendErrorReply(errorName(AppDelegate::Refusal::failed), QStringLiteral("Tamsel is quitting."));
        return {};
    }
    // Answered once the service has started the recording (the countdown and the start take
    // seconds): the reply is sent from there.
    setDelayedReply(true);
    // Both are copied now because the call's context is gone once this method returns, while the
    // answer may come much later. The lambda holds only these copies and does not depend on this
    // object.
    QDBusMessage call = message();
    QDBusConnection bus = connection();
    m_controller->recordFor(*request, [call, bus](AppDelegate::Answer<QString> answer) mutable {
        bus.send(answer ? call.createReply(*answer)
                        : call.createErrorReply(errorName(answer.error().kind), answer.error().message));
    });
    return {};
}

// Answers the link in the same turn, without a delayed reply. After a refusal the empty string
// only satisfies the return type, as the error has already been sent.
QString BusService::Stop() {
    if (!m_controller)
        return {};
    const AppDelegate::Answer<QString> link = m_controller->stopFor();
    if (!link)
        sendErrorReply(errorName(link.error().kind), link.error().message);
    return link.value_or(QString());
}

namespace {

// Sends something only for a refusal; on success the empty reply goes out by itself when the
// calling method returns.
void answer(QDBusContext& context, const AppDelegate::Answer<void>& result) {
    if (!result)
        context.sendErrorReply(errorName(result.error().kind), result.error().message);
}

} // namespace

void BusService::Pause() {
    if (m_controller)
        answer(*this, m_controller->pauseFor(true));
}

void BusService::Resume() {
    if (m_controller)
        answer(*this, m_controller->pauseFor(false));
}

void BusService::Restart() {
    if (m_controller)
        answer(*this, m_controller->restartFor());
}

void BusService::Discard() {
    if (m_controller)
        answer(*this, m_controller->discardFor());
}

void BusService::Toggle() {
    // The hot key's own command, alerts included: a queued call, so that the caller has its answer
    // before a modal alert holds this turn of the event loop.
    if (m_controller)
        QTimer::singleShot(0, m_controller, &AppDelegate::toggle);
}

} // namespace tamsel
