#include "account/keychain.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>
#include <qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <dlfcn.h>

#include <memory>

Q_LOGGING_CATEGORY(lcKeychain, "tamsel.keychain", QtWarningMsg)

namespace tamsel {

namespace {

// Wakes the job's waiter once: when the job finishes or when its time runs out.
class JobWatch : public QObject {
    Q_OBJECT
signals:
    void over();
};

struct JobOutcome {
    bool answered = false; // false: the limit ran out first
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QByteArray data;
};

// Runs `job` (which must not have started) and waits for it at most `limit`. The job deletes itself
// whenever it ends, also after its waiter has given up on it.
QCoro::Task<JobOutcome> run(QKeychain::Job* job, std::chrono::milliseconds limit) {
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);

    auto watch = std::make_unique<JobWatch>();
    auto outcome = std::make_shared<JobOutcome>();
    bool over = false;
    QObject::connect(job, &QKeychain::Job::finished, watch.get(),
                     [outcome, &over, w = watch.get()](QKeychain::Job* j) {
                         if (over)
                             return;
                         outcome->answered = true;
                         outcome->error = j->error();
                         outcome->errorString = j->errorString();
                         if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(j))
                             outcome->data = read->textData().toUtf8();
                         over = true;
                         emit w->over();
                     });
    QTimer::singleShot(limit, watch.get(), [&over, w = watch.get()] {
        if (over)
            return;
        over = true;
        emit w->over();
    });
    job->start();
    if (!over)
        co_await qCoro(watch.get(), &JobWatch::over);
    if (!outcome->answered)
        qCWarning(lcKeychain) << "keyring job gave no answer within" << limit.count() << "ms";
    co_return *outcome;
}

// libsecret (which QtKeychain loads) keeps one connection to the Secret Service and one session
// per process. After the keyring daemon restarts both are stale, and every job fails ("The session
// wrapping the secret does not exist") until the process ends; QtKeychain cannot drop them, but
// libsecret's secret_service_disconnect() does, and the next job connects afresh. Looked up only
// when the library is loaded already: otherwise there is no connection to drop. True when dropped.
bool dropSecretServiceConnection() {
    void* library = dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return false;
    auto* disconnect = reinterpret_cast<void (*)()>(dlsym(library, "secret_service_disconnect"));
    if (disconnect)
        disconnect();
    dlclose(library);
    return disconnect != nullptr;
}

// Runs the job that `make` creates; when the keyring answers with a failure that a fresh
// connection may mend (not a refusal, not a missing item, not a keyring that keeps quiet, such as a
// locked one waiting on its prompt), drops the connection and runs a new job once more.
template <typename Make> QCoro::Task<JobOutcome> runReconnecting(Make make, std::chrono::milliseconds limit) {
    JobOutcome outcome = co_await run(make(), limit);
    const bool mendable = outcome.answered && outcome.error != QKeychain::NoError &&
                          outcome.error != QKeychain::EntryNotFound &&
                          outcome.error != QKeychain::AccessDenied &&
                          outcome.error != QKeychain::AccessDeniedByUser;
    if (mendable && dropSecretServiceConnection()) {
        qCDebug(lcKeychain) << "the keyring failed (" << outcome.errorString << "): connecting again";
        outcome = co_await run(make(), limit);
    }
    co_return outcome;
}

// True when the session bus has a Secret Service or can start one.
bool secretServiceReachable() {
    const QString name = QStringLiteral("org.freedesktop.secrets");
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return false;
    return bus->isServiceRegistered(name).value() || bus->activatableServiceNames().value().contains(name);
}

