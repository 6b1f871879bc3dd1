/*
 * Stores an account as JSON, tests the shape of tokens and finds the origins of the service
 * regions. The token prefix and the origins are settled alike on every call: an environment
 * variable wins if it passes its check, otherwise the build setting is used.
 */
#include "service/account.h"

#include "service/json.h"

#include <QHostAddress>
#include <QLoggingCategory>

namespace tamsel {

Q_LOGGING_CATEGORY(lcAccount, "tamsel.account", QtFatalMsg) // off unless a logging rule turns it on

QByteArray Account::toJSON() const {
    QJsonObject o{{"server", server.toString(QUrl::FullyEncoded)}, {"token", token}};
    // Without a workspace the key is left out, so an unset workspace stays distinct from an empty
    // one.
    if (workspace)
        o.insert("workspace", *workspace);
    return json::compact(o);
}

std::optional<Account> Account::fromJSON(const QByteArray& bytes) {
    const auto o = json::object(bytes);
    if (!o)
        return std::nullopt;
    auto server = json::url(*o, QLatin1StringView("server"));
    auto token = json::string(*o, QLatin1StringView("token"));
    if (!server || !token)
        return std::nullopt;
    return Account{*server, *token, json::string(*o, QLatin1StringView("workspace"))};
}

// The size test comes first and guards the indexing. Plain ranges admit ASCII letters only: "ab_"
// passes, "Ab_" does not.
static bool isPrefix(const QString& p) {
    return p.size() == 3 && p[0] >= u'a' && p[0] <= u'z' && p[1] >= u'a' && p[1] <= u'z' && p[2] == u'_';
}

QString Account::tokenPrefix() {
    const QString fromEnv = qEnvironmentVariable("TAMSEL_TOKEN_PREFIX");
    if (!fromEnv.isEmpty()) {
        if (isPrefix(fromEnv))
            return fromEnv;
        // Names the variable but not its value. The category's threshold keeps this silent by
        // default.
        qCWarning(lcAccount)
            << "TAMSEL_TOKEN_PREFIX is not two lower-case letters and an underscore; ignored";
    }
    return QStringLiteral(TAMSEL_TOKEN_PREFIX);
}

bool Account::isToken(const QString& text) {
    return isToken(text, tokenPrefix());
}

bool Account::isToken(const QString& text, const QString& prefix) {
    // The loop below starts at index 3, so a prefix of any other length is refused; 43 - 3 leaves
    // the 40 digits.
    if (text.size() != 43 || !text.startsWith(prefix) || prefix.size() != 3)
        return false;
    for (qsizetype i = 3; i < text.size(); ++i) {
        const QChar c = text[i];
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

std::optional<Region> Region::fromRawValue(const QString& raw) {
    if (raw == u"global")
        return Region(global);
    if (raw == u"eu")
        return Region(eu);
    return std::nullopt;
}

// The inverse of fromRawValue(), so the strings must change together. Here, in label() and in
// origin(), whatever is not global counts as the EU.
QString Region::rawValue() const {
    return m_value == global ? QStringLiteral("global") : QStringLiteral("eu");
}

QString Region::label() const {
    return m_value == global ? QStringLiteral("Global") : QStringLiteral("European Union");
}

bool isSafeOrigin(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == u"https")
        return true;
    if (url.scheme() != u"http")
        return false;
    if (url.host() == u"localhost")
        return true;
    // Parses address literals only and looks no name up, so any other host name gives a null
    // address and is refused.
    const QHostAddress address(url.host());
    return !address.isNull() && address.isLoopback();
}

QUrl Region::origin() const {
    const char* name = m_value == global ? "TAMSEL_GLOBAL_ORIGIN" : "TAMSEL_EU_ORIGIN";
    const QString fromEnv = qEnvironmentVariable(name);
    if (!fromEnv.isEmpty()) {
        QUrl url(fromEnv, QUrl::StrictMode);
        if (isSafeOrigin(url))
            return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
        qCWarning(lcAccount) << name << "must be an https origin, or http to a loopback host; ignored";
    }
    return QUrl(QString::fromUtf8(m_value == global ? TAMSEL_GLOBAL_ORIGIN : TAMSEL_EU_ORIGIN));
}

} // namespace tamsel
