#pragma once

// `tamsel mcp`: a Model Context Protocol server on standard input and output (JSON-RPC 2.0, one
// message a line), for AI agents. Its tools drive the running application over D-Bus when one
// runs, and record by themselves, as `tamsel record` does, when none runs. Standard output carries
// the protocol's messages and nothing else: the process's own stdout is sent to stderr, where the
// logs go. GUI thread (the command's only thread), besides a thread that reads standard input.

#include "media/error.h"
#include "storage/recording_store.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tamsel {
class Recorder;
class Uploader;
} // namespace tamsel

namespace tamsel::cli {

class McpServer : public QObject {
    Q_OBJECT
public:
    // The protocol versions served, newest first.
    static const QStringList& protocolVersions();

    // `output` is the file descriptor the messages go to.
    explicit McpServer(int output, RecordingStore store = RecordingStore());
    ~McpServer() override;

    // One line of input: a message, answered (or not, for a notification) on the output.
    void receive(const QByteArray& line);
    // The client has gone (end of input, a signal): a recording started through this server is
    // stopped and its upload finished; then `ended` is emitted. Once.
    void end();

    // What a tool answers: its structured result, or the sentence of its failure.
    using ToolResult = tl::expected<QJsonObject, QString>;
    struct Tool {
        QString name;
        QString title;
        QString description;
        QJsonObject inputSchema;
        QJsonObject outputSchema;
        std::function<QCoro::Task<ToolResult>(McpServer*, QJsonObject)> run;
    };
    // The tools, in the order tools/list gives them (mcp_tools.cpp).
    static const QList<Tool>& tools();

signals:
    void ended();

private:
    void send(const QJsonObject& message);
    void answer(const QJsonValue& id, const QJsonValue& result);
    void fail(const QJsonValue& id, int code, const QString& message);
    void request(const QJsonValue& id, const QString& method, const QJsonObject& params);
    QCoro::Task<void> callTool(QJsonValue id, const Tool* tool, QJsonObject arguments);
    QCoro::Task<void> ending();

    // The tools (mcp_tools.cpp).
    QCoro::Task<ToolResult> listSources(QJsonObject arguments);
    QCoro::Task<ToolResult> startRecording(QJsonObject arguments);
    QCoro::Task<ToolResult> stopRecording(QJsonObject arguments);
    QCoro::Task<ToolResult> recordingStatus(QJsonObject arguments);
    QCoro::Task<ToolResult> listPending(QJsonObject arguments);
    QCoro::Task<ToolResult> uploadPending(QJsonObject arguments);
    QCoro::Task<ToolResult> getRecording(QJsonObject arguments);
    // Stops the recording made here and starts its upload; its id, link and duration.
    QCoro::Task<ToolResult> stopAlone();
    QCoro::Task<void> finishUpload(std::shared_ptr<Uploader> uploader);

    int m_output;
    RecordingStore m_store;
    bool m_ending = false;
    // A recording made by this process (no application ran at its start).
    std::shared_ptr<Recorder> m_recorder;
    bool m_startingAlone = false;
    bool m_startingApp = false; // the application is asked to start one
    int m_uploadsAlone = 0;     // uploads of stopped recordings of this process under way
    QString m_lastLink;
    // The application's recording started through this server; stopped when the client goes.
    QString m_appRecording;
};

// Runs the server until its client goes away; the exit status.
int mcp();

} // namespace tamsel::cli
