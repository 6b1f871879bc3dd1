#include "service/api.h"

#include "service/json.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace tamsel {

namespace {

// TAMSEL_CA_FILE: PEM certificates of further authorities to trust beside the system's store, for
// a service whose certificate comes from a private authority (Qt reads the system's store, not
// OpenSSL's SSL_CERT_FILE). Added to the process's default TLS configuration once, before the
// first session exists. A file that cannot be used is said once on stderr: otherwise the only sign
// would be a certificate error from the service.
void trustExtraAuthorities() {
    const QString file = qEnvironmentVariable("TAMSEL_CA_FILE");
    if (file.isEmpty())
        return;
    const auto authorities =
        QSslCertificate::fromPath(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (authorities.isEmpty()) {
        std::fprintf(stderr, "tamsel: TAMSEL_CA_FILE %s holds no PEM certificate that can be read\n",
                     qPrintable(file));
        return;
    }
    // Adding to the list ends Qt's loading of the system's store when a handshake needs it: the
    // system's authorities join explicitly.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + authorities);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace

Result<StartedRecording> StartedRecording::fromJSON(const QByteArray& bytes) {
    QJsonParseError parseError{};
    const auto doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(Error::json(
            QStringLiteral("The server's answer could not be read: %1.").arg(parseError.errorString())));
    if (!doc.isObject())
        return fail(Error::json(QStringLiteral("The server's answer could not be read: not an object.")));
    const QJsonObject o = doc.object();
    const auto missing = [](const char* key) {
        return fail(Error::json(QStringLiteral("The server's answer could not be read: \"%1\" is missing.")
                                    .arg(QLatin1String(key))));
    };
    const auto wrongType = [](const char* key) {
        return fail(
            Error::json(QStringLiteral("The server's answer could not be read: \"%1\" has the wrong type.")
                            .arg(QLatin1String(key))));
    };
    StartedRecording started;
    for (const char* key : {"id", "url"}) {
        const auto v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return missing(key);
        if (!v.isString())
            return wrongType(key);
        (key[0] == 'i' ? started.id : started.url) = v.toString();
    }
    if (const auto v = o.value(QLatin1String("capSeconds")); !v.isUndefined() && !v.isNull()) {
        if (!v.isDouble())
            return wrongType("capSeconds");
        started.capSeconds = v.toDouble();
    }
    if (const auto v = o.value(QLatin1String("enforce")); !v.isUndefined() && !v.isNull()) {
        if (!v.isBool())
            return wrongType("enforce");
        started.enforce = v.toBool();
    }
    return started;
}

namespace {

// A request body that never rewinds. Qt's HTTP layer sends a request again, on a new connection,
// when the connection closed before any answer came, though the service may well have acted on
// the first copy (a second recording started, a part stored twice); an empty body is resent the
// same way. The layer rewinds the body before it resends, and only then: this one refuses, so the
// call fails with the network error instead and the caller decides whether to try again. Every
// request carries one, empty when it has no content. Qt streams such a body (no copy of its own).
class OnceBody : public QIODevice {
public:
    explicit OnceBody(QByteArray bytes)
        : m_bytes(std::move(bytes)) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_bytes.size(); }
    bool seek(qint64) override { return false; }
    bool reset() override { return false; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min(maxSize, m_bytes.size() - m_offset);
        std::memcpy(data, m_bytes.constData() + m_offset, size_t(n));
        m_offset += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_offset = 0;
};

// A body that never rewinds either (see OnceBody), read from a stretch of a file as the request
// goes out: a part of the movie costs the program a few KiB, not its 5 MiB. Its own duplicate of
// the descriptor, so that it may outlive the caller's.
class FileBody : public QIODevice {
public:
    explicit FileBody(const FileRange& range)
        : m_fd(::fcntl(range.fd, F_DUPFD_CLOEXEC, 0))
        , m_start(range.start)
        , m_at(range.start)
        , m_end(std::max(range.start, range.end)) {
        // The kernel reads ahead meanwhile, so the reads below seldom wait for the disk.
        if (m_fd >= 0)
            (void)::posix_fadvise(m_fd, m_at, m_end - m_at, POSIX_FADV_WILLNEED);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    ~FileBody() override {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_end - m_start; }
    bool seek(qint64) override { return false; }
    bool reset() override { return false; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 wanted = std::min(maxSize, m_end - m_at);
        if (wanted <= 0)
            return 0;
        for (;;) {
            const ssize_t n = m_fd < 0 ? -1 : ::pread(m_fd, data, size_t(wanted), off_t(m_at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) { // an error, or the file ends before the range: the request fails
                setErrorString(n < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                     : QStringLiteral("The file ended early."));
                return -1;
            }
            m_at += n;
            return n;
        }
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    int m_fd;
    qint64 m_start;
    qint64 m_at;  // the file offset of the next byte to send
    qint64 m_end; // the file offset after the last
};

} // namespace

TamselAPI::TamselAPI(Account account, QNetworkAccessManager* session)
    : m_account(std::move(account))
    , m_session(session) {}

QNetworkAccessManager* TamselAPI::sharedSession() {
    static std::once_flag authorities;
    std::call_once(authorities, trustExtraAuthorities);
    thread_local QPointer<QNetworkAccessManager> session;
    if (!session) {
        session = new QNetworkAccessManager;
        auto* app = QCoreApplication::instance();
        if (app && app->thread() == QThread::currentThread())
            session->setParent(app);
        else
            QObject::connect(QThread::currentThread(), &QThread::finished, session.data(),
                             &QObject::deleteLater);
    }
    return session;
}

QUrl TamselAPI::requestURL(const QUrl& server, const QString& path, const std::map<QString, QString>& query) {
    QUrl url = server;
    url.setPath(path, QUrl::DecodedMode);
    if (!query.empty()) {
        // std::map keeps the names in ascending byte order for these ASCII names.
        QByteArrayList items;
        for (const auto& [name, value] : query)
            items << QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
        url.setQuery(QString::fromLatin1(items.join('&')), QUrl::StrictMode);
    }
    return url;
}

APIError TamselAPI::errorFor(int status, const QByteArray& body) {
    APIError error{status, std::nullopt,
                   status == 401 ? QStringLiteral("Sign in again.")
                                 : QStringLiteral("The server answered %1.").arg(status)};
    if (const auto o = json::object(body)) {
        error.code = json::string(*o, QLatin1StringView("code"));
        if (auto message = json::string(*o, QLatin1StringView("error")))
            error.message = *message;
    }
    return error;
}

QCoro::Task<Result<QByteArray>> TamselAPI::send(QString method, QString path,
                                                std::map<QString, QString> query,
                                                std::optional<QByteArray> contentType,
                                                std::optional<QByteArray> body,
                                                std::function<void(qint64 sent)> onSent) const {
    auto sending = sendBody(std::move(method), std::move(path), std::move(query), std::move(contentType),
                            new OnceBody(body ? std::move(*body) : QByteArray()), std::move(onSent));
    co_return co_await sending;
}

QCoro::Task<Result<QByteArray>> TamselAPI::sendBody(QString method, QString path,
                                                    std::map<QString, QString> query,
                                                    std::optional<QByteArray> contentType, QIODevice* device,
                                                    std::function<void(qint64 sent)> onSent) const {
    QNetworkRequest request(requestURL(m_account.server, path, query));
    request.setTransferTimeout(idleTimeoutMs);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The bearer token must never follow a redirect to another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setRawHeader("authorization", "Bearer " + m_account.token.toUtf8());
    if (contentType)
        request.setRawHeader("content-type", *contentType);

    const QByteArray verb = method.toLatin1();
    QNetworkReply* reply = m_session->sendCustomRequest(request, verb, device);
    device->setParent(reply);
    QMetaObject::Connection sending;
    if (onSent)
        sending = QObject::connect(reply, &QNetworkReply::uploadProgress,
                                   [onSent](qint64 sent, qint64) { onSent(sent); });
    co_await reply;
    QObject::disconnect(sending);
    reply->deleteLater();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray answer = reply->readAll();
    if (!statusAttribute.isValid()) {
        if (reply->error() != QNetworkReply::NoError)
            co_return fail(Error::network(reply->error(), reply->errorString()));
        co_return fail(errorFor(0, answer));
    }
    const int status = statusAttribute.toInt();
    if (status >= 200 && status <= 299) {
        // Qt reports no error for a 2xx status of its own accord: any error here is the transport
        // failing after the status line (a body cut short), and the answer is incomplete.
        if (reply->error() != QNetworkReply::NoError)
            co_return fail(Error::network(reply->error(), reply->errorString()));
        co_return answer;
    }
    co_return fail(errorFor(status, answer));
}

// g++ 12 mishandles temporaries inside a co_await expression (it may destroy them twice), so
// every coroutine here and in the kit first names the task it awaits: `auto t = f(...); co_await t;`.
static QString recordingPath(const QString& id, const char* tail = "") {
    return QStringLiteral("/api/recordings/") + id + QLatin1String(tail);
}

QCoro::Task<Result<StartedRecording>> TamselAPI::start(QString surface, int width, int height) const {
    const QJsonObject body{
        {"mimeType", "video/mp4"}, {"surface", surface}, {"width", width}, {"height", height}};
    const QString path = QStringLiteral("/api/recordings");
    auto sending = send(u"POST"_qs, path, {}, QByteArray("application/json"), json::compact(body));
    auto answer = co_await sending;
    if (!answer)
        co_return fail(answer.error());
    co_return StartedRecording::fromJSON(*answer);
}

static Result<void> ignoringBody(Result<QByteArray>&& answer) {
    if (!answer)
        return fail(std::move(answer.error()));
    return {};
}

QCoro::Task<Result<void>> TamselAPI::putPart(QString id, qint64 number, FileRange part,
                                             std::function<void(qint64 sent)> onSent) const {
    std::map<QString, QString> query{
        {u"part"_qs, QString::number(number)},
        {u"partAttempt"_qs, u"0."_qs + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower()},
        {u"track"_qs, u"screen"_qs}};
    const QString path = recordingPath(id, "/parts");
    auto sending =
        sendBody(u"PUT"_qs, path, std::move(query), std::nullopt, new FileBody(part), std::move(onSent));
    auto answer = co_await sending;
    co_return ignoringBody(std::move(answer));
}

QCoro::Task<Result<void>> TamselAPI::putSidecar(QString id, QString kind, QString type,
                                                QByteArray data) const {
    std::map<QString, QString> query{{u"kind"_qs, kind}};
    const QString path = recordingPath(id, "/sidecar");
    auto sending = send(u"PUT"_qs, path, std::move(query), type.toUtf8(), std::move(data));
    auto answer = co_await sending;
    co_return ignoringBody(std::move(answer));
}

QCoro::Task<Result<void>> TamselAPI::complete(QString id, double duration, qint64 partCount, int width,
                                              int height) const {
    const QJsonObject body{{"duration", duration},
                           {"partCount", partCount},
                           {"cameraPartCount", 0},
                           {"width", width},
                           {"height", height}};
    const QString path = recordingPath(id, "/complete");
    auto sending = send(u"POST"_qs, path, {}, QByteArray("application/json"), json::compact(body));
    auto answer = co_await sending;
    co_return ignoringBody(std::move(answer));
}

QCoro::Task<Result<void>> TamselAPI::discard(QString id) const {
    std::map<QString, QString> query{{u"forever"_qs, u"1"_qs}};
    const QString path = recordingPath(id);
    auto sending = send(u"DELETE"_qs, path, std::move(query), std::nullopt, std::nullopt);
    auto answer = co_await sending;
    co_return ignoringBody(std::move(answer));
}

} // namespace tamsel
