#pragma once

// JSON-RPC 2.0 as `tamsel mcp` reads it: one message a line, read with Qt's JSON reader, sorted
// into what the server does with it; and the check of a tool's arguments against its input
// schema. Plain functions of Qt Core, no event loop (the fuzz harness runs them alone).

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace tamsel::cli::jsonRpc {

// JSON-RPC's error codes.
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;

// One line of input, read.
struct Message {
    enum Kind {
        blank,        // an empty line: nothing
        request,      // answer it: `id`, `method`, `params`
        notification, // never answered: `method`, `params`
        response,     // an answer of the client's to a request of ours
        fault,        // answer the error `code` with `error`, for `id` (null when unknown)
    };
    Kind kind = blank;
    QJsonValue id = QJsonValue::Null;
    QString method;
    QJsonObject params;
    int code = 0;
    QString error;
};

Message read(const QByteArray& line);

// Whether `value` is an integer JSON can carry exactly (a number without a fraction, below 2^53).
bool isInteger(const QJsonValue& value);

// Checks `arguments` against an input schema of the kind the tools have: an object of the listed
// properties only (their "type" string, integer, number, boolean or object; "minimum" and
// "minLength" where given), the "required" ones present. The sentence of the first fault, or empty.
QString checkArguments(const QJsonObject& arguments, const QJsonObject& schema);

} // namespace tamsel::cli::jsonRpc
