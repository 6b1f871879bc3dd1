/*
 * Keeps recordings as objects in an S3 bucket, with matching rows in the database. An incoming
 * body passes through SpooledIncoming into a scratch file; its commit hands path, size and hash to
 * the callback given to spool, which uploads the file and writes the row only once the bucket has
 * accepted it. A movie goes through begin, receivePart, assemble, finalMovieSource, keepFinalMovie
 * and dropParts in that order, sharing the object keys and one scratch path per recording. Parts
 * and side files are looked up in the database, not in the bucket. Many callbacks hold `this`, so
 * the store must outlive its requests.
 */
#include "store/s3_store.h"

#include "http/exchange.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryFile>
#include <QThreadPool>

namespace tamsel::server {

namespace {

constexpr qint64 streamBufferBytes = 512 * 1024; // of a download being served or saved

// A body on its way to the bucket: spooled to the scratch folder, hashed as it comes.
class SpooledIncoming : public RecordingStore::Incoming {
public:
    using Keep =
        std::function<void(const QString& path, qint64 size, const QByteArray& hash, Done<void> done)>;
    // Takes over the opened scratch file. `keep` runs only from commit, so a body dropped before
    // that puts nothing in the bucket, and its file goes with m_file.
    SpooledIncoming(std::unique_ptr<QTemporaryFile> file, Keep keep)
        : m_file(std::move(file))
        , m_keep(std::move(keep)) {}
    void append(QByteArrayView bytes) override {
        if (m_failed)
            return;
        // A short write, as on a full disk, marks the body as failed for good: later pieces are
        // dropped, and commit reports it because append returns nothing.
        if (m_file->write(bytes.data(), bytes.size()) != bytes.size()) {
            m_failed = true;
            return;
        }
        // Reached only after a full write, so the hash and the size cover the same bytes.
        m_hash.addData(bytes);
        m_size += bytes.size();
    }
    qint64 size() const override { return m_size; }
    QByteArray readBack() const override {
        // A second handle reads from the start without moving m_file's write position. The flush
        // has to come before the read, or bytes still in m_file's buffer would be missing. A file
        // that cannot be opened gives the same empty array as an empty body.
        QFile written(m_file->fileName());
        m_file->flush();
        return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
    }
    void commit(Done<void> done) override {
        // Writes are buffered, so the last of them may fail only at this flush. Without it the
        // callback, which opens the path anew, could find fewer bytes than m_size.
        if (m_failed || !m_file->flush()) {
            done(fail(Error::file(
                QStringLiteral("Could not write %1: %2").arg(m_file->fileName(), m_file->errorString()))));
            return;
        }
        m_keep(m_file->fileName(), m_size, m_hash.result().toHex(), std::move(done));
    }

private:
    std::unique_ptr<QTemporaryFile> m_file; // removed with it
    Keep m_keep;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    qint64 m_size = 0;
    bool m_failed = false;
};

// The shared handle keeps the bytes readable for as long as an upload holds it, even once the
// SpooledIncoming has removed its file: on Unix an open file outlives its name. Null when the file
// cannot be opened.
std::shared_ptr<QIODevice> openForReading(const QString& path) {
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
    return file;
}

} // namespace

Result<std::pair<QString, QString>> parseStorageUrl(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral("^s3://([a-z0-9][a-z0-9.-]{1,61}[a-z0-9])(?:/([A-Za-z0-9._/-]*))?$"));
    const auto match = form.match(text);
    if (!match.hasMatch())
        return fail(
            SystemError{SystemError::Domain::Platform, 0,
                        QStringLiteral("--storage takes s3://BUCKET or s3://BUCKET/PREFIX (a bucket name "
                                       "of 3 to 63 lower-case letters, digits, dots and dashes; a prefix of "
                                       "letters, digits and . _ / -).")});
    QString prefix = match.captured(2);
    while (prefix.startsWith(u'/'))
        prefix.remove(0, 1);
    if (!prefix.isEmpty() && !prefix.endsWith(u'/'))
        prefix += u'/';
    // Tested after the ending slash was added, so that a last step is caught too: "a/.." has
    // become "a/../" and matches "/../". A step at the very start has no slash before it, hence
    // the two startsWith tests.
    if (prefix.contains(QStringLiteral("//")) || prefix.contains(QStringLiteral("/./")) ||
        prefix.contains(QStringLiteral("/../")) || prefix.startsWith(QStringLiteral("../")) ||
        prefix.startsWith(QStringLiteral("./")))
        return fail(SystemError{SystemError::Domain::Platform, 0,
                                QStringLiteral("The --storage prefix must not hold empty, . or .. steps.")});
    return std::pair{match.captured(1), prefix};
}

