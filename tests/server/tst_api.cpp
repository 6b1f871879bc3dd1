// The recording API of tamsel-server over real loopback HTTP: every answer the client relies on,
// the assembly of the movie, range requests, concurrent recordings and the test hooks.

#include "server_fixture.h"

#include "secrets.h"
#include "store/recording_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <sys/stat.h>

using namespace tamsel;
using namespace tamsel::server_test;

namespace {

// The API takes a part of up to this many bytes (5 * 1024 * 1024) and answers 413 to one byte
// more. At completion each part but the last must have exactly this size, so tests that finish a
// recording build it from full parts and one shorter tail.
constexpr qsizetype mib5 = 5242880;
// Sent with the posts to /_test/faults, which answer 415 to a text/plain body before looking at
// the fault itself.
const QList<QPair<QByteArray, QByteArray>> jsonType{{"content-type", "application/json"}};

QByteArray json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Permission bits of a file or folder, for example 0600 for a regular file whose st_mode is
// 0100600. When stat fails the result is -1, which equals no real mode, so a missing path fails
// the caller's comparison.
int mode(const QString& path) {
    // The word struct is needed here: stat is also the name of the function called on the next
    // line.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type and the setuid, setgid and sticky bits, leaving the nine rwx
    // bits.
    return int(st.st_mode & 0777);
}

// Sends raw bytes on a fresh connection and collects everything the server sends back until it
// closes the connection, `enough` holds for what came, or `timeoutMs` passes.
QByteArray rawExchange(const QUrl& origin, const QByteArray& bytes, int timeoutMs = 5000,
                       const std::function<bool(const QByteArray&)>& enough = {}) {
    QTcpSocket socket;
    // The handshake can complete while the service's event loop is not running: the kernel does it
    // for a listening socket, and the service accepts the connection later, during qWait.
    socket.connectToHost(origin.host(), quint16(origin.port()));
    if (!socket.waitForConnected(timeoutMs))
        return {};
    socket.write(bytes);
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    // Without `enough`, the loop ends when the server closes the connection or at the timeout. A
    // caller that expects a kept-alive connection must pass `enough`, or it waits out the whole
    // timeout.
    while (clock.elapsed() < timeoutMs && socket.state() == QAbstractSocket::ConnectedState) {
        QTest::qWait(10); // keeps the in-process service running
        // The answer may come in several pieces, so they are gathered here and `enough` is asked
        // about everything received so far, not about the newest piece.
        answer += socket.readAll();
        if (enough && enough(answer))
            break;
    }
    // Takes what is still buffered when the loop ends; bytes received before the peer closed stay
    // readable after the state has changed.
    answer += socket.readAll();
    return answer;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and runs a slot with a
// matching _data slot once for each row of its table. Most tests share one service in m_fixture
// and make their own recordings on it, so they do not depend on each other's data. Tests that
// restart the service or need the test hooks build a ServiceFixture of their own. The
// finishedRecording overload that takes parts is a plain member, so Qt Test does not run it as a
// test.
class TestApi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void statusRows_data();
    void statusRows();
    void finishedRecording_data();
    void finishedRecording();
    void assembledMovieMatchesParts();
    void twoRecordingsAtOnce();
    void ranges_data();
    void ranges();
    void headOfMovie();
    void deleteRemovesEverything();
    void persistsAcrossRestart();
    void completionAfterACrashMidway();
    void databaseConnectionDropped();
    void bodyLimitsComeBeforeTheBody_data();
    void bodyLimitsComeBeforeTheBody();
    void scriptedFaults();
    void requestLog();
    void testHooksNeedTheOption();
    void testHooksRefuseForeignRequests_data();
    void testHooksRefuseForeignRequests();

private:
    // A finished recording of `parts` for the fixture's owner; returns its id.
    QString finishedRecording(const QList<QByteArray>& parts);

    // Made in initTestCase with the test hooks off, and never restarted, so its origin and the
    // references to its HTTP client stay valid through the whole run.
    std::unique_ptr<ServiceFixture> m_fixture;
    // Bearer tokens of two separate accounts. Tests use m_other to show what an account may see or
    // change of a recording that is not its own.
    QString m_owner;
    QString m_other;
};

// Qt Test calls this once before the first test. The tokens are issued directly in the service's
// database, without an HTTP request.
void TestApi::initTestCase() {
    m_fixture = std::make_unique<ServiceFixture>();
    m_owner = m_fixture->newToken(QStringLiteral("Owner"));
    m_other = m_fixture->newToken(QStringLiteral("Other"));
}

// Uploads the parts in order and completes them with completeBody's defaults: 12.5 seconds, 1280
// by 720. The status of each upload is not looked at here; a part that did not arrive makes the
// completion fail, and the caller gets an empty id. Each part but the last must be mib5 bytes
// long.
QString TestApi::finishedRecording(const QList<QByteArray>& parts) {
    const QString id = m_fixture->startRecording(m_owner);
    // Part numbers start at 1 and list indexes at 0, hence parts[n - 1].
    for (int n = 1; n <= parts.size(); ++n)
        m_fixture->putPart(m_owner, id, n, parts[n - 1]);
    const auto done = m_fixture->http().send("POST", "/api/recordings/" + id + "/complete",
                                             completeBody(int(parts.size())), bearer(m_owner));
    return done.status == 200 ? id : QString();
}

// One table for the plain request and answer pairs. Each row streams its values in the order of
// the columns, and statusRows fetches them by column name, so a new column has to be added to
// every row and to the QFETCH list.
void TestApi::statusRows_data() {
    // Qt Test stores a plain string literal as a QString. Rows therefore wrap the values of
    // QByteArray columns in QByteArray(...), as the type must match the column's; the QString
    // columns take literals as they are.
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path"); // {own}: the owner's recording, {other}: another account's, {unknown}
    QTest::addColumn<QString>("auth"); // owner, other, none, unknown, malformed
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("bodySize"); // > 0: that many random bytes instead of `body`
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QString>("setup"); // "", "twoParts", "shortFirstPart"
    QTest::addColumn<int>("status");
    // Left empty where the status alone is checked: successful answers and the /r/ pages.
    QTest::addColumn<QString>("code");

    // Stands for an empty body and for no content type; statusRows then adds no content-type
    // header.
    const QByteArray none;
    const QByteArray appJson = "application/json";
    auto start = [](QJsonObject o) { return json(o); };
    // A start request the API accepts. The refused variants below differ from it in a single
    // field.
    const QJsonObject good{
        {"mimeType", "video/mp4"}, {"surface", "monitor"}, {"width", 1280}, {"height", 720}};
    // Copies `good` and replaces one value, so the changed field alone can cause the refusal:
    // with("width", 1281) keeps the mimeType, the surface and the height of 720.
    auto with = [&](const char* key, const QJsonValue& v) {
        QJsonObject o = good;
        o.insert(QLatin1String(key), v);
        return start(o);
    };
    // Ends in "part=" so that a row only appends the number: parts + "10000" asks for part 10000.
    const QString parts = QStringLiteral("/api/recordings/{own}/parts?partAttempt=0.1&track=screen&part=");

    // Starting a recording.
    QTest::newRow("start") << QByteArray("POST") << "/api/recordings"
                           << "owner" << startBody() << 0 << appJson << "" << 200 << "";
    QTest::newRow("start a window") << QByteArray("POST") << "/api/recordings"
                                    << "owner" << startBody(800, 600, "window") << 0 << appJson << "" << 200
                                    << "";
    // Both sides at the upper limit. The row for 7682 below uses the next even number, so it is
    // refused for its size and not for being odd.
    QTest::newRow("start at the largest size")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << startBody(7680, 7680) << 0 << appJson << "" << 200 << "";
    QTest::newRow("start at the smallest size")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << startBody(2, 2) << 0 << appJson << "" << 200 << "";
    QTest::newRow("start without a token")
        << QByteArray("POST") << "/api/recordings"
        << "none" << startBody() << 0 << appJson << "" << 401 << "unauthorized";
    // A token with the right prefix that was never issued; statusRows builds it.
    QTest::newRow("start with an unknown token")
        << QByteArray("POST") << "/api/recordings"
        << "unknown" << startBody() << 0 << appJson << "" << 401 << "unauthorized";
    QTest::newRow("start with a malformed token")
        << QByteArray("POST") << "/api/recordings"
        << "malformed" << startBody() << 0 << appJson << "" << 401 << "unauthorized";
    QTest::newRow("start with a body that is not JSON")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << QByteArray("width=2") << 0 << appJson << "" << 400 << "bad_request";
    QTest::newRow("start with another mimeType")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << with("mimeType", "video/webm") << 0 << appJson << "" << 400 << "bad_request";
    QTest::newRow("start an unknown surface")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << with("surface", "region") << 0 << appJson << "" << 400 << "bad_request";
    QTest::newRow("start an odd width")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << with("width", 1281) << 0 << appJson << "" << 400 << "bad_request";
    QTest::newRow("start wider than 7680")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << with("width", 7682) << 0 << appJson << "" << 400 << "bad_request";
    // Zero is even, so this row shows the lower limit at work and not the check for odd sizes.
    QTest::newRow("start a height of 0")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << with("height", 0) << 0 << appJson << "" << 400 << "bad_request";
    QTest::newRow("start a fractional width")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << with("width", 1280.5) << 0 << appJson << "" << 400 << "bad_request";
    QTest::newRow("start with a width in a string")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << with("width", "1280") << 0 << appJson << "" << 400 << "bad_request";
    // 2 << 20 is 2097152 random bytes, which are no JSON either. The expected too_large, not
    // bad_request, shows that the size is judged before the content.
    QTest::newRow("start with an oversized body")
        << QByteArray("POST") << "/api/recordings"
        << "owner" << none << (2 << 20) << appJson << "" << 413 << "too_large";

    // Parts.
    QTest::newRow("part") << QByteArray("PUT") << parts + "1"
                          << "owner" << none << 1000 << none << "" << 200 << "";
    // The highest number allowed. It is accepted although parts 1 to 9999 were never sent: gaps
    // matter at completion, not at upload.
    QTest::newRow("part 10000") << QByteArray("PUT") << parts + "10000"
                                << "owner" << none << 10 << none << "" << 200 << "";
    QTest::newRow("part of exactly 5242880 bytes") << QByteArray("PUT") << parts + "2"
                                                   << "owner" << none << int(mib5) << none << "" << 200 << "";
    // One byte over the limit; together with the row above it fixes the exact boundary.
    QTest::newRow("part of 5242881 bytes")
        << QByteArray("PUT") << parts + "2"
        << "owner" << none << int(mib5 + 1) << none << "" << 413 << "too_large";
    QTest::newRow("part 0") << QByteArray("PUT") << parts + "0"
                            << "owner" << none << 10 << none << "" << 400 << "bad_request";
    QTest::newRow("part 10001") << QByteArray("PUT") << parts + "10001"
                                << "owner" << none << 10 << none << "" << 400 << "bad_request";
    QTest::newRow("part that is not a number") << QByteArray("PUT") << parts + "two"
                                               << "owner" << none << 10 << none << "" << 400 << "bad_request";
    // %2B is an encoded plus sign, so the value is "+2". QString::toInt would read that as 2, yet
    // the API must refuse it.
    QTest::newRow("part with a sign") << QByteArray("PUT") << parts + "%2B2"
                                      << "owner" << none << 10 << none << "" << 400 << "bad_request";
    QTest::newRow("part without a number") << QByteArray("PUT") << "/api/recordings/{own}/parts?track=screen"
                                           << "owner" << none << 10 << none << "" << 400 << "bad_request";
    // The part number is valid here, so the refusal comes from the track.
    QTest::newRow("part of another track")
        << QByteArray("PUT") << "/api/recordings/{own}/parts?part=1&track=camera"
        << "owner" << none << 10 << none << "" << 400 << "bad_request";
    QTest::newRow("part without a token") << QByteArray("PUT") << parts + "1"
                                          << "none" << none << 10 << none << "" << 401 << "unauthorized";
    QTest::newRow("part of an unknown recording")
        << QByteArray("PUT") << "/api/recordings/{unknown}/parts?part=1"
        << "owner" << none << 10 << none << "" << 404 << "not_found";
    // The same 404 as for an unknown id, so the answer does not reveal that the recording exists.
    QTest::newRow("part of another account's recording")
        << QByteArray("PUT") << "/api/recordings/{other}/parts?part=1"
        << "owner" << none << 10 << none << "" << 404 << "not_found";
    QTest::newRow("part of a malformed id") << QByteArray("PUT") << "/api/recordings/short/parts?part=1"
                                            << "owner" << none << 10 << none << "" << 404 << "not_found";
    // The slashes are percent-encoded, so they belong to the id and do not split the path. An id
    // of this form must be answered like any other unknown one and never reach the file system as
    // a path.
    QTest::newRow("part of a path-like id")
        << QByteArray("PUT") << "/api/recordings/..%2F..%2F..%2Ftmp%2Fxxxxxxxxxxxxxxxxxxxx/parts?part=1"
        << "owner" << none << 10 << none << "" << 404 << "not_found";
    QTest::newRow("part with GET") << QByteArray("GET") << parts + "1"
                                   << "owner" << none << 0 << none << "" << 405 << "method_not_allowed";

    // Side files.
    const QString side = QStringLiteral("/api/recordings/{own}/sidecar?kind=");
    QTest::newRow("audio") << QByteArray("PUT") << side + "audio"
                           << "owner" << none << 5000 << QByteArray("audio/mp4") << "" << 200 << "";
    QTest::newRow("poster") << QByteArray("PUT") << side + "poster"
                            << "owner" << none << 5000 << QByteArray("image/jpeg") << "" << 200 << "";
    QTest::newRow("events") << QByteArray("PUT") << side + "events"
                            << "owner" << QByteArray(R"([{"type":"click","t":1.5,"x":0.5,"y":0.5}])") << 0
                            << appJson << "" << 200 << "";
    // The media type is matched without its parameters: "; charset=utf-8" does not make it a
    // different type.
    QTest::newRow("cursor with a charset")
        << QByteArray("PUT") << side + "cursor"
        << "owner" << QByteArray(R"({"v":1,"points":[],"clicks":[],"vw":2,"vh":2})") << 0
        << QByteArray("application/json; charset=utf-8") << "" << 200 << "";
    // Cut off in the middle of an object. Side files have a code of their own for this, bad_json,
    // unlike the bad_request of a start request.
    QTest::newRow("events that are not JSON")
        << QByteArray("PUT") << side + "events"
        << "owner" << QByteArray("[{\"t\":") << 0 << appJson << "" << 400 << "bad_json";
    QTest::newRow("poster as text") << QByteArray("PUT") << side + "poster"
                                    << "owner" << none << 100 << QByteArray("text/plain") << "" << 400
                                    << "bad_content_type";
    QTest::newRow("audio without a content type")
        << QByteArray("PUT") << side + "audio"
        << "owner" << none << 100 << none << "" << 400 << "bad_content_type";
    // The kind is what is wrong here, so the code is bad_request and not bad_content_type.
    QTest::newRow("unknown kind") << QByteArray("PUT") << side + "camera"
                                  << "owner" << none << 100 << QByteArray("video/mp4") << "" << 400
                                  << "bad_request";
    // The sum is 10485761, one byte over 10 MiB. The brackets keep the shift apart from the
    // streaming operators, and + binds tighter than <<, so the column gets the whole sum.
    QTest::newRow("poster over 10 MB")
        << QByteArray("PUT") << side + "poster"
        << "owner" << none << (10 << 20) + 1 << QByteArray("image/jpeg") << "" << 413 << "too_large";
    QTest::newRow("poster of another account's recording")
        << QByteArray("PUT") << "/api/recordings/{other}/sidecar?kind=poster"
        << "owner" << none << 100 << QByteArray("image/jpeg") << "" << 404 << "not_found";

    // Completion.
    const QString complete = QStringLiteral("/api/recordings/{own}/complete");
    QTest::newRow("complete") << QByteArray("POST") << complete << "owner" << completeBody(2) << 0 << appJson
                              << "twoParts" << 200 << "";
    // Two parts are stored and the client claims four.
    QTest::newRow("complete with a part missing")
        << QByteArray("POST") << complete << "owner" << completeBody(4) << 0 << appJson << "twoParts" << 409
        << "missing_parts";
    QTest::newRow("complete without parts") << QByteArray("POST") << complete << "owner" << completeBody(1)
                                            << 0 << appJson << "" << 409 << "missing_parts";
    // Two parts are stored and two are claimed, so the count is right. The first is one byte short
    // of mib5, and only the last part may be short.
    QTest::newRow("complete with a short part")
        << QByteArray("POST") << complete << "owner" << completeBody(2) << 0 << appJson << "shortFirstPart"
        << 409 << "part_size";
    // Parts are stored in this row, so the refusal is about the count of 0 itself: 400, not the
    // 409 for missing parts.
    QTest::newRow("complete 0 parts") << QByteArray("POST") << complete << "owner" << completeBody(0) << 0
                                      << appJson << "twoParts" << 400 << "bad_request";
    QTest::newRow("complete a negative duration")
        << QByteArray("POST") << complete << "owner" << completeBody(2, -1) << 0 << appJson << "twoParts"
        << 400 << "bad_request";
    // completeBody(2, 3, 1280, 721): two parts, 3 seconds, and a height that is odd.
    QTest::newRow("complete with an odd height")
        << QByteArray("POST") << complete << "owner" << completeBody(2, 3, 1280, 721) << 0 << appJson
        << "twoParts" << 400 << "bad_request";
    QTest::newRow("complete another account's recording")
        << QByteArray("POST") << "/api/recordings/{other}/complete"
        << "owner" << completeBody(1) << 0 << appJson << "" << 404 << "not_found";

    // Deletion.
    QTest::newRow("delete") << QByteArray("DELETE") << "/api/recordings/{own}?forever=1"
                            << "owner" << none << 0 << none << "" << 200 << "";
    // Deletion must be asked for explicitly; without forever=1 the owner's own request is refused.
    QTest::newRow("delete without forever") << QByteArray("DELETE") << "/api/recordings/{own}"
                                            << "owner" << none << 0 << none << "" << 400 << "bad_request";
    QTest::newRow("delete another account's recording")
        << QByteArray("DELETE") << "/api/recordings/{other}?forever=1"
        << "owner" << none << 0 << none << "" << 404 << "not_found";
    QTest::newRow("delete an unknown recording")
        << QByteArray("DELETE") << "/api/recordings/{unknown}?forever=1"
        << "owner" << none << 0 << none << "" << 404 << "not_found";
    QTest::newRow("delete without a token") << QByteArray("DELETE") << "/api/recordings/{own}?forever=1"
                                            << "none" << none << 0 << none << "" << 401 << "unauthorized";

    // Metadata.
    QTest::newRow("metadata for the owner") << QByteArray("GET") << "/api/recordings/{own}"
                                            << "owner" << none << 0 << none << "" << 200 << "";
    // 404 and not 401, because an unfinished recording is hidden from callers without a token.
    // Once it is finished the same request gets 200 (see finishedRecording_data).
    QTest::newRow("metadata of an unfinished recording without a token")
        << QByteArray("GET") << "/api/recordings/{own}"
        << "none" << none << 0 << none << "" << 404 << "not_found";
    QTest::newRow("metadata of another account's unfinished recording")
        << QByteArray("GET") << "/api/recordings/{other}"
        << "owner" << none << 0 << none << "" << 404 << "not_found";
    // A token that is sent has to be valid, even on a path that can also be asked without one.
    QTest::newRow("metadata with an unknown token")
        << QByteArray("GET") << "/api/recordings/{own}"
        << "unknown" << none << 0 << none << "" << 401 << "unauthorized";
    QTest::newRow("metadata of an unknown recording")
        << QByteArray("GET") << "/api/recordings/{unknown}"
        << "owner" << none << 0 << none << "" << 404 << "not_found";
    QTest::newRow("unknown API path") << QByteArray("GET") << "/api/things"
                                      << "owner" << none << 0 << none << "" << 404 << "not_found";

    // Pages and files of a recording still uploading.
    QTest::newRow("watch page") << QByteArray("GET") << "/r/{own}"
                                << "none" << none << 0 << none << "" << 200 << "";
    QTest::newRow("watch page of an unknown recording") << QByteArray("GET") << "/r/{unknown}"
                                                        << "none" << none << 0 << none << "" << 404 << "";
    QTest::newRow("movie before completion") << QByteArray("GET") << "/r/{own}/video.mp4"
                                             << "none" << none << 0 << none << "" << 404 << "";
}

// Each row gets two fresh recordings, one for each account, so a row that deletes or completes a
// recording cannot change the result of another.
void TestApi::statusRows() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QString, auth);
    QFETCH(QByteArray, body);
    QFETCH(int, bodySize);
    QFETCH(QByteArray, contentType);
    QFETCH(QString, setup);
    QFETCH(int, status);
    QFETCH(QString, code);

    const QString own = m_fixture->startRecording(m_owner);
    const QString other = m_fixture->startRecording(m_other);
    QVERIFY(!own.isEmpty() && !other.isEmpty());
    // twoParts stores 5242880 and 10 bytes, shortFirstPart 5242879 and 10. All these uploads must
    // be accepted: while uploading, the service cannot know yet whether a short part is the last
    // one.
    if (setup == u"twoParts") {
        QCOMPARE(m_fixture->putPart(m_owner, own, 1, randomBytes(mib5)).status, 200);
        QCOMPARE(m_fixture->putPart(m_owner, own, 2, randomBytes(10)).status, 200);
    } else if (setup == u"shortFirstPart") {
        QCOMPARE(m_fixture->putPart(m_owner, own, 1, randomBytes(mib5 - 1)).status, 200);
        QCOMPARE(m_fixture->putPart(m_owner, own, 2, randomBytes(10)).status, 200);
    }

    // QFETCH made `path` a local copy, so the replacements leave the row's data alone. The id put
    // in for {unknown} is never handed out by the tests.
    path.replace(QLatin1String("{own}"), own)
        .replace(QLatin1String("{other}"), other)
        .replace(QLatin1String("{unknown}"), QStringLiteral("Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9"));
    QList<QPair<QByteArray, QByteArray>> headers;
    // "none" matches no branch and leaves the list empty, so no authorization header is sent. The
    // malformed token is the owner's own in upper case.
    if (auth == u"owner")
        headers = bearer(m_owner);
    else if (auth == u"other")
        headers = bearer(m_other);
    else if (auth == u"unknown")
        headers = bearer(Account::tokenPrefix() + QString(40, u'a'));
    else if (auth == u"malformed")
        headers = bearer(m_owner.toUpper());
    // This has to follow the choice of the token, which assigns the whole list and would drop a
    // header added earlier.
    if (!contentType.isEmpty())
        headers.append({"content-type", contentType});

    const auto answer =
        m_fixture->http().send(method, path, bodySize > 0 ? randomBytes(bodySize) : body, headers);
    QCOMPARE(answer.status, status);
    // A refusal carries a code for the program and a text for the user; the text is only required
    // not to be empty, except for 401 below.
    if (!code.isEmpty()) {
        QCOMPARE(answer.errorCode(), code);
        QVERIFY(!answer.json().value(u"error").toString().isEmpty());
    }
    if (status == 401)
        QCOMPARE(answer.json().value(u"error").toString(), QStringLiteral("Sign in again."));
    // Reached by the rows that start a recording: the returned link must be the watch page on the
    // service's own origin, followed by the new id.
    if (path == u"/api/recordings" && status == 200) {
        const QString id = answer.json().value(u"id").toString();
        QVERIFY(server::isRecordingId(id));
        QCOMPARE(answer.json().value(u"url").toString(), m_fixture->origin().toString() + "/r/" + id);
    }
}

