// The tamsel-server program itself: its options, the token command, the access log on stderr,
// and its data surviving a hard kill.

#include "server_fixture.h"

#include <QFileInfo>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

using namespace tamsel;
using namespace tamsel::server_test;

namespace {

// Runs the program to its end; returns its exit code, with stdout and stderr.
int run(const QStringList& arguments, QByteArray* out = nullptr, QByteArray* err = nullptr) {
    QProcess process;
    process.start(program(), withBackends(arguments));
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (out)
        *out = process.readAllStandardOutput();
    if (err)
        *err = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

class TestCommand : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void tokenCommandAndAccessLog();
    void dataSurvivesAKill();
    void refusedCommandLines_data();
    void refusedCommandLines();
    void publicOriginAndCap();
    void testHooksOnlyForLoopbackPeers();
    void missingDatabaseDeletesNothing();
    void schemaMigrations();
    void checkOfABucket();
    void accessLogIsPrintable();

private:
    QTemporaryDir m_dir;
};

// When this check fails, Qt Test runs none of the tests, so a missing program gives one clear
// message instead of a timeout or a wrong exit code in each of them.
void TestCommand::initTestCase() {
    QVERIFY2(QFileInfo(program()).isExecutable(), qPrintable("build tamsel-server first: " + program()));
}

void TestCommand::tokenCommandAndAccessLog() {
    const QString data = m_dir.filePath(QStringLiteral("log"));
    QByteArray out;
    QCOMPARE(run({"token", "--data", data, "--workspace", "Scripts"}, &out), 0);
    // The pattern is anchored at both ends: scripts can take stdout as the token, so no other text
    // may stand around it.
    QVERIFY2(QRegularExpression(u'^' + Account::tokenPrefix() + QStringLiteral("[0-9a-f]{40}\\n$"))
                 .match(QString::fromLatin1(out))
                 .hasMatch(),
             out.constData());
    const QString token = QString::fromLatin1(out.trimmed());

    // Port 0 lets the system pick a free port. The address is therefore known only once the
    // service listens, and waitUntilListening() has to come before local().
    ServerProcess server({"--data", data, "--listen", "127.0.0.1:0"});
    QVERIFY(server.waitUntilListening());
    QCOMPARE(server.publicOrigin(), server.local());
    HttpClient http(server.local());
    const auto started = http.send("POST", "/api/recordings", startBody(), bearer(token));
    QCOMPARE(started.status, 200);
    const QString id = started.json().value(u"id").toString();
    // The 1234 bytes come back as in=1234 in the log line expected below, and 0.abc is a query
    // value that must not show up there.
    QCOMPARE(http.send("PUT", "/api/recordings/" + id + "/parts?part=1&partAttempt=0.abc&track=screen",
                       randomBytes(1234), bearer(token))
                 .status,
             200);
    // A token of the right form, prefix and 40 hex digits, that was never issued. Its run of e's
    // is easy to search for in the log afterwards.
    QCOMPARE(
        http.send("POST", "/api/recordings", startBody(), bearer(Account::tokenPrefix() + QString(40, u'e')))
            .status,
        401);

    // One line per request: method, path with the names of its query but not the values, status,
    // bytes and time. Never a token.
    QTRY_VERIFY(server.standardError().count('\n') >= 3);
    // The log arrives through a pipe, apart from the HTTP answers, so it is read only after the
    // wait above has seen three line ends.
    const QString log = QString::fromUtf8(server.standardError());
    const QRegularExpression line(
        QStringLiteral("PUT /api/recordings/%1/parts\\?part&partAttempt&track 200 in=1234 out=\\d+ \\d+ms\\n")
            .arg(id));
    QVERIFY2(line.match(log).hasMatch(), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("POST /api/recordings 401 ")), qPrintable(log));
    QVERIFY(!log.contains(token));
    QVERIFY(!log.contains(u"0.abc"));
    QVERIFY(!log.contains(u"eeeeeeee"));
}