Result<s3::Settings> s3Settings(const QString& url, const QUrl& endpoint, const QString& region,
                                const QString& credentialsFile) {
    auto parsed = parseStorageUrl(url);
    if (!parsed)
        return fail(parsed.error());
    s3::Settings settings;
    settings.bucket = parsed->first;
    settings.prefix = parsed->second;
    // An AWS_REGION that is set but empty counts as unset.
    settings.region = !region.isEmpty()                               ? region
                      : !qEnvironmentVariable("AWS_REGION").isEmpty() ? qEnvironmentVariable("AWS_REGION")
                                                                      : QStringLiteral("us-east-1");
    // The region goes into the host name only for AWS itself. With an endpoint of its own the host
    // stays as given, and the region is still kept in the settings.
    if (endpoint.isEmpty()) {
        settings.endpoint = QUrl(QStringLiteral("https://s3.%1.amazonaws.com").arg(settings.region));
        settings.pathStyle = false;
    } else {
        settings.endpoint = endpoint;
        settings.pathStyle = true;
    }
    auto refuse = [](const QString& sentence) {
        return fail(SystemError{SystemError::Domain::Platform, 0, sentence});
    };
    // A named file replaces the environment altogether: if it lacks a key the call fails, even
    // when the variables are set.
    if (!credentialsFile.isEmpty()) {
        if (!QFileInfo(credentialsFile).isReadable())
            return refuse(QStringLiteral("Cannot read the credentials file %1.").arg(credentialsFile));
        QSettings file(credentialsFile, QSettings::IniFormat);
        // Each name is looked up by itself, first in the section and then at the top of the file.
        // An empty value in the section counts as absent.
        auto read = [&](const QString& name) {
            const QString inSection = file.value(QStringLiteral("default/") + name).toString();
            return inSection.isEmpty() ? file.value(name).toString() : inSection;
        };
        settings.credentials = {read(QStringLiteral("aws_access_key_id")),
                                read(QStringLiteral("aws_secret_access_key")),
                                read(QStringLiteral("aws_session_token"))};
        // Only these two are required; the session token may stay empty, as it does for permanent
        // credentials.
        if (settings.credentials.accessKey.isEmpty() || settings.credentials.secretKey.isEmpty())
            return refuse(
                QStringLiteral("The credentials file %1 has no aws_access_key_id and aws_secret_access_key.")
                    .arg(credentialsFile));
    } else {
        settings.credentials = {qEnvironmentVariable("AWS_ACCESS_KEY_ID"),
                                qEnvironmentVariable("AWS_SECRET_ACCESS_KEY"),
                                qEnvironmentVariable("AWS_SESSION_TOKEN")};
        if (settings.credentials.accessKey.isEmpty() || settings.credentials.secretKey.isEmpty())
            return refuse(
                QStringLiteral("--storage needs the object store's keys in AWS_ACCESS_KEY_ID and "
                               "AWS_SECRET_ACCESS_KEY, or in a credentials file named by --s3-credentials "
                               "(never on the command line)."));
    }
    return settings;
}

S3Store::S3Store(s3::Settings settings, Database& database, QString scratch)
    : m_database(database)
    , m_scratch(std::move(scratch))
    , m_client(std::make_unique<s3::Client>(std::move(settings))) {}

S3Store::~S3Store() = default;

// The id must stay the second step of each key: tidy reads it back from there, and remove lists by
// it.
QString S3Store::uploadKey(const QString& id) {
    return QStringLiteral("recordings/%1/upload.mp4").arg(id);
}

QString S3Store::movieKey(const QString& id) {
    return QStringLiteral("recordings/%1/movie.mp4").arg(id);
}

QString S3Store::sideKey(const QString& id, const SideKind& kind) {
    return QStringLiteral("recordings/%1/%2").arg(id, kind.fileName);
}

// One fixed path per recording: finalMovieSource writes it and keepFinalMovie reads it, so the two
// must not run at once for the same recording.
QString S3Store::scratchMovie(const QString& id) const {
    return m_scratch + QStringLiteral("/movie-%1.mp4").arg(id);
}

QString S3Store::description() const {
    const auto& s = m_client->settings();
    return QStringLiteral("the bucket %1%2 at %3")
        .arg(s.bucket, s.prefix.isEmpty() ? QString() : QStringLiteral(" (prefix %1)").arg(s.prefix),
             s.endpoint.toString());
}