// All rows run against the same finished recording, so a row added here must not change or delete
// it.
void TestApi::finishedRecording_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("auth");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("status");

    QTest::newRow("another part") << QByteArray("PUT") << "/api/recordings/{id}/parts?part=3&track=screen"
                                  << "owner" << QByteArray("x") << QByteArray() << 409;
    QTest::newRow("a part sent again")
        << QByteArray("PUT") << "/api/recordings/{id}/parts?part=1&track=screen"
        << "owner" << QByteArray("x") << QByteArray() << 409;
    QTest::newRow("a poster") << QByteArray("PUT") << "/api/recordings/{id}/sidecar?kind=poster"
                              << "owner" << QByteArray("jpeg") << QByteArray("image/jpeg") << 409;
    QTest::newRow("a cursor track") << QByteArray("PUT") << "/api/recordings/{id}/sidecar?kind=cursor"
                                    << "owner" << QByteArray("{}") << QByteArray("application/json") << 409;
    // Completing again is no error: a client that missed the first answer can repeat the request
    // and gets the finished recording.
    QTest::newRow("a second completion")
        << QByteArray("POST") << "/api/recordings/{id}/complete"
        << "owner" << completeBody(2) << QByteArray("application/json") << 200;
    // Claims nine parts where two are stored. The values are not examined any more, and the answer
    // still reports two.
    QTest::newRow("a completion with other values")
        << QByteArray("POST") << "/api/recordings/{id}/complete"
        << "owner" << completeBody(9) << QByteArray("application/json") << 200;
    QTest::newRow("metadata without a token") << QByteArray("GET") << "/api/recordings/{id}"
                                              << "none" << QByteArray() << QByteArray() << 200;
    QTest::newRow("metadata for another account") << QByteArray("GET") << "/api/recordings/{id}"
                                                  << "other" << QByteArray() << QByteArray() << 200;
    QTest::newRow("the movie") << QByteArray("GET") << "/r/{id}/video.mp4"
                               << "none" << QByteArray() << QByteArray() << 200;
}

