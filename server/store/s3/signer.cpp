/*
 * Computes AWS Signature Version 4 for S3 requests, either as header fields or as a link that
 * carries its signature in the query. Both ways write the request in one canonical form, hash it
 * into a string with time and scope, and sign that with a key derived from the secret. The gateway
 * repeats the same steps on what it receives, so a difference of one byte in encoding, order or
 * time makes it refuse the request. The functions keep no state; one `now` must serve a whole
 * signature.
 */
#include "store/s3/signer.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QUrlQuery>

#include <algorithm>

namespace tamsel::server::s3 {

namespace {

// Qt takes the message first, this helper the key. The result is 32 raw bytes, not hex, as the key
// chain needs them.
QByteArray hmac(const QByteArray& key, const QByteArray& message) {
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray amzDate(const QDateTime& now) {
    return now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

// The day here must be the day in amzDate(), so both convert the same `now` to UTC.
QByteArray scopeOf(const QDateTime& now, const QString& region) {
    return now.toUTC().toString(QStringLiteral("yyyyMMdd")).toLatin1() + '/' + region.toUtf8() +
           "/s3/aws4_request";
}

// Each step's result is the key of the next: secret, day, region, service, closing word. The key
// thus fits one UTC day and one region.
QByteArray signingKey(const Credentials& credentials, const QDateTime& now, const QString& region) {
    QByteArray key = hmac("AWS4" + credentials.secretKey.toUtf8(),
                          now.toUTC().toString(QStringLiteral("yyyyMMdd")).toLatin1());
    key = hmac(key, region.toUtf8());
    key = hmac(key, "s3");
    return hmac(key, "aws4_request");
}

// The query as S3 signs it: items sorted by encoded name (then value), each name=value encoded.
QByteArray canonicalQuery(const QUrl& url) {
    // Decoding first makes the result independent of how the URL was encoded, and sorting comes
    // after encoding because the encoded bytes set the order. "b=2&a=x%20y" gives "a=x%20y&b=2"; a
    // bare "uploads" becomes "uploads=".
    QList<std::pair<QByteArray, QByteArray>> items;
    for (const auto& [name, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
        items.append({uriEncode(name.toUtf8(), false), uriEncode(value.toUtf8(), false)});
    std::sort(items.begin(), items.end());
    QByteArray out;
    for (const auto& [name, value] : items) {
        if (!out.isEmpty())
            out += '&';
        out += name + '=' + value;
    }
    return out;
}

// Must equal the Host header that Qt sends by itself. Port 9000 gives "h:9000", port 443 under
// https just "h"; an IPv6 address gets back the brackets QUrl strips.
QByteArray hostField(const QUrl& url) {
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (url.host().contains(u':'))
        host = '[' + host + ']';
    const int port = url.port(-1);
    const bool standard =
        port < 0 || (url.scheme() == u"http" && port == 80) || (url.scheme() == u"https" && port == 443);
    return standard ? host : host + ':' + QByteArray::number(port);
}

// Names lower case, values trimmed with inner runs of spaces made one, sorted by name; Host added.
Fields canonicalFields(const QUrl& url, const Fields& fields) {
    // Callers leave Host out and give each name once, since the sort does not fix the order of
    // equal names.
    Fields out{{"host", hostField(url)}};
    for (const auto& [name, value] : fields)
        out.append({name.toLower(), value.simplified()});
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

QByteArray stringToSign(const QByteArray& canonical, const QDateTime& now, const QString& region) {
    return "AWS4-HMAC-SHA256\n" + amzDate(now) + '\n' + scopeOf(now, region) + '\n' +
           QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).toHex();
}

} // namespace

// Works on UTF-8 bytes: "é" is C3 A9 and becomes "%C3%A9". A "%" is encoded too, so text already
// encoded would be encoded twice.
QByteArray uriEncode(QByteArrayView text, bool keepSlash) {
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, because a negative char shifted right would index outside the table; C3 gives
        // 12 and 3, thus "C3".
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
            b == '_' || b == '.' || b == '~' || (keepSlash && b == '/')) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

QByteArray payloadHash(QByteArrayView bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// `url` may be encoded in any way, as path and query are decoded and encoded afresh. An empty path
// is signed as "/".
QByteArray canonicalRequest(const QByteArray& method, const QUrl& url, const Fields& fields,
                            const QByteArray& bodyHash) {
    const QByteArray path = url.path(QUrl::FullyDecoded).toUtf8();
    const Fields canonical = canonicalFields(url, fields);
    QByteArray names, lines;
    for (const auto& [name, value] : canonical) {
        lines += name + ':' + value + '\n';
        names += (names.isEmpty() ? "" : ";") + name;
    }
    // `lines` already ends in a newline; the one added after it makes the blank line the format
    // requires between the fields and their names.
    return method + '\n' + uriEncode(path.isEmpty() ? QByteArray("/") : path, true) + '\n' +
           canonicalQuery(url) + '\n' + lines + '\n' + names + '\n' + bodyHash;
}

// `fields` must hold what the request will send, and the caller sends the returned fields besides.
// Host is signed but not returned.
Fields signedFields(const QByteArray& method, const QUrl& url, const Fields& fields,
                    const QByteArray& bodyHash, const Credentials& credentials, const QString& region,
                    const QDateTime& now) {
    Fields added{{"x-amz-content-sha256", bodyHash}, {"x-amz-date", amzDate(now)}};
    if (!credentials.sessionToken.isEmpty())
        added.append({"x-amz-security-token", credentials.sessionToken.toUtf8()});
    // Comes last, since the signature covers the hash, date and token fields above.
    added.append(
        {"Authorization", authorization(method, url, fields + added, bodyHash, credentials, region, now)});
    return added;
}

QByteArray authorization(const QByteArray& method, const QUrl& url, const Fields& fields,
                         const QByteArray& bodyHash, const Credentials& credentials, const QString& region,
                         const QDateTime& now) {
    const QByteArray canonical = canonicalRequest(method, url, fields, bodyHash);
    QByteArray names;
    // The same function as in canonicalRequest() supplies the names, so the list matches the
    // signed lines, for example "host;x-amz-content-sha256;x-amz-date".
    for (const auto& [name, value] : canonicalFields(url, fields))
        names += (names.isEmpty() ? "" : ";") + name;
    const QByteArray signature =
        hmac(signingKey(credentials, now, region), stringToSign(canonical, now, region)).toHex();
    return "AWS4-HMAC-SHA256 Credential=" + credentials.accessKey.toUtf8() + '/' + scopeOf(now, region) +
           ", SignedHeaders=" + names + ", Signature=" + signature;
}

// Makes a link that works without extra header fields for `seconds` from `now`. Query items
// already in `url` are kept and signed.
QUrl presigned(const QByteArray& method, const QUrl& url, const Credentials& credentials,
               const QString& region, const QDateTime& now, int seconds) {
    QUrl out = url;
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("X-Amz-Algorithm"), QStringLiteral("AWS4-HMAC-SHA256"));
    query.addQueryItem(QStringLiteral("X-Amz-Credential"),
                       credentials.accessKey + u'/' + QString::fromLatin1(scopeOf(now, region)));
    query.addQueryItem(QStringLiteral("X-Amz-Date"), QString::fromLatin1(amzDate(now)));
    query.addQueryItem(QStringLiteral("X-Amz-Expires"), QString::number(seconds));
    if (!credentials.sessionToken.isEmpty())
        query.addQueryItem(QStringLiteral("X-Amz-Security-Token"), credentials.sessionToken);
    query.addQueryItem(QStringLiteral("X-Amz-SignedHeaders"), QStringLiteral("host"));
    out.setQuery(query);
    // With no fields given, Host is the one field signed, as X-Amz-SignedHeaders says. The
    // signature cannot cover itself, so it is appended afterwards.
    const QByteArray canonical = canonicalRequest(method, out, {}, unsignedPayload);
    const QByteArray signature =
        hmac(signingKey(credentials, now, region), stringToSign(canonical, now, region)).toHex();
    // The query as signed, encoded the same way, so that the gateway reads back what was signed.
    QUrl result = url;
    result.setQuery(QString::fromLatin1(canonicalQuery(out) + "&X-Amz-Signature=" + signature),
                    QUrl::StrictMode);
    return result;
}

} // namespace tamsel::server::s3
