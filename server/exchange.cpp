/*
 * Turns a handler's result into one HTTP response on a QTcpSocket, written through Qt's
 * QHttpServerResponder. Answers held in memory pass through send(), which writes head and body and
 * then reports to the m_done callback by way of finish(). file() writes the head itself, then
 * moves the responder, the open file and the callback into a FileSender owned by the socket, so a
 * long download carries on after the Exchange is destroyed. m_answered lets only the first answer
 * through.
 */
#include "exchange.h"

#include <QFile>
#include <QJsonDocument>

#include <memory>

namespace tamsel::server {

namespace {

constexpr qint64 chunkBytes = 256 * 1024;
// Checked before each chunk is queued, so the backlog can pass it by less than one chunk: about
// 1.25 MiB at most.
constexpr qint64 socketBacklogBytes = 1024 * 1024;

// Sends `length` bytes of an open file down the socket, a chunk at a time as the socket drains, so
// that memory stays flat whatever the file's size. Lives as a child of the socket: a client that
// goes away takes it along.
class FileSender : public QObject {
public:
    FileSender(QTcpSocket* socket, QHttpServerResponder&& responder, std::unique_ptr<QFile> file,
               qint64 length, std::function<void(qint64 sent)> done)
        : QObject(socket)
        , m_socket(socket)
        , m_responder(std::move(responder))
        , m_file(std::move(file))
        , m_left(length)
        , m_done(std::move(done)) {
        // The direct call queues the first chunks; after that each bytesWritten signal tops the
        // backlog up again.
        connect(socket, &QIODevice::bytesWritten, this, &FileSender::pump);
        pump();
    }

    ~FileSender() override {
        // Reached with m_complete unset when the socket went away or a read failed; the callback
        // then gets the partial count.
        if (!m_complete && m_done)
            m_done(m_sent);
    }

private:
    void pump() {
        // bytesWritten can still arrive between the last chunk and the deferred deletion, and must
        // not report a second time.
        if (m_complete || !m_socket)
            return;
        while (m_left > 0 && m_socket->bytesToWrite() < socketBacklogBytes) {
            const QByteArray chunk = m_file->read(std::min(m_left, chunkBytes));
            if (chunk.isEmpty()) { // the file shrank or failed: the promised length cannot be kept
                m_socket->abort();
                return;
            }
            m_responder.writeBody(chunk);
            m_left -= chunk.size();
            m_sent += chunk.size();
        }
        if (m_left == 0) {
            m_complete = true;
            if (m_done)
                m_done(m_sent);
            deleteLater();
        }
    }

    QPointer<QTcpSocket> m_socket;
    QHttpServerResponder m_responder;
    std::unique_ptr<QFile> m_file;
    qint64 m_left = 0;
    qint64 m_sent = 0;
    bool m_complete = false;
    std::function<void(qint64)> m_done;
};

} // namespace

// Examples for a size of 1000: "bytes=200-" gives 200 to 999, "bytes=-300" gives 700 to 999,
// "bytes=900-2000" gives 900 to 999, and "bytes=1000-" is unsatisfiable.
RangeAnswer parseRange(QByteArrayView header, qint64 size) {
    header = header.trimmed();
    if (header.isEmpty())
        return {};
    // The length test comes first because first(6) needs at least six bytes.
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
        // A suffix longer than the file covers all of it: size 100 with "bytes=-500" gives 0 to
        // 99.
        return {RangeAnswer::partial, std::max<qint64>(0, size - *n), size - 1};
    }
    const auto first = parseDecimal(from);
    if (!first)
        return {};
    qint64 last = size - 1;
    if (!to.isEmpty()) {
        const auto n = parseDecimal(to);
        // Compared before clamping to the size: with size 100, "bytes=200-300" must go on to be
        // unsatisfiable, not be taken for a reversed range.
        if (!n || *n < *first)
            return {};
        last = std::min(*n, size - 1);
    }
    // Also catches every "a-b" range on an empty file, where last is -1.
    if (*first >= size)
        return {RangeAnswer::unsatisfiable};
    return {RangeAnswer::partial, *first, last};
}

