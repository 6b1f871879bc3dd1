// Signing in on tamsel-server's own page: the form, its CSRF protection, the callback the app reads,
// and the browser session that opens the library page.

#include "server_fixture.h"

#include "service/connect.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QUrlQuery>

using namespace tamsel;
using namespace tamsel::server_test;

namespace {

// 32 lower-case hexadecimal digits, the form that the malformed rows of pageNeedsAState_data
// depart from. stateB is just as well formed, so when it is refused the cause is the mismatch with
// stateA.
const QString stateA = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString stateB = QStringLiteral("fedcba9876543210fedcba9876543210");

// What openForm takes from the page and submit sends back. Cookie and csrf belong together as one
// pair, and refusedSubmissions works by breaking that pair up.
struct Form {
    int status = 0;
    QByteArray cookie; // "tamsel_signin=…"
    // Empty when the page has no such field, as on an error page.
    QString csrf;
    QByteArray page;
};

// "name=value" of the Set-Cookie header that sets `name`, and the whole header in `full`.
QByteArray cookiePair(const HttpAnswer& answer, const QByteArray& name, QByteArray* full = nullptr) {
    for (const auto& [header, value] : answer.headers) {
        if (header.compare("set-cookie", Qt::CaseInsensitive) != 0)
            continue;
        // One header value can hold several cookies, one to a line.
        for (const auto& line : value.split('\n')) {
            // Including the '=' keeps a name from matching a longer one that begins the same way.
            if (line.startsWith(name + '=')) {
                if (full)
                    *full = line;
                // Drops the attributes: "a=1; HttpOnly" becomes "a=1", which can be sent back as a
                // Cookie header.
                return line.split(';').first();
            }
        }
    }
    // Empty means that the cookie wasn't set, which the tests also use to show that no session was
    // opened.
    return {};
}

// Names and values are both percent-encoded, so that '&' and '=' inside a value don't split the
// form. A '+' goes as %2B, since a bare one would be read as a space.
QByteArray formBody(const QList<QPair<QString, QString>>& fields) {
    QByteArray body;
    for (const auto& [name, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

} // namespace

// The tests share one service through m_fixture, and openForm and submit go through it as well.
// That lets closedSignUpTakesAnInvitation put another service in its place for a while. Each test
// that submits opens a form of its own first.
class TestSignIn : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_fixture = std::make_unique<ServiceFixture>(); }
    void pageAsksForAWorkspace();
    void pageNeedsAState_data();
    void pageNeedsAState();
    void signingInHandsTheAccountToTheApp();
    void refusedSubmissions_data();
    void refusedSubmissions();
    void libraryNeedsTheSession_data();
    void libraryNeedsTheSession();
    void closedSignUpTakesAnInvitation();
    void storageQuota();

private:
    Form openForm(const QString& state, const QByteArray& cookie = {});
    HttpAnswer submit(const QList<QPair<QString, QString>>& fields, const QByteArray& cookie);

    std::unique_ptr<ServiceFixture> m_fixture;
};

Form TestSignIn::openForm(const QString& state, const QByteArray& cookie) {
    QList<QPair<QByteArray, QByteArray>> headers;
    // Without a cookie the request looks like a browser's first visit; with one, like a return.
    if (!cookie.isEmpty())
        headers.append({"cookie", cookie});
    const auto answer = m_fixture->http().send("GET", "/connect-app?state=" + state, {}, headers);
    // Holds a cookie set by this very answer, so a caller that sent one should go on using its
    // own.
    Form form{answer.status, cookiePair(answer, "tamsel_signin"), {}, answer.body};
    // Relies on the order in which the page writes the attributes. Without a match csrf stays
    // empty, and the caller has to check for that.
    const auto match = QRegularExpression(QStringLiteral("name=\"csrf\" value=\"([0-9a-f]+)\""))
                           .match(QString::fromUtf8(answer.body));
    form.csrf = match.captured(1);
    return form;
}

HttpAnswer TestSignIn::submit(const QList<QPair<QString, QString>>& fields, const QByteArray& cookie) {
    QList<QPair<QByteArray, QByteArray>> headers{{"content-type", "application/x-www-form-urlencoded"}};
    if (!cookie.isEmpty())
        headers.append({"cookie", cookie});
    return m_fixture->http().send("POST", QStringLiteral("/connect-app"), formBody(fields), headers);
}

void TestSignIn::pageAsksForAWorkspace() {
    const auto answer = m_fixture->http().send("GET", "/connect-app?state=" + stateA);
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.header("content-type").startsWith("text/html"));
    const QString page = QString::fromUtf8(answer.body);
    QVERIFY(page.contains(u"Workspace name"));
    QVERIFY(page.contains(u"no passwords"));
    QVERIFY(page.contains(u"one machine or on a network you trust"));
    QVERIFY(page.contains(u"<form method=\"post\" action=\"/connect-app\">"));
    for (const auto* colour : {u"#0A0B0D", u"#F4F1EA", u"#D92B14"})
        QVERIFY(page.contains(QStringView(colour)));

