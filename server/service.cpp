/*
 * Serves recordings over HTTP: a sign-in form makes accounts, movies arrive in numbered parts, are
 * joined, and are shown under a share link. A request head comes to onHead, which finds the
 * account and returns a plan for the body; route then picks a handler, while uploads stream into a
 * file between beginUpload and finishUpload. A completion goes from complete to a worker thread
 * and back to finishAssembly. Meanwhile m_completing holds the recording's id and the requests
 * waiting for it, and part uploads, further completions and deletions look there first. Start
 * opens the data folder, the database and the port, in that order.
 */
#include "service.h"

#include "exchange.h"
#include "pages.h"
#include "secrets.h"
#include "upload_file.h"

#include "service/account.h"
#include "service/json.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <malloc.h>
#include <sys/stat.h>

namespace tamsel::server {

namespace {

constexpr qint64 smallBodyBytes = 1 << 20; // JSON requests, forms, test hooks
constexpr int minSide = 2;
constexpr int maxSide = 7680;
// 2,592,000 seconds. libraryPage subtracts it from nowSeconds(), so it has to stay in seconds.
constexpr double sessionLifetime = 30 * 86400.0;
// How long a completion waits for the viewers' movie before it answers "processing".
constexpr int finalMovieAnswerMs = 5000;
// Two cookies with different jobs: the first signs a browser in to the library page, the second
// only ties a sign-in form to the browser it was shown in.
const QString sessionCookie = QStringLiteral("tamsel_session");
const QString signInCookie = QStringLiteral("tamsel_signin");

// No name is ever looked up: apart from "localhost", text that is not an address gives a null
// QHostAddress and so false. That matters to routeTestHooks, where a foreign name that resolves to
// this machine must not count as local.
bool isLoopbackHost(const QString& host) {
    if (host == u"localhost")
        return true;
    const QHostAddress address(host);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? (v4 >> 24) == 127 : address.isLoopback();
}

// The host and port of a Host header ("localhost:8787", "[::1]:8787", "127.0.0.1"); the host is
// empty when the header is malformed.
std::pair<QString, QString> splitHostHeader(const QByteArray& header) {
    const QString value = QString::fromLatin1(header.trimmed());
    // An IPv6 address needs its brackets, since its own colons would be taken for the port's. In
    // "[::1]:8787" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6. After the bracket, anything but a colon or the end is malformed.
    if (value.startsWith(u'[')) {
        const auto close = value.indexOf(u']');
        if (close < 0 || (close + 1 < value.size() && value[close + 1] != u':'))
            return {};
        return {value.mid(1, close - 1), value.mid(close + 2)};
    }
    // Without brackets one colon at most is allowed: a bare "::1" has two and is refused, because
    // its last group could not be told from a port. With no colon the port stays empty.
    const auto colon = value.indexOf(u':');
    if (colon >= 0 && value.indexOf(u':', colon + 1) >= 0)
        return {};
    return {colon < 0 ? value : value.left(colon), colon < 0 ? QString() : value.mid(colon + 1)};
}

// Wall-clock time with a fraction, for moments that are stored: creation, completion, sessions and
// invitations. It can jump when the clock is set, so durations are taken from monotonicNs()
// instead.
double nowSeconds() {
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Never runs backwards, but its zero point means nothing by itself: use it for differences against
// another steady_clock reading, as the access log does with the head's startedNs.
qint64 monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "/a/b" with "x=1&y=2" gives "/a/b?x&y": the names tell what was asked, the values stay out of the log.
QString pathForLog(const QString& path, const QString& rawQuery) {
    if (rawQuery.isEmpty())
        return path;
    QStringList names;
    // An item without "=" is logged whole, as it is all name; empty items vanish, so "x=1&&y"
    // gives "x&y".
    for (const auto& item : rawQuery.split(u'&', Qt::SkipEmptyParts))
        names.append(item.section(u'=', 0, 0));
    return path + u'?' + names.join(u'&');
}

// A whole number from `min` to `max` written in plain digits.
std::optional<int> wholeNumber(const QString& text, int min, int max) {
    // Nine digits at most keep the sum inside an int: 999,999,999 is below 2,147,483,647, so the
    // loop needs no overflow check. A tenth digit is refused even when it is a leading zero.
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (const QChar c : text) {
        // Compared with the ASCII digits rather than QChar::isDigit(), which also accepts the
        // digits of other scripts. Signs and spaces fail here too. "12" runs 0, 1, 1 * 10 + 2 =
        // 12.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

// An absent value fails like a wrong one, so callers can pass what they read from JSON without a
// check of their own. 1080 passes; 1081, 0 and 7682 do not.
bool isSide(std::optional<int> v) {
    return v && *v >= minSide && *v <= maxSide && *v % 2 == 0;
}

// The media type of a content-type header, lower case, without parameters.
QString mediaType(const QByteArray& header) {
    // "Video/MP4; codecs=x" gives "video/mp4". A missing header gives an empty string, which then
    // matches no expected type.
    return QString::fromLatin1(header.split(';').value(0).trimmed().toLower());
}

QHash<QString, QString> cookies(const QByteArray& header) {
    QHash<QString, QString> out;
    for (const auto& piece : header.split(';')) {
        const auto eq = piece.indexOf('=');
        // Drops pieces without "=" (-1) and those with an empty name (0). If a name comes twice
        // the later value wins, because insert replaces.
        if (eq <= 0)
            continue;
        out.insert(QString::fromLatin1(piece.left(eq).trimmed()),
                   QString::fromLatin1(piece.mid(eq + 1).trimmed()));
    }
    return out;
}

// application/x-www-form-urlencoded: '+' is a space, then percent escapes.
QHash<QString, QString> formFields(const QByteArray& body) {
    QHash<QString, QString> out;
    for (QByteArray piece : body.split('&')) {
        // The plus signs have to go before the percent escapes are decoded, or a real plus sent as
        // %2B would become a space as well: "a+b%2Bc" must give "a b+c". Splitting at "&" and "="
        // comes before decoding for the same reason, so an escaped %26 stays part of its value.
        piece.replace('+', ' ');
        const auto eq = piece.indexOf('=');
        const QByteArray name = eq < 0 ? piece : piece.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : piece.mid(eq + 1);
        out.insert(QUrl::fromPercentEncoding(name), QUrl::fromPercentEncoding(value));
    }
    return out;
}

// Format characters are refused besides control characters because they are invisible yet change
// how text reads, such as U+202E, which reverses the direction of what follows it.
bool hasControlCharacters(const QString& text) {
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return true;
    }
    return false;
}

// Leaves letters, digits and "-._~" as they are and escapes the rest, so "a&b" becomes "a%26b" and
// cannot end its field early in the address that signInSubmit builds.
QByteArray percent(const QString& value) {
    return QUrl::toPercentEncoding(value);
}

// For pages without scripts: script-src is not named, so it falls back to default-src 'none'.
// form-action has no such fallback, and leaving it out is what lets the sign-in form be posted and
// its answer redirect to the app.
const QByteArray pageSecurity =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'";

// For pages with a script of their own. The nonce must be the one given to the page's builder, or
// the browser will not run the script; callers make a new one for each response.
QByteArray scriptSecurity(const QString& nonce) {
    return "default-src 'none'; img-src 'self'; media-src 'self'; connect-src 'self'; style-src "
           "'unsafe-inline'; "
           "script-src 'nonce-" +
           nonce.toLatin1() + "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

} // namespace

// What is known of one request. onHead creates it and the callbacks share it, so it lives until
// the last of them is gone: the body callbacks add to it and the done callback reads its totals
// for the logs.
struct Service::Request {
    RequestHead head;
    QString method;
    QString path; // percent-encoded, as sent
    QString rawQuery;
    QUrlQuery query;
    QByteArray body; // buffered bodies only; uploads go to their file
    // Set for any Authorization header, even one of another scheme or with a malformed token.
    // Together with an empty account it means that a sign-in was tried and failed, which routeApi
    // answers with 401 instead of treating the caller as anonymous.
    bool bearerGiven = false;
    std::optional<AccountRow> account; // the bearer token's account
    std::optional<Error> authFailure;  // the database could not say
    // Counts the bytes that really came in, not the declared length; a request answered from its
    // head keeps 0.
    qint64 bodyBytes = 0;
    std::optional<QCryptographicHash> bodyHash; // for the test hooks' request log

    // HEAD is routed exactly like GET, which is why the Allow lists name both.
    bool isGet() const { return method == u"GET" || method == u"HEAD"; }
    // Decoded fully, with the first value taken when a name is repeated. An absent name and an
    // empty value both give an empty string; use query.hasQueryItem where the difference matters.
    QString param(const QString& name) const { return query.queryItemValue(name, QUrl::FullyDecoded); }
    QByteArray header(const char* name) const { return head.value(name); }
    // Every body byte should pass here once: piece by piece for streamed bodies, in one call for
    // buffered ones. Counting a piece twice would spoil both the logged length and the hash.
    void count(QByteArrayView piece) {
        bodyBytes += piece.size();
        if (bodyHash)
            bodyHash->addData(piece);
    }
};

// The database receives only the hash, so the returned token is the single readable copy and
// cannot be looked up again later. accountId may be null and is written only on success.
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
    // 16 random bytes make 32 hexadecimal digits, the length signInSubmit demands before it looks
    // a code up; the two must change together. As with tokens, only the hash is stored.
    const QString code = newSecretHex(16);
    if (auto made = database.createInvitation(sha256Hex(code), workspace, nowSeconds()); !made)
        return fail(made.error());
    return code;
}

// Applies to the whole process. Blocks under 32 MiB then come from the heap instead of a fresh
// mapping each, and free memory at the heap's top goes back to the system only beyond 64 MiB.
// Setting the thresholds also switches off glibc's own adjustment of them, so buffers for 5 MiB
// parts can be reused without system calls and page faults each time.
void keepUploadBuffersInHeap() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

Result<std::unique_ptr<Database>> openDataFolder(const QString& dir, bool newDatabase) {
    if (auto ok = makePrivateFolder(dir); !ok)
        return fail(ok.error());
    const QString path = dir + QStringLiteral("/tamsel.sqlite");
    // Has to come before Database::open, since it rests on the database file being absent. With an
    // empty set of known ids every recording folder counts as unknown, so one folder is enough to
    // refuse the start. An empty data folder passes and gets a new database without the flag.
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
    auto database = Database::open(path);
    // Owner may read and write, nobody else: the file holds the accounts and the secret behind the
    // sign-in form. A failed open is passed on to the caller as it is.
    if (database)
        ::chmod(QFile::encodeName(path).constData(), 0600);
    return database;
}

// Compares the database with the recording folders in both directions and returns one line for
// each difference; an empty list means they agree. It reports and deletes nothing.
Result<QStringList> checkDataFolder(const QString& dir) {
    const QString path = dir + QStringLiteral("/tamsel.sqlite");
    // Tested first so that a check of a mistyped folder ends in this error rather than in a report
    // about an empty database.
    if (!QFileInfo::exists(path))
        return fail(Error::file(QStringLiteral("There is no database at %1.").arg(path)));
    auto database = Database::open(path);
    if (!database)
        return fail(database.error());
    auto ids = (*database)->recordingIds();
    if (!ids)
        return fail(ids.error());
    const RecordingFiles files(dir + QStringLiteral("/recordings"));
    const QSet<QString> known(ids->begin(), ids->end());
    QStringList lines;
    for (const auto& name : files.unknownFolders(known))
        lines.append(QStringLiteral("unknown folder: %1 (not in the database; left alone)")
                         .arg(QString::fromLatin1(escapeForLog(QFile::encodeName(files.folder(name))))));
    for (const auto& id : *ids) {
        // A missing folder is normal for an unfinished recording, because startRecording adds the
        // row and the folder comes with the first upload. So only finished rows are reported; a
        // row that cannot be read is passed over.
        if (!QFileInfo::exists(files.folder(id))) {
            auto row = (*database)->recording(id);
            if (row && *row && (*row)->isFinished())
                lines.append(QStringLiteral("missing folder: %1 (a finished recording without its files)")
                                 .arg(files.folder(id)));
        }
    }
    return lines;
}

QByteArray escapeForLog(QByteArrayView text) {
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5c, so that a client sending the four characters \x0a
        // cannot be confused with one sending a line feed. Bytes from 0x7f up are escaped as well,
        // which keeps the output plain ASCII.
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out.append(c);
        } else {
            static const char hex[] = "0123456789abcdef";
            out.append("\\x");
            // The two halves of the byte pick one digit each: 0x0a gives index 0 and index 10,
            // hence "0a". The byte was made unsigned above because a negative char would index
            // before the table.
            out.append(hex[b >> 4]);
            out.append(hex[b & 15]);
        }
    }
    return out;
}

Service::Service(ServerOptions options, std::unique_ptr<Database> database, QString dataDir)
    : m_options(std::move(options))
    , m_database(std::move(database))
    , m_files(dataDir + QStringLiteral("/recordings")) {
    // One thread joins one movie at a time, in the order the completions came in; more threads
    // would only compete for the same disk.
    m_assembly.setMaxThreadCount(1);
}

Service::~Service() {
    // The jobs hold a bare pointer to the service, so they must end before any member goes. A
    // finishAssembly they queued no longer runs, as the event dies with the object; its requests
    // are then still in m_completing and get their answer below.
    m_assembly.waitForDone();
    m_finalMovies.stop(); // an unfinished one is made again at the next start
    // Completions still waiting get their answer while everything they log to still exists.
    const auto waiting = std::exchange(m_completing, {});
    for (const auto& list : waiting) {
        for (const auto& ex : list)
            ex->error(503, QStringLiteral("stopping"), QStringLiteral("The service is stopping."));
    }
    delete m_frontEnd; // its connections report to the service as they go
    m_frontEnd = nullptr;
}

// Builds a service that is ready to answer, or returns the first error. The steps depend on each
// other: options are checked before the disk is touched, folders are tidied before uploads can
// arrive, and the final origin needs the port that was really opened.
Result<std::unique_ptr<Service>> Service::start(const ServerOptions& options) {
    // Worked out with the port asked for, just to refuse a bad combination early. It is computed
    // again after listening, because port 0 lets the system choose one.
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
    auto database = openDataFolder(dataDir, options.newDatabase);
    if (!database)
        return fail(database.error());
    std::unique_ptr<Service> service(new Service(options, std::move(*database), dataDir));

    auto ids = service->m_database->recordingIds();
    if (!ids)
        return fail(ids.error());
    // known holds every id, the other two sets split the finished ones. A recording whose viewers'
    // movie is still due goes to processing and not to finished, so that tidy does not treat its
    // parts as leftovers.
    QSet<QString> known, finished, processing;
    for (const auto& id : *ids) {
        known.insert(id);
        // A row that cannot be read leaves its id in known alone, so its folder is neither
        // reported as unknown nor tidied as finished.
        if (auto row = service->m_database->recording(id); row && *row && (*row)->isFinished())
            ((*row)->isProcessing() ? processing : finished).insert(id);
    }
    // Folders the database does not know are reported, never deleted: they may be all that is
    // left of a lost or replaced database.
    for (const auto& name : service->m_files.tidy(known, finished))
        std::fprintf(stderr,
                     "tamsel-server: %s is not in the database; left alone (see tamsel-server check)\n",
                     escapeForLog(QFile::encodeName(service->m_files.folder(name))).constData());
    // A viewers' movie that an earlier run did not finish is made again, from the assembled movie
    // it left in place (the parts stay until then).
    for (const auto& id : processing)
        service->m_finalMovies.start(id, service->m_files.moviePath(id));

    // The key of the form value that signInPage puts out and signInSubmit checks. Both must use
    // the same one, so it is read once here and kept.
    auto secret = service->m_database->secret(QStringLiteral("sign-in form"));
    if (!secret)
        return fail(secret.error());
    service->m_formSecret = *secret;

    auto* tcp = new FrontEnd(service.get(), options.limits, service.get());
    service->m_frontEnd = tcp;
    if (!tcp->listen(options.address, options.port)) {
        return fail(
            Error::network(int(tcp->serverError()), QStringLiteral("Could not listen on %1 port %2: %3")
                                                        .arg(options.address.toString())
                                                        .arg(options.port)
                                                        .arg(tcp->errorString())));
    }
    // From here on the real port counts. m_origin is the base of the share links, decides whether
    // cookies are marked Secure, and is what the test hooks compare an Origin header with.
    service->m_port = tcp->serverPort();
    auto origin = publicOrigin(options, service->m_port);
    if (!origin)
        return fail(origin.error());
    service->m_origin = *origin;
    // Anyone who reaches the page may make an account only when the service is on this machine.
    service->m_signUpOpen = options.signUp.value_or(isLoopbackHost(origin->host()));
    return service;
}

// The most bytes a body may have, found from method and target alone so that it can be applied
// before reading. For "PUT /api/recordings/x/parts?part=3" the path ends in "/parts" and the limit
// is partBytes, 5,242,880. A side file with an unknown kind gets the small limit and is refused
// with a clear message in beginUpload.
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
    // The line is put together first and written with one call, so output from another thread
    // cannot land in its middle; the flush makes it visible at once when stderr goes to a file.
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

// Logs a refusal for which there is no Request, just the raw method and target: sizes and time are
// therefore 0. A dash stands in for an empty method or target, which keeps the columns of the log
// line in place.
void Service::onRefused(const QByteArray& method, const QByteArray& target, int status) {
    const QString text = QString::fromLatin1(target);
    const auto q = text.indexOf(u'?');
    accessLog(method.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(method),
              text.isEmpty() ? QStringLiteral("-")
                             : pathForLog(q < 0 ? text : text.left(q), q < 0 ? QString() : text.mid(q + 1)),
              status, 0, 0, 0);
}

// Decides from the head how the body is taken. An empty plan means the answer has been given and
// no body is wanted; a plan with a first function streams pieces to it; one without collects the
// body and passes it whole to the second function.
BodyPlan Service::onHead(const RequestHead& head, const std::shared_ptr<Exchange>& ex) {
    auto r = std::make_shared<Request>();
    r->head = head;
    r->method = QString::fromLatin1(head.method);
    const auto q = head.target.indexOf('?');
    r->path = QString::fromLatin1(q < 0 ? head.target : head.target.left(q));
    r->rawQuery = q < 0 ? QString() : QString::fromLatin1(head.target.mid(q + 1));
    r->query = QUrlQuery(r->rawQuery);

    // Who is asking: a bearer token of the form the client sends, known to the database.
    const QByteArray authorization = head.value("authorization").trimmed();
    r->bearerGiven = !authorization.isEmpty();
    // The scheme name is matched without regard to case. The size test comes first because
    // first(7) needs at least 7 bytes, and "more than 7" also demands something after the space.
    if (authorization.size() > 7 && authorization.first(7).toLower() == "bearer ") {
        const QString token = QString::fromLatin1(authorization.mid(7).trimmed());
        if (Account::isToken(token, m_options.tokenPrefix)) {
            // Three outcomes: a database error is kept in authFailure and becomes a 500, an
            // unknown token leaves account empty and becomes a 401, a known one sets it. Text not
            // shaped like a token never gets this far, so it costs no query.
            auto account = m_database->accountForToken(sha256Hex(token));
            if (account)
                r->account = *account;
            else
                r->authFailure = account.error();
        }
    }

    const bool hook = r->path.startsWith(u"/_test/");
    // Calls to the hooks themselves stay out of the request log and use up no fault, otherwise a
    // test reading the log would change what it reads.
    const bool recordIt = m_options.testHooks && !hook;
    std::optional<Fault> fault;
    if (recordIt) {
        r->bodyHash.emplace(QCryptographicHash::Sha256);
        // Taken when the head arrives, before any other check, so queued faults are used in the
        // order the requests begin and even by requests that would have been refused.
        fault = m_hooks.takeFault(r->method, r->path);
    }

    // The exchange's callbacks can outlive the service while it stops; the guarded pointer turns
    // null then, and each callback tests it before using the service.
    QPointer<Service> self(this);
    // Registered before the first possible answer below, so refusals from the head alone are
    // logged as well. The path for the log is prepared now, with the query's values already
    // removed.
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
            // bodyHash is engaged exactly when recordIt is true, so the dereference holds. For a
            // request answered without its body this is the hash of no bytes.
            logged.bodySha256 = QString::fromLatin1(r->bodyHash->result().toHex());
            logged.fault = faulted;
            logged.status = status;
            self->m_hooks.record(std::move(logged));
        }
    });

    // Everything below is decided from the head alone, before a byte of the body is read.
    const qint64 limit = bodyLimit(head.method, head.target);
    if (head.contentLength.value_or(0) > limit) {
        ex->error(413, QStringLiteral("too_large"),
                  QStringLiteral("This request takes at most %1 bytes.").arg(limit));
        return {};
    }
    if (fault) { // a scripted answer, after the body, as the service would give it
        return {[r](QByteArrayView piece) { r->count(piece); },
                [ex, fault = *fault](QByteArray) {
                    // Status 0 stands for no answer at all: the connection is dropped after the
                    // body was received, which lets a test see how a client copes with a lost
                    // reply.
                    if (fault.status == 0)
                        ex->drop();
                    else
                        ex->send(fault.status, fault.contentType, fault.body);
                }};
    }
    const bool api = r->path == u"/api" || r->path.startsWith(u"/api/");
    // route needs no body here: for these requests routeApi stops at authFailure or at the missing
    // account, both before any handler looks at r.body. Refusing now saves receiving an upload
    // that would be thrown away.
    if (api && !r->isGet() && !r->account) { // answered 401 (or 500) without the body
        route(*r, ex);
        return {};
    }
    // No plan can mean two things: the request is not an upload, or it was one and has been
    // refused. answered() tells them apart, and only the first goes on to the buffered path.
    if (auto upload = beginUpload(r, ex))
        return std::move(*upload);
    if (ex->answered())
        return {};
    return {nullptr, [self, r, ex](QByteArray body) {
                if (!self)
                    return;
                // Counted before the move, which leaves body without its bytes. The shared
                // pointers in the capture keep the request and its exchange alive until the body
                // is complete.
                r->count(body);
                r->body = std::move(body);
                self->route(*r, ex);
            }};
}

