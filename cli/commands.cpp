/*
 * Lists the recordings waiting in the store and sends those that belong to the account's server.
 * pendingJSON() and uploadAll() build the results, while pending() and upload() put them out as
 * one JSON document or as lines for a person and choose the exit status. Folders with unreadable
 * records travel beside the good ones: they are listed as damaged, and an upload counts them as
 * failures.
 */
#include "commands.h"
#include "output.h"

#include "service/connect.h"
#include "storage/recovery.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace tamsel::cli {

namespace {

QString dateText(const QDateTime& date) {
    // Converting to UTC first makes the text independent of the local time zone: 14:00 at two
    // hours ahead of UTC is written as 12:00:00.000Z.
    return date.toUTC().toString(Qt::ISODateWithMs);
}

// The application retries only recordings of the signed-in server: same host and port.
bool sameServer(const QUrl& a, const QUrl& b) {
    // The encoded form of the host is compared, so an internationalised name and its ASCII
    // spelling count as the same host.
    return a.host(QUrl::FullyEncoded) == b.host(QUrl::FullyEncoded) && a.port() == b.port();
}

// Where a folder whose record cannot be read keeps its movie, in a sentence.
QString damagedText(const QString& folder) {
    const QString movie = RecordingStore::video(folder);
    // The movie is named only if it is really there as a file; otherwise the sentence points to
    // the folder.
    const QString kept =
        QFileInfo(movie).isFile()
            ? QStringLiteral("The movie is kept in %1.").arg(QDir::toNativeSeparators(movie))
            : QStringLiteral("Its files are kept in %1.").arg(QDir::toNativeSeparators(folder));
    return QStringLiteral("Its record (recording.json) cannot be read, so it cannot be uploaded. %1")
        .arg(kept);
}

QString howText(Recovered::How how) {
    switch (how) {
    case Recovered::How::uploaded:
        return QStringLiteral("sent");
    case Recovered::How::fromService:
        return QStringLiteral("service parts");
    case Recovered::How::finishedBefore:
        return QStringLiteral("finished before");
    case Recovered::How::thrownAway:
        // Leaves the switch for the shared return below. uploadAll() tests for this outcome itself
        // and does not ask for its text.
        break;
    }
    return QStringLiteral("thrown away");
}

} // namespace

// Readable recordings come first, then the damaged folders. A damaged entry has only "folder",
// "damaged" and "error", so a consumer must look for "damaged" before relying on "id" or "url".
QJsonArray pendingJSON(const RecordingStore& store) {
    QJsonArray items;
    for (const auto& [folder, r] : store.pending())
        items.append(QJsonObject{{"folder", folder},
                                 {"id", r.id},
                                 {"url", r.url},
                                 {"captured", r.captured},
                                 {"duration", r.duration},
                                 {"createdAt", dateText(r.createdAt)},
                                 {"server", r.server.toString()}});
    for (const QString& folder : store.damaged())
        items.append(QJsonObject{{"folder", folder}, {"damaged", true}, {"error", damagedText(folder)}});
    return items;
}

int pending(const RecordingStore& store, bool json) {
    if (json) {
        outJSON(pendingJSON(store));
        return 0;
    }
    const auto list = store.pending();
    const QStringList damaged = store.damaged();
    if (list.isEmpty() && damaged.isEmpty()) {
        // Goes out as a message rather than a result, so a script reading the list sees no line at
        // all.
        err(QStringLiteral("No recordings are waiting to upload."));
        return 0;
    }
    for (const auto& [folder, r] : list)
        out(QStringLiteral("%1  %2  %3 s  %4  %5")
                .arg(dateText(r.createdAt), r.url, QString::number(r.duration, 'f', 1),
                     r.captured ? QStringLiteral("captured") : QStringLiteral("interrupted"),
                     QDir::toNativeSeparators(folder)));
    for (const QString& folder : damaged)
        out(QStringLiteral("damaged  %1  %2").arg(QDir::toNativeSeparators(folder), damagedText(folder)));
    return 0;
}

// The store and account are taken by value so that they live in the coroutine across its
// suspensions. `failedCount` is a plain pointer written just before the end, so its target must
// outlive the task. Recordings are sent one after another, and a failure does not stop the rest.
QCoro::Task<QJsonArray> uploadAll(RecordingStore store, Account account, int* failedCount, bool print) {
    QJsonArray results;
    int failed = 0;
    // A copy taken before the first upload, so the loop's references stay valid whatever the
    // uploads do to the store.
    const auto list = store.pending();
    for (const auto& [folder, record] : list) {
        // A recording of another server leaves no entry in the results and is not a failure.
        if (!sameServer(record.server, account.server))
            continue;
        auto recovering = Recovery::upload(folder, account, store, 1.0);
        const auto result = co_await recovering;
        QJsonObject item{{"folder", folder}, {"id", record.id}};
        if (!result) {
            ++failed;
            item["result"] = "failed";
            item["error"] = result.error().description();
            // Only an error that carries an API error has a status, so the "status" key may be
            // absent from a failed item.
            if (const APIError* api = result.error().api())
                item["status"] = api->status;
            if (print)
                err(QStringLiteral("%1: %2").arg(record.url, result.error().description()));
        } else if (result->how != Recovered::How::thrownAway) {
            item["result"] = "uploaded";
            item["how"] = howText(result->how);
            item["url"] = result->url;
            item["duration"] = result->duration;
            if (print)
                out(result->url);
            if (print && result->how == Recovered::How::fromService)
                err(QStringLiteral("%1: the movie on this computer had lost what was already sent; the "
                                   "recording was completed with the %2 s the service holds.")
                        .arg(result->url, QString::number(result->duration, 'f', 1)));
        } else {
            // A movie thrown away is not counted in `failed`, so by itself it leaves the exit
            // status at 0.
            item["result"] = "thrown away";
            if (print)
                out(QStringLiteral("%1: thrown away (the movie was unusable)").arg(record.url));
        }
        results.append(item);
    }
    // A folder whose record cannot be read is never sent, and never hidden either.
    for (const QString& folder : store.damaged()) {
        // Counted whichever server it belonged to. With two recordings sent and one damaged
        // folder, `failed` is 1 and the command exits with 1.
        ++failed;
        results.append(
            QJsonObject{{"folder", folder}, {"result", "damaged"}, {"error", damagedText(folder)}});
        if (print)
            err(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder), damagedText(folder)));
    }
    if (failedCount)
        *failedCount = failed;
    co_return results;
}

QCoro::Task<int> upload(RecordingStore store, Account account, bool json) {
    int failed = 0;
    // `failed` lives in this coroutine, which awaits the task before reading it, so the pointer
    // stays valid throughout.
    auto uploading = uploadAll(store, account, &failed, !json);
    const QJsonArray results = co_await uploading;
    if (json)
        outJSON(QJsonObject{{"results", results}});
    else if (results.isEmpty())
        err(QStringLiteral("No recordings of this server are waiting to upload."));
    co_return failed ? 1 : 0;
}

} // namespace tamsel::cli
