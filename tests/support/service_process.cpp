/*
 * Runs the service as a child process and talks to it over blocking HTTP. start() reads the
 * service's first output line to learn its origin, and the request helpers resolve their paths
 * against that origin, so they need a successful start() first. The data folder belongs to the
 * object and not to the process, which lets kill() followed by start() act as a restart with the
 * same data.
 */
#include "service_process.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

namespace tamsel::test {

QJsonObject HttpAnswer::json() const {
    // A body that is not JSON, or whose top level is an array, gives an empty object.
    return QJsonDocument::fromJson(body).object();
}

HttpAnswer httpRequest(const QByteArray& method, const QUrl& url, const QByteArray& body,
                       const QList<QPair<QByteArray, QByteArray>>& headers) {
    QNetworkAccessManager session;
    QNetworkRequest request(url);
    // A stalled transfer is aborted, which also emits finished(), so the loop below cannot wait
    // forever on a silent server.
    request.setTransferTimeout(60'000);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    if (!body.isEmpty() && !request.hasRawHeader("content-type"))
        request.setRawHeader("content-type", "application/json");
    QNetworkReply* reply = body.isEmpty() ? session.sendCustomRequest(request, method)
                                          : session.sendCustomRequest(request, method, body);
    // The local loop keeps the calling thread's events running, so timers and sockets living there
    // go on working during the request.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    HttpAnswer answer;
    // Without an HTTP answer the attribute is an invalid variant, which toInt() turns into 0.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    delete reply;
    return answer;
}

ServiceProcess::ServiceProcess() = default;

ServiceProcess::~ServiceProcess() {
    kill();
}

QString ServiceProcess::executable() {
    return qEnvironmentVariable("TAMSEL_SERVER_BIN");
}

bool ServiceProcess::start(quint16 port, const QStringList& extra) {
    // A service still running from an earlier start is ended first, so that two never share the
    // data folder.
    kill();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    // The access log goes to our stderr, where a failing test shows it.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(executable(), QStringList{"--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--data",
                                               m_data.path(), "--test-hooks"} +
                                       extra);
    if (!m_process->waitForStarted(10'000))
        return false;
    // The service says where it listens on its first line.
    static const QRegularExpression listening("listening on (\\S+)");
    QByteArray out;
    // One deadline covers all the chunks of the line. waitForReadyRead() also fails when the
    // process exits, which ends the wait early.
    QDeadlineTimer deadline(20'000);
    while (!deadline.hasExpired() && !out.contains('\n')) {
        if (!m_process->waitForReadyRead(int(deadline.remainingTime())))
            break;
        out += m_process->readAllStandardOutput();
    }
    const auto match = listening.match(QString::fromUtf8(out));
    if (!match.hasMatch()) {
        qWarning("tamsel-server did not start: %s", out.constData());
        return false;
    }
    m_origin = QUrl(match.captured(1));
    return true;
}

void ServiceProcess::kill() {
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // Waiting for the exit frees the port and the data folder before a following start().
        m_process->waitForFinished(10'000);
    }
    m_process.reset();
}

bool ServiceProcess::running() const {
    return m_process && m_process->state() == QProcess::Running;
}

// Runs the executable a second time on the same data folder, so the service itself need not be
// running. Empty on a timeout or a non-zero exit code.
QString ServiceProcess::newToken(const QString& workspace) {
    QProcess process;
    process.start(executable(), {"token", "--data", m_data.path(), "--workspace", workspace});
    if (!process.waitForFinished(20'000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool ServiceProcess::fault(const QJsonValue& faults) {
    // A value that is neither an array nor an object is sent as {}.
    const QByteArray body = faults.isArray()
                                ? QJsonDocument(faults.toArray()).toJson(QJsonDocument::Compact)
                                : QJsonDocument(faults.toObject()).toJson(QJsonDocument::Compact);
    return httpRequest("POST", m_origin.resolved(QUrl("/_test/faults")), body).status == 200;
}

QJsonArray ServiceProcess::requests() {
    // A failed request also gives an empty array, just like an empty log.
    return httpRequest("GET", m_origin.resolved(QUrl("/_test/requests"))).json().value("requests").toArray();
}

void ServiceProcess::clearRequests() {
    httpRequest("DELETE", m_origin.resolved(QUrl("/_test/requests")));
}

QStringList ServiceProcess::requestLines() {
    QStringList lines;
    for (const QJsonValue& v : requests()) {
        const QJsonObject r = v.toObject();
        QString line = r["method"].toString() + ' ' + r["path"].toString();
        // The question mark appears only with a query: "GET /a" without one, "GET /a?x=1" with
        // x=1.
        if (!r["query"].toString().isEmpty())
            line += '?' + r["query"].toString();
        lines << line;
    }
    return lines;
}

HttpAnswer ServiceProcess::recording(const QString& id, const QString& token) {
    return httpRequest("GET", m_origin.resolved(QUrl("/api/recordings/" + id)), {},
                       {{"authorization", "Bearer " + token.toUtf8()}});
}

HttpAnswer ServiceProcess::movie(const QString& id) {
    // Sent without a token, unlike recording().
    return httpRequest("GET", m_origin.resolved(QUrl("/r/" + id + "/video.mp4")));
}

} // namespace tamsel::test