void TestApi::finishedRecording() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QString, auth);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(int, status);

    // A static local is set when the first row runs and kept for the others, so the 5 MiB upload
    // happens once. If it fails the id stays empty and each row fails at the check below.
    static const QString id = finishedRecording({randomBytes(mib5), randomBytes(100)}); // no row changes it
    QVERIFY(!id.isEmpty());
    QList<QPair<QByteArray, QByteArray>> headers;
    if (auth == u"owner")
        headers = bearer(m_owner);
    else if (auth == u"other")
        headers = bearer(m_other);
    if (!contentType.isEmpty())
        headers.append({"content-type", contentType});
    // The replacement is made in a copy, because `path` is compared with its {id} placeholder
    // further down.
    const auto answer =
        m_fixture->http().send(method, QString(path).replace(QLatin1String("{id}"), id), body, headers);
    QCOMPARE(answer.status, status);
    if (status == 409) { // recovery recognises exactly this answer
        QCOMPARE(answer.json().value(u"error").toString(), QStringLiteral("Recording is already finished"));
        QCOMPARE(answer.errorCode(), QStringLiteral("finished"));
    }
    // Metadata and completion answer with the same object, so both kinds of row share these
    // checks.
    if (path == u"/api/recordings/{id}" || path.endsWith(u"/complete")) {
        const auto o = answer.json();
        QCOMPARE(o.value(u"state").toString(), QStringLiteral("finished"));
        QCOMPARE(o.value(u"partCount").toInt(), 2); // the first completion's values stay
        QCOMPARE(o.value(u"width").toInt(), 1280);
        QCOMPARE(o.value(u"duration").toDouble(), 12.5);
        QCOMPARE(o.value(u"links").toObject().value(u"video").toString(),
                 m_fixture->origin().toString() + "/r/" + id + "/video.mp4");
        // The key must be present with a JSON null: QJsonObject returns an undefined value for a
        // missing key, and isNull() is false for that.
        QVERIFY(o.value(u"links").toObject().value(u"poster").isNull());
    }
}

