/*
 * Starts the service, receives requests and sends them to their handlers, and holds the helpers
 * for tokens, the database and the data check. start() builds things in the order they depend on
 * each other: database, store, tidying, unfinished movies, form secret and last the listening
 * socket. A request enters at onHead(), which identifies the account and sets limits from the
 * head, then either begins an upload or buffers the body and calls route(). The exchange's
 * completion callback writes the access log. Callbacks that may outlive the service check a
 * QPointer, and the destructor takes things down while the members they use still exist.
 */
#include "service.h"

#include "http/exchange.h"
#include "pages/pages.h"
#include "request.h"
#include "secrets.h"
#include "store/folder_store.h"
#include "store/s3_store.h"

#include "service/account.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <sys/stat.h>

namespace tamsel::server {

namespace {

// 1048576 bytes, what bodyLimit() allows when a request is neither a recording part nor a known
// sidecar.
constexpr qint64 smallBodyBytes = 1 << 20; // JSON requests, forms, test hooks

// Only differences between two readings mean anything. The steady clock does not jump when the
// system time is set, so durations in the log cannot turn negative; the start time in the request
// head must come from the same clock.
qint64 monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "/a/b" with "x=1&y=2" gives "/a/b?x&y": the names tell what was asked, the values stay out of the log.
QString pathForLog(const QString& path, const QString& rawQuery) {
    // Without this an address with no query would be logged with a bare question mark.
    if (rawQuery.isEmpty())
        return path;
    // Works on the query as sent, still percent-encoded. Empty parts are skipped, so "x=1&&y=2"
    // gives "x&y", and only what stands before the first equals sign is kept: "a=b=c" gives "a".
    QStringList names;
    for (const auto& item : rawQuery.split(u'&', Qt::SkipEmptyParts))
        names.append(item.section(u'=', 0, 0));
    return path + u'?' + names.join(u'&');
}

} // namespace

bool isLoopbackHost(const QString& host) {
    if (host == u"localhost")
        return true;
    // Names are not resolved: text that is no IP address gives a null address, which is not
    // loopback.
    const QHostAddress address(host);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? (v4 >> 24) == 127 : address.isLoopback();
}

QString mediaType(const QByteArray& header) {
    // "Text/HTML; charset=utf-8" gives "text/html", and an empty header gives an empty string.
    return QString::fromLatin1(header.split(';').value(0).trimmed().toLower());
}

// Makes an account with a new token. The database receives only the hash, so the returned text is
// the one chance to hand the token over. accountId may be null and is written only on success.
Result<QString> issueToken(Database& database, const QString& prefix, const std::optional<QString>& workspace,
                           qint64* accountId) {
    const QString token = newToken(prefix);
    auto id = database.createAccount(workspace, sha256Hex(token));
    if (!id)
        return fail(id.error());
    if (accountId)
        *accountId = *id;
    return token;
}

Result<QString> issueInvitation(Database& database, const QString& workspace) {
    // 16 random bytes make 32 hexadecimal digits, which fits the 64 characters of the sign-in
    // form's code field. As with tokens, only the hash is stored.
    const QString code = newSecretHex(16);
    if (auto made = database.createInvitation(sha256Hex(code), workspace, nowSeconds()); !made)
        return fail(made.error());
    return code;
}

// By default glibc maps large blocks separately and gives them back on free, so each upload buffer
// would cost fresh pages. With these limits blocks below 32 MiB come from the heap and are reused,
// and up to 64 MiB of free memory at its top is kept. The setting holds for the whole process.
void keepUploadBuffersInHeap() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

Result<std::unique_ptr<Database>> openDatabase(const QString& dir, const QString& databaseUrl,
                                               bool newDatabase) {
    // The folder is made even when the database is elsewhere, since the store can still keep files
    // in it.
    if (!dir.isEmpty()) {
        if (auto ok = makePrivateFolder(dir); !ok)
            return fail(ok.error());
    }
    if (!databaseUrl.isEmpty())
        return openPostgresDatabase(databaseUrl);
    const QString path = dir + QStringLiteral("/tamsel.sqlite");
    // A missing database beside existing recordings more likely means a lost file than a fresh
    // start, so it is refused unless asked for. The empty set passed to unknownFolders() makes
    // every recording folder count as unknown. newDatabase only skips this question; a file that
    // exists is opened either way.
    if (!newDatabase && !QFileInfo::exists(path)) {
        const QString recordings = dir + QStringLiteral("/recordings");
        const QStringList folders = RecordingFiles(recordings).unknownFolders({});
        if (!folders.isEmpty())
            return fail(Error::file(
                QStringLiteral("%1 holds %2 recording folders but no database (%3). Restore the database "
                               "there, or start with --new-database to begin a new one; the folders are "
                               "kept either way.")
                    .arg(QDir::toNativeSeparators(QFileInfo(recordings).absoluteFilePath()))
                    .arg(folders.size())
                    .arg(QStringLiteral("tamsel.sqlite"))));
    }
    auto database = openSqliteDatabase(path);
    // Only the owner may read and write the file. This comes after opening, when the file is there
    // to be changed.
    if (database)
        ::chmod(QFile::encodeName(path).constData(), 0600);
    return database;
}

namespace {

// Waits (in a local event loop) for a call of the S3 client to end.
template <typename T> Result<T> waitFor(const std::function<void(s3::Client::Done<T>)>& call) {
    // Shared between this function and the callback, because the callback may come after the time
    // limit, when this function has returned; it then still has a place to write to.
    struct Waiting {
        std::optional<Result<T>> result;
        QEventLoop loop;
    };
    auto waiting = std::make_shared<Waiting>();
    call([waiting](Result<T> result) {
        waiting->result = std::move(result);
        waiting->loop.quit();
    });
    // The call may already have answered. quit() on a loop that is not yet running has no effect,
    // so entering it then would mean waiting out the full 120 seconds. While the loop runs, other
    // events of this thread are handled as well.
    if (!waiting->result) {
        QTimer::singleShot(120000, &waiting->loop, &QEventLoop::quit);
        waiting->loop.exec();
    }
    if (!waiting->result)
        return fail(Error::network(0, QStringLiteral("The object store did not answer.")));
    return std::move(*waiting->result);
}

// check for a bucket: recordings it holds that the database does not know, unfinished uploads no
// recording waits for, finished recordings without their movie.
Result<QStringList> checkBucket(Database& database, const StorageOptions& storage,
                                const QList<QString>& ids) {
    auto settings = s3Settings(storage.url, storage.endpoint, storage.region, storage.credentialsFile);
    if (!settings)
        return fail(settings.error());
    s3::Client client(*settings);
    // Used for the printed lines only. The keys below are read as starting at "recordings/",
    // without the configured prefix.
    const QString where = QStringLiteral("s3://%1/%2recordings/").arg(settings->bucket, settings->prefix);
    auto objects = waitFor<QList<s3::ObjectInfo>>(
        [&](auto done) { client.listObjects(QStringLiteral("recordings/"), std::move(done)); });
    if (!objects)
        return fail(objects.error());
    auto uploads = waitFor<QList<s3::PendingUpload>>(
        [&](auto done) { client.listUploads(QStringLiteral("recordings/"), std::move(done)); });
    if (!uploads)
        return fail(uploads.error());
    const QSet<QString> known(ids.begin(), ids.end());
    QSet<QString> unknown, movies;
    for (const auto& object : *objects) {
        // The second part of the key is the id: "recordings/AbC/movie.mp4" gives "AbC". Several
        // objects share one id, and the sets keep it once.
        const QString id = object.key.section(u'/', 1, 1);
        if (!known.contains(id))
            unknown.insert(id);
        if (object.key.endsWith(u"/movie.mp4"))
            movies.insert(id);
    }
    QStringList lines;
    // A QSet has no fixed order; sorting gives the same report for the same bucket.
    QStringList sorted(unknown.begin(), unknown.end());
    sorted.sort();
    for (const auto& id : sorted)
        lines.append(QStringLiteral("unknown recording: %1%2/ (not in the database; left alone)")
                         .arg(where, QString::fromLatin1(escapeForLog(id.toUtf8()))));
    for (const auto& upload : *uploads) {
        const QString id = upload.key.section(u'/', 1, 1);
        // Knowing the recording is not enough: the pending upload must be the one its row names.
        // If the row waits for upload B, a leftover upload A of the same recording is still
        // listed. Ids outside the database are not looked up.
        auto row = known.contains(id) ? database.recording(id) : Result<std::optional<RecordingRow>>();
        if (!row || !*row || (*row)->uploadId != upload.uploadId)
            lines.append(QStringLiteral("unfinished upload: %1%2 (upload id %3; no recording waits for it)")
                             .arg(where,
                                  QString::fromLatin1(escapeForLog(upload.key.section(u'/', 1).toUtf8())),
                                  QString::fromLatin1(escapeForLog(upload.uploadId.toUtf8()))));
    }
    for (const auto& id : ids) {
        auto row = database.recording(id);
        if (row && *row && (*row)->state == u"finished" && !movies.contains(id))
            lines.append(QStringLiteral("missing movie: %1%2/movie.mp4 (a finished recording without it)")
                             .arg(where, id));
    }
    return lines;
}

} // namespace

// Reports and changes nothing among the recordings; an empty list means there is nothing to
// report. With a storage address the bucket is compared with the database, otherwise the
// recordings folder is.
Result<QStringList> checkDataFolder(const QString& dir, const QString& databaseUrl,
                                    const StorageOptions& storage) {
    const QString path = dir + QStringLiteral("/tamsel.sqlite");
    // Asked before opening, so that a mistyped folder is reported as such.
    if (databaseUrl.isEmpty() && !QFileInfo::exists(path))
        return fail(Error::file(QStringLiteral("There is no database at %1.").arg(path)));
    auto database = databaseUrl.isEmpty() ? openSqliteDatabase(path) : openPostgresDatabase(databaseUrl);
    if (!database)
        return fail(database.error());
    auto ids = (*database)->recordingIds();
    if (!ids)
        return fail(ids.error());
    if (!storage.url.isEmpty())
        return checkBucket(**database, storage, *ids);
    const RecordingFiles files(dir + QStringLiteral("/recordings"));
    const QSet<QString> known(ids->begin(), ids->end());
    QStringList lines;
    for (const auto& name : files.unknownFolders(known))
        lines.append(QStringLiteral("unknown folder: %1 (not in the database; left alone)")
                         .arg(QString::fromLatin1(escapeForLog(QFile::encodeName(files.folder(name))))));
    for (const auto& id : *ids) {
        // The row is read only if the folder is missing, which spares a query for every other
        // recording. An unfinished recording may well have no folder yet, so only finished ones
        // are listed.
        if (!QFileInfo::exists(files.folder(id))) {
            auto row = (*database)->recording(id);
            if (row && *row && (*row)->isFinished())
                lines.append(QStringLiteral("missing folder: %1 (a finished recording without its files)")
                                 .arg(files.folder(id)));
        }
    }
    return lines;
}

// Printable ASCII stays, every other byte becomes \x and two digits: a line feed becomes \x0a. The
// backslash is escaped too, as \x5c, so that text which already contains "\x0a" cannot be mistaken
// for an escaped line feed.
QByteArray escapeForLog(QByteArrayView text) {
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        // char may be signed; without the cast a byte from 0x80 up would be negative and index
        // outside the digit table.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out.append(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out.append("\\x");
            out.append(hex[b >> 4]);
            out.append(hex[b & 15]);
        }
    }
    return out;
}

