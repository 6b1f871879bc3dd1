// The recording API: /api/recordings and what the client sends to it, answered by the service.

#include "service.h"

#include "http/exchange.h"
#include "request.h"
#include "secrets.h"
#include "store/upload_file.h"

#include "service/json.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QScopeGuard>

#include <cmath>

namespace tamsel::server {

namespace {

// The refusals for a bad width or height spell out 2 and 7680 in words, so they have to change
// together with these limits.
constexpr int minSide = 2;
constexpr int maxSide = 7680;
// How long a completion waits for the viewers' movie before it answers "processing".
constexpr int finalMovieAnswerMs = 5000;
// How long an instance's claim on a recording holds: while it assembles the movie, and while it
// makes the viewers' movie. An instance that dies holds it no longer than this.
constexpr double assemblyClaimSeconds = 30;
// Far longer than the assembly claim, because it covers the making of the whole viewers' movie.
// Once it runs out, resumeFinalMovies() of another instance can take the recording over.
constexpr double finalMovieClaimSeconds = 600;

// A whole number from `min` to `max` written in plain digits.
std::optional<int> wholeNumber(const QString& text, int min, int max) {
    // Nine digits give at most 999999999, which fits an int, so the sum below cannot overflow.
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (const QChar c : text) {
        // Refuses signs, spaces, points and digits of other scripts. Leading zeros pass: "007"
        // gives 7.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

// A value missing from the JSON comes in as none and fails like one out of range. 1080 passes;
// 1081 is odd and does not.
bool isSide(std::optional<int> v) {
    return v && *v >= minSide && *v <= maxSide && *v % 2 == 0;
}

} // namespace

// Sorts a request by the number of path segments: two for the collection, three for one recording,
// four for an action on it. The order of the checks decides what a caller learns: a failed sign-in
// lookup first, then the one route open without a token, then the sign-in, the path, the method
// and last the recording itself. The method is checked before the database is asked, so a wrong
// one gets 405 whether or not the id exists.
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
    // Told as a storage failure rather than 401, so that a client with a good token is not asked
    // to sign in again.
    if (r.authFailure) {
        storageFailure(ex, *r.authFailure);
        return;
    }
    // value() gives an empty string when the path is too short, where operator[] would be out of
    // range.
    const bool recordings = segments.value(1) == u"recordings";

    // GET /api/recordings/{id}: the owner's token, or anyone once the recording is finished.
    if (recordings && segments.size() == 3 && r.isGet()) {
        // A token that was sent but matches no account is refused even for a finished recording,
        // so the client hears that its sign-in is gone instead of being served as a stranger.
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
        // `*rec` is tested first because a lookup can succeed and still find no row.
        const bool owner = *rec && r.account && r.account->id == (*rec)->account;
        // An unfinished recording looks unknown to everyone but its owner.
        if (!*rec || !(owner || (*rec)->isFinished())) {
            notFound();
            return;
        }
        metadata(ex, **rec);
        return;
    }

    // From here on an account is needed, and r.account is dereferenced without further checks.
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

    // Empty for a path of three segments, which the size test below handles before the action is
    // looked at.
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
        // GET on a single recording was answered further up, so the list names it although
        // `allowed` holds just DELETE.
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

// Looks up the account's rows and lets the store add up their bytes on each call; no running total
// is kept that could drift from what is stored.
Result<qint64> Service::storageUsed(qint64 account) const {
    auto rows = m_database->recordings(account);
    if (!rows)
        return fail(rows.error());
    return m_store->bytesUsed(*rows);
}

// Checks the announced movie, opens an upload in the store, inserts the row and answers with the
// id and share link. The answer goes out from the store's callback, after the row exists, so a
// client that has the id can send parts at once.
void Service::startRecording(Request& r, const std::shared_ptr<Exchange>& ex, const AccountRow& account) {
    auto bad = [&](const QString& sentence) { ex->error(400, QStringLiteral("bad_request"), sentence); };
    const auto body = json::object(r.body);
    if (!body) {
        bad(QStringLiteral("The body must be a JSON object."));
        return;
    }
    // A missing field is an empty optional, which equals no string, so it is refused along with
    // wrong values. The same holds for `surface` below, which is why it may be dereferenced
    // afterwards.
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
    // Taken as announced; complete() gets the final width and height from the client again.
    row.width = *width;
    row.height = *height;
    row.created = nowSeconds();
    row.id = newRecordingId(); // 143 random bits: no clash, in practice
    // The store first (an upload in the bucket), then the row that names it: a crash in between
    // leaves an empty upload that no recording names.
    QPointer<Service> self(this);
    // The callback may run after this method has returned, so it owns copies of the row and the
    // exchange. It is mutable because the upload id is written into its own copy of the row.
    m_store->begin(row.id, [self, ex, row](Result<QString> uploadId) mutable {
        if (!self)
            return;
        if (!uploadId) {
            self->storageFailure(ex, uploadId.error());
            return;
        }
        row.uploadId = *uploadId;
        if (auto inserted = self->m_database->insertRecording(row); !inserted) {
            self->storageFailure(ex, inserted.error());
            return;
        }
        QJsonObject answer{{QStringLiteral("id"), row.id},
                           {QStringLiteral("url"), self->recordingUrl(row.id)}};
        // Left out of the answer when the server sets no cap, so the client can tell "no limit"
        // from a number; `enforce` is handled likewise.
        if (self->m_options.capSeconds)
            answer.insert(QStringLiteral("capSeconds"), *self->m_options.capSeconds);
        if (self->m_options.enforce)
            answer.insert(QStringLiteral("enforce"), *self->m_options.enforce);
        ex->json(200, answer);
    });
}

namespace {

// Shares status 409 with busyAnswer(); the code tells the client whether the recording is done for
// good or only occupied for the moment.
void finishedAnswer(Exchange& ex) {
    ex.error(409, QStringLiteral("finished"), QStringLiteral("Recording is already finished"));
}

void busyAnswer(Exchange& ex) {
    ex.error(409, QStringLiteral("busy"), QStringLiteral("This recording is being completed."));
}

} // namespace

// Decides from the request's head whether a part or side file is taken in, before its body
// arrives. None has two meanings: either the request is no such upload and nothing was answered,
// or it was refused and the answer is already on `ex`. With a plan, the body goes piece by piece
// to the store's Incoming and finishUpload() gives the answer.
std::optional<BodyPlan> Service::beginUpload(const std::shared_ptr<Request>& r,
                                             const std::shared_ptr<Exchange>& ex) {
    // Drops the leading slash first: "/api/recordings/ID/parts" becomes exactly four segments,
    // where the slash would otherwise add an empty one in front.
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
    // Covers side files too: after completion neither they nor the parts can be replaced.
    if ((*rec)->isFinished()) {
        finishedAnswer(*ex);
        return std::nullopt;
    }

    std::optional<int> number;
    std::optional<SideKind> kind;
    if (part) {
        // Only parts are held back. A side file is not read by the assembly, so it may still
        // arrive while the movie is put together.
        if (m_completing.contains(id) || m_database->isClaimed(id, nowSeconds()).value_or(false)) {
            busyAnswer(*ex); // its parts are being read right now, here or by another instance
            return std::nullopt;
        }
        // The query parameter is text; a missing one is empty and fails in wholeNumber() like a
        // malformed one.
        number = wholeNumber(r->param(QStringLiteral("part")), 1, maxPartNumber);
        if (!number) {
            ex->error(400, QStringLiteral("bad_request"),
                      QStringLiteral("part must be a whole number from 1 to 10000."));
            return std::nullopt;
        }
        // The parameter may be left out, but if it is there it must name the one track that is
        // taken.
        if (r->query.hasQueryItem(QStringLiteral("track")) &&
            r->param(QStringLiteral("track")) != u"screen") {
            ex->error(400, QStringLiteral("bad_request"), QStringLiteral("track must be \"screen\"."));
            return std::nullopt;
        }
    } else {
        kind = SideKind::named(r->param(QStringLiteral("kind")));
        if (!kind) {
            ex->error(400, QStringLiteral("bad_request"),
                      QStringLiteral("kind must be audio, poster, events or cursor."));
            return std::nullopt;
        }
        // Each kind has one content type, and the comparison is made on what mediaType() draws
        // from the header.
        if (mediaType(r->header("content-type")) != kind->contentType) {
            ex->error(
                400, QStringLiteral("bad_content_type"),
                QStringLiteral("The %1 side file must be sent as %2.").arg(kind->name, kind->contentType));
            return std::nullopt;
        }
    }
    // (The body's length against the route's limit was checked before.)
    if (m_options.quotaBytes > 0) {
        auto used = storageUsed(r->account->id);
        if (!used) {
            storageFailure(ex, used.error());
            return std::nullopt;
        }
        // Counts the announced length before a byte is stored. With a quota of 1000 bytes and 900
        // used, a body of 100 still fits and one of 101 is refused. A request without a length
        // counts as 0 here.
        if (*used + r->head.contentLength.value_or(0) > m_options.quotaBytes) {
            ex->error(413, QStringLiteral("quota"), QStringLiteral("Storage quota reached."));
            return std::nullopt;
        }
    }
    // From here on exactly one of `number` and `kind` is set; finishUpload() relies on that to
    // tell the two apart.
    auto created = number ? m_store->receivePart(**rec, *number) : m_store->receiveSide(**rec, *kind);
    if (!created) {
        storageFailure(ex, created.error());
        return std::nullopt;
    }
    // Shared because both callbacks of the plan write to or finish the same incoming body.
    std::shared_ptr<RecordingStore::Incoming> body = std::move(*created);
    QPointer<Service> self(this);
    // Holding `r` keeps the request alive until the body has ended, since both callbacks use it.
    return BodyPlan{[r, body](QByteArrayView piece) {
                        r->count(piece);
                        body->append(piece);
                    },
                    [self, r, ex, body, id, number, kind](QByteArray) {
                        if (self)
                            self->finishUpload(*r, ex, body, id, number, kind);
                    }};
}

// Checks the recording once more, then commits the received body and answers. Until commit()
// nothing has been kept under the part's number or the side file's kind, so each early return
// leaves the recording as it was.
void Service::finishUpload(Request&, const std::shared_ptr<Exchange>& ex,
                           const std::shared_ptr<RecordingStore::Incoming>& body, const QString& id,
                           std::optional<int> number, const std::optional<SideKind>& kind) {
    // The recording may have been completed or deleted while the body came in.
    auto rec = m_database->recording(id);
    if (!rec) {
        storageFailure(ex, rec.error());
        return;
    }
    // Ownership is not tested again: beginUpload() checked it for this id, and only the row's
    // existence and state are of interest now.
    if (!*rec) {
        ex->error(404, QStringLiteral("not_found"), QStringLiteral("No such recording."));
        return;
    }
    if ((*rec)->isFinished()) {
        finishedAnswer(*ex);
        return;
    }
    // A completion may have begun since beginUpload() looked; replacing a part now would change
    // the movie under the assembly.
    if (number && (m_completing.contains(id) || m_database->isClaimed(id, nowSeconds()).value_or(false))) {
        busyAnswer(*ex);
        return;
    }
    if (kind && kind->json) {
        QJsonParseError error{};
        // The parsed document is thrown away; only the error matters. The bytes are stored as the
        // client sent them.
        if (QJsonDocument::fromJson(body->readBack(), &error), error.error != QJsonParseError::NoError) {
            ex->error(400, QStringLiteral("bad_json"),
                      QStringLiteral("The %1 document is not valid JSON.").arg(kind->name));
            return;
        }
    }
    // The callback holds `body` so that it outlives this method and its size can still be told in
    // the answer.
    body->commit([ex, body, number, kind, self = QPointer<Service>(this)](Result<void> committed) {
        if (!self)
            return;
        if (!committed) {
            self->storageFailure(ex, committed.error());
            return;
        }
        if (number)
            ex->json(200,
                     {{QStringLiteral("part"), *number}, {QStringLiteral("bytes"), double(body->size())}});
        else
            ex->json(200,
                     {{QStringLiteral("kind"), kind->name}, {QStringLiteral("bytes"), double(body->size())}});
    });
}

// Checks the client's figures against the parts in the store, claims the recording and has the
// store join the parts; finishAssembly() goes on from there. All refusals come before the claim,
// so a refused completion leaves nothing to undo and the client can send what is missing and ask
// again.
void Service::complete(Request& r, const std::shared_ptr<Exchange>& ex, const RecordingRow& rec) {
    if (rec.isFinished()) { // recovery completes again when it cannot know whether the first one arrived
        ex->json(200, recordingJson(rec));
        return;
    }
    // The body of this later request is not looked at: the duration, sizes and part count of the
    // first one stand.
    if (auto waiting = m_completing.find(rec.id); waiting != m_completing.end()) {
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
    // Zero is allowed; NaN and infinity are refused before the value can reach the database.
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

    // The result is indexed by part number minus one, and an empty entry means that the part is
    // not there.
    const auto found = m_store->partSizes(rec, *partCount);
    if (!found) {
        storageFailure(ex, found.error());
        return;
    }
    // The loop goes on after the first gap, so that the client learns of several missing parts in
    // one answer.
    QList<int> missing;
    QList<qint64> sizes;
    for (int n = 1; n <= *partCount; ++n) {
        const auto size = (*found)[n - 1];
        if (!size)
            missing.append(n);
        // The 0 for a missing part only keeps the list aligned with the numbers; with a part
        // missing, the sizes are not used.
        sizes.append(size.value_or(0));
    }
    if (!missing.isEmpty()) {
        QStringList names;
        // Names at most ten parts. Missing 2, 5 and 7 reads "2, 5 and 7"; with 1 to 12 missing it
        // reads "1, 2, 3, 4, 5, 6, 7, 8, 9, 10 and 2 more".
        for (qsizetype i = 0; i < std::min<qsizetype>(missing.size(), 10); ++i)
            names.append(QString::number(missing[i]));
        QString list =
            names.size() == 1 ? names.first() : names.mid(0, names.size() - 1).join(QStringLiteral(", "));
        // The last name is joined separately. It gets "and" when the list is complete, but a comma
        // when "and N more" still follows.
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
    // Adds up what the joined movie must measure, for finishAssembly() to compare. Three parts of
    // 5242880, 5242880 and 2097152 bytes make 12582912.
    qint64 expected = 0;
    for (int n = 1; n <= *partCount; ++n) {
        const qint64 size = sizes[n - 1];
        // The last part may have another size. A short one in the middle would mean that bytes are
        // missing inside the movie.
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

    // One instance assembles: the claim is one statement in the shared database. Another instance
    // holding it answers the client's retry once it is done (or, if it died, once its claim ran out).
    const double now = nowSeconds();
    auto claimed = m_database->claim(rec.id, now, now + assemblyClaimSeconds);
    if (!claimed) {
        storageFailure(ex, claimed.error());
        return;
    }
    // The claim was refused, so another holder has it. Unlike the 409 answers this is a 503 with
    // Retry-After, which tells the client to send the same completion again.
    if (!*claimed) {
        ex->send(503, "application/json",
                 R"({"error":"This recording is being completed. Try again in a moment.","code":"busy"})",
                 {{"Retry-After", "2"}});
        return;
    }
    // Entered before assemble() is called, so its callback finds the list even if it runs at once.
    // While the entry stands, parts and deletion are answered "busy" and further completions join
    // it.
    m_completing.insert(rec.id, {ex});
    // The values are copied for the callback, because `rec` and the parsed body belong to this
    // request and may be gone by the time the movie is joined.
    const QString id = rec.id;
    const int count = *partCount, w = *width, h = *height;
    const double seconds = *duration;
    m_store->assemble(rec, count, [this, id, count, seconds, w, h, expected](Result<qint64> assembled) {
        finishAssembly(id, count, seconds, w, h, expected, assembled);
    });
}

// Takes the outcome of the assembly. On success the row is marked finished and the making of the
// viewers' movie begins, with the answers handed on to it. On failure the claim is given back and
// everyone waiting gets the error; the row was not changed, so the client can complete again.
void Service::finishAssembly(const QString& id, int partCount, double duration, int width, int height,
                             qint64 expected, const Result<qint64>& assembled) {
    // Removes the entry as well as reading it: a completion that arrives after this is judged by
    // the row's state, not added to a list nobody will answer.
    const auto waiting = m_completing.take(id);
    auto failAll = [&](const Error& error) {
        (void)m_database->release(id);
        for (const auto& ex : waiting)
            storageFailure(ex, error);
    };
    if (!assembled) {
        failAll(assembled.error());
        return;
    }
    // Compared before the row is marked finished, since a finished recording accepts no more parts
    // and a short movie could not be repaired by sending them again.
    if (*assembled != expected) {
        failAll(Error::file(QStringLiteral("The movie of %1 has %2 bytes instead of %3.")
                                .arg(id)
                                .arg(*assembled)
                                .arg(expected)));
        return;
    }
    // Stores the figures of the client's completion together with the measured size, which replace
    // what was announced at the start.
    if (auto done =
            m_database->finishRecording(id, duration, partCount, width, height, *assembled, nowSeconds());
        !done) {
        failAll(done.error());
        return;
    }
    // The claim goes on while the viewers' movie is made.
    const double now = nowSeconds();
    (void)m_database->release(id);
    (void)m_database->claim(id, now, now + finalMovieClaimSeconds);
    // The recording is complete and its assembled movie served; the viewers' movie takes its place
    // when made. A short one is made before the answer, so the client hears "finished"; a long
    // one is still "processing" when the answer goes.
    startFinalMovie(id, [this, id, waiting] {
        // Read afresh, because the viewers' movie may have been finished meanwhile and changed the
        // state. If the row cannot be had, the id and link alone still tell the client that its
        // completion went through.
        auto rec = m_database->recording(id);
        for (const auto& ex : waiting) {
            if (rec && *rec)
                ex->json(200, recordingJson(**rec));
            else
                ex->json(200, {{QStringLiteral("id"), id}, {QStringLiteral("url"), recordingUrl(id)}});
        }
    });
}

// Takes up recordings whose viewers' movie is still to be made, such as those left when an
// instance stopped midway. With `ownStore` no claim is asked for, so one left by an earlier run
// does not hold the work up; otherwise a claim has to be won first.
void Service::resumeFinalMovies(bool ownStore) {
    auto ids = m_database->processingIds();
    if (!ids) {
        // There is no request to answer here, so the error goes to the log and the rows stay as
        // they are for a later call.
        std::fprintf(stderr, "tamsel-server: %s\n", qPrintable(ids.error().description()));
        return;
    }
    for (const auto& id : *ids) {
        // Checked before the claim, so that a movie already being made here is not started twice.
        if (m_finalMovies.contains(id))
            continue;
        const double now = nowSeconds();
        if (!ownStore && !m_database->claim(id, now, now + finalMovieClaimSeconds).value_or(false))
            continue; // another instance is at it
        // Started without an answer callback, as no client is waiting.
        startFinalMovie(id);
    }
}

// take() removes the callback, so it runs once although both the time limit and the end of
// finishMovie() lead here. Without a waiting client there is none, and nothing happens.
void Service::answerMovie(const QString& id) {
    if (auto answer = m_movieAnswers.take(id))
        answer();
}

// Fetches the source movie from the store and hands it to m_finalMovies. `answer`, when given, is
// kept under the id and called whether the movie is made, fails to start or takes too long: the
// completion behind it succeeded in any case.
void Service::startFinalMovie(const QString& id, std::function<void()> answer) {
    // Kept before the first step that can fail, since the error paths below answer through
    // answerMovie().
    if (answer)
        m_movieAnswers.insert(id, std::move(answer));
    auto rec = m_database->recording(id);
    if (!rec || !*rec) { // answered as it stands; made again at the next start
        answerMovie(id);
        return;
    }
    QPointer<Service> self(this);
    m_store->finalMovieSource(**rec, [self, id](Result<QString> path) {
        if (!self)
            return;
        // The recording is already complete, so a source that cannot be fetched is logged and the
        // client gets its normal answer, with the state still unfinished in making.
        if (!path) {
            std::fprintf(stderr, "tamsel-server: the movie of %s: %s\n", qPrintable(id),
                         qPrintable(path.error().description()));
            self->answerMovie(id);
            return;
        }
        // Answered when made in time, or once its time is up; a movie made in time is answered
        // only once the store has kept it.
        self->m_finalMovies.start(
            id, *path,
            [self, id] {
                // While finishMovie() has the id in m_keeping, the answer is left to its callback.
                // Answering now would read the row before it says finished.
                if (self && !self->m_keeping.contains(id))
                    self->answerMovie(id);
            },
            finalMovieAnswerMs);
    });
}

// Called with the outcome of the making. A failure is only logged and the same steps follow: the
// store settles which movie it keeps, the row is marked finished and the parts are dropped, so
// viewers get the movie as uploaded.
void Service::finishMovie(const QString& id, const Result<FinalMovie>& made) {
    if (!made)
        std::fprintf(stderr, "tamsel-server: the movie of %s stays as uploaded: %s\n", qPrintable(id),
                     qPrintable(made.error().description()));
    auto rec = m_database->recording(id);
    if (!rec || !*rec)
        return;
    QPointer<Service> self(this);
    // Set before the store is asked, so that the time limit cannot answer between the two.
    m_keeping.insert(id);
    m_store->keepFinalMovie(**rec, [self, row = **rec](Result<qint64> bytes) {
        if (!self)
            return;
        // The lambda owns a copy of the row, as the one read above is gone when the store calls
        // back.
        self->m_keeping.remove(row.id);
        // Runs when this callback returns by any of its paths, thus after finishMovie() has
        // updated the row, so a client still waiting is told the new state. On an error it is
        // answered too, with the row as it then stands.
        auto answer = qScopeGuard([&] { self->answerMovie(row.id); });
        if (!bytes) { // made again at the next start
            std::fprintf(stderr, "tamsel-server: %s\n", qPrintable(bytes.error().description()));
            return;
        }
        // Stores the size of the kept movie, which may differ from that of the assembled one.
        if (auto done = self->m_database->finishMovie(row.id, *bytes); !done) {
            std::fprintf(stderr, "tamsel-server: %s\n", qPrintable(done.error().description()));
            return;
        }
        (void)self->m_database->release(row.id);
        // After the database says finished: a crash in between only leaves parts to tidy.
        self->m_store->dropParts(row);
    });
}

// Deletes the recording in two steps, the store's files and then the row, and answers after both.
// The explicit forever=1 keeps a bare DELETE from destroying anything.
void Service::discard(Request& r, const std::shared_ptr<Exchange>& ex, const RecordingRow& rec) {
    if (r.param(QStringLiteral("forever")) != u"1") {
        ex->error(400, QStringLiteral("bad_request"),
                  QStringLiteral("Add forever=1 to delete a recording for good."));
        return;
    }
    // The assembly is reading the parts, and its clients are still waiting for an answer about
    // this recording.
    if (m_completing.contains(rec.id)) {
        busyAnswer(*ex);
        return;
    }
    // Files first: start-up never deletes a folder the database does not know, so the row goes only
    // once the folder is gone (a crash in between leaves a row without files, deleted again on retry).
    QPointer<Service> self(this);
    m_store->remove(rec, [self, ex, id = rec.id](Result<void> removed) {
        if (!self)
            return;
        // The row stays when the files could not be removed, so the client can still find the
        // recording and send the same request again.
        if (!removed) {
            self->storageFailure(ex, removed.error());
            return;
        }
        if (auto deleted = self->m_database->deleteRecording(id); !deleted) {
            self->storageFailure(ex, deleted.error());
            return;
        }
        ex->json(200, {{QStringLiteral("id"), id}, {QStringLiteral("deleted"), true}});
    });
}

// The one description of a recording, used for the metadata route and for completions, so a client
// reads both alike. Links to files that are not there are null rather than left out.
QJsonObject Service::recordingJson(const RecordingRow& rec) const {
    // The return type is spelled out because the two returns differ: one is a null, the other a
    // string.
    auto link = [&](const QString& name, bool there) -> QJsonValue {
        if (!there)
            return QJsonValue::Null;
        return recordingUrl(rec.id) + u'/' + name;
    };
    // Stays null until the recording is finished, and the store is not asked before then.
    QJsonObject links{
        {QStringLiteral("video"), rec.isFinished() ? link(QStringLiteral("video.mp4"), m_store->hasMovie(rec))
                                                   : QJsonValue(QJsonValue::Null)},
    };
    // Given even while the upload runs. At that stage routeApi() shows the recording only to its
    // owner, who can see from them which side files have arrived.
    for (const auto& kind : SideKind::all())
        links.insert(kind.name, link(kind.fileName, m_store->hasSide(rec, kind)));
    // The row holds its creation time in seconds with a fraction; times 1000 and cut to whole
    // milliseconds, 12.3456 becomes 12345.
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

// Makes no check of its own: routeApi() has already decided that the caller may see this
// recording.
void Service::metadata(const std::shared_ptr<Exchange>& ex, const RecordingRow& rec) {
    ex->json(200, recordingJson(rec));
}

} // namespace tamsel::server