// Uploads in the order 2, 3, 1 and then 2 again with other bytes. The movie must follow the part
// numbers and not the arrival, and use the last upload of part 2.
void TestApi::assembledMovieMatchesParts() {
    const QString id = m_fixture->startRecording(m_owner);
    const QByteArray one = randomBytes(mib5), two = randomBytes(mib5), three = randomBytes(123457);
    QCOMPARE(m_fixture->putPart(m_owner, id, 2, randomBytes(mib5)).status, 200); // an attempt, later replaced
    QCOMPARE(m_fixture->putPart(m_owner, id, 3, three).status, 200);
    QCOMPARE(m_fixture->putPart(m_owner, id, 1, one).status, 200);
    QCOMPARE(m_fixture->putPart(m_owner, id, 2, two).status, 200);

    const auto done = m_fixture->http().send("POST", "/api/recordings/" + id + "/complete",
                                             completeBody(3, 31.25), bearer(m_owner));
    QCOMPARE(done.status, 200);
    QCOMPARE(done.json().value(u"state").toString(), QStringLiteral("finished"));

    const auto movie = m_fixture->http().send("GET", "/r/" + id + "/video.mp4");
    QCOMPARE(movie.status, 200);
    QCOMPARE(movie.header("content-type"), QByteArray("video/mp4"));
    // The size is compared first, so a lost or doubled part shows up as a number: 5242880 +
    // 5242880 + 123457 = 10609217.
    QCOMPARE(movie.body.size(), one.size() + two.size() + three.size());
    QVERIFY(movie.body == one + two + three);

    // In the store: the movie alone (no parts, no unfinished upload); on disk private to the service.
    QCOMPARE(storedFiles(m_fixture->dataDir(), id), QStringList{QStringLiteral("movie.mp4")});
    // Checked on both kinds of back end, as the service has a local data folder in either case.
    // The recording's own folder and movie file exist on disk only without the scale back ends.
    QCOMPARE(mode(m_fixture->dataDir()), 0700);
    if (!onScaleBackends()) {
        const QString folder = m_fixture->dataDir() + "/recordings/" + id;
        QCOMPARE(mode(folder), 0700);
        QCOMPARE(mode(folder + "/movie.mp4"), 0600);
    }
}

