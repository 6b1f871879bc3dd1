#include "media/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QtEndian>

#include <sys/socket.h>
#include <unistd.h>

namespace tamsel {

namespace {

// A message is a 4-byte big-endian length, then a JSON object: {"arguments": [text, ...]}, or
// {"tooLong": true} from a launch whose arguments did not fit. The instance answers one byte:
// taken, or refused for a length over the limit (so the sender can tell a full message from a
// dead instance).
constexpr char acknowledgement = '\x06';
constexpr char refusal = '\x15';

// The runtime folder: $XDG_RUNTIME_DIR, which Qt checks to be the user's own and 0700 (and makes
// a private one in the temporary folder without it).
QString runtimeFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

// True when the process at the other end of `socket` runs as this user.
bool peerIsUser(const QLocalSocket& socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

} // namespace

SingleInstance::SingleInstance(const QString& name) {
    const QString folder = runtimeFolder();
    m_socketPath = folder + QLatin1Char('/') + name + QStringLiteral(".socket");
    m_lock = std::make_unique<QLockFile>(folder + QLatin1Char('/') + name + QStringLiteral(".lock"));
    // Held for the program's life: only a lock whose process is gone counts as stale.
    m_lock->setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    release();
}

bool SingleInstance::claim() {
    return m_lock->tryLock(0);
}

bool SingleInstance::listen() {
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    m_server->setMaxPendingConnections(8);
    // A socket left by an instance that crashed: ours now that we hold the lock.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server->listen(m_socketPath))
        return false;
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsUser(*socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            const QByteArray head = socket->peek(4);
            if (head.size() < 4)
                return;
            const qint32 length = qFromBigEndian<qint32>(head.constData());
            if (length < 0 || length > largestMessage) {
                disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
                socket->write(&refusal, 1);
                socket->flush();
                socket->disconnectFromServer();
                return;
            }
            if (socket->bytesAvailable() < 4 + length)
                return;
            socket->read(4);
            const QJsonDocument message = QJsonDocument::fromJson(socket->read(length));
            // Answered once: anything after the message is ignored.
            disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
            if (message.object().value(QLatin1String("tooLong")).toBool()) {
                socket->write(&acknowledgement, 1);
                socket->flush();
                socket->disconnectFromServer();
                emit refusedTooLong();
                return;
            }
            if (!message.isObject() || !message.object().value(QLatin1String("arguments")).isArray()) {
                socket->abort();
                return;
            }
            QStringList arguments;
            for (const QJsonValue& argument : message.object().value(QLatin1String("arguments")).toArray())
                if (argument.isString())
                    arguments.append(argument.toString());
            socket->write(&acknowledgement, 1);
            socket->flush();
            socket->disconnectFromServer();
            emit received(arguments);
        });
    }
}

SingleInstance::HandOver SingleInstance::handOver(const QStringList& arguments, int timeoutMs,
                                                  const std::function<bool()>& keepTrying) {
    QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)}})
            .toJson(QJsonDocument::Compact);
    const bool tooLong = body.size() > largestMessage;
    if (tooLong)
        body = QJsonDocument(QJsonObject{{QStringLiteral("tooLong"), true}}).toJson(QJsonDocument::Compact);
    QByteArray message(4, '\0');
    qToBigEndian<qint32>(qint32(body.size()), message.data());
    message += body;

    // The running instance may still be starting: it listens a moment after taking the lock.
    const QDeadlineTimer deadline(timeoutMs);
    const auto remaining = [&deadline] { return int(qMax<qint64>(1, deadline.remainingTime())); };
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        if (!socket.waitForConnected(remaining())) {
            if (keepTrying && !keepTrying())
                return HandOver::notRunning;
            QThread::msleep(50); // the other process is not listening yet: nothing to wait on here
            continue;
        }
        socket.write(message);
        if (!socket.waitForBytesWritten(remaining()))
            return HandOver::noAnswer;
        while (socket.bytesAvailable() < 1)
            if (!socket.waitForReadyRead(remaining()))
                return HandOver::noAnswer;
        char answer = 0;
        if (socket.read(&answer, 1) != 1)
            return HandOver::noAnswer;
        if (answer == refusal)
            return HandOver::tooLong;
        if (answer != acknowledgement)
            return HandOver::noAnswer;
        return tooLong ? HandOver::tooLong : HandOver::taken;
    }
    return HandOver::notRunning;
}

void SingleInstance::release() {
    if (m_server) {
        m_server->close();
        m_server.reset();
    }
    if (m_lock)
        m_lock->unlock();
}

} // namespace tamsel
