// The controller's account: sign-in on the service's web page, the callback URLs handed to the
// program, the account kept in the desktop's keyring, sign-out.
//
// The account comes from the keyring at launch. For development, TAMSEL_SERVER and TAMSEL_TOKEN
// (the variables the command line documents) sign the application in without touching the
// keyring.

#include "controller/app_delegate.h"

#include "account/keychain.h"
#include "account/sign_in.h"
#include "camera/camera_bubble.h"
#include "media/single_instance.h"
#include "service/account_environment.h"
#include "service/connect.h"

#include <QPointer>
#include <QUrl>

namespace tamsel {

void AppDelegate::setUpAccount() {
    const bool first = !m_signIn;
    if (first)
        m_signIn = new SignIn(this);
    // Set again on every call: a callback URL can arrive before launch has set it.
    QPointer<AppDelegate> self(this);
    m_signIn->finished = [self](Result<Account> result) {
        if (self)
            self->finishSignIn(result);
    };
    if (!first || m_account)
        return;
    // The keyring answers asynchronously (a locked one may take until its limit): the program
    // starts signed out and adopts the stored account when it arrives, unless a sign-in came first.
    [](QPointer<AppDelegate> self) -> QCoro::Task<void> {
        std::optional<Account> stored = co_await Keychain().load();
        if (!self || !stored || self->m_account)
            co_return;
        self->m_account = std::move(stored);
        self->rebuild();
        self->retryPending();
    }(self);
}

std::optional<Account> AppDelegate::loadAccount() {
    if (auto account = accountFromEnvironment())
        return *account;
    return std::nullopt;
}

void AppDelegate::connect() {
    setUpAccount();
    QList<QUrl> servers;
    for (Region region : Region::allCases())
        servers.append(region.origin());
    m_signIn->start(servers);
}

void AppDelegate::openUrls(const QStringList& urls) {
    setUpAccount();
    for (const QString& text : urls) {
        // The scheme decides whether the text is ours; the sign-in reads the text as received.
        if (QUrl(text).scheme() != Connect::scheme())
            continue;
        if (m_signIn->receive(text))
            continue;
        [](QPointer<AppDelegate> self) -> QCoro::Task<void> {
            if (!self || self->m_account)
                co_return;
            const std::optional<Account> stored = co_await Keychain().load();
            if (!self || stored || self->m_account)
                co_return;
            self->alert(QStringLiteral("That sign-in link has expired"),
                        QStringLiteral("Choose Sign in from the Tamsel menu and try again."));
        }(QPointer<AppDelegate>(this));
    }
}

void AppDelegate::listenTo(SingleInstance& instance) {
    QObject::connect(&instance, &SingleInstance::received, this, [this](const QStringList& handed) {
        if (handed.isEmpty())
            reopen();
        else
            openUrls(handed);
    });
    QObject::connect(&instance, &SingleInstance::refusedTooLong, this, &AppDelegate::refuseLongCallback);
}

void AppDelegate::refuseLongCallback() {
    alert(QStringLiteral("Sign-in failed"),
          QStringLiteral("The sign-in link was too long to be one of Tamsel's, so it was not used. Choose "
                         "Sign in from the Tamsel menu and try again."));
}

void AppDelegate::finishSignIn(const Result<Account>& result) {
    if (result)
        signedIn(*result);
    else
        alert(QStringLiteral("Sign-in failed"), result.error().description());
}

void AppDelegate::signedIn(const Account& account) {
    [](QPointer<AppDelegate> self, Account account) -> QCoro::Task<void> {
        const Result<void> saved = co_await Keychain().save(account);
        if (!self)
            co_return;
        if (!saved) {
            self->alert(QStringLiteral("Couldn't save the sign-in"), saved.error().description());
            co_return;
        }
        if (self->m_signIn)
            self->m_signIn->forget();
        self->m_account = account;
        self->m_refused.clear();
        self->announce(QStringLiteral("Signed in"));
        self->rebuild();
        self->showMainWindow();
        self->retryPending();
    }(QPointer<AppDelegate>(this), account);
}

void AppDelegate::signOut() {
    // The keyring's answer is not awaited: the program is signed out at once either way.
    [](Keychain keychain) -> QCoro::Task<void> { co_await keychain.clear(); }(Keychain());
    if (m_signIn)
        m_signIn->forget();
    m_account.reset();
    m_camera = false;
    m_bubble->hide();
    sync();
    rebuild();
}

} // namespace tamsel
