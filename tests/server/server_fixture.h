#pragma once

// Helpers for the tests of tamsel-server: a service started in the test's own process on a free
// loopback port with a throwaway data folder, and a blocking HTTP client over QNetworkAccessManager.
// Everything goes through real HTTP on 127.0.0.1.

#include "service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <csignal>
#include <functional>
#include <memory>

namespace tamsel::server_test {

struct HttpAnswer {
    int status = 0; // 0: no HTTP answer (see error)
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QString errorCode() const { return json().value(u"code").toString(); }
    QByteArray header(const QByteArray& name) const {
        for (const auto& [n, v] : headers) {
            if (n.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        }
        return {};
    }
};

// Sends requests and waits for their answers while the event loop (and so the in-process service)
// keeps running. Cookies and redirects are left to the test.
class HttpClient {
public:
    explicit HttpClient(QUrl origin)
        : m_origin(std::move(origin)) {}

    QNetworkRequest request(const QString& pathAndQuery,
                            const QList<QPair<QByteArray, QByteArray>>& headers = {}) {
        QNetworkRequest req(QUrl(m_origin.toString() + pathAndQuery));
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        for (const auto& [name, value] : headers)
            req.setRawHeader(name, value);
        return req;
    }

    QNetworkReply* start(const QByteArray& method, const QString& pathAndQuery, const QByteArray& body = {},
                         const QList<QPair<QByteArray, QByteArray>>& headers = {}) {
        const auto req = request(pathAndQuery, headers);
        if (method == "HEAD")
            return m_nam.head(req);
        return m_nam.sendCustomRequest(req, method, body);
    }

    static HttpAnswer wait(QNetworkReply* reply, int timeoutMs = 30000) {
        if (!reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
            loop.exec();
        }
        HttpAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.error = reply->error();
        answer.body = reply->readAll();
        answer.headers = reply->rawHeaderPairs();
        if (!reply->isFinished())
            answer.error = QNetworkReply::TimeoutError;
        reply->deleteLater();
        return answer;
    }

    HttpAnswer send(const QByteArray& method, const QString& pathAndQuery, const QByteArray& body = {},
                    const QList<QPair<QByteArray, QByteArray>>& headers = {}) {
        return wait(start(method, pathAndQuery, body, headers));
    }

    QNetworkAccessManager& manager() { return m_nam; }

private:
    QUrl m_origin;
    QNetworkAccessManager m_nam;
};

inline QList<QPair<QByteArray, QByteArray>> bearer(const QString& token) {
    return {{"authorization", "Bearer " + token.toLatin1()}};
}

inline QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    auto* random = QRandomGenerator::global();
    for (auto& b : bytes)
        b = char(random->bounded(256));
    return bytes;
}

inline QByteArray startBody(int width = 1280, int height = 720,
                            const QString& surface = QStringLiteral("monitor")) {
    return QJsonDocument(
               QJsonObject{
                   {"mimeType", "video/mp4"}, {"surface", surface}, {"width", width}, {"height", height}})
        .toJson(QJsonDocument::Compact);
}

inline QByteArray completeBody(int partCount, double duration = 12.5, int width = 1280, int height = 720) {
    return QJsonDocument(QJsonObject{{"duration", duration},
                                     {"partCount", partCount},
                                     {"cameraPartCount", 0},
                                     {"width", width},
                                     {"height", height}})
        .toJson(QJsonDocument::Compact);
}

// The back ends a test runs against. By default SQLite and the data folder; inside the test worlds
// of tests/support/scale (TAMSEL_TEST_BACKEND=scale, PGHOST and the rest set by pg-world.sh) each
// data folder gets a PostgreSQL database of its own, made on first use.
inline bool onScaleBackends() {
    return qEnvironmentVariable("TAMSEL_TEST_BACKEND") == u"scale";
}

// A request to the S3 gateway of the test world, signed by curl: its status and body.
inline std::pair<int, QByteArray> gatewayRequest(const QByteArray& method, const QString& pathAndQuery,
                                                 const QByteArray& body = {}) {
    QStringList arguments{
        "-s", "-X", QString::fromLatin1(method), "-H",
        // curl 7.88 signs the body's hash without sending it; the gateway wants it sent
        "x-amz-content-sha256: " +
            QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()),
        "--aws-sigv4", "aws:amz:" + qEnvironmentVariable("S3_REGION") + ":s3", "--user",
        qEnvironmentVariable("S3_ACCESS_KEY") + u':' + qEnvironmentVariable("S3_SECRET_KEY"), "-w",
        "\n%{http_code}"};
    if (!body.isEmpty())
        arguments << "--data-binary"
                  << "@-";
    arguments << qEnvironmentVariable("S3_ENDPOINT") + pathAndQuery;
    QProcess curl;
    curl.start(QStringLiteral("curl"), arguments);
    curl.write(body);
    curl.closeWriteChannel();
    curl.waitForFinished(30000);
    QByteArray out = curl.readAllStandardOutput();
    const auto cut = out.lastIndexOf('\n');
    return {out.mid(cut + 1).toInt(), out.left(cut)};
}

