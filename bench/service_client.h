#pragma once

// tamsel-server for the benchmarks: started on a free loopback port with an account of its own,
// and a client of its API as the recorder speaks it (QNetworkAccessManager, the bearer token).

#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include <cstdio>
#include <optional>

struct ServiceAddress {
    QUrl origin;
    QString token;
};

// Starts tamsel-server `program` in `server`, its data in `data`, listening on a free loopback port
// with `options` besides, after its `token` command has made the account's token. Its log goes to
// the file `data`.log beside the data, so that it neither fills a pipe nor floods the figures;
// when it does not start, the log's end is printed to stderr and the result is nothing.
inline std::optional<ServiceAddress> startService(QProcess& server, const QString& program,
                                                  const QString& data, const QStringList& options = {}) {
    QProcess tokenCommand;
    tokenCommand.start(program, {"token", "--data", data});
    if (!tokenCommand.waitForFinished() || tokenCommand.exitCode() != 0) {
        std::fprintf(stderr, "%s token: %s\n", qPrintable(program),
                     tokenCommand.readAllStandardError().right(2000).constData());
        return std::nullopt;
    }
    const QString token = QString::fromLatin1(tokenCommand.readAllStandardOutput().trimmed());
    const QString log = data + QStringLiteral(".log");
    server.setStandardErrorFile(log);
    server.start(program, QStringList{"--data", data, "--listen", "127.0.0.1:0"} + options);
    QByteArray banner;
    while (!banner.contains('\n') && server.waitForReadyRead(10000))
        banner += server.readAllStandardOutput();
    const auto match =
        QRegularExpression(QStringLiteral("listening on (\\S+)")).match(QString::fromUtf8(banner));
    if (!match.hasMatch()) {
        QFile file(log);
        const QByteArray said = file.open(QIODevice::ReadOnly) ? file.readAll().right(2000) : QByteArray();
        std::fprintf(stderr, "%s: %s\n", qPrintable(program), said.constData());
        return std::nullopt;
    }
    return ServiceAddress{QUrl(match.captured(1)), token};
}

class ServiceClient {
public:
    explicit ServiceClient(const ServiceAddress& service)
        : m_origin(service.origin)
        , m_token(service.token) {}

    // Sends a request with the token; the reply is the caller's (wait() ends it).
    QNetworkReply* start(const QByteArray& method, const QString& path, const QByteArray& body = {},
                         const QByteArray& contentType = {}) {
        QNetworkRequest request(QUrl(m_origin.toString() + path));
        request.setRawHeader("authorization", "Bearer " + m_token.toLatin1());
        if (!contentType.isEmpty())
            request.setRawHeader("content-type", contentType);
        return m_nam.sendCustomRequest(request, method, body);
    }

    // Waits for `reply` and deletes it: its HTTP status, and its body in `body` when given.
    static int wait(QNetworkReply* reply, QByteArray* body = nullptr) {
        if (!reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (body)
            *body = reply->readAll();
        reply->deleteLater();
        return status;
    }

    // A new 1920 x 1080 screen recording; its id, or empty when the service refuses.
    QString startRecording() {
        QByteArray body;
        const QByteArray request =
            R"({"mimeType":"video/mp4","surface":"monitor","width":1920,"height":1080})";
        if (wait(start("POST", QStringLiteral("/api/recordings"), request, "application/json"), &body) != 200)
            return {};
        return QJsonDocument::fromJson(body).object().value(u"id").toString();
    }

    QNetworkReply* putPart(const QString& id, int number, const QByteArray& bytes) {
        return start("PUT",
                     QStringLiteral("/api/recordings/%1/parts?part=%2&track=screen").arg(id).arg(number),
                     bytes);
    }

    // Completes the recording of `parts` screen parts, `seconds` long.
    QNetworkReply* complete(const QString& id, int parts, double seconds) {
        const QByteArray body = QJsonDocument(QJsonObject{{"duration", seconds},
                                                          {"partCount", parts},
                                                          {"cameraPartCount", 0},
                                                          {"width", 1920},
                                                          {"height", 1080}})
                                    .toJson(QJsonDocument::Compact);
        return start("POST", QStringLiteral("/api/recordings/%1/complete").arg(id), body, "application/json");
    }

    // The recording's state ("uploading", "processing", "finished", ...), empty when unknown.
    QString state(const QString& id) {
        QByteArray body;
        wait(start("GET", "/api/recordings/" + id), &body);
        return QJsonDocument::fromJson(body).object().value(u"state").toString();
    }

private:
    QUrl m_origin;
    QString m_token;
    QNetworkAccessManager m_nam;
};