void TestCommand::dataSurvivesAKill() {
    const QString data = m_dir.filePath(QStringLiteral("kill"));
    QByteArray out;
    QCOMPARE(run({"token", "--data", data}, &out), 0);
    const QString token = QString::fromLatin1(out.trimmed());
    // Two parts of different length and random content: a lost, cut or swapped part changes the
    // 5243657 bytes compared at the end.
    const QByteArray one = randomBytes(5242880), two = randomBytes(777);

    QString id;
    {
        ServerProcess server({"--data", data, "--listen", "127.0.0.1:0"});
        QVERIFY(server.waitUntilListening());
        HttpClient http(server.local());
        id = http.send("POST", "/api/recordings", startBody(), bearer(token)).json().value(u"id").toString();
        // The 200 must be in hand before the kill, for it is the acknowledged part that has to
        // survive.
        QCOMPARE(http.send("PUT", "/api/recordings/" + id + "/parts?part=1", one, bearer(token)).status, 200);
        server.kill(); // no chance to tidy up or flush anything
    }
    // No new token is made for the second run, so the account has to survive as well as the
    // recording and its first part.
    ServerProcess server({"--data", data, "--listen", "127.0.0.1:0"});
    QVERIFY(server.waitUntilListening());
    HttpClient http(server.local());
    QCOMPARE(http.send("GET", "/api/recordings/" + id, {}, bearer(token)).json().value(u"state").toString(),
             QStringLiteral("uploading"));
    QCOMPARE(http.send("PUT", "/api/recordings/" + id + "/parts?part=2", two, bearer(token)).status, 200);
    QCOMPARE(http.send("POST", "/api/recordings/" + id + "/complete", completeBody(2), bearer(token)).status,
             200);
    // Random bytes are no movie, so there is nothing to turn into a progressive one and the parts
    // are served joined as they came. With a real fragmented movie this comparison would not hold.
    QVERIFY(http.send("GET", "/r/" + id + "/video.mp4").body == one + two);
}

void TestCommand::refusedCommandLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    const QString data = m_dir.filePath(QStringLiteral("refused"));
    const QString clear = QStringLiteral("tokens must not travel in the clear");
    QTest::newRow("all interfaces without a public URL")
        << QStringList{"--data", data, "--listen", "0.0.0.0:0"} << 1 << clear;
    QTest::newRow("all interfaces with an http public URL")
        << QStringList{"--data", data, "--listen", "0.0.0.0:0", "--public-url", "http://tamsel.example.org"}
        << 1 << clear;
    QTest::newRow("loopback with an http public URL elsewhere")
        << QStringList{"--data", data, "--listen", "127.0.0.1:0", "--public-url", "http://tamsel.example.org"}
        << 1 << QStringLiteral("https, or http to a loopback host");
    QTest::newRow("a public URL with a path")
        << QStringList{"--data",      data,           "--listen",
                       "127.0.0.1:0", "--public-url", "https://example.org/tamsel"}
        << 1 << QStringLiteral("must be an origin");
    QTest::newRow("test hooks with a public URL")
        << QStringList{"--data",      data,           "--listen",
                       "127.0.0.1:0", "--public-url", "https://tamsel.example.org",
                       "--test-hooks"}
        << 1 << QStringLiteral("--test-hooks is for tests on this machine");
    QTest::newRow("an unknown option")
        << QStringList{"--data", data, "--verbose"} << 2 << QStringLiteral("Unknown option --verbose.");
    QTest::newRow("a listen address without a port")
        << QStringList{"--listen", "127.0.0.1"} << 2
        << QStringLiteral("--listen takes an address and a port");
    QTest::newRow("an upper-case token prefix") << QStringList{"--token-prefix", "TS_"} << 2
                                                << QStringLiteral("two lower-case letters and an underscore");
    QTest::newRow("enforce maybe") << QStringList{"--enforce", "maybe"} << 2 << QStringLiteral("yes or no");
    QTest::newRow("a negative cap") << QStringList{"--cap-seconds", "-3"} << 2
                                    << QStringLiteral("greater than 0");
    QTest::newRow("a trusted proxy by name") << QStringList{"--trusted-proxy", "localhost"} << 2
                                             << QStringLiteral("--trusted-proxy takes an address");
    QTest::newRow("a token without a data folder")
        << QStringList{"token"} << 2 << QStringLiteral("needs --data DIR");
    // A password on a command line is readable by every user of the machine (ps, /proc).
    const QString password = QStringLiteral("put it in PGPASSWORD or in a password file");
    QTest::newRow("a database URL with a password")
        << QStringList{"--data", data, "--database", "postgresql://tamsel:secret@localhost/tamsel"} << 2
        << password;
    QTest::newRow("a token for a database URL with a password")
        << QStringList{"token", "--database", "postgresql://tamsel:secret@localhost/tamsel"} << 2 << password;
    QTest::newRow("a database URL with a password in its query")
        << QStringList{"check", "--database", "postgresql:///tamsel?password=secret"} << 2 << password;
    QTest::newRow("a database URL without a database") << QStringList{"--database", "postgresql://localhost"}
                                                       << 2 << QStringLiteral("must name the database");
    QTest::newRow("a database that is not PostgreSQL")
        << QStringList{"--database", "mysql://localhost/tamsel"} << 2 << QStringLiteral("postgresql:// URL");
    QTest::newRow("a database option not passed on")
        << QStringList{"--database", "postgresql:///tamsel?sslkey=/tmp/k"} << 2
        << QStringLiteral("sslkey is not one tamsel-server passes on");
    QTest::newRow("a database option with a space")
        << QStringList{"--database", "postgresql:///tamsel?application_name=a%20password=x"} << 2
        << QStringLiteral("has characters it cannot take");
    QTest::newRow("a database that does not answer")
        << QStringList{"token", "--database", "postgresql:///tamsel?host=/nonexistent&connect_timeout=2"} << 1
        << QStringLiteral("Could not open the PostgreSQL database tamsel on /nonexistent");
}