    QByteArray cookie;
    QVERIFY(!cookiePair(answer, "tamsel_signin", &cookie).isEmpty());
    // HttpOnly keeps the cookie from page scripts, and SameSite=Lax keeps browsers from sending it
    // with a form posted by another site.
    QVERIFY(cookie.contains("HttpOnly"));
    QVERIFY(cookie.contains("SameSite=Lax"));
    QVERIFY(!cookie.contains("Secure")); // plain http on loopback
    QVERIFY(!answer.header("content-security-policy").isEmpty());
}

// Each row misses the valid form in one way, such as 31 digits where 32 are needed.
void TestSignIn::pageNeedsAState_data() {
    QTest::addColumn<QString>("query");
    QTest::newRow("no state") << QString();
    QTest::newRow("empty state") << QStringLiteral("?state=");
    QTest::newRow("31 characters") << "?state=" + stateA.left(31);
    QTest::newRow("upper-case hexadecimal") << "?state=" + stateA.toUpper();
    QTest::newRow("not hexadecimal") << "?state=" + QString(32, u'g');
}

void TestSignIn::pageNeedsAState() {
    QFETCH(QString, query);
    const auto answer = m_fixture->http().send("GET", "/connect-app" + query);
    QCOMPARE(answer.status, 400);
    // The refusal must not offer a form that could still be submitted.
    QVERIFY(!answer.body.contains("name=\"csrf\""));
}

void TestSignIn::signingInHandsTheAccountToTheApp() {
    const Form form = openForm(stateA);
    QCOMPARE(form.status, 200);
    QVERIFY(!form.cookie.isEmpty());
    QVERIFY(!form.csrf.isEmpty());
    // A second visit from the same browser keeps its cookie, so both open tabs can be submitted.
    QCOMPARE(openForm(stateA, form.cookie).csrf, form.csrf);

    // Markup, a plus, a slash, a percent sign and a letter outside ASCII: each is changed or lost
    // if form, link or page escapes the name wrongly.
    const QString workspace = QStringLiteral("Team <i>+</i> Co / 100% ü");
    // The spaces around the name must be gone from the account, which is compared with the bare
    // name below.
    const auto answer =
        submit({{"state", stateA}, {"csrf", form.csrf}, {"workspace", "  " + workspace + " "}}, form.cookie);
    // 303 makes a browser follow with a GET, so the form isn't posted again.
    QCOMPARE(answer.status, 303);
    // The redirect carries the token, so it must not stay in a cache.
    QCOMPARE(answer.header("cache-control"), QByteArray("no-store"));
    const QByteArray location = answer.header("location");
    QVERIFY2(location.startsWith("tamsel://connect#state=" + stateA.toLatin1() + "&token="),
             location.constData());

    // The app's own reader accepts the callback, and every value arrives as the service meant it.
    const QUrl origin = m_fixture->origin();
    const auto account = Connect::account(QString::fromLatin1(location), {origin}, stateA);
    QVERIFY(account);
    QCOMPARE(account->server, origin);
    QCOMPARE(account->workspace, std::optional(workspace));
    QVERIFY(Account::isToken(account->token));
    // The same callback under another state is turned down, so the app takes an account just for
    // the sign-in it began.
    QVERIFY(!Connect::account(QString::fromLatin1(location), {origin}, stateB));

    // The token works for the API; the session cookie opens the library, newest first.
    QByteArray sessionHeader;
    const QByteArray session = cookiePair(answer, "tamsel_session", &sessionHeader);
    // Anchored at both ends, so the value has to be 40 hexadecimal digits and nothing more.
    QVERIFY(QRegularExpression(QStringLiteral("^tamsel_session=[0-9a-f]{40}$"))
                .match(QString::fromLatin1(session))
                .hasMatch());
    QVERIFY(sessionHeader.contains("HttpOnly"));
    QVERIFY(sessionHeader.contains("SameSite=Lax"));
    QVERIFY(sessionHeader.contains("Path=/"));
    // Created one after the other, so that the order on the library page can be compared with the
    // order of creation.
    const QString first = m_fixture->startRecording(account->token);
    const QString second = m_fixture->startRecording(account->token);
    QVERIFY(!first.isEmpty() && !second.isEmpty());

    const auto library = m_fixture->http().send("GET", QStringLiteral("/home"), {}, {{"cookie", session}});
    QCOMPARE(library.status, 200);
    const QByteArray page = library.body;
    QVERIFY(page.contains("Team &lt;i&gt;+&lt;/i&gt; Co / 100% ü"));
    QVERIFY(!page.contains("<i>+"));
    // Needed before the comparison below: a missing link gives -1, which would count as coming
    // first.
    QVERIFY(page.indexOf("/r/" + second.toLatin1()) >= 0);
    QVERIFY(page.indexOf("/r/" + second.toLatin1()) < page.indexOf("/r/" + first.toLatin1()));
    QVERIFY(page.contains("Uploading"));
}

