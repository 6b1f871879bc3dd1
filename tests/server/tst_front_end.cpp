// tamsel-server's HTTP front end against hostile clients, over real loopback TCP to the program:
// malformed and oversized requests answered at once with nothing buffered, pipelining, timeouts
// and connection limits.

#include "process_memory.h"
#include "server_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTest>

#include <QScopeGuard>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace tamsel;
using namespace tamsel::server_test;

namespace {

// Drives the server program with hand-written request bytes and judges it by what comes back,
// whether the connection ends and, for big bodies, how far its resident memory rises.
// hostileExchange plays one client from connect to close and returns an Outcome, while
// holdConnection leaves an answered connection open to occupy a slot. initTestCase runs before the
// other slots and leaves the shared server, token and recording id that many later requests are
// built from. Tests that need other timeouts, limits or proxy settings start a server of their own
// on a separate data directory.
struct Outcome {
    // Holds every byte received, so the answers to pipelined requests lie here back to back and
    // callers count or search the status lines.
    QByteArray answer;
    // Stays false when the connection could not be made as well as when the time ran out with it
    // still open.
    bool closed = false;
    // Counts bytes handed to the socket's own buffer, which can be ahead of what the server has
    // read.
    qint64 bodySent = 0;
};

// Sends `head`, then up to `bodyBytes` of body as fast as the server takes them, reading all the
// while, until the server closes the connection or `timeoutMs` passes.
Outcome hostileExchange(const QUrl& origin, const QByteArray& head, qint64 bodyBytes, int timeoutMs = 15000,
                        const QHostAddress& from = {}) {
    Outcome out;
    QTcpSocket socket;
    if (!from.isNull())
        socket.bind(from);
    socket.connectToHost(origin.host(), quint16(origin.port()));
    // A failed connection gives the empty Outcome, which statusOf turns into "none", so the
    // caller's status check fails.
    if (!socket.waitForConnected(5000))
        return out;
    socket.write(head);
    const QByteArray chunk(256 * 1024, 'x');
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        // QTcpSocket only queues what it is given, so without this check the whole body would pile
        // up in the client. A chunk is added only while less than 256 KiB waits, which keeps the
        // queue below 512 KiB.
        if (out.bodySent < bodyBytes && socket.bytesToWrite() < chunk.size()) {
            // The last piece is cut to fit: 200,000,000 bytes go out as 762 full chunks and one of
            // 246,272.
            const qint64 n = std::min<qint64>(chunk.size(), bodyBytes - out.bodySent);
            socket.write(chunk.constData(), n);
            out.bodySent += n;
        }
        // No event loop runs here, so these two waits are what moves data. Both are short so that
        // an early answer is read while body bytes are still queued.
        socket.waitForBytesWritten(20);
        socket.waitForReadyRead(20);
        out.answer += socket.readAll();
        if (socket.state() != QAbstractSocket::ConnectedState) {
            // A disconnected socket still holds what it had received, so this takes the rest of
            // the answer before the loop ends.
            out.answer += socket.readAll();
            out.closed = true;
            break;
        }
    }
    return out;
}

// One request on a fresh connection, the answer read to the server's close.
QByteArray exchange(const QUrl& origin, const QByteArray& request, int timeoutMs = 15000) {
    // With no body to push, only the server's close ends the loop early. A request that leaves the
    // connection open costs the full timeout, hence the Connection: close in the callers' last or
    // only request.
    return hostileExchange(origin, request, 0, timeoutMs).answer;
}

QByteArray statusOf(const QByteArray& answer) {
    // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 404 ..." gives "404". An empty or garbled
    // answer gives "none", which equals no expected code.
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3) : QByteArray("none");
}

// Asking for this id gives 404 even without a token, which makes it a cheap probe of whether a
// connection was admitted and answered.
const QByteArray missingId = "Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9";

// Opens a connection from `from` and asks it for a missing recording (with the head `fields`);
// keeps the connection open in `held` when it was answered 404, which shows it was taken in.
// The answer's status.
QByteArray holdConnection(std::vector<std::unique_ptr<QTcpSocket>>& held, const QUrl& origin,
                          const QHostAddress& from, const QByteArray& fields = {}) {
    // Unless it is moved into `held`, the socket is destroyed on return and its connection with
    // it, so a refused attempt takes up no slot and can be repeated.
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(from);
    socket->connectToHost(origin.host(), quint16(origin.port()));
    if (!socket->waitForConnected(5000))
        return "none";
    // There is no Connection: close here, so HTTP/1.1 keeps the connection open after the answer.
    // `fields` is empty or ends in CRLF, so the last CRLF closes the head either way.
    socket->write("GET /api/recordings/" + missingId + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n");
    QByteArray answer;
    // A connection that stays open has no end of stream to read to, so the closing brace of a JSON
    // body marks the end. Without one the loop stops when the server closes or is silent for five
    // seconds.
    while (!answer.endsWith('}') && socket->waitForReadyRead(5000))
        answer += socket->readAll();
    const QByteArray status = statusOf(answer);
    if (status == "404")
        held.push_back(std::move(socket));
    return status;
}

} // namespace