// The name of the database and bucket of `dataDir` in the test world.
inline QString worldName(const QString& dataDir) {
    return QStringLiteral("t-") +
           QString::fromLatin1(QCryptographicHash::hash(QFileInfo(dataDir).absoluteFilePath().toUtf8(),
                                                        QCryptographicHash::Sha256)
                                   .toHex()
                                   .left(20));
}

// The options that put the service of `dataDir` on the back ends of this run (none by default).
inline QStringList backendArguments(const QString& dataDir) {
    if (!onScaleBackends())
        return {};
    const QString bucket = worldName(dataDir);
    const auto [status, body] = gatewayRequest("PUT", u'/' + bucket);
    if (status != 200 && !body.contains("BucketAlreadyOwnedByYou"))
        qFatal("could not make the bucket %s: %d %s", qPrintable(bucket), status, body.constData());
    QString name = bucket;
    name.replace(u'-', u'_');
    QProcess psql;
    psql.start(QStringLiteral("psql"),
               {"-X", "-q", "-d", "postgres", "-c", QStringLiteral("CREATE DATABASE %1").arg(name)});
    psql.waitForFinished(20000);
    const QByteArray err = psql.readAllStandardError();
    if (psql.exitCode() != 0 && !err.contains("already exists"))
        qFatal("could not make the database %s: %s", qPrintable(name), err.constData());
    return {QStringLiteral("--database"),    QStringLiteral("postgresql:///") + name,
            QStringLiteral("--storage"),     QStringLiteral("s3://") + bucket,
            QStringLiteral("--s3-endpoint"), qEnvironmentVariable("S3_ENDPOINT"),
            QStringLiteral("--s3-region"),   qEnvironmentVariable("S3_REGION")};
}

// The names of the files the store holds for recording `id` of `dataDir`: the data folder's, or
// the bucket's objects of it; with "(upload)" for each multipart upload left unfinished.
inline QStringList storedFiles(const QString& dataDir, const QString& id) {
    if (!onScaleBackends())
        return QDir(dataDir + QStringLiteral("/recordings/") + id).entryList(QDir::Files | QDir::Hidden);
    QStringList names;
    const QString bucket = worldName(dataDir);
    const QString prefix = QStringLiteral("recordings/%1/").arg(id);
    const QString query = QStringLiteral("recordings%2F") + id + QStringLiteral("%2F");
    const QRegularExpression key(QStringLiteral("<Key>([^<]*)</Key>"));
    for (auto it = key.globalMatch(QString::fromUtf8(
             gatewayRequest("GET", u'/' + bucket + QStringLiteral("?list-type=2&prefix=") + query).second));
         it.hasNext();)
        names.append(it.next().captured(1).mid(prefix.size()));
    const auto uploads =
        gatewayRequest("GET", u'/' + bucket + QStringLiteral("?uploads=&prefix=") + query).second;
    for (qsizetype at = uploads.indexOf("<UploadId>"); at >= 0; at = uploads.indexOf("<UploadId>", at + 1))
        names.append(QStringLiteral("(upload)"));
    names.sort();
    return names;
}

// The arguments with the back-end options for the data folder they name (--data DIR) added.
inline QStringList withBackends(QStringList arguments) {
    const auto data = arguments.indexOf(QStringLiteral("--data"));
    if (data >= 0 && data + 1 < arguments.size() && !arguments.contains(QStringLiteral("--database"))) {
        QStringList extra = backendArguments(arguments[data + 1]);
        // token and account add touch the database alone
        if (!arguments.isEmpty() && (arguments.first() == u"token" || arguments.first() == u"account"))
            extra = extra.mid(0, 2);
        arguments += extra;
    }
    return arguments;
}

// Puts `options` on the back ends of this run.
inline void useBackends(server::ServerOptions& options) {
    const QStringList extra = backendArguments(options.dataDir);
    if (const auto at = extra.indexOf(QStringLiteral("--database")); at >= 0)
        options.database = extra[at + 1];
    if (const auto at = extra.indexOf(QStringLiteral("--storage")); at >= 0) {
        options.storage.url = extra[at + 1];
        options.storage.endpoint = QUrl(extra[at + 3]);
        options.storage.region = extra[at + 5];
    }
}

// The tamsel-server program beside the tests.
inline QString program() {
    const QString bin = qEnvironmentVariable("TAMSEL_SERVER_BIN");
    return bin.isEmpty() ? qEnvironmentVariable("TAMSEL_BINARY_DIR") + QStringLiteral("/server/tamsel-server")
                         : bin;
}

// A tamsel-server process; killed (SIGKILL) when it goes out of scope.
class ServerProcess {
public:
    // `keepLog`: keep the access log for standardError(); else it is dropped as it comes (a log
    // that nobody reads fills its pipe and stalls the server).
    explicit ServerProcess(const QStringList& arguments, bool keepLog = true) {
        if (!keepLog)
            m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.setProgram(program());
        m_process.setArguments(withBackends(arguments));
        m_process.start();
    }
    ~ServerProcess() { kill(); }

