// The pages people open in a browser: sign-in, their library, the watch page and its files.

#include "service.h"

#include "http/exchange.h"
#include "pages/pages.h"
#include "request.h"
#include "secrets.h"

#include <QUrl>

namespace tamsel::server {

namespace {

// 30 days in seconds. libraryPage subtracts it from the current time to get the cutoff it hands to
// accountForSession.
constexpr double sessionLifetime = 30 * 86400.0;
const QString sessionCookie = QStringLiteral("tamsel_session");
const QString signInCookie = QStringLiteral("tamsel_signin");

// Splits each piece at its first '=', so a value may contain more of them, and skips pieces
// without a name. A repeated name keeps its last value. Values are returned as sent, so callers
// test their form with isLowerHex before relying on them.
QHash<QString, QString> cookies(const QByteArray& header) {
    QHash<QString, QString> out;
    for (const auto& piece : header.split(';')) {
        const auto eq = piece.indexOf('=');
        if (eq <= 0)
            continue;
        out.insert(QString::fromLatin1(piece.left(eq).trimmed()),
                   QString::fromLatin1(piece.mid(eq + 1).trimmed()));
    }
    return out;
}

// application/x-www-form-urlencoded: '+' is a space, then percent escapes.
QHash<QString, QString> formFields(const QByteArray& body) {
    QHash<QString, QString> out;
    for (QByteArray piece : body.split('&')) {
        // Must happen before the percent escapes are decoded, so that an escaped plus survives:
        // "a%2Bb+c" becomes "a+b c". Likewise, splitting at '&' and '=' comes before decoding, so
        // escaped ones stay part of the value.
        piece.replace('+', ' ');
        const auto eq = piece.indexOf('=');
        const QByteArray name = eq < 0 ? piece : piece.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : piece.mid(eq + 1);
        out.insert(QUrl::fromPercentEncoding(name), QUrl::fromPercentEncoding(value));
    }
    return out;
}

// The format category covers invisible characters such as U+202E, which reverses text direction
// and could make a workspace name display as something else.
bool hasControlCharacters(const QString& text) {
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return true;
    }
    return false;
}

QByteArray percent(const QString& value) {
    return QUrl::toPercentEncoding(value);
}

// Only script elements carrying this nonce run, so the same nonce must go into the page and this
// header, and callers make a new one for each response.
QByteArray scriptSecurity(const QString& nonce) {
    return "default-src 'none'; img-src 'self'; media-src 'self'; connect-src 'self'; style-src "
           "'unsafe-inline'; "
           "script-src 'nonce-" +
           nonce.toLatin1() + "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

} // namespace

// Ties the form to the browser: a seed kept in a cookie and the state from the link are signed
// together, and signInSubmit accepts the form only if both come back unchanged.
void Service::signInPage(Request& r, const std::shared_ptr<Exchange>& ex) {
    const QString state = r.param(QStringLiteral("state"));
    if (!isLowerHex(state, 32)) {
        ex->html(400,
                 pages::message(QStringLiteral("This link is incomplete"),
                                QStringLiteral("Open the sign-in page again from Tamsel.")),
                 {{"Content-Security-Policy", pageSecurity}});
        return;
    }
    // The form is valid only together with this browser's cookie: another site cannot post it.
    QString seed = cookies(r.header("cookie")).value(signInCookie);
    // A well-formed seed is kept, because replacing it would invalidate sign-in forms already open
    // in other tabs.
    if (!isLowerHex(seed, 32))
        seed = newSecretHex(16);
    // signInSubmit rebuilds exactly this string, so a change here must be made there too. Seed and
    // state are hex, so the line breaks separate them without ambiguity.
    const QString csrf = hmacHex(m_formSecret, ("sign-in\n" + seed + '\n' + state).toUtf8());
    ex->html(200, pages::signIn(state, csrf, QString(), QString(), !m_signUpOpen),
             {{"Set-Cookie", cookieHeader(signInCookie, seed, QStringLiteral("/connect-app"), 3600)},
              {"Cache-Control", "no-store"},
              {"Content-Security-Policy", pageSecurity}});
}

// The order of the steps matters: state, signature and workspace are checked before anything is
// taken from or written to the database, so a mistyped name does not use up an invitation. Then
// come the account with its token, the browser session, and the redirect that hands the token to
// the app.
void Service::signInSubmit(Request& r, const std::shared_ptr<Exchange>& ex) {
    const auto fields = formFields(r.body);
    const QString state = fields.value(QStringLiteral("state"));
    const QString csrf = fields.value(QStringLiteral("csrf"));
    const QString workspace = fields.value(QStringLiteral("workspace")).trimmed();
    const HeaderList security{{"Content-Security-Policy", pageSecurity}, {"Cache-Control", "no-store"}};
    if (!isLowerHex(state, 32)) {
        ex->html(400,
                 pages::message(QStringLiteral("This link is incomplete"),
                                QStringLiteral("Open the sign-in page again from Tamsel.")),
                 security);
        return;
    }
    const QString seed = cookies(r.header("cookie")).value(signInCookie);
    const QString expected = hmacHex(m_formSecret, ("sign-in\n" + seed + '\n' + state).toUtf8());
    // Without the cookie the seed is empty and is refused here whatever the signature says. The
    // constant-time comparison does not reveal by its duration how much of a guess was right.
    if (!isLowerHex(seed, 32) || !constantTimeEquals(csrf, expected)) {
        ex->html(403,
                 pages::message(
                     QStringLiteral("This form has expired"),
                     QStringLiteral("It was not sent from this browser's sign-in page. Open the sign-in "
                                    "page again from Tamsel.")),
                 security);
        return;
    }
    if (workspace.isEmpty() || workspace.size() > 80 || hasControlCharacters(workspace)) {
        // The form goes out again with the same state and csrf, which still match the cookie, and
        // at most 80 characters of the typed name.
        ex->html(400,
                 pages::signIn(state, csrf, workspace.left(80),
                               QStringLiteral("Enter a workspace name of 1 to 80 characters."),
                               !m_signUpOpen),
                 security);
        return;
    }
    QString accountWorkspace = workspace;
    if (!m_signUpOpen) { // by invitation: the code names the workspace, and works once
        const QString code = fields.value(QStringLiteral("code")).trimmed().toLower();
        // Two levels of result: an error means the database failed, an empty optional that no
        // invitation matched. A malformed code becomes the latter without a query, and the
        // database is given only the code's hash.
        auto invited = isLowerHex(code, 32) ? m_database->takeInvitation(sha256Hex(code))
                                            : Result<std::optional<QString>>(std::nullopt);
        if (!invited) {
            storageFailure(ex, invited.error());
            return;
        }
        if (!*invited) {
            ex->html(403,
                     pages::signIn(state, csrf, workspace,
                                   QStringLiteral("This sign-in code is not valid or was used already. Ask "
                                                  "whoever runs this service for a new one."),
                                   true),
                     security);
            return;
        }
        // The invitation's name replaces the typed one, though the typed one still had to pass the
        // check above.
        accountWorkspace = **invited;
    }

    qint64 accountId = 0;
    auto token = issueToken(*m_database, m_options.tokenPrefix, accountWorkspace, &accountId);
    if (!token) {
        storageFailure(ex, token.error());
        return;
    }
    // 20 random bytes make 40 hex digits, the length libraryPage expects. The plain value goes
    // only into the cookie; the database gets its hash.
    const QString session = newSecretHex(20);
    if (auto made = m_database->createSession(sha256Hex(session), accountId, nowSeconds()); !made) {
        storageFailure(ex, made.error());
        return;
    }
    const QString origin = m_origin.toString(QUrl::FullyEncoded);
    const QByteArray location = "tamsel://connect#state=" + percent(state) + "&token=" + percent(*token) +
                                "&server=" + percent(origin) + "&workspace=" + percent(accountWorkspace);
    HeaderList headers = security;
    headers.emplaceBack("Set-Cookie",
                        cookieHeader(sessionCookie, session, QStringLiteral("/"), std::nullopt));
    headers.emplaceBack("Location", location);
    // 303 makes the browser follow Location without posting the form again.
    ex->send(303, "text/html; charset=utf-8", pages::opening(), headers);
}

void Service::libraryPage(Request& r, const std::shared_ptr<Exchange>& ex) {
    const HeaderList plain{{"Content-Security-Policy", pageSecurity}, {"Cache-Control", "no-store"}};
    const QString session = cookies(r.header("cookie")).value(sessionCookie);
    // Stays empty when the cookie is missing or malformed or no account is found, and all of these
    // get the same 401. A failed lookup is reported as a storage failure instead.
    std::optional<qint64> accountId;
    if (isLowerHex(session, 40)) {
        auto found = m_database->accountForSession(sha256Hex(session), nowSeconds() - sessionLifetime);
        if (!found) {
            storageFailure(ex, found.error());
            return;
        }
        accountId = *found;
    }
    if (!accountId) {
        ex->html(401,
                 pages::message(
                     QStringLiteral("Not signed in"),
                     QStringLiteral("Sign in from the Tamsel app in this browser to see your recordings "
                                    "here.")),
                 plain);
        return;
    }
    auto account = m_database->account(*accountId);
    auto rows = m_database->recordings(*accountId);
    if (!account || !rows) {
        // Asks for rows.error() only when account succeeded, since one of the two may hold no
        // error.
        storageFailure(ex, !account ? account.error() : rows.error());
        return;
    }
    QList<pages::LibraryItem> items;
    for (const auto& row : *rows)
        items.append({row, m_store->hasSide(row, *SideKind::named(u"poster"))});
    const QString nonce = newSecretHex(16);
    ex->html(200, pages::library(*account ? (*account)->workspace : std::nullopt, items, nonce),
             {{"Content-Security-Policy", scriptSecurity(nonce)}, {"Cache-Control", "no-store"}});
}

std::optional<RecordingRow> Service::publicRecording(const std::shared_ptr<Exchange>& ex, const QString& id,
                                                     const std::function<void()>& missing) {
    // An empty return means the response has already been sent, through missing or storageFailure,
    // so callers must simply return. The lookup goes by id alone and involves no session.
    if (!isRecordingId(id)) {
        missing();
        return std::nullopt;
    }
    auto rec = m_database->recording(id);
    if (!rec) {
        storageFailure(ex, rec.error());
        return std::nullopt;
    }
    // No return is needed here: *rec is then empty, which is what callers expect after a response.
    if (!*rec)
        missing();
    return *rec;
}

void Service::watchPage(Request&, const std::shared_ptr<Exchange>& ex, const QString& id) {
    auto missing = [&] {
        ex->html(404,
                 pages::message(
                     QStringLiteral("No recording here"),
                     QStringLiteral("This link does not lead to a recording. It may have been deleted.")),
                 {{"Content-Security-Policy", pageSecurity}});
    };
    const auto rec = publicRecording(ex, id, missing);
    if (!rec)
        return;
    // The kind must be a name SideKind knows, because the result of named is dereferenced at once.
    auto has = [&](const char16_t* kind) {
        return m_store->hasSide(*rec, *SideKind::named(QStringView(kind)));
    };
    pages::WatchItem item{*rec, has(u"poster"), has(u"cursor"), has(u"events"), has(u"audio")};
    const QString nonce = newSecretHex(16);
    // no-cache lets the browser keep the page but makes it ask again before reuse, unlike the
    // no-store of the library.
    ex->html(200, pages::watch(item, nonce),
             {{"Content-Security-Policy", scriptSecurity(nonce)}, {"Cache-Control", "no-cache"}});
}

void Service::recordingFile(Request& r, const std::shared_ptr<Exchange>& ex, const QString& id,
                            const QString& name) {
    auto missing = [&] { ex->send(404, "text/plain; charset=utf-8", "Not found.\n"); };
    const auto rec = publicRecording(ex, id, missing);
    if (!rec)
        return;
    std::optional<SideKind> side;
    // side stays empty for the video, which is how serve is told to send the recording itself. An
    // unfinished recording has no video to offer yet and gets the 404.
    if (name == u"video.mp4") {
        if (!rec->isFinished()) {
            missing();
            return;
        }
    } else {
        // The requested name is only compared with the known file names, so its text never becomes
        // part of a path.
        for (const auto& kind : SideKind::all()) {
            if (kind.fileName == name)
                side = kind;
        }
        if (!side) {
            missing();
            return;
        }
    }
    // A false from serve is answered here, so serve must not have sent a response in that case.
    if (!m_store->serve(ex, *rec, side, r.header("range")))
        missing();
}

} // namespace tamsel::server
