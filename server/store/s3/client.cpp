/*
 * Turns calls about objects, multipart uploads and listings into signed HTTP requests to one
 * bucket, and the answers into results. Most calls build an address with url() and go through
 * send(), which signs, takes the managers in turn and separates answers from failures; the call's
 * own callback then reads the fields or XML it needs. stream() is the exception and hands out the
 * raw reply. Listings that come in pages gather into one shared list, and the caller's callback is
 * passed from page to page until the last one runs it. Failures carry the HTTP status, which lets
 * callers treat a 404 apart.
 */
#include "store/s3/client.h"

#include <QBuffer>
#include <QDateTime>
#include <QHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <QXmlStreamReader>

namespace tamsel::server::s3 {

namespace {

constexpr int managerCount = 4;           // Qt keeps six connections to one host per manager
constexpr int transferTimeoutMs = 60'000; // a request that moves no byte for this long fails

// An S3 answer's XML: the root's name, the text of its direct children, and the text of the
// children of each `record` element (Part, Contents, Upload) in order.
struct Xml {
    QString root;
    QHash<QString, QString> top;
    QList<QHash<QString, QString>> records;
    bool ok = false;
};

// Counts the depth by hand: the root is 1, its children 2, a record's children 3. With `record`
// "Contents", a Contents element at depth 2 opens a new entry in `records`, and the Key inside it,
// at depth 3, is stored in that entry.
Xml readXml(const QByteArray& body, QStringView record = {}) {
    Xml out;
    QXmlStreamReader xml(body);
    int depth = 0;
    bool inRecord = false;
    QString name;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 1)
                out.root = xml.name().toString();
            else if (depth == 2 && !record.isEmpty() && xml.name() == record) {
                // Stays set until the record's own end, so that the children at depth 3 go to the
                // entry appended next.
                inRecord = true;
                out.records.append(QHash<QString, QString>());
            } else if (depth == 2 || (depth == 3 && inRecord)) {
                name = xml.name().toString();
                // Without SkipChildElements a nested element, such as an Owner with an ID inside,
                // would be a parse error and end the loop early. After the decrement below,
                // `depth` is the parent's: 1 stores in `top`, 2 in the current record.
                const QString text = xml.readElementText(QXmlStreamReader::SkipChildElements);
                --depth; // readElementText consumed the end
                (depth == 1 ? out.top[name] : out.records.last()[name]) = text;
            }
            break;
        case QXmlStreamReader::EndElement:
            // The ends of text elements were consumed above, so an end at depth 2 closes a record.
            if (depth == 2)
                inRecord = false;
            --depth;
            break;
        default:
            break;
        }
    }
    // atEnd() is also true after a parse error, so a malformed or empty body leaves the loop and
    // shows here; what was read before the error stays in `out`.
    out.ok = !xml.hasError() && !out.root.isEmpty();
    return out;
}

// The object store's failures are network errors whose code is the HTTP status (0: none).
Error s3Error(const QString& sentence, int status = 0) {
    return Error::network(status, sentence);
}

} // namespace

// Reads back the code s3Error() stored. An error that is no network error gives 0 too.
int statusOf(const Error& error) {
    return error.isNetwork() ? error.system()->code : 0;
}

// With status 403, Code "AccessDenied" and Message "No" the text ends in "403 AccessDenied (No)".
// The answer to a HEAD has no body, so there the status is all it tells.
QString errorText(int status, const QByteArray& body) {
    const Xml xml = readXml(body);
    const QString code = xml.top.value(QStringLiteral("Code"));
    if (code.isEmpty())
        return QStringLiteral("the object store answered %1").arg(status);
    // Code and message are filled in by one arg() call below, so a "%3" within the code is not
    // taken for a placeholder. The message is cut at 200 characters.
    const QString message = xml.top.value(QStringLiteral("Message"));
    return QStringLiteral("the object store answered %1 %2%3")
        .arg(status)
        .arg(code, message.isEmpty() ? QString() : QStringLiteral(" (") + message.left(200) + u')');
}

// Header names are compared without case, and the first match wins. A missing field and an empty
// one both come back empty.
QByteArray Answer::field(const QByteArray& name) const {
    for (const auto& [n, v] : fields) {
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    }
    return {};
}

