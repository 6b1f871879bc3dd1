/*
 * Talks to the desktop's ScreenCast portal over D-Bus. offer() makes one blocking call to learn
 * what can be recorded; Session::start() goes through CreateSession, SelectSources, Start and
 * OpenPipeWireRemote in that order, each building on the session the first one made. The first
 * three answer later through a Response signal, which ask() awaits; the last replies directly with
 * a file descriptor. A session has a bus connection of its own, and its destructor releases the
 * descriptor, the portal's session and the connection, so a start that fails halfway cleans up by
 * dropping the Session.
 */
#include "capture/portal/portal_session.h"

#include <QAtomicInteger>
#include <QCoroSignal>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QLoggingCategory>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

// Warnings and above by default, so the qCDebug lines below show only when logging rules turn them
// on.
Q_LOGGING_CATEGORY(lcPortal, "tamsel.capture.portal", QtWarningMsg)

namespace tamsel::portal {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString screenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

constexpr int callMs = 10'000;                 // a method's own reply
constexpr std::chrono::seconds answerWait{30}; // a Response without a dialog
constexpr std::chrono::minutes choiceWait{5};  // Start, which may wait for the user's choice

// The code tells callers how a request ended: 1 for cancelled by the user, 2 for refused by the
// portal, 0 for the rest. filter() depends on the 2 to decide whether to ask again without its
// token.
Error platformError(QString description, int code = 0) {
    return SystemError{SystemError::Domain::Platform, code, std::move(description)};
}

QString notRunning() {
    return QStringLiteral("The desktop portal for screen capture is not running.");
}

QString noBackend() {
    return QStringLiteral(
        "The desktop portal offers no screen capture on this desktop: its screen-capture backend "
        "(xdg-desktop-portal-gnome, -kde or -wlr) is not installed or not running.");
}

Error callError(const QDBusError& error) {
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return platformError(notRunning());
    // Here the portal service is on the bus but does not know ScreenCast, which points to the
    // backend rather than to the portal itself.
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
    case QDBusError::UnknownObject:
    case QDBusError::UnknownProperty:
        return platformError(noBackend());
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return platformError(QStringLiteral("The desktop portal for screen capture did not answer."));
    default:
        return platformError(
            QStringLiteral("The desktop portal refused the screen capture: %1").arg(error.message()));
    }
}

// A private connection to the session bus, closed with this object.
class Bus {
public:
    // connectToBus() returns the existing connection when the name is in use, so the counter gives
    // each Bus its own: tamsel-portal-0, then tamsel-portal-1. Otherwise closing one would cut off
    // another.
    Bus() {
        static QAtomicInteger<quint64> count;
        m_name = QStringLiteral("tamsel-portal-%1").arg(count.fetchAndAddRelaxed(1));
        m_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_name);
    }
    ~Bus() {
        // The reference is dropped first because Qt closes a connection only when no
        // QDBusConnection refers to it any more; disconnecting by name alone would leave it open
        // while m_bus lived.
        m_bus = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(m_name);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    QDBusConnection& get() { return m_bus; }
    // Keeps the connection open after this object is gone; the caller disconnects it by name.
    QString release() {
        // Qt itself holds a named connection until disconnectFromBus(), so giving up this
        // reference does not close it. The exchange leaves the destructor without a name to
        // disconnect.
        m_bus = QDBusConnection(QString());
        return std::exchange(m_name, QString());
    }

private:
    QString m_name;
    QDBusConnection m_bus{QString()};
};

Result<void> reachable(QDBusConnection& bus) {
    // connectToBus() gives an object even when there is no bus to reach, so the failure shows only
    // here.
    if (!bus.isConnected())
        return fail(platformError(QStringLiteral("There is no D-Bus session bus: %1").arg(notRunning())));
    return {};
}

Result<Offer> offerFrom(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage)
        return fail(callError(QDBusError(reply)));
    if (reply.arguments().isEmpty())
        return fail(platformError(noBackend()));
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
    // A reply that lacks the version is taken as one without a working ScreenCast interface.
    if (!properties.contains(QStringLiteral("version")))
        return fail(platformError(noBackend()));
    Offer offer;
    // A property the portal leaves out reads as 0. No source types then ends in the failure below,
    // while no cursor modes is accepted and makes bestCursorMode() answer 0.
    offer.version = properties.value(QStringLiteral("version")).toUInt();
    offer.sourceTypes = properties.value(QStringLiteral("AvailableSourceTypes")).toUInt();
    offer.cursorModes = properties.value(QStringLiteral("AvailableCursorModes")).toUInt();
    if (offer.sourceTypes == 0)
        return fail(platformError(noBackend()));
    return offer;
}

