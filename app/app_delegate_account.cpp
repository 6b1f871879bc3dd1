// The controller's account: sign-in, the callback URLs handed to the program, sign-out. Until the
// web sign-in and the keychain are in place, the account comes from the environment, as for
// `tamsel record`.

#include "app_delegate.h"

#include "camera_bubble.h"
#include "commands.h"

#include <QUrl>

namespace tamsel {

void AppDelegate::setUpAccount() {}

std::optional<Account> AppDelegate::loadAccount() {
    if (auto account = cli::accountFromEnvironment())
        return *account;
    return std::nullopt;
}

void AppDelegate::connect() {
    alert(QStringLiteral("Sign-in failed"),
          QStringLiteral("Set TAMSEL_SERVER and TAMSEL_TOKEN, then open Tamsel again."));
}

void AppDelegate::openUrls(const QStringList& urls) {
    for (const QString& text : urls) {
        const QUrl url(text, QUrl::StrictMode);
        if (url.scheme() != u"tamsel")
            continue;
        // The sign-in callback: nothing waits for one yet.
    }
}

void AppDelegate::finishSignIn(const Result<Account>& result) {
    if (result)
        signedIn(*result);
    else
        alert(QStringLiteral("Sign-in failed"), result.error().description());
}

void AppDelegate::signedIn(const Account& account) {
    m_account = account;
    m_refused.clear();
    announce(QStringLiteral("Signed in"));
    rebuild();
    showMainWindow();
    retryPending();
}

void AppDelegate::signOut() {
    m_account.reset();
    m_camera = false;
    m_bubble->hide();
    sync();
    rebuild();
}

} // namespace tamsel
