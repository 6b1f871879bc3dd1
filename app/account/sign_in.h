#pragma once

// Signing in on the service's own web page. The page opens in the user's browser; when the user has
// signed in there, the service sends the browser to tamsel://connect#..., which the desktop hands to
// the program (its desktop entry, then the running instance), and the controller passes the text
// to receive(). The pending attempt lives in the settings, so a callback still counts after the
// program was quit and started again, within the attempt's hour.

#include "media/error.h"
#include "service/account.h"
#include "service/sign_in_attempt.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace tamsel {

class SignIn : public QObject {
    Q_OBJECT
public:
    // The settings key of the pending attempt, "signInAttempt".
    static QString settingsKey();

    explicit SignIn(QObject* parent = nullptr);

    // Told the outcome of a sign-in: the account, or why it failed. Set by the controller; called on
    // the GUI thread.
    std::function<void(Result<Account>)> finished = [](Result<Account>) {};
    // The clock and the browser; tests replace them.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    std::function<bool(const QUrl&)> openPage;

    // Begins a sign-in for the service origins `servers` (the first one hosts the page): replaces
    // the pending attempt (keeping its state while it is live for the same servers) and opens the
    // page in the browser. When no browser can be opened, `finished` is told so. GUI thread.
    void start(const QList<QUrl>& servers);

    // Completes the pending attempt with a callback URL, exactly as received: true, with `finished`
    // told the account, when the attempt is live and the callback carries its state, a token and
    // one of its servers; false otherwise. The attempt stays either way until forget(): the
    // controller drops it once the account is kept, so a link whose account could not be saved
    // still signs in when tried again. GUI thread.
    bool receive(const QString& callback);

    // Drops the pending attempt. GUI thread.
    void forget();

    // The pending attempt as the settings hold it; none when missing or unreadable.
    std::optional<SignInAttempt> waiting() const;

private:
    void setWaiting(const std::optional<SignInAttempt>& attempt);
};

} // namespace tamsel
