/*
 * Sends commands to sway, opening a fresh socket connection for each one. command() writes one
 * framed message, then reads until the whole framed answer is there, with a time limit on each
 * wait. place() builds a single command line and lets a timer run it through command() until it
 * succeeds or ten tries have failed. Both return at once when running() is false.
 */
#include "panels/sway.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>

#include <memory>

namespace tamsel::sway {

namespace {

constexpr int answerMs = 500;
constexpr quint32 runCommand = 0; // the message type of RUN_COMMAND
const QByteArray magic = QByteArrayLiteral("i3-ipc");

} // namespace

bool running() {
    return !qEnvironmentVariableIsEmpty("SWAYSOCK");
}

bool command(const QString& command) {
    if (!running())
        return false;
    QLocalSocket socket;
    socket.connectToServer(qEnvironmentVariable("SWAYSOCK"));
    if (!socket.waitForConnected(answerMs))
        return false;
    // A message: the magic, the payload's length and the type (host byte order), the payload.
    const QByteArray payload = command.toUtf8();
    QByteArray message = magic;
    quint32 header[2] = {quint32(payload.size()), runCommand};
    message.append(reinterpret_cast<const char*>(header), sizeof header);
    message.append(payload);
    socket.write(message);
    if (!socket.waitForBytesWritten(answerMs))
        return false;
    QByteArray answer;
    const qsizetype headerSize = magic.size() + qsizetype(sizeof header);
    // An answer may arrive in pieces. The header is 6 + 4 + 4 = 14 bytes with the length at offset
    // 6, so the first test must pass before the length can be read; a 20-byte payload is complete
    // at 34 bytes.
    while (answer.size() < headerSize ||
           answer.size() < headerSize + qFromUnaligned<quint32>(answer.constData() + magic.size())) {
        if (!socket.waitForReadyRead(answerMs))
            return false;
        answer += socket.readAll();
    }
    // One result object per command: all must have succeeded.
    const QJsonArray results = QJsonDocument::fromJson(answer.mid(headerSize)).array();
    // An answer that is no JSON array also ends up empty here and counts as a failure.
    if (results.isEmpty())
        return false;
    for (const QJsonValue& result : results)
        if (!result.toObject().value(QStringLiteral("success")).toBool())
            return false;
    return true;
}

void place(const QString& titlePrefix, QPoint at, Frame frame) {
    if (!running())
        return;
    const QString text =
        QStringLiteral(
            "[pid=%1 title=\"^%2\"] floating enable, sticky enable,%3 move absolute position %4 %5")
            .arg(QCoreApplication::applicationPid())
            .arg(titlePrefix)
            .arg(frame == Frame::none ? QStringLiteral(" border none,") : QString())
            .arg(at.x())
            .arg(at.y());
    auto* timer = new QTimer(QCoreApplication::instance());
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, tries, text] {
        // The first try comes after 100 ms, the tenth after about a second. The timer is still
        // emitting its signal here, hence deleteLater().
        if (command(text) || ++*tries >= 10)
            timer->deleteLater();
    });
    timer->start(100);
}

} // namespace tamsel::sway
