#pragma once

// The recordings in an S3 bucket, shared by any number of instances. Under the prefix, each
// recording is recordings/{id}/: upload.mp4 (the movie's multipart upload: client part N is upload
// part N; after completion the assembled movie), movie.mp4 (the viewers' movie), and its side files
// by their names. What the bucket holds is noted in the database as it is kept (parts with their
// ETags, side files with their sizes), so that any instance can complete, serve and count a
// recording without listing the bucket. Bodies are spooled to the local scratch folder while
// they arrive (hashed on the way, for the signature) and then sent; the viewers' movie is made on
// the scratch folder from a download of the assembled movie and stored as its own object.

#include "store/recording_store.h"
#include "store/s3/client.h"

namespace tamsel::server {

class S3Store : public RecordingStore {
public:
    // `scratch`: a local folder (0700) for bodies on their way and the viewers' movie being made.
    S3Store(s3::Settings settings, Database& database, QString scratch);
    ~S3Store() override;

    s3::Client& client() { return *m_client; }

    QString description() const override;
    void tidy(const QSet<QString>& known, const QSet<QString>& finished, Done<QStringList> done) override;
    QString where(const QString& id) const override;
    void begin(const QString& id, Done<QString> done) override;
    Result<std::unique_ptr<Incoming>> receivePart(const RecordingRow& rec, int number) override;
    Result<std::unique_ptr<Incoming>> receiveSide(const RecordingRow& rec, const SideKind& kind) override;
    Result<QList<std::optional<qint64>>> partSizes(const RecordingRow& rec, int count) override;
    void assemble(const RecordingRow& rec, int count, Done<qint64> done) override;
    void finalMovieSource(const RecordingRow& rec, Done<QString> done) override;
    void keepFinalMovie(const RecordingRow& rec, Done<qint64> done) override;
    void dropParts(const RecordingRow& rec) override;
    void remove(const RecordingRow& rec, Done<void> done) override;
    bool hasSide(const RecordingRow& rec, const SideKind& kind) override;
    bool hasMovie(const RecordingRow& rec) override;
    Result<qint64> bytesUsed(const QList<RecordingRow>& recs) override;
    bool serve(const std::shared_ptr<Exchange>& ex, const RecordingRow& rec,
               const std::optional<SideKind>& kind, const QByteArray& range) override;

    // The keys of a recording (without the prefix).
    static QString uploadKey(const QString& id);
    static QString movieKey(const QString& id);
    static QString sideKey(const QString& id, const SideKind& kind);

private:
    Result<std::unique_ptr<Incoming>> spool(
        std::function<void(const QString& path, qint64 size, const QByteArray& hash, Done<void> done)> keep);
    QString scratchMovie(const QString& id) const;

    Database& m_database;
    QString m_scratch;
    std::unique_ptr<s3::Client> m_client;
};

// The settings of `url` (s3://BUCKET[/PREFIX]): the endpoint given (path-style) or AWS's of the
// region (virtual-hosted); the region given, else AWS_REGION, else us-east-1; the keys from
// `credentialsFile` (an AWS credentials file: aws_access_key_id and aws_secret_access_key in its
// [default] section, or at its top) or else from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
// AWS_SESSION_TOKEN. Fails with a sentence when the keys are missing.
Result<s3::Settings> s3Settings(const QString& url, const QUrl& endpoint, const QString& region,
                                const QString& credentialsFile);

// "s3://BUCKET" or "s3://BUCKET/PREFIX": the bucket and the prefix (ending in '/', or empty).
// Fails with a sentence for anything else.
Result<std::pair<QString, QString>> parseStorageUrl(const QString& url);

} // namespace tamsel::server