// Qt Test runs the private slots in the order declared and on one object, so what a test leaves in
// the members or on the shared server is there for the next. A slot ending in _data fills the
// table for the slot it is named after.
class TestFrontEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void hostileRequests_data();
    void hostileRequests();
    void largeUploadsStreamToDisk();
    void pipelinedRequestsAnswerInOrder();
    void slowAndSilentClientsAreDropped();
    void earlyAnswerReachesASlowSender_data();
    void earlyAnswerReachesASlowSender();
    void connectionLimits();
    void forwardedClient_data();
    void forwardedClient();
    void connectionLimitsBehindAProxy();

private:
    // Declared before the servers so that it is destroyed after them: members go in reverse order,
    // and the servers' data directories lie inside this one.
    QTemporaryDir m_dir;
    // Gets no timeout or limit options from initTestCase, so the tests that share it do not
    // shorten or tighten anything for each other.
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<ServerProcess> m_proxied; // behind a proxy on 127.0.0.2, with the test hooks
    QString m_token;
    // No test completes this recording, so it goes on taking parts and side files, and the
    // pipelining test can find it still uploading.
    QString m_id;
};

void TestFrontEnd::initTestCase() {
    QVERIFY2(QFileInfo(program()).isExecutable(), qPrintable("build tamsel-server first: " + program()));
    const QString data = m_dir.filePath(QStringLiteral("data"));
    // A separate run of the program makes the token in the same data directory the server is then
    // started on, which is how the server comes to know it.
    QProcess token;
    token.start(program(), withBackends({"token", "--data", data}));
    QVERIFY(token.waitForFinished(10000));
    // The trimmed line break matters: left in, it would end the Authorization line too early in
    // the heads built by hand from this token.
    m_token = QString::fromLatin1(token.readAllStandardOutput().trimmed());
    // Port 0 lets the system choose a free port, so the address is known only once the server
    // listens, and local() is used after that wait.
    m_server = std::make_unique<ServerProcess>(QStringList{"--data", data, "--listen", "127.0.0.1:0"}, false);
    QVERIFY(m_server->waitUntilListening());
    HttpClient http(m_server->local());
    // A refusal or an answer without an id leaves this empty, which the check below turns into a
    // failure before any test builds a path from it.
    m_id = http.send("POST", "/api/recordings", startBody(), bearer(m_token)).json().value(u"id").toString();
    QVERIFY(!m_id.isEmpty());
}

