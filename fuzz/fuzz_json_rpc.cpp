// What an MCP client sends `tamsel mcp`: lines of JSON-RPC. Feeds the bytes to the message reader
// and the arguments of a request to the argument check against a schema of the tools' kind, and
// checks that a message read is sorted the same when written out again and read back.

#include "json_rpc.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

using namespace tamsel::cli::jsonRpc;

namespace {

const QJsonObject& schema() {
    static const QJsonObject s{
        {"type", "object"},
        {"properties",
         QJsonObject{{"id", QJsonObject{{"type", "string"}, {"minLength", 1}}},
                     {"window", QJsonObject{{"type", "integer"}, {"minimum", 0}}},
                     {"seconds", QJsonObject{{"type", "number"}, {"minimum", 0}}},
                     {"wait", QJsonObject{{"type", "boolean"}}},
                     {"options", QJsonObject{{"type", "object"}}}}},
        {"required", QJsonArray{"id"}},
        {"additionalProperties", false},
    };
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const Message message = read(bytes);
    switch (message.kind) {
    case Message::fault:
        if (message.code != parseError && message.code != invalidRequest && message.code != invalidParams)
            std::abort();
        if (!message.id.isNull() && !message.id.isString() && !isInteger(message.id))
            std::abort();
        break;
    case Message::request:
    case Message::notification: {
        if (message.kind == Message::request && !message.id.isString() && !isInteger(message.id))
            std::abort();
        (void)checkArguments(message.params.value("arguments").toObject(), schema());
        (void)checkArguments(message.params, schema());
        // Written out and read again, it is the same message.
        QJsonObject again{{"jsonrpc", "2.0"}, {"method", message.method}, {"params", message.params}};
        if (message.kind == Message::request)
            again.insert("id", message.id);
        const Message reread = read(QJsonDocument(again).toJson(QJsonDocument::Compact));
        if (reread.kind != message.kind || reread.method != message.method || reread.id != message.id ||
            reread.params != message.params)
            std::abort();
        break;
    }
    case Message::blank:
    case Message::response:
        break;
    }
    return 0;
}
