// The service client against a real HTTP server on loopback: the exact requests it sends and the
// way it reads every kind of failure.

#include "http_server.h"
#include "part_file.h"
#include "service/api.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTest>

#include <QCoroTask>

using namespace tamsel;
using tamsel::test::HttpServer;
using tamsel::test::ScriptedAnswer;

// The broken-connection table keeps this enum as a column, and QTest stores and fetches column
// values by meta type. The macro has to stand outside any namespace and ahead of the first use of
// the type as a column.
Q_DECLARE_METATYPE(tamsel::test::ScriptedAnswer::Ending)

namespace {
// Prefix "ts_" plus 40 lower-case hex digits, 43 characters in all, the same shape the tokens test
// accepts as well formed.
const QString token = QStringLiteral("ts_0123456789abcdef0123456789abcdef01234567");

// Runs a nested event loop until the coroutine has finished, so network events are handled while
// the test body waits. The task is taken by rvalue and moved on, so a call can be written straight
// into the argument.
template <typename T> T await(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}
} // namespace

// QTest runs the private slots as tests: a slot with a partner ending in _data runs once for each
// row of that table, and init and cleanup wrap each run. A test scripts answers on m_server, makes
// a call through api() and await(), then inspects both the result and the requests the server
// recorded.
class TestAPI : public QObject {
    Q_OBJECT

    HttpServer* m_server = nullptr;
    // Mutable because api() is const yet hands the client a non-const pointer. One manager serves
    // all tests, so anything it kept between calls, such as a cookie, would show up in a later
    // request.
    mutable QNetworkAccessManager m_session;

    // The suffix is appended to the origin as text, so it may carry both a path and a query. The
    // server must be listening first. In await(api().putPart(...)) the temporary client lives to
    // the end of the full expression, so it outlasts the coroutine that runs on it.
    TamselAPI api(const QString& suffix = {}) const {
        return TamselAPI(Account{QUrl(m_server->origin().toString() + suffix), token, std::nullopt},
                         &m_session);
    }

private slots:
    // A new server for each row means its list of requests starts empty, which the exact counts
    // and the indexes in the tests rely on. The prefix is set here because the expected results in
    // the tokens table assume "ts_".
    void init() {
        qputenv("TAMSEL_TOKEN_PREFIX", "ts_");
        m_server = new HttpServer(this);
        QVERIFY(m_server->listen());
    }
    // Deleting the server here, instead of leaving it to its parent, ends it before the next init
    // makes another. A deleted child leaves its parent's list, so it is not freed twice.
    void cleanup() { delete m_server; }

    // The operation picks the call in requests(); the other columns describe what must arrive at
    // the server. An empty contentType means the header must be absent, not merely blank.
    void requests_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("query"); // a regular expression for the whole query
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");