QString S3Store::where(const QString& id) const {
    const auto& s = m_client->settings();
    return QStringLiteral("s3://%1/%2recordings/%3/").arg(s.bucket, s.prefix, id);
}

// Must run before a body is received or a movie fetched, because it deletes files in the scratch
// folder without asking whether they are in use.
void S3Store::tidy(const QSet<QString>& known, const QSet<QString>&, Done<QStringList> done) {
    // The scratch folder holds only what a run had on its way: gone with the run.
    QDir scratch(m_scratch);
    for (const auto& name : scratch.entryList(QDir::Files | QDir::Hidden))
        scratch.remove(name);
    // A recording the database does not know may be all that is left of a lost database: reported.
    m_client->listObjects(QStringLiteral("recordings/"),
                          [known, done](Result<QList<s3::ObjectInfo>> objects) {
                              if (!objects) {
                                  done(fail(objects.error()));
                                  return;
                              }
                              QSet<QString> unknown;
                              for (const auto& object : *objects) {
                                  // Of "recordings/abc/movie.mp4" this takes "abc". The several
                                  // objects of one recording fall together in the set.
                                  const QString id = object.key.section(u'/', 1, 1);
                                  if (!id.isEmpty() && !known.contains(id))
                                      unknown.insert(id);
                              }
                              // A QSet has no fixed order, so the ids are sorted to give the same
                              // report for the same bucket.
                              QStringList out(unknown.begin(), unknown.end());
                              out.sort();
                              done(out);
                          });
}

// Opens the multipart upload on the key that the part uploads, assemble and the abort in remove
// use again; they must all name the same one.
void S3Store::begin(const QString& id, Done<QString> done) {
    m_client->createUpload(uploadKey(id), "video/mp4", std::move(done));
}

// Makes the folder on demand, so it may be missing at the first body. The X's of the name are
// replaced by QTemporaryFile, so bodies arriving together get files of their own.
Result<std::unique_ptr<RecordingStore::Incoming>> S3Store::spool(SpooledIncoming::Keep keep) {
    if (auto folder = makePrivateFolder(m_scratch); !folder)
        return fail(folder.error());
    auto file = std::make_unique<QTemporaryFile>(m_scratch + QStringLiteral("/incoming-XXXXXX"));
    if (!file->open())
        return fail(Error::file(
            QStringLiteral("Could not make a file in %1: %2").arg(m_scratch, file->errorString())));
    return std::unique_ptr<Incoming>(new SpooledIncoming(std::move(file), std::move(keep)));
}

Result<std::unique_ptr<RecordingStore::Incoming>> S3Store::receivePart(const RecordingRow& rec, int number) {
    // Without an upload id the bucket could not place the part, so this is refused before any
    // bytes are spooled.
    if (rec.uploadId.isEmpty())
        return fail(Error::file(QStringLiteral("The recording %1 has no upload in the bucket.").arg(rec.id)));
    // The id and the upload id are copied, since this runs at commit, when `rec` may no longer
    // exist.
    return spool([this, id = rec.id, uploadId = rec.uploadId,
                  number](const QString& path, qint64 size, const QByteArray& hash, Done<void> done) {
        auto body = openForReading(path);
        if (!body) {
            done(fail(Error::file(QStringLiteral("Could not read back %1.").arg(path))));
            return;
        }
        m_client->uploadPart(uploadKey(id), uploadId, number, body, size, hash,
                             [this, id, number, size, done](Result<QByteArray> etag) {
                                 if (!etag) {
                                     done(fail(etag.error()));
                                     return;
                                 }
                                 // The row is written after the upload because it needs the ETag,
                                 // which assemble must send back. If the row cannot be written,
                                 // `done` gets that error although the bucket has the part.
                                 done(m_database.keepPart(id, number, size, *etag));
                             });
    });
}

Result<std::unique_ptr<RecordingStore::Incoming>> S3Store::receiveSide(const RecordingRow& rec,
                                                                       const SideKind& kind) {
    return spool(
        [this, id = rec.id, kind](const QString& path, qint64 size, const QByteArray& hash, Done<void> done) {
            auto body = openForReading(path);
            if (!body) {
                done(fail(Error::file(QStringLiteral("Could not read back %1.").arg(path))));
                return;
            }
            // A side file is a plain object rather than a part, so it needs no upload id. Its row
            // follows the upload, and hasSide and serve go by that row.
            m_client->putObject(sideKey(id, kind), kind.contentType.toLatin1(), body, size, hash,
                                [this, id, kind, size, done](Result<void> put) {
                                    if (!put) {
                                        done(fail(put.error()));
                                        return;
                                    }
                                    done(m_database.keepFile(id, kind.fileName, size));
                                });
        });
}

