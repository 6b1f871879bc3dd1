// `tamsel mcp` under the official MCP TypeScript SDK's client (tests/mcp/client.mjs, on the
// machine's node), on a desktop with a window manager and a session bus of the test's own, with
// tamsel-server on loopback: recording through the running application and without one, clicks
// made with xdotool read back from the service, the client going away, and the protocol's errors
// sent as raw lines.

#include "app_home.h"
#include "command_run.h"
#include "desktop.h"
#include "service_process.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace tamsel;

namespace {

QString& desktopMissing() {
    static QString why;
    return why;
}

QString clientScript() {
    return qEnvironmentVariable("TAMSEL_SOURCE_DIR") + "/tests/mcp/client.mjs";
}

// Why the SDK's client cannot run here, or empty.
QString clientMissing() {
    const QString node = QStandardPaths::findExecutable("node");
    if (node.isEmpty())
        return "node is not installed";
    QProcess version;
    version.start(node, {"--version"});
    version.waitForFinished(10000);
    if (QString::fromUtf8(version.readAllStandardOutput()).mid(1).section('.', 0, 0).toInt() < 20)
        return "node 20 or later is needed";
    if (!QFile::exists(qEnvironmentVariable("TAMSEL_SOURCE_DIR") +
                       "/tests/mcp/node_modules/@modelcontextprotocol/sdk/package.json"))
        return "the MCP SDK is not installed (scripts/setup installs it)";
    return {};
}

const QString service = QStringLiteral("app.tamsel.Tamsel");

QDBusMessage appCall(const QString& method) {
    return QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(service, "/app/tamsel/Tamsel", "app.tamsel.Tamsel1", method),
        QDBus::Block, 60000);
}

QString appState() {
    QDBusMessage get = QDBusMessage::createMethodCall(service, "/app/tamsel/Tamsel",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QString("app.tamsel.Tamsel1") << QString("State");
    const QDBusReply<QDBusVariant> reply = QDBusConnection::sessionBus().call(get);
    return reply.isValid() ? reply.value().variant().toString() : QString();
}

} // namespace

class TestMcp : public QObject {
    Q_OBJECT

    test::AppHome m_home;
    test::ServiceProcess m_service;
    QString m_token;
    std::unique_ptr<QProcess> m_app;

    QProcessEnvironment environment() const { return m_home.environment(m_service.origin(), m_token); }

    bool launchApp() {
        m_app = test::AppHome::startOnTheBus(environment());
        return bool(m_app);
    }

    // Runs the SDK's client with `scenario`: its report, or none (its stderr shown) when it failed.
    std::optional<QJsonObject> runClient(const QString& scenario, const QString& mode = {}) {
        QProcess client;
        client.setProcessEnvironment(environment());
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start("node", {clientScript(), qEnvironmentVariable("TAMSEL_CLI_BIN"), scenario, mode});
        const test::CommandRun run = test::finishRun(client, 240000);
        if (run.exitCode != 0)
            return std::nullopt;
        return QJsonDocument::fromJson(run.out.toUtf8()).object();
    }

