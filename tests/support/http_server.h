#pragma once

// A small HTTP/1.1 server on loopback for client tests: it records every request exactly as it
// arrived (header names as sent) and answers from a queue of scripted answers.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

namespace tamsel::test {

struct RecordedRequest {
    QByteArray method;
    QByteArray target; // path and query as sent
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The value of the first header of that name (case-insensitive), or a null array.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    QByteArray path() const {
        return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
    }
    QByteArray query() const {
        return target.indexOf('?') < 0 ? QByteArray() : target.mid(target.indexOf('?') + 1);
    }
};

struct ScriptedAnswer {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    // How the answer ends: whole; the connection closed before any answer; a few bytes that are
    // no HTTP, then closed; or the status line, headers and half the body, then closed.
    enum class Ending { Whole, Close, NotHTTP, CutShort };
    Ending ending = Ending::Whole;
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    explicit HttpServer(QObject* parent = nullptr);
    // Listens on 127.0.0.1 at a free port.
    bool listen();
    QUrl origin() const;

    // Answers come from this queue in order; once it is empty every request gets `fallback`.
    void enqueue(ScriptedAnswer answer) { m_answers.append(std::move(answer)); }
    ScriptedAnswer fallback{200, "{}", {{"content-type", "application/json"}}};

    QList<RecordedRequest> requests;

private:
    void onConnection();
    QTcpServer m_server;
    QList<ScriptedAnswer> m_answers;
};

// An address on loopback where nothing listens: a connection to it is refused.
QUrl refusedOrigin();

} // namespace tamsel::test