// Runs two accounts' uploads and completions side by side and checks that no bytes cross over. The
// last parts differ in length (777 and 4242 bytes), so a mix-up would change the size too.
void TestApi::twoRecordingsAtOnce() {
    const QString a = m_fixture->startRecording(m_owner);
    const QString b = m_fixture->startRecording(m_other);
    QList<QByteArray> partsA, partsB;
    for (int n = 0; n < 3; ++n) {
        partsA.append(randomBytes(n < 2 ? mib5 : 777));
        partsB.append(randomBytes(n < 2 ? mib5 : 4242));
    }
    // Every part of both recordings in flight at the same time, in an interleaved order.
    auto& http = m_fixture->http();
    QList<QNetworkReply*> replies;
    // Sends a3, b3, a2, b2, a1, b1. start() returns without waiting, and QNetworkAccessManager
    // opens up to six connections to a host, enough for these six requests to run in parallel.
    for (int n = 3; n >= 1; --n) {
        const QString query = QStringLiteral("/parts?part=%1&track=screen").arg(n);
        replies.append(http.start("PUT", "/api/recordings/" + a + query, partsA[n - 1], bearer(m_owner)));
        replies.append(http.start("PUT", "/api/recordings/" + b + query, partsB[n - 1], bearer(m_other)));
    }
    // Waiting for one reply runs the event loop, which moves all the others forward too; a reply
    // that has already finished is returned at once.
    for (auto* reply : replies)
        QCOMPARE(HttpClient::wait(reply).status, 200);

    // Both completions are started before either is awaited, so the two movies can be assembled at
    // the same time.
    auto* doneA = http.start("POST", "/api/recordings/" + a + "/complete", completeBody(3), bearer(m_owner));
    auto* doneB = http.start("POST", "/api/recordings/" + b + "/complete", completeBody(3), bearer(m_other));
    QCOMPARE(HttpClient::wait(doneA).status, 200);
    QCOMPARE(HttpClient::wait(doneB).status, 200);
    QVERIFY(http.send("GET", "/r/" + a + "/video.mp4").body == partsA.join());
    QVERIFY(http.send("GET", "/r/" + b + "/video.mp4").body == partsB.join());
}

void TestApi::ranges_data() {
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("first"); // the slice expected in the body
    QTest::addColumn<qint64>("length");

    // 5243880 bytes in two parts; the last valid offset is 5243879.
    const qint64 size = mib5 + 1000;
    QTest::newRow("none") << QByteArray() << 200 << qint64(0) << size;
    QTest::newRow("first ten bytes") << QByteArray("bytes=0-9") << 206 << qint64(0) << qint64(10);
    // Twenty bytes: 5242870 to 5242879 end the first part, and 5242880 to 5242889 begin the
    // second.
    QTest::newRow("across the part boundary")
        << QByteArray("bytes=5242870-5242889") << 206 << qint64(5242870) << qint64(20);
    QTest::newRow("from an offset to the end")
        << QByteArray("bytes=5242000-") << 206 << qint64(5242000) << size - 5242000;
    QTest::newRow("the last 100 bytes") << QByteArray("bytes=-100") << 206 << size - 100 << qint64(100);
    // A suffix longer than the movie yields all of it, but as a 206, since the range was honoured.
    QTest::newRow("more than the file") << QByteArray("bytes=-99999999") << 206 << qint64(0) << size;
    // The end is cut back to the last byte, leaving 5243880 - 5243000 = 880 bytes.
    QTest::newRow("an end past the file")
        << QByteArray("bytes=5243000-99999999") << 206 << qint64(5243000) << size - 5243000;
    QTest::newRow("the last byte") << QByteArray("bytes=5243879-5243879") << 206 << size - 1 << qint64(1);
    // The offset equals the size, one past the last byte, so there is nothing to send. One lower
    // is the row above.
    QTest::newRow("starting at the end") << QByteArray("bytes=5243880-") << 416 << qint64(0) << qint64(0);
    QTest::newRow("an empty suffix") << QByteArray("bytes=-0") << 416 << qint64(0) << qint64(0);
    // Several ranges, an unknown unit and a backwards range are ignored rather than refused: the
    // answer is a normal 200 with the whole movie.
    QTest::newRow("two ranges: the whole file") << QByteArray("bytes=0-1,5-6") << 200 << qint64(0) << size;
    QTest::newRow("another unit: the whole file") << QByteArray("items=0-1") << 200 << qint64(0) << size;
    QTest::newRow("a backwards range: the whole file") << QByteArray("bytes=9-2") << 200 << qint64(0) << size;
}

void TestApi::ranges() {
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(qint64, first);
    QFETCH(qint64, length);

    static QByteArray movie;
    static QString id;
    // Made by the first row that runs and reused by the rest. `id` is set before `movie`, and when
    // the recording fails it stays empty, so the next row tries again.
    if (id.isEmpty()) {
        const QByteArray one = randomBytes(mib5), two = randomBytes(1000);
        id = finishedRecording({one, two});
        movie = one + two;
    }
    QVERIFY(!id.isEmpty());
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!range.isEmpty())
        headers.append({"range", range});
    const auto answer = m_fixture->http().send("GET", "/r/" + id + "/video.mp4", {}, headers);
    QCOMPARE(answer.status, status);
    // Expected on all answers, including the 416.
    QCOMPARE(answer.header("accept-ranges"), QByteArray("bytes"));
    const QByteArray total = QByteArray::number(movie.size());
    if (status == 206) {
        // The end in the header is inclusive, hence the - 1: first 0 and length 10 give "bytes
        // 0-9/5243880".
        QCOMPARE(answer.header("content-range"), "bytes " + QByteArray::number(first) + '-' +
                                                     QByteArray::number(first + length - 1) + '/' + total);
    } else if (status == 416) {
        QCOMPARE(answer.header("content-range"), "bytes */" + total);
    }
    // For a 416 the length is 0, so this line and the next also require an empty body.
    QCOMPARE(answer.header("content-length").toLongLong(), length);
    QVERIFY(answer.body == movie.mid(first, length));
}

