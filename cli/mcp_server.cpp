// The protocol side of `tamsel mcp`: JSON-RPC 2.0 messages read with Qt's JSON reader, the MCP
// handshake with its version negotiation, tools/list and tools/call with the arguments checked
// against each tool's input schema.

#include "json_rpc.h"
#include "mcp.h"

#include "media/quit_signals.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace tamsel::cli {

using namespace jsonRpc;

const QStringList& McpServer::protocolVersions() {
    static const QStringList versions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
    return versions;
}

McpServer::McpServer(int output, RecordingStore store)
    : m_output(output)
    , m_store(std::move(store)) {}

McpServer::~McpServer() = default;

void McpServer::send(const QJsonObject& message) {
    // One message a line: compact JSON has no newline in it.
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    bytes += '\n';
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_output, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the client has gone; the end of its input follows
        done += n;
    }
}

void McpServer::answer(const QJsonValue& id, const QJsonValue& result) {
    send(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

void McpServer::fail(const QJsonValue& id, int code, const QString& message) {
    send(QJsonObject{
        {"jsonrpc", "2.0"}, {"id", id}, {"error", QJsonObject{{"code", code}, {"message", message}}}});
}

void McpServer::receive(const QByteArray& line) {
    const Message message = read(line);
    switch (message.kind) {
    case Message::blank:
    case Message::response: // this server asks the client nothing, so there is nothing to match
        return;
    case Message::fault:
        fail(message.id, message.code, message.error);
        return;
    case Message::notification:
        // Never answered: initialized, cancelled and the rest need nothing here.
        return;
    case Message::request:
        request(message.id, message.method, message.params);
        return;
    }
}

void McpServer::request(const QJsonValue& id, const QString& method, const QJsonObject& params) {
    if (method == u"initialize") {
        // The client's version when it is one of ours, else our newest: the client decides then
        // whether it can go on.
        const QString asked = params.value("protocolVersion").toString();
        const QString version = protocolVersions().contains(asked) ? asked : protocolVersions().first();
        answer(id, QJsonObject{
                       {"protocolVersion", version},
                       {"capabilities", QJsonObject{{"tools", QJsonObject{{"listChanged", false}}}}},
                       {"serverInfo",
                        QJsonObject{{"name", "tamsel"}, {"title", "Tamsel"}, {"version", TAMSEL_VERSION}}},
                       {"instructions",
                        "Records the screen and uploads it while it records; the share link is known at "
                        "once. Start with start_recording, end with stop_recording; get_recording gives "
                        "the service's record with the pointer positions and clicks of a recording."},
                   });
        return;
    }
    if (method == u"ping") {
        answer(id, QJsonObject{});
        return;
    }
    if (method == u"tools/list") {
        QJsonArray list;
        for (const Tool& tool : tools())
            list.append(QJsonObject{{"name", tool.name},
                                    {"title", tool.title},
                                    {"description", tool.description},
                                    {"inputSchema", tool.inputSchema},
                                    {"outputSchema", tool.outputSchema}});
        answer(id, QJsonObject{{"tools", list}});
        return;
    }
    if (method == u"tools/call") {
        if (!params.value("name").isString()) {
            fail(id, invalidParams, QStringLiteral("Invalid params: \"name\" must be the name of a tool."));
            return;
        }
        const QString name = params.value("name").toString();
        const Tool* tool = nullptr;
        for (const Tool& t : tools())
            if (t.name == name)
                tool = &t;
        if (!tool) {
            fail(id, invalidParams, QStringLiteral("Unknown tool: %1").arg(name));
            return;
        }
        if (params.contains("arguments") && !params.value("arguments").isObject()) {
            fail(id, invalidParams, QStringLiteral("Invalid params: \"arguments\" must be an object."));
            return;
        }
        const QJsonObject arguments = params.value("arguments").toObject();
        if (const QString fault = checkArguments(arguments, tool->inputSchema); !fault.isEmpty()) {
            fail(id, invalidParams, QStringLiteral("Invalid arguments for %1: %2").arg(name, fault));
            return;
        }
        callTool(id, tool, arguments);
        return;
    }
    fail(id, methodNotFound, QStringLiteral("Method not found: %1").arg(method));
}

QCoro::Task<void> McpServer::callTool(QJsonValue id, const Tool* tool, QJsonObject arguments) {
    QPointer<McpServer> self(this);
    auto running = tool->run(this, arguments);
    const ToolResult result = co_await running;
    if (!self)
        co_return;
    if (result)
        answer(id,
               QJsonObject{
                   {"content",
                    QJsonArray{QJsonObject{
                        {"type", "text"},
                        {"text", QString::fromUtf8(QJsonDocument(*result).toJson(QJsonDocument::Compact))}}}},
                   {"structuredContent", *result},
               });
    else // the tool ran and failed: a result the agent reads, not a protocol error
        answer(id,
               QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", result.error()}}}},
                           {"isError", true}});
}

void McpServer::end() {
    if (m_ending)
        return;
    m_ending = true;
    ending();
}

// ---- The program ----

int mcp() {
    // Standard output is the protocol's alone: the messages go to a copy of it, and whatever else
    // the process (a library, a stray print) writes there lands on stderr.
    std::fflush(stdout);
    const int output = ::dup(STDOUT_FILENO);
    if (output < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fputs("tamsel mcp: cannot set up standard output.\n", stderr);
        return 1;
    }
    McpServer server(output);
    QObject::connect(&server, &McpServer::ended, qApp, [] { QCoreApplication::exit(0); });
    int quitRequests = 0;
    const auto quitSignals = catchQuitSignals([&server, &quitRequests] {
        if (++quitRequests > 1) // asked twice: at once, leaving any upload for `tamsel upload`
            std::_Exit(1);
        server.end();
    });

    // Standard input is read on a thread of its own with blocking reads (a pipe, a file or a
    // terminal alike); each line is handed to the server on this thread.
    QPointer<McpServer> target(&server);
    std::thread reader([target] {
        QByteArray pending;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buffer, n);
            qsizetype newline;
            while ((newline = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(newline);
                pending.remove(0, newline + 1);
                QMetaObject::invokeMethod(qApp, [target, line] {
                    if (target)
                        target->receive(line);
                });
            }
        }
        QMetaObject::invokeMethod(qApp, [target, last = pending] {
            if (!target)
                return;
            target->receive(last);
            target->end();
        });
    });
    reader.detach(); // it may sit in read() when a signal ends the server
    const int status = QCoreApplication::exec();
    ::close(output);
    return status;
}

} // namespace tamsel::cli
