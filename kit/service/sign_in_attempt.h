#pragma once

#include "service/account.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace tamsel {

// One pending sign-in on the service's web page: the state sent there, the origins a callback may
// name (the first one hosts the page) and when the attempt was last (re)started. A plain value,
// usable from any thread; the sign-in driver keeps the pending one in the settings as JSON.
struct SignInAttempt {
    QString state;
    QList<QUrl> servers;
    QDateTime started;

    // Seconds an attempt stays live after it was (re)started.
    static constexpr double lifetime = 3600;

    // A new attempt started at `now`. It keeps the state of `replacing` when that one has the same
    // servers in the same order and is live at `now`, so a page opened by it still signs in;
    // otherwise it draws a new state. Never fails. An empty `servers` makes an attempt that
    // accepts no callback and has no page URL.
    SignInAttempt(const QList<QUrl>& servers, const std::optional<SignInAttempt>& replacing,
                  const QDateTime& now);

    // Live from `started` for `lifetime` seconds; not live when `now` is before `started` (a clock
    // set back) or either date is invalid.
    bool isLive(const QDateTime& now) const;

    // The sign-in page on the first server; an empty URL when there is no server.
    QUrl url() const;

    // The account a callback carries, when the attempt is live at `now` and the callback
    // qualifies (Connect::account); none otherwise.
    std::optional<Account> account(const QUrl& callback, const QDateTime& now) const;
    // The same for the callback text exactly as received (see Connect::account).
    std::optional<Account> account(const QString& callback, const QDateTime& now) const;

    // The settings form: {"servers":[absolute URLs],"started":seconds since 2001-01-01 UTC,
    // "state":...}, compact.
    QByteArray toJSON() const;
    // Needs all three keys; ignores unknown ones. None for anything else, including a state that
    // is not 32 lower-case hex characters, a server that is not an absolute URL, or a start time
    // no date can hold: the settings file is outside input, and none means no pending attempt.
    static std::optional<SignInAttempt> fromJSON(const QByteArray& bytes);

    friend bool operator==(const SignInAttempt&, const SignInAttempt&) = default;

private:
    SignInAttempt() = default;
};

} // namespace tamsel
