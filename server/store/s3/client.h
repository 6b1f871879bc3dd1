#pragma once

// A small S3 client on Qt Network for the recording store: objects, multipart uploads and
// listings in one bucket under a prefix, every request signed (signer.h), every answer's XML read
// with QXmlStreamReader. Asynchronous: each call ends in its callback on the client's thread.
// Requests go out over a few connection pools at once (Qt keeps six connections to a host per
// manager). Main thread only.

#include "media/error.h"
#include "store/s3/signer.h"

#include <QIODevice>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class QNetworkReply;

namespace tamsel::server::s3 {

struct Settings {
    QString bucket;
    QString prefix;        // "" or ending in '/': every key the store uses starts with it
    QUrl endpoint;         // scheme, host and port; path-style addressing (BUCKET in the path)
    bool pathStyle = true; // false: BUCKET.host (AWS's virtual-hosted style)
    QString region = QStringLiteral("us-east-1");
    Credentials credentials;
};

struct Answer {
    int status = 0;
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> fields;
    QByteArray field(const QByteArray& name) const;
};

struct UploadedPart {
    int number = 0;
    QByteArray etag;
    qint64 bytes = 0;
};

struct PendingUpload {
    QString key;
    QString uploadId;
};

struct ObjectInfo {
    QString key;
    qint64 bytes = 0;
};

class Client : public QObject {
public:
    explicit Client(Settings settings, QObject* parent = nullptr);
    // Requests still out are dropped without their callbacks.
    ~Client() override;

    const Settings& settings() const { return m_settings; }
    // The URL of `key` (with the prefix), and of the bucket.
    QUrl url(const QString& key, const QList<std::pair<QString, QString>>& query = {}) const;

    template <typename T> using Done = std::function<void(Result<T>)>;

    // A request with the body `body` (a device read from its current position, `length` bytes,
    // whose SHA-256 is `bodyHash`; or none). Answers of 300 and more are failures, with S3's code.
    void send(const QByteArray& method, const QUrl& url, Fields fields, std::shared_ptr<QIODevice> body,
              qint64 length, const QByteArray& bodyHash, Done<Answer> done);
    void send(const QByteArray& method, const QUrl& url, Fields fields, const QByteArray& body,
              Done<Answer> done);

    // A GET whose reply the caller reads as it comes (`range` "bytes=a-b" or empty); the reply's
    // buffer holds at most `bufferBytes`, so a slow reader slows the download. The caller owns it.
    QNetworkReply* stream(const QString& key, const QByteArray& range, qint64 bufferBytes);

    void putObject(const QString& key, const QByteArray& contentType, std::shared_ptr<QIODevice> body,
                   qint64 length, const QByteArray& bodyHash, Done<void> done);
    void headObject(const QString& key, Done<std::optional<qint64>> done); // none: no such object
    void deleteObject(const QString& key, Done<void> done);
    void listObjects(const QString& keyPrefix, Done<QList<ObjectInfo>> done);

    void createUpload(const QString& key, const QByteArray& contentType, Done<QString> done);
    void uploadPart(const QString& key, const QString& uploadId, int number, std::shared_ptr<QIODevice> body,
                    qint64 length, const QByteArray& bodyHash, Done<QByteArray> done); // the ETag
    void completeUpload(const QString& key, const QString& uploadId, const QList<UploadedPart>& parts,
                        Done<void> done);
    void abortUpload(const QString& key, const QString& uploadId, Done<void> done);
    void listParts(const QString& key, const QString& uploadId, Done<QList<UploadedPart>> done);
    void listUploads(const QString& keyPrefix, Done<QList<PendingUpload>> done);

    // The signed fields for a request made elsewhere (a reply streamed to a viewer).
    Fields sign(const QByteArray& method, const QUrl& url, const Fields& fields,
                const QByteArray& bodyHash) const;

private:
    QNetworkAccessManager& nextManager();
    void listPartsFrom(const QString& key, const QString& uploadId, int marker,
                       std::shared_ptr<QList<UploadedPart>> found, Done<QList<UploadedPart>> done);
    void listObjectsFrom(const QString& keyPrefix, const QString& token,
                         std::shared_ptr<QList<ObjectInfo>> found, Done<QList<ObjectInfo>> done);
    void listUploadsFrom(const QString& keyPrefix, const QString& keyMarker, const QString& idMarker,
                         std::shared_ptr<QList<PendingUpload>> found, Done<QList<PendingUpload>> done);

    Settings m_settings;
    std::vector<std::unique_ptr<QNetworkAccessManager>> m_managers;
    size_t m_next = 0;
};

// The HTTP status of a failure of the object store (0 when it was not reached).
int statusOf(const Error& error);

// S3's error document (<Error><Code/><Message/></Error>) as a sentence; `status` when it has none.
QString errorText(int status, const QByteArray& body);

} // namespace tamsel::server::s3