void TestCommand::refusedCommandLines() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QByteArray out, err;
    QCOMPARE(run(arguments, &out, &err), exitCode);
    QVERIFY2(QString::fromUtf8(err).contains(says), err.constData());
    // The refusal has to come before the service announces an address on stdout.
    QVERIFY(!out.contains("listening"));
}

void TestCommand::publicOriginAndCap() {
    const QString data = m_dir.filePath(QStringLiteral("public"));
    QByteArray out;
    // The prefix is given to the token command and again to the service below, so that both agree
    // on what a token looks like.
    QCOMPARE(run({"token", "--data", data, "--token-prefix", "zz_"}, &out), 0);
    const QString token = QString::fromLatin1(out.trimmed());
    QVERIFY(token.startsWith(u"zz_"));

    // Reachable from other machines only behind https; links and callbacks name the public origin.
    ServerProcess server({"--data", data, "--listen", "0.0.0.0:0", "--public-url",
                          "https://tamsel.example.org", "--token-prefix", "zz_", "--cap-seconds", "600",
                          "--enforce", "no"});
    QVERIFY(server.waitUntilListening());
    QCOMPARE(server.publicOrigin(), QUrl(QStringLiteral("https://tamsel.example.org")));
    HttpClient http(server.local());
    const auto started = http.send("POST", "/api/recordings", startBody(), bearer(token));
    QCOMPARE(started.status, 200);
    const QJsonObject answer = started.json();
    QVERIFY(answer.value(u"url").toString().startsWith(u"https://tamsel.example.org/r/"));
    QCOMPARE(answer.value(u"capSeconds").toDouble(), 600.0);
    // The default of true makes a missing field fail too; likewise a missing capSeconds would read
    // as 0, not 600.
    QCOMPARE(answer.value(u"enforce").toBool(true), false);

    // Cookies of an https service are Secure.
    const auto form = http.send("GET", "/connect-app?state=0123456789abcdef0123456789abcdef");
    QVERIFY(form.header("set-cookie").contains("; Secure"));
}

void TestCommand::testHooksOnlyForLoopbackPeers() {
    QHostAddress outside;
    for (const auto& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
            outside = address;
            break;
        }
    }
    if (outside.isNull())
        QSKIP("this machine has no address besides loopback");

    ServerProcess server({"--data", m_dir.filePath(QStringLiteral("hooks")), "--listen", "0.0.0.0:0",
                          "--public-url", "https://localhost", "--test-hooks"});
    QVERIFY(server.waitUntilListening());
    // Same service and port, but reached through the machine's outside address, so the peer the
    // service sees is not a loopback one.
    QUrl fromOutside = server.local();
    fromOutside.setHost(outside.toString());
    // Shows that the hooks are switched on, so the 404s that follow come from the peer's address.
    QCOMPARE(HttpClient(server.local()).send("GET", QStringLiteral("/_test/requests")).status, 200);
    const auto refused = HttpClient(fromOutside).send("GET", QStringLiteral("/_test/requests"));
    QCOMPARE(refused.status, 404);
    QCOMPARE(HttpClient(fromOutside)
                 .send("POST", QStringLiteral("/_test/faults"), R"({"path":"/x","status":503})")
                 .status,
             404);
}