// A row's body need not match the length its head declares. The part of 1 GB pushes only 64 MiB,
// since the refusal has to come from the head and not from counting what arrives.
void TestFrontEnd::hostileRequests_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<qint64>("body"); // bytes the client pushes after the head, as fast as it can
    QTest::addColumn<QByteArray>("status");

    const QByteArray token = "Authorization: Bearer " + m_token.toLatin1() + "\r\n";
    // This and `start` stop after the Host line without the blank line, so each row adds its own
    // fields and ends the head itself.
    const QByteArray part =
        "PUT /api/recordings/" + m_id.toLatin1() + "/parts?part=1 HTTP/1.1\r\nHost: x\r\n";
    const QByteArray start = "POST /api/recordings HTTP/1.1\r\nHost: x\r\n";
    const qint64 mib = 1 << 20;

    // The zeros do not change the value, 600,000,000. Expecting 413 although there is no token
    // either shows that the length is judged ahead of the token here.
    QTest::newRow("a zero-padded length of 600 MB without a token")
        << start + "Content-Length: 000000000000000000000600000000\r\n\r\n"
        << 64 * mib << QByteArray("413");
    // 5,242,880 bytes is a length the server takes for a part, so the missing token is the only
    // ground for refusal.
    QTest::newRow("a part without a token") << part + "Content-Length: 5242880\r\n\r\n"
                                            << 5 * mib << QByteArray("401");
    QTest::newRow("a part of another recording")
        << "PUT /api/recordings/" + missingId + "/parts?part=1 HTTP/1.1\r\nHost: x\r\n" + token +
               "Content-Length: 5242880\r\n\r\n"
        << 5 * mib << QByteArray("404");
    QTest::newRow("a part of 1 GB") << part + token + "Content-Length: 1000000000\r\n\r\n"
                                    << 64 * mib << QByteArray("413");
    // A client that asks to continue holds its body back, so none is sent. The first status line
    // must already be the 413, with no interim 100 before it. The same path takes 200 MB in
    // largeUploadsStreamToDisk.
    QTest::newRow("audio of 300 MB, asking to continue")
        << "PUT /api/recordings/" + m_id.toLatin1() + "/sidecar?kind=audio HTTP/1.1\r\nHost: x\r\n" + token +
               "Content-Type: audio/mp4\r\nContent-Length: 300000000\r\nExpect: 100-continue\r\n\r\n"
        << qint64(0) << QByteArray("413");
    // Depending on which length is believed, the next request starts after 10 bytes or after 600
    // million, so neither is picked and the request is refused.
    QTest::newRow("two lengths") << part + token + "Content-Length: 10\r\nContent-Length: 600000000\r\n\r\n"
                                 << 64 * mib << QByteArray("400");
    // Even lengths that agree are refused, so no reader of the request has to decide how to merge
    // them.
    QTest::newRow("the same length twice")
        << part + token + "Content-Length: 10\r\nContent-Length: 10\r\n\r\n"
        << qint64(10) << QByteArray("400");
    // Common integer parsers accept a leading plus, so this row pins down that only digits count.
    QTest::newRow("a signed length") << part + token + "Content-Length: +10\r\n\r\n"
                                     << qint64(10) << QByteArray("400");
    QTest::newRow("a length with a comma") << part + token + "Content-Length: 10, 10\r\n\r\n"
                                           << qint64(10) << QByteArray("400");
    // token.chopped(2) takes off the CRLF so that this line, too, ends in a bare line feed.
    QTest::newRow("bare line feeds") << "PUT /api/recordings/" + m_id.toLatin1() +
                                            "/parts?part=1 HTTP/1.1\nHost: x\n" + token.chopped(2) +
                                            "\nContent-Length: 10\n\n"
                                     << qint64(10) << QByteArray("400");
    // A reader that ignores folding sees an empty length, one that joins the lines sees
    // 600,000,000. The request is refused before that difference can matter.
    QTest::newRow("a folded length") << part + token + "X-A: 1\r\nContent-Length:\r\n 600000000\r\n\r\n"
                                     << 64 * mib << QByteArray("400");
    QTest::newRow("a folded field") << part + token + "X-A: 1\r\n\tand more\r\nContent-Length: 10\r\n\r\n"
                                    << qint64(10) << QByteArray("400");
    // A reader that took the space as part of the name would miss the length and read the ten body
    // bytes as a new request.
    QTest::newRow("white space before the colon") << part + token + "Content-Length : 10\r\n\r\n"
                                                  << qint64(10) << QByteArray("400");
    // The hex escape stops at z, which is no hex digit, so the value holds the byte 1 between two
    // letters.
    QTest::newRow("a control character in a value")
        << part + token + "X-A: a\x01z\r\nContent-Length: 1\r\n\r\n"
        << qint64(1) << QByteArray("400");
    // Two framings at once contradict each other and give 400, unlike chunked framing alone in the
    // next row, which is well formed but not accepted and gives 411.
    QTest::newRow("chunked framing and a length")
        << part + token + "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n\r\n"
        << 64 * mib << QByteArray("400");
    QTest::newRow("a chunked body") << part + token + "Transfer-Encoding: chunked\r\n\r\n"
                                    << 64 * mib << QByteArray("411");
    // "zz" is no chunk size, yet the answer is the same 411 as for good chunking, because it is
    // given from the head before any chunk is looked at.
    QTest::newRow("bad chunking") << part + token + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"
                                  << qint64(0) << QByteArray("411");
    QTest::newRow("no Host") << QByteArray("GET /home HTTP/1.1\r\n\r\n") << qint64(0) << QByteArray("400");
    QTest::newRow("two Hosts") << QByteArray("GET /home HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n") << qint64(0)
                               << QByteArray("400");
    // The first token's account must not answer: a proxy in front may have checked the second.
    QTest::newRow("two tokens") << part + token + "Authorization: Bearer ts_" + QByteArray(40, '0') +
                                       "\r\nContent-Length: 10\r\n\r\n"
                                << qint64(10) << QByteArray("400");
    QTest::newRow("the same token twice") << start + token + token + "Content-Length: 0\r\n\r\n"
                                          << qint64(0) << QByteArray("400");
    QTest::newRow("an absolute target")
        << QByteArray("GET http://x/home HTTP/1.1\r\nHost: x\r\n\r\n") << qint64(0) << QByteArray("400");
    // The head has no closing blank line and nothing follows it, so the server must answer on size
    // alone, without waiting for the end.
    QTest::newRow("a head of 100 KB")
        << "GET /home HTTP/1.1\r\nHost: x\r\nX-Padding: " + QByteArray(100000, 'p') << qint64(0)
        << QByteArray("431");
    // The filler that hostileExchange sends as body has no line break, so here it simply goes on
    // lengthening the field's value.
    QTest::newRow("an endless field") << QByteArray("GET /home HTTP/1.1\r\nHost: x\r\nX-Padding: ")
                                      << qint64(64 * mib) << QByteArray("431");
    // The upgrade fields must not lead to a switch of protocols: this path gets a plain 404 and a
    // close like any other refused request.
    QTest::newRow("a WebSocket upgrade")
        << QByteArray("GET /r/abc/live HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        << qint64(0) << QByteArray("404");
}