// GetAll fetches the version, source types and cursor modes in one round trip. offer() sends the
// call blocking and Session::start() awaits it; both read the reply with offerFrom().
QDBusMessage propertiesCall() {
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("GetAll"));
    call << screenCast;
    return call;
}

// Sends `call` and waits for its reply without blocking the thread.
QCoro::Task<QDBusMessage> send(QDBusConnection bus, QDBusMessage call, int timeoutMs = callMs) {
    // The connection and the message are taken by value, so the coroutine's frame keeps them, and
    // the watcher, alive while it is suspended.
    QDBusPendingCallWatcher watcher(bus.asyncCall(call, timeoutMs));
    if (!watcher.isFinished()) {
        auto finishing = qCoro(&watcher, &QDBusPendingCallWatcher::finished);
        co_await finishing;
    }
    // A timeout arrives here as an error message too, so callers check the message's type before
    // they read its arguments.
    co_return watcher.reply();
}

// An (ii) pair of a stream's properties.
QPoint pair(const QVariant& value) {
    // QtDBus hands over a structure nested in a variant as an undecoded QDBusArgument, so its
    // integers are read by hand. A size of 1920 by 1080 becomes QPoint(1920, 1080): x is the width
    // and y the height.
    int first = 0, second = 0;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginStructure();
    argument >> first >> second;
    argument.endStructure();
    return QPoint(first, second);
}

} // namespace

// Receives one Request's Response, or the portal leaving the bus.
class Answer : public QObject {
    Q_OBJECT
public:
    // Both flags stay set, so ask() can tell what happened even when done() was emitted before it
    // began to wait.
    bool answered = false;
    bool gone = false;
    uint code = 2;
    QVariantMap results;

public Q_SLOTS:
    void response(uint responseCode, const QVariantMap& responseResults) {
        // Only the first Response counts; a repeated one must not replace results that are already
        // there.
        if (answered)
            return;
        answered = true;
        code = responseCode;
        results = responseResults;
        Q_EMIT done();
    }
    // Wakes the same wait as an answer does. ask() looks at `gone` first, so a portal that left
    // the bus is a failure even if it had answered.
    void vanished() {
        gone = true;
        Q_EMIT done();
    }

Q_SIGNALS:
    void done();
};

namespace {

// Calls the ScreenCast method `method` with `arguments` and `options` (a handle token added) and
// waits up to `wait` for its Response; the results when it answers 0.
QCoro::Task<Result<QVariantMap>> ask(QDBusConnection bus, QString method, QVariantList arguments,
                                     QVariantMap options, std::chrono::milliseconds wait) {
    // Numbers the requests of this process, so two of them never listen on the same path and take
    // each other's answer.
    static QAtomicInteger<quint64> count;
    const QString token = QStringLiteral("tamsel%1").arg(count.fetchAndAddRelaxed(1));
    options.insert(QStringLiteral("handle_token"), token);
    // The portal derives a request's path from the caller's bus name, without its colon and with
    // dots turned into underscores, and from the token. For the name ":1.42" and token "tamsel7"
    // that is /org/freedesktop/portal/desktop/request/1_42/tamsel7.
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    QString path = portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;

    Answer answer;
    const auto listen = [&](const QString& at) {
        return bus.connect(portalService, at, requestInterface, QStringLiteral("Response"), &answer,
                           SLOT(response(uint, QVariantMap)));
    };
    // Subscribed before the call: the answer may come before the call's own reply.
    listen(path);
    // Without this watch, a portal that quits in the middle of a request would leave the caller
    // waiting for the whole of `wait`, five minutes in the case of Start.
    QDBusServiceWatcher watcher(portalService, bus, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &answer, &Answer::vanished);

    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, screenCast, method);
    // The methods called through here take their options as the last argument, so callers pass
    // only what comes before them.
    arguments.append(options);
    call.setArguments(arguments);
    qCDebug(lcPortal) << "calling" << method;
    auto sending = send(bus, call);
    // This is only the method's own reply, which carries the path of the Request; the outcome
    // comes with the Response.
    const QDBusMessage reply = co_await sending;
    if (reply.type() == QDBusMessage::ErrorMessage)
        co_return fail(callError(QDBusError(reply)));
    if (!reply.arguments().isEmpty()) {
        const QString actual = qdbus_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
        if (!actual.isEmpty() && actual != path) { // a portal older than predictable paths
            bus.disconnect(portalService, path, requestInterface, QStringLiteral("Response"), &answer,
                           SLOT(response(uint, QVariantMap)));
            // Kept up to date because the final disconnect and the Close call use `path` as well.
            path = actual;
            listen(path);
        }
    }
    // The Response may have come while the reply was awaited. done() has then been emitted
    // already, and waiting for it now would last until the timeout.
    if (!answer.answered && !answer.gone) {
        auto waiting = qCoro(&answer, &Answer::done, wait);
        // Whether the signal or the timeout ended the wait is read from the flags afterwards, not
        // from this result.
        co_await waiting;
    }
    bus.disconnect(portalService, path, requestInterface, QStringLiteral("Response"), &answer,
                   SLOT(response(uint, QVariantMap)));
    if (answer.gone)
        co_return fail(platformError(QStringLiteral("The desktop portal for screen capture stopped.")));
    if (!answer.answered) {
        // Withdraws the request, so a dialog that is still open does not outlive the caller's
        // interest in it. NoBlock sends the call without waiting for a reply.
        bus.call(
            QDBusMessage::createMethodCall(portalService, path, requestInterface, QStringLiteral("Close")),
            QDBus::NoBlock);
        co_return fail(
            platformError(QStringLiteral("The desktop portal for screen capture did not answer.")));
    }
    qCDebug(lcPortal) << method << "answered" << answer.code;
    // Code 1 keeps the user's own refusal apart, so that filter() does not put up the dialog
    // again.
    if (answer.code == 1)
        co_return fail(
            platformError(QStringLiteral("The screen capture was cancelled in the desktop's dialog."), 1));
    // Any other nonzero answer is reported as 2, the code on which filter() drops a stored token
    // and starts over.
    if (answer.code != 0)
        co_return fail(platformError(QStringLiteral("The desktop portal refused the screen capture."), 2));
    co_return answer.results;
}

} // namespace