// Entry i stands for part i + 1, and a part without a row stays empty. With a count of 3 and rows
// for parts 1 and 3, the middle entry is empty. Rows outside 1 to count are skipped, which also
// keeps the index in range.
Result<QList<std::optional<qint64>>> S3Store::partSizes(const RecordingRow& rec, int count) {
    auto parts = m_database.parts(rec.id);
    if (!parts)
        return fail(parts.error());
    QList<std::optional<qint64>> sizes(count);
    for (const auto& part : *parts) {
        if (part.number >= 1 && part.number <= count)
            sizes[part.number - 1] = part.bytes;
    }
    return sizes;
}

void S3Store::assemble(const RecordingRow& rec, int count, Done<qint64> done) {
    auto rows = m_database.parts(rec.id);
    if (!rows) {
        done(fail(rows.error()));
        return;
    }
    QList<s3::UploadedPart> parts;
    qint64 expected = 0;
    // Rows numbered above `count` are left out of both the list and the expected size. With a
    // count of 2 and rows of 5, 5 and 3 MB, two parts are sent and 10 MB expected.
    for (const auto& row : *rows) {
        if (row.number <= count) {
            parts.append({row.number, row.etag, row.bytes});
            expected += row.bytes;
        }
    }
    const QString key = uploadKey(rec.id);
    m_client->completeUpload(key, rec.uploadId, parts, [this, key, expected, done](Result<void> completed) {
        if (completed) {
            done(expected);
            return;
        }
        // Completed already by an instance that died before it could say so: the upload is gone
        // and the assembled movie is there.
        if (s3::statusOf(completed.error()) != 404) {
            done(fail(completed.error()));
            return;
        }
        // The retry counts as done only if the object has exactly the expected size. Otherwise the
        // caller gets the error of the completion, not that of this check.
        m_client->headObject(key,
                             [expected, done, error = completed.error()](Result<std::optional<qint64>> size) {
                                 if (size && *size && **size == expected)
                                     done(expected);
                                 else
                                     done(fail(error));
                             });
    });
}

// Downloads the assembled movie to the scratch path and hands that path to `done`. A file left
// there by an earlier try is truncated.
void S3Store::finalMovieSource(const RecordingRow& rec, Done<QString> done) {
    if (auto folder = makePrivateFolder(m_scratch); !folder) {
        done(fail(folder.error()));
        return;
    }
    const QString path = scratchMovie(rec.id);
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        done(fail(Error::file(QStringLiteral("Could not write %1: %2").arg(path, file->errorString()))));
        return;
    }
    QNetworkReply* reply = m_client->stream(uploadKey(rec.id), {}, streamBufferBytes);
    auto failed = std::make_shared<bool>(false);
    // Written piece by piece, so the movie is never held in memory whole. After a failed write the
    // reading goes on, and the finished handler below reports the failure.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, file, failed] {
        const QByteArray piece = reply->readAll();
        if (file->write(piece) != piece.size())
            *failed = true;
    });
    QObject::connect(
        reply, &QNetworkReply::finished, reply, [reply, file, failed, path, expected = rec.movieBytes, done] {
            reply->deleteLater();
            // Bytes may still be waiting when the reply finishes; left unread, they would be
            // missing from the end of the file.
            const QByteArray rest = reply->readAll();
            if (file->write(rest) != rest.size())
                *failed = true;
            // Closed before the size is taken, because closing writes out what the file still
            // buffers.
            file->close();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // The size test catches what the status cannot: a connection lost midway still shows
            // 200. A status of 0 means that no HTTP answer came, and then the message carries the
            // network error instead.
            if (status != 200 || *failed || QFileInfo(path).size() != expected) {
                QFile::remove(path);
                done(fail(Error::network(status,
                                         QStringLiteral("The assembled movie could not be fetched from the "
                                                        "bucket (%1).")
                                             .arg(status ? QString::number(status) : reply->errorString()))));
                return;
            }
            done(path);
        });
}