void TestFrontEnd::hostileRequests() {
    QFETCH(QByteArray, head);
    QFETCH(qint64, body);
    QFETCH(QByteArray, status);
    // The server's peak resident memory over the exchange stays within this of where it began:
    // bodies are refused from their head, never read into memory.
    constexpr qint64 bound = 16 << 20;
    const qint64 pid = m_server->pid();
    // VmHWM is the highest resident size reached so far. Without this reset a peak left by an
    // earlier row would be charged to this exchange.
    test::resetPeakResident(pid);
    const qint64 before = test::processStatusBytes(pid, "VmRSS:");

    QElapsedTimer clock;
    clock.start();
    const Outcome out = hostileExchange(m_server->local(), head, body);
    QVERIFY2(statusOf(out.answer) == status, out.answer.left(300).constData());
    // After a refusal, unread body bytes may still be on the way and would pass for a new request,
    // so the connection cannot be used again.
    QVERIFY2(out.answer.contains("\r\nConnection: close\r\n"), out.answer.left(300).constData());
    QVERIFY2(out.answer.count("HTTP/1.1 ") == 1, out.answer.constData()); // one answer, not two
    QVERIFY2(out.closed, "the connection stayed open");
    const qint64 peak = test::processStatusBytes(pid, "VmHWM:");
    // Rows that push 64 MiB would break the 16 MiB bound if as much as a quarter of the body, plus
    // a little, were kept in memory.
    QVERIFY2(peak - before < bound,
             qPrintable(QStringLiteral("the server grew from %1 to %2 bytes after %3 bytes of body")
                            .arg(before)
                            .arg(peak)
                            .arg(out.bodySent)));

    // Still serving.
    QCOMPARE(statusOf(exchange(m_server->local(), "GET /api/recordings/" + missingId +
                                                      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
             QByteArray("404"));
}

void TestFrontEnd::largeUploadsStreamToDisk() {
    // A side file of 200 MB goes to its file as it arrives: memory stays flat whatever its size.
    const qint64 pid = m_server->pid();
    test::resetPeakResident(pid);
    const qint64 before = test::processStatusBytes(pid, "VmRSS:");
    // Below the 300,000,000 that hostileRequests sees refused on the same path, and nearly twelve
    // times the growth allowed in the check further down.
    const qint64 size = 200'000'000;
    const QByteArray head = "PUT /api/recordings/" + m_id.toLatin1() +
                            "/sidecar?kind=audio HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                            m_token.toLatin1() +
                            "\r\nContent-Type: audio/mp4\r\nContent-Length: " + QByteArray::number(size) +
                            "\r\nConnection: close\r\n\r\n";
    // Two minutes, as the whole body has to pass through before the answer comes.
    const Outcome out = hostileExchange(m_server->local(), head, size, 120000);
    QCOMPARE(statusOf(out.answer), QByteArray("200"));
    // The count in the answer must equal the declared length, so an upload cut short does not
    // pass.
    QVERIFY2(out.answer.contains("\"bytes\":200000000"), out.answer.constData());
    const qint64 peak = test::processStatusBytes(pid, "VmHWM:");
    QVERIFY2(peak - before < (16 << 20), qPrintable(QStringLiteral("from %1 to %2").arg(before).arg(peak)));

    // Read back on a connection that closes after its answer: the file comes whole before the close.
    const QByteArray answer =
        exchange(m_server->local(), "GET /r/" + m_id.toLatin1() +
                                        "/audio.m4a HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-"
                                        "1999999\r\nConnection: close\r\n\r\n");
    QCOMPARE(statusOf(answer), QByteArray("206"));
    // Both ends of a range are included: 1999999 - 1000 + 1 = 1999000 bytes. The 4 skips the blank
    // line between head and body.
    QCOMPARE(answer.size() - answer.indexOf("\r\n\r\n") - 4, qsizetype(1999000));
}

void TestFrontEnd::pipelinedRequestsAnswerInOrder() {
    // A GET, a part upload and a metadata request in one write: three answers, in order, the part kept.
    const QByteArray token = "Authorization: Bearer " + m_token.toLatin1() + "\r\n";
    const QByteArray bytes = randomBytes(3000);
    // The part's 3000 bytes run straight into the next "GET" with nothing between them, so the
    // server has to take exactly the declared length to find the third request. Only that last one
    // asks for a close, which ends the exchange.
    const QByteArray requests =
        "GET /api/recordings/" + missingId + " HTTP/1.1\r\nHost: x\r\n\r\n" + "PUT /api/recordings/" +
        m_id.toLatin1() + "/parts?part=7 HTTP/1.1\r\nHost: x\r\n" + token + "Content-Length: 3000\r\n\r\n" +
        bytes + "GET /api/recordings/" + m_id.toLatin1() + " HTTP/1.1\r\nHost: x\r\n" + token +
        "Connection: close\r\n\r\n";
    const QByteArray answer = exchange(m_server->local(), requests);
    const auto first = answer.indexOf("HTTP/1.1 404 ");
    const auto second = answer.indexOf("HTTP/1.1 200 ", first);
    // Starts one past the second hit, or the search would find the same 200 again. A missing
    // answer gives -1 and breaks the chain of comparisons below.
    const auto third = answer.indexOf("HTTP/1.1 200 ", second + 1);
    QVERIFY2(first == 0 && second > first && third > second, answer.constData());
    QVERIFY(answer.indexOf("\"part\":7", second) < third);
    QVERIFY(answer.indexOf("\"state\":\"uploading\"", third) > third);

    // Many small requests in one write are all answered, in order.
    QByteArray many;
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i)
        many += "GET /api/recordings/" + missingId + "?n=" + QByteArray::number(i) +
                " HTTP/1.1\r\nHost: x\r\n\r\n";
    many += "GET /api/recordings/" + m_id.toLatin1() + " HTTP/1.1\r\nHost: x\r\n" + token +
            "Connection: close\r\n\r\n";
    const QByteArray answers = exchange(m_server->local(), many, 60000);
    QCOMPARE(answers.count("HTTP/1.1 404 "), count);
    // The only 200 belongs to the last request, so it has to come after the last of the 2000
    // answers with 404.
    QVERIFY(answers.lastIndexOf("HTTP/1.1 200 ") > answers.lastIndexOf("HTTP/1.1 404 "));
}

// Four clients stall in different ways on one server: sending nothing, trickling a head, trickling
// a body, and asking for much without reading. A short request on a fresh connection is timed in
// every round.
void TestFrontEnd::slowAndSilentClientsAreDropped() {
    // Timeouts of a second; each kind of stalling client is dropped after its own while a normal
    // client is served at once throughout.
    const QString data = m_dir.filePath(QStringLiteral("timeouts"));
    QProcess tokenCommand;
    tokenCommand.start(program(), withBackends({"token", "--data", data}));
    QVERIFY(tokenCommand.waitForFinished(10000));
    const QByteArray token = tokenCommand.readAllStandardOutput().trimmed();
    // Its own data directory means its own token and recording; those made by initTestCase live in
    // another store.
    ServerProcess server({"--data", data, "--listen", "127.0.0.1:0", "--idle-timeout", "1", "--head-timeout",
                          "1", "--body-timeout", "1", "--write-timeout", "1"},
                         false);
    QVERIFY(server.waitUntilListening());
    const QUrl origin = server.local();

    // A finished recording with a 5 MiB movie, for the client that asks for it and never reads.
    HttpClient http(origin);
    const QString id = http.send("POST", "/api/recordings", startBody(), bearer(QString::fromLatin1(token)))
                           .json()
                           .value(u"id")
                           .toString();
    QCOMPARE(http.send("PUT", "/api/recordings/" + id + "/parts?part=1", randomBytes(5242880),
                       bearer(QString::fromLatin1(token)))
                 .status,
             200);
    QCOMPARE(http.send("POST", "/api/recordings/" + id + "/complete", completeBody(1),
                       bearer(QString::fromLatin1(token)))
                 .status,
             200);

    struct Client {
        const char* what;
        std::unique_ptr<QTcpSocket> socket;
        // Left empty for the clients that stall by silence. At one byte a round, with a pause of
        // 200 ms in each, 200 bytes last at least 40 seconds, so both slow clients must be dropped
        // although bytes keep coming.
        QByteArray trickle; // sent a byte at a time
    };
    std::vector<Client> clients;
    // The order counts: the code below picks the slow body by index 2 and the one that never reads
    // by index 3, and its loops cover the first three.
    clients.push_back({"idle", {}, {}});
    clients.push_back(
        {"slow head", {}, "GET /home HTTP/1.1\r\nHost: x\r\nX-Slow: " + QByteArray(200, 's') + "\r\n\r\n"});
    clients.push_back({"slow body", {}, QByteArray(200, 'b')}); // after a head promising 200 bytes
    clients.push_back({"never reading", {}, {}});
    for (auto& c : clients) {
        c.socket = std::make_unique<QTcpSocket>();
        // QTcpSocket stops taking data from the kernel once this buffer is full. The kernel's
        // buffers then fill as well, and the server's writes to the client that never reads come
        // to a halt.
        c.socket->setReadBufferSize(4096);
        c.socket->connectToHost(origin.host(), quint16(origin.port()));
        QVERIFY(c.socket->waitForConnected(5000));
    }
    clients[2].socket->write("PUT /api/recordings/" + id.toLatin1() +
                             "/sidecar?kind=events HTTP/1.1\r\nHost: x\r\n" + "Authorization: Bearer " +
                             token + "\r\nContent-Type: application/json\r\n" +
                             "Content-Length: 200\r\n\r\n");
    QByteArray movieRequests;
    // Twenty requests for a movie of about 5 MiB ask for some 100 MiB, meant to be far more than
    // the socket buffers on both sides can swallow.
    for (int i = 0; i < 20; ++i)
        movieRequests += "GET /r/" + id.toLatin1() + "/video.mp4 HTTP/1.1\r\nHost: x\r\n\r\n";
    clients[3].socket->write(movieRequests);

    QElapsedTimer clock;
    clock.start();
    qint64 slowestNormalMs = 0;
    // The first three show their end at once; the one that never reads is checked after.
    while (clock.elapsed() < 20000) {
        for (auto& c : clients) {
            if (!c.trickle.isEmpty() && c.socket->state() == QAbstractSocket::ConnectedState) {
                c.socket->write(c.trickle.left(1));
                c.trickle.remove(0, 1);
            }
            // Pushes out the queued byte or requests; write() alone only queues them.
            c.socket->waitForBytesWritten(1);
        }
        QElapsedTimer normal;
        normal.start();
        const QByteArray answer = exchange(origin, "GET /api/recordings/" + missingId +
                                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QCOMPARE(statusOf(answer), QByteArray("404"));
        slowestNormalMs = std::max(slowestNormalMs, normal.elapsed());
        // Sets the pace of the trickle and runs the event loop, so the stalled sockets also notice
        // what the server does to them.
        QTest::qWait(200);
        bool allGone = clock.elapsed() > 3000; // the write timeout has passed for the one not reading
        // The fourth client is left out on purpose: reading from it would let the server's stuck
        // write go on.
        for (size_t i = 0; i < 3; ++i) {
            clients[i].socket->waitForReadyRead(1);
            // The buffer is capped at 4096 bytes, so whatever the server said before closing is
            // cleared to let the socket read on to the end of the stream.
            clients[i].socket->readAll();
            allGone = allGone && clients[i].socket->state() == QAbstractSocket::UnconnectedState;
        }
        if (allGone)
            break;
    }
    for (size_t i = 0; i < 3; ++i)
        QVERIFY2(clients[i].socket->state() == QAbstractSocket::UnconnectedState, clients[i].what);
    // Reading now, the last one finds its connection ended long before the 100 MiB it asked for.
    QTcpSocket& silent = *clients[3].socket;
    // Zero lifts the cap, so everything left in the kernel's buffers can be read up to the point
    // where the server ended the connection.
    silent.setReadBufferSize(0);
    qint64 received = 0;
    while (silent.state() == QAbstractSocket::ConnectedState && silent.waitForReadyRead(5000))
        received += silent.readAll().size();
    received += silent.readAll().size();
    QVERIFY2(silent.state() == QAbstractSocket::UnconnectedState, "the client that never read was kept");
    QVERIFY2(received < 50 * 5242880, qPrintable(QString::number(received)));
    qInfo("slowest normal request meanwhile: %lld ms", slowestNormalMs);
    QVERIFY2(slowestNormalMs < 5000, "a normal client waited behind the stalled ones");
}

void TestFrontEnd::connectionLimits() {
    // The numbers separate the two limits: five connections from one address and three from
    // another make eight without the second reaching its own five, so the refusal of a third
    // address can only come from the total.
    ServerProcess server({"--data", m_dir.filePath(QStringLiteral("limits")), "--listen", "127.0.0.1:0",
                          "--max-connections", "8", "--max-connections-per-address", "5"},
                         false);
    QVERIFY(server.waitUntilListening());
    const QUrl origin = server.local();
    // Probes with this request give their slot back after the answer, unlike the connections kept
    // in `held`.
    const QByteArray request =
        "GET /api/recordings/" + missingId + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    std::vector<std::unique_ptr<QTcpSocket>> held;
    auto hold = [&](const QHostAddress& from) { return holdConnection(held, origin, from); };
    const QHostAddress one(QStringLiteral("127.0.0.1")), two(QStringLiteral("127.0.0.2")),
        three(QStringLiteral("127.0.0.3"));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(hold(one), QByteArray("404"));
    // A sixth from the same address is told and closed; another address is still served.
    QCOMPARE(statusOf(hostileExchange(origin, request, 0, 15000, one).answer), QByteArray("503"));
    QCOMPARE(statusOf(hostileExchange(origin, request, 0, 15000, two).answer), QByteArray("404"));
    for (int i = 0; i < 3; ++i) { // (the connection just served may still be closing)
        QByteArray status;
        // The server notices a close a little later than the client, so this tries for about ten
        // seconds. A refused attempt is not held and does not add to the count.
        for (int attempt = 0; attempt < 100 && (status = hold(two)) != "404"; ++attempt)
            QTest::qWait(100);
        QCOMPARE(status, QByteArray("404"));
    }
    // Eight in all: nobody else gets in until one goes.
    QCOMPARE(statusOf(hostileExchange(origin, request, 0, 15000, three).answer), QByteArray("503"));
    // Destroying the sockets closes all eight connections. The server learns of it in its own
    // time, hence the polling below.
    held.clear();
    QByteArray status;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if ((status = statusOf(hostileExchange(origin, request, 0, 15000, three).answer)) == "404")
            break;
        QTest::qWait(100);
    }
    QCOMPARE(status, QByteArray("404"));
}

// The hooks answer 200 to a caller taken for loopback and 404 to others, so the status reveals
// which address the service settled on.
void TestFrontEnd::forwardedClient_data() {
    // Who asks for the loopback-only test hooks, as the service sees it behind nginx on 127.0.0.2.
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QByteArray>("status");
    const QString proxy = QStringLiteral("127.0.0.2");
    QTest::newRow("a remote client through the proxy")
        << proxy << QByteArray("X-Forwarded-For: 203.0.113.9\r\n") << QByteArray("404");
    // A proxy appends the address it saw, so only the last entry is its own word; what stands
    // before it came with the request.
    QTest::newRow("a loopback address the client wrote before the proxy's entry")
        << proxy << QByteArray("X-Forwarded-For: 127.0.0.1, 203.0.113.9\r\n") << QByteArray("404");
    // Repeated fields are read as one list, so the last entry of the last field decides, here an
    // IPv6 address.
    QTest::newRow("the last of two fields")
        << proxy << QByteArray("X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-For: 2001:db8::7\r\n")
        << QByteArray("404");
    QTest::newRow("the proxy's own machine, no field") << proxy << QByteArray() << QByteArray("200");
    QTest::newRow("a client on the proxy's machine through it")
        << proxy << QByteArray("X-Forwarded-For: 127.0.0.1\r\n") << QByteArray("200");
    // Falling back to the peer's address here would make an unknown client pass for loopback, so
    // the request is refused instead.
    QTest::newRow("not an address") << proxy << QByteArray("X-Forwarded-For: 203.0.113.9, nobody\r\n")
                                    << QByteArray("400");
    // Were the field believed, the address in it would give 404. The 200 shows that the loopback
    // peer was used.
    QTest::newRow("from anyone else the field is ignored")
        << QStringLiteral("127.0.0.3") << QByteArray("X-Forwarded-For: 203.0.113.9\r\n") << QByteArray("200");
}

void TestFrontEnd::forwardedClient() {
    QFETCH(QString, peer);
    QFETCH(QByteArray, fields);
    QFETCH(QByteArray, status);
    if (!m_proxied) // one service for every row
        m_proxied = std::make_unique<ServerProcess>(
            QStringList{"--data", m_dir.filePath(QStringLiteral("proxied")), "--listen", "127.0.0.1:0",
                        "--test-hooks", "--trusted-proxy", "127.0.0.2"},
            false);
    QVERIFY(m_proxied->waitUntilListening());
    // Each row's fields are empty or end in CRLF, so the CRLF after them completes the head.
    const QByteArray request =
        "GET /_test/requests HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + fields + "\r\n";
    // Binding to the row's peer address is what makes the request come from the proxy or from
    // somebody else.
    QCOMPARE(statusOf(hostileExchange(m_proxied->local(), request, 0, 15000, QHostAddress(peer)).answer),
             status);
}

void TestFrontEnd::connectionLimitsBehindAProxy() {
    // Behind a proxy the limit per address holds for each client it forwards, never for the proxy.
    ServerProcess server({"--data", m_dir.filePath(QStringLiteral("proxy-limits")), "--listen", "127.0.0.1:0",
                          "--max-connections-per-address", "2", "--trusted-proxy", "127.0.0.2"},
                         false);
    QVERIFY(server.waitUntilListening());
    const QUrl origin = server.local();
    const QHostAddress proxy(QStringLiteral("127.0.0.2")), other(QStringLiteral("127.0.0.3"));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    const QByteArray alice = "X-Forwarded-For: 203.0.113.1\r\n", bob = "X-Forwarded-For: 203.0.113.2\r\n";
    QCOMPARE(holdConnection(held, origin, proxy, alice), QByteArray("404"));
    QCOMPARE(holdConnection(held, origin, proxy, alice), QByteArray("404"));
    // The third connection for the same forwarded client is over its limit of two.
    QCOMPARE(holdConnection(held, origin, proxy, alice), QByteArray("503"));
    // Accepted although the proxy's address already has two connections open, so it is the
    // forwarded client that is counted.
    QCOMPARE(holdConnection(held, origin, proxy, bob), QByteArray("404"));
    QCOMPARE(holdConnection(held, origin, proxy, bob), QByteArray("404"));
    // Anyone else is counted as the peer it is, whatever the field says.
    QCOMPARE(holdConnection(held, origin, other, alice), QByteArray("404"));
    QCOMPARE(holdConnection(held, origin, other, bob), QByteArray("404"));
    QCOMPARE(holdConnection(held, origin, other, "X-Forwarded-For: 203.0.113.3\r\n"), QByteArray("503"));
    // A client's connection that closes makes room for it again.
    held.erase(held.begin());
    QByteArray status;
    // The connection just dropped was the first one held for this client. Its slot comes free once
    // the server has seen the close, so the attempt is repeated.
    for (int attempt = 0; attempt < 100 && (status = holdConnection(held, origin, proxy, alice)) != "404";
         ++attempt)
        QTest::qWait(100);
    QCOMPARE(status, QByteArray("404"));
}

void TestFrontEnd::earlyAnswerReachesASlowSender_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("status");
    // Equals the 80 pieces of 65,536 bytes the test sends, so the client delivers exactly the body
    // it promised.
    const QByteArray length = "Content-Length: 5242880\r\n\r\n";
    QTest::newRow("a part of another recording")
        << "PUT /api/recordings/" + missingId +
               "/parts?part=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + m_token.toLatin1() + "\r\n" +
               length
        << QByteArray("404");
    QTest::newRow("a part without a token")
        << "PUT /api/recordings/" + m_id.toLatin1() + "/parts?part=1 HTTP/1.1\r\nHost: x\r\n" + length
        << QByteArray("401");
}

