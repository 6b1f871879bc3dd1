/*
 * Runs a private session bus and a gnome-keyring-daemon as child processes and reaches them over
 * named D-Bus connections and the secret-tool program. The bus has to come first, because the
 * address it prints is what the daemon, the lock call and the lookup are pointed at. Its
 * configuration and the daemon's home lie below one temporary directory. Shutdown goes the other
 * way round, the daemon before the bus.
 */
#include "keyring.h"

#include "poll.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

namespace tamsel::test {

namespace {

const QString secretsName = QStringLiteral("org.freedesktop.secrets");

} // namespace

// The body runs before the members are destroyed, so both children are told to end while the
// temporary directory they work in still exists.
Keyring::~Keyring() {
    stop();
}

QString Keyring::missing() {
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            return QStringLiteral("%1 is not installed (scripts/setup)").arg(QString::fromLatin1(program));
    return {};
}

// Writes the service folder and the configuration, then starts the bus on them and keeps the
// address it prints.
bool Keyring::startBus() {
    if (!m_dir.isValid())
        return false;
    const QString services = m_dir.path() + "/services";
    QDir().mkpath(services);
    QDir().mkpath(home());
    // Only the unlock prompt can be activated: a locked keyring then asks on screen, as it would on
    // a desktop, and a test sees what happens when nobody answers.
    if (const QString prompter = "/usr/libexec/gcr-prompter"; QFile::exists(prompter)) {
        // The file closes at the end of this block, so its text is on disk before dbus-daemon
        // reads the folder. Without the prompter the folder stays empty and nothing can be
        // activated.
        QFile file(services + "/org.gnome.keyring.SystemPrompter.service");
        if (file.open(QIODevice::WriteOnly))
            file.write(QStringLiteral("[D-BUS Service]\nName=org.gnome.keyring.SystemPrompter\nExec=%1\n")
                           .arg(prompter)
                           .toUtf8());
    }
    QFile config(m_dir.path() + "/bus.conf");
    if (!config.open(QIODevice::WriteOnly))
        return false;
    // %1 is the folder in which the bus makes its socket, %2 the only folder it looks in for
    // services. The policy lets every client own any name and send to any other.
    config.write(
        QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig><type>session</type><listen>unix:tmpdir=%1</listen>"
                       "<auth>EXTERNAL</auth><servicedir>%2</servicedir>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
            .arg(m_dir.path(), services)
            .toUtf8());
    // The text may still sit in the file's buffer, and `config` lives to the end of the method, so
    // without this the bus could read an empty file.
    config.close();
    // With --nofork the bus stays the direct child, so ending m_bus ends the bus itself.
    // --print-address makes it write its address to standard output, which is what the wait below
    // is for.
    m_bus.start("dbus-daemon", {"--config-file=" + config.fileName(), "--nofork", "--print-address"});
    if (!m_bus.waitForStarted(10000) || !m_bus.waitForReadyRead(10000)) {
        qWarning() << "dbus-daemon did not start:" << m_bus.readAllStandardError();
        return false;
    }
    m_address = QString::fromLatin1(m_bus.readLine().trimmed());
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toLatin1());
    return true;
}

bool Keyring::startDaemon() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both variables are replaced: a XDG_DATA_HOME inherited from the caller would otherwise win
    // over HOME and lead the daemon to real keyrings.
    env.insert("HOME", home());
    env.insert("XDG_DATA_HOME", home() + "/.local/share");
    env.insert("XDG_RUNTIME_DIR", m_dir.path());
    env.insert("DBUS_SESSION_BUS_ADDRESS", m_address);
    m_daemon.setProcessEnvironment(env);
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --unlock reads the login keyring's password from standard input up to its end; the first
    // start creates the keyring with it.
    m_daemon.start("gnome-keyring-daemon", {"--foreground", "--replace", "--unlock", "--components=secrets"});
    if (!m_daemon.waitForStarted(10000))
        return false;
    m_daemon.write("tamsel-test");
    m_daemon.waitForBytesWritten(10000);
    // The end of input ends the password. No newline is sent, since it would count as part of it.
    m_daemon.closeWriteChannel();

    const QString name = QStringLiteral("tamsel-test-keyring");
    bool ready = false;
    {
        // The handle lives in a block of its own, so that it is gone when disconnectFromBus drops
        // the connection. Dropping it also frees the name: connectToBus would otherwise hand a
        // later call the old connection.
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired() && m_daemon.state() == QProcess::Running) {
            // interface() is null when the connection failed, hence the test before it is used.
            if (bus.interface() && bus.interface()->isServiceRegistered(secretsName).value()) {
                // The login collection appears once the password has been read.
                QDBusMessage call = QDBusMessage::createMethodCall(
                    secretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias");
                call << QStringLiteral("default");
                const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
                // ReadAlias answers "/" for an alias that has no collection, so a registered
                // service name alone is not enough to be ready.
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                    qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path() != "/") {
                    ready = true;
                    break;
                }
            }
            QThread::msleep(50); // polling another process's start-up: nothing to wait on here
        }
    }
    QDBusConnection::disconnectFromBus(name);
    if (!ready)
        qWarning() << "gnome-keyring-daemon did not offer an unlocked login keyring";
    return ready;
}

void Keyring::stopDaemon() {
    endProcess(m_daemon);
}

// True when the service sends a method reply; an error, or silence for 10 seconds, gives false.
// The path names the login collection, the one startDaemon has unlocked.
bool Keyring::lock() {
    const QString name = QStringLiteral("tamsel-test-keyring-lock");
    bool locked = false;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_address, name);
        QDBusMessage call = QDBusMessage::createMethodCall(secretsName, "/org/freedesktop/secrets",
                                                           "org.freedesktop.Secret.Service", "Lock");
        call << QVariant::fromValue(
            QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")});
        locked = bus.call(call, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
    }
    QDBusConnection::disconnectFromBus(name);
    return locked;
}

void Keyring::stop() {
    stopDaemon();
    endProcess(m_bus);
}

// Asks through a separate process, so the answer does not depend on any keyring state held in the
// test's own process.
std::optional<QByteArray> Keyring::lookup(const QString& service, const QString& key) const {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", m_address);
    tool.setProcessEnvironment(env);
    tool.start("secret-tool", {"lookup", "server", service, "user", key});
    // waitForFinished is also false when the tool could not start. One that is still running after
    // 20 seconds is killed and waited for, so it does not outlive the call.
    if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        tool.kill();
        tool.waitForFinished(2000);
        return std::nullopt;
    }
    return tool.readAllStandardOutput();
}

} // namespace tamsel::test