void TestCommand::missingDatabaseDeletesNothing() {
    // A data folder whose database went missing (a wrong --data, an old backup, a lost file).
    if (onScaleBackends())
        QSKIP("the database is PostgreSQL's: there is no file in the data folder to lose");
    const QString data = m_dir.filePath(QStringLiteral("lost"));
    QByteArray out;
    QCOMPARE(run({"token", "--data", data}, &out), 0);
    const QString token = QString::fromLatin1(out.trimmed());
    QString id;
    {
        ServerProcess server({"--data", data, "--listen", "127.0.0.1:0"});
        QVERIFY(server.waitUntilListening());
        HttpClient http(server.local());
        id = http.send("POST", "/api/recordings", startBody(), bearer(token)).json().value(u"id").toString();
        QCOMPARE(http.send("PUT", "/api/recordings/" + id + "/parts?part=1", "abc", bearer(token)).status,
                 200);
    }
    const QString folder = data + "/recordings/" + id;
    for (const char* name : {"/tamsel.sqlite", "/tamsel.sqlite-wal", "/tamsel.sqlite-shm"})
        QFile::remove(data + QLatin1String(name));

    // Refused, naming the folder, for the service and for the token command alike.
    QByteArray err;
    QCOMPARE(run({"--data", data, "--listen", "127.0.0.1:0"}, nullptr, &err), 1);
    QVERIFY2(err.contains(QFile::encodeName(QFileInfo(data + "/recordings").absoluteFilePath())) &&
                 err.contains("--new-database"),
             err.constData());
    QCOMPARE(run({"token", "--data", data}, nullptr, &err), 1);
    QVERIFY(QFileInfo::exists(folder + "/part-00001"));
    QVERIFY(!QFileInfo::exists(data + "/tamsel.sqlite"));

    // Told to start anew, the service keeps the folder and reports it; so does the check command.
    {
        ServerProcess server({"--data", data, "--listen", "127.0.0.1:0", "--new-database"});
        QVERIFY(server.waitUntilListening());
        QTRY_VERIFY(server.standardError().contains(QFile::encodeName(folder) + " is not in the database"));
    }
    ServerProcess again({"--data", data, "--listen", "127.0.0.1:0"}); // the database is there now
    QVERIFY(again.waitUntilListening());
    QVERIFY(QFileInfo::exists(folder + "/part-00001"));
    QCOMPARE(run({"check", "--data", data}, &out), 0);
    QVERIFY2(out.contains("unknown folder: " + QFile::encodeName(folder)), out.constData());
}