Exchange::Exchange(QHttpServerResponder&& responder, QTcpSocket* socket, bool head)
    : m_socket(socket)
    , m_head(head) {
    m_responder.emplace(std::move(responder));
}

Exchange::~Exchange() {
    if (!m_answered) // a handler that forgot to answer must not leave the client hanging
        error(500, QStringLiteral("internal"), QStringLiteral("The server did not answer this request."));
}

void Exchange::finish(int status, qint64 bytes) {
    m_answered = true;
    if (m_done) {
        // Emptied before the call, so the callback runs at most once even if it leads back here.
        auto done = std::move(m_done);
        m_done = nullptr;
        done(status, bytes);
    }
}

void Exchange::writeHead(int status, const HeaderList& headers) {
    m_responder->writeStatusLine(QHttpServerResponder::StatusCode(status));
    m_responder->writeHeader("X-Content-Type-Options", "nosniff");
    m_responder->writeHeader("Referrer-Policy", "no-referrer");
    for (const auto& [name, value] : headers)
        m_responder->writeHeader(name, value);
}

void Exchange::send(int status, const QByteArray& contentType, const QByteArray& body,
                    const HeaderList& headers) {
    if (m_answered)
        return;
    // With the client gone nothing is written, but the callback still hears the status, with 0
    // bytes.
    if (!m_socket || !m_responder) {
        finish(status, 0);
        return;
    }
    HeaderList all = headers;
    if (!contentType.isEmpty())
        all.emplaceBack("Content-Type", contentType);
    // For HEAD this is still the length a GET would carry, although no body follows and 0 bytes
    // are reported.
    all.emplaceBack("Content-Length", QByteArray::number(body.size()));
    writeHead(status, all);
    m_responder->writeBody(m_head ? QByteArray() : body);
    finish(status, m_head ? 0 : body.size());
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

// A 303 makes the client fetch `location` with GET, whatever method it used before.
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
    // The exchange stays unanswered here, so the caller can still send an error of its own.
    if (!file->open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file->size();
    const RangeAnswer answer = parseRange(range, size);

    HeaderList all = headers;
    all.emplaceBack("Accept-Ranges", "bytes");
    if (answer.kind == RangeAnswer::unsatisfiable) {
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
        // Both ends are inclusive: 200 to 299 is 100 bytes, sent as "bytes 200-299/1000".
        length = answer.last - answer.first + 1;
        all.emplaceBack("Content-Range", "bytes " + QByteArray::number(answer.first) + '-' +
                                             QByteArray::number(answer.last) + '/' +
                                             QByteArray::number(size));
    }
    all.emplaceBack("Content-Type", contentType);
    all.emplaceBack("Content-Length", QByteArray::number(length));
    if (!m_socket || !m_responder) {
        finish(status, 0);
        return true;
    }
    writeHead(status, all);
    m_responder->writeBody(QByteArray()); // ends the head
    if (m_head || length == 0) {
        finish(status, 0);
        return true;
    }
    if (!file->seek(first)) { // the head promised bytes that cannot come
        // The status line is already written, so cutting the connection is the only way left to
        // signal failure.
        m_socket->abort();
        finish(status, 0);
        return true;
    }
    // Done before the FileSender exists, because its constructor starts sending and may finish a
    // small file at once. The callback moves into the lambda since this Exchange may be gone by
    // the time the last byte is queued.
    m_answered = true;
    auto done = std::move(m_done);
    m_done = nullptr;
    new FileSender(m_socket, std::move(*m_responder), std::move(file), length, [done, status](qint64 sent) {
        if (done)
            done(status, sent);
    });
    // The responder was moved from, so the empty optional marks that this Exchange can no longer
    // write.
    m_responder.reset();
    return true;
}

void Exchange::drop() {
    if (m_answered)
        return;
    if (m_socket)
        m_socket->abort();
    // Status 0 tells the callback that no HTTP answer was given.
    finish(0, 0);
}

std::optional<qint64> parseDecimal(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Shifts one decimal place per digit: "206" goes 2, 20, 206.
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace tamsel::server