void TestFrontEnd::earlyAnswerReachesASlowSender() {
    // A client behind a slow line sends its whole body before it reads, as most HTTP clients do,
    // for longer than the server's pause limit. The answer given from the head must still be
    // there to read: a reset from the server would discard it in the client's kernel.
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, status);
    // A plain socket, because QTcpSocket would take in the answer while it sends. recv also tells
    // an orderly end, 0, from a reset, -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // The QVERIFY and QCOMPARE macros return from the function when they fail, so the descriptor
    // is closed by a guard and not at the end.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(m_server->local().port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Puts 20 seconds on each blocking send and receive, so a server that neither reads nor closes
    // makes the test fail instead of hang.
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    auto sendAll = [fd](const char* data, qsizetype size) {
        while (size > 0) {
            // send may take fewer bytes than offered, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a write to a closed connection into an error; the signal it would
            // raise otherwise ends the test program.
            const ssize_t n = ::send(fd, data, std::size_t(size), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    };
    QVERIFY(sendAll(head.constData(), head.size()));
    // 5 MiB at 1.25 MiB/s: four seconds, twice the pause limit.
    const QByteArray piece(64 * 1024, 'p');
    for (int i = 0; i < 80; ++i) {
        // The server has to go on taking the body after it has answered, for a closed or reset
        // connection makes a later send fail here.
        QVERIFY2(sendAll(piece.constData(), piece.size()),
                 qPrintable(QStringLiteral("the server cut the connection after %1 KiB").arg(i * 64)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    QByteArray answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            QCOMPARE(n, ssize_t(0)); // an orderly end, not a reset
            break;
        }
        answer.append(buffer, n);
    }
    QCOMPARE(statusOf(answer), status);
}

QTEST_GUILESS_MAIN(TestFrontEnd)
#include "tst_front_end.moc"
