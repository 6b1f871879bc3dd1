#include "commands.h"
#include "output.h"

#include "service/connect.h"
#include "storage/recovery.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace tamsel::cli {

namespace {

QString dateText(const QDateTime& date) {
    return date.toUTC().toString(Qt::ISODateWithMs);
}

// The application retries only recordings of the signed-in server: same host and port.
bool sameServer(const QUrl& a, const QUrl& b) {
    return a.host(QUrl::FullyEncoded) == b.host(QUrl::FullyEncoded) && a.port() == b.port();
}

} // namespace

int pending(const RecordingStore& store, bool json) {
    const auto list = store.pending();
    if (json) {
        QJsonArray items;
        for (const auto& [folder, r] : list)
            items.append(QJsonObject{{"folder", folder},
                                     {"id", r.id},
                                     {"url", r.url},
                                     {"captured", r.captured},
                                     {"duration", r.duration},
                                     {"createdAt", dateText(r.createdAt)},
                                     {"server", r.server.toString()}});
        outJSON(items);
        return 0;
    }
    if (list.isEmpty()) {
        err(QStringLiteral("No recordings are waiting to upload."));
        return 0;
    }
    for (const auto& [folder, r] : list)
        out(QStringLiteral("%1  %2  %3 s  %4  %5")
                .arg(dateText(r.createdAt), r.url, QString::number(r.duration, 'f', 1),
                     r.captured ? QStringLiteral("captured") : QStringLiteral("interrupted"),
                     QDir::toNativeSeparators(folder)));
    return 0;
}

QCoro::Task<int> upload(RecordingStore store, Account account, bool json) {
    QJsonArray results;
    int failed = 0;
    const auto list = store.pending();
    for (const auto& [folder, record] : list) {
        if (!sameServer(record.server, account.server))
            continue;
        auto recovering = Recovery::upload(folder, account, store, 1.0);
        const auto result = co_await recovering;
        QJsonObject item{{"folder", folder}, {"id", record.id}};
        if (!result) {
            ++failed;
            item["result"] = "failed";
            item["error"] = result.error().description();
            if (const APIError* api = result.error().api())
                item["status"] = api->status;
            if (!json)
                err(QStringLiteral("%1: %2").arg(record.url, result.error().description()));
        } else if (*result) {
            item["result"] = "uploaded";
            item["url"] = **result;
            if (!json)
                out(**result);
        } else {
            item["result"] = "thrown away";
            if (!json)
                out(QStringLiteral("%1: thrown away (the movie was unusable)").arg(record.url));
        }
        results.append(item);
    }
    if (json)
        outJSON(QJsonObject{{"results", results}});
    else if (results.isEmpty())
        err(QStringLiteral("No recordings of this server are waiting to upload."));
    co_return failed ? 1 : 0;
}

} // namespace tamsel::cli