Result<Offer> offer() {
    // A connection for this one call, closed on return. The call blocks the thread for at most
    // `callMs`.
    Bus bus;
    if (auto ok = reachable(bus.get()); !ok)
        return fail(ok.error());
    return offerFrom(bus.get().call(propertiesCall(), QDBus::Block, callMs));
}

uint bestCursorMode(uint offered) {
    // Metadata first: the pointer's position goes into the pointer log and we draw its image, as on
    // X11; embedded (drawn by the desktop) gives the picture but no position.
    for (const uint mode : {uint(metadataCursor), uint(embeddedCursor), uint(hiddenCursor)})
        if (offered & mode)
            return mode;
    // With 0, Session::start() leaves cursor_mode out of the selection and the portal applies its
    // default.
    return 0;
}

QCoro::Task<Result<std::unique_ptr<Session>>> Session::start(Request request) {
    auto bus = std::make_unique<Bus>();
    if (auto ok = reachable(bus->get()); !ok)
        co_return fail(ok.error());
    auto asking = send(bus->get(), propertiesCall());
    const auto offered = offerFrom(co_await asking);
    if (!offered)
        co_return fail(offered.error());
    // Only kinds that are both wanted and offered remain: a window asked of a portal that offers
    // monitors only gives 0, and the call fails before a session is opened.
    const uint types = request.sourceTypes & offered->sourceTypes;
    if (!types)
        co_return fail(
            platformError(QStringLiteral("The desktop portal cannot record this kind of source here.")));

    std::unique_ptr<Session> session(new Session);
    // From here the session's destructor closes whatever was opened.
    QDBusConnection connection = bus->get();
    // The name passes from the Bus to the session, so exactly one of them disconnects it.
    // `connection` is copied beforehand because release() empties the Bus, and as it is declared
    // after `session`, a failure drops it before the session's destructor closes the connection.
    session->m_connection = bus->release();

    // The session token may be the same for each cast: the portal's session path also contains the
    // sender's bus name, and each session has its own connection.
    auto creating = ask(connection, QStringLiteral("CreateSession"), {},
                        {{QStringLiteral("session_handle_token"), QStringLiteral("tamsel")}}, answerWait);
    const auto created = co_await creating;
    if (!created)
        co_return fail(created.error());
    // The handle comes as a plain string and is wrapped as an object path for the later calls.
    // Once it is stored, the destructor closes the portal's session on any failure that follows.
    session->m_handle = created->value(QStringLiteral("session_handle")).toString();
    if (session->m_handle.isEmpty())
        co_return fail(platformError(QStringLiteral("The desktop portal refused the screen capture.")));
    const QDBusObjectPath handle(session->m_handle);

    QVariantMap selection{{QStringLiteral("types"), types}, {QStringLiteral("multiple"), false}};
    // Options are sent only to portals whose version knows them: cursor_mode from 2, persist_mode
    // and restore_token from 4. Version 3 thus gets the cursor mode but no token, and the user is
    // asked each time.
    session->m_cursorMode = offered->version >= 2 ? bestCursorMode(offered->cursorModes) : 0;
    if (session->m_cursorMode)
        selection.insert(QStringLiteral("cursor_mode"), session->m_cursorMode);
    if (offered->version >= 4) {
        selection.insert(QStringLiteral("persist_mode"), 2u); // until revoked
        if (!request.restoreToken.isEmpty())
            selection.insert(QStringLiteral("restore_token"), request.restoreToken);
    }
    auto selecting = ask(connection, QStringLiteral("SelectSources"), {QVariant::fromValue(handle)},
                         selection, answerWait);
    if (auto selected = co_await selecting; !selected)
        co_return fail(selected.error());

    auto starting = ask(connection, QStringLiteral("Start"),
                        {QVariant::fromValue(handle), request.parentWindow}, {}, choiceWait);
    const auto started = co_await starting;
    if (!started)
        co_return fail(started.error());
    // Empty when the portal gives none; filter() then leaves the stored token as it is.
    session->m_restoreToken = started->value(QStringLiteral("restore_token")).toString();
    bool found = false;
    const QDBusArgument streams = started->value(QStringLiteral("streams")).value<QDBusArgument>();
    // When the results hold no streams, the argument is not an array, the loop is skipped and
    // `found` stays false, which fails below.
    if (streams.currentType() == QDBusArgument::ArrayType) {
        streams.beginArray();
        while (!streams.atEnd()) {
            uint node = 0;
            QVariantMap properties;
            streams.beginStructure();
            streams >> node >> properties;
            streams.endStructure();
            // Tested only after the structure has been read, because atEnd() becomes true only by
            // reading past each element; skipping earlier would loop for ever.
            if (found)
                continue; // one source is asked for; the first stream is it
            found = true;
            session->m_node = node;
            const QPoint position = properties.contains(QStringLiteral("position"))
                                        ? pair(properties.value(QStringLiteral("position")))
                                        : QPoint();
            const QPoint size = properties.contains(QStringLiteral("size"))
                                    ? pair(properties.value(QStringLiteral("size")))
                                    : QPoint();
            // A missing size counts as (0, 0) and negative values are raised to 0, so the frame
            // can be empty but never inverted. With an empty one, filter() needs PipeWire's size
            // and fails without it.
            session->m_frame = QRect(position, QSize(std::max(0, size.x()), std::max(0, size.y())));
            // One kind asked for is the kind chosen (some backends number source_type their own way).
            if (types == monitorSource || types == windowSource)
                session->m_sourceType = types;
            else if (properties.contains(QStringLiteral("source_type")))
                session->m_sourceType = properties.value(QStringLiteral("source_type")).toUInt();
        }
        streams.endArray();
    }
    if (!found)
        co_return fail(platformError(QStringLiteral("The desktop portal started no screen stream.")));

    QDBusMessage open = QDBusMessage::createMethodCall(portalService, portalPath, screenCast,
                                                       QStringLiteral("OpenPipeWireRemote"));
    open << QVariant::fromValue(handle) << QVariantMap();
    auto opening = send(connection, open);
    const QDBusMessage opened = co_await opening;
    if (opened.type() == QDBusMessage::ErrorMessage)
        co_return fail(callError(QDBusError(opened)));
    const auto fd = opened.arguments().isEmpty()
                        ? QDBusUnixFileDescriptor()
                        : qdbus_cast<QDBusUnixFileDescriptor>(opened.arguments().constFirst());
    if (!fd.isValid())
        co_return fail(platformError(QStringLiteral("The desktop portal gave no PipeWire connection.")));
    // The QDBusUnixFileDescriptor closes its own descriptor when it is destroyed, so the session
    // keeps a duplicate. The 3 keeps it clear of standard input, output and error, and CLOEXEC
    // keeps it from programs this process starts.
    session->m_fd = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (session->m_fd < 0)
        co_return fail(platformError(QStringLiteral("The desktop portal gave no PipeWire connection.")));
    qCDebug(lcPortal) << "cast started: node" << session->m_node << session->m_frame;
    co_return session;
}

Session::~Session() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_connection.isEmpty())
        return;
    // Finds the connection again by the name that release() handed over.
    QDBusConnection bus(m_connection);
    // Closing the session ends the cast on the desktop's side. It is sent without waiting, so
    // destruction does not hang on a slow portal, and is left out when no session was created or
    // the bus is gone.
    if (!m_handle.isEmpty() && bus.isConnected())
        bus.call(QDBusMessage::createMethodCall(portalService, m_handle, sessionInterface,
                                                QStringLiteral("Close")),
                 QDBus::NoBlock);
    // As in ~Bus(), this reference must go before the name is disconnected, or it would still hold
    // the connection open.
    bus = QDBusConnection(QString());
    QDBusConnection::disconnectFromBus(m_connection);
}

} // namespace tamsel::portal

#include "portal_session.moc"