    bool finishedOnService(const QString& id) {
        return QTest::qWaitFor(
            [&] { return m_service.recording(id, m_token).json()["state"].toString() == "finished"; }, 60000);
    }

private slots:
    void initTestCase() {
        if (!desktopMissing().isEmpty())
            QSKIP(qPrintable(desktopMissing()));
        if (const QString missing = test::AppHome::missing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        if (const QString missing = clientMissing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(m_service.start());
        m_token = m_service.newToken();
        QVERIFY(m_home.prepare());
    }

    void cleanup() {
        if (m_app)
            QVERIFY(test::AppHome::terminate(*m_app));
        m_app.reset();
    }

    // Start, clicks, stop and the service's record with the clicks, once in this process's own
    // recorder and once through the running application; errors on the way.
    void recordAndReadBack_data() {
        QTest::addColumn<bool>("withApplication");
        QTest::newRow("standalone") << false;
        QTest::newRow("application") << true;
    }
    void recordAndReadBack() {
        QFETCH(bool, withApplication);
        if (withApplication)
            QVERIFY(launchApp());
        const auto report = runClient("record", withApplication ? "application" : "standalone");
        QVERIFY(report);
        qInfo("%s", QJsonDocument(*report).toJson(QJsonDocument::Compact).constData());
        QCOMPARE((*report)["tools"].toInt(), 7);
    }

    // The client goes away during a recording it started: the recording is stopped and uploaded.
    void clientGoesAway_data() { recordAndReadBack_data(); }
    void clientGoesAway() {
        QFETCH(bool, withApplication);
        if (withApplication)
            QVERIFY(launchApp());
        const auto report = runClient("leave");
        QVERIFY(report);
        const QString id = (*report)["started"].toObject()["id"].toString();
        QVERIFY(!id.isEmpty());
        QVERIFY(finishedOnService(id));
        if (withApplication)
            QCOMPARE(appState(), QString("idle"));
        QTRY_VERIFY_WITH_TIMEOUT(m_home.store().pending().isEmpty(), 30000);
    }

    // A recording a person started goes on when a client comes and goes.
    void personsRecordingIsLeftAlone() {
        QVERIFY(launchApp());
        QDBusMessage start = QDBusMessage::createMethodCall(service, "/app/tamsel/Tamsel",
                                                            "app.tamsel.Tamsel1", "RecordScreen");
        start << QVariantMap{{"microphone", false}, {"systemAudio", false}};
        QCOMPARE(QDBusConnection::sessionBus().call(start, QDBus::Block, 60000).type(),
                 QDBusMessage::ReplyMessage);
        QVERIFY(runClient("idle"));
        QTest::qWait(1000);
        QCOMPARE(appState(), QString("recording"));
        QCOMPARE(appCall("Stop").type(), QDBusMessage::ReplyMessage);
    }

    // Raw lines: each fault is a JSON-RPC error (notifications never answered), the server keeps
    // serving, and the version is negotiated.
    void protocolErrors() {
        QProcess server;
        server.setProcessEnvironment(environment());
        server.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {"mcp"});
        QVERIFY(server.waitForStarted());
        const QList<QPair<QByteArray, int>> lines{
            {"{'jsonrpc':'2.0','id':1,'method':'initialize','params':{'protocolVersion':'1999-01-01','"
             "capabilities':{},'clientInfo':{'name':'t','version':'1'}}}",
             0},
            {"{'jsonrpc':'2.0','method':'notifications/initialized'}", 0},
            {"{'jsonrpc':'2.0','id':2,'method':'tools/list'}", 0},
            {"{'jsonrpc':'2.0','id':3,'method':'tools/li", -32700},
            {"[{'jsonrpc':'2.0','id':4,'method':'ping'}]", -32600},
            {"{'jsonrpc':'1.0','id':5,'method':'ping'}", -32600},
            {"{'jsonrpc':'2.0','id':6,'method':7}", -32600},
            {"{'jsonrpc':'2.0','id':7,'method':'resources/list'}", -32601},
            {"{'jsonrpc':'2.0','method':'no/such/notification'}", 0},
            {"{'jsonrpc':'2.0','id':8,'method':'tools/call','params':{'name':'nope'}}", -32602},
            {"{'jsonrpc':'2.0','id':9,'method':'tools/"
             "call','params':{'name':'start_recording','arguments':{'microphone':'yes'}}}",
             -32602},
            {"{'jsonrpc':'2.0','id':10,'method':'tools/"
             "call','params':{'name':'get_recording','arguments':{}}}",
             -32602},
            {"{'jsonrpc':'2.0','id':11,'method':'tools/"
             "call','params':{'name':'list_pending','arguments':[]}}",
             -32602},
            {"{'jsonrpc':'2.0','id':'twelve','method':'ping'}", 0},
        };
        // The lines are written with ' for " to read more easily.
        for (const auto& [line, code] : lines)
            server.write(QByteArray(line).replace('\'', '"') + '\n');
        // Every request is answered, in order here (none of them waits), and nothing else comes.
        QList<QJsonObject> answers;
        QVERIFY(QTest::qWaitFor(
            [&] {
                while (server.canReadLine())
                    answers.append(QJsonDocument::fromJson(server.readLine()).object());
                return answers.size() >= 12;
            },
            20000));
        QCOMPARE(answers[0]["result"].toObject()["protocolVersion"].toString(), QString("2025-11-25"));
        QCOMPARE(answers[1]["result"].toObject()["tools"].toArray().size(), 7);
        int next = 2;
        for (const auto& [line, code] : lines.mid(3)) {
            if (line.contains("notification"))
                continue;
            const QJsonObject answer = answers.value(next++);
            if (code == 0) {
                QVERIFY2(answer.contains("result"), line.constData());
                continue;
            }
            QVERIFY2(answer["error"].toObject()["code"].toInt() == code,
                     qPrintable(QString::fromUtf8(line) + " → " +
                                QJsonDocument(answer).toJson(QJsonDocument::Compact)));
            QVERIFY(!answer["error"].toObject()["message"].toString().isEmpty());
        }
        QCOMPARE(answers.last()["id"].toString(), QString("twelve"));
        server.closeWriteChannel();
        QVERIFY(server.waitForFinished(20000));
        QCOMPARE(server.exitCode(), 0);
        QVERIFY(server.readAll().isEmpty());

        // A version it serves is the one answered.
        QProcess again;
        again.setProcessEnvironment(environment());
        again.start(qEnvironmentVariable("TAMSEL_CLI_BIN"), {"mcp"});
        again.write(QByteArray("{'jsonrpc':'2.0','id':1,'method':'initialize','params':{'protocolVersion':'"
                               "2025-06-18','capabilities':{},'clientInfo':{'name':'t','version':'1'}}}\n")
                        .replace('\'', '"'));
        again.closeWriteChannel();
        QVERIFY(again.waitForFinished(20000));
        QCOMPARE(QJsonDocument::fromJson(again.readLine())
                     .object()["result"]
                     .toObject()["protocolVersion"]
                     .toString(),
                 QString("2025-06-18"));
    }
};

int main(int argc, char** argv) {
    // The desktop first: it sets DISPLAY and the session bus for everything started after.
    const test::DesktopOptions options;
    test::Desktop desktop;
    desktopMissing() = test::Desktop::missing(options);
    if (desktopMissing().isEmpty() && !desktop.start(options))
        desktopMissing() = "the test desktop did not start";
    QCoreApplication app(argc, argv);
    TestMcp test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mcp.moc"