        // The account address in requests() ends in "?old=1". This call sets no query of its own,
        // so the old one goes out unchanged.
        QTest::newRow("start keeps the server's query")
            << "start" << QByteArray("POST") << QByteArray("/api/recordings") << "old=1"
            << QByteArray("application/json")
            << QByteArray(
                   "{\"height\":1080,\"mimeType\":\"video/mp4\",\"surface\":\"monitor\",\"width\":1920}");
        // The attempt is "0." followed by groups of 8, 4, 4, 4 and 12 hex digits. The body gives
        // its length, 1 + 1 + 11 + 1 = 14 bytes, because it begins with a zero byte, where a plain
        // C string would end at once.
        QTest::newRow("part 7 replaces the server's query, names in order")
            << "putPart" << QByteArray("PUT") << QByteArray("/api/recordings/rec42/parts")
            << "part=7&partAttempt=0\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}&track="
               "screen"
            << QByteArray() << QByteArray("\x00\x01movie bytes\xff", 14);
        // A part without bytes is still sent as a request. The looser pattern checks just the
        // length and the characters of the attempt, as the row above has its grouping.
        QTest::newRow("empty part") << "putEmptyPart" << QByteArray("PUT")
                                    << QByteArray("/api/recordings/rec42/parts")
                                    << "part=1&partAttempt=0\\.[-0-9a-f]{36}&track=screen" << QByteArray()
                                    << QByteArray();
        QTest::newRow("side file") << "putSidecar" << QByteArray("PUT")
                                   << QByteArray("/api/recordings/rec42/sidecar") << "kind=events"
                                   << QByteArray("application/json") << QByteArray("[]");
        // The call passes a duration, a part count and a size; the zero cameraPartCount in the
        // expected body is added by the client.
        QTest::newRow("complete") << "complete" << QByteArray("POST")
                                  << QByteArray("/api/recordings/rec42/complete") << "old=1"
                                  << QByteArray("application/json")
                                  << QByteArray("{\"cameraPartCount\":0,\"duration\":12.5,\"height\":1080,"
                                                "\"partCount\":3,\"width\":1920}");
        // Here "forever=1" takes the place of the server's "old=1", and neither a body nor a
        // content type goes out.
        QTest::newRow("discard") << "discard" << QByteArray("DELETE") << QByteArray("/api/recordings/rec42")
                                 << "forever=1" << QByteArray() << QByteArray();
        QTest::newRow("id with a space is percent-encoded in the path")
            << "discardOddId" << QByteArray("DELETE") << QByteArray("/api/recordings/a%20b") << "forever=1"
            << QByteArray() << QByteArray();
    }

    void requests() {
        QFETCH(QString, operation);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QString, query);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);

        // The answer needs both id and url because start fails without them. The other operations
        // share it.
        m_server->fallback.body = "{\"id\":\"rec42\",\"url\":\"https://x.example/r/rec42\"}";
        // A server URL with a path and a query of its own: the path is always replaced.
        const TamselAPI client = api("/base/path?old=1");
        // Starts false, so a row whose operation matches no branch fails at the check below
        // instead of passing without a request.
        bool ok = false;
        // The temporary PartFile objects in these branches last to the end of their full
        // expression, which is after await has returned, so the file outlives the upload that
        // reads it.
        if (operation == "start")
            ok = await(client.start("monitor", 1920, 1080)).has_value();
        else if (operation == "putPart")
            // The part is its stretch of the file, nothing before or after it.
            ok = await(client.putPart("rec42", 7, test::PartFile(body, "before", "after").range()))
                     .has_value();
        else if (operation == "putEmptyPart")
            ok = await(client.putPart("rec42", 1, test::PartFile({}).range())).has_value();
        else if (operation == "putSidecar")
            ok = await(client.putSidecar("rec42", "events", "application/json", body)).has_value();
        else if (operation == "complete")
            ok = await(client.complete("rec42", 12.5, 3, 1920, 1080)).has_value();
        else if (operation == "discard")
            ok = await(client.discard("rec42")).has_value();
        else if (operation == "discardOddId")
            ok = await(client.discard("a b")).has_value();
        QVERIFY(ok);

        QCOMPARE(m_server->requests.size(), 1);
        const auto& r = m_server->requests.first();
        QCOMPARE(r.method, method);
        QCOMPARE(r.path(), path);
        // Anchoring makes the pattern cover the whole query. Without it a leftover "old=1" beside
        // the expected names would still match.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(query)).match(r.query()).hasMatch(),
                 r.query().constData());

        // Our own headers go out with lower-case names, exactly.
        bool sawAuthorization = false;
        // Each name is first found without regard to case and then compared exactly, so
        // "Authorization" is reported as a wrong spelling and not overlooked.
        for (const auto& [name, value] : r.headers) {
            if (name.compare("authorization", Qt::CaseInsensitive) == 0) {
                QCOMPARE(name, QByteArray("authorization"));
                QCOMPARE(value, "Bearer " + token.toUtf8());
                // The loop alone would pass if the header were missing; the flag turns its absence
                // into a failure.
                sawAuthorization = true;
            }
            if (name.compare("content-type", Qt::CaseInsensitive) == 0 && !contentType.isEmpty())
                QCOMPARE(name, QByteArray("content-type"));
        }
        QVERIFY(sawAuthorization);
        if (contentType.isEmpty())
            QVERIFY2(!r.hasHeader("content-type"), r.header("content-type").constData());
        else
            QCOMPARE(r.header("content-type"), contentType);

        // The side file's "[]" also takes this branch, so it is compared as a document and not
        // byte for byte.
        if (r.header("content-type") == "application/json") {
            // Key order carries no meaning: compare the documents, and check the output is compact.
            QCOMPARE(QJsonDocument::fromJson(r.body), QJsonDocument::fromJson(body));
            // No expected document has a space inside a string, so a space could come only from
            // formatting.
            QVERIFY(!r.body.contains(' '));
        } else {
            QCOMPARE(r.body, body);
        }
        QVERIFY(!r.hasHeader("cookie"));
    }

    // A part whose file ends before its range fails the call; the service never gets a short part.
    void partOfAFileThatEndsEarly() {
        // The file holds 100,000 bytes and the range is stretched to ask for 101,000, so reading
        // runs dry 1,000 bytes before the end.
        const test::PartFile part(QByteArray(100'000, 'p'));
        FileRange range = part.range();
        range.end += 1000;
        const auto result = await(api().putPart("r", 1, range));
        QVERIFY(!result);
        // An empty api() tells a failure on this side from an answer by the service.
        QVERIFY(!result.error().api());
        QVERIFY(!result.error().description().isEmpty());
        // The number of requests is left open, since one may have begun before the file ran out.
        // What must not appear is a recorded body of exactly the bytes the file did have.
        for (const auto& r : m_server->requests)
            QCOMPARE_NE(r.body.size(), qsizetype(100'000));
    }

    // Sends the same part of the same recording twice; the attempt value must differ although all
    // the arguments are equal.
    void everyPartAttemptIsNew() {
        const test::PartFile part("a");
        QVERIFY(await(api().putPart("r", 2, part.range())));
        QVERIFY(await(api().putPart("r", 2, part.range())));
        const auto attempt = [](const auto& r) {
            // For "part=2&partAttempt=0.x&track=screen" the second item is taken and its
            // 12-character name cut off, leaving "0.x". value(1) yields an empty array if the item
            // is missing, so the size check fails instead of an index going out of range.
            const auto items = r.query().split('&');
            return items.value(1).mid(QByteArray("partAttempt=").size());
        };
        const QByteArray first = attempt(m_server->requests[0]), second = attempt(m_server->requests[1]);
        // Two characters for "0." and 36 for the hyphenated identifier.
        QCOMPARE(first.size(), 38);
        QCOMPARE(second.size(), 38);
        QVERIFY(first.startsWith("0.") && second.startsWith("0."));
        QVERIFY(first != second);
    }

    void cookiesAreNeitherStoredNorSent() {
        // Path=/ makes the cookie apply to every path on the server, so a manager that stored it
        // would send it with the discard that follows. That second call gets the fallback answer.
        m_server->enqueue({200, "{\"id\":\"a\",\"url\":\"u\"}", {{"set-cookie", "session=abc; Path=/"}}});
        QVERIFY(await(api().start("monitor", 2, 2)));
        QVERIFY(await(api().discard("a")));
        QCOMPARE(m_server->requests.size(), 2);
        QVERIFY(!m_server->requests[1].hasHeader("cookie"));
    }

    // The rows pair a status and body with the error they must become. Together they fix the rule
    // for retrying: 429, 500, 502 and 503 may be tried again, while 304, 400, 401, 404 and 409 may
    // not.
    void failures_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("expectedStatus");
        QTest::addColumn<QString>("code"); // empty: no code
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("retryable");

        // 401 has a default message of its own; other statuses fall back to one that names the
        // number. Text from the service replaces either, as the next row shows.
        QTest::newRow("401 empty") << 401 << QByteArray() << 401 << ""
                                   << "Sign in again." << false;
        QTest::newRow("401 with error and code")
            << 401 << QByteArray("{\"error\":\"Token revoked\",\"code\":\"revoked\"}") << 401 << "revoked"
            << "Token revoked" << false;
        QTest::newRow("503 html") << 503 << QByteArray("<html><body>Bad gateway</body></html>") << 503 << ""
                                  << "The server answered 503." << true;
        QTest::newRow("429") << 429 << QByteArray() << 429 << ""
                             << "The server answered 429." << true;
        QTest::newRow("500") << 500 << QByteArray("{}") << 500 << ""
                             << "The server answered 500." << true;
        QTest::newRow("400") << 400 << QByteArray() << 400 << ""
                             << "The server answered 400." << false;
        QTest::newRow("404") << 404 << QByteArray("{\"error\":\"Not found\",\"code\":\"not_found\"}") << 404
                             << "not_found"
                             << "Not found" << false;
        QTest::newRow("409 finished")
            << 409 << QByteArray("{\"error\":\"Recording is already finished\",\"code\":\"finished\"}") << 409
            << "finished"
            << "Recording is already finished" << false;
        QTest::newRow("numeric code is no code")
            << 409 << QByteArray("{\"error\":\"Conflict\",\"code\":42}") << 409 << ""
            << "Conflict" << false;
        // The two fields are read independently: an error of the wrong type is dropped while the
        // valid code beside it is kept.
        QTest::newRow("numeric error keeps the default")
            << 502 << QByteArray("{\"error\":7,\"code\":\"bad\"}") << 502 << "bad"
            << "The server answered 502." << true;
        QTest::newRow("array body is no object") << 500 << QByteArray("[\"error\"]") << 500 << ""
                                                 << "The server answered 500." << true;
        QTest::newRow("3xx is outside 200-299") << 304 << QByteArray() << 304 << ""
                                                << "The server answered 304." << false;
    }

    void failures() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, expectedStatus);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(bool, retryable);

        // The content type is text/html even for the rows with JSON bodies, so the error fields
        // must be read from the body whatever the header says.
        m_server->enqueue({status, body, {{"content-type", "text/html"}}});
        const auto result = await(api().complete("x", 1, 1, 2, 2));
        QVERIFY(!result);
        const APIError* error = result.error().api();
        // Must come before the lines below, which dereference the pointer.
        QVERIFY(error);
        QCOMPARE(error->status, expectedStatus);
        QCOMPARE(error->code, code.isEmpty() ? std::nullopt : std::optional(code));
        QCOMPARE(error->message, message);
        QCOMPARE(result.error().description(), message);
        QCOMPARE(error->isRetryable(), retryable);
    }

    // Calls the mapping directly, without a request. Zero lies outside the successful range but
    // must not count as a passing fault.
    void statusZeroIsNotRetryable() {
        const APIError zero = TamselAPI::errorFor(0, {});
        QCOMPARE(zero.message, QString("The server answered 0."));
        QVERIFY(!zero.isRetryable());
    }

    // Optional columns keep "not sent" apart from a real value: enforce must arrive as a present
    // false in one row and as nothing in another.
    void startAnswers_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<std::optional<double>>("cap");
        QTest::addColumn<std::optional<bool>>("enforce");

        QTest::newRow("id and url only") << QByteArray("{\"id\":\"a\",\"url\":\"https://s/r/a\"}") << true
                                         << std::optional<double>() << std::optional<bool>();
        QTest::newRow("cap and enforce")
            << QByteArray("{\"id\":\"a\",\"url\":\"https://s/r/"
                          "a\",\"capSeconds\":600,\"enforce\":false,\"extra\":[1]}")
            << true << std::optional<double>(600) << std::optional<bool>(false);
        QTest::newRow("no url") << QByteArray("{\"id\":\"a\"}") << false << std::optional<double>()
                                << std::optional<bool>();
        QTest::newRow("not json") << QByteArray("<html/>") << false << std::optional<double>()
                                  << std::optional<bool>();
        // A number is not converted to text; an id of the wrong type makes the whole answer
        // unreadable.
        QTest::newRow("numeric id") << QByteArray("{\"id\":5,\"url\":\"u\"}") << false
                                    << std::optional<double>() << std::optional<bool>();
    }

    void startAnswers() {
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(std::optional<double>, cap);
        QFETCH(std::optional<bool>, enforce);

        m_server->enqueue({200, body, {}});
        const auto started = await(api().start("window", 640, 480));
        QCOMPARE(started.has_value(), ok);
        if (!ok) {
            // A reading failure of the answer, not a refusal by the service.
            QVERIFY(!started.error().api());
            QVERIFY(!started.error().description().isEmpty());
            // Failed rows have no value to look into, so the comparisons below must not be
            // reached.
            return;
        }
        QCOMPARE(started->id, QString("a"));
        QCOMPARE(started->url, QString("https://s/r/a"));
        QCOMPARE(started->capSeconds, cap);
        QCOMPARE(started->enforce, enforce);
    }

    void refusedConnectionIsTheNetworkError() {
        // Built by hand instead of through api(), because this address must refuse the connection
        // while m_server is listening.
        const TamselAPI client(Account{test::refusedOrigin(), token, std::nullopt}, &m_session);
        const auto result = await(client.putPart("x", 1, test::PartFile("abc").range()));
        QVERIFY(!result);
        QVERIFY(!result.error().api());
        QVERIFY(result.error().isNetwork());
        // The system error carries the QNetworkReply code as a plain int, hence the cast.
        QCOMPARE(result.error().system()->code, int(QNetworkReply::ConnectionRefusedError));
        QVERIFY(!result.error().description().isEmpty());
        // Error text can end up in front of users or in logs, so it must not repeat the
        // credential.
        QVERIFY(!result.error().description().contains(token));
    }

    // Each call sends its request once, however the connection breaks, and a 2xx answer broken
    // off after its status line is the network's failure, not a success. The answers after the
    // broken one are good ones, so a request sent again would pass.
    void brokenConnections_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<ScriptedAnswer::Ending>("ending");
        const std::pair<const char*, ScriptedAnswer::Ending> endings[] = {
            {"closed before the answer", ScriptedAnswer::Ending::Close},
            {"no HTTP answer", ScriptedAnswer::Ending::NotHTTP},
            {"2xx body cut short", ScriptedAnswer::Ending::CutShort}};
        // Five operations times three endings give 15 rows, with names such as "putPart, no HTTP
        // answer".
        for (const char* operation : {"start", "putPart", "putSidecar", "complete", "discard"})
            for (const auto& [name, ending] : endings)
                QTest::addRow("%s, %s", operation, name) << QString(operation) << ending;
    }

    void brokenConnections() {
        QFETCH(QString, operation);
        QFETCH(ScriptedAnswer::Ending, ending);
        const QByteArray good = "{\"id\":\"rec42\",\"url\":\"https://x.example/r/rec42\"}";
        m_server->fallback.body = good;
        // The 64 trailing spaces are legal JSON whitespace. If the cut falls among them, the
        // document received is still complete, and only the missing bytes show that the answer was
        // broken off.
        ScriptedAnswer broken{200, good + QByteArray(64, ' '), {{"content-type", "application/json"}}};
        broken.ending = ending;
        m_server->enqueue(broken);

        const TamselAPI client = api();
        // A default Result<void> means success, so each branch has to assign it or the check below
        // fails.
        Result<void> result;
        if (operation == "start") {
            // start returns a value where the others return nothing, so its outcome is reduced to
            // success or the same error before the shared checks.
            const auto started = await(client.start("monitor", 1920, 1080));
            result = started ? Result<void>() : fail(started.error());
        } else if (operation == "putPart") {
            result = await(client.putPart("rec42", 1, test::PartFile(QByteArray(256 * 1024, 'm')).range()));
        } else if (operation == "putSidecar") {
            result = await(client.putSidecar("rec42", "events", "application/json", "[]"));
        } else if (operation == "complete") {
            result = await(client.complete("rec42", 12.5, 3, 1920, 1080));
        } else {
            result = await(client.discard("rec42"));
        }
        QVERIFY(!result);
        QVERIFY2(result.error().isNetwork(), qPrintable(result.error().description()));
        QVERIFY(!result.error().description().isEmpty());
        // A request sent again would raise this count, even if the call then still reported a
        // failure.
        QCOMPARE(m_server->requests.size(), 1);
    }

    void tokens_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        const QString hex = "0123456789abcdef0123456789abcdef01234567";
        QTest::newRow("well formed") << "ts_" + hex << true;
        // 39 digits plus "A" keep the length at 43, so the letter's case alone decides. The two
        // rows after it change the length: 3 + 39 = 42 and 3 + 41 = 44.
        QTest::newRow("upper-case digit") << "ts_" + hex.left(39) + "A" << false;
        QTest::newRow("42 characters") << "ts_" + hex.left(39) << false;
        QTest::newRow("44 characters") << "ts_" + hex + "0" << false;
        QTest::newRow("other prefix") << "tx_" + hex << false;
        QTest::newRow("prefix without underscore") << "tsx" + hex << false;
        QTest::newRow("empty") << "" << false;
        // U+0660 is a decimal digit in Unicode, so a check built on general digit classes would
        // let it through. The length is right, at 43.
        QTest::newRow("non-ascii digit") << "ts_" + hex.left(39) + QChar(0x0660) << false;
    }

    void tokens() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(Account::isToken(text), valid);
    }

    // Writes accounts out and reads them back, then feeds in text that lacks a needed field or has
    // the wrong shape.
    void accountJSON() {
        const Account a{QUrl("https://eu.example"), token, QString("Acme")};
        QCOMPARE(Account::fromJSON(a.toJSON()), a);
        const Account b{QUrl("https://eu.example"), token, std::nullopt};
        // A missing workspace is left out of the output altogether and reads back as nullopt.
        QVERIFY(!b.toJSON().contains("workspace"));
        QCOMPARE(Account::fromJSON(b.toJSON()), b);
        // Unknown keys are ignored, and the token "t" is accepted: reading an account does not
        // apply the form that isToken demands.
        QCOMPARE(Account::fromJSON("{\"server\":\"https://s.example\",\"token\":\"t\",\"other\":1}")->token,
                 QString("t"));
        QVERIFY(!Account::fromJSON("{\"server\":\"https://s.example\"}"));
        QVERIFY(!Account::fromJSON("{\"token\":\"t\"}"));
        // The server must be an absolute address; a relative one is rejected though it is a
        // string.
        QVERIFY(!Account::fromJSON("{\"server\":\"relative/path\",\"token\":\"t\"}"));
        QVERIFY(!Account::fromJSON("[]"));
    }

    void regions_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<int>("region"); // -1: none
        QTest::newRow("eu") << "eu" << int(Region::eu);
        QTest::newRow("global") << "global" << int(Region::global);
        QTest::newRow("upper case") << "EU" << -1;
        QTest::newRow("empty") << "" << -1;
    }

    void regions() {
        QFETCH(QString, raw);
        QFETCH(int, region);
        const auto r = Region::fromRawValue(raw);
        // Folds the optional into one number, so a single comparison covers both a wrong region
        // and an unexpected match.
        QCOMPARE(r ? int(*r) : -1, region);
        if (r)
            QCOMPARE(r->rawValue(), raw);
    }

    void regionOrigins_data() {
        QTest::addColumn<QByteArray>("override");
        QTest::addColumn<QString>("origin"); // empty: the build setting holds
        // An override holds if it is https, or if it is http to a loopback host, whether written
        // as an IPv4 address, an IPv6 address or "localhost". Otherwise it is ignored in favour of
        // the built-in origin.
        QTest::newRow("https override") << QByteArray("https://rec.example.org") << "https://rec.example.org";
        QTest::newRow("http on loopback") << QByteArray("http://127.0.0.1:8787") << "http://127.0.0.1:8787";
        QTest::newRow("http on localhost") << QByteArray("http://localhost:8787") << "http://localhost:8787";
        QTest::newRow("http on ipv6 loopback") << QByteArray("http://[::1]:8787") << "http://[::1]:8787";
        QTest::newRow("http to another host is refused") << QByteArray("http://rec.example.org") << "";
        QTest::newRow("not a url") << QByteArray("::") << "";
    }

    void regionOrigins() {
        QFETCH(QByteArray, override);
        QFETCH(QString, origin);
        // A value inherited from the surrounding environment would otherwise be taken for the
        // built-in origin.
        qunsetenv("TAMSEL_EU_ORIGIN");
        const QUrl built = Region(Region::eu).origin();
        QCOMPARE(built.scheme(), QString("https"));
        qputenv("TAMSEL_EU_ORIGIN", override);
        QCOMPARE(Region(Region::eu).origin(), origin.isEmpty() ? built : QUrl(origin));
        // The variable belongs to the whole process and would otherwise carry over into whatever
        // runs next.
        qunsetenv("TAMSEL_EU_ORIGIN");
        // The position of the regions in allCases() is fixed as well as their labels: Global
        // first, then European Union.
        QCOMPARE(Region::allCases()[0].label(), QString("Global"));
        QCOMPARE(Region::allCases()[1].label(), QString("European Union"));
    }
};

// Creates a core application without a GUI, which gives the event loop that networking needs and
// no display. The moc output is included afterwards because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(TestAPI)
#include "tst_api.moc"
