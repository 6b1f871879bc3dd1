/*
 * Builds an Account from two environment variables, checking in turn that both are present, that
 * the server matches a region and that the token has the right form; the first check to fail picks
 * the error.
 */
#include "service/account_environment.h"

#include "service/connect.h"

namespace tamsel {

Result<Account> accountFromEnvironment() {
    const QString server = qEnvironmentVariable("TAMSEL_SERVER");
    const QString token = qEnvironmentVariable("TAMSEL_TOKEN");
    // An unset variable reads as an empty string, so unset and empty end alike.
    if (server.isEmpty() || token.isEmpty())
        return fail(
            Error(SystemError{SystemError::Domain::Platform, 0,
                              QStringLiteral("Not signed in: set TAMSEL_SERVER to the service's address and "
                                             "TAMSEL_TOKEN to your token.")}));
    const QUrl url(server, QUrl::StrictMode);
    std::optional<QUrl> origin;
    // Only scheme, host and port count: a trailing path still matches, but an explicit ":443" does
    // not match an origin without a port.
    for (const Region region : Region::allCases())
        if (Connect::sameOrigin(region.origin(), url))
            origin = region.origin();
    if (!origin)
        return fail(Error(SystemError{
            SystemError::Domain::Platform, 0,
            QStringLiteral("TAMSEL_SERVER must be the address of one of the service's regions (%1 or %2).")
                .arg(Region(Region::global).origin().toString(), Region(Region::eu).origin().toString())}));
    if (!Account::isToken(token))
        return fail(Error(SystemError{SystemError::Domain::Platform, 0,
                                      QStringLiteral("TAMSEL_TOKEN is not a token of this service.")}));
    // The region's own origin is stored, so any path, query or user part in the variable is
    // dropped.
    return Account{*origin, token, std::nullopt};
}

} // namespace tamsel
