#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <array>
#include <optional>

namespace tamsel {

// The signed-in account: which service and which bearer token. The token is a secret: it goes
// only into the authorization header and the keychain, never into a log or a file.
struct Account {
    QUrl server;
    QString token;
    std::optional<QString> workspace;

    // The keychain form: {"server","token"[,"workspace"]}, compact.
    QByteArray toJSON() const;
    // Needs "server" (an absolute URL) and "token" strings; ignores unknown keys.
    static std::optional<Account> fromJSON(const QByteArray& bytes);

    // True for exactly 43 characters: the service's token prefix, then 40 lower-case hex digits.
    static bool isToken(const QString& text);
    // The same test with another prefix (the reference service takes its prefix as an option).
    static bool isToken(const QString& text, const QString& prefix);
    // The prefix from the build setting, or from TAMSEL_TOKEN_PREFIX when that is well formed
    // (two lower-case letters and an underscore).
    static QString tokenPrefix();

    friend bool operator==(const Account&, const Account&) = default;
};

// The two service regions. Origins come from the build settings TAMSEL_GLOBAL_ORIGIN and
// TAMSEL_EU_ORIGIN, overridden by environment variables of the same names.
class Region {
public:
    enum Value { global, eu };

    constexpr Region(Value v)
        : m_value(v) {}
    // None for anything but "global" and "eu" (exactly).
    static std::optional<Region> fromRawValue(const QString& raw);
    // Global first, then the EU.
    static std::array<Region, 2> allCases() { return {Region(global), Region(eu)}; }

    QString rawValue() const;
    QString label() const;
    // The region's service origin: https, or http for a loopback host only. An override that
    // breaks this rule is ignored in favour of the build setting.
    QUrl origin() const;

    constexpr operator Value() const { return m_value; }

private:
    Value m_value;
};

// True when `url` may carry a bearer token: https, or http to a loopback host.
bool isSafeOrigin(const QUrl& url);

} // namespace tamsel
