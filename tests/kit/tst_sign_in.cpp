// Signing in on the service's web page: the state, the page URL, reading a callback into an
// account, and the pending attempt with its replacing rule, lifetime and settings form.

#include "service/connect.h"
#include "service/json.h"
#include "service/sign_in_attempt.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace tamsel;

// Lets std::optional<Account> travel through a QVariant, which addColumn and QFETCH need for the
// "expected" column of callback_data. The macro has to stand at global scope and before its first
// use.
Q_DECLARE_METATYPE(std::optional<tamsel::Account>)

namespace tamsel {
// Failure messages for QCOMPARE. The tokens here are made up for the test.
char* toString(const std::optional<Account>& account) {
    // QCOMPARE finds this overload by argument-dependent lookup, because Account, the optional's
    // template argument, lives in tamsel. In another namespace it would not be found and failures
    // would print no values. QtTest frees the result with delete[], so it must come from qstrdup.
    if (!account)
        return qstrdup("none");
    // The three values go into one arg() call, which fills the markers in a single pass. Chained
    // calls would treat a %1 inside a token or workspace as a further marker.
    return qstrdup(QStringLiteral("Account(%1, %2, %3)")
                       .arg(account->server.toString(), account->token,
                            account->workspace ? u'"' + *account->workspace + u'"' : QStringLiteral("none"))
                       .toUtf8()
                       .constData());
}
} // namespace tamsel

namespace {

// The two sign-in origins used by the tests. They differ in host alone, so a result shows which of
// them was matched.
const QUrl global(QStringLiteral("https://global.example"));
const QUrl eu(QStringLiteral("https://eu.example"));
// 32 lower-case hex digits, the form that newState() checks and reading_data demands of a stored
// state.
const QString state = QStringLiteral("0123456789abcdef0123456789abcdef");
// The call chain binds before the +, so left(40) cuts the 48 repeated digits and not the prefix: 3
// + 40 = 43 characters. The "42-character token" row relies on this length.
const QString token = QStringLiteral("ts_") + QStringLiteral("0123456789abcdef").repeated(3).left(40);

// Puts the parameters after the #, in the fragment; the "parameters in the query" row shows that
// the same text after a ? is refused.
QString callbackUrl(const QString& fragment) {
    return QStringLiteral("tamsel://connect#") + fragment;
}

// A callback the attempt accepts: right state and token, the EU origin.
QString validFragment(const QString& withState = state) {
    // The fragment ends with a complete server value, so rows can append further pieces starting
    // with &.
    return QStringLiteral("state=%1&token=%2&server=https://eu.example").arg(withState, token);
}

// Counts from 2001-01-01 00:00 UTC, the scale of the JSON "started" value. The base 700000000 used
// below is 2023-03-08 20:26:40 UTC; fractions carry milliseconds.
QDateTime at(double secondsSince2001) {
    return json::dateFromReferenceSeconds(secondsSince2001);
}

} // namespace