// True when the keyring's default collection (where QtKeychain keeps the item) is locked. Asked
// only after a job failed; a keyring that does not say counts as not locked.
bool defaultCollectionLocked() {
    const QString name = QStringLiteral("org.freedesktop.secrets");
    QDBusMessage alias = QDBusMessage::createMethodCall(name, QStringLiteral("/org/freedesktop/secrets"),
                                                        QStringLiteral("org.freedesktop.Secret.Service"),
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusMessage path = QDBusConnection::sessionBus().call(alias, QDBus::Block, 2000);
    if (path.type() != QDBusMessage::ReplyMessage || path.arguments().isEmpty())
        return false;
    const QString collection = qvariant_cast<QDBusObjectPath>(path.arguments().first()).path();
    if (collection.isEmpty() || collection == u"/")
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        name, collection, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage locked = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
    return locked.type() == QDBusMessage::ReplyMessage && !locked.arguments().isEmpty() &&
           qvariant_cast<QDBusVariant>(locked.arguments().first()).variant().toBool();
}

Error keyringError(const JobOutcome& outcome, std::chrono::milliseconds limit) {
    const int seconds = int((limit.count() + 999) / 1000);
    if (outcome.answered && outcome.error != QKeychain::AccessDeniedByUser && !secretServiceReachable())
        return SystemError{SystemError::Domain::Platform, QKeychain::NoBackendAvailable,
                           QStringLiteral("No keyring is running to keep the sign-in. Start one that offers "
                                          "the Secret Service, such as GNOME Keyring or KWallet, then sign "
                                          "in again.")};
    if (!outcome.answered)
        return SystemError{SystemError::Domain::Platform, -1,
                           QStringLiteral("The keyring didn't answer within %1 seconds. Unlock it "
                                          "(for example in Passwords and Keys) and try again.")
                               .arg(seconds)};
    // The keyring's own words for a locked one ("Cannot create an item in a locked collection")
    // tell nobody what to do.
    if (outcome.error != QKeychain::NoBackendAvailable && defaultCollectionLocked())
        return SystemError{
            SystemError::Domain::Platform, int(outcome.error),
            QStringLiteral("The keyring is locked. Unlock it (for example in Passwords and Keys), "
                           "then sign in again.")};
    switch (outcome.error) {
    case QKeychain::NoBackendAvailable:
        return SystemError{SystemError::Domain::Platform, int(outcome.error),
                           QStringLiteral("No keyring is running to keep the sign-in. Start one that offers "
                                          "the Secret Service, such as GNOME Keyring or KWallet, then sign "
                                          "in again.")};
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        return SystemError{
            SystemError::Domain::Platform, int(outcome.error),
            QStringLiteral("The keyring refused to keep the sign-in: %1").arg(outcome.errorString)};
    default:
        return SystemError{SystemError::Domain::Platform, int(outcome.error),
                           outcome.errorString.isEmpty()
                               ? QStringLiteral("The keyring couldn't keep the sign-in.")
                               : outcome.errorString};
    }
}

} // namespace

Keychain::Keychain(std::chrono::milliseconds limit)
    : m_limit(limit) {}

QString Keychain::service() {
    return QStringLiteral("app.tamsel.Tamsel");
}

QString Keychain::key() {
    return QStringLiteral("account");
}

QCoro::Task<std::optional<Account>> Keychain::load() const {
    const JobOutcome outcome = co_await runReconnecting(
        [] {
            auto* job = new QKeychain::ReadPasswordJob(service());
            job->setKey(key());
            return job;
        },
        m_limit);
    if (!outcome.answered || outcome.error != QKeychain::NoError) {
        if (outcome.answered && outcome.error != QKeychain::EntryNotFound)
            qCDebug(lcKeychain) << "reading the account failed:" << outcome.error << outcome.errorString;
        co_return std::nullopt;
    }
    co_return Account::fromJSON(outcome.data);
}

QCoro::Task<Result<void>> Keychain::save(Account account) const {
    const JobOutcome outcome = co_await runReconnecting(
        [&account] {
            auto* job = new QKeychain::WritePasswordJob(service());
            job->setKey(key());
            // Stored as text: the keyring's own tools show the JSON as it is.
            job->setTextData(QString::fromUtf8(account.toJSON()));
            return job;
        },
        m_limit);
    if (!outcome.answered || outcome.error != QKeychain::NoError)
        co_return fail(keyringError(outcome, m_limit));
    co_return Result<void>{};
}

QCoro::Task<void> Keychain::clear() const {
    const JobOutcome outcome = co_await runReconnecting(
        [] {
            auto* job = new QKeychain::DeletePasswordJob(service());
            job->setKey(key());
            return job;
        },
        m_limit);
    if (outcome.answered && outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        qCDebug(lcKeychain) << "removing the account failed:" << outcome.error << outcome.errorString;
}

} // namespace tamsel

#include "keychain.moc"
