#pragma once

// What the rooms behind the front end share about a request: the request as the service reads it
// from its head, and the small helpers more than one room needs. Private to server/.

#include "database/database.h"
#include "http/front_end.h"
#include "service.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QString>
#include <QUrlQuery>

#include <optional>

namespace tamsel::server {

struct Service::Request {
    RequestHead head;
    QString method;
    QString path; // percent-encoded, as sent
    QString rawQuery;
    QUrlQuery query;
    QByteArray body; // buffered bodies only; uploads go to their file
    bool bearerGiven = false;
    std::optional<AccountRow> account; // the bearer token's account
    std::optional<Error> authFailure;  // the database could not say
    qint64 bodyBytes = 0;
    std::optional<QCryptographicHash> bodyHash; // for the test hooks' request log

    bool isGet() const { return method == u"GET" || method == u"HEAD"; }
    QString param(const QString& name) const { return query.queryItemValue(name, QUrl::FullyDecoded); }
    QByteArray header(const char* name) const { return head.value(name); }
    void count(QByteArrayView piece) {
        bodyBytes += piece.size();
        if (bodyHash)
            bodyHash->addData(piece);
    }
};

// Unix seconds, with milliseconds.
inline double nowSeconds() {
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// True for "localhost" and the loopback addresses.
bool isLoopbackHost(const QString& host);

// The media type of a content-type header, lower case, without parameters.
QString mediaType(const QByteArray& header);

// The Content-Security-Policy of pages without script.
inline const QByteArray pageSecurity =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'";

} // namespace tamsel::server