void TestApi::headOfMovie() {
    const QByteArray one = randomBytes(mib5), two = randomBytes(10);
    const QString id = finishedRecording({one, two});
    // Raw bytes: a HEAD answer must carry the length of the movie and no body at all, and the
    // connection must stay usable for the next request.
    const QByteArray request = "HEAD /r/" + id.toLatin1() + "/video.mp4 HTTP/1.1\r\nHost: x\r\n\r\n" +
                               "GET /r/" + id.toLatin1() +
                               "/video.mp4 HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\n\r\n";
    // The connection stays open after the second answer, so the predicate has to say when to stop:
    // once a 206 head is complete and four body bytes follow. The 8 is the four bytes of the blank
    // line plus those four.
    const QByteArray answer = rawExchange(m_fixture->origin(), request, 5000, [](const QByteArray& a) {
        const auto second = a.indexOf("HTTP/1.1 206");
        // A position of 0 or -1 does not count: the HEAD answer has to come before the 206.
        return second > 0 && a.indexOf("\r\n\r\n", second) > 0 &&
               a.size() >= a.indexOf("\r\n\r\n", second) + 8;
    });
    QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(200).constData());
    // The length a GET would deliver, 5242880 + 10 = 5242890, although no body follows.
    QVERIFY(answer.contains("Content-Length: " + QByteArray::number(one.size() + two.size()) + "\r\n"));
    const auto second = answer.indexOf("HTTP/1.1 206");
    QVERIFY2(second > 0, answer.constData());
    QVERIFY(answer.first(second).endsWith("\r\n\r\n")); // nothing between the HEAD answer and the next one
    // The four bytes of the range 0-3 are the start of part one, and nothing comes after them.
    QVERIFY(answer.endsWith("\r\n\r\n" + one.first(4)));
}

// One part of 300 bytes is enough here, because the last part may be short.
void TestApi::deleteRemovesEverything() {
    const QString id = finishedRecording({randomBytes(300)});
    auto& http = m_fixture->http();
    // Another account gets 404 even though the recording is finished; the owner would get 409.
    // Ownership is decided before the state.
    QCOMPARE(http.send("PUT", "/api/recordings/" + id + "/sidecar?kind=poster", "jpeg",
                       bearer(m_other) + QList<QPair<QByteArray, QByteArray>>{{"content-type", "image/jpeg"}})
                 .status,
             404);
    QCOMPARE(http.send("DELETE", "/api/recordings/" + id + "?forever=1", {}, bearer(m_owner)).status, 200);
    QCOMPARE(storedFiles(m_fixture->dataDir(), id), QStringList());
    // storedFiles lists files and returns an empty list for an empty folder as well as for a
    // missing one, so the folder itself is checked separately.
    QVERIFY(!QFileInfo::exists(m_fixture->dataDir() + "/recordings/" + id));
    QCOMPARE(http.send("GET", "/r/" + id + "/video.mp4").status, 404);
    QCOMPARE(http.send("GET", "/api/recordings/" + id).status, 404);
    // A second deletion finds nothing, like a request for an id that never existed.
    QCOMPARE(http.send("DELETE", "/api/recordings/" + id + "?forever=1", {}, bearer(m_owner)).status, 404);
}

// Uses its own fixture, because restart() starts the service on a new port and replaces the HTTP
// client. For the same reason fixture.http() is called anew each time and no reference is kept
// across a restart.
void TestApi::persistsAcrossRestart() {
    ServiceFixture fixture;
    const QString token = fixture.newToken();
    const QString id = fixture.startRecording(token);
    const QByteArray one = randomBytes(mib5), two = randomBytes(99);
    QCOMPARE(fixture.putPart(token, id, 1, one).status, 200);
    QCOMPARE(
        fixture.http()
            .send("PUT", "/api/recordings/" + id + "/sidecar?kind=cursor", R"({"v":1,"points":[]})",
                  bearer(token) + QList<QPair<QByteArray, QByteArray>>{{"content-type", "application/json"}})
            .status,
        200);
    // What a crash in the middle of writing leaves: temporary files, never under a real name (in
    // the recording's folder, or in the scratch folder of bodies on their way to a bucket).
    const QString folder =
        fixture.dataDir() + (onScaleBackends() ? QStringLiteral("/scratch") : "/recordings/" + id);
    QFile stray(folder + (onScaleBackends() ? "/incoming-0badc0" : "/part-00002.tmp-0badc0ffee00"));
    // QFile does not create folders, so this also needs the folder to exist already; for the data
    // folder, the upload of part 1 came before.
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.write("half a part");
    stray.close();

    // The start of the service is what clears the stray file. The recording must stay in the
    // uploading state and keep part 1, so that the upload can go on with part 2.
    fixture.restart();
    QVERIFY(!QFileInfo::exists(stray.fileName()));
    QCOMPARE(fixture.http()
                 .send("GET", "/api/recordings/" + id, {}, bearer(token))
                 .json()
                 .value(u"state")
                 .toString(),
             QStringLiteral("uploading"));
    QCOMPARE(fixture.putPart(token, id, 2, two).status, 200);
    QCOMPARE(fixture.http()
                 .send("POST", "/api/recordings/" + id + "/complete", completeBody(2), bearer(token))
                 .status,
             200);

    fixture.restart();
    // Sent without a token: the restarted service must still know that the recording is finished,
    // otherwise this would be a 404.
    const auto meta = fixture.http().send("GET", "/api/recordings/" + id);
    QCOMPARE(meta.status, 200);
    QCOMPARE(meta.json().value(u"state").toString(), QStringLiteral("finished"));
    QVERIFY(fixture.http().send("GET", "/r/" + id + "/video.mp4").body == one + two);
    QCOMPARE(fixture.http().send("GET", "/r/" + id + "/cursor.json").body,
             QByteArray(R"({"v":1,"points":[]})"));
    // The finished state is enforced after the restart too, not just reported.
    QCOMPARE(fixture.putPart(token, id, 3, two).errorCode(), QStringLiteral("finished"));
}

