/*
 * Builds the one response to a request and hands it to a Connection, which writes the bytes and
 * decides when the next request may start. Answers held in memory go through send() to
 * Connection::answer(). file() works out the byte range, seeks, and passes the open file to
 * stream(), which gives it to Connection::answerWithFile() to send as the client takes it. The
 * done callback is run by finish() when the outcome is known at once, or travels with a streamed
 * body and may outlive the Exchange.
 */
#include "http/exchange.h"

#include <QFile>
#include <QJsonDocument>

#include <memory>

namespace tamsel::server {

// An absent header gives `whole`. For size 500, "bytes=100-199" gives 100 to 199, "bytes=-50"
// gives 450 to 499, and "bytes=500-" is unsatisfiable.
RangeAnswer parseRange(QByteArrayView header, qint64 size) {
    header = header.trimmed();
    if (header.isEmpty())
        return {};
    if (header.size() < 6 || QByteArrayView(header.first(6)).compare("bytes=", Qt::CaseInsensitive) != 0)
        return {};
    const QByteArrayView range = header.sliced(6).trimmed();
    const auto dash = range.indexOf('-');
    if (dash < 0 || range.contains(','))
        return {};
    const QByteArrayView from = range.first(dash).trimmed();
    const QByteArrayView to = range.sliced(dash + 1).trimmed();
    if (from.isEmpty()) { // the last n bytes
        const auto n = parseDecimal(to);
        if (!n)
            return {};
        if (*n == 0 || size == 0)
            return {RangeAnswer::unsatisfiable};
        // The max() keeps a suffix larger than the file from starting below 0.
        return {RangeAnswer::partial, std::max<qint64>(0, size - *n), size - 1};
    }
    const auto first = parseDecimal(from);
    if (!first)
        return {};
    qint64 last = size - 1;
    if (!to.isEmpty()) {
        const auto n = parseDecimal(to);
        // A reversed range such as "bytes=9-5" is bad syntax and ignored; the test uses the end as
        // sent, before it is cut to the file's size.
        if (!n || *n < *first)
            return {};
        last = std::min(*n, size - 1);
    }
    // An empty file has no first byte to serve, so any start lands here.
    if (*first >= size)
        return {RangeAnswer::unsatisfiable};
    return {RangeAnswer::partial, *first, last};
}

Exchange::Exchange(Connection* connection, bool head)
    : m_connection(connection)
    , m_head(head) {}

Exchange::~Exchange() {
    if (!m_answered) // a handler that forgot to answer must not leave the client hanging
        error(500, QStringLiteral("internal"), QStringLiteral("The server did not answer this request."));
}

void Exchange::finish(int status, qint64 bytes) {
    m_answered = true;
    if (m_done) {
        // Taken out of the member first, so a callback that leads back here cannot run twice.
        auto done = std::move(m_done);
        m_done = nullptr;
        done(status, bytes);
    }
}

HeaderList Exchange::withCommonFields(const HeaderList& headers) {
    HeaderList all{{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}};
    all.append(headers);
    return all;
}

void Exchange::send(int status, const QByteArray& contentType, const QByteArray& body,
                    const HeaderList& headers) {
    if (m_answered)
        return;
    HeaderList all = withCommonFields(headers);
    if (!contentType.isEmpty())
        all.emplaceBack("Content-Type", contentType);
    m_answered = true; // before writing: the connection may move on to the next request at once
    // The full body is passed even for HEAD: the connection derives Content-Length from it and
    // leaves the bytes out itself.
    if (m_connection)
        m_connection->answer(status, all, body);
    finish(status, m_head || !m_connection ? 0 : body.size());
}

void Exchange::json(int status, const QJsonObject& body, const HeaderList& headers) {
    HeaderList all = headers;
    all.emplaceBack("Cache-Control", "no-store");
    send(status, "application/json", QJsonDocument(body).toJson(QJsonDocument::Compact), all);
}

void Exchange::error(int status, const QString& code, const QString& message) {
    json(status, QJsonObject{{QStringLiteral("error"), message}, {QStringLiteral("code"), code}});
}

void Exchange::html(int status, const QByteArray& page, const HeaderList& headers) {
    send(status, "text/html; charset=utf-8", page, headers);
}

void Exchange::seeOther(const QByteArray& location, const HeaderList& headers) {
    HeaderList all = headers;
    all.emplaceBack("Location", location);
    all.emplaceBack("Cache-Control", "no-store");
    send(303, "text/plain; charset=utf-8", QByteArray(), all);
}

bool Exchange::file(const QString& path, const QByteArray& contentType, QByteArrayView range,
                    const HeaderList& headers) {
    if (m_answered)
        return true;
    auto file = std::make_unique<QFile>(path);
    // False leaves the exchange open, so the caller can still answer, for instance with a 404.
    if (!file->open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file->size();
    const RangeAnswer answer = parseRange(range, size);

    HeaderList all = headers;
    if (answer.kind == RangeAnswer::unsatisfiable) {
        // Added by hand because send() does not set it; the 200 and 206 answers get it from
        // stream().
        all.emplaceBack("Accept-Ranges", "bytes");
        all.emplaceBack("Content-Range", "bytes */" + QByteArray::number(size));
        send(416, QByteArray(), QByteArray(), all);
        return true;
    }
    qint64 first = 0;
    qint64 length = size;
    int status = 200;
    if (answer.kind == RangeAnswer::partial) {
        status = 206;
        first = answer.first;
        // The last byte counts too: 0 to 99 is 100 bytes.
        length = answer.last - answer.first + 1;
        all.emplaceBack("Content-Range", "bytes " + QByteArray::number(answer.first) + '-' +
                                             QByteArray::number(answer.last) + '/' +
                                             QByteArray::number(size));
    }
    // Seeking comes before stream(), which reads from wherever the source stands and writes the
    // head straight away.
    if (m_connection && !file->seek(first)) { // the head would promise bytes that cannot come
        drop();
        return true;
    }
    stream(status, contentType, std::move(file), length, all);
    return true;
}

void Exchange::drop() {
    if (m_answered)
        return;
    // Set before the socket is aborted, so anything that abort triggers finds the exchange already
    // answered.
    m_answered = true;
    if (m_connection)
        m_connection->drop();
    finish(0, 0);
}

std::optional<qint64> parseDecimal(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace tamsel::server

namespace tamsel::server {

// `source` must already stand at the first byte to send. If it ends before `length` bytes, the
// connection is aborted, as Content-Length has promised them.
void Exchange::stream(int status, const QByteArray& contentType, std::unique_ptr<QIODevice> source,
                      qint64 length, const HeaderList& headers) {
    if (m_answered)
        return;
    HeaderList all = headers;
    all.emplaceBack("Accept-Ranges", "bytes");
    all.emplaceBack("Content-Type", contentType);
    all.emplaceBack("Content-Length", QByteArray::number(length));
    if (!m_connection) {
        finish(status, 0);
        return;
    }
    m_answered = true;
    // The callback moves into `report` because the connection may call it long after this Exchange
    // is gone: after the last piece, or from its destructor when the client leaves early.
    auto done = std::move(m_done);
    m_done = nullptr;
    auto report = [done, status](qint64 sent) {
        if (done)
            done(status, sent);
    };
    // No body will follow, so the source is not handed over; the Content-Length set above still
    // tells a HEAD client the real size.
    if (m_head || length == 0) {
        m_connection->answer(status, withCommonFields(all), QByteArray());
        report(0);
        return;
    }
    m_connection->answerWithFile(status, withCommonFields(all), std::move(source), length, report);
}

} // namespace tamsel::server