// Each row spoils one thing in an otherwise valid submission, so the status and text can be put
// down to that one fault.
void TestSignIn::refusedSubmissions_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("csrf"); // "valid": the form's own; "other browser": another cookie's
    QTest::addColumn<bool>("sendCookie");
    QTest::addColumn<QString>("workspace");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown"); // a text the answer page shows

    const QString expired = QStringLiteral("This form has expired");
    QTest::newRow("without a CSRF token") << stateA << "" << true << "Team" << 403 << expired;
    // Hexadecimal like a real token, so it isn't refused merely for its characters.
    QTest::newRow("with a wrong CSRF token")
        << stateA << QString(64, u'a') << true << "Team" << 403 << expired;
    QTest::newRow("with another browser's CSRF token")
        << stateA << "other browser" << true << "Team" << 403 << expired;
    QTest::newRow("without the form's cookie") << stateA << "valid" << false << "Team" << 403 << expired;
    // The csrf value and cookie are both genuine but were given out for stateA, so this shows that
    // the token is bound to the state.
    QTest::newRow("for another state") << stateB << "valid" << true << "Team" << 403 << expired;
    QTest::newRow("with a malformed state") << "xyz"
                                            << "valid" << true << "Team" << 400 << "This link is incomplete";
    QTest::newRow("without a workspace")
        << stateA << "valid" << true << "" << 400 << "Enter a workspace name of 1 to 80 characters.";
    QTest::newRow("with a blank workspace")
        << stateA << "valid" << true << "   " << 400 << "Enter a workspace name of 1 to 80 characters.";
    // "<b>" and 78 letters make 81 characters, one too many. The page shows the rejected name
    // again, and it must come back escaped.
    QTest::newRow("with a workspace of 81 characters")
        << stateA << "valid" << true << "<b>" + QString(78, u'w') << 400 << "&lt;b&gt;www";
    // Five characters are well within the length, so the control character is what gets refused.
    QTest::newRow("with a control character") << stateA << "valid" << true << "Team\u0007" << 400
                                              << "Enter a workspace name of 1 to 80 characters.";
}

void TestSignIn::refusedSubmissions() {
    QFETCH(QString, state);
    QFETCH(QString, csrf);
    QFETCH(bool, sendCookie);
    QFETCH(QString, workspace);
    QFETCH(int, status);
    QFETCH(QString, shown);

    const Form form = openForm(stateA);
    if (csrf == u"valid")
        csrf = form.csrf;
    else if (csrf == u"other browser")
        csrf = openForm(stateA, "tamsel_signin=" + QByteArray(32, 'c')).csrf;
    // Guards against passing for the wrong reason: if the page had no token, the rows that expect
    // 403 would be refused for a missing one.
    QVERIFY(!csrf.isEmpty() || QTest::currentDataTag() == QByteArray("without a CSRF token"));

    const auto answer = submit({{"state", state}, {"csrf", csrf}, {"workspace", workspace}},
                               sendCookie ? form.cookie : QByteArray());
    QCOMPARE(answer.status, status);
    // A refusal must leave nothing behind that signs anyone in, neither a callback for the app nor
    // a session for the browser.
    QVERIFY(answer.header("location").isEmpty());
    QVERIFY(cookiePair(answer, "tamsel_session").isEmpty());
    QVERIFY2(QString::fromUtf8(answer.body).contains(shown), answer.body.constData());
    QVERIFY(!answer.body.contains("<b>www"));
}