void TestCommand::accessLogIsPrintable() {
    ServerProcess server({"--data", m_dir.filePath(QStringLiteral("escape")), "--listen", "127.0.0.1:0"});
    QVERIFY(server.waitUntilListening());
    // A C1 control (CSI in UTF-8), escape and delete characters in the target, and a refused request
    // whose target is logged as it came.
    for (const QByteArray& head :
         {QByteArray("GET /r/\xc2\x9b"
                     "2J\x7f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
          QByteArray("PUT /api/recordings/x\x1b[2J/parts?part=1 HTTP/1.1\r\nHost: x\r\nContent-Length: "
                     "999999999\r\nConnection: close\r\n\r\n")}) {
        // A bare socket sends the bytes as they are, where an HTTP client could encode or reject
        // them. The first literal is split after \x9b because a hex escape takes in every hex
        // digit that follows, and the 2 would become part of it.
        QTcpSocket socket;
        socket.connectToHost(server.local().host(), quint16(server.local().port()));
        QVERIFY(socket.waitForConnected(5000));
        socket.write(head);
        socket.waitForBytesWritten(5000);
        // waitForReadyRead() also drives the socket, as no event loop runs in between. Each try
        // waits up to 100 ms, and the condition holds once nothing more arrives and the service
        // has closed the connection.
        QTRY_VERIFY(!socket.waitForReadyRead(100) && socket.state() != QAbstractSocket::ConnectedState);
    }
    QTRY_VERIFY(server.standardError().count('\n') >= 2);
    const QByteArray log = server.standardError();
    // The test works whether char is signed or not: byte 0x9b is -101 or 155, and fails the lower
    // or the upper bound. Delete, 0x7f, is shut out by the strict comparison. A failing log is
    // printed percent-encoded, so its control characters don't reach the terminal.
    for (const char c : log)
        QVERIFY2(c == '\n' || (c >= 0x20 && c < 0x7f), log.toPercentEncoding(" /:=\n").constData());
}

QTEST_GUILESS_MAIN(TestCommand)
void TestCommand::schemaMigrations() {
    // Two programs starting at once on a new database (the service and a token command) apply each
    // migration once; a database that a newer tamsel-server moved on is refused, not written to.
    const QString data = m_dir.filePath(QStringLiteral("migrations"));
    QProcess first, second;
    for (auto* process : {&first, &second})
        process->start(program(), withBackends({"token", "--data", data}));
    for (auto* process : {&first, &second}) {
        QVERIFY(process->waitForFinished(20000));
        QVERIFY2(process->exitCode() == 0, process->readAllStandardError().constData());
    }

    const QStringList backend = backendArguments(data);
    {
        auto db = backend.isEmpty()
                      ? QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("look"))
                      : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("look"));
        db.setDatabaseName(
            backend.isEmpty() ? data + QStringLiteral("/tamsel.sqlite")
                              : backend[backend.indexOf(QStringLiteral("--database")) + 1].section(u'/', -1));
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("SELECT version, COUNT(*) FROM schema_migrations GROUP BY version")));
        int versions = 0;
        while (q.next()) {
            QCOMPARE(q.value(1).toInt(), 1);
            ++versions;
        }
        QVERIFY(versions >= 1);
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM accounts")) && q.next());
        QCOMPARE(q.value(0).toInt(), 2);
        QVERIFY(q.exec(QStringLiteral("INSERT INTO schema_migrations (version, applied) VALUES (99, 0)")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("look"));
    QByteArray err;
    QCOMPARE(run({"token", "--data", data}, nullptr, &err), 1);
    QVERIFY2(err.contains("has schema version 99"), err.constData());
}

void TestCommand::checkOfABucket() {
    // The bucket's form of missingDatabaseDeletesNothing's check: what the bucket holds that no
    // recording accounts for is listed, and a recording on its way is not.
    if (!onScaleBackends())
        QSKIP("the data folder's check is in missingDatabaseDeletesNothing");
    const QString data = m_dir.filePath(QStringLiteral("bucket"));
    QByteArray out;
    QCOMPARE(run({"token", "--data", data}, &out), 0);
    const QString token = QString::fromLatin1(out.trimmed());
    {
        ServerProcess server({"--data", data, "--listen", "127.0.0.1:0"});
        QVERIFY(server.waitUntilListening());
        HttpClient http(server.local());
        const QString id =
            http.send("POST", "/api/recordings", startBody(), bearer(token)).json().value(u"id").toString();
        QCOMPARE(http.send("PUT", "/api/recordings/" + id + "/parts?part=1", "abc", bearer(token)).status,
                 200);
    }
    const QString bucket = u'/' + worldName(data);
    const QString stranger = QStringLiteral("Zz0StrangerStrangerStrang");
    QCOMPARE(gatewayRequest("PUT", bucket + "/recordings/" + stranger + "/poster.jpg", "jpeg").first, 200);
    QCOMPARE(gatewayRequest("POST", bucket + "/recordings/" + stranger + "/upload.mp4?uploads=").first, 200);

    QCOMPARE(run({"check", "--data", data}, &out), 0);
    QVERIFY2(
        out.contains("unknown recording: s3:/" + bucket.toLatin1() + "/recordings/" + stranger.toLatin1()),
        out.constData());
    QVERIFY2(out.contains("unfinished upload: s3:/" + bucket.toLatin1() + "/recordings/" +
                          stranger.toLatin1() + "/upload.mp4"),
             out.constData());
    QCOMPARE(out.count("unfinished upload"), 1);
}

#include "tst_command.moc"