// Uploads whatever lies at the scratch path at this moment, so the viewers' movie must be complete
// there and stay unchanged until `done` is called.
void S3Store::keepFinalMovie(const RecordingRow& rec, Done<qint64> done) {
    const QString path = scratchMovie(rec.id);
    // The hash of a long movie takes a while: not on the service's thread.
    QPointer<s3::Client> client(m_client.get());
    auto* context = m_client.get();
    QThreadPool::globalInstance()->start([path, client, context, id = rec.id, done] {
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        const bool read = file.open(QIODevice::ReadOnly) && hash.addData(&file);
        const QByteArray sum = hash.result().toHex();
        // The upload has to start on the client's own thread, as Qt's network objects may not be
        // used from another one. The worker therefore only computes the hash and posts the rest
        // back.
        QMetaObject::invokeMethod(
            context,
            [path, client, id, done, read, sum] {
                if (!client)
                    return;
                auto body = openForReading(path);
                if (!read || !body) {
                    done(fail(Error::file(QStringLiteral("Could not read %1.").arg(path))));
                    return;
                }
                const qint64 size = body->size();
                client->putObject(movieKey(id), "video/mp4", body, size, sum,
                                  [path, size, done](Result<void> put) {
                                      // After a failed upload the scratch file stays where it is;
                                      // it is removed only once the bucket has the movie.
                                      if (!put) {
                                          done(fail(put.error()));
                                          return;
                                      }
                                      QFile::remove(path);
                                      done(size);
                                  });
            },
            Qt::QueuedConnection);
    });
}

void S3Store::dropParts(const RecordingRow& rec) {
    // The parts became the assembled movie, which the viewers' movie now replaces.
    m_client->deleteObject(uploadKey(rec.id), [id = rec.id](Result<void> deleted) {
        if (!deleted)
            std::fprintf(stderr, "tamsel-server: the assembled movie of %s stays in the bucket: %s\n",
                         qPrintable(id), qPrintable(deleted.error().description()));
    });
}

void S3Store::remove(const RecordingRow& rec, Done<void> done) {
    const QString id = rec.id;
    // The ending slash of the listed prefix keeps recording "ab" from matching the objects of
    // "abc".
    auto removeObjects = [this, id, done] {
        m_client->listObjects(
            QStringLiteral("recordings/%1/").arg(id), [this, done](Result<QList<s3::ObjectInfo>> objects) {
                if (!objects) {
                    done(fail(objects.error()));
                    return;
                }
                // Set to the full count before the first delete, so that `done` is called once,
                // after the last answer. With three objects it goes 3, 2, 1, 0; if the second
                // delete fails, the third still runs and `done` gets the second's error. An empty
                // listing needs its own call, as no delete would make one.
                auto left = std::make_shared<int>(int(objects->size()));
                auto firstError = std::make_shared<std::optional<Error>>();
                if (*left == 0) {
                    done({});
                    return;
                }
                for (const auto& object : *objects) {
                    m_client->deleteObject(object.key, [left, firstError, done](Result<void> deleted) {
                        if (!deleted && !*firstError)
                            *firstError = deleted.error();
                        if (--*left == 0)
                            done(*firstError ? Result<void>(fail(**firstError)) : Result<void>());
                    });
                }
            });
    };
    // A finished recording's upload was already completed, so there is nothing left to abort.
    if (rec.uploadId.isEmpty() || rec.isFinished()) {
        removeObjects();
        return;
    }
    // Parts of an open upload do not show up in an object listing, so deleting the objects alone
    // would leave them in the bucket. If the abort fails, nothing is deleted and `done` gets the
    // error.
    m_client->abortUpload(uploadKey(id), rec.uploadId, [removeObjects, done](Result<void> aborted) {
        if (!aborted) {
            done(fail(aborted.error()));
            return;
        }
        removeObjects();
    });
}

// A database error reads as "no such file" here.
bool S3Store::hasSide(const RecordingRow& rec, const SideKind& kind) {
    auto files = m_database.files(rec.id);
    return files && files->contains(kind.fileName);
}

bool S3Store::hasMovie(const RecordingRow& rec) {
    return rec.isFinished();
}

// Adds the movie's size to the stored bytes for finished recordings only, and gives up at the
// first one whose rows cannot be read, rather than returning too low a sum.
Result<qint64> S3Store::bytesUsed(const QList<RecordingRow>& recs) {
    qint64 total = 0;
    for (const auto& rec : recs) {
        auto stored = m_database.storedBytes(rec.id);
        if (!stored)
            return fail(stored.error());
        total += *stored + (rec.isFinished() ? rec.movieBytes : 0);
    }
    return total;
}