// Picks the handler by the path's segments. It runs after the whole body is in, or straight from
// onHead for API calls without an account, when r.body is still empty.
void Service::route(Request& r, const std::shared_ptr<Exchange>& ex) {
    if (r.path.startsWith(u"/_test/")) {
        routeTestHooks(r, ex, r.path);
        return;
    }
    // "/r/abc/video.mp4" becomes "r", "abc", "video.mp4", and "/" becomes one empty segment. The
    // path is still percent-encoded, so an escaped slash does not split. A trailing slash adds an
    // empty segment: "/home/" has two and ends in the 404.
    const QStringList segments = r.path.mid(1).split(u'/');
    const QString& top = segments.value(0);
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

// The details, which may include file paths, go to stderr; the client gets the same general
// sentence whatever went wrong.
void Service::storageFailure(const std::shared_ptr<Exchange>& ex, const Error& error) {
    std::fprintf(stderr, "tamsel-server: %s\n", qPrintable(error.description()));
    ex->error(500, QStringLiteral("storage"),
              QStringLiteral("The server could not store or read this recording."));
}

// Checks run from cheap to costly and answer once each: token, shape of the path, method, form of
// the id, then the row and its owner. Every branch must return after answering, since the next
// check would answer again.
void Service::routeApi(Request& r, const std::shared_ptr<Exchange>& ex, const QStringList& segments) {
    auto notFound = [&] {
        ex->error(404, QStringLiteral("not_found"), QStringLiteral("No such recording."));
    };
    auto notAllowed = [&](const QByteArray& allow) {
        ex->send(405, "application/json",
                 R"({"error":"This method is not allowed here.","code":"method_not_allowed"})",
                 {{"Allow", allow}});
    };
    auto unauthorized = [&] {
        ex->error(401, QStringLiteral("unauthorized"), QStringLiteral("Sign in again."));
    };
    if (r.authFailure) {
        storageFailure(ex, *r.authFailure);
        return;
    }
    const bool recordings = segments.value(1) == u"recordings";

    // GET /api/recordings/{id}: the owner's token, or anyone once the recording is finished.
    if (recordings && segments.size() == 3 && r.isGet()) {
        // A token that was sent but not accepted gets 401 even where an anonymous caller would be
        // served, so an app with a stale token learns that it must sign in again.
        if (r.bearerGiven && !r.account) {
            unauthorized();
            return;
        }
        if (!isRecordingId(segments[2])) {
            notFound();
            return;
        }
        auto rec = m_database->recording(segments[2]);
        if (!rec) {
            storageFailure(ex, rec.error());
            return;
        }
        // Tests the row first because it may be absent. An unfinished recording is shown to its
        // owner alone; everybody else gets the same 404 as for an id that does not exist.
        const bool owner = *rec && r.account && r.account->id == (*rec)->account;
        if (!*rec || !(owner || (*rec)->isFinished())) {
            notFound();
            return;
        }
        metadata(ex, **rec);
        return;
    }

    if (!r.account) {
        unauthorized();
        return;
    }
    if (!recordings || segments.size() < 2 || segments.size() > 4) {
        ex->error(404, QStringLiteral("not_found"), QStringLiteral("Not found."));
        return;
    }
    if (segments.size() == 2) {
        r.method == u"POST" ? startRecording(r, ex, *r.account) : notAllowed("POST");
        return;
    }

    // Empty when there are only three segments, which is the recording itself. The method is
    // settled before the database is asked, so a wrong one gives 405 whether or not the id exists.
    const QString action = segments.value(3);
    QString allowed;
    if (segments.size() == 3)
        allowed = QStringLiteral("DELETE");
    else if (action == u"parts" || action == u"sidecar")
        allowed = QStringLiteral("PUT");
    else if (action == u"complete")
        allowed = QStringLiteral("POST");
    else {
        ex->error(404, QStringLiteral("not_found"), QStringLiteral("Not found."));
        return;
    }
    if (r.method != allowed) {
        // GET and HEAD on a recording were served further up, so they belong in its Allow list
        // although only DELETE is accepted from here on.
        notAllowed(segments.size() == 3 ? QByteArray("GET, HEAD, DELETE") : allowed.toLatin1());
        return;
    }

    // Another account's recording gets the same answer as an unknown one: ids cannot be probed.
    const QString& id = segments[2];
    if (!isRecordingId(id)) {
        notFound();
        return;
    }
    auto rec = m_database->recording(id);
    if (!rec) {
        storageFailure(ex, rec.error());
        return;
    }
    if (!*rec || (*rec)->account != r.account->id) {
        notFound();
        return;
    }
    if (segments.size() == 3)
        discard(r, ex, **rec);
    else if (action == u"complete")
        complete(r, ex, **rec);
    else // parts and side files are taken from the head (beginUpload); this one was not
        ex->error(404, QStringLiteral("not_found"), QStringLiteral("Not found."));
}

// Measured from the disk on each call, not from a stored total, so it cannot drift from what is
// there. Everything directly in the folders counts: parts, movies, side files and hidden files. A
// recording that has no folder yet adds 0.
Result<qint64> Service::storageUsed(qint64 account) const {
    auto rows = m_database->recordings(account);
    if (!rows)
        return fail(rows.error());
    qint64 total = 0;
    for (const auto& row : *rows) {
        const QDir folder(m_files.folder(row.id));
        for (const auto& file : folder.entryInfoList(QDir::Files | QDir::Hidden))
            total += file.size();
    }
    return total;
}

QString Service::recordingUrl(const QString& id) const {
    return m_origin.toString(QUrl::FullyEncoded) + QStringLiteral("/r/") + id;
}

// Adds the row of a new recording in state "uploading" and answers with its id and link. No folder
// is made; that waits for the first upload.
void Service::startRecording(Request& r, const std::shared_ptr<Exchange>& ex, const AccountRow& account) {
    auto bad = [&](const QString& sentence) { ex->error(400, QStringLiteral("bad_request"), sentence); };
    const auto body = json::object(r.body);
    if (!body) {
        bad(QStringLiteral("The body must be a JSON object."));
        return;
    }
    // A missing key gives an empty optional, which compares unequal, so absent and wrong values
    // end in the same message. The same holds for surface below, which is why it can be
    // dereferenced later.
    if (json::string(*body, QLatin1StringView("mimeType")) != QStringLiteral("video/mp4")) {
        bad(QStringLiteral("mimeType must be \"video/mp4\"."));
        return;
    }
    const auto surface = json::string(*body, QLatin1StringView("surface"));
    if (surface != QStringLiteral("monitor") && surface != QStringLiteral("window")) {
        bad(QStringLiteral("surface must be \"monitor\" or \"window\"."));
        return;
    }
    const auto width = json::integer(*body, QLatin1StringView("width"));
    const auto height = json::integer(*body, QLatin1StringView("height"));
    if (!isSide(width) || !isSide(height)) {
        bad(QStringLiteral("width and height must be even whole numbers from 2 to 7680."));
        return;
    }

    RecordingRow row;
    row.account = account.id;
    row.state = QStringLiteral("uploading");
    row.surface = *surface;
    row.width = *width;
    row.height = *height;
    row.created = nowSeconds();
    Result<void> inserted = fail(Error::file(QStringLiteral("no id")));
    // inserted starts as a failure so that the first round runs. Any failed insert is tried again
    // under a new id, not only a clash, and the error of the last attempt is the one reported.
    for (int attempt = 0; attempt < 3 && !inserted;
         ++attempt) { // a clash of 143 random bits: never, in practice
        row.id = newRecordingId();
        inserted = m_database->insertRecording(row);
    }
    if (!inserted) {
        storageFailure(ex, inserted.error());
        return;
    }

    QJsonObject answer{{QStringLiteral("id"), row.id}, {QStringLiteral("url"), recordingUrl(row.id)}};
    if (m_options.capSeconds)
        answer.insert(QStringLiteral("capSeconds"), *m_options.capSeconds);
    if (m_options.enforce)
        answer.insert(QStringLiteral("enforce"), *m_options.enforce);
    ex->json(200, answer);
}

namespace {

void finishedAnswer(Exchange& ex) {
    ex.error(409, QStringLiteral("finished"), QStringLiteral("Recording is already finished"));
}

// Sent while the id is in m_completing: to parts, which would change files that are being joined,
// and to deletions, which would take them away.
void busyAnswer(Exchange& ex) {
    ex.error(409, QStringLiteral("busy"), QStringLiteral("This recording is being completed."));
}

} // namespace

// Returns a plan when the upload may go ahead. Otherwise it returns nothing, having either
// answered the refusal or, if the request is not an upload at all, left it untouched for route. No
// folder or file is created until every check has passed.
std::optional<BodyPlan> Service::beginUpload(const std::shared_ptr<Request>& r,
                                             const std::shared_ptr<Exchange>& ex) {
    const QStringList segments = r->path.mid(1).split(u'/');
    if (r->method != u"PUT" || !r->account || segments.size() != 4 || segments[0] != u"api" ||
        segments[1] != u"recordings" || (segments[3] != u"parts" && segments[3] != u"sidecar"))
        return std::nullopt;
    const bool part = segments[3] == u"parts";
    const QString id = segments[2];
    // Another account's recording gets the same answer as an unknown one: ids cannot be probed.
    auto notFound = [&] {
        ex->error(404, QStringLiteral("not_found"), QStringLiteral("No such recording."));
    };
    if (!isRecordingId(id)) {
        notFound();
        return std::nullopt;
    }
    auto rec = m_database->recording(id);
    if (!rec) {
        storageFailure(ex, rec.error());
        return std::nullopt;
    }
    if (!*rec || (*rec)->account != r->account->id) {
        notFound();
        return std::nullopt;
    }
    if ((*rec)->isFinished()) {
        finishedAnswer(*ex);
        return std::nullopt;
    }

    QString path;
    std::optional<int> number;
    std::optional<SideKind> kind;
    if (part) {
        // Only parts are held back during a completion: the joining does not read side files, so
        // these may still arrive.
        if (m_completing.contains(id)) { // its parts are being read right now
            busyAnswer(*ex);
            return std::nullopt;
        }
        // Also the guard for the file name: partPath is built from this checked number and not
        // from the client's text.
        number = wholeNumber(r->param(QStringLiteral("part")), 1, maxPartNumber);
        if (!number) {
            ex->error(400, QStringLiteral("bad_request"),
                      QStringLiteral("part must be a whole number from 1 to 10000."));
            return std::nullopt;
        }
        // The track may be left out; if it is there, even empty, it has to be "screen".
        if (r->query.hasQueryItem(QStringLiteral("track")) &&
            r->param(QStringLiteral("track")) != u"screen") {
            ex->error(400, QStringLiteral("bad_request"), QStringLiteral("track must be \"screen\"."));
            return std::nullopt;
        }
        path = m_files.partPath(id, *number);
    } else {
        kind = SideKind::named(r->param(QStringLiteral("kind")));
        if (!kind) {
            ex->error(400, QStringLiteral("bad_request"),
                      QStringLiteral("kind must be audio, poster, events or cursor."));
            return std::nullopt;
        }
        // Compared without parameters, so "application/json; charset=utf-8" passes where
        // "application/json" is expected.
        if (mediaType(r->header("content-type")) != kind->contentType) {
            ex->error(
                400, QStringLiteral("bad_content_type"),
                QStringLiteral("The %1 side file must be sent as %2.").arg(kind->name, kind->contentType));
            return std::nullopt;
        }
        path = m_files.sidePath(id, *kind);
    }
    // (The body's length against the route's limit was checked before.)
    if (m_options.quotaBytes > 0) {
        auto used = storageUsed(r->account->id);
        if (!used) {
            storageFailure(ex, used.error());
            return std::nullopt;
        }
        if (*used + r->head.contentLength.value_or(0) > m_options.quotaBytes) {
            ex->error(413, QStringLiteral("quota"), QStringLiteral("Storage quota reached."));
            return std::nullopt;
        }
    }
    // Called for every upload, so it has to succeed on a folder that already exists; the first
    // upload is the one that makes it.
    if (auto folder = makePrivateFolder(m_files.folder(id)); !folder) {
        storageFailure(ex, folder.error());
        return std::nullopt;
    }
    auto created = UploadFile::create(path);
    if (!created) {
        storageFailure(ex, created.error());
        return std::nullopt;
    }
    // Shared because both functions of the plan need the file: the first fills it, the second
    // commits it.
    std::shared_ptr<UploadFile> file = std::move(*created);
    QPointer<Service> self(this);
    return BodyPlan{[r, file](QByteArrayView piece) {
                        r->count(piece);
                        file->append(piece);
                    },
                    [self, r, ex, file, id, number, kind](QByteArray) {
                        if (self)
                            self->finishUpload(*r, ex, *file, id, number, kind);
                    }};
}

// The second half of an upload, run when the body is complete. The row is read again rather than
// kept from beginUpload, since other requests were served in between; nothing replaces an earlier
// file until commit.
void Service::finishUpload(Request&, const std::shared_ptr<Exchange>& ex, UploadFile& file, const QString& id,
                           std::optional<int> number, const std::optional<SideKind>& kind) {
    // The recording may have been completed or deleted while the body came in.
    auto rec = m_database->recording(id);
    if (!rec) {
        storageFailure(ex, rec.error());
        return;
    }
    if (!*rec) {
        ex->error(404, QStringLiteral("not_found"), QStringLiteral("No such recording."));
        return;
    }
    if ((*rec)->isFinished()) {
        finishedAnswer(*ex);
        return;
    }
    if (number && m_completing.contains(id)) {
        busyAnswer(*ex);
        return;
    }
    // Checked in the temporary file, before the commit, so that a broken document never takes the
    // place of a good one sent earlier.
    if (kind && kind->json) {
        QFile written(file.temporaryPath());
        QJsonParseError error{};
        // The comma makes the parser run for the sake of its error, and the comparison after it is
        // the condition's value; the parsed document itself is thrown away.
        if (!written.open(QIODevice::ReadOnly) ||
            (QJsonDocument::fromJson(written.readAll(), &error), error.error != QJsonParseError::NoError)) {
            ex->error(400, QStringLiteral("bad_json"),
                      QStringLiteral("The %1 document is not valid JSON.").arg(kind->name));
            return;
        }
    }
    // Until this succeeds the upload does not count: partSize and the links in recordingJson look
    // at the final paths.
    if (auto committed = file.commit(); !committed) {
        storageFailure(ex, committed.error());
        return;
    }
    if (number)
        ex->json(200, {{QStringLiteral("part"), *number}, {QStringLiteral("bytes"), double(file.size())}});
    else
        ex->json(200, {{QStringLiteral("kind"), kind->name}, {QStringLiteral("bytes"), double(file.size())}});
}

// Checks that every part is there with the right size, then has them joined on the worker thread.
// It may be called again at any time: a finished recording answers at once with its data, one
// being joined adds the request to those waiting.
void Service::complete(Request& r, const std::shared_ptr<Exchange>& ex, const RecordingRow& rec) {
    if (rec.isFinished()) { // recovery completes again when it cannot know whether the first one arrived
        ex->json(200, recordingJson(rec));
        return;
    }
    if (auto waiting = m_completing.find(rec.id); waiting != m_completing.end()) {
        // The later request's body is not read: it gets the outcome of the first, even if its
        // numbers differ.
        waiting->append(ex); // answered with the first one
        return;
    }
    auto bad = [&](const QString& sentence) { ex->error(400, QStringLiteral("bad_request"), sentence); };
    const auto body = json::object(r.body);
    if (!body) {
        bad(QStringLiteral("The body must be a JSON object."));
        return;
    }
    const auto duration = json::number(*body, QLatin1StringView("duration"));
    const auto partCount = json::integer(*body, QLatin1StringView("partCount"));
    const auto width = json::integer(*body, QLatin1StringView("width"));
    const auto height = json::integer(*body, QLatin1StringView("height"));
    if (!duration || !std::isfinite(*duration) || *duration < 0) {
        bad(QStringLiteral("duration must be a number of seconds, 0 or more."));
        return;
    }
    if (!partCount || *partCount < 1 || *partCount > maxPartNumber) {
        bad(QStringLiteral("partCount must be a whole number from 1 to 10000."));
        return;
    }
    if (!isSide(width) || !isSide(height)) {
        bad(QStringLiteral("width and height must be even whole numbers from 2 to 7680."));
        return;
    }

    QList<int> missing;
    QList<qint64> sizes;
    for (int n = 1; n <= *partCount; ++n) {
        const auto size = m_files.partSize(rec.id, n);
        if (!size)
            missing.append(n);
        // Missing parts get a 0 so that sizes[n - 1] stays the size of part n. The 0 is never
        // used, because any missing part ends the request below.
        sizes.append(size.value_or(0));
    }
    if (!missing.isEmpty()) {
        QStringList names;
        // At most ten numbers are named. Missing 2, 5 and 9 gives "2, 5" and then " and 9"; with 1
        // to 12 missing the tenth is joined by a comma and " and 2 more" follows.
        for (qsizetype i = 0; i < std::min<qsizetype>(missing.size(), 10); ++i)
            names.append(QString::number(missing[i]));
        QString list =
            names.size() == 1 ? names.first() : names.mid(0, names.size() - 1).join(QStringLiteral(", "));
        if (names.size() > 1)
            list += (missing.size() > 10 ? QStringLiteral(", ") : QStringLiteral(" and ")) + names.last();
        if (missing.size() > 10)
            list += QStringLiteral(" and %1 more").arg(missing.size() - 10);
        ex->error(409, QStringLiteral("missing_parts"),
                  (missing.size() == 1 ? QStringLiteral("Part %1 is missing.")
                                       : QStringLiteral("Parts %1 are missing."))
                      .arg(list));
        return;
    }
    qint64 expected = 0;
    for (int n = 1; n <= *partCount; ++n) {
        const qint64 size = sizes[n - 1];
        // The last part is exempt, as it holds whatever was left. Three parts of which the last
        // has 1,000 bytes make 2 * 5,242,880 + 1,000 = 10,486,760 expected bytes, which
        // finishAssembly compares with the joined file.
        if (n < *partCount && size != partBytes) {
            ex->error(
                409, QStringLiteral("part_size"),
                QStringLiteral("Part %1 has %2 bytes; every part but the last must have exactly 5242880.")
                    .arg(n)
                    .arg(size));
            return;
        }
        expected += size;
    }

    QStringList parts;
    for (int n = 1; n <= *partCount; ++n)
        parts.append(m_files.partPath(rec.id, n));
    // Must be in place before the job starts: from here on new parts and deletions are refused, so
    // the files listed above stay as they were measured.
    m_completing.insert(rec.id, {ex});
    // The values are copied because rec and r may be gone before the job ends.
    const QString id = rec.id;
    const QString target = m_files.moviePath(id);
    const int count = *partCount, w = *width, h = *height;
    const double seconds = *duration;
    // The worker touches nothing but its copies and the files. The queued call brings the result
    // back to the service's own thread, where m_completing and the database are used, so neither
    // needs a lock.
    m_assembly.start([this, id, parts, target, count, seconds, w, h, expected] {
        const Result<qint64> assembled = RecordingFiles::assemble(parts, target);
        QMetaObject::invokeMethod(
            this, [=, this] { finishAssembly(id, count, seconds, w, h, expected, assembled); },
            Qt::QueuedConnection);
    });
}

void Service::finishAssembly(const QString& id, int partCount, double duration, int width, int height,
                             qint64 expected, const Result<qint64>& assembled) {
    // Taken out before anything can fail, so after an error the recording is open again: the parts
    // are still there and the client may complete it once more.
    const auto waiting = m_completing.take(id);
    auto failAll = [&](const Error& error) {
        for (const auto& ex : waiting)
            storageFailure(ex, error);
    };
    if (!assembled) {
        failAll(assembled.error());
        return;
    }
    // A last check that the joined file has the size measured beforehand; a short write or a part
    // changed on disk shows up here, before the recording is marked as finished.
    if (*assembled != expected) {
        failAll(Error::file(QStringLiteral("The movie of %1 has %2 bytes instead of %3.")
                                .arg(id)
                                .arg(*assembled)
                                .arg(expected)));
        return;
    }
    if (auto done =
            m_database->finishRecording(id, duration, partCount, width, height, *assembled, nowSeconds());
        !done) {
        failAll(done.error());
        return;
    }
    // The recording is complete and its assembled movie served; the viewers' movie takes its place
    // when made. A short one is made before the answer, so the client hears "finished"; a long
    // one is still "processing" when the answer goes.
    m_finalMovies.start(
        id, m_files.moviePath(id),
        [this, id, waiting] {
            // Read again because the row has changed since the completion began, and perhaps once
            // more while the movie was made. If it cannot be read or has been deleted meanwhile,
            // the id and link are still a truthful answer, as the completion did succeed.
            auto rec = m_database->recording(id);
            for (const auto& ex : waiting) {
                if (rec && *rec)
                    ex->json(200, recordingJson(**rec));
                else
                    ex->json(200, {{QStringLiteral("id"), id}, {QStringLiteral("url"), recordingUrl(id)}});
            }
        },
        finalMovieAnswerMs);
}

// Records the end of the work on a viewers' movie. Failure is not fatal: the assembled movie stays
// in its place and is served, so its size on disk is stored instead.
void Service::finishMovie(const QString& id, const Result<FinalMovie>& made) {
    if (!made)
        std::fprintf(stderr, "tamsel-server: the movie of %s stays as uploaded: %s\n", qPrintable(id),
                     qPrintable(made.error().description()));
    const qint64 bytes = made ? made->bytes : QFileInfo(m_files.moviePath(id)).size();
    // Returns before the parts are removed, because the next start takes the recording up again as
    // long as the database calls it processing.
    if (auto done = m_database->finishMovie(id, bytes); !done) { // made again at the next start
        std::fprintf(stderr, "tamsel-server: %s\n", qPrintable(done.error().description()));
        return;
    }
    // After the database says finished: a crash in between only leaves parts to tidy.
    m_files.removeParts(id);
}

// Deletes a recording with its files. It demands forever=1 so that a bare DELETE cannot destroy
// anything by accident.
void Service::discard(Request& r, const std::shared_ptr<Exchange>& ex, const RecordingRow& rec) {
    if (r.param(QStringLiteral("forever")) != u"1") {
        ex->error(400, QStringLiteral("bad_request"),
                  QStringLiteral("Add forever=1 to delete a recording for good."));
        return;
    }
    // The worker may be reading the parts and writing the movie; removing the folder now would
    // break the completion for everyone waiting on it.
    if (m_completing.contains(rec.id)) {
        busyAnswer(*ex);
        return;
    }
    // Files first: start-up never deletes a folder the database does not know, so the row goes only
    // once the folder is gone (a crash in between leaves a row without files, deleted again on retry).
    if (auto removed = m_files.removeRecording(rec.id); !removed) {
        storageFailure(ex, removed.error());
        return;
    }
    if (auto deleted = m_database->deleteRecording(rec.id); !deleted) {
        storageFailure(ex, deleted.error());
        return;
    }
    ex->json(200, {{QStringLiteral("id"), rec.id}, {QStringLiteral("deleted"), true}});
}

// The one description of a recording, used for its metadata and for completions. Links are looked
// up on disk at each call, so a side file appears as soon as it is committed and is null until
// then.
QJsonObject Service::recordingJson(const RecordingRow& rec) const {
    auto link = [&](const QString& name, const QString& path) -> QJsonValue {
        if (!QFileInfo::exists(path))
            return QJsonValue::Null;
        return recordingUrl(rec.id) + u'/' + name;
    };
    // The state is asked before the file: while parts are being joined the movie's path may
    // already exist with half its content, and that must not be linked.
    QJsonObject links{
        {QStringLiteral("video"), rec.isFinished()
                                      ? link(QStringLiteral("video.mp4"), m_files.moviePath(rec.id))
                                      : QJsonValue(QJsonValue::Null)},
    };
    for (const auto& kind : SideKind::all())
        links.insert(kind.name, link(kind.fileName, m_files.sidePath(rec.id, kind)));
    return QJsonObject{
        {QStringLiteral("id"), rec.id},
        {QStringLiteral("url"), recordingUrl(rec.id)},
        {QStringLiteral("state"), rec.state},
        {QStringLiteral("surface"), rec.surface},
        {QStringLiteral("duration"), rec.duration},
        {QStringLiteral("width"), rec.width},
        {QStringLiteral("height"), rec.height},
        {QStringLiteral("createdAt"),
         json::referenceSeconds(QDateTime::fromMSecsSinceEpoch(qint64(rec.created * 1000), Qt::UTC))},
        {QStringLiteral("partCount"), rec.partCount},
        {QStringLiteral("links"), links},
    };
}

void Service::metadata(const std::shared_ptr<Exchange>& ex, const RecordingRow& rec) {
    ex->json(200, recordingJson(rec));
}

// Name and value go in unescaped, so callers may pass only characters that are valid in a cookie;
// both present ones pass hexadecimal digits. Without maxAge the browser forgets the cookie when
// its session ends.
QByteArray Service::cookieHeader(const QString& name, const QString& value, const QString& path,
                                 std::optional<int> maxAge) const {
    QByteArray cookie =
        name.toLatin1() + '=' + value.toLatin1() + "; Path=" + path.toLatin1() + "; HttpOnly; SameSite=Lax";
    if (maxAge)
        cookie += "; Max-Age=" + QByteArray::number(*maxAge);
    // Only under https, because browsers do not keep a Secure cookie that comes over plain http,
    // and a service on a local network would lose its sign-in.
    if (m_origin.scheme() == u"https")
        cookie += "; Secure";
    return cookie;
}

// Shows the form that begins a sign-in. Nothing is stored on the server: the cookie's seed and the
// state in the form are enough for signInSubmit to work out the expected csrf value again.
void Service::signInPage(Request& r, const std::shared_ptr<Exchange>& ex) {
    const QString state = r.param(QStringLiteral("state"));
    if (!isLowerHex(state, 32)) {
        ex->html(400,
                 pages::message(QStringLiteral("This link is incomplete"),
                                QStringLiteral("Open the sign-in page again from Tamsel.")),
                 {{"Content-Security-Policy", pageSecurity}});
        return;
    }
    // The form is valid only together with this browser's cookie: another site cannot post it.
    QString seed = cookies(r.header("cookie")).value(signInCookie);
    // A valid seed is kept, so a second sign-in page in the same browser does not make the first
    // one's form expire. 16 bytes give the 32 digits tested here.
    if (!isLowerHex(seed, 32))
        seed = newSecretHex(16);
    // Binds the form to this seed and this state. The text must stay the same, byte for byte, in
    // signInSubmit; seed and state have a fixed length, so two different pairs cannot give the
    // same message.
    const QString csrf = hmacHex(m_formSecret, ("sign-in\n" + seed + '\n' + state).toUtf8());
    ex->html(200, pages::signIn(state, csrf, QString(), QString(), !m_signUpOpen),
             {{"Set-Cookie", cookieHeader(signInCookie, seed, QStringLiteral("/connect-app"), 3600)},
              {"Cache-Control", "no-store"},
              {"Content-Security-Policy", pageSecurity}});
}

// Turns a posted form into an account, a browser session and a redirect that hands the token to
// the app. The checks come first and in this order: link, origin of the form, workspace name,
// invitation; nothing is created before all have passed.
void Service::signInSubmit(Request& r, const std::shared_ptr<Exchange>& ex) {
    const auto fields = formFields(r.body);
    const QString state = fields.value(QStringLiteral("state"));
    const QString csrf = fields.value(QStringLiteral("csrf"));
    const QString workspace = fields.value(QStringLiteral("workspace")).trimmed();
    const HeaderList security{{"Content-Security-Policy", pageSecurity}, {"Cache-Control", "no-store"}};
    if (!isLowerHex(state, 32)) {
        ex->html(400,
                 pages::message(QStringLiteral("This link is incomplete"),
                                QStringLiteral("Open the sign-in page again from Tamsel.")),
                 security);
        return;
    }
    const QString seed = cookies(r.header("cookie")).value(signInCookie);
    const QString expected = hmacHex(m_formSecret, ("sign-in\n" + seed + '\n' + state).toUtf8());
    // The seed's form has to be tested too: without a cookie it is empty, and an HMAC over an
    // empty seed would still be a well-formed value.
    if (!isLowerHex(seed, 32) || !constantTimeEquals(csrf, expected)) {
        ex->html(403,
                 pages::message(
                     QStringLiteral("This form has expired"),
                     QStringLiteral("It was not sent from this browser's sign-in page. Open the sign-in "
                                    "page again from Tamsel.")),
                 security);
        return;
    }
    // Checked before the invitation is touched, so a mistyped name does not use up a code that
    // works once. The page shown again carries the same state and csrf, so it can be sent again as
    // it is.
    if (workspace.isEmpty() || workspace.size() > 80 || hasControlCharacters(workspace)) {
        ex->html(400,
                 pages::signIn(state, csrf, workspace.left(80),
                               QStringLiteral("Enter a workspace name of 1 to 80 characters."),
                               !m_signUpOpen),
                 security);
        return;
    }
    QString accountWorkspace = workspace;
    if (!m_signUpOpen) { // by invitation: the code names the workspace, and works once
        // Codes are made in lower case; trimming and lowering accept one that was pasted with a
        // space or typed in capitals.
        const QString code = fields.value(QStringLiteral("code")).trimmed().toLower();
        // Text that cannot be a code is treated as an unknown one without asking the database, and
        // both get the same answer.
        auto invited = isLowerHex(code, 32) ? m_database->takeInvitation(sha256Hex(code))
                                            : Result<std::optional<QString>>(std::nullopt);
        if (!invited) {
            storageFailure(ex, invited.error());
            return;
        }
        if (!*invited) {
            ex->html(403,
                     pages::signIn(state, csrf, workspace,
                                   QStringLiteral("This sign-in code is not valid or was used already. Ask "
                                                  "whoever runs this service for a new one."),
                                   true),
                     security);
            return;
        }
        // The invitation's workspace wins over the name typed into the form, so a code cannot be
        // used to join a different one.
        accountWorkspace = **invited;
    }

    qint64 accountId = 0;
    auto token = issueToken(*m_database, m_options.tokenPrefix, accountWorkspace, &accountId);
    if (!token) {
        storageFailure(ex, token.error());
        return;
    }
    // 20 bytes give the 40 digits that libraryPage expects of the cookie. The database gets the
    // hash, the browser the value.
    const QString session = newSecretHex(20);
    if (auto made = m_database->createSession(sha256Hex(session), accountId, nowSeconds()); !made) {
        storageFailure(ex, made.error());
        return;
    }
    const QString origin = m_origin.toString(QUrl::FullyEncoded);
    // The fields follow a "#", and browsers do not send that part of an address to a server, which
    // keeps the token out of request logs. Each value is escaped so that a "&" in a workspace name
    // cannot start a new field.
    const QByteArray location = "tamsel://connect#state=" + percent(state) + "&token=" + percent(*token) +
                                "&server=" + percent(origin) + "&workspace=" + percent(accountWorkspace);
    HeaderList headers = security;
    headers.emplaceBack("Set-Cookie",
                        cookieHeader(sessionCookie, session, QStringLiteral("/"), std::nullopt));
    headers.emplaceBack("Location", location);
    // 303 makes the browser follow with a GET instead of posting the form again. The body is what
    // remains in the tab when the address opens the app.
    ex->send(303, "text/html; charset=utf-8", pages::opening(), headers);
}

// Lists the recordings of the account behind the session cookie. Bearer tokens play no part here,
// and a missing, malformed, unknown or outdated session all lead to the same 401 page.
void Service::libraryPage(Request& r, const std::shared_ptr<Exchange>& ex) {
    const HeaderList plain{{"Content-Security-Policy", pageSecurity}, {"Cache-Control", "no-store"}};
    const QString session = cookies(r.header("cookie")).value(sessionCookie);
    std::optional<qint64> accountId;
    if (isLowerHex(session, 40)) {
        // The second argument is the earliest moment a session may date from, 30 days back. The
        // age is judged on the server, so a browser that keeps the cookie longer gains nothing.
        auto found = m_database->accountForSession(sha256Hex(session), nowSeconds() - sessionLifetime);
        if (!found) {
            storageFailure(ex, found.error());
            return;
        }
        accountId = *found;
    }
    if (!accountId) {
        ex->html(401,
                 pages::message(
                     QStringLiteral("Not signed in"),
                     QStringLiteral("Sign in from the Tamsel app in this browser to see your recordings "
                                    "here.")),
                 plain);
        return;
    }
    auto account = m_database->account(*accountId);
    auto rows = m_database->recordings(*accountId);
    if (!account || !rows) {
        storageFailure(ex, !account ? account.error() : rows.error());
        return;
    }
    QList<pages::LibraryItem> items;
    for (const auto& row : *rows)
        items.append({row, QFileInfo::exists(m_files.sidePath(row.id, *SideKind::named(u"poster")))});
    // Goes both into the page and into its policy header; with two different values the page's
    // script would be blocked.
    const QString nonce = newSecretHex(16);
    ex->html(200, pages::library(*account ? (*account)->workspace : std::nullopt, items, nonce),
             {{"Content-Security-Policy", scriptSecurity(nonce)}, {"Cache-Control", "no-store"}});
}

// Finds a recording for anyone who has its link. An empty result means that the answer has been
// sent, so callers just return. Unfinished recordings are returned as well, and it is up to the
// caller what to show of them.
std::optional<RecordingRow> Service::publicRecording(const std::shared_ptr<Exchange>& ex, const QString& id,
                                                     const std::function<void()>& missing) {
    if (!isRecordingId(id)) {
        missing();
        return std::nullopt;
    }
    auto rec = m_database->recording(id);
    if (!rec) {
        storageFailure(ex, rec.error());
        return std::nullopt;
    }
    // missing() has sent the 404; the empty optional returned below tells the caller to stop.
    if (!*rec)
        missing();
    return *rec;
}

void Service::watchPage(Request&, const std::shared_ptr<Exchange>& ex, const QString& id) {
    auto missing = [&] {
        ex->html(404,
                 pages::message(
                     QStringLiteral("No recording here"),
                     QStringLiteral("This link does not lead to a recording. It may have been deleted.")),
                 {{"Content-Security-Policy", pageSecurity}});
    };
    const auto rec = publicRecording(ex, id, missing);
    if (!rec)
        return;
    // kind must be a name that SideKind knows, as the result is dereferenced without a test.
    auto has = [&](const char16_t* kind) {
        return QFileInfo::exists(m_files.sidePath(id, *SideKind::named(QStringView(kind))));
    };
    pages::WatchItem item{*rec, has(u"poster"), has(u"cursor"), has(u"events"), has(u"audio")};
    const QString nonce = newSecretHex(16);
    // no-cache lets the browser keep the page but makes it ask again before each use, so a
    // recording that was still processing or has been deleted is not shown from an old copy.
    ex->html(200, pages::watch(item, nonce),
             {{"Content-Security-Policy", scriptSecurity(nonce)}, {"Cache-Control", "no-cache"}});
}

void Service::recordingFile(Request& r, const std::shared_ptr<Exchange>& ex, const QString& id,
                            const QString& name) {
    auto missing = [&] { ex->send(404, "text/plain; charset=utf-8", "Not found.\n"); };
    const auto rec = publicRecording(ex, id, missing);
    if (!rec)
        return;
    QString path;
    QByteArray type;
    if (name == u"video.mp4") {
        // The joined movie may be half written until the recording is finished. Side files have no
        // such rule, because commit puts them in place complete.
        if (!rec->isFinished()) {
            missing();
            return;
        }
        path = m_files.moviePath(id);
        type = "video/mp4";
    } else {
        // The name is only compared with the known ones and never built into a path, so an address
        // cannot reach the parts or other files in the folder.
        for (const auto& kind : SideKind::all()) {
            if (kind.fileName == name) {
                path = m_files.sidePath(id, kind);
                type = kind.contentType.toLatin1();
            }
        }
    }
    // Also covers a known name whose file was never uploaded: the path is set, file() returns
    // false, and the answer is the same 404 as for an unknown name.
    if (path.isEmpty() || !ex->file(path, type, r.header("range"), {{"Cache-Control", "no-cache"}}))
        missing();
}

// Lets tests queue faults and read the log of requests. Three gates stand before the hooks: the
// option and a local peer, then the Host, Origin and Sec-Fetch-Site headers, then a JSON content
// type for POST.
void Service::routeTestHooks(Request& r, const std::shared_ptr<Exchange>& ex, const QString& path) {
    // Absent unless asked for, and never reachable from another machine.
    if (!m_options.testHooks || !isLoopbackHost(r.head.peer.toString())) {
        ex->html(404,
                 pages::message(QStringLiteral("Nothing here"),
                                QStringLiteral("There is no page at this address.")),
                 {{"Content-Security-Policy", pageSecurity}});
        return;
    }
    // A web page the tester visits must not reach them either: by name (DNS rebinding gives a
    // foreign Host), by a cross-site request (Origin, Sec-Fetch-Site), or by a form post (which
    // cannot send JSON without the browser asking first).
    const auto [hostName, hostPort] = splitHostHeader(r.header("host"));
    const QByteArray origin = r.header("origin");
    const QByteArray site = r.header("sec-fetch-site");
    // Origin and Sec-Fetch-Site are judged only when present, since command-line clients send
    // neither, but Host is required. An Origin of "null" is refused, because it does not equal the
    // service's own.
    if (hostName.isEmpty() || !isLoopbackHost(hostName) ||
        (!origin.isEmpty() && QUrl(QString::fromLatin1(origin)) != m_origin) ||
        (!site.isEmpty() && site != "same-origin" && site != "none")) {
        ex->error(403, QStringLiteral("forbidden"),
                  QStringLiteral("The test hooks answer only requests made on this machine to it."));
        return;
    }
    if (r.method == u"POST" && mediaType(r.header("content-type")) != u"application/json") {
        ex->error(415, QStringLiteral("bad_content_type"),
                  QStringLiteral("Send the faults as application/json."));
        return;
    }
    if (path == u"/_test/faults") {
        if (r.method == u"POST") {
            QJsonParseError error{};
            const auto doc = QJsonDocument::fromJson(r.body, &error);
            if (error.error != QJsonParseError::NoError) {
                ex->error(400, QStringLiteral("bad_json"), QStringLiteral("The body must be JSON."));
                return;
            }
            // A single fault may be sent as an object, several as an array. The value returned is
            // the count reported as "queued".
            auto added =
                m_hooks.addFaults(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()));
            if (!added) {
                ex->error(400, QStringLiteral("bad_request"), added.error().description());
                return;
            }
            ex->json(200, {{QStringLiteral("queued"), *added}});
        } else if (r.method == u"DELETE") {
            m_hooks.clearFaults();
            ex->json(200, {{QStringLiteral("cleared"), true}});
        } else {
            ex->send(405, "text/plain; charset=utf-8", "Method not allowed.\n", {{"Allow", "POST, DELETE"}});
        }
    } else if (path == u"/_test/requests") {
        if (r.isGet()) {
            ex->json(200, {{QStringLiteral("requests"), m_hooks.requests()}});
        } else if (r.method == u"DELETE") {
            m_hooks.clearRequests();
            ex->json(200, {{QStringLiteral("cleared"), true}});
        } else {
            ex->send(405, "text/plain; charset=utf-8", "Method not allowed.\n",
                     {{"Allow", "GET, HEAD, DELETE"}});
        }
    } else {
        ex->error(404, QStringLiteral("not_found"), QStringLiteral("Not found."));
    }
}

} // namespace tamsel::server
