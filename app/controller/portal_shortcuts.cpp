/*
 * Talks to the portal in two request rounds driven by m_step: CreateSession first, then
 * BindShortcuts inside the session it yields. Each round subscribes to the Response signal of its
 * own request path before the call goes out, and onResponse takes the answers of both, telling
 * them apart by the step. Errors of the calls themselves come through pending-call watchers, and
 * each failure ends in Step::done with failed(). Once bound, Activated signals are matched against
 * the session path and the shortcut id to run the action.
 */
#include "controller/portal_shortcuts.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QRandomGenerator>

namespace {

// One shortcut as the portal passes it: (s id, a{sv} options).
struct PortalShortcut {
    QString id;
    QVariantMap options;
};

// Writes the fields in the order of the signature (sa{sv}); the reading operator below must keep
// the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.options;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.options;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(PortalShortcut)

namespace tamsel {

namespace {

const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString interface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
constexpr int answerMs = 1000;

QString newToken() {
    return QStringLiteral("tamsel%1").arg(QRandomGenerator::global()->generate());
}

// Qt can marshal the struct and its list inside a QVariant only after both are registered; the
// static initialiser does it once, however many objects are made.
void registerTypes() {
    static const bool once = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    (void)once;
}

} // namespace

bool PortalShortcuts::offered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The name has to be owned already: asking first means a portal that is not running counts as
    // not offered, without waiting for a call to it.
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(service).value())
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << interface << QStringLiteral("version");
    const QDBusMessage answer = bus.call(get, QDBus::Block, answerMs);
    // Only the kind of answer counts, not the version number: a portal without this interface
    // answers with an error, and a timeout gives one too.
    return answer.type() == QDBusMessage::ReplyMessage;
}

PortalShortcuts::PortalShortcuts(QObject* parent)
    : QObject(parent) {
    registerTypes();
}

// Closes the session without waiting for an answer; with no session yet there is nothing to close.
PortalShortcuts::~PortalShortcuts() {
    if (!m_session.isEmpty())
        QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall(service, m_session,
                                           QStringLiteral("org.freedesktop.portal.Session"),
                                           QStringLiteral("Close")),
            QDBus::NoBlock);
}

// The path of the Request object the portal makes for `token`, subscribed to before the call so
// that a quick answer is not missed.
QString PortalShortcuts::listen(const QString& token) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The portal builds the request path from the caller's unique name without its colon and with
    // dots made underscores: ":1.42" with token "tamsel7" gives ".../request/1_42/tamsel7".
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString request =
        QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    // Only one request is awaited at a time, so the subscription of the previous round is dropped
    // before its path is overwritten.
    if (!m_request.isEmpty())
        bus.disconnect(service, m_request, QStringLiteral("org.freedesktop.portal.Request"),
                       QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
    m_request = request;
    bus.connect(service, request, QStringLiteral("org.freedesktop.portal.Request"),
                QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
    return request;
}

void PortalShortcuts::bind(const QList<Shortcut>& shortcuts, const QString& parentWindow) {
    // The step never returns to none, so a second call is ignored, even after a failure.
    if (m_step != Step::none)
        return;
    m_shortcuts = shortcuts;
    m_parentWindow = parentWindow;
    m_step = Step::creating;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Subscribed before any session exists; onActivated drops signals whose session path is not
    // ours.
    bus.connect(service, path, interface, QStringLiteral("Activated"), this,
                SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    const QString token = newToken();
    listen(token);
    QDBusMessage create =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("CreateSession"));
    create << QVariantMap{{QStringLiteral("handle_token"), token},
                          {QStringLiteral("session_handle_token"), newToken()}};
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(create), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // A successful return says only that the request was accepted; its outcome comes to
        // onResponse. The step check keeps an error from being reported once the round has moved
        // on.
        if (call->isError() && m_step == Step::creating) {
            m_step = Step::done;
            emit failed(call->error().message());
        }
    });
}

// Second round, entered from onResponse once m_session is set. The step changes before the call,
// so that the next Response is read as the answer to the binding.
void PortalShortcuts::bindShortcuts() {
    m_step = Step::binding;
    QList<PortalShortcut> list;
    for (const Shortcut& shortcut : std::as_const(m_shortcuts))
        list.append({shortcut.id,
                     {{QStringLiteral("description"), shortcut.description},
                      {QStringLiteral("preferred_trigger"), shortcut.preferred}}});
    const QString token = newToken();
    listen(token);
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("BindShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(m_session)) << QVariant::fromValue(list) << m_parentWindow
         << QVariantMap{{QStringLiteral("handle_token"), token}};
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answer) {
        answer->deleteLater();
        if (answer->isError() && m_step == Step::binding) {
            m_step = Step::done;
            emit failed(answer->error().message());
        }
    });
}

// Handles the Response of whichever round is under way; a response code of 0 means success, and an
// answer outside both rounds is ignored.
void PortalShortcuts::onResponse(uint response, const QVariantMap& results) {
    if (m_step == Step::creating) {
        // The results carry the session handle as a plain string, hence the conversion to an
        // object path when the shortcuts are bound.
        m_session = results.value(QStringLiteral("session_handle")).toString();
        if (response != 0 || m_session.isEmpty()) {
            m_step = Step::done;
            emit failed(QStringLiteral("the desktop refused a shortcut session"));
            return;
        }
        bindShortcuts();
        return;
    }
    if (m_step != Step::binding)
        return;
    m_step = Step::done;
    if (response != 0) {
        emit failed(QStringLiteral("the shortcuts were not bound"));
        return;
    }
    // a(sa{sv}): each bound shortcut with the keys the desktop gave it.
    const QDBusArgument argument = results.value(QStringLiteral("shortcuts")).value<QDBusArgument>();
    QList<PortalShortcut> list;
    argument >> list;
    // A shortcut without a trigger description is still inserted, with an empty text: has() then
    // reports it bound while trigger() returns nothing.
    for (const PortalShortcut& shortcut : std::as_const(list))
        m_triggers.insert(shortcut.id,
                          shortcut.options.value(QStringLiteral("trigger_description")).toString());
    // KDE's backend (5.27) answers success and binds nothing for an application the portal knows
    // no id of (any unsandboxed one, with Debian 12's portal): that is no shortcut.
    if (m_triggers.isEmpty()) {
        emit failed(QStringLiteral("the desktop bound no shortcut"));
        return;
    }
    // Set before the signal, so that slots connected to bound() already see isBound() and has()
    // true.
    m_bound = true;
    emit bound();
}

void PortalShortcuts::onActivated(const QDBusObjectPath& session, const QString& id, qulonglong,
                                  const QVariantMap&) {
    if (session.path() != m_session)
        return;
    // Looks the id up in the list given to bind(); an unknown id or an empty action does nothing.
    for (const Shortcut& shortcut : std::as_const(m_shortcuts))
        if (shortcut.id == id && shortcut.action) {
            // The action may drop this object: keep a copy alive while it runs.
            const std::function<void()> action = shortcut.action;
            action();
            return;
        }
}

} // namespace tamsel
