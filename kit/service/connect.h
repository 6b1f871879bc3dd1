#pragma once

// The two URL formats of signing in on the service's web page, and the rules by which a callback
// becomes an Account. Pure functions: any thread; nothing here reports an error, a callback that
// does not qualify simply gives none.

#include "service/account.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace tamsel::Connect {

// The program's own URL scheme, "tamsel": callbacks arrive as tamsel://connect#name=value&...
QString scheme();

// A fresh state value: 16 bytes from the system's secure random source, as 32 lower-case hex
// characters. Any thread; never fails.
QString newState();

// The sign-in page: `server`'s scheme, host and port with the path "/connect-app" and the single
// query item state=`state` (any path, query, user part or fragment of `server` is dropped).
QUrl url(const QUrl& server, const QString& state);

// Reads the account out of a callback URL: scheme "tamsel", host "connect", the parameters
// "state" (must equal `state`), "token" (must pass Account::isToken), "server" (same origin as
// one of `servers`; the first match becomes the account's server) and the optional "workspace",
// all in the fragment. None when any test fails or `callback` is not a valid URL.
// A QUrl cannot carry an invalid percent escape (tolerant parsing rewrites it to "%25", strict
// parsing makes the URL invalid): prefer the overload below for text received from outside.
std::optional<Account> account(const QUrl& callback, const QList<QUrl>& servers, const QString& state);

// The same for the callback exactly as received (command line, another instance): the fragment
// is read as written, so a value with an invalid percent escape removes just that parameter.
std::optional<Account> account(const QString& callback, const QList<QUrl>& servers, const QString& state);

// True when the schemes, the hosts (in percent-encoded form) and the ports are equal, each absent
// value equal only to an absent one; an explicit default port differs from none. Exact comparison
// of what QUrl keeps, which lower-cases scheme and host when it parses.
bool sameOrigin(const QUrl& a, const QUrl& b);

} // namespace tamsel::Connect