// QtTest runs each private slot as a test. Where a slot has a partner ending in _data, the partner
// fills a table first and the slot then runs once per row, reading its columns with QFETCH by name
// and exact type.
class TestSignIn : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before the other slots, so the prefix is set before the first token is
    // checked.
    void initTestCase() {
        // The token prefix is a build setting; pin it so the test reads the same everywhere.
        qputenv("TAMSEL_TOKEN_PREFIX", "ts_");
        // Guards the sample itself: if it were refused, the callback rows that expect no account
        // would pass for the wrong reason.
        QVERIFY(Account::isToken(token));
    }

    // A state is 32 characters from 0-9 and a-f. Upper-case letters fail the check, in line with
    // reading_data, where an upper-case state is refused.
    void newState() {
        const QString a = Connect::newState();
        QCOMPARE(a.size(), 32);
        for (const QChar c : a)
            QVERIFY2(QStringLiteral("0123456789abcdef").contains(c), qPrintable(a));
        // Two calls in a row must differ, since a state has to tell one attempt's callback from
        // another's.
        QVERIFY(Connect::newState() != a);
    }

    // The page URL takes scheme, host and port from the server and nothing else: /app/?x=1 gives
    // way to /connect-app?state=….
    void pageUrl_data() {
        QTest::addColumn<QUrl>("server");
        QTest::addColumn<QString>("expected");
        const QString page = QStringLiteral("https://global.example/connect-app?state=") + state;
        QTest::newRow("origin") << global << page;
        QTest::newRow("path and query replaced")
            << QUrl(QStringLiteral("https://global.example/app/?x=1")) << page;
        QTest::newRow("port kept, user part and fragment dropped")
            << QUrl(QStringLiteral("http://user@127.0.0.1:8080/x#top"))
            << QStringLiteral("http://127.0.0.1:8080/connect-app?state=") + state;
    }
    void pageUrl() {
        // The server is a QUrl column and the expected page a plain string. Comparing in
        // FullyEncoded form shows the URL as it would be sent, without decoding for display.
        QFETCH(QUrl, server);
        QFETCH(QString, expected);
        QCOMPARE(Connect::url(server, state).toString(QUrl::FullyEncoded), expected);
    }

    // The list starts with eu here, unlike the other tests, so a fixed choice of the global server
    // would fail. With no previous attempt the state is new, hence the comparison with
    // attempt.state.
    void attemptUrlUsesFirstServer() {
        const SignInAttempt attempt({eu, global}, std::nullopt, QDateTime::currentDateTimeUtc());
        QCOMPARE(attempt.url().toString(QUrl::FullyEncoded),
                 QStringLiteral("https://eu.example/connect-app?state=") + attempt.state);
    }

    void sameOrigin_data() {
        QTest::addColumn<QUrl>("a");
        QTest::addColumn<QUrl>("b");
        QTest::addColumn<bool>("same");
        // Takes UTF-8 bytes because the international row spells ü as \xc3\xbc. In such a literal
        // a hex escape swallows any hex digits that follow it; there the dot ends it.
        auto row = [](const char* name, const char* a, const char* b, bool same) {
            QTest::newRow(name) << QUrl(QString::fromUtf8(a)) << QUrl(QString::fromUtf8(b)) << same;
        };
        row("equal", "https://eu.example", "https://eu.example", true);
        row("path, query, fragment, user differ", "https://eu.example", "https://me@eu.example/a?b#c", true);
        // Ports are compared as written: QUrl reports -1 for a missing port and 443 for the
        // explicit one, and no default is filled in.
        row("explicit default port", "https://eu.example", "https://eu.example:443", false);
        row("equal ports", "http://127.0.0.1:8080", "http://127.0.0.1:8080/x", true);
        row("other port", "http://127.0.0.1:8080", "http://127.0.0.1:8081", false);
        row("other scheme", "https://eu.example", "http://eu.example", false);
        // The second host merely begins with the first, so hosts must be compared whole and not by
        // prefix.
        row("other host", "https://eu.example", "https://eu.example.evil.example", false);
        // Both have an empty scheme, an empty host and no port, so they count as equal although
        // neither names a server. A caller cannot take a match as proof of an absolute URL.
        row("both without scheme and host", "/a", "b/c", true);
        row("one without scheme", "https://eu.example", "//eu.example", false);
        // QUrl puts scheme and host in lower case, and a host into its ACE form, when it parses.
        row("case canonicalised by QUrl", "HTTPS://EU.Example", "https://eu.example", true);
        row("international host", "https://b\xc3\xbc.example", "https://xn--b-eha.example", true);
    }
    void sameOrigin() {
        QFETCH(QUrl, a);
        QFETCH(QUrl, b);
        QFETCH(bool, same);
        QCOMPARE(Connect::sameOrigin(a, b), same);
        // The answer must not depend on which URL comes first, so each row is checked both ways.
        QCOMPARE(Connect::sameOrigin(b, a), same);
    }

    // Accepted callbacks come first, then refused ones grouped by what is wrong: the URL's shape,
    // the state, the token, the server. A refused row keeps its other parts valid, so that it
    // tests one rule.
    void callback_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<std::optional<Account>>("expected");
        // False where a QUrl cannot hold the callback as written (see Connect::account).
        QTest::addColumn<bool>("sameThroughQUrl");

        const std::optional<Account> none;
        const Account atEU{eu, token, std::nullopt};
        // The account expected when a workspace is read; atEU is the same account with none.
        auto withWorkspace = [&](const QString& w) { return std::optional(Account{eu, token, w}); };
        const QString base = validFragment();
        const QString st = QStringLiteral("state=") + state;
        const QString tk = QStringLiteral("token=") + token;
        const QString sv = QStringLiteral("server=https://eu.example");

        // Joined with + because arg() would take the %3 and %2 of the escapes for place markers.
        // The same holds for the other rows that join pieces holding a % and a digit.
        QTest::newRow("global origin, encoded server")
            << callbackUrl(st + u'&' + tk +
                           QStringLiteral("&server=https%3A%2F%2Fglobal.example&workspace=Acme"))
            << std::optional(Account{global, token, QStringLiteral("Acme")}) << true;
        QTest::newRow("EU origin") << callbackUrl(base) << std::optional(atEU) << true;
        // The account gets the origin from the server list, not the address in the callback, so
        // /team/a?b=1 does not reach it.
        QTest::newRow("EU origin with a path: the listed origin")
            << callbackUrl(QStringLiteral("%1&%2&server=https://eu.example/team/a?b=1").arg(st, tk))
            << std::optional(atEU) << true;
        QTest::newRow("any order, unknown names ignored")
            << callbackUrl(QStringLiteral("workspace=W&%1&extra=1&%2&%3").arg(sv, tk, st))
            << withWorkspace("W") << true;
        // Covers "&&", a name without = and "=x" with an empty name; none of them spoils the valid
        // pieces around them.
        QTest::newRow("empty pieces and pieces without = ignored")
            << callbackUrl(QStringLiteral("&&%1&&flag&%2&=x&%3&").arg(st, tk, sv)) << std::optional(atEU)
            << true;
        QTest::newRow("split at the first = only")
            << callbackUrl(base + QStringLiteral("&workspace=a=b")) << withWorkspace("a=b") << true;
        QTest::newRow("plus and %20 are spaces")
            << callbackUrl(base + QStringLiteral("&workspace=Acme+Co%20Ltd")) << withWorkspace("Acme Co Ltd")
            << true;
        // A plus must become a space before the escapes are decoded. In the other order %2B would
        // turn into + and then into a space, giving "1 1".
        QTest::newRow("encoded plus stays a plus")
            << callbackUrl(base + QStringLiteral("&workspace=1%2B1")) << withWorkspace("1+1") << true;
        QTest::newRow("UTF-8 escapes") << callbackUrl(base + QStringLiteral("&workspace=%C3%89quipe"))
                                       << withWorkspace(QStringLiteral("Équipe")) << true;
        // A workspace that is present but empty gives an empty string, which is distinct from no
        // workspace at all.
        QTest::newRow("empty workspace")
            << callbackUrl(base + QStringLiteral("&workspace=")) << withWorkspace("") << true;
        // The last token counts: a valid one replaces an earlier empty one. The row "valid token,
        // then an empty one" checks the reverse.
        QTest::newRow("empty token, then a valid one")
            << callbackUrl(QStringLiteral("token=&%1&%2&%3").arg(st, sv, tk)) << std::optional(atEU) << true;
        // A workspace that cannot be decoded is left out and the sign-in still succeeds, unlike a
        // bad token, which refuses the callback. QUrl rewrites a lone % as %25, so its form would
        // read "50%" and the QUrl check is off.
        QTest::newRow("workspace with a lone % dropped")
            << callbackUrl(base + QStringLiteral("&workspace=50%")) << std::optional(atEU) << false;
        QTest::newRow("workspace escapes that are not UTF-8 dropped")
            << callbackUrl(base + QStringLiteral("&workspace=%FF")) << std::optional(atEU) << true;
        // The last workspace wins even if it is unreadable: the result has none, rather than
        // falling back to "A".
        QTest::newRow("a later invalid workspace removes an earlier valid one")
            << callbackUrl(QStringLiteral("workspace=A&%1&workspace=%zz").arg(base)) << std::optional(atEU)
            << false;
        QTest::newRow("upper-case scheme and host")
            << QStringLiteral("TAMSEL://CONNECT#") + base << std::optional(atEU) << true;

        QTest::newRow("parameters in the query")
            << QStringLiteral("tamsel://connect?") + base << none << true;
        QTest::newRow("no fragment") << QStringLiteral("tamsel://connect") << none << true;
        QTest::newRow("empty fragment") << QStringLiteral("tamsel://connect#") << none << true;
        QTest::newRow("other host") << QStringLiteral("tamsel://connect.example#") + base << none << true;
        // Without the two slashes "connect" is the path and the host is empty.
        QTest::newRow("no host") << QStringLiteral("tamsel:connect#") + base << none << true;
        QTest::newRow("other scheme") << QStringLiteral("https://connect#") + base << none << true;
        QTest::newRow("similar scheme") << QStringLiteral("tamsel-dev://connect#") + base << none << true;

        QString offByOne = state;
        // Changes the last of the 32 characters from f to e, so a comparison that stops early
        // would be caught.
        offByOne[31] = u'e';
        QTest::newRow("state off by one character")
            << callbackUrl(QStringLiteral("state=%1&%2&%3").arg(offByOne, tk, sv)) << none << true;
        QTest::newRow("state in upper case")
            << callbackUrl(QStringLiteral("state=%1&%2&%3").arg(state.toUpper(), tk, sv)) << none << true;
        QTest::newRow("state missing") << callbackUrl(QStringLiteral("%1&%2").arg(tk, sv)) << none << true;
        // %61 is the letter a. Names are matched as written, so this piece is not a state. QUrl
        // decodes the escape while parsing and would make it one, so the QUrl check is off.
        QTest::newRow("state name percent-encoded")
            << callbackUrl(QStringLiteral("st%61te=") + state + u'&' + tk + u'&' + sv) << none << false;

        QTest::newRow("42-character token")
            << callbackUrl(QStringLiteral("%1&token=%2&%3").arg(st, token.chopped(1), sv)) << none << true;
        QTest::newRow("token missing") << callbackUrl(QStringLiteral("%1&%2").arg(st, sv)) << none << true;
        QTest::newRow("valid token, then an empty one")
            << callbackUrl(base + QStringLiteral("&token=")) << none << true;
        QTest::newRow("token is a lone %")
            << callbackUrl(QStringLiteral("%1&token=%&%2").arg(st, sv)) << none << true;
        // The 43 characters before the broken %4 form a valid token, so dropping the bad escape
        // instead of the whole value would wrongly accept it.
        QTest::newRow("token ends in a short escape")
            << callbackUrl(st + u'&' + tk + QStringLiteral("%4&") + sv) << none << true;
        // An unreadable token displaces the valid one before it and leaves the callback without a
        // token.
        QTest::newRow("valid token, then one with a bad escape")
            << callbackUrl(base + QStringLiteral("&token=%zz")) << none << true;

        // Follows from sameOrigin: an explicit 443 does not match a listed server that names no
        // port.
        QTest::newRow("server with the default port")
            << callbackUrl(QStringLiteral("%1&%2&server=https://eu.example:443").arg(st, tk)) << none << true;
        QTest::newRow("server with another scheme")
            << callbackUrl(QStringLiteral("%1&%2&server=http://eu.example").arg(st, tk)) << none << true;
        QTest::newRow("server on another host")
            << callbackUrl(QStringLiteral("%1&%2&server=https://eu.example.evil.example").arg(st, tk)) << none
            << true;
        // Without a scheme QUrl reads eu.example as a relative path, so there is no host to match.
        QTest::newRow("server without scheme")
            << callbackUrl(QStringLiteral("%1&%2&server=eu.example").arg(st, tk)) << none << true;
        QTest::newRow("server that is no URL")
            << callbackUrl(st + u'&' + tk + QStringLiteral("&server=https://eu%20example")) << none << true;
        QTest::newRow("server missing") << callbackUrl(QStringLiteral("%1&%2").arg(st, tk)) << none << true;
    }
    // Runs each row through the string overload, and through the QUrl overload where QUrl keeps
    // the callback's text intact. The expected account is the same for both.
    void callback() {
        QFETCH(QString, url);
        QFETCH(std::optional<Account>, expected);
        QFETCH(bool, sameThroughQUrl);
        const QList<QUrl> servers{global, eu};
        QCOMPARE(Connect::account(url, servers, state), expected);
        if (sameThroughQUrl)
            QCOMPARE(Connect::account(QUrl(url), servers, state), expected);
    }

    // The old state survives if the first attempt is less than an hour old, did not start in the
    // future and has the same servers in the same order. Ages are written as doubles because the
    // column's type must match exactly.
    void replacing_data() {
        QTest::addColumn<double>("age");
        QTest::addColumn<QList<QUrl>>("servers");
        QTest::addColumn<bool>("keepsState");
        QTest::newRow("at once, same servers") << 0.0 << QList<QUrl>{global, eu} << true;
        QTest::newRow("59 minutes, same servers") << 59 * 60.0 << QList<QUrl>{global, eu} << true;
        QTest::newRow("61 minutes, same servers") << 61 * 60.0 << QList<QUrl>{global, eu} << false;
        // The limit is exclusive: at 3600 seconds the old attempt is over and a new state is made.
        QTest::newRow("exactly an hour") << 3600.0 << QList<QUrl>{global, eu} << false;
        QTest::newRow("59 minutes, servers reordered") << 59 * 60.0 << QList<QUrl>{eu, global} << false;
        QTest::newRow("59 minutes, one server") << 59 * 60.0 << QList<QUrl>{global} << false;
        // A start after the current time can come from a clock that was set back. It counts as not
        // live, so its state is not reused.
        QTest::newRow("old one started in the future") << -60.0 << QList<QUrl>{global, eu} << false;
    }
    void replacing() {
        QFETCH(double, age);
        QFETCH(QList<QUrl>, servers);
        QFETCH(bool, keepsState);
        const SignInAttempt first({global, eu}, std::nullopt, at(700000000));
        const QDateTime now = at(700000000 + age);
        const SignInAttempt second(servers, first, now);
        QCOMPARE(second.state == first.state, keepsState);
        // Whether the state is kept or new, the second attempt takes its servers and start time
        // from its own arguments, never from the first.
        QCOMPARE(second.state.size(), 32);
        QCOMPARE(second.servers, servers);
        QCOMPARE(second.started, now);
        // A kept state restarts the hour: the callback still works just before the new hour ends.
        if (keepsState)
            QVERIFY(second.account(callbackUrl(validFragment(first.state)), now.addSecs(3599)));
    }

    // An attempt is live from age 0 up to, but not including, 3600 seconds. The rows one
    // millisecond from either end fail if the age is rounded or cut to whole seconds.
    void lifetime_data() {
        QTest::addColumn<double>("age");
        QTest::addColumn<bool>("live");
        QTest::newRow("just started") << 0.0 << true;
        QTest::newRow("3599 s") << 3599.0 << true;
        QTest::newRow("3599.999 s") << 3599.999 << true;
        QTest::newRow("3600 s") << 3600.0 << false;
        QTest::newRow("a day") << 86400.0 << false;
        QTest::newRow("started a millisecond in the future") << -0.001 << false;
        QTest::newRow("started an hour in the future") << -3600.0 << false;
    }
    void lifetime() {
        QFETCH(double, age);
        QFETCH(bool, live);
        SignInAttempt attempt({global, eu}, std::nullopt, at(700000000));
        const QDateTime now = at(700000000 + age);
        QCOMPARE(attempt.isLive(now), live);
        const QString url = callbackUrl(validFragment(attempt.state));
        // The callback is valid in each row, so the age alone decides between the account and
        // nothing; account() has to check the lifetime itself.
        const std::optional<Account> expected =
            live ? std::optional(Account{eu, token, std::nullopt}) : std::nullopt;
        QCOMPARE(attempt.account(url, now), expected);
        // Uses the same attempt again: on live rows both calls must give the account, so a
        // successful read does not use the attempt up.
        QCOMPARE(attempt.account(QUrl(url), now), expected);
    }

    // QDateTime returns 0 as the distance to or from an invalid date, which would look like an
    // attempt just started. Validity therefore has to be checked for both the current time and the
    // start.
    void notLiveWithoutDate() {
        const SignInAttempt attempt({global, eu}, std::nullopt, QDateTime::currentDateTimeUtc());
        QVERIFY(!attempt.isLive(QDateTime()));
        const SignInAttempt undated({global, eu}, std::nullopt, QDateTime());
        QVERIFY(!undated.isLive(QDateTime::currentDateTimeUtc()));
    }

    // An empty server list is allowed: there is no page to open and no origin a callback could
    // match, even one second after the start with the right state. The JSON form still reads back
    // as an equal attempt.
    void noServers() {
        const SignInAttempt attempt({}, std::nullopt, at(700000000));
        QVERIFY(attempt.url().isEmpty());
        QCOMPARE(attempt.account(callbackUrl(validFragment(attempt.state)), at(700000001)), std::nullopt);
        QCOMPARE(SignInAttempt::fromJSON(attempt.toJSON()), std::optional(attempt));
    }

    void jsonForm() {
        // 100.25 seconds after 2001-01-01 00:00:00 UTC.
        const QDateTime started(QDate(2001, 1, 1), QTime(0, 1, 40, 250), Qt::UTC);
        const SignInAttempt attempt({global, eu}, std::nullopt, started);
        const QByteArray bytes = attempt.toJSON();
        // The stored form is compact JSON. None of the values here holds a space, so a space or
        // line break could come only from indenting.
        QVERIFY2(!bytes.contains(' ') && !bytes.contains('\n'), bytes.constData());
        const QJsonObject o = QJsonDocument::fromJson(bytes).object();
        QCOMPARE(o.value("state").toString(), attempt.state);
        QCOMPARE(o.value("servers").toArray(), (QJsonArray{QStringLiteral("https://global.example"),
                                                           QStringLiteral("https://eu.example")}));
        // The time 00:01:40.250 is 60 + 40.25 = 100.25 seconds, so the fraction must be written
        // and not cut to 100.
        QCOMPARE(o.value("started").toDouble(), 100.25);
        QCOMPARE(SignInAttempt::fromJSON(bytes), std::optional(attempt));
    }

    void reading_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("reads");
        // Builds a document from raw JSON text, so callers supply the quotes and a row can pass a
        // value of the wrong type. A null QString leaves its key out, while an empty one would
        // write a key without a value.
        auto doc = [](const QString& state, const QString& servers, const QString& started,
                      const QString& extra = {}) {
            QStringList keys;
            if (!state.isNull())
                keys << QStringLiteral("\"state\":") + state;
            if (!servers.isNull())
                keys << QStringLiteral("\"servers\":") + servers;
            if (!started.isNull())
                keys << QStringLiteral("\"started\":") + started;
            if (!extra.isNull())
                keys << extra;
            return (u'{' + keys.join(u',') + u'}').toUtf8();
        };
        const QString s = u'"' + state + u'"';
        const QString list = QStringLiteral("[\"https://global.example\",\"https://eu.example\"]");
        const QString t = QStringLiteral("725760000.5"); // 2024-01-01 00:00:00.5 UTC
        // Default-constructed and therefore null, which doc() tests with isNull() to leave a key
        // out.
        const QString absent;

        QTest::newRow("valid") << doc(s, list, t) << true;
        QTest::newRow("unknown key ignored") << doc(s, list, t, QStringLiteral("\"more\":[1]")) << true;
        QTest::newRow("no state") << doc(absent, list, t) << false;
        QTest::newRow("no servers") << doc(s, absent, t) << false;
        QTest::newRow("no start") << doc(s, list, absent) << false;
        QTest::newRow("state a number") << doc(QStringLiteral("12"), list, t) << false;
        QTest::newRow("state empty") << doc(QStringLiteral("\"\""), list, t) << false;
        QTest::newRow("state 31 characters") << doc(s.left(31) + u'"', list, t) << false;
        QTest::newRow("state in upper case") << doc(s.toUpper(), list, t) << false;
        // Works on a copy, since replace() changes the string in place and s is shared by the
        // other rows.
        QTest::newRow("state not hex") << doc(QString(s).replace(u'a', u'g'), list, t) << false;
        QTest::newRow("servers a string") << doc(s, QStringLiteral("\"https://eu.example\""), t) << false;
        // One bad entry refuses the whole document; the valid server beside it is not kept on its
        // own.
        QTest::newRow("server a number") << doc(s, QStringLiteral("[\"https://eu.example\",1]"), t) << false;
        QTest::newRow("server relative") << doc(s, QStringLiteral("[\"/connect\"]"), t) << false;
        QTest::newRow("server empty") << doc(s, QStringLiteral("[\"\"]"), t) << false;
        QTest::newRow("server not a URL") << doc(s, QStringLiteral("[\"https://eu example\"]"), t) << false;
        QTest::newRow("start a string") << doc(s, list, QStringLiteral("\"725760000\"")) << false;
        QTest::newRow("start null") << doc(s, list, QStringLiteral("null")) << false;
        // A number this large is valid JSON but does not fit the 64-bit milliseconds of a
        // QDateTime, so the range must be checked before converting. The next row is the negative
        // side.
        QTest::newRow("start beyond any date") << doc(s, list, QStringLiteral("1e300")) << false;
        QTest::newRow("start far before any date") << doc(s, list, QStringLiteral("-1e300")) << false;
        QTest::newRow("array") << QByteArray("[]") << false;
        QTest::newRow("not JSON") << QByteArray("state=") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void reading() {
        QFETCH(QByteArray, document);
        QFETCH(bool, reads);
        const auto attempt = SignInAttempt::fromJSON(document);
        QCOMPARE(attempt.has_value(), reads);
        // A refused document has nothing more to compare, and its outcome has already been checked
        // against the row.
        if (!attempt)
            return;
        QCOMPARE(attempt->state, state);
        QCOMPARE(attempt->servers, (QList<QUrl>{global, eu}));
        // 725760000 seconds are 8400 days, which lead from 2001-01-01 to 2024-01-01; the remaining
        // .5 must arrive as 500 milliseconds.
        QCOMPARE(attempt->started, QDateTime(QDate(2024, 1, 1), QTime(0, 0, 0, 500), Qt::UTC));
    }
};

// Makes a main() with a QCoreApplication, so the test needs no display. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_sign_in.moc"