void TestSignIn::libraryNeedsTheSession_data() {
    QTest::addColumn<QByteArray>("cookie");
    QTest::newRow("no cookie") << QByteArray();
    // Has the 40 hexadecimal digits of a real session, so it must be refused because no such
    // session exists.
    QTest::newRow("an unknown session") << "tamsel_session=" + QByteArray(40, 'a');
    QTest::newRow("a malformed session") << QByteArray("tamsel_session=' OR 1=1 --");
    // The form's cookie goes to anyone who opens the page, so it must not open the library.
    QTest::newRow("the sign-in cookie") << "tamsel_signin=" + QByteArray(32, 'a');
}

void TestSignIn::libraryNeedsTheSession() {
    QFETCH(QByteArray, cookie);
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!cookie.isEmpty())
        headers.append({"cookie", cookie});
    const auto answer = m_fixture->http().send("GET", QStringLiteral("/home"), {}, headers);
    QCOMPARE(answer.status, 401);
    QVERIFY(answer.body.contains("Not signed in"));
}

void TestSignIn::closedSignUpTakesAnInvitation() {
    auto closed = std::make_unique<ServiceFixture>(false, QString(),
                                                   [](server::ServerOptions& o) { o.signUp = false; });
    // openForm and submit use m_fixture, so the swap points them at the closed service. `closed`
    // holds the shared one in the meantime.
    std::swap(m_fixture, closed);
    // Puts the shared service back however the test ends, a failed check included. Being declared
    // after `closed`, the guard runs while that still exists.
    auto restore = qScopeGuard([&] { std::swap(m_fixture, closed); });

    const Form form = openForm(stateA);
    QCOMPARE(form.status, 200);
    QVERIFY(form.page.contains("name=\"code\""));
    // The refusal for the missing code doesn't use up the form: the same csrf value and cookie
    // succeed below once a code is added.
    const auto without = submit({{"state", stateA}, {"csrf", form.csrf}, {"workspace", "Team"}}, form.cookie);
    QCOMPARE(without.status, 403);
    QVERIFY(without.body.contains("sign-in code"));
    QVERIFY(cookiePair(without, "tamsel_session").isEmpty());

    // Issued in the database of the service now in m_fixture, so the swap has to come first.
    auto code = server::issueInvitation(m_fixture->service().database(), QStringLiteral("Invited Team"));
    QVERIFY(code);
    const auto answer = submit(
        {{"state", stateA}, {"csrf", form.csrf}, {"workspace", "Other"}, {"code", *code}}, form.cookie);
    QCOMPARE(answer.status, 303);
    const auto account =
        Connect::account(QString::fromLatin1(answer.header("location")), {m_fixture->origin()}, stateA);
    QVERIFY(account);
    QCOMPARE(account->workspace, std::optional(QStringLiteral("Invited Team"))); // the invitation's
    QVERIFY(!m_fixture->startRecording(account->token).isEmpty());
    // A code signs up one account.
    QCOMPARE(
        submit({{"state", stateA}, {"csrf", form.csrf}, {"workspace", "Team"}, {"code", *code}}, form.cookie)
            .status,
        403);
}

void TestSignIn::storageQuota() {
    // The quota is 6 MiB, or 6,291,456 bytes. The first part takes 5,242,880 of them and leaves
    // 1,048,576, so a second of the same size can't fit.
    ServiceFixture fixture(false, QString(), [](server::ServerOptions& o) { o.quotaBytes = 6 << 20; });
    const QString token = fixture.newToken();
    const QString id = fixture.startRecording(token);
    QCOMPARE(fixture.putPart(token, id, 1, randomBytes(5242880)).status, 200);
    const auto refused = fixture.putPart(token, id, 2, randomBytes(5242880));
    QCOMPARE(refused.status, 413);
    QCOMPARE(refused.json().value(u"error").toString(), QStringLiteral("Storage quota reached."));
    QCOMPARE(refused.errorCode(), QStringLiteral("quota"));
    // 5,242,880 and 1,000 make 5,243,880, which is within the quota. This also shows that the
    // refused part wasn't counted.
    QCOMPARE(fixture.putPart(token, id, 2, randomBytes(1000)).status, 200); // what fits still goes in
    // Another account has a quota of its own.
    const QString other = fixture.newToken(QStringLiteral("Other"));
    QCOMPARE(fixture.putPart(other, fixture.startRecording(other), 1, randomBytes(5242880)).status, 200);
}

QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_sign_in.moc"