Client::Client(Settings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings)) {
    for (int i = 0; i < managerCount; ++i) {
        m_managers.push_back(std::make_unique<QNetworkAccessManager>());
        // The signature covers host and path, so a request sent on to another address would no
        // longer match it. A redirect comes back as a plain 3xx answer, which send() reports as a
        // failure.
        m_managers.back()->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        m_managers.back()->setAutoDeleteReplies(false);
    }
}

// The managers are members and go before the QObject base, so connections to this client would
// still be live while the replies are destroyed. The replies are children of their manager, which
// is how they are found here, those handed out by stream() included.
Client::~Client() {
    // Nothing answers into a store that is going away: the replies' callbacks are cut first.
    for (const auto& manager : m_managers) {
        for (auto* reply : manager->findChildren<QNetworkReply*>())
            reply->disconnect(); // also what was connected to the reply itself
    }
}

// Round robin, 0, 1, 2, 3, 0 and so on: four managers with six connections each allow 24 requests
// at once.
QNetworkAccessManager& Client::nextManager() {
    auto& manager = *m_managers[m_next];
    m_next = (m_next + 1) % m_managers.size();
    return manager;
}

// A null key means the bucket itself; an empty but non-null key still gets the prefix. With bucket
// "b", prefix "p/" and key "x" the path is "/b/p/x" in path style, or "/p/x" on the host "b." plus
// the endpoint's host.
QUrl Client::url(const QString& key, const QList<std::pair<QString, QString>>& query) const {
    QUrl url = m_settings.endpoint;
    const QString path = key.isNull() ? QString() : m_settings.prefix + key;
    if (m_settings.pathStyle) {
        url.setPath(u'/' + m_settings.bucket + (key.isNull() ? QString() : u'/' + path));
    } else {
        url.setHost(m_settings.bucket + u'.' + url.host());
        url.setPath(u'/' + path);
    }
    if (!query.isEmpty()) {
        // Names and values are encoded before QUrlQuery sees them: it would leave a "+" bare and
        // read "%41" as "A". A token "a+b=" goes out as "a%2Bb%3D", which the signer decodes and
        // encodes to the same bytes.
        QUrlQuery q;
        for (const auto& [name, value] : query)
            q.addQueryItem(QString::fromLatin1(uriEncode(name.toUtf8(), false)),
                           QString::fromLatin1(uriEncode(value.toUtf8(), false)));
        url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return url;
}

// The time of signing is part of the signature, so sign just before sending; S3 turns down
// requests whose time is too far from its own clock.
Fields Client::sign(const QByteArray& method, const QUrl& url, const Fields& fields,
                    const QByteArray& bodyHash) const {
    return signedFields(method, url, fields, bodyHash, m_settings.credentials, m_settings.region,
                        QDateTime::currentDateTimeUtc());
}

// For bodies already in memory. The device exists even for an empty body, so a GET or DELETE sent
// this way carries a Content-Length of 0.
void Client::send(const QByteArray& method, const QUrl& url, Fields fields, const QByteArray& body,
                  Done<Answer> done) {
    auto device = std::make_shared<QBuffer>();
    // QBuffer takes new data only while closed, so this comes before open().
    device->setData(body);
    device->open(QIODevice::ReadOnly);
    send(method, url, std::move(fields), device, body.size(), payloadHash(body), std::move(done));
}

// `length` and `bodyHash` must describe exactly what the device still has to give, since both go
// into the signed request. With a null `body` the length sent is 0, whatever `length` says.
void Client::send(const QByteArray& method, const QUrl& url, Fields fields, std::shared_ptr<QIODevice> body,
                  qint64 length, const QByteArray& bodyHash, Done<Answer> done) {
    QNetworkRequest request(url);
    if (body || method == "PUT" || method == "POST")
        fields.append({"Content-Length", QByteArray::number(body ? length : 0)});
    // sign() returns just the fields it adds, so both lists are set. Content-Length was appended
    // before and is therefore signed; a field appended after this point would not be.
    for (const auto& [name, value] : fields + sign(method, url, fields, bodyHash))
        request.setRawHeader(name, value);
    // Over HTTP/2 Qt would put a manager's requests to one host on a single connection instead of
    // six.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply* reply = nextManager().sendCustomRequest(request, method, body.get());
    // Qt gets a bare pointer to the body and does not own it; the copy of `body` captured here
    // keeps the device alive until the reply is finished. With `this` as context the callback
    // cannot run once the client is gone.
    connect(reply, &QNetworkReply::finished, this, [reply, body, done = std::move(done)] {
        // The managers do not delete replies, and this runs inside the reply's own signal, so the
        // deletion has to wait for the event loop.
        reply->deleteLater();
        Answer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.fields = reply->rawHeaderPairs();
        // Without an HTTP answer the attribute is unset and toInt() gives 0, as after a refused
        // connection.
        if (answer.status == 0) {
            done(fail(s3Error(
                QStringLiteral("The object store could not be reached: %1").arg(reply->errorString()))));
            return;
        }
        // CompleteMultipartUpload may answer 200 with an error document.
        if (answer.status >= 300 ||
            (answer.body.startsWith("<?xml") && readXml(answer.body).root == u"Error")) {
            // The status goes into the error for statusOf(). An error document sent with 200
            // leaves a failure with code 200, which the tests for 404 do not match.
            done(fail(s3Error(errorText(answer.status, answer.body), answer.status)));
            return;
        }
        done(std::move(answer));
    });
}

// The caller has to check the status itself: a 404 arrives here as an ordinary reply whose body is
// the error document. The range is signed with the rest. The reply remains a child of its manager,
// so it must not be used after the client is destroyed.
QNetworkReply* Client::stream(const QString& key, const QByteArray& range, qint64 bufferBytes) {
    const QUrl target = url(key);
    QNetworkRequest request(target);
    Fields fields;
    if (!range.isEmpty())
        fields.append({"Range", range});
    for (const auto& [name, value] : fields + sign("GET", target, fields, payloadHash({})))
        request.setRawHeader(name, value);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply* reply = nextManager().get(request);
    reply->setReadBufferSize(bufferBytes);
    return reply;
}

void Client::putObject(const QString& key, const QByteArray& contentType, std::shared_ptr<QIODevice> body,
                       qint64 length, const QByteArray& bodyHash, Done<void> done) {
    send("PUT", url(key), {{"Content-Type", contentType}}, std::move(body), length, bodyHash,
         [done = std::move(done)](Result<Answer> answer) {
             done(answer ? Result<void>() : fail(answer.error()));
         });
}

// A 404 is a successful result holding no size; other failures stay failures, so an unreachable
// store is not mistaken for a missing object.
void Client::headObject(const QString& key, Done<std::optional<qint64>> done) {
    send("HEAD", url(key), {}, QByteArray(), [done = std::move(done)](Result<Answer> answer) {
        if (!answer) {
            if (statusOf(answer.error()) == 404)
                done(std::optional<qint64>());
            else
                done(fail(answer.error()));
            return;
        }
        // A missing or unreadable Content-Length gives 0.
        done(std::optional(answer->field("Content-Length").toLongLong()));
    });
}

// A 404 counts as done, so deleting the same key twice succeeds both times.
void Client::deleteObject(const QString& key, Done<void> done) {
    send("DELETE", url(key), {}, QByteArray(), [done = std::move(done)](Result<Answer> answer) {
        done(answer || statusOf(answer.error()) == 404 ? Result<void>() : fail(answer.error()));
    });
}

void Client::listObjects(const QString& keyPrefix, Done<QList<ObjectInfo>> done) {
    listObjectsFrom(keyPrefix, {}, std::make_shared<QList<ObjectInfo>>(), std::move(done));
}

// Fetches one page and calls itself with the next token. `found` is shared by the pages, and
// `done` runs once, after the last page or at the first failure, when the pages gathered so far
// are dropped.
void Client::listObjectsFrom(const QString& keyPrefix, const QString& token,
                             std::shared_ptr<QList<ObjectInfo>> found, Done<QList<ObjectInfo>> done) {
    QList<std::pair<QString, QString>> query{{QStringLiteral("list-type"), QStringLiteral("2")},
                                             {QStringLiteral("prefix"), m_settings.prefix + keyPrefix}};
    if (!token.isEmpty())
        query.append({QStringLiteral("continuation-token"), token});
    send("GET", url(QString(), query), {}, QByteArray(),
         [this, keyPrefix, found, done = std::move(done)](Result<Answer> answer) mutable {
             if (!answer) {
                 done(fail(answer.error()));
                 return;
             }
             const Xml xml = readXml(answer->body, u"Contents");
             // A page that cannot be parsed fails the whole listing, so that a short list does not
             // pass for a complete one.
             if (!xml.ok) {
                 done(fail(s3Error(QStringLiteral("The object store's listing could not be read."))));
                 return;
             }
             // Keys come back with the store's prefix, which is cut off so that they can be passed
             // to url() again: with prefix "p/", "p/a/1" becomes "a/1".
             for (const auto& r : xml.records)
                 found->append({r.value(QStringLiteral("Key")).mid(m_settings.prefix.size()),
                                r.value(QStringLiteral("Size")).toLongLong()});
             // An empty token would ask for the first page again, so the listing also ends when a
             // truncated page brings none.
             const QString next = xml.top.value(QStringLiteral("NextContinuationToken"));
             if (xml.top.value(QStringLiteral("IsTruncated")) == u"true" && !next.isEmpty())
                 listObjectsFrom(keyPrefix, next, found, std::move(done));
             else
                 done(*found);
         });
}

// The content type is given here because the parts are sent without one. The id returned is needed
// by each later call on this upload.
void Client::createUpload(const QString& key, const QByteArray& contentType, Done<QString> done) {
    send("POST", url(key, {{QStringLiteral("uploads"), QString()}}), {{"Content-Type", contentType}},
         QByteArray(), [done = std::move(done)](Result<Answer> answer) {
             if (!answer) {
                 done(fail(answer.error()));
                 return;
             }
             const QString id = readXml(answer->body).top.value(QStringLiteral("UploadId"));
             if (id.isEmpty())
                 done(fail(s3Error(QStringLiteral("The object store gave no upload id."))));
             else
                 done(id);
         });
}

// S3 takes part numbers from 1 to 10,000, and a second upload under the same number replaces the
// first.
void Client::uploadPart(const QString& key, const QString& uploadId, int number,
                        std::shared_ptr<QIODevice> body, qint64 length, const QByteArray& bodyHash,
                        Done<QByteArray> done) {
    send("PUT",
         url(key, {{QStringLiteral("partNumber"), QString::number(number)},
                   {QStringLiteral("uploadId"), uploadId}}),
         {}, std::move(body), length, bodyHash, [done = std::move(done)](Result<Answer> answer) {
             if (!answer) {
                 done(fail(answer.error()));
                 return;
             }
             // completeUpload() has to name the part by this tag, so a part stored without one
             // counts as failed. It is kept as received, quotes included.
             const QByteArray etag = answer->field("ETag");
             if (etag.isEmpty())
                 done(fail(s3Error(QStringLiteral("The object store gave no ETag for a part."))));
             else
                 done(etag);
         });
}

// The parts are written in the order given, and S3 wants them by ascending number, so the caller
// sorts them. `bytes` is not sent.
void Client::completeUpload(const QString& key, const QString& uploadId, const QList<UploadedPart>& parts,
                            Done<void> done) {
    QByteArray xml = "<CompleteMultipartUpload>";
    for (const auto& part : parts) {
        QByteArray etag = part.etag;
        // The "&" goes first: replaced last, it would turn the "&lt;" made from a "<" into
        // "&amp;lt;".
        etag.replace('&', "&amp;").replace('<', "&lt;").replace('>', "&gt;");
        xml += "<Part><PartNumber>" + QByteArray::number(part.number) + "</PartNumber><ETag>" + etag +
               "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    send("POST", url(key, {{QStringLiteral("uploadId"), uploadId}}), {{"Content-Type", "application/xml"}},
         xml, [done = std::move(done)](Result<Answer> answer) {
             done(answer ? Result<void>() : fail(answer.error()));
         });
}

// A 404 means the upload is already gone, which is what the caller wants.
void Client::abortUpload(const QString& key, const QString& uploadId, Done<void> done) {
    send("DELETE", url(key, {{QStringLiteral("uploadId"), uploadId}}), {}, QByteArray(),
         [done = std::move(done)](Result<Answer> answer) {
             done(answer || statusOf(answer.error()) == 404 ? Result<void>() : fail(answer.error()));
         });
}

void Client::listParts(const QString& key, const QString& uploadId, Done<QList<UploadedPart>> done) {
    listPartsFrom(key, uploadId, 0, std::make_shared<QList<UploadedPart>>(), std::move(done));
}

// `marker` is the last part number already seen; 0 asks from the start, as parts count from 1. A
// page that ends at 1000 is followed by a request with marker 1000, answered from 1001 on.
void Client::listPartsFrom(const QString& key, const QString& uploadId, int marker,
                           std::shared_ptr<QList<UploadedPart>> found, Done<QList<UploadedPart>> done) {
    QList<std::pair<QString, QString>> query{{QStringLiteral("uploadId"), uploadId}};
    if (marker > 0)
        query.append({QStringLiteral("part-number-marker"), QString::number(marker)});
    send("GET", url(key, query), {}, QByteArray(),
         [this, key, uploadId, marker, found, done = std::move(done)](Result<Answer> answer) mutable {
             if (!answer) {
                 done(fail(answer.error()));
                 return;
             }
             const Xml xml = readXml(answer->body, u"Part");
             for (const auto& r : xml.records)
                 found->append({r.value(QStringLiteral("PartNumber")).toInt(),
                                r.value(QStringLiteral("ETag")).toUtf8(),
                                r.value(QStringLiteral("Size")).toLongLong()});
             // A missing marker reads as 0. Going on only when it has grown keeps a repeated
             // marker from looping for ever.
             const int next = xml.top.value(QStringLiteral("NextPartNumberMarker")).toInt();
             if (xml.top.value(QStringLiteral("IsTruncated")) == u"true" && next > marker)
                 listPartsFrom(key, uploadId, next, found, std::move(done));
             else
                 done(*found);
         });
}

void Client::listUploads(const QString& keyPrefix, Done<QList<PendingUpload>> done) {
    listUploadsFrom(keyPrefix, {}, {}, std::make_shared<QList<PendingUpload>>(), std::move(done));
}

// One key can have several unfinished uploads, so a page may end between two of them: the key
// marker alone would not say where to go on, and the id marker has a meaning only beside it.
void Client::listUploadsFrom(const QString& keyPrefix, const QString& keyMarker, const QString& idMarker,
                             std::shared_ptr<QList<PendingUpload>> found, Done<QList<PendingUpload>> done) {
    QList<std::pair<QString, QString>> query{{QStringLiteral("uploads"), QString()},
                                             {QStringLiteral("prefix"), m_settings.prefix + keyPrefix}};
    if (!keyMarker.isEmpty())
        query.append({QStringLiteral("key-marker"), keyMarker});
    if (!idMarker.isEmpty())
        query.append({QStringLiteral("upload-id-marker"), idMarker});
    send("GET", url(QString(), query), {}, QByteArray(),
         [this, keyPrefix, found, done = std::move(done)](Result<Answer> answer) mutable {
             if (!answer) {
                 done(fail(answer.error()));
                 return;
             }
             const Xml xml = readXml(answer->body, u"Upload");
             for (const auto& r : xml.records)
                 found->append({r.value(QStringLiteral("Key")).mid(m_settings.prefix.size()),
                                r.value(QStringLiteral("UploadId"))});
             const QString nextKey = xml.top.value(QStringLiteral("NextKeyMarker"));
             const QString nextId = xml.top.value(QStringLiteral("NextUploadIdMarker"));
             if (xml.top.value(QStringLiteral("IsTruncated")) == u"true" && !nextKey.isEmpty())
                 listUploadsFrom(keyPrefix, nextKey, nextId, found, std::move(done));
             else
                 done(*found);
         });
}

} // namespace tamsel::server::s3
