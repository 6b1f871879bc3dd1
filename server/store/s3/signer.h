#pragma once

// AWS Signature Version 4 for S3 requests: the Authorization header of a request, and presigned
// URLs. Pure functions of their inputs (the time included), so that they can be checked against
// other signers for the same request.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <utility>

namespace tamsel::server::s3 {

struct Credentials {
    QString accessKey;
    QString secretKey;
    QString sessionToken; // empty unless temporary credentials
};

using Fields = QList<std::pair<QByteArray, QByteArray>>;

// The payload hash of a request whose body is not hashed (only for presigned URLs here).
inline constexpr char unsignedPayload[] = "UNSIGNED-PAYLOAD";

// The SHA-256 of `bytes` as lower-case hex: the x-amz-content-sha256 of a body.
QByteArray payloadHash(QByteArrayView bytes);

// The fields to add to a request for `url` by `method` with `fields` (every one is signed, with
// Host) and a body whose SHA-256 is `bodyHash`: x-amz-date, x-amz-content-sha256, the session
// token when there is one, and Authorization.
Fields signedFields(const QByteArray& method, const QUrl& url, const Fields& fields,
                    const QByteArray& bodyHash, const Credentials& credentials, const QString& region,
                    const QDateTime& now);

// The Authorization value for a request whose signed fields are exactly `fields` (with Host; the
// x-amz-date among them) and whose body hashes to `bodyHash`.
QByteArray authorization(const QByteArray& method, const QUrl& url, const Fields& fields,
                         const QByteArray& bodyHash, const Credentials& credentials, const QString& region,
                         const QDateTime& now);

// `url` with the query of a presigned `method` request valid for `seconds` from `now`.
QUrl presigned(const QByteArray& method, const QUrl& url, const Credentials& credentials,
               const QString& region, const QDateTime& now, int seconds);

// The pieces, for tests and messages: the canonical request and the string to sign.
QByteArray canonicalRequest(const QByteArray& method, const QUrl& url, const Fields& fields,
                            const QByteArray& bodyHash);

// S3's encoding of a path segment or query item: everything but A-Z a-z 0-9 - _ . ~ percent-encoded.
QByteArray uriEncode(QByteArrayView text, bool keepSlash);

} // namespace tamsel::server::s3