    // Waits for the "listening" line; false when the program ended or said nothing in time.
    bool waitUntilListening() {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            m_out += m_process.readAllStandardOutput();
            const auto match = QRegularExpression(QStringLiteral("listening on (\\S+) \\(.*:(\\d+)\\)\\n"))
                                   .match(QString::fromUtf8(m_out));
            if (match.hasMatch()) {
                m_public = QUrl(match.captured(1));
                m_local = QUrl(QStringLiteral("http://127.0.0.1:") + match.captured(2));
                return true;
            }
        }
        return false;
    }

    void kill() {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(5000);
        }
    }

    QUrl local() const { return m_local; }
    qint64 pid() const { return m_process.processId(); }
    QUrl publicOrigin() const { return m_public; }
    QByteArray standardError() {
        m_err += m_process.readAllStandardError();
        return m_err;
    }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
    QUrl m_local;
    QUrl m_public;
};

// A service in this process, listening on a free loopback port, with its own data folder.
class ServiceFixture {
public:
    // `tune` changes the options before the start.
    explicit ServiceFixture(bool testHooks = false, QString dataDir = {},
                            const std::function<void(server::ServerOptions&)>& tune = {}) {
        static const bool tuned = (server::keepUploadBuffersInHeap(), true); // as tamsel-server does
        Q_UNUSED(tuned);
        server::ServerOptions options;
        options.port = 0;
        options.dataDir = dataDir.isEmpty() ? m_dir.filePath(QStringLiteral("data")) : dataDir;
        options.testHooks = testHooks;
        options.accessLog = qEnvironmentVariableIsSet("TAMSEL_SERVER_LOG");
        if (tune)
            tune(options);
        useBackends(options);
        m_options = options;
        restart();
    }

    // Stops the service and starts it again on the same data folder (and a new port).
    void restart() {
        m_client.reset();
        m_service.reset();
        auto started = server::Service::start(m_options);
        if (!started)
            qFatal("tamsel-server did not start: %s", qPrintable(started.error().description()));
        m_service = std::move(*started);
        m_client = std::make_unique<HttpClient>(m_service->origin());
    }

    server::Service& service() { return *m_service; }

    // What the bucket's gateway answers to completing the multipart upload of recording `id`
    // with the parts the database knows, asked straight of the gateway (the service's part in a
    // completion done behind its back: an instance that died right after).
    std::pair<int, QByteArray> completeUploadInBucket(const QString& id) {
        auto& database = m_service->database();
        const auto rec = database.recording(id);
        const auto parts = database.parts(id);
        if (!rec || !*rec || !parts)
            return {0, "no such recording"};
        QByteArray xml = "<CompleteMultipartUpload>";
        for (const auto& part : *parts)
            xml += "<Part><PartNumber>" + QByteArray::number(part.number) + "</PartNumber><ETag>" +
                   part.etag + "</ETag></Part>";
        xml += "</CompleteMultipartUpload>";
        return gatewayRequest("POST",
                              QStringLiteral("/%1/recordings/%2/upload.mp4?uploadId=%3")
                                  .arg(worldName(dataDir()), id,
                                       QString::fromLatin1(QUrl::toPercentEncoding((*rec)->uploadId))),
                              xml);
    }
    HttpClient& http() { return *m_client; }
    QString dataDir() const { return m_options.dataDir; }
    QUrl origin() const { return m_service->origin(); }

    // A new account's bearer token.
    QString newToken(const QString& workspace = QStringLiteral("Tests")) {
        auto token = server::issueToken(m_service->database(), m_options.tokenPrefix, workspace);
        if (!token)
            qFatal("no token: %s", qPrintable(token.error().description()));
        return *token;
    }

    // Starts a recording for `token` and returns its id (empty on failure).
    QString startRecording(const QString& token) {
        const auto answer = m_client->send(
            "POST", QStringLiteral("/api/recordings"), startBody(),
            bearer(token) + QList<QPair<QByteArray, QByteArray>>{{"content-type", "application/json"}});
        return answer.status == 200 ? answer.json().value(u"id").toString() : QString();
    }

    HttpAnswer putPart(const QString& token, const QString& id, int number, const QByteArray& bytes) {
        return m_client->send("PUT",
                              QStringLiteral("/api/recordings/%1/parts?part=%2&partAttempt=0.%3&track=screen")
                                  .arg(id)
                                  .arg(number)
                                  .arg(QUuid::createUuid().toString(QUuid::WithoutBraces)),
                              bytes, bearer(token));
    }

private:
    QTemporaryDir m_dir;
    server::ServerOptions m_options;
    std::unique_ptr<server::Service> m_service;
    std::unique_ptr<HttpClient> m_client;
};

} // namespace tamsel::server_test