void TestApi::completionAfterACrashMidway() {
    // What an instance killed during the completion leaves once the store has joined the parts but
    // before the database said so: the data folder's movie.mp4 beside the parts, or the bucket's
    // completed upload (the upload id no longer known to the gateway). The client's retry finishes.
    ServiceFixture fixture;
    const QString token = fixture.newToken();
    const QString id = fixture.startRecording(token);
    const QByteArray one = randomBytes(mib5), two = randomBytes(4321);
    QCOMPARE(fixture.putPart(token, id, 1, one).status, 200);
    QCOMPARE(fixture.putPart(token, id, 2, two).status, 200);
    if (!onScaleBackends()) {
        const QString folder = fixture.dataDir() + "/recordings/" + id;
        // Joins the parts without telling the database, which therefore still counts the recording
        // as uploading.
        QVERIFY(server::RecordingFiles::assemble({folder + "/part-00001", folder + "/part-00002"},
                                                 folder + "/movie.mp4"));
    } else {
        const auto [status, answer] = fixture.completeUploadInBucket(id);
        QVERIFY2(status == 200, answer.constData());
    }
    // Starts the service anew on the same store, so the retry can rely on nothing but what the
    // disk or bucket and the database hold.
    fixture.restart();
    const auto done =
        fixture.http().send("POST", "/api/recordings/" + id + "/complete", completeBody(2), bearer(token));
    QCOMPARE(done.status, 200);
    QCOMPARE(done.json().value(u"state").toString(), QStringLiteral("finished"));
    // Each part must appear once: joining them onto the movie already there would make it longer
    // than 5242880 + 4321 bytes.
    QVERIFY(fixture.http().send("GET", "/r/" + id + "/video.mp4").body == one + two);
    QCOMPARE(storedFiles(fixture.dataDir(), id), QStringList{QStringLiteral("movie.mp4")});
}

void TestApi::databaseConnectionDropped() {
    // PostgreSQL restarted or failed over: the service's connection is gone, the next request
    // opens a new one instead of failing from then on.
    if (!onScaleBackends())
        QSKIP("SQLite has no connection to lose");
    const QString id = m_fixture->startRecording(m_owner);
    // Must give the same name as backendArguments, which replaces the hyphen because an unquoted
    // SQL identifier cannot contain one.
    QString database = worldName(m_fixture->dataDir());
    database.replace(u'-', u'_');
    QProcess psql;
    psql.start(QStringLiteral("psql"),
               {"-X", "-q", "-d", "postgres", "-c",
                QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                               "WHERE datname = '%1'")
                    .arg(database)});
    // psql is connected to the database "postgres", so the query ends the sessions on the test's
    // database and not its own.
    QVERIFY(psql.waitForFinished(20000));
    QCOMPARE(psql.exitCode(), 0);
    // A read and then a write after the loss. The first has to open the new connection, and the
    // second shows that it can be used for changes.
    QCOMPARE(m_fixture->http().send("GET", "/api/recordings/" + id, {}, bearer(m_owner)).status, 200);
    QCOMPARE(m_fixture->putPart(m_owner, id, 1, "abc").status, 200);
}

void TestApi::bodyLimitsComeBeforeTheBody_data() {
    QTest::addColumn<QByteArray>("head"); // sent alone: the body never follows
    QTest::addColumn<QByteArray>("status");

    // The token is well formed but unknown, and so is the recording in the paths below. The
    // expected 413 and 411 instead of 401 or 404 show that the limits are applied before either is
    // looked up.
    const QByteArray auth =
        "Authorization: Bearer " + Account::tokenPrefix().toLatin1() + QByteArray(40, 'a') + "\r\n";
    // A client that sends Expect: 100-continue holds its body back until told to go on. It must
    // get the final 413 in place of the 100.
    QTest::newRow("audio of 300 MB, asking to continue")
        << "PUT /api/recordings/Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9/sidecar?kind=audio HTTP/1.1\r\nHost: x\r\n" + auth +
               "Content-Type: audio/mp4\r\nContent-Length: 300000000\r\nExpect: 100-continue\r\n\r\n"
        << QByteArray("413");
    QTest::newRow("a part of 1 GB")
        << "PUT /api/recordings/Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9/parts?part=1 HTTP/1.1\r\nHost: x\r\n" + auth +
               "Content-Length: 1000000000\r\n\r\n"
        << QByteArray("413");
    // A chunked body does not announce its size, so it cannot be held against the limit in
    // advance; the service asks for a length with 411.
    QTest::newRow("a chunked body")
        << "PUT /api/recordings/Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9/parts?part=1 HTTP/1.1\r\nHost: x\r\n" + auth +
               "Transfer-Encoding: chunked\r\n\r\n"
        << QByteArray("411");
    // There is no blank line at the end, so this head never becomes complete. The 431 has to come
    // from the amount received so far.
    QTest::newRow("a head of 100 KB")
        << "GET /home HTTP/1.1\r\nHost: x\r\nX-Padding: " + QByteArray(100000, 'p') << QByteArray("431");
}

void TestApi::bodyLimitsComeBeforeTheBody() {
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, status);
    // The answer comes at once, and the connection closes, without the body ever being sent.
    QElapsedTimer clock;
    clock.start();
    // No `enough` is given, so the call returns when the server closes the connection, or after
    // 5000 ms if it does not. The check for less than 4000 ms below tells the two apart.
    const QByteArray answer = rawExchange(m_fixture->origin(), head, 5000);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.left(300).constData());
    QVERIFY(answer.contains("Connection: close\r\n"));
    // The closing brace shows that the JSON body arrived whole before the connection was closed.
    QVERIFY(answer.endsWith("}"));
    QVERIFY2(clock.elapsed() < 4000, "the connection stayed open");
    QCOMPARE(m_fixture->http().send("GET", "/api/recordings/Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9").status,
             404); // still serving
}

void TestApi::scriptedFaults() {
    ServiceFixture fixture(true);
    const QString token = fixture.newToken();
    const QString id = fixture.startRecording(token);
    auto& http = fixture.http();

    // Two faults: the first answers two part uploads with a 503 and the given body; the second,
    // with status 0, closes the connection without an answer and names no method.
    const QJsonArray faults{
        QJsonObject{{"method", "PUT"},
                    {"path", "/api/recordings/*/parts"},
                    {"status", 503},
                    {"body", QJsonObject{{"error", "Busy"}, {"code", "busy"}}},
                    {"times", 2}},
        // QNetworkAccessManager sends a request again, once, when a kept-alive connection closes
        // before any answer: a dropped connection needs more than one go to reach the caller.
        QJsonObject{{"path", "/api/recordings/*/complete"}, {"status", 0}, {"times", 2}},
    };
    const auto queued = http.send("POST", "/_test/faults", QJsonDocument(faults).toJson(), jsonType);
    QCOMPARE(queued.status, 200);
    // Counts the entries in the array, not how often they apply, which would be 4.
    QCOMPARE(queued.json().value(u"queued").toInt(), 2);

    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto refused = fixture.putPart(token, id, 1, "abc");
        QCOMPARE(refused.status, 503);
        // The inner parentheses keep the commas between the braces from being read as further
        // arguments of the QCOMPARE macro.
        QCOMPARE(refused.json(), (QJsonObject{{"error", "Busy"}, {"code", "busy"}}));
    }
    QCOMPARE(fixture.putPart(token, id, 1, "abc").status, 200); // the fault is used up
    // A dropped connection: no HTTP answer at all, and nothing done.
    const auto dropped =
        http.send("POST", "/api/recordings/" + id + "/complete", completeBody(1), bearer(token));
    // Without an HTTP answer the reply has no status attribute, and HttpAnswer shows that as 0.
    QCOMPARE(dropped.status, 0);
    QVERIFY(dropped.error != QNetworkReply::NoError);
    // The remaining state proves that the dropped completion was not carried out. This GET is not
    // caught by the fault, whose path ends in /complete.
    QCOMPARE(http.send("GET", "/api/recordings/" + id, {}, bearer(token)).json().value(u"state").toString(),
             QStringLiteral("uploading"));

    // Faults that are refused: a path without a leading slash, a status that is not valid, and a
    // count of 0. A single object instead of an array is a valid form, so it is the values that
    // fail here.
    QCOMPARE(http.send("POST", "/_test/faults", R"({"path":"nope","status":503})", jsonType).status, 400);
    QCOMPARE(http.send("POST", "/_test/faults", R"({"path":"/x","status":42})", jsonType).status, 400);
    QCOMPARE(http.send("POST", "/_test/faults", R"({"path":"/x","status":503,"times":0})", jsonType).status,
             400);
}

