/*
 * Carries a sign-in from the browser page to the account, with the pending attempt kept in
 * QSettings instead of a member. start() stores an attempt and opens its page, receive() checks a
 * callback against the stored attempt and passes the account to `finished`, and forget() erases
 * it. Call forget() once the account is kept, because a successful receive() leaves the attempt
 * stored.
 */
#include "account/sign_in.h"

#include <QDesktopServices>
#include <QLoggingCategory>
#include <QSettings>

Q_LOGGING_CATEGORY(lcSignIn, "tamsel.signin", QtWarningMsg)

namespace tamsel {

QString SignIn::settingsKey() {
    return QStringLiteral("signInAttempt");
}

SignIn::SignIn(QObject* parent)
    : QObject(parent)
    , openPage([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

std::optional<SignInAttempt> SignIn::waiting() const {
    const QVariant value = QSettings().value(settingsKey());
    if (!value.isValid())
        return std::nullopt;
    return SignInAttempt::fromJSON(value.toByteArray());
}

void SignIn::setWaiting(const std::optional<SignInAttempt>& attempt) {
    QSettings settings;
    if (attempt)
        settings.setValue(settingsKey(), attempt->toJSON());
    else
        settings.remove(settingsKey());
    settings.sync();
}

void SignIn::start(const QList<QUrl>& servers) {
    // The old attempt is read here, before setWaiting() overwrites it, so the new one can take
    // over its state.
    const SignInAttempt attempt(servers, waiting(), now());
    setWaiting(attempt);
    // The page URL carries only the state, never a secret.
    qCDebug(lcSignIn) << "opening the sign-in page" << attempt.url();
    // On failure the attempt stays stored for the next start() to read.
    if (!openPage(attempt.url()))
        finished(fail(SystemError{SystemError::Domain::Platform, 0,
                                  QStringLiteral("Tamsel couldn't open a web browser for the sign-in page. "
                                                 "Set a default browser, then try again.")}));
}

bool SignIn::receive(const QString& callback) {
    const std::optional<SignInAttempt> attempt = waiting();
    if (!attempt)
        return false;
    // A callback that doesn't fit returns false without telling `finished`.
    std::optional<Account> account = attempt->account(callback, now());
    if (!account)
        return false;
    // The attempt stays until the controller has kept the account (forget()): a keyring that
    // refuses it must not use up the sign-in.
    finished(std::move(*account));
    return true;
}

void SignIn::forget() {
    setWaiting(std::nullopt);
}

} // namespace tamsel
