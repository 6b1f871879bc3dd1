/*
 * Ties a browser sign-in to one state value and a limited time window. The constructor settles the
 * state, url() sends it to the page on the first server, and both account() overloads test
 * isLive() before letting Connect::account match the callback against the stored servers and
 * state. toJSON() and fromJSON() carry the same three fields through storage; reading is all or
 * nothing, so one bad entry discards the whole attempt.
 */
#include "service/sign_in_attempt.h"

#include "service/connect.h"
#include "service/json.h"

#include <QJsonArray>

#include <cmath>

namespace tamsel {

namespace {

// What Connect::newState() makes: exactly 32 lower-case hex characters.
bool isState(const QString& text) {
    // The length test also turns away an empty text, which the loop below would accept without
    // looking at a single character.
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// About 31 million years either side of 2001: far beyond any real start time, and small enough
// that the conversion to milliseconds cannot overflow.
constexpr double maxReferenceSeconds = 1e15;

} // namespace

// A kept state still gets a fresh `started`: replacing an attempt 50 minutes old leaves its page
// usable for another full 60 minutes from `now`.
SignInAttempt::SignInAttempt(const QList<QUrl>& servers, const std::optional<SignInAttempt>& replacing,
                             const QDateTime& now)
    : state(replacing && replacing->servers == servers && replacing->isLive(now) ? replacing->state
                                                                                 : Connect::newState())
    , servers(servers)
    , started(now) {}

bool SignInAttempt::isLive(const QDateTime& now) const {
    if (!started.isValid() || !now.isValid())
        return false;
    const qint64 age = started.msecsTo(now);
    // The age is in milliseconds and the end is exclusive: 3,599,999 is live, 3,600,000 is not.
    return age >= 0 && double(age) < lifetime * 1000;
}

QUrl SignInAttempt::url() const {
    return servers.isEmpty() ? QUrl() : Connect::url(servers.first(), state);
}

std::optional<Account> SignInAttempt::account(const QUrl& callback, const QDateTime& now) const {
    if (!isLive(now))
        return std::nullopt;
    return Connect::account(callback, servers, state);
}

std::optional<Account> SignInAttempt::account(const QString& callback, const QDateTime& now) const {
    if (!isLive(now))
        return std::nullopt;
    return Connect::account(callback, servers, state);
}

QByteArray SignInAttempt::toJSON() const {
    QJsonArray list;
    // Full encoding leaves no raw spaces or non-ASCII characters, so the strict parsing in
    // fromJSON() can read the URL back.
    for (const QUrl& server : servers)
        list.append(server.toString(QUrl::FullyEncoded));
    return json::compact(
        QJsonObject{{"state", state}, {"servers", list}, {"started", json::referenceSeconds(started)}});
}

std::optional<SignInAttempt> SignInAttempt::fromJSON(const QByteArray& bytes) {
    const auto o = json::object(bytes);
    if (!o)
        return std::nullopt;
    auto state = json::string(*o, QLatin1StringView("state"));
    const auto started = json::number(*o, QLatin1StringView("started"));
    const auto list = o->value(QLatin1StringView("servers"));
    if (!state || !isState(*state) || !started || !(std::fabs(*started) <= maxReferenceSeconds) ||
        !list.isArray())
        return std::nullopt;

    // An empty "servers" array passes the loop and gives an attempt without a page URL, just as
    // the public constructor does for an empty list.
    SignInAttempt attempt;
    for (const auto item : list.toArray()) {
        // Each entry an absolute URL, read as json::url reads one.
        if (!item.isString())
            return std::nullopt;
        QUrl server(item.toString(), QUrl::StrictMode);
        if (!server.isValid() || server.isRelative())
            return std::nullopt;
        attempt.servers.append(std::move(server));
    }
    attempt.state = std::move(*state);
    attempt.started = json::dateFromReferenceSeconds(*started);
    return attempt;
}

} // namespace tamsel