void TestApi::requestLog() {
    ServiceFixture fixture(true);
    const QString token = fixture.newToken();
    const QString id = fixture.startRecording(token);
    const QByteArray part = randomBytes(4096);
    QCOMPARE(fixture.putPart(token, id, 7, part).status, 200);
    QCOMPARE(
        fixture.http()
            .send("POST", "/api/recordings", startBody(), bearer(Account::tokenPrefix() + QString(40, u'0')))
            .status,
        401);

    const auto log = fixture.http().send("GET", "/_test/requests");
    QCOMPARE(log.status, 200);
    const QJsonArray requests = log.json().value(u"requests").toArray();
    // The three are the start, the part and the refused start, in that order; newToken sends no
    // request. QCOMPARE leaves the test on a mismatch, so the indexes used below are within the
    // array.
    QCOMPARE(requests.size(), 3); // the hooks' own requests are not logged
    const QJsonObject put = requests[1].toObject();
    QCOMPARE(put.value(u"method").toString(), QStringLiteral("PUT"));
    QCOMPARE(put.value(u"path").toString(), "/api/recordings/" + id + "/parts");
    // The attempt number ends in a random UUID, so just the fixed beginning can be compared.
    QVERIFY(put.value(u"query").toString().startsWith(u"part=7&partAttempt=0."));
    QVERIFY(put.value(u"authorized").toBool());
    QCOMPARE(put.value(u"bodyLength").toInt(), 4096);
    QCOMPARE(put.value(u"bodySha256").toString(),
             QString::fromLatin1(QCryptographicHash::hash(part, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(put.value(u"status").toInt(), 200);
    // The entry lists the names of the headers. That the token's value is not there is checked
    // below on the whole raw answer, which covers all fields at once.
    QVERIFY(put.value(u"headers").toArray().contains(QStringLiteral("authorization")));
    QVERIFY(!requests[2].toObject().value(u"authorized").toBool());
    QCOMPARE(requests[2].toObject().value(u"status").toInt(), 401);
    QVERIFY2(!log.body.contains(token.toLatin1()), "the log must never hold a token");

    QCOMPARE(fixture.http().send("DELETE", "/_test/requests").status, 200);
    QCOMPARE(fixture.http().send("GET", "/_test/requests").json().value(u"requests").toArray().size(), 0);
}

void TestApi::testHooksNeedTheOption() {
    // m_fixture runs without --test-hooks: the hooks do not exist and faults cannot be queued.
    QCOMPARE(m_fixture->http().send("POST", "/_test/faults", "{\"path\":\"/api*\",\"status\":503}").status,
             404);
    QCOMPARE(m_fixture->http().send("GET", "/_test/requests").status, 404);
    // The fault offered above would match this path and answer 503. The 404 is the service's own
    // answer for an unknown recording.
    QCOMPARE(m_fixture->http().send("GET", "/api/recordings/Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9").status, 404);
}

// Creates main() with a QCoreApplication, so no display is needed. The members defined below are
// declared in the class, so they may follow it.
QTEST_GUILESS_MAIN(TestApi)
#include "tst_api.moc"

void TestApi::testHooksRefuseForeignRequests_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    const QByteArray faults = R"({"path":"/api/*","status":503})";
    // Builds a whole request. Each line in `headers` must end with CR LF, the length is taken from
    // the body, and Connection: close lets rawExchange return as soon as the answer is there.
    auto post = [&](const QByteArray& headers, const QByteArray& body) {
        return "POST /_test/faults HTTP/1.1\r\n" + headers +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    // Hides the json() function of this file within this method.
    const QByteArray json = "Content-Type: application/json\r\n";
    QTest::newRow("from this machine") << post("Host: 127.0.0.1\r\n" + json, faults) << QByteArray("200");
    // The port in the Host header is not the service's, yet the request is accepted: the name is
    // what counts.
    QTest::newRow("by the name localhost")
        << post("Host: localhost:1\r\n" + json, faults) << QByteArray("200");
    // The connection itself comes over loopback in this row too. A page whose host name was made
    // to resolve to this machine still sends that name in Host, and this is how it is told apart.
    QTest::newRow("another name (DNS rebinding)")
        << post("Host: tamsel.example.org\r\n" + json, faults) << QByteArray("403");
    QTest::newRow("another site's page")
        << post("Host: 127.0.0.1\r\nOrigin: https://evil.example\r\n" + json, faults) << QByteArray("403");
    // Browsers set Sec-Fetch-Site themselves, and a page's script cannot change it.
    QTest::newRow("a cross-site fetch")
        << post("Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n" + json, faults) << QByteArray("403");
    // A web page may post text/plain to another origin without a preflight request; requiring JSON
    // rules such a post out.
    QTest::newRow("a form post") << post("Host: 127.0.0.1\r\nContent-Type: text/plain\r\n", faults)
                                 << QByteArray("415");
    // Inside the raw string \r\n is a JSON escape, so the parsed contentType contains a real line
    // break. Used as it is, it would add a second header line to the faked answer.
    QTest::newRow("a fault that adds a header")
        << post("Host: 127.0.0.1\r\n" + json,
                R"({"path":"/x","status":200,"contentType":"text/plain\r\nSet-Cookie: a=b"})")
        << QByteArray("400");
    // Reading the log is held to the same Host rule as queuing faults.
    QTest::newRow("reading the log by another name")
        << QByteArray("GET /_test/requests HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n")
        << QByteArray("403");
}

void TestApi::testHooksRefuseForeignRequests() {
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    // A new service for each row, so a fault queued by an accepted row cannot affect the next one.
    ServiceFixture fixture(true);
    const QByteArray answer = rawExchange(fixture.origin(), request, 10000);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.left(300).constData());
    const auto queued = fixture.http().send("GET", "/_test/requests");
    QCOMPARE(queued.status, 200);
    // A queued fault would turn this answer into a 503. The accepted rows skip the check, as their
    // fault is waiting for just such a request.
    if (status != "200") // nothing was queued: the service answers for itself
        QCOMPARE(fixture.http().send("GET", "/api/recordings/Zz9Zz9Zz9Zz9Zz9Zz9Zz9Zz9").status, 404);
}