Service::Service(ServerOptions options, std::unique_ptr<Database> database,
                 std::unique_ptr<RecordingStore> store)
    : m_options(std::move(options))
    , m_database(std::move(database))
    , m_store(std::move(store)) {}

// Members are destroyed only after this body, so whatever may call back into them is ended here,
// in an order that matters: first the timer and the movie work, then waiting answers, then the
// connections, then the store.
Service::~Service() {
    m_sweep.stop();
    m_finalMovies.stop(); // an unfinished one is made again at the next start
    // The list is emptied before it is walked, so an answer that reaches the member again cannot
    // disturb the loop.
    for (const auto& answer : std::exchange(m_movieAnswers, {}))
        answer();
    // Completions still waiting get their answer while everything they log to still exists.
    const auto waiting = std::exchange(m_completing, {});
    for (const auto& list : waiting) {
        for (const auto& ex : list)
            ex->error(503, QStringLiteral("stopping"), QStringLiteral("The service is stopping."));
    }
    delete m_frontEnd; // its connections report to the service as they go
    m_frontEnd = nullptr;
    m_store.reset(); // after the connections (which may stream from it); waits for its work
}

Result<std::unique_ptr<Service>> Service::start(const ServerOptions& options) {
    // A first pass with the requested port, to find a bad public address before anything is opened
    // or created. The origin that counts is worked out again once the real port is known.
    auto announced = publicOrigin(options, options.port);
    if (!announced)
        return fail(announced.error());
    // Behind a proxy on this machine every peer looks local: the hooks stay with local origins.
    if (options.testHooks && !isLoopbackHost(announced->host()))
        return fail(
            Error(SystemError{SystemError::Domain::Platform, 0,
                              QStringLiteral("--test-hooks is for tests on this machine; it cannot be "
                                             "combined with a public --public-url.")}));
    const QString dataDir = options.dataDir.isEmpty() ? defaultDataDir() : options.dataDir;
    auto database = openDatabase(dataDir, options.database, options.newDatabase);
    if (!database)
        return fail(database.error());
    std::unique_ptr<RecordingStore> store;
    if (options.storage.url.isEmpty()) {
        store = std::make_unique<FolderStore>(dataDir + QStringLiteral("/recordings"));
    } else {
        auto settings = s3Settings(options.storage.url, options.storage.endpoint, options.storage.region,
                                   options.storage.credentialsFile);
        if (!settings)
            return fail(settings.error());
        // The store gets a reference to the database object. Moving the unique_ptr into the
        // service below hands over ownership but leaves the object where it is, so the reference
        // stays valid.
        store =
            std::make_unique<S3Store>(std::move(*settings), **database, dataDir + QStringLiteral("/scratch"));
    }
    // From here on a failing return destroys the service, so its destructor has to cope with a
    // half-finished start.
    std::unique_ptr<Service> service(new Service(options, std::move(*database), std::move(store)));

    auto ids = service->m_database->recordingIds();
    if (!ids)
        return fail(ids.error());
    QSet<QString> known, finished, processing;
    for (const auto& id : *ids) {
        known.insert(id);
        // Sorts rows for tidy(): complete ones go into finished or processing, never both. One
        // still uploading, or one that cannot be read, is only in known.
        if (auto row = service->m_database->recording(id); row && *row && (*row)->isFinished())
            ((*row)->isProcessing() ? processing : finished).insert(id);
    }
    // Folders the database does not know are reported, never deleted: they may be all that is
    // left of a lost or replaced database.
    // The store answers before the service listens: one that cannot be reached refuses the start.
    struct Tidying {
        std::optional<Result<QStringList>> result;
        QEventLoop loop;
    };
    // Works like waitFor(): shared so that a late answer finds its place, and the loop is entered
    // only if tidy() has not answered already. Here the limit is 30 seconds.
    auto tidying = std::make_shared<Tidying>();
    service->m_store->tidy(known, finished, [tidying](Result<QStringList> unknown) {
        tidying->result = std::move(unknown);
        tidying->loop.quit();
    });
    if (!tidying->result) {
        QTimer::singleShot(30000, &tidying->loop, &QEventLoop::quit);
        tidying->loop.exec();
    }
    auto& tidied = tidying->result;
    // Two different failures: an empty optional means no answer in time, while the next test finds
    // an answer that is itself an error.
    if (!tidied)
        return fail(
            Error::network(0, QStringLiteral("%1 did not answer.").arg(service->m_store->description())));
    if (!*tidied)
        return fail(
            Error::network(0, QStringLiteral("Could not use %1: %2")
                                  .arg(service->m_store->description(), tidied->error().description())));
    {
        Service* self = service.get();
        const QStringList& unknown = **tidied;
        for (const auto& name : unknown)
            std::fprintf(stderr,
                         "tamsel-server: %s is not in the database; left alone (see tamsel-server check)\n",
                         escapeForLog(QFile::encodeName(self->m_store->where(name))).constData());
    }
    // A viewers' movie that an earlier run did not finish is made again, from the assembled movie
    // it left in place (the parts stay until then).
    const bool ownStore = options.storage.url.isEmpty();
    // A bucket may serve several processes, whose claims could be in use right now, so they are
    // released only for the local folder. It must happen before resumeFinalMovies(), and a release
    // that fails does not stop the start.
    if (ownStore) { // one process per data folder: the claims are an earlier run's
        for (const auto& id : known)
            (void)service->m_database->release(id);
    }
    service->resumeFinalMovies(ownStore);
    // With a shared store the search for unfinished movies is repeated every 30 seconds, so that
    // work another process leaves behind is picked up without a restart.
    if (!ownStore) {
        service->m_sweep.setInterval(30'000);
        connect(&service->m_sweep, &QTimer::timeout, service.get(),
                [self = service.get()] { self->resumeFinalMovies(false); });
        service->m_sweep.start();
    }

    auto secret = service->m_database->secret(QStringLiteral("sign-in form"));
    if (!secret)
        return fail(secret.error());
    // Set before listening starts, so no request can meet an empty secret.
    service->m_formSecret = *secret;

    auto* tcp = new FrontEnd(service.get(), options.limits, service.get());
    // Stored before listen() is tried, so that the destructor also removes it when the port is
    // taken.
    service->m_frontEnd = tcp;
    if (!tcp->listen(options.address, options.port)) {
        return fail(
            Error::network(int(tcp->serverError()), QStringLiteral("Could not listen on %1 port %2: %3")
                                                        .arg(options.address.toString())
                                                        .arg(options.port)
                                                        .arg(tcp->errorString())));
    }
    // With port 0 the system picks a free one; this reads which, and the origin for links and
    // cookies is built from it.
    service->m_port = tcp->serverPort();
    auto origin = publicOrigin(options, service->m_port);
    if (!origin)
        return fail(origin.error());
    service->m_origin = *origin;
    // Anyone who reaches the page may make an account only when the service is on this machine.
    service->m_signUpOpen = options.signUp.value_or(isLoopbackHost(origin->host()));
    return service;
}

// Chooses the limit from method and target alone, before the body comes. Only the beginning and
// end of the path are compared. A sidecar's limit depends on its kind in the query, and an unknown
// kind falls back to the small limit.
qint64 Service::bodyLimit(const QByteArray& method, const QByteArray& target) const {
    const auto q = target.indexOf('?');
    const QByteArray path = q < 0 ? target : target.left(q);
    if (method == "PUT" && path.startsWith("/api/recordings/")) {
        if (path.endsWith("/parts"))
            return partBytes;
        if (path.endsWith("/sidecar")) {
            const QUrlQuery query(QString::fromLatin1(q < 0 ? QByteArray() : target.mid(q + 1)));
            if (auto kind = SideKind::named(query.queryItemValue(QStringLiteral("kind"))))
                return kind->maxBytes;
        }
    }
    return smallBodyBytes;
}

void Service::accessLog(const QString& method, const QString& path, int status, qint64 bytesIn,
                        qint64 bytesOut, qint64 ms) {
    if (!m_options.accessLog)
        return;
    // Method and path come from the client: escaped, they cannot forge lines or drive a terminal.
    const QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() + ' ' +
                            escapeForLog(method.toUtf8()) + ' ' + escapeForLog(path.toUtf8()) + ' ' +
                            QByteArray::number(status) + " in=" + QByteArray::number(bytesIn) +
                            " out=" + QByteArray::number(bytesOut) + ' ' + QByteArray::number(ms) + "ms\n";
    // The line is put together first and written in one call, so that it is not broken up by other
    // output, then flushed so that it appears at once.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void Service::onRefused(const QByteArray& method, const QByteArray& target, int status) {
    // Latin-1 gives every byte a character, so even a malformed target can be logged. Without a
    // Request there are no counts or times, hence the zeros, and a dash stands for a missing
    // method or target.
    const QString text = QString::fromLatin1(target);
    const auto q = text.indexOf(u'?');
    accessLog(method.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(method),
              text.isEmpty() ? QStringLiteral("-")
                             : pathForLog(q < 0 ? text : text.left(q), q < 0 ? QString() : text.mid(q + 1)),
              status, 0, 0, 0);
}

BodyPlan Service::onHead(const RequestHead& head, const std::shared_ptr<Exchange>& ex) {
    // Shared by the completion callback and the body callbacks, which run at different times after
    // this function has returned.
    auto r = std::make_shared<Request>();
    r->head = head;
    r->method = QString::fromLatin1(head.method);
    const auto q = head.target.indexOf('?');
    r->path = QString::fromLatin1(q < 0 ? head.target : head.target.left(q));
    r->rawQuery = q < 0 ? QString() : QString::fromLatin1(head.target.mid(q + 1));
    r->query = QUrlQuery(r->rawQuery);

    // Who is asking: a bearer token of the form the client sends, known to the database.
    const QByteArray authorization = head.value("authorization").trimmed();
    // True for any Authorization header that is not blank, whatever its scheme or content.
    r->bearerGiven = !authorization.isEmpty();
    // "bearer " has 7 characters, so something must follow it; the scheme is compared without
    // regard to case.
    if (authorization.size() > 7 && authorization.first(7).toLower() == "bearer ") {
        const QString token = QString::fromLatin1(authorization.mid(7).trimmed());
        if (Account::isToken(token, m_options.tokenPrefix)) {
            // Three outcomes: a known token sets the account, an unknown one leaves it empty, and
            // a database error is kept in authFailure, so that a failing database is not mistaken
            // for a wrong token.
            auto account = m_database->accountForToken(sha256Hex(token));
            if (account)
                r->account = *account;
            else
                r->authFailure = account.error();
        }
    }

    const bool hook = r->path.startsWith(u"/_test/");
    const bool recordIt = m_options.testHooks && !hook;
    std::optional<Fault> fault;
    if (recordIt) {
        // Hashing is switched on only for requests that will be recorded; Request::count() skips
        // it otherwise. The completion callback reads the hash under the same condition.
        r->bodyHash.emplace(QCryptographicHash::Sha256);
        fault = m_hooks.takeFault(r->method, r->path);
    }

    QPointer<Service> self(this);
    // Registered before anything can answer, so that refusals from the checks below are logged as
    // well. It holds the request but not the exchange, which would otherwise keep itself alive
    // through its own callback.
    ex->onDone([self, r, logPath = pathForLog(r->path, r->rawQuery), recordIt,
                faulted = fault.has_value()](int status, qint64 bytesOut) {
        if (!self)
            return;
        self->accessLog(r->method, logPath, status, r->bodyBytes, bytesOut,
                        (monotonicNs() - r->head.startedNs) / 1'000'000);
        if (recordIt) {
            LoggedRequest logged;
            logged.method = r->method;
            logged.path = r->path;
            logged.query = r->rawQuery;
            for (const auto& field : r->head.fields)
                logged.headerNames.append(QString::fromLatin1(field.first).toLower());
            logged.authorized = r->account.has_value();
            logged.bodyLength = r->bodyBytes;
            logged.bodySha256 = QString::fromLatin1(r->bodyHash->result().toHex());
            logged.fault = faulted;
            logged.status = status;
            self->m_hooks.record(std::move(logged));
        }
    });

    // Everything below is decided from the head alone, before a byte of the body is read.
    const qint64 limit = bodyLimit(head.method, head.target);
    // A request that declares no length counts as 0 in this comparison.
    if (head.contentLength.value_or(0) > limit) {
        ex->error(413, QStringLiteral("too_large"),
                  QStringLiteral("This request takes at most %1 bytes.").arg(limit));
        return {};
    }
    if (fault) { // a scripted answer, after the body, as the service would give it
        // The pieces are counted as they arrive and then dropped, so the log still has length and
        // hash. Status 0 stands for cutting the connection without an answer.
        return {[r](QByteArrayView piece) { r->count(piece); },
                [ex, fault = *fault](QByteArray) {
                    if (fault.status == 0)
                        ex->drop();
                    else
                        ex->send(fault.status, fault.contentType, fault.body);
                }};
    }
    const bool api = r->path == u"/api" || r->path.startsWith(u"/api/");
    if (api && !r->isGet() && !r->account) { // answered 401 (or 500) without the body
        route(*r, ex);
        return {};
    }
    // Three results are possible: a plan for receiving an upload, a refusal already sent, which
    // answered() tells apart, or no upload at all, and then the body is buffered.
    if (auto upload = beginUpload(r, ex))
        return std::move(*upload);
    if (ex->answered())
        return {};
    // Without a callback for pieces the whole body arrives at the end, so it is counted here,
    // once. Counting comes before the move, which leaves the variable without its content.
    return {nullptr, [self, r, ex](QByteArray body) {
                if (!self)
                    return;
                r->count(body);
                r->body = std::move(body);
                self->route(*r, ex);
            }};
}

void Service::route(Request& r, const std::shared_ptr<Exchange>& ex) {
    if (r.path.startsWith(u"/_test/")) {
        routeTestHooks(r, ex, r.path);
        return;
    }
    // "/r/AbC/video.mp4" gives "r", "AbC" and "video.mp4", still percent-encoded. "/" gives one
    // empty segment, the case sent to /home, and "/home/" gives two, so it ends at the 404.
    const QStringList segments = r.path.mid(1).split(u'/');
    const QString& top = segments.value(0);
    // HTTP requires a 405 to name the methods that are allowed, so each caller passes its own
    // list. HEAD goes with GET throughout, as isGet() covers both.
    auto notAllowed = [&](const QByteArray& allow) {
        ex->send(405, "text/plain; charset=utf-8", "Method not allowed.\n", {{"Allow", allow}});
    };

    if (top == u"api") {
        routeApi(r, ex, segments);
    } else if (segments.size() == 1 && top.isEmpty()) {
        r.isGet() ? ex->seeOther("/home") : notAllowed("GET, HEAD");
    } else if (segments.size() == 1 && top == u"connect-app") {
        if (r.isGet())
            signInPage(r, ex);
        else if (r.method == u"POST")
            signInSubmit(r, ex);
        else
            notAllowed("GET, HEAD, POST");
    } else if (segments.size() == 1 && top == u"home") {
        r.isGet() ? libraryPage(r, ex) : notAllowed("GET, HEAD");
    } else if (top == u"r" && segments.size() == 2) {
        r.isGet() ? watchPage(r, ex, segments[1]) : notAllowed("GET, HEAD");
    } else if (top == u"r" && segments.size() == 3) {
        r.isGet() ? recordingFile(r, ex, segments[1], segments[2]) : notAllowed("GET, HEAD");
    } else {
        ex->html(404,
                 pages::message(QStringLiteral("Nothing here"),
                                QStringLiteral("There is no page at this address.")),
                 {{"Content-Security-Policy", pageSecurity}});
    }
}

// The details go to the server's own output; the client learns only that storage failed.
void Service::storageFailure(const std::shared_ptr<Exchange>& ex, const Error& error) {
    std::fprintf(stderr, "tamsel-server: %s\n", qPrintable(error.description()));
    ex->error(500, QStringLiteral("storage"),
              QStringLiteral("The server could not store or read this recording."));
}

QString Service::recordingUrl(const QString& id) const {
    return m_origin.toString(QUrl::FullyEncoded) + QStringLiteral("/r/") + id;
}

// Name, value and path go in unquoted, so they must not contain a semicolon. Without maxAge the
// cookie lasts for the browser session, and a maxAge of 0 makes the browser delete it.
QByteArray Service::cookieHeader(const QString& name, const QString& value, const QString& path,
                                 std::optional<int> maxAge) const {
    QByteArray cookie =
        name.toLatin1() + '=' + value.toLatin1() + "; Path=" + path.toLatin1() + "; HttpOnly; SameSite=Lax";
    if (maxAge)
        cookie += "; Max-Age=" + QByteArray::number(*maxAge);
    // Browsers do not accept Secure cookies from ordinary http origins, so the attribute follows
    // the public address, also when a proxy in front handles https.
    if (m_origin.scheme() == u"https")
        cookie += "; Secure";
    return cookie;
}

} // namespace tamsel::server