// False means that nothing was sent and the answer is left to the caller. After true the exchange
// is taken care of here, though the answer may still be on its way.
bool S3Store::serve(const std::shared_ptr<Exchange>& ex, const RecordingRow& rec,
                    const std::optional<SideKind>& kind, const QByteArray& range) {
    qint64 size = 0;
    QString key;
    QByteArray type;
    if (kind) {
        auto files = m_database.files(rec.id);
        if (!files || !files->contains(kind->fileName))
            return false;
        size = files->value(kind->fileName);
        key = sideKey(rec.id, *kind);
        type = kind->contentType.toLatin1();
    } else {
        if (!rec.isFinished())
            return false;
        size = rec.movieBytes;
        // Until processing ends, viewers get the assembled upload. The size comes from the record
        // in both cases, so movieBytes has to match the object chosen here.
        key = rec.isProcessing() ? uploadKey(rec.id) : movieKey(rec.id);
        type = "video/mp4";
    }
    const RangeAnswer answer = parseRange(range, size);
    HeaderList headers{{"Cache-Control", "no-cache"}};
    if (answer.kind == RangeAnswer::unsatisfiable) {
        headers.emplaceBack("Accept-Ranges", "bytes");
        headers.emplaceBack("Content-Range", "bytes */" + QByteArray::number(size));
        ex->send(416, QByteArray(), QByteArray(), headers);
        return true;
    }
    // Both ends are inclusive. For bytes 200 to 299 of 1000 this gives status 206, "bytes
    // 200-299/1000" and a length of 299 - 200 + 1 = 100. An empty file gives last = -1 and so a
    // length of 0.
    const qint64 first = answer.kind == RangeAnswer::partial ? answer.first : 0;
    const qint64 last = answer.kind == RangeAnswer::partial ? answer.last : size - 1;
    const int status = answer.kind == RangeAnswer::partial ? 206 : 200;
    if (status == 206)
        headers.emplaceBack("Content-Range", "bytes " + QByteArray::number(first) + '-' +
                                                 QByteArray::number(last) + '/' + QByteArray::number(size));
    if (size == 0 || ex->isHead()) { // nothing to fetch
        ex->stream(status, type, nullptr, last - first + 1, headers);
        return true;
    }
    // Streamed through this instance rather than redirected to the bucket: the watch page stays
    // on its own origin (its media-src 'self'), the bucket need not be reachable by viewers, and
    // the download goes no faster than the viewer reads.
    QNetworkReply* reply = m_client->stream(
        key,
        status == 206 ? "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(last) : QByteArray(),
        streamBufferBytes);
    auto answered = std::make_shared<bool>(false);
    auto connections = std::make_shared<std::pair<QMetaObject::Connection, QMetaObject::Connection>>();
    // Runs on whichever signal comes first, the headers or the end of the reply; `answered` keeps
    // the second from answering again.
    auto start = [reply, ex, status, type, first, last, headers, answered, connections] {
        if (*answered)
            return;
        const int got = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // No status yet and the reply still running: wait for the next signal. A finished reply
        // without a status goes on and ends as the 502 below.
        if (got == 0 && !reply->isFinished())
            return;
        *answered = true;
        // A 200 to a ranged request is refused as well: its body would start at byte 0, while the
        // viewer was promised byte `first`.
        if (got != (status == 206 ? 206 : 200)) {
            std::fprintf(stderr, "tamsel-server: the bucket answered %d for a file being served\n", got);
            reply->deleteLater();
            ex->error(502, QStringLiteral("storage"),
                      QStringLiteral("The server could not read this recording."));
            return;
        }
        // The connected lambdas hold `ex`, and the reply is about to become the body of
        // ex->stream. Left connected, the reply would keep the exchange alive.
        QObject::disconnect(connections->first);
        QObject::disconnect(connections->second);
        // A finished reply sends no more signals for a reader to wait on, so its bytes move into a
        // buffer and the reply can go.
        if (reply->isFinished()) { // all of it is here already (a small file)
            auto whole = std::make_unique<QBuffer>();
            whole->setData(reply->readAll());
            whole->open(QIODevice::ReadOnly);
            reply->deleteLater();
            ex->stream(status, type, std::move(whole), last - first + 1, headers);
            return;
        }
        // Ownership of the running reply passes on here, so this path has no deleteLater.
        ex->stream(status, type, std::unique_ptr<QIODevice>(reply), last - first + 1, headers);
    };
    connections->first = QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, start);
    connections->second = QObject::connect(reply, &QNetworkReply::finished, reply, start);
    return true;
}

} // namespace tamsel::server
